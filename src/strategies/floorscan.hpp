#pragma once
// floorscan: the bull put credit spread scanner.
//
// Per snapshot and per expiry inside [min_days_to_expiry, max_days_to_expiry] whole days
// (expiries in ascending order, at most one signal each) it sells the put at or below the
// underlying price whose |delta| is nearest short_target_delta, preferring strikes within
// short_otm_pct of the price (no delta: the highest such strike), and buys the highest put
// at least spread_width lower. It signals when the net credit reaches min_credit. Amounts
// are per share. The whole snapshot is skipped when the market-state provider answers a
// state outside required_states.
//
// Settings (name, default): spread_width 5.0, min_days_to_expiry 18, max_days_to_expiry 45,
// min_credit 0.75, short_target_delta 0.25 (its absolute value is kept), short_otm_pct 0.05,
// market_state_provider none, required_states none (a list of state names, "BULL",
// "UPTREND", "BEAR" in any case, or a comma-separated text; none or empty: BULL,UPTREND).
// Any other setting goes to the base.
//
// Expiries already past are never evaluated, and a snapshot without a symbol is skipped
// with a warning.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/market_state.hpp"
#include "host/strategies/base.hpp"
#include "lib/table.hpp"
#include "lib/value.hpp"

namespace quillon::strategies {

// Constructs bull put spreads when the market trends higher but remains choppy.
class PutCreditSpreadStrategy : public host::strategies::BaseOptionStrategy {
public:
    using ChainItem = host::strategies::ChainItem;
    using MarketState = host::MarketState;
    using SignalList = host::strategies::SignalList;
    using TradeSignal = host::strategies::TradeSignal;

    explicit PutCreditSpreadStrategy(const host::strategies::Settings& settings = {});

    SignalList on_data(const std::vector<ChainItem>& data) override;

    // The rows of one expiry; the answer of emit_signal, or nullopt when there is no spread.
    std::optional<TradeSignal> _build_credit_spread(const lib::Table& subset, const std::optional<std::string>& symbol,
                                                    const lib::DateTime& expiry, std::int64_t days_to_expiry,
                                                    double underlying_price, std::optional<MarketState> state);
    // Rows of `puts`.
    std::optional<std::size_t> _select_short_put(const lib::Table& puts, double underlying_price) const;
    std::optional<std::size_t> _select_long_put(const lib::Table& puts, double short_strike) const;
    std::optional<MarketState> _get_market_state(const std::optional<std::string>& symbol) const;
    bool _state_allows(const std::optional<std::string>& symbol, std::optional<MarketState> state) const;
    // A UTC date-time (naive read as UTC, other zones converted); nullopt for none or missing;
    // ValueError for a value that is no date-time.
    static std::optional<lib::DateTime> _normalize_expiry(const lib::Value& value);
    // The first of primary, then fallbacks, whose cell reads as a number above 0.
    static std::optional<double> _price_from_row(const lib::Table& table, std::size_t row, const std::string& primary,
                                                 const std::vector<std::string>& fallbacks = {"mark", "mid", "last"});
    lib::Table _to_dataframe(const ChainItem& snapshot) const;

    double spread_width;
    std::int64_t min_days_to_expiry;
    std::int64_t max_days_to_expiry;
    double min_credit;
    double short_target_delta;
    double short_otm_pct;
    std::shared_ptr<host::MarketStateProvider> market_state_provider;
    std::vector<MarketState> required_states;

private:
    struct Parsed;
    explicit PutCreditSpreadStrategy(Parsed parsed);
    static Parsed parse(const host::strategies::Settings& settings);
};

}  // namespace quillon::strategies
