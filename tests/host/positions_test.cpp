#include "host/positions.hpp"

#include <gtest/gtest.h>

#include "host/broker/simulated_session.hpp"

namespace quillon::host {
namespace {

TEST(PositionStore, SamplePortfolioCarriesOptionGreeksAndFiltersByAccount) {
    broker::SimulatedBrokerSession session;
    const auto store = PositionStore::from_session(session);
    ASSERT_FALSE(store.positions.empty());
    for (const auto& p : store.positions) {
        ASSERT_TRUE(p.sec_type && p.quantity && p.underlying);
        if (*p.sec_type == "OPT") {
            EXPECT_EQ(p.multiplier, 100.0);
            EXPECT_TRUE(p.delta && p.gamma && p.vega && p.theta) << p.symbol;
        } else {
            EXPECT_FALSE(p.delta) << p.symbol;
        }
    }
    EXPECT_EQ(store.to_list("").size(), store.positions.size());
    EXPECT_EQ(store.to_list(broker::SimulatedBrokerSession::ACCOUNT_ID).size(), store.positions.size());
    EXPECT_TRUE(store.to_list("U0000000").empty());
    EXPECT_EQ(store.to_list("").front().keys().front(), "account");
}

}  // namespace
}  // namespace quillon::host
