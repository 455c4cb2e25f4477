#pragma once
// The host's market-regime module: the regime value and the provider the scanners consult.
// A provider answers the regime of a symbol, or nothing when it has no view; it may throw.
#include <optional>
#include <string>
#include <string_view>

namespace quillon::host {

enum class MarketState { BULL, UPTREND, BEAR };

// The member's text value: "BULL", "UPTREND", "BEAR".
std::string_view value(MarketState state);
// The member named by its text value in any case ("bull" is BULL); nothing for any other text.
std::optional<MarketState> market_state_from_value(std::string_view text);

class MarketStateProvider {
public:
    virtual ~MarketStateProvider() = default;
    virtual std::optional<MarketState> get_state(const std::string& symbol) = 0;
};

}  // namespace quillon::host
