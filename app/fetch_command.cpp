// quillon fetch: download (or reload) option chains through the option data service and
// print a JSON summary, or the service's reply mapping itself with --reply.
#include <cstdio>

#include "app/cli.hpp"
#include "host/broker/simulated_session.hpp"
#include "host/services/pricetape.hpp"
#include "lib/async.hpp"
#include "services/quotefeed.hpp"
#include "services/reply.hpp"
#include "services/trendlens.hpp"

namespace quillon::app {
namespace {

struct FetchOptions {
    std::vector<std::string> symbols;
    bool json_rows = false;
    bool reply = false;
    std::string mode = "live";
    std::string quote_type = "FROZEN";
    std::string data_dir = "data";
    std::string history_dir = "historydata";
    std::string db = "quillon.db";
};

FetchOptions parse_fetch(const std::vector<std::string>& args) {
    FetchOptions opts;
    CommandLine cl{{{"--quote-type", &opts.quote_type},
                    {"--mode", &opts.mode},
                    {"--data-dir", &opts.data_dir},
                    {"--history-dir", &opts.history_dir},
                    {"--db", &opts.db}},
                   {{"--json-rows", &opts.json_rows}, {"--reply", &opts.reply}},
                   {}};
    opts.symbols = cl.parse(args);
    opts.mode = mode_option(opts.mode);
    opts.quote_type = quote_type_option(opts.quote_type);
    // A reload reads the snapshot folder alone.
    if (opts.mode == "local") cl.refuse({"--quote-type", "--history-dir", "--db"}, "--mode local");
    if (opts.reply) cl.refuse({"--json-rows"}, "--reply");
    return opts;
}

int run_fetch(const std::vector<std::string>& args) {
    const FetchOptions opts = parse_fetch(args);
    if (opts.mode == "live") {
        check_folder_to_store("--data-dir", opts.data_dir);
        check_folder_to_store("--history-dir", opts.history_dir);
        check_database_to_store(opts.db);
    } else {
        check_folder_option("--data-dir", opts.data_dir);
    }
    lib::EventLoop loop;
    auto session = std::make_shared<host::broker::SimulatedBrokerSession>();
    auto db = host::database::make_database_layer(opts.db);
    // Live snapshots take moving averages and a market state from the stored daily bars.
    std::shared_ptr<services::DataEnrichmentService> enrichment;
    if (opts.mode == "live") {
        enrichment =
            std::make_shared<services::DataEnrichmentService>(std::make_shared<host::StockDataService>(db));
    }
    auto service = std::make_shared<services::OptionDataService>(
        session, std::make_shared<host::PositionStore>(), opts.data_dir, opts.history_dir, opts.quote_type,
        enrichment, db);
    json reply = loop.run(
        service->fetch_strikeboards(services::SymbolList(opts.symbols.begin(), opts.symbols.end()), opts.mode,
                                    opts.quote_type, /*persist=*/true));
    const bool ok = reply.value("ok", false);
    if (opts.reply) {
        print_json(reply);
        return ok ? 0 : 1;
    }

    return report_fetch_reply(
        services::OptionDataService::_normalise_symbols(services::SymbolList(opts.symbols.begin(), opts.symbols.end())),
        std::move(reply), opts.json_rows);
}

const RegisterCommand registered{{"fetch", 10,
    "  fetch [options] SYMBOL...\n"
    "          download the option chains of the symbols, store them and print a JSON summary.\n"
    "          Each SYMBOL is trimmed of blanks and upper-cased, and a repeated one is taken\n"
    "          once; it must then be a plain ticker: letters, digits, '.', '-', '_', a letter\n"
    "          or digit first, at most 32 characters (anything else is refused before any work)\n"
    "          --mode live|local   live: from the broker session (default); local: reload the\n"
    "                              newest stored snapshot of each symbol (reads --data-dir\n"
    "                              only: takes no --quote-type, --history-dir or --db)\n"
    "          --json-rows         include every option row in the output\n"
    "          --reply             print the option data service's reply mapping instead\n"
    "                              (which holds every row: takes no --json-rows)\n"
    "          --quote-type TYPE   market data type sent to the broker: LIVE or FROZEN (default)\n"
    "          --data-dir DIR      snapshot files (default data)\n"
    "          --history-dir DIR   daily CSV history (default historydata)\n"
    "          --db FILE           SQLite database (default quillon.db); its daily bars\n"
    "                              enrich live chains with moving averages and a market state\n",
    run_fetch}};

}  // namespace
}  // namespace quillon::app
