#include "lib/budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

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

// What a part frees is given back; what a kept part holds stays charged; a dropped part gives
// back all it held.
TEST(MemoryBudget, CountsWhatIsHeld) {
    MemoryBudget run(100, "the run's budget (100 bytes)", "parts");
    {
        MemoryShare a(run, 80, "Part a", "the limit of one part (80 bytes)");
        a.charge(70, "its file");
        a.settle(20);  // the file is freed, its rows stay
        a.keep();
    }
    EXPECT_EQ(run.held(), 20u);
    {
        MemoryShare b(run, 80, "Part b", "the limit of one part (80 bytes)");
        b.charge(80, "its file");
        EXPECT_EQ(run.held(), 100u);
    }  // failed: gives it all back
    EXPECT_EQ(run.held(), 20u);
    EXPECT_EQ(run.peak(), 100u);
}

// Past its own limit a part is refused at once, whatever the run has left; past what the run
// has left, with no other part being built, it is refused as the run's budget being spent.
TEST(MemoryBudget, RefusalsSayWhichLimitWasMet) {
    MemoryBudget run(100, "the run's budget (100 bytes)", "parts");
    MemoryShare kept(run, 80, "Part k", "the limit of one part (80 bytes)");
    kept.charge(60, "its rows");
    kept.keep();
    MemoryShare part(run, 80, "Part p", "the limit of one part (80 bytes)");
    part.charge(10, "its file");
    bool spent = true;
    EXPECT_EQ(refusal(part, 71, &spent),
              "Part p exceeds the limit of one part (80 bytes): its rows would take it to 81 bytes");
    EXPECT_FALSE(spent);
    EXPECT_NE(refusal(part, SIZE_MAX).find("its rows would take it to more than "), std::string::npos);
    EXPECT_EQ(refusal(part, 31, &spent),
              "Part p not loaded: the run's budget (100 bytes) is spent, 70 bytes held for 2 of its parts, and its "
              "rows would need 31 bytes more");
    EXPECT_TRUE(spent);
    EXPECT_EQ(refusal(part, 30), "");  // exactly what is left
    EXPECT_EQ(run.held(), 100u);
}

// A part that does not fit while another is being built is asked to build itself again
// alone; alone, it waits until the others are done, keeps new parts out meanwhile, and is
// refused only if it does not fit then. So which parts fit does not depend on thread timing.
TEST(MemoryBudget, APartWithoutRoomIsBuiltAgainAlone) {
    MemoryBudget run(100, "the run's budget (100 bytes)", "parts");
    std::optional<MemoryShare> a;
    a.emplace(run, 100, "Part a", "the limit of one part (100 bytes)");
    a->charge(80, "its file");
    {
        MemoryShare b(run, 100, "Part b", "the limit of one part (100 bytes)");
        EXPECT_THROW(b.charge(50, "its file"), MemoryShareRetry);
        EXPECT_EQ(run.held(), 80u);
    }
    std::atomic<bool> b_entered = false;
    std::string b_refusal = "not run";
    std::thread alone([&] {
        MemoryShare b(run, 100, "Part b", "the limit of one part (100 bytes)", /*alone=*/true);
        b_entered = true;
        b_refusal = refusal(b, 50);
        b.keep();
    });
    // b may not start while a is being built: were it let in, it would have by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(b_entered);
    a->settle(30);
    a->keep();
    alone.join();
    EXPECT_EQ(b_refusal, "");
    // With no other part being built, a part without room is refused.
    MemoryShare c(run, 100, "Part c", "the limit of one part (100 bytes)");
    EXPECT_EQ(refusal(c, 30), "Part c not loaded: the run's budget (100 bytes) is spent, 80 bytes held for 2 of its "
                              "parts, and its rows would need 30 bytes more");
    EXPECT_EQ(run.held(), 80u);
}

}  // namespace
}  // namespace quillon::lib
