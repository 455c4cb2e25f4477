#include "app/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>

#include "core/chainharvest.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace quillon::app {

namespace {

template <class T>
T* find_option(const std::vector<std::pair<std::string, T*>>& options, const std::string& name) {
    for (const auto& [n, target] : options) {
        if (n == name) return target;
    }
    return nullptr;
}

std::vector<Command>& registry() {
    static std::vector<Command> all;
    return all;
}

}  // namespace

std::vector<std::string> CommandLine::parse(const std::vector<std::string>& args) const {
    std::vector<std::string> operands;
    // The first fault is kept and the line read on, so that --help after it still answers.
    std::optional<std::string> fault;
    bool help = false;
    auto value_of = [&](std::size_t& i) -> const std::string* {
        const std::string& name = args[i];
        if (i + 1 == args.size() || args[i + 1].empty() || args[i + 1].rfind("--", 0) == 0) {
            if (!fault) fault = name + " needs a value";
            return nullptr;
        }
        return &args[++i];
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (auto v = find_option(values, a)) {
            if (auto value = value_of(i)) *v = *value;
        } else if (auto l = find_option(lists, a)) {
            if (auto value = value_of(i)) l->push_back(*value);
        } else if (auto f = find_option(flags, a)) {
            *f = true;
        } else if (a == "--help" || a == "-h") {
            help = true;
        } else if (a.rfind("--", 0) == 0) {
            if (!fault) fault = "unknown option " + a;
        } else if (a.empty()) {
            if (!fault) fault = "empty symbol";
        } else {
            operands.push_back(a);
        }
    }
    if (help) throw HelpRequested{};
    if (fault) throw UsageError(*fault);
    if (operands_required && operands.empty()) throw UsageError("no symbols given");
    return operands;
}

std::string mode_option(const std::string& text) {
    const std::string mode = lib::ascii_lower(text);
    if (mode != "live" && mode != "local") throw UsageError("--mode is live or local, not " + text);
    return mode;
}

json cell_json(const lib::Value& v) {
    switch (v.kind()) {
        case lib::Kind::Missing:
        case lib::Kind::None: return nullptr;
        case lib::Kind::Bool: return v.as_bool();
        case lib::Kind::Int: return v.as_int();
        case lib::Kind::Double: return v.as_double_exact();  // NaN is written as null
        case lib::Kind::Text: return v.text();
        case lib::Kind::Date: return lib::iso8601(v.date());
        case lib::Kind::DateTime: return lib::iso8601(v.datetime());
    }
    return nullptr;
}

json snapshot_json(const core::OptionChainSnapshot& s, bool with_rows) {
    json expiries = json::array();
    for (const auto& row : s.options) {
        json e = cell_json(row.get("expiry"));
        if (std::find(expiries.begin(), expiries.end(), e) == expiries.end()) expiries.push_back(e);
    }
    json out = {{"symbol", s.symbol},
                {"underlying_price", s.underlying_price},
                {"timestamp", lib::iso8601(s.timestamp)},
                {"options", s.options.size()},
                {"expiries", expiries}};
    if (with_rows) {
        json rows = json::array();
        for (const auto& row : s.options) {
            json r = json::object();
            for (const auto& [k, v] : row) r[k] = cell_json(v);
            rows.push_back(std::move(r));
        }
        out["rows"] = std::move(rows);
    }
    return out;
}

void print_json(const json& doc) {
    std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << std::endl;
}

std::string terminal_safe(std::string_view text) { return lib::log::escape_controls(text); }

namespace {

// The summary of one snapshot mapping of the reply.
json snapshot_summary(const json& snapshot, bool with_rows) {
    json expiries = json::array();
    for (const auto& row : snapshot["options"]) {
        const json& e = row.contains("expiry") ? row["expiry"] : json(nullptr);
        if (std::find(expiries.begin(), expiries.end(), e) == expiries.end()) expiries.push_back(e);
    }
    json out = {{"symbol", snapshot["symbol"]},
                {"underlying_price", snapshot["underlying_price"]},
                {"timestamp", snapshot["timestamp"]},
                {"options", snapshot["option_count"]},
                {"expiries", expiries}};
    if (!snapshot["context"].empty()) out["context"] = snapshot["context"];
    if (with_rows) out["rows"] = snapshot["options"];
    return out;
}

}  // namespace

int report_fetch_reply(const std::vector<std::string>& symbols, const json& reply, bool with_rows) {
    const bool ok = reply.is_object() && reply.value("ok", false);
    if (!ok && !(reply.is_object() && reply.contains("missing_symbols"))) {
        const std::string message = reply.is_object() ? reply.value("message", std::string()) : std::string();
        std::fprintf(stderr, "quillon: %s\n", message.empty() ? "fetch failed" : terminal_safe(message).c_str());
        return 1;
    }
    json result = {{"symbols", symbols}, {"snapshots", json::array()}, {"failed", json::array()}};
    for (const std::string& symbol : symbols) {
        const json* found = nullptr;
        if (ok) {
            for (const auto& s : reply["snapshots"]) {
                if (s["symbol"] == symbol) found = &s;
            }
        }
        if (found) {
            json summary = snapshot_summary(*found, with_rows);
            const json& price = (*found)["underlying_price"];
            std::fprintf(stderr, "%s: %zu options over %zu expiries, underlying %s\n", terminal_safe(symbol).c_str(),
                         (*found)["options"].size(), summary["expiries"].size(),
                         price.is_number() ? lib::format_fixed(price.get<double>(), 2).c_str() : "nan");
            result["snapshots"].push_back(std::move(summary));
        } else {
            std::fprintf(stderr, "%s: no option chain (see the log above)\n", terminal_safe(symbol).c_str());
            result["failed"].push_back(symbol);
        }
    }
    print_json(result);
    return ok ? 0 : 1;
}

RegisterCommand::RegisterCommand(Command command) {
    auto& all = registry();
    all.insert(std::upper_bound(all.begin(), all.end(), command,
                                [](const Command& a, const Command& b) { return a.order < b.order; }),
               command);
}

const std::vector<Command>& commands() { return registry(); }

}  // namespace quillon::app
