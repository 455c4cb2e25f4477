#pragma once
// The risk service: the Greeks, the concentration, the limit breaches and the playbook
// actions of one account's portfolio, answered as reply mappings for the host's tool layer.
//
// Risk configuration: a YAML mapping with the optional keys "limits" (the risk evaluator's
// entries, see core/rules.hpp) and "roll_rules" (handed to the playbooks). Where it comes from:
// - a mapping the caller passes (no file is read);
// - a name the caller passes: a relative name inside the configuration folder (the folder of
//   the operator's file, else of QUILLON_RISK_CONFIG, else the working folder); absolute
//   names and ".." are refused, since callers speak for the assistant;
// - no name (the empty text): the operator's file (the program's --config), else the file
//   named by QUILLON_RISK_CONFIG, else "risk.yaml" in the working folder. The operator may
//   name any file.
// Only the default "risk.yaml" may be absent (no limits then); a named file that is missing,
// unreadable or malformed, and a limit of the wrong kind, are answered with an error reply.
// The file must be a regular file (a FIFO or device is RISK_CONFIG_UNREADABLE) of at most
// lib::YAML_MAX_FILE_BYTES (1 MiB) whose document holds at most lib::YAML_MAX_NODES
// (250,000) nodes and lib::YAML_MAX_TEXT_BYTES (32 MiB) of scalars with its aliases expanded;
// beyond any of these it is RISK_CONFIG_INVALID.
//
// Replies: "ok" false with "error_type" and "message" on failure (the cause goes to the log;
// messages never quote a file's content). Codes: RISK_CONFIG_PATH_REFUSED,
// RISK_CONFIG_NOT_FOUND, RISK_CONFIG_UNREADABLE, RISK_CONFIG_INVALID, POSITIONS_UNAVAILABLE,
// RISK_EVALUATION_FAILED (its message names a sum or total of finite positions that
// overflows; other causes are in the log only). Every operation passes the connection guard
// first; its refusal (host::NotConnectedError) and argument errors (lib::TypeError) are
// raised, not answered.
// The operations never suspend: awaited, each runs to its end on the caller's thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/rules.hpp"
#include "host/position_loader.hpp"
#include "host/services/base.hpp"
#include "lib/async.hpp"
#include "lib/errors.hpp"
#include "lib/table.hpp"
#include "lib/yaml.hpp"

namespace quillon::services {

using json = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_RISK_CONFIG = "risk.yaml";
inline constexpr const char* RISK_CONFIG_ENV = "QUILLON_RISK_CONFIG";

// A failure answered with an error reply: the code and a message fit for the caller.
struct RiskServiceError : lib::RuntimeError {
    RiskServiceError(std::string code, const std::string& message) : lib::RuntimeError(message), code(std::move(code)) {}
    std::string code;
};

// What the host wires in once, at construction.
struct RiskServiceSettings {
    // The operator's configuration file, read when a caller names none; any path.
    std::optional<std::filesystem::path> config_file = std::nullopt;
    // Where positions come from; the broker session when none.
    std::optional<host::PositionSource> positions = std::nullopt;
};

// Encapsulates configuration and risk evaluation workflows.
class RiskService : public host::IBService {
public:
    explicit RiskService(std::shared_ptr<host::broker::BrokerSession> ib, RiskServiceSettings settings = {});

    // The positions table of `account` (the empty text: every account) from a new loader,
    // shared as the loader gave it. RiskServiceError POSITIONS_UNAVAILABLE when loading fails.
    std::shared_ptr<const lib::Table> _load_positions(const std::string& account) const;

    // The configuration record and the file read (none when `config` was given or the default
    // file is absent). TypeError "config must be a mapping or None" for a `config` that is no
    // mapping; RiskServiceError with a RISK_CONFIG_* code for the failures above.
    std::pair<core::RiskLimitConfig, std::optional<std::filesystem::path>> _resolve_risk_config(
        const std::optional<lib::Yaml>& config, const std::string& config_path) const;

    // {"greek_summary", "concentration", "position_count"}.
    lib::Task<json> get_greeks_summary(std::string account = "") const;
    // {"ok", "account", "config_path", "position_count", "limits", "roll_rules", "greeks",
    //  "concentration", "breaches"}.
    lib::Task<json> evaluate_portfolio_risk(std::string account = "", std::optional<lib::Yaml> config = std::nullopt,
                                            std::string config_path = DEFAULT_RISK_CONFIG) const;
    // {"ok", "account", "config_path", "position_count", "limits", "roll_rules", "actions",
    //  "breaches", "greeks"}; each action is {"action", "metric", "symbol", "detail"}.
    lib::Task<json> generate_playbook_actions(std::string account = "", std::optional<lib::Yaml> config = std::nullopt,
                                              std::string config_path = DEFAULT_RISK_CONFIG) const;

    const RiskServiceSettings& settings() const { return settings_; }

private:
    RiskServiceSettings settings_;
};

}  // namespace quillon::services
