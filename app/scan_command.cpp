// quillon scan: fetch (or reload) the option chains of the symbols, run one scanner over
// all of them in one call and print its trade signals as JSON.
#include <cstdio>
#include <functional>
#include <memory>

#include "app/cli.hpp"
#include "core/chainharvest.hpp"
#include "host/broker/simulated_session.hpp"
#include "host/strategies/base.hpp"
#include "lib/async.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "strategies/diagonalscan.hpp"
#include "strategies/yieldscan.hpp"

namespace quillon::app {
namespace {

using host::strategies::BaseOptionStrategy;
using host::strategies::Setting;
using host::strategies::Settings;

using MakeScanner = std::function<std::unique_ptr<BaseOptionStrategy>(const Settings&)>;

template <class Scanner>
MakeScanner make() {
    return [](const Settings& s) -> std::unique_ptr<BaseOptionStrategy> { return std::make_unique<Scanner>(s); };
}

// Scanner names the command knows, exactly as spelled: one row per name, e.g.
//     {"pmcc", make<strategies::PoorMansCoveredCallStrategy>()},
const std::vector<std::pair<std::string, MakeScanner>>& scanner_names() {
    static const std::vector<std::pair<std::string, MakeScanner>> names = {
        {"pmcc", make<strategies::PoorMansCoveredCallStrategy>()},
        {"poor_mans_covered_call", make<strategies::PoorMansCoveredCallStrategy>()},
        {"covered_call", make<strategies::CoveredCallStrategy>()},
        {"call", make<strategies::CoveredCallStrategy>()},
    };
    return names;
}

// A JSON scalar as a setting value; nested lists and objects are refused.
lib::Value scalar_from_json(const json& j, const std::string& name) {
    switch (j.type()) {
        case json::value_t::null: return lib::Value::none();
        case json::value_t::boolean: return lib::Value(j.get<bool>());
        case json::value_t::number_integer: return lib::Value(j.get<std::int64_t>());
        case json::value_t::number_unsigned: {
            const auto u = j.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return lib::Value(static_cast<std::int64_t>(u));
            return lib::Value(static_cast<double>(u));
        }
        case json::value_t::number_float: return lib::Value(j.get<double>());
        case json::value_t::string: return lib::Value(j.get<std::string>());
        default: throw UsageError("setting " + name + ": only numbers, texts, true/false, null and lists of them");
    }
}

// "NAME=VALUE": VALUE read as JSON when it parses, else as text.
std::pair<std::string, Setting> parse_setting(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError("--set wants NAME=VALUE, not " + text);
    std::string name = text.substr(0, eq);
    const std::string raw = text.substr(eq + 1);
    const json j = json::parse(raw, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return {name, Setting(lib::Value(raw))};
    if (j.is_array()) {
        Setting::List items;
        for (const auto& e : j) items.push_back(scalar_from_json(e, name));
        return {name, Setting::list(std::move(items))};
    }
    return {name, Setting(scalar_from_json(j, name))};
}

json signal_json(const std::optional<host::strategies::TradeSignal>& s) {
    if (!s) return nullptr;
    return json{{"symbol", s->symbol},
                {"expiry", lib::iso8601(lib::as_utc(s->expiry))},
                {"strike", s->strike},
                {"option_type", s->option_type},
                {"direction", s->direction},
                {"rationale", s->rationale}};
}

int run_scan(const std::vector<std::string>& args) {
    std::string mode = "live";
    std::string quote_type = "FROZEN";
    std::string data_dir = "data";
    std::string history_dir = "historydata";
    std::string db = "quillon.db";
    std::vector<std::string> sets;
    CommandLine cl{{{"--mode", &mode},
                    {"--data-dir", &data_dir},
                    {"--history-dir", &history_dir},
                    {"--db", &db},
                    {"--quote-type", &quote_type}},
                   {},
                   {{"--set", &sets}}};
    std::vector<std::string> operands = cl.parse(args);
    if (mode != "live" && mode != "local") throw UsageError("--mode is live or local, not " + mode);
    const std::string strategy = operands.front();
    const std::vector<std::string> symbols(operands.begin() + 1, operands.end());
    if (symbols.empty()) throw UsageError("no symbols given");

    Settings settings;
    for (const auto& text : sets) {
        auto [name, value] = parse_setting(text);
        settings.set(std::move(name), std::move(value));
    }
    const MakeScanner* make_scanner = nullptr;
    for (const auto& [name, make] : scanner_names()) {
        if (name == strategy) make_scanner = &make;
    }
    if (!make_scanner) throw UsageError("unknown strategy " + strategy);
    std::unique_ptr<BaseOptionStrategy> scanner;
    try {
        scanner = (*make_scanner)(settings);
    } catch (const lib::TypeError& e) {
        throw UsageError(std::string("bad setting: ") + e.what());
    } catch (const lib::ValueError& e) {
        throw UsageError(std::string("bad setting: ") + e.what());
    }

    lib::EventLoop loop;
    std::vector<core::OptionChainSnapshot> snapshots;
    if (mode == "local") {
        core::LocalDataFetcher fetcher(data_dir);
        snapshots = loop.run(fetcher.fetch_all(symbols));
    } else {
        auto session = std::make_shared<host::broker::SimulatedBrokerSession>();
        core::IBKRDataFetcher fetcher(session, data_dir, quote_type, history_dir, /*persist=*/true, nullptr,
                                      host::database::make_database_layer(db));
        snapshots = loop.run(fetcher.fetch_all(symbols));
    }
    // fetch_all keeps input order and leaves failed symbols out.
    std::size_t next = 0;
    for (const std::string& symbol : symbols) {
        if (next < snapshots.size() && snapshots[next].symbol == symbol) {
            ++next;
        } else {
            std::fprintf(stderr, "%s: no option chain, left out of the scan\n", symbol.c_str());
        }
    }
    if (snapshots.empty()) return 1;

    // The scanners' own info and debug lines go to stderr with the rest of the log.
    const lib::log::Level before = lib::log::level();
    lib::log::set_level(lib::log::Level::debug);
    const auto signals = scanner->on_data(host::strategies::chain_items(snapshots));
    lib::log::set_level(before);

    json out = json::array();
    for (const auto& s : signals) out.push_back(signal_json(s));
    print_json(out);
    return 0;
}

const RegisterCommand registered{{"scan", 30,
    "  scan STRATEGY [options] SYMBOL...\n"
    "          run one scanner over the option chains of the symbols and print its trade\n"
    "          signals as a JSON array\n"
    "          --mode live|local   live: from the broker session, stored as fetch stores\n"
    "                              (default); local: the newest stored snapshot of each symbol\n"
    "          --set NAME=VALUE    a scanner setting; VALUE is read as JSON when it parses\n"
    "                              (0.2, 5, true, null, [0.2, 0.45], [\"SPY\",\"QQQ\"]), else as\n"
    "                              text; repeat for several settings\n"
    "          --quote-type TYPE   market data type sent to the broker: LIVE or FROZEN (default)\n"
    "          --data-dir DIR      snapshot files (default data)\n"
    "          --history-dir DIR   daily CSV history (default historydata)\n"
    "          --db FILE           SQLite database (default quillon.db)\n",
    run_scan}};

}  // namespace
}  // namespace quillon::app
