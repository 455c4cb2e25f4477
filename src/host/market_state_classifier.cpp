#include "host/market_state_classifier.hpp"

#include <numeric>
#include <vector>

namespace quillon::host {

namespace {

double mean_of_last(const std::vector<double>& closes, std::size_t window, std::size_t skip = 0) {
    const auto end = closes.end() - static_cast<std::ptrdiff_t>(skip);
    return std::accumulate(end - static_cast<std::ptrdiff_t>(window), end, 0.0) / static_cast<double>(window);
}

}  // namespace

MarketStateClassifier::MarketStateClassifier(std::shared_ptr<const lib::Clock> clock)
    : clock_(clock ? std::move(clock) : lib::default_clock_ptr()) {}

std::optional<MarketStateResult> MarketStateClassifier::classify(const lib::Table& prices,
                                                                 const std::string& /*symbol*/) const {
    std::vector<double> closes;
    for (const lib::Value& v : prices.column("close")) {
        if (v.is_number() && !v.is_nan()) closes.push_back(v.number());
    }
    if (closes.size() < 30) return std::nullopt;

    const double last = closes.back();
    MarketState state = MarketState::BEAR;
    if (closes.size() >= 51 && last > mean_of_last(closes, 50) && mean_of_last(closes, 50) > mean_of_last(closes, 50, 1)) {
        state = MarketState::BULL;
    } else if (last > mean_of_last(closes, 30)) {
        state = MarketState::UPTREND;
    }
    return MarketStateResult{state, clock_->now_utc()};
}

}  // namespace quillon::host
