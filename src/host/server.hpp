#pragma once
// The host's server module: its MCP server object, the lifespan context every request
// carries, and the repository layer as the process binds it.
#include <memory>
#include <string>

#include "host/database/repositories.hpp"
#include "host/mcp/server.hpp"
#include "host/portfolio.hpp"
#include "host/positions.hpp"

namespace quillon::host::server {

// What the server's lifespan holds while it runs; set on the server as
// std::shared_ptr<IBKRContext>.
struct IBKRContext {
    std::shared_ptr<PortfolioManager> portfolio_manager;
    std::shared_ptr<PositionStore> position_store;
};

// The process's MCP server object ("quillon").
mcp::FastMCP& mcp();

// The repository layer the database resources bind at every call; absent until the host
// sets one, which stands for a layer that cannot be loaded.
database::DatabaseLayer repositories();
void set_repositories(database::DatabaseLayer layer);

// The lifespan context of the current request of `server`. RuntimeError outside a request
// or when the server's lifespan holds no IBKRContext.
IBKRContext& lifespan_context(const mcp::FastMCP& server);

}  // namespace quillon::host::server
