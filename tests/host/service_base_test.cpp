#include "host/services/base.hpp"

#include <gtest/gtest.h>

#include "host/broker/simulated_session.hpp"

namespace quillon::host {
namespace {

struct GuardedService : IBService {
    using IBService::IBService;
    int guarded() const {
        ensure_connection();
        return 1;
    }
};

TEST(ConnectionGuard, RefusesAbsentOrDisconnectedSession) {
    EXPECT_THROW(GuardedService(nullptr).guarded(), NotConnectedError);
    auto session = std::make_shared<broker::SimulatedBrokerSession>();
    GuardedService service(session);
    EXPECT_EQ(service.guarded(), 1);
    session->settings().disconnected = true;
    EXPECT_THROW(service.guarded(), NotConnectedError);
}

}  // namespace
}  // namespace quillon::host
