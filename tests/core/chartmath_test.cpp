#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/chartmath.hpp"
#include "lib/errors.hpp"

using namespace quillon;
using core::TechnicalIndicatorProcessor;
using lib::Value;

namespace {

lib::Table closes(lib::Column c) { return lib::Table::from_columns({"close"}, {std::move(c)}); }

std::vector<std::string> names(const TechnicalIndicatorProcessor& p) {
    std::vector<std::string> out;
    for (const auto& e : p.indicators) out.push_back(e.first);
    return out;
}

TEST(Indicators, DefaultsOnFirstProcess) {
    TechnicalIndicatorProcessor p;
    EXPECT_TRUE(p.indicators.empty());
    lib::Table in = closes({1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
    lib::Table out = p.process(in);
    EXPECT_EQ(out.columns(), (std::vector<std::string>{"close", "ma5", "ma10", "ma30"}));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(out.at(i, "ma5").is_nan()) << i;
    EXPECT_EQ(out.at(4, "ma5"), Value(3.0));
    EXPECT_EQ(out.at(5, "ma5"), Value(4.0));
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(out.at(i, "ma30").is_nan());
    EXPECT_EQ(names(p), (std::vector<std::string>{"ma5", "ma10", "ma30"}));
    EXPECT_EQ(in.num_columns(), 1u);
}

TEST(Indicators, MissingCloseSpoilsOnlyItsWindows) {
    TechnicalIndicatorProcessor p({{"ma2", TechnicalIndicatorProcessor::simple_moving_average(2)}});
    lib::Table out = p.process(closes({1.0, 3.0, Value(), 5.0, 7.0, 9.0}));
    EXPECT_EQ(out.columns(), (std::vector<std::string>{"close", "ma2"}));  // no defaults
    EXPECT_EQ(out.at(1, "ma2"), Value(2.0));
    EXPECT_TRUE(out.at(2, "ma2").is_nan());
    EXPECT_TRUE(out.at(3, "ma2").is_nan());
    EXPECT_EQ(out.at(4, "ma2"), Value(6.0));
    EXPECT_EQ(out.at(5, "ma2"), Value(8.0));
}

TEST(Indicators, EachMeanIsTheMeanOfItsOwnWindow) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        int window;
        lib::Column close;
        std::vector<double> want;  // NaN where the mean is missing
    };
    const double nan = std::nan("");
    const std::vector<Case> cases = {
        {"huge value leaves the window", 2, {1e16, 1.0, 1.0, 1.0, 1.0}, {nan, (1e16 + 1.0) / 2, 1.0, 1.0, 1.0}},
        {"huge value among prices near 100", 3, {100.0, 1e15, 101.0, 102.0, 103.0, 104.0},
         {nan, nan, (100.0 + 1e15 + 101.0) / 3, (1e15 + 101.0 + 102.0) / 3, 102.0, 103.0}},
        {"infinity then plain means", 2, {1.0, inf, 3.0, 5.0, 7.0}, {nan, inf, inf, 4.0, 6.0}},
        {"both infinities", 2, {inf, -inf, 2.0, 4.0}, {nan, nan, -inf, 3.0}},
        {"gap, then an outlier", 3, {1.0, Value(), 2.0, 3.0, 4.0, -1e300, 5.0, 6.0, 7.0},
         {nan, nan, nan, nan, 3.0, -1e300 / 3, -1e300 / 3, -1e300 / 3, 6.0}},
        {"window longer than the rows", 5, {1.0, 2.0}, {nan, nan}},
        {"window of one", 1, {2.0, Value(), 1e300, 3.0}, {2.0, nan, 1e300, 3.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const lib::Column got = TechnicalIndicatorProcessor::simple_moving_average(c.window)(closes(c.close));
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(c.want[i])) {
                EXPECT_TRUE(got[i].is_nan()) << "row " << i << ": " << got[i].number();
            } else {
                EXPECT_EQ(got[i].number(), c.want[i]) << "row " << i;
            }
        }
    }
}

TEST(Indicators, ErrorsLeaveTheRegistryAlone) {
    TechnicalIndicatorProcessor p;
    lib::Table no_close = lib::Table::from_columns({"open"}, {{1.0}});
    try {
        p.process(no_close);
        FAIL();
    } catch (const lib::KeyError& e) {
        EXPECT_STREQ(e.what(), "Expected 'close' column in price history");
    }
    EXPECT_TRUE(p.indicators.empty());
    EXPECT_THROW(p.register_indicator("x", nullptr), lib::TypeError);
    EXPECT_TRUE(p.indicators.empty());
    for (int bad : {0, -3}) {
        try {
            TechnicalIndicatorProcessor::simple_moving_average(bad);
            FAIL();
        } catch (const lib::ValueError& e) {
            EXPECT_STREQ(e.what(), "MA period must be positive");
        }
    }
}

TEST(Indicators, RegistryOrderAndReplacement) {
    TechnicalIndicatorProcessor p;
    p.register_indicator("ma10", TechnicalIndicatorProcessor::simple_moving_average(2));
    p.ensure_default_moving_averages();
    EXPECT_EQ(names(p), (std::vector<std::string>{"ma10", "ma5", "ma30"}));
    p.register_indicator("ma5", [](const lib::Table& t) { return lib::Column(t.num_rows(), Value(7.0)); });
    EXPECT_EQ(names(p), (std::vector<std::string>{"ma10", "ma5", "ma30"}));
    lib::Table in = closes({1.0, 2.0});
    in.set_constant("ma5", Value("old"));
    lib::Table out = p.process(in);
    EXPECT_EQ(out.at(0, "ma5"), Value(7.0));
    EXPECT_EQ(out.at(1, "ma10"), Value(1.5));  // the custom function under a default name stays
    EXPECT_EQ(in.at(0, "ma5"), Value("old"));
    lib::Table empty = p.process(closes({}));
    EXPECT_EQ(empty.num_rows(), 0u);
    EXPECT_TRUE(empty.has_column("ma30"));
}

}  // namespace
