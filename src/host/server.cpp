#include "host/server.hpp"

#include <any>

namespace quillon::host::server {

namespace {
database::DatabaseLayer& bound_layer() {
    static database::DatabaseLayer layer;
    return layer;
}
}  // namespace

mcp::FastMCP& mcp() {
    static mcp::FastMCP server("quillon");
    return server;
}

database::DatabaseLayer repositories() { return bound_layer(); }

void set_repositories(database::DatabaseLayer layer) { bound_layer() = std::move(layer); }

IBKRContext& lifespan_context(const mcp::FastMCP& server) {
    const auto& any = server.get_context().request_context().lifespan_context;
    const auto* ctx = std::any_cast<std::shared_ptr<IBKRContext>>(&any);
    if (!ctx || !*ctx) throw lib::RuntimeError("The server's lifespan holds no IBKRContext");
    return **ctx;
}

}  // namespace quillon::host::server
