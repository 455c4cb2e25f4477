// quillon history: download daily stock bars and print a JSON summary.
#include <cstdio>

#include "app/cli.hpp"
#include "core/pricetape.hpp"
#include "host/broker/simulated_session.hpp"
#include "lib/async.hpp"

namespace quillon::app {
namespace {

int run_history(const std::vector<std::string>& args) {
    std::vector<std::string> symbols;
    std::string history_dir = "historydata/stock_prices";
    std::string db_file = "quillon.db";
    CommandLine cl{{{"--history-dir", &history_dir}, {"--db", &db_file}}, {}};
    symbols = cl.parse(args);

    lib::EventLoop loop;
    auto session = std::make_shared<host::broker::SimulatedBrokerSession>();
    auto db = host::database::make_database_layer(db_file);
    core::StockDataFetcher fetcher(session, db.pricetape_repo, "FROZEN", "SMART", "USD", history_dir,
                                   db.get_db_session);
    auto tables = loop.run(fetcher.fetch_history_many(symbols));

    json result = {{"symbols", json::array()}};
    for (const auto& [symbol, table] : tables) {
        json entry = {{"symbol", symbol}, {"new_bars", table.num_rows()}};
        if (table.num_rows() > 0) {
            entry["first"] = cell_json(table.at(0, "timestamp"));
            entry["last"] = cell_json(table.at(table.num_rows() - 1, "timestamp"));
            entry["last_close"] = cell_json(table.at(table.num_rows() - 1, "close"));
        }
        std::fprintf(stderr, "%s: %zu new bars\n", symbol.c_str(), table.num_rows());
        result["symbols"].push_back(std::move(entry));
    }
    print_json(result);
    return 0;
}

const RegisterCommand registered{{"history", 20,
    "  history download daily stock bars of the symbols, store them and print a JSON summary;\n"
    "          a symbol with stored bars continues from the day after its newest bar\n"
    "          --history-dir DIR   stock history files (default historydata/stock_prices)\n"
    "          --db FILE           SQLite database (default quillon.db)\n",
    run_history}};

}  // namespace
}  // namespace quillon::app
