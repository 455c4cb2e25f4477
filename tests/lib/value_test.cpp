#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/errors.hpp"
#include "lib/value.hpp"

using namespace quillon::lib;

namespace {

TEST(ParseFloat, HostRuntimeRules) {
    struct Case {
        const char* text;
        std::optional<double> want;
    } cases[] = {
        {"101.5", 101.5},   {"  7 ", 7.0},        {"1_000.5", 1000.5}, {"1e3", 1000.0},   {"-2.5E-1", -0.25},
        {".5", 0.5},        {"5.", 5.0},          {"+3", 3.0},         {"", std::nullopt}, {"abc", std::nullopt},
        {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt}, {"0x10", std::nullopt},
        {"1e", std::nullopt}, {".", std::nullopt}, {"1 2", std::nullopt}, {"1_.5", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_float(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.want) << c.text;
        }
    }
    EXPECT_TRUE(std::isinf(*parse_float("-Infinity")));
    EXPECT_TRUE(std::isinf(*parse_float("INF")));
    EXPECT_TRUE(std::isnan(*parse_float(" NaN ")));
}

TEST(ToFloat, ErrorKinds) {
    EXPECT_EQ(to_float(Value(5)), 5.0);
    EXPECT_EQ(to_float(Value(true)), 1.0);
    EXPECT_THROW(to_float(Value::none()), TypeError);
    EXPECT_THROW(to_float(Value()), TypeError);
    EXPECT_THROW(to_float(Value("word")), ValueError);
}

TEST(Truthiness, NoneZeroEmptyAreFalseNanIsTrue) {
    EXPECT_FALSE(Value::none().truthy());
    EXPECT_FALSE(Value(0).truthy());
    EXPECT_FALSE(Value(0.0).truthy());
    EXPECT_FALSE(Value("").truthy());
    EXPECT_FALSE(Value(false).truthy());
    EXPECT_TRUE(Value::nan().truthy());
    EXPECT_TRUE(Value(-1.0).truthy());
    EXPECT_TRUE(Value("0").truthy());
}

TEST(ValueEquality, AsTheHostRuntimeCompares) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(true), Value(1));
    EXPECT_NE(Value::nan(), Value::nan());
    EXPECT_TRUE(Value::nan().identical(Value::nan()));
    EXPECT_FALSE(Value(1).identical(Value(1.0)));
    EXPECT_NE(Value(), Value::none());
    EXPECT_NE(Value("1"), Value(1));
    DateTime t = DateTime::utc(1000);
    EXPECT_EQ(Value(t), Value(DateTime{1000, true, 3600}));  // same instant, other offset
    EXPECT_NE(Value(t), Value(DateTime::naive(1000)));
}

TEST(ValueCopy, EveryKindCopiesAsItIs) {
    const std::string long_text(100, 'q');  // beyond a short string's inline room
    const std::vector<Value> values = {Value(),          Value::none(),     Value(true),
                                       Value(-7),        Value(2.5),        Value::nan(),
                                       Value("PUT"),     Value(long_text),  Value(Date{19000}),
                                       Value(DateTime{1'700'000'000'000'000, true, -18000})};
    for (const Value& v : values) {
        SCOPED_TRACE(kind_name(v.kind()));
        const Value copy(v);
        EXPECT_TRUE(copy.identical(v));
        Value assigned = Value(1);
        assigned = v;
        EXPECT_TRUE(assigned.identical(v));
        Value moved_from = v;
        const Value moved(std::move(moved_from));
        EXPECT_TRUE(moved.identical(v));
    }
    // A copied text owns its characters.
    Value original(long_text);
    const Value copy(original);
    original = Value("other");
    EXPECT_EQ(copy.text(), long_text);
}

TEST(NumericCoercion, TextBecomesNumberOrNan) {
    EXPECT_TRUE(to_numeric_coerce(Value("42")).is_int());
    EXPECT_TRUE(to_numeric_coerce(Value(" 4.5 ")).is_double());
    EXPECT_TRUE(to_numeric_coerce(Value("x")).is_nan());
    EXPECT_TRUE(to_numeric_coerce(Value::none()).is_nan());
}

TEST(RecordTest, KeepsInsertionOrderAndReplacesInPlace) {
    Record r{{"a", 1}, {"b", 2}};
    r.set("a", 3);
    r.set("c", 4);
    EXPECT_EQ(r.keys(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(r.at("a"), Value(3));
    EXPECT_TRUE(r.get("zz").is_missing());
    EXPECT_THROW(r.at("zz"), KeyError);
}

}  // namespace
