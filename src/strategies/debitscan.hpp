#pragma once
// debitscan: the vertical debit spread scanner.
//
// Per snapshot it trades ONE expiry, the one inside [min_days_to_expiry, max_days_to_expiry]
// whole days nearest preferred_days_to_expiry (first listed wins on ties), and builds at most
// a bull call debit spread and then a bear put debit spread there: long the strike nearest
// the underlying price, short the nearest strike at least spread_width above (calls) or
// below (puts). Amounts are per share. The direction comes from the price against a moving
// average (none found: bullish) and from the IV rank reaching bearish_iv_rank_trigger; a
// snapshot whose IV rank exceeds max_iv_rank is skipped (with the defaults, 0.3 against a
// trigger of 0.5, the trigger can never fire). IV ranks are fractions.
//
// Settings (name, default): spread_width 5.0, min_days_to_expiry 14, max_days_to_expiry 45,
// target_days_to_expiry none (none or 0: prefer the maximum), max_iv_rank 0.3,
// min_risk_reward_ratio 1.0, bullish_ma_field "moving_average_30" (tried first, then the
// ten default names), bearish_iv_rank_trigger 0.5, market_state_provider none. Any other
// setting goes to the base.
//
// Expiries are compared as UTC instants: a table whose expiry column is naive is read as
// UTC; one already past is never chosen, whatever the minimum. A snapshot whose chosen
// expiry's first row has a symbol column but no symbol is skipped with a warning before the
// provider is asked; one that yields no symbol at all is skipped with the same warning when a
// spread reaches the point of signalling.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/market_state.hpp"
#include "host/strategies/base.hpp"
#include "lib/errors.hpp"
#include "lib/table.hpp"
#include "lib/value.hpp"

namespace quillon::strategies {

// Which way the scanner leans for one snapshot; both or neither may hold.
struct DirectionalBias {
    bool is_bullish = false;
    bool is_bearish = false;
    friend bool operator==(const DirectionalBias&, const DirectionalBias&) = default;
};

// Raised by _build_debit_spread_signal when neither the caller nor the side table gives a
// symbol; on_data turns it into a skip of that snapshot.
struct SnapshotWithoutSymbol : lib::KeyError {
    using lib::KeyError::KeyError;
};

// Constructs bullish or bearish vertical spreads with directional and risk filters.
class VerticalSpreadStrategy : public host::strategies::BaseOptionStrategy {
public:
    using ChainItem = host::strategies::ChainItem;
    using MarketState = host::MarketState;
    using SignalList = host::strategies::SignalList;
    using TradeSignal = host::strategies::TradeSignal;

    // (net debit, maximum profit, maximum loss = net debit), per share.
    struct SpreadMetrics {
        double net_debit;
        double max_profit;
        double max_loss;
    };

    explicit VerticalSpreadStrategy(const host::strategies::Settings& settings = {});

    SignalList on_data(const std::vector<ChainItem>& data) override;

    // `atm_leg` and the short leg are rows of `subset`, the side table sorted by strike.
    // The answer of emit_signal, or nullopt when no spread qualifies.
    std::optional<TradeSignal> _build_debit_spread_signal(const lib::Table& subset, std::size_t atm_leg,
                                                          bool select_higher, const std::optional<std::string>& symbol,
                                                          const lib::DateTime& expiry, std::string_view direction,
                                                          std::string_view option_type, double underlying_price,
                                                          std::int64_t days_to_expiry, std::optional<double> ma_value,
                                                          const std::optional<std::string>& ma_label);
    // Each element a date-time or a value read as one in UTC (ValueError when it cannot be);
    // naive ones are taken as UTC. The chosen one in that form, or nullopt.
    std::optional<lib::DateTime> _select_expiry(const std::vector<lib::Value>& expiries,
                                                const lib::DateTime& now) const;
    std::optional<MarketState> _get_market_state(const std::optional<std::string>& symbol) const;
    static bool _state_allows(const std::optional<std::string>& symbol, std::optional<MarketState> state,
                              MarketState required);
    static bool _state_allows(const std::optional<std::string>& symbol, std::optional<MarketState> state,
                              const std::vector<MarketState>& required);
    DirectionalBias _evaluate_directional_bias(double underlying_price, std::optional<double> iv_rank,
                                               std::optional<double> ma_value) const;
    // (value, field name): per name, the snapshot's value first, then the column's first
    // non-missing cell (which ends the search even when it is no number).
    std::pair<std::optional<double>, std::optional<std::string>> _resolve_moving_average(
        const ChainItem& snapshot, const lib::Table& chain) const;
    std::optional<double> _extract_iv_rank(const ChainItem& snapshot, const lib::Table& chain) const;
    static std::vector<std::string> _ma_field_candidates(const std::optional<std::string>& primary);
    // The row whose strike is nearest the price (first on ties); nullopt for an empty table.
    static std::optional<std::size_t> _find_atm_option(const lib::Table& options, double underlying_price);
    std::optional<SpreadMetrics> _calculate_spread_metrics(const lib::Table& legs, std::size_t long_leg,
                                                           std::size_t short_leg) const;
    // The first of primary, then fallbacks, whose cell reads as a number above 0.
    std::optional<double> _price_from_row(const lib::Table& table, std::size_t row, const std::string& primary,
                                          const std::vector<std::string>& fallbacks = {"mark", "last"}) const;
    // None, and values float() refuses, give nullopt; a missing cell reads as NaN.
    static std::optional<double> _safe_float(const lib::Value& value);
    lib::Table _to_dataframe(const ChainItem& snapshot) const;

    static const std::vector<std::string>& default_ma_fields();

    double spread_width;
    std::int64_t min_days_to_expiry;
    std::int64_t max_days_to_expiry;
    std::int64_t preferred_days_to_expiry;
    double max_iv_rank;
    double min_risk_reward_ratio;
    std::vector<std::string> bullish_ma_fields;
    double bearish_iv_rank_trigger;
    std::shared_ptr<host::MarketStateProvider> market_state_provider;

private:
    struct Parsed;
    explicit VerticalSpreadStrategy(Parsed parsed);
    static Parsed parse(const host::strategies::Settings& settings);
};

}  // namespace quillon::strategies
