#include "lib/budget.hpp"

#include <gtest/gtest.h>

namespace quillon::lib {
namespace {

std::string refusal(MemoryShare& share, std::size_t bytes, bool* whole_spent = nullptr) {
    try {
        share.charge(bytes, "its rows");
    } catch (const MemoryBudgetError& e) {
        if (whole_spent) *whole_spent = e.whole_spent;
        return e.what();
    }
    return "";
}

// What a part frees is given back; a kept part holds its bytes until it is dropped; a
// dropped part gives back all it held and its room.
TEST(MemoryBudget, CountsWhatIsHeld) {
    MemoryBudget run(100, "the run's budget (100 bytes)", "parts");
    {
        MemoryShare a(run, 80, "Part a", "the limit of one part (80 bytes)");
        EXPECT_EQ(run.room(), 20u);  // a's room is set aside at once
        a.charge(70, "its file");
        a.settle(20);  // the file is freed, its rows stay
        a.keep();
        EXPECT_EQ(run.room(), 80u);
        EXPECT_EQ(run.held(), 20u);
        {
            MemoryShare b(run, 80, "Part b", "the limit of one part (80 bytes)");
            b.charge(80, "its file");
            EXPECT_EQ(run.held(), 100u);
        }  // failed: gives it all back
        EXPECT_EQ(run.held(), 20u);
    }
    EXPECT_EQ(run.held(), 0u);
    EXPECT_EQ(run.room(), 100u);
    EXPECT_EQ(run.peak(), 100u);
}

// A part gets its own limit as room when the run has that much left, else what is left.
// Past its own limit it is refused as too large; past a smaller room, as the run's budget
// being spent, naming what the other parts hold and how many they are.
TEST(MemoryBudget, RefusalsSayWhichLimitWasMet) {
    MemoryBudget run(100, "the run's budget (100 bytes)", "parts");
    MemoryShare kept(run, 80, "Part k", "the limit of one part (80 bytes)");
    kept.charge(60, "its rows");
    kept.keep();
    MemoryShare part(run, 80, "Part p", "the limit of one part (80 bytes)");
    EXPECT_EQ(part.room(), 40u);
    part.charge(10, "its file");
    bool spent = true;
    EXPECT_EQ(refusal(part, 71, &spent),
              "Part p exceeds the limit of one part (80 bytes): its rows would take it to 81 bytes");
    EXPECT_FALSE(spent);
    EXPECT_NE(refusal(part, SIZE_MAX).find("its rows would take it to more than "), std::string::npos);
    EXPECT_EQ(refusal(part, 31, &spent),
              "Part p not loaded: the run's budget (100 bytes) is spent, 60 bytes held for 1 of its parts, and its "
              "rows would need 31 bytes more");
    EXPECT_TRUE(spent);
    EXPECT_EQ(refusal(part, 30), "");  // exactly its room
    EXPECT_EQ(run.held(), 100u);
    EXPECT_EQ(run.spent("Part q"), "Part q not loaded: the run's budget (100 bytes) is spent, 100 bytes held for 2 of "
                                   "its parts");
    // A part given no room at all is refused at its first byte.
    MemoryShare none(run, 80, "Part n", "the limit of one part (80 bytes)");
    EXPECT_EQ(none.room(), 0u);
    EXPECT_EQ(refusal(none, 1, &spent), "Part n not loaded: the run's budget (100 bytes) is spent, 100 bytes held for "
                                        "2 of its parts, and its rows would need 1 bytes more");
    EXPECT_EQ(refusal(none, 0), "");
}

}  // namespace
}  // namespace quillon::lib
