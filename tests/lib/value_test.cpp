/*
 * Pins how a Value is parsed, converted, compared and copied, and how Record and RecordKeys keep
 * keys in order. Two comparisons are told apart: equality, which crosses kinds, and the stricter
 * identical(), which the copy test relies on. The Record tests go through replacement, repeated
 * keys and erasure. A parameterized test then repeats one series of steps at sizes around
 * RecordKeys::INDEX_FROM.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/errors.hpp"
#include "lib/value.hpp"

using namespace quillon::lib;

namespace {

// Blanks around the number are allowed, and an underscore only between two digits: "1_000.5" is
// read, while "1__0", "1_" and "1_.5" are not.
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
        // A mismatch has to end the test here, because the comparison below reads the expected
        // value and would otherwise read an empty optional.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.want) << c.text;
        }
    }
    EXPECT_TRUE(std::isinf(*parse_float("-Infinity")));
    EXPECT_TRUE(std::isinf(*parse_float("INF")));
    // NaN cannot be a row of the table, since EXPECT_DOUBLE_EQ fails on it even against itself.
    EXPECT_TRUE(std::isnan(*parse_float(" NaN ")));
}

TEST(ToFloat, ErrorKinds) {
    EXPECT_EQ(to_float(Value(5)), 5.0);
    EXPECT_EQ(to_float(Value(true)), 1.0);
    // None and the missing value are of the wrong kind, hence TypeError; text is an accepted kind
    // with unreadable content, hence ValueError.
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
    // identical() asks for the same kind and content, so NaN matches itself here while 1 and 1.0
    // differ.
    EXPECT_TRUE(Value::nan().identical(Value::nan()));
    EXPECT_FALSE(Value(1).identical(Value(1.0)));
    EXPECT_NE(Value(), Value::none());
    EXPECT_NE(Value("1"), Value(1));
    DateTime t = DateTime::utc(1000);
    EXPECT_EQ(Value(t), Value(DateTime{1000, true, 3600}));  // same instant, other offset
    // A naive time is not equal to an aware one even when both hold the same count of
    // microseconds.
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
        // Equality would fail on the NaN rows and would let an int pass for a double, so
        // identical() is used.
        EXPECT_TRUE(copy.identical(v));
        // The target starts as an int, so most rows make the assignment change its kind.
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

// Unlike to_float, this conversion does not throw: unreadable text and None both become NaN.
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
    // get() answers an absent key with the missing value, where at() throws.
    EXPECT_TRUE(r.get("zz").is_missing());
    EXPECT_THROW(r.at("zz"), KeyError);
}

TEST(RecordTest, ARepeatedKeyFindsItsFirstCopyUntilThatIsErased) {
    Record r{{"a", 1}, {"b", 2}, {"a", 3}};
    EXPECT_EQ(r.keys(), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(r.at("a"), Value(1));
    r.set("a", 4);  // the first copy
    EXPECT_EQ(r, (Record{{"a", 4}, {"b", 2}, {"a", 3}}));
    ASSERT_TRUE(r.erase("a"));
    EXPECT_EQ(r.keys(), (std::vector<std::string>{"b", "a"}));
    // Once the first copy is gone, a lookup must move on to the later one, so positions remembered
    // for a key have to follow an erase.
    EXPECT_EQ(r.at("a"), Value(3));
}

// Few keys are scanned, more are indexed: either way a Record reads as an ordered list of
// pairs, and a copy changes apart from the Record it was taken from.
class RecordOfKeys : public ::testing::TestWithParam<std::size_t> {};

// The size must be at least 3: the key at n / 2 gets "x" and may be neither the first, which is
// erased, nor the last, which is later expected to hold n - 1.
TEST_P(RecordOfKeys, LooksUpSetsErasesAndCopiesAsAnOrderedList) {
    const std::size_t n = GetParam();
    std::vector<std::string> names;
    Record r;
    for (std::size_t i = 0; i < n; ++i) {
        names.push_back("k" + std::to_string(i));
        r.set(names.back(), Value(static_cast<int>(i)));
    }
    EXPECT_EQ(r.keys(), names);
    r.set(names[n / 2], Value("x"));
    EXPECT_EQ(r.keys(), names);
    ASSERT_TRUE(r.erase(names.front()));
    EXPECT_FALSE(r.erase(names.front()));
    names.erase(names.begin());
    EXPECT_EQ(r.keys(), names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // With k0 erased, names[i] is the key first numbered i + 1. For n = 3, "x" went to k1, now
        // at i = 0, and k2 at i = 1 still holds 2.
        const Value want = i + 1 == n / 2 ? Value("x") : Value(static_cast<int>(i + 1));
        EXPECT_EQ(r.at(names[i]), want) << names[i];
    }
    EXPECT_FALSE(r.contains("k0"));
    EXPECT_FALSE(r.contains("k" + std::to_string(n)));

    Record copy = r;
    copy.set("extra", 1);
    copy.set(names.back(), Value("changed"));
    EXPECT_FALSE(r.contains("extra"));
    EXPECT_EQ(r.at(names.back()), Value(static_cast<int>(n - 1)));
    EXPECT_EQ(r.keys(), names);
    EXPECT_NE(copy, r);
    copy.erase("extra");
    // Undoing both changes must make the two equal again, so the erased key may leave no trace.
    copy.set(names.back(), Value(static_cast<int>(n - 1)));
    EXPECT_EQ(copy, r);

    // The index finds the first of repeated keys too.
    RecordKeys keys;
    for (const std::string& name : names) keys.push_back(name);
    keys.push_back(names.front());
    EXPECT_TRUE(keys.has_repeats());
    EXPECT_EQ(keys.find(names.front()), 0u);
    keys.erase(0);
    EXPECT_FALSE(keys.has_repeats());
    // For n = 3 the keys were k1, k2, k1; without the first, k1 is found at position 1, the last
    // place.
    EXPECT_EQ(keys.find(names.front()), names.size() - 1);
    EXPECT_EQ(keys.find("absent"), RecordKeys::npos);
}

// The sizes must differ from one another, because the test names are made from them and have to be
// unique.
INSTANTIATE_TEST_SUITE_P(Sizes, RecordOfKeys,
                         ::testing::Values(std::size_t{3}, RecordKeys::INDEX_FROM, RecordKeys::INDEX_FROM + 1,
                                           std::size_t{200}),
                         [](const auto& info) { return std::to_string(info.param) + "Keys"; });

}  // namespace
