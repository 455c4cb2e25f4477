#include "services/exposureguard.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_map>

#include "core/greeks.hpp"
#include "host/playbooks.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace quillon::services {

namespace fs = std::filesystem;
using lib::Table;
using lib::Value;
using lib::Yaml;

namespace {

const lib::log::Logger LOG = lib::log::get("quillon.services.exposureguard");

constexpr const char* PATH_REFUSED = "RISK_CONFIG_PATH_REFUSED";
constexpr const char* NOT_FOUND = "RISK_CONFIG_NOT_FOUND";
constexpr const char* UNREADABLE = "RISK_CONFIG_UNREADABLE";
constexpr const char* INVALID = "RISK_CONFIG_INVALID";
constexpr const char* POSITIONS_UNAVAILABLE = "POSITIONS_UNAVAILABLE";
constexpr const char* EVALUATION_FAILED = "RISK_EVALUATION_FAILED";

// ---- configuration ----------------------------------------------------------------------

// The path as the host runtime normalises it: empty and "." segments dropped, ".." kept.
fs::path normalised(const std::string& text) {
    std::string out = !text.empty() && text[0] == '/' ? "/" : "";
    std::size_t i = 0;
    while (i <= text.size()) {
        const std::size_t j = std::min(text.find('/', i), text.size());
        const std::string_view seg(text.data() + i, j - i);
        if (!seg.empty() && seg != ".") {
            if (!out.empty() && out.back() != '/') out.push_back('/');
            out.append(seg);
        }
        i = j + 1;
    }
    return out.empty() ? fs::path(".") : fs::path(out);
}

// QUILLON_RISK_CONFIG, read afresh; an empty value counts as unset (it would name the
// working folder itself).
std::optional<std::string> config_variable() {
    const char* v = std::getenv(RISK_CONFIG_ENV);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

struct EffectivePath {
    fs::path path;
    bool may_be_absent = false;  // only the default file
};

EffectivePath effective_path(const std::string& config_path, const std::optional<fs::path>& operator_file) {
    const std::optional<std::string> variable = config_variable();
    if (config_path.empty()) {
        if (operator_file) return {normalised(operator_file->string()), false};
        if (variable) return {normalised(*variable), false};
        return {fs::path(DEFAULT_RISK_CONFIG), true};
    }

    // A caller's name stays inside the configuration folder.
    const fs::path name = normalised(config_path);
    bool refused = config_path.find('\0') != std::string::npos || config_path[0] == '/' || name == ".";
    for (const auto& part : name) refused = refused || part == "..";
    if (refused) {
        throw RiskServiceError(PATH_REFUSED,
                               "Risk configuration path must be a relative name inside the configuration folder");
    }
    fs::path folder;
    if (operator_file) {
        folder = operator_file->parent_path();
    } else if (variable) {
        folder = fs::path(*variable).parent_path();
    }
    return {normalised((folder / name).string()), name == fs::path(DEFAULT_RISK_CONFIG)};
}

Yaml read_config_file(const fs::path& path) {
    try {
        return lib::load_yaml_file(path);
    } catch (const lib::FileNotFoundError&) {
        std::throw_with_nested(RiskServiceError(NOT_FOUND, "Risk configuration file not found: " + path.string()));
    } catch (const lib::files::FileTooLargeError&) {
        std::throw_with_nested(RiskServiceError(
            INVALID, "Risk configuration file is larger than " + std::to_string(lib::YAML_MAX_FILE_BYTES) +
                         " bytes: " + path.string()));
    } catch (const lib::YamlLimitError& e) {
        const std::string passed = e.limit == lib::YamlLimitError::Limit::Nodes
                                       ? std::to_string(lib::YAML_MAX_NODES) + " YAML nodes"
                                       : std::to_string(lib::YAML_MAX_TEXT_BYTES) + " bytes of scalar text";
        std::throw_with_nested(RiskServiceError(
            INVALID, "Risk configuration file has more than " + passed +
                         " (each alias counting as what it repeats): " + path.string()));
    } catch (const lib::YamlError&) {
        std::throw_with_nested(
            RiskServiceError(INVALID, "Risk configuration file is not one valid YAML document: " + path.string()));
    } catch (const lib::ValueError&) {
        std::throw_with_nested(RiskServiceError(INVALID, "Risk configuration file is not UTF-8 text: " + path.string()));
    } catch (const std::exception&) {
        std::throw_with_nested(RiskServiceError(UNREADABLE, "Risk configuration file cannot be read: " + path.string()));
    }
}

[[noreturn]] void bad_key(const std::string& key, const char* what) {
    throw RiskServiceError(INVALID, "Risk configuration key '" + key + "' " + what);
}

// A limit the evaluator compares: absent or null (switched off), a number or numeric text.
// NaN would never breach, an infinity reads as no limit, and a true/false is no threshold.
void check_limit(const Yaml* v, const std::string& key) {
    if (v == nullptr || v->is_none()) return;
    if (v->is_scalar()) {
        const Value& s = v->scalar();
        std::optional<double> x;
        if (s.is_number()) x = s.number();
        if (s.is_text()) x = lib::parse_float(s.text());
        if (x && std::isfinite(*x)) return;
    }
    bad_key(key, "must be a finite number");
}

// A section of limits: absent or null, else a mapping.
const Yaml* section(const Yaml& limits, const std::string& name) {
    const Yaml* entry = limits.find(name);
    if (entry == nullptr || entry->is_none()) return nullptr;
    if (!entry->is_mapping()) bad_key("limits." + name, "must be a mapping");
    return entry;
}

// Every entry the evaluator reads, checked before it runs: a wrong kind would otherwise
// stop the evaluation, or switch the limit off without a word.
void validate_limits(const Yaml& limits) {
    if (!limits.is_mapping()) bad_key("limits", "must be a mapping");
    for (const auto& greek : core::GREEK_COLUMNS) {
        if (const Yaml* entry = section(limits, greek)) {
            for (const char* scope : {"per_symbol", "total"}) check_limit(entry->find(scope), "limits." + greek + "." + scope);
        }
    }
    if (const Yaml* floor = limits.find("theta_min"); floor && floor->is_mapping()) {
        check_limit(floor->find("value"), "limits.theta_min.value");
    } else {
        check_limit(floor, "limits.theta_min");
    }
    if (const Yaml* entry = section(limits, "concentration")) {
        check_limit(entry->find("max_symbol_pct_gross"), "limits.concentration.max_symbol_pct_gross");
    }
    if (const Yaml* entry = section(limits, "liquidity")) {
        check_limit(entry->find("min_open_interest"), "limits.liquidity.min_open_interest");
        check_limit(entry->find("max_bid_ask_spread_pct"), "limits.liquidity.max_bid_ask_spread_pct");
    }
}

void require_config_kind(const std::optional<Yaml>& config) {
    if (config && !config->is_mapping()) throw lib::TypeError("config must be a mapping or None");
}

// ---- replies ----------------------------------------------------------------------------

json value_json(const Value& v) {
    switch (v.kind()) {
        case lib::Kind::Missing:
        case lib::Kind::None: return nullptr;
        case lib::Kind::Bool: return v.as_bool();
        case lib::Kind::Int: return v.as_int();
        case lib::Kind::Double: return v.as_double_exact();  // NaN and infinities print as null
        case lib::Kind::Text: return v.text();
        case lib::Kind::Date: return lib::iso8601(v.date());
        case lib::Kind::DateTime: return lib::iso8601(v.datetime());
    }
    return nullptr;
}

// JSON object keys are texts: YAML keys of other kinds take their JSON spelling.
std::string key_text(const Value& k) {
    if (k.is_text()) return k.text();
    return value_json(k).dump();
}

// A JSON object filled key by key, with an index beside its ordered entries: the object's
// own lookup walks every earlier key. Two keys with one JSON spelling (1 and "1") keep the
// first place and take the last value.
class ObjectBuilder {
public:
    explicit ObjectBuilder(std::size_t size) { at_.reserve(size); }

    void set(std::string key, json value) {
        auto& entries = out_.get_ref<json::object_t&>();
        if (const auto [it, fresh] = at_.emplace(key, entries.size()); !fresh) {
            (entries.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
        } else {
            entries.emplace_back(std::move(key), std::move(value));
        }
    }
    json take() { return std::move(out_); }

private:
    json out_ = json::object();
    std::unordered_map<std::string, std::size_t> at_;
};

json yaml_json(const Yaml& y) {
    if (y.is_scalar()) return value_json(y.scalar());
    if (y.is_sequence()) {
        json out = json::array();
        for (const Yaml& item : y.items()) out.push_back(yaml_json(item));
        return out;
    }
    ObjectBuilder out(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) out.set(key_text(y.keys()[i]), yaml_json(y.items()[i]));
    return out.take();
}

json record_json(const lib::Record& r) {
    json out = json::object();
    for (const auto& [k, v] : r) out[k] = value_json(v);
    return out;
}

json rows_json(const Table& t) {
    json out = json::array();
    auto& rows = out.get_ref<json::array_t&>();
    rows.reserve(t.num_rows());
    for (std::size_t i = 0; i < t.num_rows(); ++i) {
        json row = json::object();
        // A table's column names are distinct: each cell is appended without a lookup.
        auto& cells = row.get_ref<json::object_t&>();
        cells.reserve(t.num_columns());
        for (std::size_t c = 0; c < t.num_columns(); ++c) {
            cells.emplace_back(t.columns()[c], value_json(t.column_at(c)[i]));
        }
        rows.push_back(std::move(row));
    }
    return out;
}

// Reply objects are filled entry by entry: a braced json{...} copies every value it is given,
// the rows of whole tables and the configuration included.
json greek_block(const core::GreekSummary& s) {
    json out = json::object();
    out["per_symbol"] = rows_json(s.per_symbol);
    out["totals"] = record_json(s.totals);
    return out;
}

json concentration_block(const core::Concentration& c) {
    ObjectBuilder series(c.gross_pct.size());
    for (std::size_t i = 0; i < c.gross_pct.size(); ++i) {
        series.set(key_text(c.gross_pct.index[i]), value_json(c.gross_pct.values[i]));
    }
    json out = json::object();
    out["per_symbol"] = rows_json(c.table);
    out["series"] = series.take();
    out["totals"] = record_json(c.totals);
    return out;
}

json breaches_json(const std::vector<core::RiskBreach>& breaches) {
    json out = json::array();
    for (const auto& b : breaches) {
        out.push_back(json{{"metric", b.metric},
                           {"symbol", b.symbol ? json(*b.symbol) : json(nullptr)},
                           {"value", b.value},
                           {"limit", b.limit},
                           {"detail", b.detail}});
    }
    return out;
}

json actions_json(const std::vector<host::PlaybookAction>& actions) {
    json out = json::array();
    for (const auto& a : actions) {
        out.push_back(json{{"action", a.action},
                           {"metric", a.metric},
                           {"symbol", a.symbol ? json(*a.symbol) : json(nullptr)},
                           {"detail", a.detail}});
    }
    return out;
}

json account_json(const std::string& account) { return account.empty() ? json(nullptr) : json(account); }

json path_json(const std::optional<fs::path>& p) { return p ? json(p->string()) : json(nullptr); }

// The service boundary: a failure becomes an error reply and a log line with its cause.
template <class Body>
json answer(const char* operation, Body&& body) {
    std::string code = EVALUATION_FAILED;
    std::string message = "Risk evaluation failed; the server log has the cause";
    std::exception_ptr cause;
    try {
        return body();
    } catch (const RiskServiceError& e) {
        code = e.code;
        message = e.what();
        cause = std::current_exception();
    } catch (const core::NonFiniteSumError& e) {
        // Our own text, naming the measure; it quotes no cell.
        message = std::string("Risk evaluation failed: ") + e.what();
        cause = std::current_exception();
    } catch (const std::exception&) {
        cause = std::current_exception();
    }
    LOG.error_exc("Risk service call failed | operation={operation} error_type={error_type}",
                  {{"operation", Value(operation)}, {"error_type", Value(code)}}, cause);
    return json{{"ok", false}, {"error_type", code}, {"message", message}};
}

// What the risk and playbook replies are made of.
struct Evaluation {
    core::RiskLimitConfig config;
    std::optional<fs::path> path;
    std::shared_ptr<const Table> positions;
    core::GreekSummary summary;
    core::Concentration concentration;
    std::vector<core::RiskBreach> breaches;
};

// The configuration first: a bad one ends the call before the broker is asked anything.
Evaluation evaluate(const RiskService& service, const std::string& account, const std::optional<Yaml>& config,
                    const std::string& config_path) {
    Evaluation e;
    std::tie(e.config, e.path) = service._resolve_risk_config(config, config_path);
    e.positions = service._load_positions(account);
    e.summary = core::GreekCalculator(service.ib).compute(*e.positions);
    e.concentration = core::compute_concentration(*e.positions);
    e.breaches = core::RiskEvaluator(e.config).evaluate(e.summary.per_symbol, e.summary.totals,
                                                        e.concentration.table, *e.positions);
    return e;
}

// The keys the risk and playbook replies begin with.
json reply_head(const Evaluation& e, const std::string& account) {
    json out = json::object();
    out["ok"] = true;
    out["account"] = account_json(account);
    out["config_path"] = path_json(e.path);
    out["position_count"] = e.positions->num_rows();
    out["limits"] = yaml_json(e.config.limits);
    out["roll_rules"] = yaml_json(e.config.roll_rules);
    return out;
}

}  // namespace

RiskService::RiskService(std::shared_ptr<host::broker::BrokerSession> ib, RiskServiceSettings settings)
    : host::IBService(std::move(ib)), settings_(std::move(settings)) {}

std::shared_ptr<const Table> RiskService::_load_positions(const std::string& account) const {
    // A new source and loader per call: nothing of a portfolio outlives the call.
    host::PositionLoader loader(settings_.positions ? *settings_.positions : host::PositionSource(ib));
    try {
        return loader.load(account);
    } catch (const host::PositionDataError& e) {
        std::throw_with_nested(RiskServiceError(POSITIONS_UNAVAILABLE, e.what()));
    } catch (const std::exception&) {
        std::throw_with_nested(RiskServiceError(POSITIONS_UNAVAILABLE, "Positions could not be loaded"));
    }
}

std::pair<core::RiskLimitConfig, std::optional<fs::path>> RiskService::_resolve_risk_config(
    const std::optional<Yaml>& config, const std::string& config_path) const {
    require_config_kind(config);
    Yaml raw = Yaml::mapping();
    std::optional<fs::path> read;
    if (config) {
        raw = *config;
    } else {
        const EffectivePath effective = effective_path(config_path, settings_.config_file);
        std::error_code ec;
        const bool exists = fs::exists(effective.path, ec);
        if (ec) {
            throw RiskServiceError(UNREADABLE, "Risk configuration file cannot be read: " + effective.path.string());
        }
        if (exists) {
            Yaml doc = read_config_file(effective.path);
            if (doc.is_mapping()) {
                raw = std::move(doc);
            } else if (doc.truthy()) {
                throw RiskServiceError(INVALID, "Risk configuration file must hold a mapping: " + effective.path.string());
            }
            read = effective.path;
        } else if (!effective.may_be_absent) {
            throw RiskServiceError(NOT_FOUND, "Risk configuration file not found: " + effective.path.string());
        }
    }
    const Yaml* limits = raw.find("limits");
    const Yaml* roll_rules = raw.find("roll_rules");
    core::RiskLimitConfig out{limits ? *limits : Yaml::mapping(), roll_rules ? *roll_rules : Yaml::mapping()};
    validate_limits(out.limits);
    return {std::move(out), std::move(read)};
}

lib::Task<json> RiskService::get_greeks_summary(std::string account) const {
    ensure_connection();
    co_return answer("get_greeks_summary", [&] {
        const std::shared_ptr<const Table> loaded = _load_positions(account);
        const Table& positions = *loaded;
        const core::GreekSummary summary = core::GreekCalculator(ib).compute(positions);
        const core::Concentration concentration = core::compute_concentration(positions);
        json reply = json::object();
        reply["greek_summary"] = greek_block(summary);
        reply["concentration"] = concentration_block(concentration);
        reply["position_count"] = positions.num_rows();
        return reply;
    });
}

lib::Task<json> RiskService::evaluate_portfolio_risk(std::string account, std::optional<Yaml> config,
                                                     std::string config_path) const {
    ensure_connection();
    require_config_kind(config);
    co_return answer("evaluate_portfolio_risk", [&] {
        const Evaluation e = evaluate(*this, account, config, config_path);
        json reply = reply_head(e, account);
        reply["greeks"] = greek_block(e.summary);
        reply["concentration"] = concentration_block(e.concentration);
        reply["breaches"] = breaches_json(e.breaches);
        return reply;
    });
}

lib::Task<json> RiskService::generate_playbook_actions(std::string account, std::optional<Yaml> config,
                                                       std::string config_path) const {
    ensure_connection();
    require_config_kind(config);
    co_return answer("generate_playbook_actions", [&] {
        const Evaluation e = evaluate(*this, account, config, config_path);
        const host::PlaybookEngine engine(host::PlaybookContext{e.config.roll_rules});
        const auto actions = engine.generate(*e.positions, e.breaches);
        json reply = reply_head(e, account);
        reply["actions"] = actions_json(actions);
        reply["breaches"] = breaches_json(e.breaches);
        reply["greeks"] = greek_block(e.summary);
        return reply;
    });
}

}  // namespace quillon::services
