// quillon history: download daily stock bars and print a JSON summary.
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "app/cli.hpp"
#include "core/pricetape.hpp"
#include "host/broker/simulated_session.hpp"
#include "lib/async.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace quillon::app {
namespace {

// Downloads daily bars symbol by symbol through one StockDataFetcher and sums the run up as JSON.
// run_history first checks the folder and the database path, then opens the database layer that
// the fetcher stores through. Each download ends as an Outcome holding either a table or an error,
// and only when all are done are the outcomes sorted into "symbols" and "failed". Any entry under
// "failed" makes the exit code 1.
const lib::log::Logger LOG = lib::log::get("quillon.app.history");

int run_history(const std::vector<std::string>& args) {
    std::vector<std::string> symbols;
    std::string history_dir = "historydata/stock_prices";
    std::string db_file = "quillon.db";
    CommandLine cl{{{"--history-dir", &history_dir}, {"--db", &db_file}}, {}, {}};
    symbols = cl.parse(args);

    // Checked before the database layer is made, so a path that cannot be used stops the run
    // before any download.
    check_folder_to_store("--history-dir", history_dir);
    check_database_to_store(db_file);
    lib::EventLoop loop;
    auto session = std::make_shared<host::broker::SimulatedBrokerSession>();
    auto db = host::database::make_database_layer(db_file);
    core::StockDataFetcher fetcher(session, db.pricetape_repo, "FROZEN", "SMART", "USD", history_dir,
                                   db.get_db_session);

    // One download per symbol, as fetch_history_many does, but a failed one is told apart
    // from one that found nothing new: it is reported under "failed" and sets the exit code.
    struct Outcome {
        std::string symbol;
        lib::Table table;
        std::optional<std::string> error;
    };
    std::vector<Outcome> outcomes;
    std::unordered_map<std::string, std::size_t> place;  // symbol -> its entry in outcomes
    for (const std::string& symbol : symbols) {
        Outcome outcome{symbol, {}, std::nullopt};
        // The try covers a single symbol, so one failure is logged and recorded and the loop goes
        // on to the next.
        try {
            outcome.table = loop.run(fetcher.fetch_history(symbol));
        } catch (const std::exception& e) {
            LOG.error_exc("Failed to download stock data | symbol={symbol}", {{"symbol", lib::echo_cut(symbol)}},
                          std::current_exception());
            // The optional marks the failure by being set, so even an exception with an empty text
            // counts as one.
            outcome.error = e.what();
        }
        // A symbol given twice keeps its first place and the later outcome.
        const auto [known, added] = place.try_emplace(symbol, outcomes.size());
        // The size passed above is the index the new entry is about to get. For SPY, QQQ, SPY the
        // places are 0 and 1; the third outcome finds 0 and overwrites that entry, leaving two.
        if (added) {
            outcomes.push_back(std::move(outcome));
        } else {
            outcomes[known->second] = std::move(outcome);
        }
    }

    json result = {{"symbols", json::array()}, {"failed", json::array()}};
    for (const auto& [symbol, table, error] : outcomes) {
        // Tested before the table is looked at, as a failed download leaves it empty and would
        // otherwise pass for a symbol with no new bars.
        if (error) {
            std::fprintf(stderr, "%s: failed: %s\n", terminal_safe(lib::echo_cut(symbol)).c_str(),
                         terminal_safe(*error).c_str());
            result["failed"].push_back({{"symbol", symbol}, {"error", *error}});
            continue;
        }
        json entry = {{"symbol", symbol}, {"new_bars", table.num_rows()}};
        // An empty table has no first or last row, and num_rows() - 1 would wrap around at zero.
        // Such a symbol is listed with new_bars 0 and without the three keys.
        if (table.num_rows() > 0) {
            entry["first"] = cell_json(table.at(0, "timestamp"));
            // Taken by position, so "first" and "last" rely on the table being in time order.
            entry["last"] = cell_json(table.at(table.num_rows() - 1, "timestamp"));
            entry["last_close"] = cell_json(table.at(table.num_rows() - 1, "close"));
        }
        std::fprintf(stderr, "%s: %zu new bars\n", terminal_safe(lib::echo_cut(symbol)).c_str(), table.num_rows());
        result["symbols"].push_back(std::move(entry));
    }
    print_json(result);
    return result["failed"].empty() ? 0 : 1;
}

// Registers the command before main runs, under the name main compares with the first argument.
const RegisterCommand registered{{"history", 20,
    "  history [options] SYMBOL...\n"
    "          download daily stock bars of the symbols, store them and print a JSON summary;\n"
    "          a symbol with stored bars continues from the day after its newest bar;\n"
    "          a symbol whose download or storing failed is listed under \"failed\" (exit 1)\n"
    "          --history-dir DIR   stock history files (default historydata/stock_prices)\n"
    "          --db FILE           SQLite database (default quillon.db)\n",
    run_history}};

}  // namespace
}  // namespace quillon::app
