#include "strategies/expiry_rows.hpp"

#include <gtest/gtest.h>

namespace quillon::strategies {
namespace {

using lib::Value;

// Rows of one expiry need not sit together; values that compare equal across kinds (1, 1.0,
// true) are one expiry; missing cells and NaN belong to none.
TEST(ExpiryRows, GroupsInterleavedRowsInTableOrder) {
    const Value a(lib::DateTime::utc(1'000)), b(lib::DateTime::utc(2'000)), naive_a(lib::DateTime::naive(1'000));
    const lib::Column cells = {a, b, Value::none(), a, naive_a, b, Value(1), Value::nan(), Value(1.0), Value(true), a};
    const ExpiryRows e = expiry_rows(cells);
    ASSERT_EQ(e.values.size(), 4u);
    EXPECT_TRUE(e.values[0].identical(a));
    EXPECT_TRUE(e.values[1].identical(b));
    EXPECT_TRUE(e.values[2].identical(naive_a));
    EXPECT_TRUE(e.values[3].identical(Value(1)));
    EXPECT_EQ(e.rows(0), (std::vector<std::size_t>{0, 3, 10}));
    EXPECT_EQ(e.rows(1), (std::vector<std::size_t>{1, 5}));
    EXPECT_EQ(e.rows(2), (std::vector<std::size_t>{4}));
    EXPECT_EQ(e.rows(3), (std::vector<std::size_t>{6, 8, 9}));
    EXPECT_EQ(e.of_row[2], ExpiryRows::NONE);
    EXPECT_EQ(e.of_row[7], ExpiryRows::NONE);
}

}  // namespace
}  // namespace quillon::strategies
