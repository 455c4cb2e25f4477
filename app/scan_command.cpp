// quillon scan: fetch (or reload) the option chains of the symbols, run one scanner (or all
// of them) from the scanner factory over all of them in one call and print the trade
// signals as JSON.
#include <cstdio>
#include <map>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <variant>

#include "app/cli.hpp"
#include "core/chainharvest.hpp"
#include "host/broker/simulated_session.hpp"
#include "host/strategies/base.hpp"
#include "lib/async.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "services/scanroster.hpp"

namespace quillon::app {
namespace {

using host::strategies::BaseOptionStrategy;
using host::strategies::Setting;
using host::strategies::Settings;
using services::StrategyFactory;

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

// The scanners' settings of the truth-value kind. JSON alone would read "False" or "off" as
// text, and any non-empty text is true, so these are read as words instead.
constexpr std::string_view TRUTH_SETTINGS[] = {"enabled"};

Setting truth_from_text(const std::string& name, const std::string& raw) {
    const std::string word = lib::ascii_lower(raw);
    for (const char* yes : {"true", "yes", "on", "1"}) {
        if (word == yes) return Setting(lib::Value(true));
    }
    for (const char* no : {"false", "no", "off", "0"}) {
        if (word == no) return Setting(lib::Value(false));
    }
    throw UsageError("setting " + name + " is true or false (also yes/no, on/off, 1/0), not " + raw);
}

// "NAME=VALUE": VALUE read as JSON when it parses, else as text.
std::pair<std::string, Setting> parse_setting(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError("--set wants NAME=VALUE, not " + text);
    std::string name = text.substr(0, eq);
    const std::string raw = text.substr(eq + 1);
    for (const std::string_view truth : TRUTH_SETTINGS) {
        if (name == truth) return {name, truth_from_text(name, raw)};
    }
    json j;
    try {
        j = json::parse(raw);
    } catch (const json::out_of_range&) {
        // A number past the double range (1e400) is no text either.
        throw UsageError("setting " + name + ": " + raw + " is out of the number range");
    } catch (const json::exception&) {
        return {name, Setting(lib::Value(raw))};
    }
    if (j.is_array()) {
        Setting::List items;
        for (const auto& e : j) items.push_back(scalar_from_json(e, name));
        return {name, Setting::list(std::move(items))};
    }
    return {name, Setting(scalar_from_json(j, name))};
}

// The regimes named with --market-state; a symbol not named has no state.
class FixedMarketStateProvider final : public host::MarketStateProvider {
public:
    explicit FixedMarketStateProvider(std::map<std::string, host::MarketState> states) : states_(std::move(states)) {}
    std::optional<host::MarketState> get_state(const std::string& symbol) override {
        const auto it = states_.find(symbol);
        if (it == states_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, host::MarketState> states_;
};

// "SYMBOL=STATE" entries: the symbol as the scan names it, the state in any case; a repeated
// symbol takes the last.
std::shared_ptr<host::MarketStateProvider> market_states(const std::vector<std::string>& entries) {
    std::map<std::string, host::MarketState> states;
    for (const std::string& entry : entries) {
        const auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) throw UsageError("--market-state wants SYMBOL=STATE, not " + entry);
        const std::string name = lib::ascii_upper(entry.substr(eq + 1));
        const std::optional<host::MarketState> state = host::market_state_from_value(name);
        if (!state) throw UsageError("--market-state: STATE is BULL, UPTREND or BEAR, not " + entry.substr(eq + 1));
        states[entry.substr(0, eq)] = *state;
    }
    return std::make_shared<FixedMarketStateProvider>(std::move(states));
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

// The factory's canonical name of a scanner it built.
std::string name_of(const BaseOptionStrategy& scanner) {
    for (const auto& entry : StrategyFactory::STRATEGY_MAP) {
        if (*entry.make.type == typeid(scanner)) return std::string(entry.name);
    }
    return {};
}

// What a scanner's error says to the user. The chain table answers a missing column with
// its bare name.
std::string scan_error(const std::exception& e) {
    if (dynamic_cast<const lib::KeyError*>(&e)) return std::string("the option chain has no column ") + e.what();
    return lib::describe_exception(e);
}

json signals_json(const host::strategies::SignalList& signals) {
    json out = json::array();
    for (const auto& s : signals) out.push_back(signal_json(s));
    return out;
}

int run_scan(const std::vector<std::string>& args) {
    std::string mode = "live";
    std::string quote_type = "FROZEN";
    std::string data_dir = "data";
    std::string history_dir = "historydata";
    std::string db = "quillon.db";
    bool list = false;
    std::vector<std::string> sets;
    std::vector<std::string> states;
    CommandLine cl{{{"--mode", &mode},
                    {"--data-dir", &data_dir},
                    {"--history-dir", &history_dir},
                    {"--db", &db},
                    {"--quote-type", &quote_type}},
                   {{"--list", &list}},
                   {{"--set", &sets}, {"--market-state", &states}}};
    cl.operands_required = false;
    std::vector<std::string> operands = cl.parse(args);
    const StrategyFactory factory;
    if (list) {
        if (!operands.empty()) throw UsageError("--list takes no strategy or symbols");
        json names = json::array();
        for (const auto& name : factory.get_available_strategies()) names.push_back(name);
        print_json(names);
        return 0;
    }
    if (operands.empty()) throw UsageError("no strategy given");
    mode = mode_option(mode);
    const std::string strategy = operands.front();
    const std::vector<std::string> symbols(operands.begin() + 1, operands.end());
    if (symbols.empty()) throw UsageError("no symbols given");

    Settings settings;
    for (const auto& text : sets) {
        auto [name, value] = parse_setting(text);
        settings.set(std::move(name), std::move(value));
    }
    if (!states.empty()) settings.set("market_state_provider", Setting(market_states(states)));
    // The factory logs why a scanner could not be made (unknown name, refused setting).
    std::vector<std::unique_ptr<BaseOptionStrategy>> scanners;
    if (strategy == "all") {
        scanners = factory.create_all(settings);
        if (scanners.empty()) throw UsageError("no scanner could be made (see the lines above)");
    } else if (auto scanner = factory.create(strategy, settings)) {
        scanners.push_back(std::move(scanner));
    } else {
        throw UsageError("no scanner " + strategy + " (see the line above)");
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
            std::fprintf(stderr, "%s: no option chain, left out of the scan\n", terminal_safe(symbol).c_str());
        }
    }
    if (snapshots.empty()) return 1;

    // The scanners' own info and debug lines go to stderr with the rest of the log. A scanner
    // that raises answers its error; the others still run.
    const auto items = host::strategies::chain_items(snapshots);
    const lib::log::Level before = lib::log::level();
    lib::log::set_level(lib::log::Level::debug);
    std::vector<std::variant<host::strategies::SignalList, std::string>> results;
    for (const auto& scanner : scanners) {
        try {
            results.emplace_back(scanner->on_data(items));
        } catch (const std::exception& e) {
            results.emplace_back(scan_error(e));
        }
    }
    lib::log::set_level(before);

    if (strategy != "all") {
        if (const auto* error = std::get_if<std::string>(&results.front())) throw lib::RuntimeError(*error);
        print_json(signals_json(std::get<host::strategies::SignalList>(results.front())));
        return 0;
    }
    json out = json::array();
    bool failed = false;
    for (std::size_t i = 0; i < scanners.size(); ++i) {
        json entry = {{"strategy", name_of(*scanners[i])}};
        if (const auto* error = std::get_if<std::string>(&results[i])) {
            entry["error"] = *error;
            failed = true;
        } else {
            entry["signals"] = signals_json(std::get<host::strategies::SignalList>(results[i]));
        }
        out.push_back(std::move(entry));
    }
    print_json(out);
    return failed ? 1 : 0;
}

const RegisterCommand registered{{"scan", 30,
    "  scan STRATEGY [options] SYMBOL...\n"
    "  scan all [options] SYMBOL...\n"
    "  scan --list\n"
    "          run one scanner over the option chains of the symbols and print its trade\n"
    "          signals as a JSON array; STRATEGY is a name or alias of the scanner factory\n"
    "          (any case); \"all\" runs every scanner with the same settings and prints one\n"
    "          object {\"strategy\": NAME, \"signals\": [...]} per scanner built, or\n"
    "          {\"strategy\": NAME, \"error\": TEXT} for one that failed (exit 1); --list\n"
    "          prints the names\n"
    "          --mode live|local   live: from the broker session, stored as fetch stores\n"
    "                              (default); local: the newest stored snapshot of each symbol\n"
    "          --set NAME=VALUE    a scanner setting; VALUE is read as JSON when it parses\n"
    "                              (0.2, 5, true, null, [0.2, 0.45], [\"SPY\",\"QQQ\"]), else as\n"
    "                              text; enabled takes true/false, yes/no, on/off or 1/0\n"
    "                              (any case); repeat for several settings\n"
    "          --market-state SYMBOL=STATE\n"
    "                              the market regime (BULL, UPTREND or BEAR) that scanners\n"
    "                              with a market-state filter see for SYMBOL; repeat for\n"
    "                              several symbols; a symbol not named has no state\n"
    "          --quote-type TYPE   market data type sent to the broker: LIVE or FROZEN (default)\n"
    "          --data-dir DIR      snapshot files (default data)\n"
    "          --history-dir DIR   daily CSV history (default historydata)\n"
    "          --db FILE           SQLite database (default quillon.db)\n",
    run_scan}};

}  // namespace
}  // namespace quillon::app
