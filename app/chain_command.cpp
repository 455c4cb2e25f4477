// quillon chain: query the option contracts stored in the database and print the reply.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "lib/async.hpp"
#include "lib/clock.hpp"
#include "lib/errors.hpp"
#include "lib/text.hpp"
#include "services/strikeboard.hpp"
#include "services/strikeboard/internal.hpp"

namespace quillon::app {
namespace {

constexpr const char* USAGE =
    "  chain [options] SYMBOL\n"
    "  chain --cleanup DAYS [--db FILE]\n"
    "          print the stored option chain of a symbol from the database as JSON (at most\n"
    "          100 contracts); the options below ask for one other query instead. SYMBOL is\n"
    "          taken as fetch takes it: a plain ticker, in any case\n"
    "          --expiry DATE       calls and puts of one expiry (2025-01-17 or 20250117); also\n"
    "                              narrows --summary, --strikes, --history and --avg-iv\n"
    "          --summary           counts, strike ranges and mean volatility of one expiry\n"
    "                              (needs --expiry)\n"
    "          --strikes MIN:MAX   contracts whose strike lies in the window\n"
    "          --history DAYS      contracts stored in the last DAYS days, at most 100\n"
    "                              contracts (any number of days)\n"
    "          --avg-iv            mean implied volatility\n"
    "          --search FIELD=VALUE  expiry=DATE, option_type=CALL|PUT or strike_range=MIN:MAX\n"
    "                              (takes no --expiry: search by expiry=DATE instead)\n"
    "          --cleanup DAYS      remove the contracts of every symbol stored more than DAYS\n"
    "                              days ago (DAYS 1 or more; no SYMBOL and no query option)\n"
    "          --db FILE           SQLite database (default quillon.db)\n";

std::int64_t parse_count(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    long long v = 0;
    try {
        v = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size()) {
        throw UsageError(option + " needs a whole number of days, not " + lib::echo_cut(text));
    }
    return v;
}

// A strike window's end; NaN or an infinity would leave the window open without a word.
std::optional<double> finite_number(const std::string& text) {
    const auto v = lib::parse_float(text);
    if (!v || text.empty() || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// MIN:MAX, two finite numbers; nullopt for anything else.
std::optional<std::pair<double, double>> window_of(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto lo = finite_number(text.substr(0, colon)), hi = finite_number(text.substr(colon + 1));
    if (!lo || !hi) return std::nullopt;
    return std::pair{*lo, *hi};
}

// An expiry as the query service reads one (2025-01-17 or 20250117), made a date here so
// that a mistyped one is refused before the database is opened.
std::optional<lib::Value> expiry_of(const std::string& text) {
    const auto e = services::strikeboard_detail::parse_expiry(lib::Value(text));
    if (!e) return std::nullopt;
    return lib::Value(e->date);
}

// A refusal of --search quotes its value as given, so that a blank in it shows.
UsageError search_refusal(const std::string& text, const std::string& why) {
    return UsageError("--search " + shell_quoted(text) + ": " + why);
}

// FIELD=VALUE as a tool call would send it, checked here; a refusal quotes it whole.
std::pair<std::string, services::QueryValue> parse_search(const std::string& text) {
    auto refuse = [&](const std::string& why) { return search_refusal(text, why); };
    const auto eq = text.find('=');
    if (eq == std::string::npos) throw refuse("needs FIELD=VALUE");
    std::string field = text.substr(0, eq), value = text.substr(eq + 1);
    if (field == "strike_range") {
        const auto window = window_of(value);
        if (!window) throw refuse("strike_range needs MIN:MAX with two finite numbers");
        return {field, lib::Record{{"min", window->first}, {"max", window->second}}};
    }
    if (field == "option_type") {
        const std::string side = lib::ascii_upper(value);
        if (side != "CALL" && side != "PUT") throw refuse("option_type is CALL or PUT");
        return {field, lib::Value(value)};
    }
    if (field == "expiry") {
        auto date = expiry_of(value);
        if (!date) throw refuse("Invalid expiry date");
        return {field, std::move(*date)};
    }
    throw refuse("FIELD is expiry, option_type or strike_range");
}

int run_chain(const std::vector<std::string>& args) {
    std::string expiry, strikes, history, search, cleanup, db_file = "quillon.db";
    bool summary = false, avg_iv = false;
    CommandLine cl{{{"--expiry", &expiry},
                    {"--strikes", &strikes},
                    {"--history", &history},
                    {"--search", &search},
                    {"--cleanup", &cleanup},
                    {"--db", &db_file}},
                   {{"--summary", &summary}, {"--avg-iv", &avg_iv}},
                   {}};
    cl.operands_required = false;
    const std::vector<std::string> operands = cl.parse(args);
    // One query a run: the refusal names two of those given.
    std::vector<std::string_view> chosen;
    for (const std::string_view query : {"--summary", "--strikes", "--history", "--avg-iv", "--search", "--cleanup"}) {
        if (cl.given.contains(query)) chosen.push_back(query);
    }
    if (chosen.size() > 1) cl.refuse({chosen[1]}, chosen[0]);
    if (!cleanup.empty()) {
        // Removing less than asked is safe, removing more is lost data: a narrowing option
        // the removal would not apply is refused.
        cl.refuse({"--expiry"}, "--cleanup");
        if (!operands.empty()) throw UsageError("--cleanup takes no symbol: it removes old contracts of every symbol");
    } else if (operands.size() != 1) {
        throw UsageError(operands.empty() ? "no symbol given" : "chain takes one symbol");
    }
    if (!search.empty()) cl.refuse({"--expiry"}, "--search");
    if (summary && expiry.empty()) throw UsageError("--summary needs --expiry DATE");

    // The option values are read before the database is.
    std::int64_t days = 0;
    if (!cleanup.empty()) {
        days = parse_count("--cleanup", cleanup);
        if (days < 1) throw UsageError("--cleanup needs a number of days of 1 or more");
    } else if (!history.empty()) {
        days = parse_count("--history", history);
        if (days < 0) throw UsageError("--history needs a number of days of 0 or more");
    }
    std::pair<double, double> window{0.0, 0.0};
    if (!strikes.empty()) {
        const auto w = window_of(strikes);
        if (!w) {
            throw UsageError("--strikes needs MIN:MAX with two finite numbers, not " + shell_quoted(strikes));
        }
        window = *w;
    }
    lib::Value exp = lib::Value::none();
    if (!expiry.empty()) {
        auto date = expiry_of(expiry);
        if (!date) throw UsageError("--expiry is not a date: " + shell_quoted(expiry));
        exp = std::move(*date);
    }
    std::optional<std::pair<std::string, services::QueryValue>> query;
    if (!search.empty()) query = parse_search(search);
    if (!operands.empty()) plain_tickers(operands);
    // Handed on as given: the repository trims and upper-cases it.
    const lib::Value symbol = operands.empty() ? lib::Value() : lib::Value(operands[0]);

    // A mistyped path must not read as an empty database, nor leave one behind; the queries
    // change nothing of the file.
    auto layer = open_stored_database(db_file, /*read_only=*/cleanup.empty());
    // The queries make no broker call: no session.
    services::OptionChainService service(nullptr, layer.get_db_session);

    lib::EventLoop loop;
    services::Reply reply;
    try {
        if (!cleanup.empty()) {
            reply = loop.run(service.cleanup_old_contracts(days));
        } else if (summary) {
            reply = loop.run(service.get_strikeboard_summary(symbol, exp));
        } else if (avg_iv) {
            reply = loop.run(service.get_average_implied_volatility(symbol, exp));
        } else if (!strikes.empty()) {
            reply = loop.run(service.get_contracts_by_strike_range(symbol, window.first, window.second, exp));
        } else if (!history.empty()) {
            const lib::DateTime now = lib::default_clock().now_utc();
            const lib::DateTime start = lib::DateTime::utc(now.us - std::min<std::int64_t>(days, 100'000) * lib::US_PER_DAY);
            reply = loop.run(service.get_historical_contracts(symbol, start, now, exp));
        } else if (query) {
            reply = loop.run(service.search_contracts(symbol, query->first, std::move(query->second)));
            // The search refuses only what --search gave it (an unknown field, a bad value).
            if (!reply.value("ok", true) && reply.contains("error") && reply["error"].is_string()) {
                throw search_refusal(search, reply["error"].get<std::string>());
            }
        } else if (!expiry.empty()) {
            reply = loop.run(service.get_calls_and_puts(symbol, exp));
        } else {
            reply = loop.run(service.get_strikeboard(symbol));
        }
    } catch (const lib::TypeError& e) {
        throw UsageError(e.what());
    } catch (const lib::ValueError& e) {
        throw UsageError(e.what());
    }
    print_json(reply);
    return reply.value("ok", false) ? 0 : 1;
}

const RegisterCommand registered{{"chain", 40, USAGE, run_chain}};

}  // namespace
}  // namespace quillon::app
