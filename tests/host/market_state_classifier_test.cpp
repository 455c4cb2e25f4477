#include "host/market_state_classifier.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/errors.hpp"

namespace quillon::host {
namespace {

lib::Table closes_table(std::vector<double> closes) {
    lib::Column c;
    for (double v : closes) c.push_back(lib::Value(v));
    return lib::Table::from_columns({"close"}, {c});
}

std::vector<double> line(double start, double step, int n) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(start + step * i);
    return out;
}

TEST(MarketStateClassifier, RuleOverClosesAndAverages) {
    auto clock = std::make_shared<lib::ManualClock>(lib::make_datetime(2025, 3, 5, 14, 30, 5).to_utc());
    MarketStateClassifier classifier(clock);

    auto dip = line(100, 1, 60);  // rising, then a fall below the 30-row average
    dip.back() = 100;
    auto above_30_only = line(200, -1, 60);  // falling 50-row average, last close above the 30-row one
    above_30_only.back() = 170;
    auto with_gaps = line(100, 1, 40);  // NaN closes are left out: 29 real closes remain
    for (int i = 0; i < 11; ++i) with_gaps[static_cast<std::size_t>(i)] = std::nan("");

    struct Case {
        const char* name;
        std::vector<double> closes;
        std::optional<MarketState> expected;
    };
    const std::vector<Case> cases = {
        {"too short", line(100, 1, 29), std::nullopt},
        {"gaps leave too few", with_gaps, std::nullopt},
        {"rising, short of 51 rows", line(100, 1, 35), MarketState::UPTREND},
        {"rising", line(100, 1, 60), MarketState::BULL},
        {"falling", line(200, -1, 60), MarketState::BEAR},
        {"dip below the 30-row average", dip, MarketState::BEAR},
        {"above the 30-row average only", above_30_only, MarketState::UPTREND},
    };
    for (const auto& c : cases) {
        const auto result = classifier.classify(closes_table(c.closes), "AAPL");
        ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.name;
        if (!result) continue;
        EXPECT_EQ(result->state, *c.expected) << c.name;
        EXPECT_EQ(result->as_of.us, clock->now_utc().us);
        EXPECT_TRUE(result->as_of.aware);
    }
    EXPECT_THROW(classifier.classify(lib::Table::from_columns({"open"}, {{lib::Value(1.0)}}), "AAPL"), lib::KeyError);
}

}  // namespace
}  // namespace quillon::host
