// quillon scan: fetch (or reload) the option chains of the symbols, run one scanner (or all
// of them) from the scanner factory over each as it comes and print the trade signals as
// JSON.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "app/cli.hpp"
#include "core/chainharvest.hpp"
#include "host/broker/simulated_session.hpp"
#include "host/strategies/base.hpp"
#include "lib/async.hpp"
#include "lib/errors.hpp"
#include "lib/json_writer.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "services/quotefeed.hpp"
#include "services/scanroster.hpp"
#include "strategies/yieldscan.hpp"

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
        default:
            throw UsageError("setting " + lib::echo_cut(name) +
                             ": only numbers, texts, true/false, null and lists of them");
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
    throw UsageError("setting " + name + " is true or false (also yes/no, on/off, 1/0), not " + lib::echo_cut(raw));
}

// "NAME=VALUE": VALUE read as JSON when it parses, else as text.
std::pair<std::string, Setting> parse_setting(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError("--set wants NAME=VALUE, not " + lib::echo_cut(text));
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
        throw UsageError("setting " + lib::echo_cut(name) + ": " + lib::echo_cut(raw) + " is out of the number range");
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

// Symbols as fetch takes them: blanks trimmed, upper case, each once in its first place.
std::vector<std::string> normalised_symbols(const std::vector<std::string>& given) {
    return services::OptionDataService::_normalise_symbols({given.begin(), given.end()});
}

// "SYMBOL=STATE" entries: the symbol normalised as the scan's symbols are, the state in any
// case; a repeated symbol takes the last.
std::shared_ptr<host::MarketStateProvider> market_states(const std::vector<std::string>& entries) {
    std::map<std::string, host::MarketState> states;
    for (const std::string& entry : entries) {
        const auto eq = entry.find('=');
        const std::vector<std::string> symbol =
            eq == std::string::npos ? std::vector<std::string>{} : normalised_symbols({entry.substr(0, eq)});
        if (symbol.empty() || symbol.front().empty() || eq + 1 == entry.size()) {
            throw UsageError("--market-state wants SYMBOL=STATE, not " + lib::echo_cut(entry));
        }
        plain_tickers(symbol);
        const std::string name = lib::ascii_upper(entry.substr(eq + 1));
        const std::optional<host::MarketState> state = host::market_state_from_value(name);
        if (!state) {
            throw UsageError("--market-state: STATE is BULL, UPTREND or BEAR, not " +
                             lib::echo_cut(entry.substr(eq + 1)));
        }
        states[symbol.front()] = *state;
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

// A scanner of the run: its signals, or why it could not be built or failed scanning.
struct Built {
    std::string name;
    std::unique_ptr<BaseOptionStrategy> scanner;
    std::string error;
    // The signals found so far, written as the answer prints them and set aside in a file of
    // their own until it is printed: a watchlist's signals may take far more than a symbol.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> aside{nullptr, &std::fclose};
    std::unique_ptr<lib::JsonWriter> signals;
};

// The signals could not be set aside (a full disk): the scan fails, as when its answer
// cannot be printed.
struct AsideError : lib::RuntimeError {
    AsideError() : lib::RuntimeError(std::string("cannot set the signals aside: ") + std::strerror(errno)) {}
};

// Opens b's list of signals, a value `depth` levels deep in the answer.
void set_signals_aside(Built& b, unsigned depth) {
    b.aside.reset(std::tmpfile());
    if (!b.aside) throw AsideError();
    std::FILE* file = b.aside.get();
    b.signals = std::make_unique<lib::JsonWriter>(
        [file](std::string_view text) {
            if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) throw AsideError();
        },
        depth);
    b.signals->begin_array();
}

// Every scanner hands the settings it does not read on to its base. A scanner of the run
// reads a setting when, built, it kept it, or when, not built (it refused some setting),
// given that setting alone it refuses or keeps it.
bool read_by_any(const std::string& name, const Setting& value, const std::vector<Built>& built) {
    for (const Built& b : built) {
        if (b.scanner) {
            if (!b.scanner->settings().contains(name)) return true;
            continue;
        }
        const auto entry = std::find_if(StrategyFactory::STRATEGY_MAP.begin(), StrategyFactory::STRATEGY_MAP.end(),
                                        [&](const StrategyFactory::Entry& e) { return e.name == b.name; });
        if (entry == StrategyFactory::STRATEGY_MAP.end()) continue;
        try {
            if (!entry->make.build(Settings{{name, value}})->settings().contains(name)) return true;
        } catch (const std::exception&) {
            return true;
        }
    }
    return false;
}

// A --set name that no scanner of the run reads changes nothing, which the user should hear.
void warn_unread_settings(const std::vector<std::string>& names, const Settings& settings,
                          const std::vector<Built>& built) {
    std::unordered_set<std::string_view> checked;
    for (const std::string& name : names) {
        if (!checked.insert(name).second) continue;
        if (!read_by_any(name, *settings.find(name), built)) {
            std::fprintf(stderr, "quillon: no scanner reads the setting %s; it has no effect\n",
                         terminal_safe(lib::echo_cut(name)).c_str());
        }
    }
}

// A disabled covered call scanner answers every call alike, one line and no signal, whatever
// the symbols: it is asked once, as one pass over all of them asks it.
bool answers_alike(const BaseOptionStrategy& scanner) {
    const auto* calls = dynamic_cast<const strategies::CoveredCallStrategy*>(&scanner);
    return calls && !calls->enabled;
}

// What a scanner's error says to the user. The chain table answers a missing column with
// its bare name.
std::string scan_error(const std::exception& e) {
    if (dynamic_cast<const lib::KeyError*>(&e)) return std::string("the option chain has no column ") + e.what();
    return lib::describe_exception(e);
}

// The answer: the one scanner's signals, or with `all` each scanner of the factory with its
// signals or its error.
void print_answer(std::vector<Built>& scanners, bool all) {
    auto copy_signals = [](lib::JsonWriter& out, Built& b) {
        b.signals->end();
        b.signals->flush();
        if (std::fflush(b.aside.get()) != 0) throw AsideError();
        std::rewind(b.aside.get());
        out.value_from(b.aside.get());
    };
    lib::JsonWriter out(write_output);
    if (!all) {
        copy_signals(out, scanners.front());
    } else {
        out.begin_array();
        for (Built& b : scanners) {
            out.begin_object();
            out.key("strategy");
            out.value(b.name);
            if (!b.error.empty()) {
                out.key("error");
                out.value(b.error);
            } else {
                out.key("signals");
                copy_signals(out, b);
            }
            out.end();
        }
        out.end();
    }
    out.finish();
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
        cl.refuse({"--mode", "--set", "--market-state", "--quote-type", "--data-dir", "--history-dir", "--db"},
                  "--list");
        json names = json::array();
        for (const auto& entry : StrategyFactory::STRATEGY_MAP) {
            json aliases = json::array();
            for (const auto& a : StrategyFactory::ALIASES) {
                if (a.name == entry.name) aliases.push_back(a.alias);
            }
            names.push_back({{"name", entry.name}, {"aliases", std::move(aliases)}});
        }
        print_json(names);
        return 0;
    }
    if (operands.empty()) throw UsageError("no strategy given");
    mode = mode_option(mode);
    quote_type = quote_type_option(quote_type);
    // A reload reads the snapshot folder alone.
    if (mode == "local") cl.refuse({"--quote-type", "--history-dir", "--db"}, "--mode local");
    const std::string strategy = operands.front();
    const bool all = lib::ascii_lower(strategy) == "all";
    // The name first: with it forgotten, the first symbol stands in its place.
    if (!all && factory.resolve(strategy).empty()) {
        throw UsageError("no scanner " + lib::echo_cut(strategy) + " (scan --list names them)");
    }
    if (operands.size() == 1) throw UsageError("no symbols given");

    Settings settings;
    std::vector<std::string> set_names;
    for (const auto& text : sets) {
        auto [name, value] = parse_setting(text);
        set_names.push_back(name);
        settings.set(std::move(name), std::move(value));
    }
    if (!states.empty()) settings.set("market_state_provider", Setting(market_states(states)));

    // The factory also logs why a scanner could not be made (unknown name, refused setting).
    std::vector<Built> scanners;
    if (all) {
        for (const auto& entry : StrategyFactory::STRATEGY_MAP) {
            Built& b = scanners.emplace_back();
            b.name = entry.name;
            b.scanner = factory.create(entry.name, settings, &b.error);
        }
    } else {
        Built& b = scanners.emplace_back();
        b.name = factory.resolve(strategy);
        b.scanner = factory.create(strategy, settings, &b.error);
        if (!b.scanner) throw UsageError("scanner " + b.name + " could not be built with these settings: " + b.error);
    }
    // Only some scanners filter on the market state (scan all always holds one).
    if (!states.empty() && !read_by_any("market_state_provider", *settings.find("market_state_provider"), scanners)) {
        throw UsageError("--market-state does not combine with scanner " + scanners.front().name +
                         ", which has no market-state filter");
    }
    warn_unread_settings(set_names, settings, scanners);
    const std::vector<std::string> symbols = plain_tickers({operands.begin() + 1, operands.end()});
    if (mode == "live") {
        check_folder_to_store("--data-dir", data_dir);
        check_folder_to_store("--history-dir", history_dir);
    } else {
        check_folder_to_read("--data-dir", data_dir);
    }
    if (std::none_of(scanners.begin(), scanners.end(), [](const Built& b) { return b.scanner != nullptr; })) {
        print_answer(scanners, all);
        return 1;
    }
    for (Built& b : scanners) {
        if (b.scanner) set_signals_aside(b, all ? 2 : 0);
    }

    if (mode == "live") check_database_to_store(db);
    lib::EventLoop loop;
    std::unique_ptr<core::BaseDataFetcher> fetcher;
    if (mode == "local") {
        fetcher = std::make_unique<core::LocalDataFetcher>(data_dir);
    } else {
        auto session = std::make_shared<host::broker::SimulatedBrokerSession>();
        fetcher = std::make_unique<core::IBKRDataFetcher>(session, data_dir, quote_type, history_dir, /*persist=*/true,
                                                          nullptr, host::database::make_database_layer(db));
    }
    // Each scanner judges each symbol alone, so the symbols are scanned one by one as they
    // come, in order, and none is held once scanned. A scanner's own info and debug lines go
    // to stderr with the rest of the log. A scanner that raises answers its error and scans
    // no further; the others still run.
    std::size_t scanned = 0;
    auto scan_one = [&](std::size_t i, core::OptionChainSnapshot* snapshot, core::LeftOut why) {
        if (!snapshot) {
            std::fprintf(stderr, "%s: %s, left out of the scan\n", terminal_safe(symbols.at(i)).c_str(),
                         why == core::LeftOut::RefusedForMemory
                             ? "its option chain did not fit in memory (see the log above)"
                         : why == core::LeftOut::NotStored
                             ? "its option chain was fetched but could not be stored (see the log above)"
                             : "no option chain");
            return;
        }
        ++scanned;
        const std::vector<host::strategies::ChainItem> items = {host::strategies::ChainItem::of(*snapshot)};
        const lib::log::Level before = lib::log::level();
        lib::log::set_level(lib::log::Level::debug);
        for (Built& b : scanners) {
            if (!b.scanner || !b.error.empty() || (scanned > 1 && answers_alike(*b.scanner))) continue;
            try {
                // A scanner keeps nothing between calls but a record of what it emitted: each
                // symbol is judged by one made afresh from the same settings, so that the
                // record does not pile up over a watchlist.
                const auto scanner = factory.create(b.name, settings, &b.error);
                if (!scanner) continue;
                for (const auto& signal : scanner->on_data(items)) b.signals->value(signal_json(signal));
            } catch (const AsideError&) {
                throw;
            } catch (const std::exception& e) {
                b.error = scan_error(e);
            }
        }
        lib::log::set_level(before);
    };
    loop.run(fetcher->fetch_each(symbols, scan_one));
    if (scanned == 0) {
        // Still the answer's shape: no chain gave a signal.
        print_answer(scanners, all);
        return 1;
    }

    if (!all) {
        if (!scanners.front().error.empty()) throw lib::RuntimeError(scanners.front().error);
        print_answer(scanners, all);
        return 0;
    }
    print_answer(scanners, all);
    const bool failed = std::any_of(scanners.begin(), scanners.end(), [](const Built& b) { return !b.error.empty(); });
    return failed ? 1 : 0;
}

const RegisterCommand registered{{"scan", 30,
    "  scan STRATEGY [options] SYMBOL...\n"
    "  scan all [options] SYMBOL...\n"
    "  scan --list\n"
    "          run one scanner over the option chains of the symbols and print its trade\n"
    "          signals as a JSON array; STRATEGY is a name or alias of the scanner factory\n"
    "          (any case); \"all\" (any case) runs every scanner with the same settings and\n"
    "          prints one object {\"strategy\": NAME, \"signals\": [...]} per scanner, or\n"
    "          {\"strategy\": NAME, \"error\": TEXT} for one that could not be built with the\n"
    "          settings or failed (exit 1); --list prints each name with its aliases and\n"
    "          takes no other option. Symbols are taken as fetch takes them: blanks trimmed,\n"
    "          upper case, each once, plain tickers. When no symbol has a chain the signals\n"
    "          are empty and the exit code is 1\n"
    "          --mode live|local   live: from the broker session, stored as fetch stores\n"
    "                              (default); local: the newest stored snapshot of each symbol\n"
    "                              (reads --data-dir only: takes no --quote-type,\n"
    "                              --history-dir or --db)\n"
    "          --set NAME=VALUE    a scanner setting; VALUE is read as JSON when it parses\n"
    "                              (0.2, 5, true, null, [0.2, 0.45], [\"SPY\",\"QQQ\"]), else as\n"
    "                              text; enabled takes true/false, yes/no, on/off or 1/0\n"
    "                              (any case); repeat for several settings; a setting\n"
    "                              that no scanner reads is named on stderr\n"
    "          --market-state SYMBOL=STATE\n"
    "                              the market regime (BULL, UPTREND or BEAR) that scanners\n"
    "                              with a market-state filter (put_credit_spread,\n"
    "                              vertical_spread) see for SYMBOL; repeat for several\n"
    "                              symbols; a symbol not named has no state\n"
    "          --quote-type TYPE   market data type sent to the broker: LIVE or FROZEN (default)\n"
    "          --data-dir DIR      snapshot files (default data)\n"
    "          --history-dir DIR   daily CSV history (default historydata)\n"
    "          --db FILE           SQLite database (default quillon.db)\n",
    run_scan}};

}  // namespace
}  // namespace quillon::app
