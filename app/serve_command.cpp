// quillon serve: the MCP server over stdio, on the simulated session and the database.
#include <cstdio>
#include <memory>

#include "app/cli.hpp"
#include "host/broker/simulated_session.hpp"
#include "host/mcp/stdio.hpp"
#include "host/server.hpp"
#include "lib/async.hpp"
#include "lib/log.hpp"
#include "mcp/resources.hpp"

namespace quillon::app {
namespace {

int run_serve(const std::vector<std::string>& args) {
    std::string db_file = "quillon.db";
    CommandLine cl{{{"--db", &db_file}}, {}, {}};
    cl.operands_required = false;
    if (!cl.parse(args).empty()) throw UsageError("serve takes no symbols");

    // A mistyped path must not look like an empty database: serve reads an existing file
    // and never creates one (nor its folder).
    host::database::DatabaseLayer layer;
    try {
        layer = open_stored_database(db_file, /*read_only=*/true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillon: serve: %s\n", terminal_safe(e.what()).c_str());
        return 1;
    }

    auto session = std::make_shared<host::broker::SimulatedBrokerSession>();
    auto context = std::make_shared<host::server::IBKRContext>();
    context->portfolio_manager = std::make_shared<host::PortfolioManager>(session);
    context->position_store = std::make_shared<host::PositionStore>(host::PositionStore::from_session(*session));
    host::server::set_repositories(std::move(layer));

    // The resources module registers itself on the server when it is loaded; reading its
    // export list is what links it into the program.
    std::string resources;
    for (const auto name : mcp::EXPORTS) resources += (resources.empty() ? "" : ",") + std::string(name);
    host::mcp::FastMCP& server = host::server::mcp();
    server.set_lifespan_context(context);
    lib::log::get("quillon.serve")
        .info("MCP server on stdio | resources={resources} db={db}", {{"resources", resources}, {"db", db_file}});
    lib::EventLoop loop;
    // An output that takes no more (a client that stops reading, a full disk) loses replies:
    // a failed write, as for every command.
    const host::mcp::StdioEnd end = host::mcp::serve_stdio(server, loop);
    if (end.how == host::mcp::StdioEnd::output_closed) throw OutputError(end.error);
    return 0;
}

const RegisterCommand registered{{"serve", 30,
    "  serve [options]\n"
    "          run the MCP server on stdin/stdout (newline-delimited JSON-RPC) for an MCP\n"
    "          client: account summary, positions, stored option chains and stock prices\n"
    "          --db FILE           SQLite database the stored resources read (default quillon.db)\n",
    run_serve}};

}  // namespace
}  // namespace quillon::app
