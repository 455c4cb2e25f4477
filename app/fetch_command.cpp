// quillon fetch: download (or reload) option chains and print a JSON summary.
#include <cstdio>

#include "app/cli.hpp"
#include "core/chainharvest.hpp"
#include "host/broker/simulated_session.hpp"
#include "lib/async.hpp"
#include "lib/text.hpp"

namespace quillon::app {
namespace {

struct FetchOptions {
    std::vector<std::string> symbols;
    bool json_rows = false;
    bool local = false;
    std::string quote_type = "FROZEN";
    std::string data_dir = "data";
    std::string history_dir = "historydata";
    std::string db = "quillon.db";
};

FetchOptions parse_fetch(const std::vector<std::string>& args) {
    FetchOptions opts;
    std::string mode = "live";
    CommandLine cl{{{"--quote-type", &opts.quote_type},
                    {"--mode", &mode},
                    {"--data-dir", &opts.data_dir},
                    {"--history-dir", &opts.history_dir},
                    {"--db", &opts.db}},
                   {{"--json-rows", &opts.json_rows}}};
    opts.symbols = cl.parse(args);
    if (mode != "live" && mode != "local") throw UsageError("--mode is live or local, not " + mode);
    opts.local = mode == "local";
    return opts;
}

int run_fetch(const std::vector<std::string>& args) {
    const FetchOptions opts = parse_fetch(args);
    lib::EventLoop loop;
    std::vector<core::OptionChainSnapshot> snapshots;
    if (opts.local) {
        core::LocalDataFetcher fetcher(opts.data_dir);
        snapshots = loop.run(fetcher.fetch_all(opts.symbols));
    } else {
        auto session = std::make_shared<host::broker::SimulatedBrokerSession>();
        core::IBKRDataFetcher fetcher(session, opts.data_dir, opts.quote_type, opts.history_dir, /*persist=*/true,
                                      nullptr, host::database::make_database_layer(opts.db));
        snapshots = loop.run(fetcher.fetch_all(opts.symbols));
    }

    json result = {{"symbols", opts.symbols}, {"snapshots", json::array()}, {"failed", json::array()}};
    std::size_t next = 0;
    for (const std::string& symbol : opts.symbols) {
        // fetch_all keeps input order and leaves failed symbols out.
        if (next < snapshots.size() && snapshots[next].symbol == symbol) {
            const auto& s = snapshots[next++];
            json summary = snapshot_json(s, opts.json_rows);
            std::fprintf(stderr, "%s: %zu options over %zu expiries, underlying %s\n", symbol.c_str(), s.options.size(),
                         summary["expiries"].size(), lib::format_fixed(s.underlying_price, 2).c_str());
            result["snapshots"].push_back(std::move(summary));
        } else {
            std::fprintf(stderr, "%s: no option chain (see the log above)\n", symbol.c_str());
            result["failed"].push_back(symbol);
        }
    }
    print_json(result);
    return snapshots.empty() ? 1 : 0;
}

const RegisterCommand registered{{"fetch", 10,
    "  fetch   download the option chains of the symbols, store them and print a JSON summary\n"
    "          --mode live|local   live: from the broker session (default); local: reload the\n"
    "                              newest stored snapshot of each symbol\n"
    "          --json-rows         include every option row in the output\n"
    "          --quote-type TYPE   market data type sent to the broker: LIVE or FROZEN (default)\n"
    "          --data-dir DIR      snapshot files (default data)\n"
    "          --history-dir DIR   daily CSV history (default historydata)\n"
    "          --db FILE           SQLite database (default quillon.db)\n",
    run_fetch}};

}  // namespace
}  // namespace quillon::app
