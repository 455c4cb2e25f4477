#pragma once
// The market-state gate of the scanners that can keep to market regimes (debitscan and
// floorscan). It never blocks for lack of information: without a provider, without a
// symbol, when the provider has no view and when it throws, the state is nullopt and every
// trade passes without a log line.
//
// Two forms of the filter, as the two scanners use it:
// - state_allows_any: the required members per call (debitscan; its pass line lists them);
// - state_allows_required: the scanner's fixed required_states (floorscan; an empty list
//   passes everything).
// Each scanner logs through its own logger; the lookup's info line differs per scanner.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/market_state.hpp"
#include "lib/log.hpp"

namespace quillon::strategies {

// The texts of the lookup's info line ("... | symbol={symbol} state={state}").
inline constexpr std::string_view STATE_FETCHED_VERTICAL = "Market state fetched | symbol={symbol} state={state}";
inline constexpr std::string_view STATE_FETCHED_PUT_CREDIT =
    "Market state fetched for put credit spread | symbol={symbol} state={state}";

// Asks the provider (read afresh by the caller on every call) about the symbol. nullopt,
// with no line, for a missing or empty symbol or no provider. Otherwise one info line with
// the answer ("unknown" for none); a throwing provider gives one error line with the
// exception and nullopt.
std::optional<host::MarketState> lookup_market_state(const lib::log::Logger& log,
                                                     host::MarketStateProvider* provider,
                                                     const std::optional<std::string>& symbol,
                                                     std::string_view fetched_template);

// "BULL,UPTREND": the members' values joined by commas, in their order.
std::string joined_states(const std::vector<host::MarketState>& states);

// True when nothing is required or the state is unknown (no line); else one info line,
// passed (with the allowed list) or skipped (with the required list).
bool state_allows_any(const lib::log::Logger& log, const std::optional<std::string>& symbol,
                      std::optional<host::MarketState> state, const std::vector<host::MarketState>& required);

// True when the state is unknown or nothing is required (no line); else one info line,
// passed (without a list) or skipped (with the required list).
bool state_allows_required(const lib::log::Logger& log, const std::optional<std::string>& symbol,
                           std::optional<host::MarketState> state,
                           const std::vector<host::MarketState>& required_states);

}  // namespace quillon::strategies
