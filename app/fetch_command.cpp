// quillon fetch: download (or reload) option chains through the option data service and
// print a JSON summary, or the service's reply mapping itself with --reply.
#include <cstdio>
#include <map>

#include "app/cli.hpp"
#include "core/chainharvest.hpp"
#include "host/broker/simulated_session.hpp"
#include "host/services/pricetape.hpp"
#include "lib/async.hpp"
#include "lib/errors.hpp"
#include "lib/json_writer.hpp"
#include "services/quotefeed.hpp"
#include "services/reply.hpp"
#include "services/trendlens.hpp"

namespace quillon::app {
namespace {

// Turns the fetch arguments into one run of the option data service. parse_fetch settles the
// options, then run_fetch checks the paths the mode needs before it builds the session, the
// database layer and the service. In local mode the service hands snapshots to a callback as they
// load, and they go into a FetchReport or, with --reply, through print_reload_reply. In live mode
// the whole reply comes back first and is then printed as it is or summarised by
// report_fetch_reply.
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

// CommandLine holds pointers into opts, so the parse writes the values straight into it and an
// option that is not given keeps its default. The refusals must follow the parse, since they
// depend on which options were given.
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
    // Settled before the comparison with "local" below and the mode tests in run_fetch.
    opts.mode = mode_option(opts.mode);
    opts.quote_type = quote_type_option(opts.quote_type);
    // A reload reads the snapshot folder alone.
    if (opts.mode == "local") cl.refuse({"--quote-type", "--history-dir", "--db"}, "--mode local");
    if (opts.reply) cl.refuse({"--json-rows"}, "--reply");
    return opts;
}

// The reply mapping of a reload, written as the snapshots load. Its snapshot count comes
// before its snapshots, so they are loaded twice: once to count them, then to write them.
int print_reload_reply(lib::EventLoop& loop, services::OptionDataService& service, const services::SymbolList& symbols,
                       const std::string& quote_type) {
    // One flag per callback of the first pass, in call order. With three symbols of which the
    // second has no snapshot it holds true, false, true, and the second pass looks its index up
    // here.
    std::vector<bool> loaded;
    auto count = [&](std::size_t, core::OptionChainSnapshot* snapshot, core::LeftOut) {
        loaded.push_back(snapshot != nullptr);
    };
    // The first pass keeps only the flags and the reply, not the snapshots. A reply without a true
    // "ok" is printed whole and ends the run before the streamed answer is begun.
    const json reply = loop.run(service.reload_strikeboards(symbols, quote_type, count));
    if (!reply.value("ok", false)) {
        print_json(reply);
        return 1;
    }
    lib::JsonWriter out(write_output);
    // The callback writes the value of "snapshots" in its place inside the reply, so the rows
    // never have to be gathered into one mapping.
    out.object(reply, "snapshots", [&] {
        out.begin_array();
        auto write = [&](std::size_t i, core::OptionChainSnapshot* snapshot, core::LeftOut) {
            // The count from the first pass belongs to the reply being written, so a snapshot that
            // appears or vanishes between the passes must stop the run. With flags true, false, a
            // snapshot at index 1 throws.
            if ((snapshot != nullptr) != loaded.at(i)) {
                throw lib::RuntimeError("the stored snapshots changed while the reply was written");
            }
            // Absent in both passes: the array simply has no entry for this symbol.
            if (!snapshot) return;
            out.object(services::OptionDataService::_snapshot_head(*snapshot), "options", [&] {
                out.begin_array();
                for (const lib::Record& row : snapshot->options) out.value(services::reply_record(row));
                out.end();
            });
        };
        // The flags only notice presence, so the replies of both passes are compared whole as
        // well. The second pass runs with its log off, as it repeats the first. A throw here comes
        // after rows were written, so the exit code is what tells the caller that the output is
        // incomplete.
        if (loop.run(service.reload_strikeboards(symbols, quote_type, write, /*log=*/false)) != reply) {
            throw lib::RuntimeError("the stored snapshots changed while the reply was written");
        }
        out.end();
    });
    out.finish();
    return 0;
}

int run_fetch(const std::vector<std::string>& args) {
    const FetchOptions opts = parse_fetch(args);
    // A live run stores snapshots, history and database rows, so all three targets are checked
    // before any download; a reload only needs a folder it can read.
    if (opts.mode == "live") {
        check_folder_to_store("--data-dir", opts.data_dir);
        check_folder_to_store("--history-dir", opts.history_dir);
        check_database_to_store(opts.db);
    } else {
        check_folder_to_read("--data-dir", opts.data_dir);
    }
    lib::EventLoop loop;
    auto session = std::make_shared<host::broker::SimulatedBrokerSession>();
    auto db = host::database::make_database_layer(opts.db);
    // Live snapshots take moving averages and a market state from the stored daily bars.
    std::shared_ptr<services::DataEnrichmentService> enrichment;
    // For a reload the pointer stays null and the service is built without enrichment.
    if (opts.mode == "live") {
        enrichment =
            std::make_shared<services::DataEnrichmentService>(std::make_shared<host::StockDataService>(db));
    }
    auto service = std::make_shared<services::OptionDataService>(
        session, std::make_shared<host::PositionStore>(), opts.data_dir, opts.history_dir, opts.quote_type,
        enrichment, db);
    // The service takes the symbols as given, while its callbacks count along the normalised list.
    // Given spy, SPY and qqq, symbols holds SPY and QQQ, so index 1 means QQQ and not the second
    // argument.
    const services::SymbolList given(opts.symbols.begin(), opts.symbols.end());
    const std::vector<std::string> symbols = services::OptionDataService::_normalise_symbols(given);

    if (opts.mode == "local") {
        // A reload holds only the snapshots being loaded and written, however long the list.
        if (opts.reply) return print_reload_reply(loop, *service, given, opts.quote_type);
        FetchReport report(symbols, opts.json_rows, /*local=*/true);
        auto each = [&](std::size_t i, core::OptionChainSnapshot* snapshot, core::LeftOut why) {
            if (snapshot) {
                // Written out inside the callback, so the report keeps no pointer to the snapshot
                // afterwards.
                report.snapshot(symbols.at(i), *snapshot);
            } else {
                report.left_out(symbols.at(i), why);
            }
        };
        // The report writes nothing to stdout before its first snapshot or its finish, so a
        // refusal that comes before any snapshot leaves stdout empty.
        const json reply = loop.run(service->reload_strikeboards(given, opts.quote_type, each));
        if (report_fetch_refusal(reply)) return 1;
        return report.finish(reply.value("ok", false));
    }

    std::map<std::string, core::LeftOut> left_out;
    // Set before the fetch runs, because the reasons are collected while it works. The hook refers
    // to the local map, and a symbol left out twice keeps the later reason.
    service->on_left_out = [&](const std::string& symbol, core::LeftOut why) { left_out[symbol] = why; };
    json reply = loop.run(service->fetch_strikeboards(given, opts.mode, opts.quote_type, /*persist=*/true));
    if (opts.reply) {
        const bool ok = reply.value("ok", false);
        print_json(reply);
        return ok ? 0 : 1;
    }
    // The reply is moved because the report clears its rows as it writes them.
    return report_fetch_reply(symbols, std::move(reply), opts.json_rows, left_out);
}

// Constructed before main runs, which is how the dispatch there finds the command by its name. The
// text is what main prints for --help and below a usage error.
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
