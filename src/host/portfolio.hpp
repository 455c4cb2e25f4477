#pragma once
// The host's portfolio manager: the account summary of the connected session as the broker
// sends it, one entry per (account, tag), every value text.
#include <memory>
#include <vector>

#include "lib/async.hpp"
#include "lib/value.hpp"

namespace quillon::host {

namespace broker {
class SimulatedBrokerSession;
}

class PortfolioManager {
public:
    explicit PortfolioManager(std::shared_ptr<broker::SimulatedBrokerSession> session);
    virtual ~PortfolioManager() = default;

    // Entries with the keys "account", "tag", "value" and "currency", in the broker's order.
    // RuntimeError without a session.
    virtual lib::Task<std::vector<lib::Record>> get_account_summary() const;

private:
    std::shared_ptr<broker::SimulatedBrokerSession> session_;
};

}  // namespace quillon::host
