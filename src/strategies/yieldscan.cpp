#include "strategies/yieldscan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "lib/log.hpp"
#include "lib/text.hpp"
#include "strategies/chain_table.hpp"
#include "strategies/scan_support.hpp"

namespace quillon::strategies {

using host::strategies::ChainItem;
using host::strategies::SignalList;
using host::strategies::TradeSignal;

namespace {

const lib::log::Logger LOG = lib::log::get("quillon.strategies.yieldscan");

constexpr double OTM_FACTOR = 1.05;
constexpr double DAYS_PER_YEAR = 365.0;

// The premium cell as a number: a missing cell is NaN (it never wins); text must read as a
// number (ValueError otherwise).
double premium_of(const lib::Column* column, std::size_t row) {
    if (!column) return 0.0;
    const lib::Value& v = (*column)[row];
    if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
    return lib::to_float(v);
}

}  // namespace

struct CoveredCallStrategy::Parsed {
    std::int64_t min_days_to_expiry;
    double min_annualized_yield;
    bool enabled;
    host::strategies::Settings rest;

    static Parsed from(const host::strategies::Settings& settings) {
        host::strategies::SettingsReader in(settings);
        Parsed p{in.integer("min_days_to_expiry", 21), in.fractional("min_annualized_yield", 0.12),
                 in.truth("enabled", false), {}};
        p.rest = in.rest();
        return p;
    }
};

CoveredCallStrategy::CoveredCallStrategy(const host::strategies::Settings& settings)
    : CoveredCallStrategy(Parsed::from(settings)) {}

CoveredCallStrategy::CoveredCallStrategy(Parsed p)
    : BaseOptionStrategy(std::move(p.rest)),
      min_days_to_expiry(p.min_days_to_expiry),
      min_annualized_yield(p.min_annualized_yield),
      enabled(p.enabled) {}

lib::Table CoveredCallStrategy::_to_dataframe(const ChainItem& snapshot) const {
    return to_chain_table(*this, snapshot, ChainForm::Full);
}

SignalList CoveredCallStrategy::on_data(const std::vector<ChainItem>& data) {
    if (!enabled) {
        LOG.debug("CoveredCallStrategy disabled; skipping evaluation");
        return {};
    }
    SignalList signals;
    for (const ChainItem& item : data) {
        const lib::Table chain = _to_dataframe(item);
        if (chain.empty()) continue;
        const std::optional<double> underlying_price = _resolve_underlying_price(item, chain);
        if (!underlying_price || *underlying_price <= 0) continue;
        const double price = *underlying_price;
        if (chain.has_column("symbol") && chain.at(0, "symbol").is_null()) {
            // Nothing to signal under.
            LOG.warning("Skipping covered call snapshot without a symbol | underlying_price={price:.2f}",
                        {{"price", price}});
            continue;
        }

        // Columns are looked up where first needed: a table lacking one fails only there.
        const lib::Column& expiries = chain.column("expiry");
        const lib::Column* premiums = find_column(chain, "bid");
        if (!premiums) premiums = find_column(chain, "mark");
        const double min_strike = price * OTM_FACTOR;

        const lib::Grouping groups = lib::group_rows(expiries);
        std::vector<std::vector<std::size_t>> rows_of(groups.size());
        for (std::size_t r = 0; r < chain.num_rows(); ++r) {
            if (groups.group_of[r] != lib::Grouping::NO_GROUP) rows_of[groups.group_of[r]].push_back(r);
        }
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const lib::Value& expiry = expiries[groups.first_row[g]];
            const lib::DateTime expiry_time = lib::to_utc_datetime(expiry).datetime();
            std::int64_t days = days_to_expiry(expiry_time, now_utc());
            if (days < 0) continue;  // already expired: never a trade, whatever the minimum
            days = std::max<std::int64_t>(days, 1);
            if (days < min_days_to_expiry) continue;

            const lib::Column& option_types = chain.column("option_type");
            const lib::Column& strikes = chain.column("strike");
            std::vector<std::pair<double, std::size_t>> otm_calls;  // strike, row
            for (std::size_t r : rows_of[g]) {
                if (!(option_types[r].is_text() && option_types[r].text() == "CALL")) continue;
                const double strike = numeric_cell(strikes[r]);
                if (strike >= min_strike) otm_calls.emplace_back(strike, r);
            }
            if (otm_calls.empty()) continue;
            std::stable_sort(otm_calls.begin(), otm_calls.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });

            std::optional<std::size_t> best;
            double best_yield = 0.0;
            double best_premium = 0.0;
            for (const auto& [strike, r] : otm_calls) {
                const double premium = premium_of(premiums, r);
                const double annualized_yield = (premium / price) * (DAYS_PER_YEAR / static_cast<double>(days));
                if (annualized_yield > best_yield) {
                    best = r;
                    best_yield = annualized_yield;
                    best_premium = premium;
                }
            }
            if (!best || best_yield < min_annualized_yield) continue;

            // The premium as converted, so that a quote held as text prints like a number.
            const std::string rationale = "Covered call premium " + lib::format_fixed(best_premium, 2) +
                                          " with annualized yield " + lib::format_percent(best_yield, 2);
            const lib::Value& symbol = chain.column("symbol")[groups.first_row[g]];
            if (symbol.is_null()) {
                LOG.warning("Skipping covered call expiry without a symbol | expiry={expiry}",
                            {{"expiry", lib::format_time(expiry_time, "%Y-%m-%d")}});
                continue;
            }
            signals.push_back(emit_signal(TradeSignal{symbol.is_text() ? symbol.text() : lib::to_str(symbol),
                                                      expiry.datetime().aware ? expiry.datetime() : expiry_time,
                                                      lib::to_float(strikes[*best]), "CALL", "SHORT_CALL",
                                                      rationale}));
        }
    }
    return signals;
}

}  // namespace quillon::strategies
