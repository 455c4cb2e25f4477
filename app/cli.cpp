#include "app/cli.hpp"

#include <algorithm>
#include <iostream>

#include "core/chainharvest.hpp"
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
    auto value_of = [&](std::size_t& i) -> const std::string& {
        const std::string& name = args[i];
        if (i + 1 == args.size() || args[i + 1].empty() || args[i + 1].rfind("--", 0) == 0)
            throw UsageError(name + " needs a value");
        return args[++i];
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (auto v = find_option(values, a)) {
            *v = value_of(i);
        } else if (auto l = find_option(lists, a)) {
            l->push_back(value_of(i));
        } else if (auto f = find_option(flags, a)) {
            *f = true;
        } else if (a.rfind("--", 0) == 0) {
            throw UsageError("unknown option " + a);
        } else if (a.empty()) {
            throw UsageError("empty symbol");
        } else {
            operands.push_back(a);
        }
    }
    if (operands_required && operands.empty()) throw UsageError("no symbols given");
    return operands;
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

void print_json(const json& doc) { std::cout << doc.dump(2) << std::endl; }

RegisterCommand::RegisterCommand(Command command) {
    auto& all = registry();
    all.insert(std::upper_bound(all.begin(), all.end(), command,
                                [](const Command& a, const Command& b) { return a.order < b.order; }),
               command);
}

const std::vector<Command>& commands() { return registry(); }

}  // namespace quillon::app
