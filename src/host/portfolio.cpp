#include "host/portfolio.hpp"

#include "host/broker/simulated_session.hpp"
#include "lib/errors.hpp"

namespace quillon::host {

PortfolioManager::PortfolioManager(std::shared_ptr<broker::SimulatedBrokerSession> session)
    : session_(std::move(session)) {}

lib::Task<std::vector<lib::Record>> PortfolioManager::get_account_summary() const {
    if (!session_) throw lib::RuntimeError("Portfolio manager has no broker session");
    std::vector<lib::Record> out;
    for (const auto& v : session_->account_summary())
        out.push_back(lib::Record{{"account", v.account}, {"tag", v.tag}, {"value", v.value}, {"currency", v.currency}});
    co_return out;
}

}  // namespace quillon::host
