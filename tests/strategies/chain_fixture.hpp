#pragma once
// A realistic option chain for the scanner tests: Black-Scholes prices and Greeks for
// several symbols, expiries from a week to a year and a half, strikes around the money and
// bid/ask around the mark, in the shape the live fetcher gives (naive midnight expiries,
// 0.0 for an absent quote or Greek), with a few quirks a real feed has:
// - QUIRK_NAN_DELTA: one NVDA LEAPS call whose delta came back NaN;
// - QUIRK_ZERO_BID: one AAPL short-dated call with a zero bid (its mark and ask are fine);
// - far out-of-the-money options whose rounded bid is 0.0.
//
//     const lib::DateTime now = fixture::NOW;           // Monday 2026-03-02 15:00 UTC
//     auto snaps = fixture::snapshots();                // SPY, AAPL, NVDA
//     auto one = fixture::snapshot(fixture::AAPL);      // one symbol
//
// Theta is per calendar day, vega and rho per one point, implied_volatility a fraction.
#include <cmath>
#include <string>
#include <vector>

#include "core/chainharvest.hpp"
#include "lib/clock.hpp"
#include "lib/value.hpp"

namespace quillon::fixture {

inline const lib::DateTime NOW = lib::make_datetime(2026, 3, 2, 15, 0, 0).to_utc();

// Calendar days from NOW's date to each expiry date (midnight): one week to 540 days.
inline const std::vector<int> EXPIRY_DAYS = {7, 14, 28, 35, 42, 56, 91, 182, 270, 365, 540};

struct ChainSpec {
    std::string symbol;
    double spot = 100.0;
    double vol = 0.25;        // at-the-money volatility
    double strike_step = 5.0;
    int strikes_each_side = 12;
    std::vector<int> expiry_days = EXPIRY_DAYS;
};

inline const ChainSpec SPY{"SPY", 500.0, 0.16, 10.0, 12};
inline const ChainSpec AAPL{"AAPL", 190.0, 0.25, 5.0, 12};
inline const ChainSpec NVDA{"NVDA", 120.0, 0.45, 5.0, 10};

constexpr double RATE = 0.04;

// Where the quirks sit.
constexpr int QUIRK_NAN_DELTA_DAYS = 365;
constexpr double QUIRK_NAN_DELTA_STRIKE = 90.0;  // NVDA call
constexpr int QUIRK_ZERO_BID_DAYS = 42;
constexpr double QUIRK_ZERO_BID_STRIKE = 200.0;  // AAPL call

inline lib::DateTime expiry_after(int days) {
    return lib::DateTime::naive((lib::date_of(NOW).days + days) * lib::US_PER_DAY);
}

inline double norm_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
inline double norm_pdf(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * M_PI); }
inline double cents(double v) { return std::round(v * 100.0) / 100.0; }

struct Quote {
    double price, delta, gamma, vega, theta, rho;
};

// European Black-Scholes without dividends; t in years.
inline Quote black_scholes(bool call, double s, double k, double t, double vol, double r = RATE) {
    const double sq = std::sqrt(t);
    const double d1 = (std::log(s / k) + (r + 0.5 * vol * vol) * t) / (vol * sq);
    const double d2 = d1 - vol * sq;
    const double disc = std::exp(-r * t);
    const double gamma = norm_pdf(d1) / (s * vol * sq);
    const double vega = s * norm_pdf(d1) * sq / 100.0;
    const double decay = -s * norm_pdf(d1) * vol / (2.0 * sq);
    if (call) {
        return {s * norm_cdf(d1) - k * disc * norm_cdf(d2), norm_cdf(d1), gamma, vega,
                (decay - r * k * disc * norm_cdf(d2)) / 365.0, k * t * disc * norm_cdf(d2) / 100.0};
    }
    return {k * disc * norm_cdf(-d2) - s * norm_cdf(-d1), norm_cdf(d1) - 1.0, gamma, vega,
            (decay + r * k * disc * norm_cdf(-d2)) / 365.0, -k * t * disc * norm_cdf(-d2) / 100.0};
}

// A mild skew: puts and low strikes richer.
inline double skewed_vol(double atm_vol, double s, double k) {
    const double m = std::log(k / s);
    return std::max(0.05, atm_vol - 0.10 * m + 0.25 * m * m);
}

inline core::OptionChainSnapshot snapshot(const ChainSpec& spec, lib::DateTime at = NOW) {
    core::OptionChainSnapshot snap{spec.symbol, spec.spot, at, {}, std::nullopt};
    const double center = std::round(spec.spot / spec.strike_step) * spec.strike_step;
    for (int days : spec.expiry_days) {
        const lib::DateTime expiry = expiry_after(days);
        const double t = static_cast<double>(expiry.us - at.us) / static_cast<double>(lib::US_PER_DAY) / 365.0;
        for (const char* side : {"CALL", "PUT"}) {
            const bool call = std::string(side) == "CALL";
            for (int i = -spec.strikes_each_side; i <= spec.strikes_each_side; ++i) {
                const double k = center + i * spec.strike_step;
                if (k <= 0.0) continue;
                const double vol = skewed_vol(spec.vol, spec.spot, k);
                const Quote q = black_scholes(call, spec.spot, k, t, vol);
                const double mark = cents(q.price);
                const double half = std::max(0.01, cents(0.015 * mark + 0.01));
                double bid = std::max(0.0, cents(mark - half));
                const double ask = cents(mark + half);
                double delta = q.delta;
                if (spec.symbol == "NVDA" && call && days == QUIRK_NAN_DELTA_DAYS && k == QUIRK_NAN_DELTA_STRIKE)
                    delta = std::nan("");
                if (spec.symbol == "AAPL" && call && days == QUIRK_ZERO_BID_DAYS && k == QUIRK_ZERO_BID_STRIKE)
                    bid = 0.0;
                snap.options.push_back(lib::Record{{"symbol", spec.symbol},
                                                   {"expiry", expiry},
                                                   {"strike", k},
                                                   {"option_type", side},
                                                   {"bid", bid},
                                                   {"ask", ask},
                                                   {"mark", mark},
                                                   {"delta", delta},
                                                   {"gamma", q.gamma},
                                                   {"vega", q.vega},
                                                   {"theta", q.theta},
                                                   {"rho", q.rho},
                                                   {"implied_volatility", vol}});
            }
        }
    }
    return snap;
}

inline std::vector<core::OptionChainSnapshot> snapshots(lib::DateTime at = NOW) {
    return {snapshot(SPY, at), snapshot(AAPL, at), snapshot(NVDA, at)};
}

}  // namespace quillon::fixture
