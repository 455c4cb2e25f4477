#include "strategies/market_gate.hpp"

#include <algorithm>
#include <exception>

namespace quillon::strategies {

using host::MarketState;

namespace {

lib::Value symbol_field(const std::optional<std::string>& symbol) { return lib::Value(symbol); }

lib::Value state_field(MarketState state) { return lib::Value(std::string(host::value(state))); }

}  // namespace

std::optional<MarketState> lookup_market_state(const lib::log::Logger& log, host::MarketStateProvider* provider,
                                               const std::optional<std::string>& symbol,
                                               std::string_view fetched_template) {
    if (!symbol || symbol->empty() || provider == nullptr) return std::nullopt;
    try {
        const std::optional<MarketState> state = provider->get_state(*symbol);
        log.info(fetched_template,
                 {{"symbol", symbol_field(symbol)}, {"state", state ? state_field(*state) : lib::Value("unknown")}});
        return state;
    } catch (const std::exception&) {
        // A regime we cannot read must not cost the trade: the gate fails open.
        log.error_exc("Failed to obtain market state | symbol={symbol}", {{"symbol", symbol_field(symbol)}},
                      std::current_exception());
        return std::nullopt;
    }
}

std::string joined_states(const std::vector<MarketState>& states) {
    std::string out;
    for (MarketState s : states) {
        if (!out.empty()) out += ',';
        out += host::value(s);
    }
    return out;
}

bool state_allows_any(const lib::log::Logger& log, const std::optional<std::string>& symbol,
                      std::optional<MarketState> state, const std::vector<MarketState>& required) {
    if (required.empty() || !state) return true;
    const std::string listed = joined_states(required);
    if (std::find(required.begin(), required.end(), *state) != required.end()) {
        log.info("Market state filter passed | symbol={symbol} state={state} allowed={allowed}",
                 {{"symbol", symbol_field(symbol)}, {"state", state_field(*state)}, {"allowed", listed}});
        return true;
    }
    log.info("Skipping spread due to market state | symbol={symbol} state={state} required={required}",
             {{"symbol", symbol_field(symbol)}, {"state", state_field(*state)}, {"required", listed}});
    return false;
}

bool state_allows_required(const lib::log::Logger& log, const std::optional<std::string>& symbol,
                           std::optional<MarketState> state, const std::vector<MarketState>& required_states) {
    if (!state) return true;
    if (required_states.empty()) return true;
    if (std::find(required_states.begin(), required_states.end(), *state) != required_states.end()) {
        log.info("Market state filter passed for put credit spread | symbol={symbol} state={state}",
                 {{"symbol", symbol_field(symbol)}, {"state", state_field(*state)}});
        return true;
    }
    log.info("Skipping put credit spread due to market state | symbol={symbol} state={state} required={required}",
             {{"symbol", symbol_field(symbol)}, {"state", state_field(*state)},
              {"required", joined_states(required_states)}});
    return false;
}

}  // namespace quillon::strategies
