#include "host/market_state.hpp"

#include "lib/text.hpp"

namespace quillon::host {

std::string_view value(MarketState state) {
    switch (state) {
        case MarketState::BULL: return "BULL";
        case MarketState::UPTREND: return "UPTREND";
        case MarketState::BEAR: return "BEAR";
    }
    return "";
}

std::optional<MarketState> market_state_from_value(std::string_view text) {
    const std::string upper = lib::ascii_upper(text);
    for (MarketState s : {MarketState::BULL, MarketState::UPTREND, MarketState::BEAR}) {
        if (value(s) == upper) return s;
    }
    return std::nullopt;
}

}  // namespace quillon::host
