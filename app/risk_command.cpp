// quillon risk: the Greeks, limit breaches or playbook actions of a portfolio as JSON.
#include <cstdio>

#include "app/cli.hpp"
#include "host/broker/simulated_session.hpp"
#include "lib/async.hpp"
#include "lib/text.hpp"
#include "services/exposureguard.hpp"

namespace quillon::app {
namespace {

// Answers one risk question about a portfolio: its limit breaches by default, its Greeks with
// --greeks or its playbook actions with --playbook. The options are checked first and turned into
// the settings of a RiskService, which is built over the broker session. One of its three calls
// then runs on the event loop, and its reply is printed as JSON whether or not it succeeded. A
// reply with a false "ok" is also named on stderr and gives exit code 1.
int run_risk(const std::vector<std::string>& args) {
    std::string config, positions, account;
    bool greeks = false, playbook = false;
    // Operands are made optional so that a run without symbols parses; one that is given gets its
    // own message below.
    CommandLine cl{{{"--config", &config}, {"--positions", &positions}, {"--account", &account}},
                   {{"--greeks", &greeks}, {"--playbook", &playbook}},
                   {},
                   /*operands_required=*/false};
    const std::vector<std::string> operands = cl.parse(args);
    if (!operands.empty()) throw UsageError("risk takes no symbols, got " + lib::echo_cut(operands.front()));
    if (greeks && playbook) throw UsageError("--greeks and --playbook exclude each other");
    // The Greeks read the positions alone, no limits.
    if (greeks) cl.refuse({"--config"}, "--greeks");
    // An empty string stands for an option not given, so neither the check nor the setting is
    // touched and the service keeps its default.
    if (!config.empty()) check_path_option("--config", config);
    if (!positions.empty()) check_path_option("--positions", positions);

    services::RiskServiceSettings settings;
    // The operator's own file may lie anywhere; it is read in place of QUILLON_RISK_CONFIG.
    if (!config.empty()) settings.config_file = config;
    if (!positions.empty()) settings.positions = host::PositionSource::csv_file(positions);
    auto session = std::make_shared<host::broker::SimulatedBrokerSession>();
    // The settings are moved in, so they must be complete by now.
    const services::RiskService service(session, std::move(settings));

    lib::EventLoop loop;
    // No name: the operator's file, else QUILLON_RISK_CONFIG, else risk.yaml.
    const json reply = greeks     ? loop.run(service.get_greeks_summary(account))
                       : playbook ? loop.run(service.generate_playbook_actions(account, std::nullopt, ""))
                                  : loop.run(service.evaluate_portfolio_risk(account, std::nullopt, ""));
    print_json(reply);
    // A reply without "ok" counts as a success; only an explicit false is a failure, and it must
    // then carry error_type and message as texts.
    if (reply.contains("ok") && reply["ok"] == false) {
        std::fprintf(stderr, "quillon: %s: %s\n", terminal_safe(reply["error_type"].get<std::string>()).c_str(),
                     terminal_safe(reply["message"].get<std::string>()).c_str());
        return 1;
    }
    return 0;
}

// Registers the command before main runs; its text is also what main shows below a usage error
// thrown by run_risk.
const RegisterCommand registered{{"risk", 30,
    "  risk [options]\n"
    "          portfolio Greeks, concentration and risk-limit breaches as JSON\n"
    "          --config FILE       risk configuration (default: $QUILLON_RISK_CONFIG, else\n"
    "                              risk.yaml in the working folder, which may be absent)\n"
    "          --positions FILE    positions CSV (header of positions-table column names);\n"
    "                              default: the broker session's portfolio\n"
    "          --account ID        one account's positions (default: every account); a\n"
    "                              positions file needs an account column for it\n"
    "          --greeks            only the Greeks summary and concentration (takes no\n"
    "                              --config: it reads no limits; not with --playbook)\n"
    "          --playbook          the playbook actions for the breaches (not with --greeks)\n",
    run_risk}};

}  // namespace
}  // namespace quillon::app
