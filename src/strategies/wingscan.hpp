#pragma once
// Iron condor scanner: identifies neutral volatility setups for iron condors.
//
// Per item of an allow-listed symbol and per expiry at least 21 days out, it sells the put
// and the call whose deltas lie nearest -target_delta and +target_delta (within
// delta_tolerance), buys the put and the call exactly spread_width further out, and keeps
// the condor when the total credit (per share) reaches premium_threshold and
// credit / underlying price reaches min_credit_pct. Over one on_data call it keeps the
// condor with the highest return on risk, credit / (spread_width - credit), per symbol
// (symbols compared upper-cased) and answers its four legs as signals: short call, long
// call, short put, long put, every emit_signal answer kept (none included).
//
// Every condor turned down writes one debug line
//     "IronCondor filter | reason=... symbol=... expiry=... context={'name': value, ...}"
// and a bought wing without any usable price ("missing_leg_price") is turned down rather
// than counted at 0.0, which would make the condor look cheaper than it is.
//
// Naive expiries are read as UTC for the day count; signals carry the expiry as the table
// holds it.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/strategies/base.hpp"
#include "lib/log.hpp"
#include "lib/table.hpp"
#include "lib/value.hpp"

namespace quillon::strategies {

class IronCondorStrategy : public host::strategies::BaseOptionStrategy {
public:
    static constexpr std::array<std::string_view, 8> default_symbols = {"SPY", "QQQ", "IWM", "NVDA",
                                                                        "AMD", "AAPL", "MSFT", "TSLA"};
    // Expiries closer than this many whole days are not traded.
    static constexpr std::int64_t MIN_DAYS_TO_EXPIRY = 21;

    // Settings taken: target_delta (0.16), premium_threshold (1.0), min_credit_pct (0.01),
    // max_expiries_per_symbol (3), delta_tolerance (0.05), spread_width (10.0),
    // allowed_symbols (none: the eight defaults). A wrong kind is a TypeError naming the
    // setting, raised before the base sees anything; every other setting goes to the base.
    explicit IronCondorStrategy(const host::strategies::Settings& settings = {});

    host::strategies::SignalList on_data(const std::vector<host::strategies::ChainItem>& data) override;

    struct CondorPayload {
        std::string symbol;
        lib::Value expiry;
        lib::Record short_call;  // the legs' rows, `delta` in numeric form (NaN where unreadable)
        lib::Record long_call;
        lib::Record short_put;
        lib::Record long_put;
        double total_credit = 0.0;
        std::string rationale;
    };
    // A turned-down condor: no payload, 0.0 and 0.0. max_loss is per contract (x100).
    struct CondorResult {
        std::optional<CondorPayload> condor;
        double total_credit = 0.0;
        double max_loss = 0.0;
    };

    // One expiry's calls and puts (tables with at least `strike`; the caller's tables are not
    // changed). underlying_price must be above 0.
    CondorResult _build_condor(const std::string& symbol, const lib::Value& expiry, const lib::Table& calls,
                               const lib::Table& puts, double underlying_price) const;
    // A leg's price: "bid" tries bid, ask, mark, price; anything else ask, bid, mark, price.
    // The first present, non-missing field above 0 wins; 0.0 when none does. A field that
    // does not read as a number raises.
    double _price(const lib::Record& row, std::string_view preference) const;
    // Chain table, short form (never adds underlying_price).
    lib::Table _to_dataframe(const host::strategies::ChainItem& snapshot) const;
    void _log_rejection(std::string_view reason, const std::optional<std::string>& symbol, const lib::Value& expiry,
                        const lib::log::Fields& context) const;

    // Settings, as normalised by the constructor.
    double target_delta;
    double premium_threshold;
    double min_credit_pct;
    std::int64_t max_expiries_per_symbol;
    double delta_tolerance;
    double spread_width;
    std::set<std::string> allowed_symbols;

private:
    struct Parsed;
    // _build_condor over the given rows of the tables, so the pass need not copy them;
    // `sorted`: the rows already come in ascending strike order.
    CondorResult build_condor(const std::string& symbol, const lib::Value& expiry, const lib::Table& call_table,
                              std::vector<std::size_t> call_rows, const lib::Table& put_table,
                              std::vector<std::size_t> put_rows, double underlying_price, bool sorted) const;
    explicit IronCondorStrategy(Parsed parsed);
};

}  // namespace quillon::strategies
