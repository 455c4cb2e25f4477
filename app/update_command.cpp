// quillon update: one scheduled update, a stored live fetch of the option chains of every
// underlying in the position store.
#include <cstdio>
#include <map>
#include <optional>

#include "app/cli.hpp"
#include "core/chainharvest.hpp"
#include "host/broker/simulated_session.hpp"
#include "lib/async.hpp"
#include "services/quotefeed.hpp"

namespace quillon::app {
namespace {

int run_update(const std::vector<std::string>& args) {
    std::string quote_type = "FROZEN";
    std::string data_dir = "data";
    std::string history_dir = "historydata";
    std::string db_file = "quillon.db";
    CommandLine cl{{{"--quote-type", &quote_type},
                    {"--data-dir", &data_dir},
                    {"--history-dir", &history_dir},
                    {"--db", &db_file}},
                   {},
                   {},
                   /*operands_required=*/false};
    if (!cl.parse(args).empty()) throw UsageError("update takes its symbols from the positions, not the command line");
    quote_type = quote_type_option(quote_type);

    check_folder_to_store("--data-dir", data_dir);
    check_folder_to_store("--history-dir", history_dir);
    check_database_to_store(db_file);
    lib::EventLoop loop;
    auto session = std::make_shared<host::broker::SimulatedBrokerSession>();
    auto store = std::make_shared<host::PositionStore>(host::PositionStore::from_session(*session));
    auto service = std::make_shared<services::OptionDataService>(session, store, data_dir, history_dir, quote_type,
                                                                 nullptr, host::database::make_database_layer(db_file));
    const std::vector<std::string> symbols = service->_get_symbols_from_positions();
    if (symbols.empty()) {
        std::fprintf(stderr, "quillon: no symbols in the positions\n");
        return 1;
    }
    std::fprintf(stderr, "updating the option chains of %zu symbols from the positions\n", symbols.size());
    std::map<std::string, core::LeftOut> left_out;
    service->on_left_out = [&](const std::string& symbol, core::LeftOut why) { left_out[symbol] = why; };
    const std::optional<json> reply = loop.run(service->run_scheduled_update());
    return report_fetch_reply(
        services::OptionDataService::_normalise_symbols(services::SymbolList(symbols.begin(), symbols.end())),
        reply ? *reply : json(nullptr), /*with_rows=*/false, left_out);
}

const RegisterCommand registered{{"update", 15,
    "  update [options]\n"
    "          one scheduled update: fetch and store the option chains of every underlying\n"
    "          in the positions (live, like fetch)\n"
    "          --quote-type TYPE   market data type sent to the broker: LIVE or FROZEN (default)\n"
    "          --data-dir DIR      snapshot files (default data)\n"
    "          --history-dir DIR   daily CSV history (default historydata)\n"
    "          --db FILE           SQLite database (default quillon.db)\n",
    run_update}};

}  // namespace
}  // namespace quillon::app
