/*
 * Exercises RiskService inside a scratch working folder, with a simulated broker session and a
 * small fixed portfolio. One group of tests calls _resolve_risk_config directly and sees its
 * exceptions raw: which source of limits wins, and which values are refused. The other groups run
 * the service's coroutines to their end on a fresh event loop and compare the JSON replies: key
 * order, figures, and the "ok" false answers that the same exceptions turn into, together with the
 * log line that keeps the cause. Working folder and environment variable belong to the whole
 * process, so the fixture saves and restores them, and these tests cannot run side by side in
 * threads of one process.
 */
#include "services/exposureguard.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "host/broker/simulated_session.hpp"
#include "lib/log.hpp"
#include "../test_files.hpp"

namespace quillon::services {
namespace {

namespace fs = std::filesystem;
using lib::Record;
using lib::Table;
using lib::Value;
using lib::Yaml;

// Each test runs in a fresh folder of its own (the default "risk.yaml" is looked up in the
// working folder) with QUILLON_RISK_CONFIG unset; both are restored at the end.
class RiskServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd = fs::current_path();
        // The value is copied into a string before the variable is removed, because the pointer
        // getenv returns may no longer be valid after a later setenv or unsetenv.
        if (const char* v = std::getenv(RISK_CONFIG_ENV)) old_env = v;
        unsetenv(RISK_CONFIG_ENV);
        // From here on a relative name such as "risk.yaml" means a file in the scratch folder,
        // which is also where write() puts its files.
        fs::current_path(dir);
    }
    // gtest calls this before it destroys the fixture, so the process moves out of the scratch
    // folder while the scratch member still exists.
    void TearDown() override {
        fs::current_path(old_cwd);
        // The optional keeps "was not set" apart from "was set to an empty text": the first is
        // restored by unsetting, the second by setting the empty text again.
        if (old_env) {
            setenv(RISK_CONFIG_ENV, old_env->c_str(), 1);
        } else {
            unsetenv(RISK_CONFIG_ENV);
        }
    }

    // Takes a name relative to the scratch folder. Binary mode keeps bytes such as \xff and line
    // ends as given, and the temporary stream is closed at the end of its statement, so the file
    // is complete before a service reads it.
    void write(const fs::path& name, const std::string& text) {
        // "conf/main.yaml" needs the folder conf first; a bare "risk.yaml" has no parent path and
        // skips this.
        if (name.has_parent_path()) fs::create_directories(dir / name.parent_path());
        std::ofstream(dir / name, std::ios::binary) << text;
    }

    // Builds a service on the fixture's session. Settings without a position source get the fixed
    // portfolio, so a test that cares just about configuration never has to name one; a source
    // given by the test is kept.
    RiskService service(RiskServiceSettings settings = {}) {
        if (!settings.positions) settings.positions = host::PositionSource::table(std::make_shared<const Table>(portfolio()));
        return RiskService(session, std::move(settings));
    }

    template <class T>
    T run(lib::Task<T> task) {
        // A new loop per call means no work is carried over from one reply to the next. An
        // exception that leaves the coroutine comes out of this call, which the EXPECT_THROW
        // checks further down depend on.
        lib::EventLoop loop;
        return loop.run(std::move(task));
    }

    // Two underlyings, a share and an option each; every Greek column present, so the
    // broker is never asked.
    static Table portfolio() {
        // Theta is derived as -0.5 times vega, so the option row with vega 0.25 gets -0.125. The
        // market value is passed separately and does not follow from price, quantity and
        // multiplier.
        auto row = [](const char* und, const char* sym, const char* type, double qty, double mult, double delta,
                      double vega, double price, double value) {
            return Record{{"underlying", und}, {"symbol", sym},      {"sec_type", type}, {"quantity", qty},
                          {"multiplier", mult}, {"delta", delta},    {"gamma", 0.0},     {"vega", vega},
                          {"theta", -0.5 * vega}, {"rho", 0.0},      {"underlying_price", price},
                          {"market_price", price}, {"market_value", value}};
        };
        // The expected figures below rest on these rows. Delta counts quantity times multiplier
        // times delta: 100 x 1 x 1.0 = 100 for the AAA share, -1 x 100 x 0.5 = -50 for its option,
        // 20 x 1 x 1.0 = 20 for BBB. The option's value of -1000 adds 1000 to the gross exposure.
        return Table::from_records({row("AAA", "AAA", "STK", 100, 1, 1.0, 0.0, 50, 5000),
                                    row("AAA", "AAA C55", "OPT", -1, 100, 0.5, 0.25, 50, -1000),
                                    row("BBB", "BBB", "STK", 20, 1, 1.0, 0.0, 100, 2000)});
    }

    // Shared with the services built from it, so a test can change the session's settings after
    // the service exists and still affect it.
    std::shared_ptr<host::broker::SimulatedBrokerSession> session = std::make_shared<host::broker::SimulatedBrokerSession>();
    quillon::testing::ScratchDir scratch{"quillon-risk-"};
    // Refers into scratch, so scratch has to be declared before it: members are initialised in the
    // order of their declaration.
    const fs::path& dir = scratch.path();
    fs::path old_cwd;
    std::optional<std::string> old_env;
};

// ---- configuration resolution --------------------------------------------------------------

struct ResolveCase {
    // Printed by SCOPED_TRACE, so a failing row can be told from its neighbours.
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // name -> content
    // Null leaves the variable unset for the case.
    const char* variable;                                    // QUILLON_RISK_CONFIG, relative to the folder
    std::optional<const char*> config;                       // a mapping passed by the caller (YAML)
    // An empty text stands for a caller who names no file.
    const char* config_path;
    // Either the code of the error, or the resolved limits (YAML) and the path read.
    const char* error = nullptr;
    // Compared after parsing. Null in the rows that expect an error, where it is not read.
    const char* limits = nullptr;
    // Empty when the answer came without reading a file: from a mapping, or from an absent
    // default.
    std::optional<const char*> path_read = std::nullopt;
};

// Walks a table in one test; each row prepares its own files and variable, and the presence of an
// error code decides whether the call must throw or answer.
TEST_F(RiskServiceTest, ResolvesTheConfigurationFromMappingNameVariableOrDefault) {
    // The two texts differ in delta.total, 1 against 2, so the resolved limits reveal which file
    // was read.
    const char* A = "limits: {delta: {total: 1}}\nroll_rules: {r: 1}\n";
    const char* B = "limits: {delta: {total: 2}}\n";
    // The rows fix the precedence: a mapping beats a named file, a name beats the variable's own
    // file, and the default comes last. With the variable at conf/main.yaml, the name "alt.yaml"
    // means conf/alt.yaml, not the one at the top. An absent "risk.yaml" gives empty limits even
    // when the caller spells it out, while another absent name, or an absent file named by the
    // variable, is an error.
    const ResolveCase cases[] = {
        {"mapping given, file not read", {{"risk.yaml", A}}, nullptr, "{limits: {vega: {total: 3}}}", "risk.yaml", nullptr,
         "{vega: {total: 3}}", std::nullopt},
        {"mapping without limits", {}, nullptr, "{roll_rules: {r: 2}}", "", nullptr, "{}", std::nullopt},
        {"relative name", {{"alt.yaml", B}}, nullptr, std::nullopt, "alt.yaml", nullptr, "{delta: {total: 2}}", "alt.yaml"},
        {"relative name normalised", {{"sub/alt.yaml", B}}, nullptr, std::nullopt, "./sub//alt.yaml/", nullptr,
         "{delta: {total: 2}}", "sub/alt.yaml"},
        {"absolute path refused", {{"alt.yaml", B}}, nullptr, std::nullopt, "/etc/passwd", "RISK_CONFIG_PATH_REFUSED"},
        {"parent refused", {}, nullptr, std::nullopt, "../alt.yaml", "RISK_CONFIG_PATH_REFUSED"},
        {"inner parent refused", {{"alt.yaml", B}}, nullptr, std::nullopt, "sub/../alt.yaml", "RISK_CONFIG_PATH_REFUSED"},
        {"folder itself refused", {}, nullptr, std::nullopt, "./", "RISK_CONFIG_PATH_REFUSED"},
        {"variable when no name", {{"risk.yaml", A}, {"conf/main.yaml", B}}, "conf/main.yaml", std::nullopt, "", nullptr,
         "{delta: {total: 2}}", "conf/main.yaml"},
        {"names resolve in the variable's folder", {{"alt.yaml", A}, {"conf/main.yaml", B}, {"conf/alt.yaml", A}},
         "conf/main.yaml", std::nullopt, "alt.yaml", nullptr, "{delta: {total: 1}}", "conf/alt.yaml"},
        {"default in the variable's folder may be absent", {{"risk.yaml", A}, {"conf/main.yaml", B}}, "conf/main.yaml",
         std::nullopt, "risk.yaml", nullptr, "{}", std::nullopt},
        {"variable naming a missing file", {{"risk.yaml", A}}, "conf/none.yaml", std::nullopt, "", "RISK_CONFIG_NOT_FOUND"},
        {"default present", {{"risk.yaml", A}}, nullptr, std::nullopt, "risk.yaml", nullptr, "{delta: {total: 1}}",
         "risk.yaml"},
        {"default present, no name", {{"risk.yaml", A}}, nullptr, std::nullopt, "", nullptr, "{delta: {total: 1}}",
         "risk.yaml"},
        {"default absent", {}, nullptr, std::nullopt, "risk.yaml", nullptr, "{}", std::nullopt},
        {"named file absent", {}, nullptr, std::nullopt, "alt.yaml", "RISK_CONFIG_NOT_FOUND"},
        {"empty file", {{"risk.yaml", ""}}, nullptr, std::nullopt, "risk.yaml", nullptr, "{}", "risk.yaml"},
        {"empty list", {{"risk.yaml", "[]\n"}}, nullptr, std::nullopt, "risk.yaml", nullptr, "{}", "risk.yaml"},
        {"list", {{"risk.yaml", "[1]\n"}}, nullptr, std::nullopt, "risk.yaml", "RISK_CONFIG_INVALID"},
        {"not YAML", {{"risk.yaml", "limits: [\n"}}, nullptr, std::nullopt, "risk.yaml", "RISK_CONFIG_INVALID"},
        {"two documents", {{"risk.yaml", "a: 1\n---\nb: 2\n"}}, nullptr, std::nullopt, "risk.yaml", "RISK_CONFIG_INVALID"},
        {"not UTF-8", {{"risk.yaml", "limits: \xff\n"}}, nullptr, std::nullopt, "risk.yaml", "RISK_CONFIG_INVALID"},
        {"a folder", {{"risk.yaml/x", ""}}, nullptr, std::nullopt, "risk.yaml", "RISK_CONFIG_UNREADABLE"},
        {"limits without a value", {{"risk.yaml", "limits:\n"}}, nullptr, std::nullopt, "risk.yaml", "RISK_CONFIG_INVALID"},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the first path component, so "conf/main.yaml" clears the whole folder conf. This
        // is a loop of its own ahead of the writing: done in one loop, clearing conf for the
        // second file would delete the first one just written there.
        for (const auto& [name, _] : c.files) fs::remove_all(dir / fs::path(name).begin()->string());
        for (const auto& [name, text] : c.files) write(name, text);
        // Set or unset for each row, since a value left by the previous row would change where
        // names resolve.
        if (c.variable) {
            setenv(RISK_CONFIG_ENV, c.variable, 1);
        } else {
            unsetenv(RISK_CONFIG_ENV);
        }
        // Built after files and variable are in place, so the row holds whether the service looks
        // at the variable when constructed or when called.
        const RiskService svc = service();
        const std::optional<Yaml> config = c.config ? std::optional<Yaml>(lib::parse_yaml(*c.config)) : std::nullopt;
        if (c.error) {
            // A plain try block instead of EXPECT_THROW, because the exception's code has to be
            // compared and not just its type.
            try {
                svc._resolve_risk_config(config, c.config_path);
                ADD_FAILURE() << "resolved";
            } catch (const RiskServiceError& e) {
                EXPECT_EQ(e.code, c.error) << e.what();
            }
        } else {
            const auto [resolved, path] = svc._resolve_risk_config(config, c.config_path);
            EXPECT_EQ(resolved.limits, lib::parse_yaml(c.limits));
            // Holds for rows whose source has no roll_rules too, such as the second text or an
            // empty file: callers get an empty mapping, not a null.
            EXPECT_TRUE(resolved.roll_rules.is_mapping());
            // Stops the test here on a mismatch, so the comparison below never dereferences an
            // empty expected path.
            ASSERT_EQ(path.has_value(), c.path_read.has_value());
            if (path) {
                EXPECT_EQ(path->string(), *c.path_read);
            }
        }
        // Clears up after the row as well. A later row such as "default absent" lists no files, so
        // its own clearing would not remove a risk.yaml left behind.
        for (const auto& [name, _] : c.files) fs::remove_all(dir / fs::path(name).begin()->string());
    }
}

// The config_file setting names the operator's file directly and so is not bound by the rules for
// callers' names.
TEST_F(RiskServiceTest, OperatorFileMayLieAnywhereButMustExist) {
    write("elsewhere/ops.yaml", "limits: {theta_min: -5}\nroll_rules: {keep: yes}\n");
    write("elsewhere/alt.yaml", "limits: {theta_min: -6}\n");
    // Names a file that does not exist. If the variable were consulted, the call would end in
    // RISK_CONFIG_NOT_FOUND, so success shows that the setting wins.
    setenv(RISK_CONFIG_ENV, "ignored.yaml", 1);
    const RiskService svc = service({.config_file = dir / "elsewhere" / "ops.yaml"});
    const auto [cfg, path] = svc._resolve_risk_config(std::nullopt, "");
    EXPECT_EQ(cfg.limits, lib::parse_yaml("{theta_min: -5}"));
    // The unquoted "yes" in the file is read as a boolean, hence the comparison with true.
    EXPECT_EQ(cfg.roll_rules, lib::parse_yaml("{keep: true}"));
    EXPECT_EQ(path, dir / "elsewhere" / "ops.yaml");
    // A caller's name resolves beside the operator's file.
    EXPECT_EQ(svc._resolve_risk_config(std::nullopt, "alt.yaml").second, dir / "elsewhere" / "alt.yaml");

    // An operator's file is required: its absence is an error even when the caller gives no name,
    // unlike the absent default, which yields empty limits.
    const RiskService missing = service({.config_file = dir / "none.yaml"});
    try {
        missing._resolve_risk_config(std::nullopt, "");
        ADD_FAILURE() << "resolved";
    } catch (const RiskServiceError& e) {
        EXPECT_EQ(e.code, "RISK_CONFIG_NOT_FOUND");
    }
}

// Checks that the error message carries the full dotted key of the bad value, which is what lets
// an operator find it in a long file.
TEST_F(RiskServiceTest, LimitsOfTheWrongKindNameTheirKey) {
    // Covers a scalar or list where a mapping is due, a list, mapping, boolean, date or word where
    // a number is due, and numbers that are not finite. A 1 with 400 zeros belongs to the last
    // kind: a double ends near 1.8e308. That row is built by joining texts, so the first member is
    // a std::string.
    const std::pair<std::string, const char*> bad[] = {
        {"{delta: 500}", "limits.delta"},
        {"{delta: {per_symbol: abc}}", "limits.delta.per_symbol"},
        {"{rho: {total: [1]}}", "limits.rho.total"},
        {"{gamma: {total: yes}}", "limits.gamma.total"},
        {"{theta_min: [1]}", "limits.theta_min"},
        {"{theta_min: {value: {a: 1}}}", "limits.theta_min.value"},
        {"{concentration: 0.1}", "limits.concentration"},
        {"{concentration: {max_symbol_pct_gross: .nan}}", "limits.concentration.max_symbol_pct_gross"},
        // An infinite limit would read as none, or as one that every value breaks.
        {"{gamma: {total: -.inf}}", "limits.gamma.total"},
        {"{vega: {per_symbol: .inf}}", "limits.vega.per_symbol"},
        {"{theta_min: '-inf'}", "limits.theta_min"},
        {"{delta: {total: 1" + std::string(400, '0') + "}}", "limits.delta.total"},
        {"{liquidity: [1]}", "limits.liquidity"},
        {"{liquidity: {min_open_interest: 2025-01-17}}", "limits.liquidity.min_open_interest"},
        {"{liquidity: {max_bid_ask_spread_pct: {}}}", "limits.liquidity.max_bid_ask_spread_pct"},
        {"[1]", "limits"},
    };
    const RiskService svc = service();
    for (const auto& [limits, key] : bad) {
        try {
            // Passed as a mapping, so no file takes part and the same service can serve each row.
            svc._resolve_risk_config(Yaml::mapping({{"limits", lib::parse_yaml(limits)}}), "");
            ADD_FAILURE() << "accepted " << limits;
        } catch (const RiskServiceError& e) {
            EXPECT_EQ(e.code, "RISK_CONFIG_INVALID");
            // The quotes are part of the search: a message naming 'limits.delta.total' does not
            // satisfy a row that expects 'limits.delta'.
            EXPECT_EQ(std::string(e.what()).find(std::string("'") + key + "'") != std::string::npos, true)
                << limits << ": " << e.what();
        }
    }
    // Off switches, numeric text and zero are limits the evaluator reads.
    for (const char* good : {"{}", "{delta: ~, theta_min: ~}", "{vega: {total: '750', per_symbol: ~}, theta_min: {}}",
                             "{theta_min: {value: -5}, concentration: {max_symbol_pct_gross: 0}}",
                             "{liquidity: {min_open_interest: 1.0e+300}, unknown: [1]}"}) {
        // Also accepted are a key the service does not know and a number as large as 1e300, which
        // is still finite.
        EXPECT_NO_THROW(svc._resolve_risk_config(Yaml::mapping({{"limits", lib::parse_yaml(good)}}), "")) << good;
    }
    // A configuration that is no mapping at all is a mistake in the call, not in a file, so it
    // raises TypeError instead of RiskServiceError.
    EXPECT_THROW(svc._resolve_risk_config(Yaml(5), ""), lib::TypeError);
}

// ---- replies ---------------------------------------------------------------------------------

std::vector<std::string> keys(const json& j) {
    // Collects the keys as iteration yields them. The expected lists are not alphabetical, so the
    // comparisons hold just as long as the json type keeps insertion order.
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// One service and one file feed the three calls, so sections shared between replies can be
// compared with each other and not just with constants.
TEST_F(RiskServiceTest, RepliesCarryTheirKeysInOrder) {
    // The limits are chosen to give exactly one breach: the delta limits of 60 and 100 stay above
    // the portfolio's 50 and 70, while the concentration limit of 0.5 lies below AAA's share.
    write("risk.yaml",
          "limits: {delta: {per_symbol: 60, total: 100}, concentration: {max_symbol_pct_gross: 0.5}}\n"
          "roll_rules: {short_call: {roll_below_dte: 21}}\n");
    const RiskService svc = service();

    const json greeks = run(svc.get_greeks_summary());
    EXPECT_EQ(keys(greeks), (std::vector<std::string>{"greek_summary", "concentration", "position_count"}));
    EXPECT_EQ(keys(greeks["greek_summary"]), (std::vector<std::string>{"per_symbol", "totals"}));
    EXPECT_EQ(keys(greeks["concentration"]), (std::vector<std::string>{"per_symbol", "series", "totals"}));
    EXPECT_EQ(keys(greeks["greek_summary"]["per_symbol"][0]),
              (std::vector<std::string>{"underlying", "delta", "gamma", "vega", "theta", "rho", "delta_exposure_net",
                                        "delta_exposure_long", "delta_exposure_short"}));
    // Counts rows, not underlyings: AAA contributes a share and an option.
    EXPECT_EQ(greeks["position_count"], 3);

    const json risk = run(svc.evaluate_portfolio_risk());
    EXPECT_EQ(keys(risk), (std::vector<std::string>{"ok", "account", "config_path", "position_count", "limits",
                                                    "roll_rules", "greeks", "concentration", "breaches"}));
    EXPECT_EQ(risk["ok"], true);
    // No account was passed, and the reply says null; the playbook call below passes one and gets
    // it back.
    EXPECT_TRUE(risk["account"].is_null());
    EXPECT_EQ(risk["config_path"], "risk.yaml");
    EXPECT_EQ(risk["limits"]["delta"]["per_symbol"], 60);
    EXPECT_EQ(risk["greeks"], greeks["greek_summary"]);
    EXPECT_EQ(risk["concentration"], greeks["concentration"]);
    // AAA: delta 100 - 50 = 50 (per symbol fine), BBB 20; total 70 fine. Gross: AAA 6000,
    // BBB 2000: AAA holds 75% > 50%.
    ASSERT_EQ(risk["breaches"].size(), 1u);
    // The value is the raw fraction, 6000 / 8000 = 0.75; the percentages appear in the detail
    // text.
    EXPECT_EQ(risk["breaches"][0],
              json::parse(R"({"metric": "Concentration", "symbol": "AAA", "value": 0.75, "limit": 0.5,
                              "detail": "AAA gross pct 75.00% exceeds 50.00%"})"));
    EXPECT_EQ(keys(risk["breaches"][0]), (std::vector<std::string>{"metric", "symbol", "value", "limit", "detail"}));

    const json playbook = run(svc.generate_playbook_actions("U1"));
    EXPECT_EQ(keys(playbook), (std::vector<std::string>{"ok", "account", "config_path", "position_count", "limits",
                                                        "roll_rules", "actions", "breaches", "greeks"}));
    EXPECT_EQ(playbook["account"], "U1");
    EXPECT_EQ(playbook["breaches"], risk["breaches"]);
    // One breach becomes one action, which takes over metric, symbol and detail and leaves out the
    // value and the limit.
    ASSERT_EQ(playbook["actions"].size(), 1u);
    EXPECT_EQ(playbook["actions"][0],
              json::parse(R"({"action": "REVIEW", "metric": "Concentration", "symbol": "AAA",
                              "detail": "AAA gross pct 75.00% exceeds 50.00%"})"))
        << "the roll rules are in the reply once, not in every action";
    EXPECT_EQ(playbook["roll_rules"], json::parse(R"({"short_call": {"roll_below_dte": 21}})"));
}

// Neither positions nor a file exist here, and that is a valid state: the reply keeps its full
// shape with zeros and empty containers.
TEST_F(RiskServiceTest, EmptyPortfolioWithoutConfigurationAnswersZeros) {
    const RiskService svc = service({.positions = host::PositionSource::table(std::make_shared<const Table>())});
    const json risk = run(svc.evaluate_portfolio_risk());
    EXPECT_EQ(risk["ok"], true);
    EXPECT_TRUE(risk["config_path"].is_null());
    EXPECT_EQ(risk["limits"], json::object());
    EXPECT_EQ(risk["roll_rules"], json::object());
    EXPECT_EQ(risk["position_count"], 0);
    EXPECT_EQ(risk["greeks"]["per_symbol"], json::array());
    // The totals keep their full set of keys when no row fed them, so a reader needs no check for
    // missing ones.
    EXPECT_EQ(keys(risk["greeks"]["totals"]),
              (std::vector<std::string>{"delta", "gamma", "vega", "theta", "rho", "delta_exposure_net",
                                        "delta_exposure_long", "delta_exposure_short"}));
    for (const auto& v : risk["greeks"]["totals"]) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(risk["concentration"], json::parse(R"({"per_symbol": [], "series": {}, "totals": {"gross_total": 0.0}})"));
    EXPECT_EQ(risk["breaches"], json::array());
}

// Missing figures enter twice, through the table's cells and through the roll rules, and neither
// may reach the printed reply as something JSON cannot spell.
TEST_F(RiskServiceTest, NaNCellsPrintAsNull) {
    Table t = portfolio();
    // The whole column is missing, and the total below is 0.0: the sum skips such cells instead of
    // becoming NaN.
    t.set_constant("gamma", Value::nan());
    // The option's value is the missing one, which leaves 5000 + 2000 = 7000 as the gross total.
    t.set_column("market_value", {Value(5000.0), Value::nan(), Value(2000.0)});
    const RiskService svc = service({.positions = host::PositionSource::table(std::make_shared<const Table>(t))});
    // Infinity passes in the roll rules, which are echoed and not checked as numbers, while under
    // limits it would be refused.
    const json reply = run(svc.evaluate_portfolio_risk(
        "", Yaml::mapping({{"limits", lib::parse_yaml("{gamma: {total: 5}}")},
                           {"roll_rules", lib::parse_yaml("{a: .inf}")}})));
    EXPECT_EQ(reply["greeks"]["totals"]["gamma"], 0.0);
    // Compares the printed text, because printing is the step at which the JSON library turns an
    // infinite number into null.
    EXPECT_EQ(reply["roll_rules"].dump(), R"({"a":null})") << "infinity has no JSON number";
    EXPECT_EQ(reply.dump().find("nan"), std::string::npos);
    EXPECT_EQ(reply["concentration"]["totals"]["gross_total"], 7000.0) << "a NaN market value counts nothing";
}

// Market values whose total overflows used to answer a null gross total, every share 0.0 and
// no breach at all.
TEST_F(RiskServiceTest, SumsThatOverflowAreAnsweredNamingTheMeasure) {
    Table t = portfolio();
    // AAA holds 1e308 + 10 and BBB 1e308, each still a finite double. Their sum of about 2e308
    // passes the largest double, near 1.8e308, so it is the portfolio total that overflows and
    // gets named.
    t.set_column("market_value", {Value(1e308), Value(10.0), Value(1e308)});
    const RiskService svc = service({.positions = host::PositionSource::table(std::make_shared<const Table>(t))});
    const Yaml config = Yaml::mapping({{"limits", lib::parse_yaml("{concentration: {max_symbol_pct_gross: 0.4}}")}});
    // The same refusal is expected from the three calls. The Greeks summary belongs to them
    // although it takes no limits, because it reports concentration too.
    const json refused = {{"ok", false},
                          {"error_type", "RISK_EVALUATION_FAILED"},
                          {"message", "Risk evaluation failed: portfolio gross exposure total overflows "
                                      "(the positions' values are too large to add up)"}};
    lib::log::CaptureSink capture;
    EXPECT_EQ(run(svc.get_greeks_summary()), refused);
    EXPECT_EQ(run(svc.evaluate_portfolio_risk("", config)), refused);
    EXPECT_EQ(run(svc.generate_playbook_actions("", config)), refused);
    // One log line for each of the three calls.
    EXPECT_EQ(capture.with_template("Risk service call failed | operation={operation} error_type={error_type}").size(), 3u);
}

// ---- failures --------------------------------------------------------------------------------

TEST_F(RiskServiceTest, FailuresAreLoggedAndAnsweredWithACode) {
    // The marker text s3cr3t sits inside several broken files, so the loop below can check that a
    // reply never quotes a file's content.
    write("secret.yaml", "limits: {delta: s3cr3t: [\n");
    write("bad_limit.yaml", "limits:\n  delta: {total: s3cr3t}\n");
    // A file inside it makes folder.yaml itself a directory.
    write("folder.yaml/x", "");
    // Hostile files: each would hang the call or take all memory if it were read.
    ASSERT_EQ(::mkfifo((dir / "fifo.yaml").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // here does.
    ASSERT_EQ(::mkfifo((dir / "fifo.csv").c_str(), 0600), 0);
    // A short file that grows tenfold per level through aliases: a1 repeats a0 ten times, a2
    // repeats a1 ten times, up to a9, which stands for 10^9 copies of the first scalar. Written
    // out, a5 has 211,111 nodes and a6 has 2,111,111, so the limit of 250000 falls at a6.
    std::string bomb = "a0: &a0 [s3cr3t]\n";
    for (int l = 1; l <= 9; ++l) {
        bomb += "a" + std::to_string(l) + ": &a" + std::to_string(l) + " [";
        // For level 1 this gives "*a0, *a0, ..." ten times over; the first item goes without the
        // comma.
        for (int i = 0; i < 10; ++i) bomb += (i ? ", *a" : "*a") + std::to_string(l - 1);
        bomb += "]\n";
    }
    write("bomb.yaml", bomb);
    // The padding is a YAML comment, so the document is valid and its size is the sole ground for
    // refusal: 13 bytes more than the limit.
    write("big.yaml", "limits: {}\n#" + std::string(lib::YAML_MAX_FILE_BYTES, 'x') + "\n");
    // One scalar of 102,400 bytes, used once and repeated by 400 aliases, counts 401 x 102,400 =
    // 41,062,400 bytes, past the limit of 33,554,432, although the file is small and has few
    // nodes.
    std::string text = "limits: {}\nroll_rules:\n  s: &s " + std::string(std::size_t{100} << 10, 'x') + "\n";
    for (int i = 0; i < 400; ++i) text += "  k" + std::to_string(i) + ": *s\n";
    write("text.yaml", text);
    // A lone comma made the parser once allocate without end.
    write("comma.yaml", ",");
    // Lacks the column that positions are grouped by, which makes the evaluation itself fail after
    // configuration and positions were read.
    Table no_underlying = portfolio();
    no_underlying.drop_column("underlying");

    struct Case {
        const char* name;
        // Empty settings receive the fixed portfolio from service().
        RiskServiceSettings settings;
        const char* config_path;
        const char* code;
        // What the caller sees, compared word for word.
        const char* message;
        const char* logged;  // the cause, in the log line only
    };
    // Messages name the file as it was given and the kind of problem; the parser's or system's own
    // wording stays in the log. The positions and evaluation rows name "risk.yaml", which this
    // test never writes, so the configuration resolves to empty limits and the later step is the
    // one that fails.
    const Case cases[] = {
        {"path refused", {}, "/etc/hosts", "RISK_CONFIG_PATH_REFUSED",
         "Risk configuration path must be a relative name inside the configuration folder", "relative name"},
        {"named file missing", {}, "none.yaml", "RISK_CONFIG_NOT_FOUND", "Risk configuration file not found: none.yaml", "none.yaml"},
        {"unreadable", {}, "folder.yaml", "RISK_CONFIG_UNREADABLE", "Risk configuration file cannot be read: folder.yaml",
         "not a regular file"},
        {"a FIFO", {}, "fifo.yaml", "RISK_CONFIG_UNREADABLE", "Risk configuration file cannot be read: fifo.yaml",
         "not a regular file"},
        {"a device", {.config_file = "/dev/zero"}, "", "RISK_CONFIG_UNREADABLE",
         "Risk configuration file cannot be read: /dev/zero", "not a regular file"},
        {"too large", {}, "big.yaml", "RISK_CONFIG_INVALID", "Risk configuration file is larger than 1048576 bytes: big.yaml",
         "larger than 1048576 bytes"},
        {"aliases past the node limit", {}, "bomb.yaml", "RISK_CONFIG_INVALID",
         "Risk configuration file has more than 250000 YAML nodes (each alias counting as what it repeats): bomb.yaml",
         "more than 250000 nodes"},
        {"aliases past the byte limit", {}, "text.yaml", "RISK_CONFIG_INVALID",
         "Risk configuration file has more than 33554432 bytes of scalar text (each alias counting as what it repeats): "
         "text.yaml",
         "more than 33554432 bytes"},
        {"a lone comma", {}, "comma.yaml", "RISK_CONFIG_INVALID",
         "Risk configuration file is not one valid YAML document: comma.yaml", "did not find expected node content"},
        {"not YAML", {}, "secret.yaml", "RISK_CONFIG_INVALID",
         "Risk configuration file is not one valid YAML document: secret.yaml", "error at line 1"},
        {"bad limit", {}, "bad_limit.yaml", "RISK_CONFIG_INVALID",
         "Risk configuration key 'limits.delta.total' must be a finite number", "limits.delta.total"},
        {"positions file missing", {.positions = host::PositionSource::csv_file("none.csv")}, "risk.yaml",
         "POSITIONS_UNAVAILABLE", "Positions file not found: none.csv", "none.csv"},
        {"positions on a FIFO", {.positions = host::PositionSource::csv_file("fifo.csv")}, "risk.yaml",
         "POSITIONS_UNAVAILABLE", "Positions file cannot be read: fifo.csv", "not a regular file"},
        {"evaluation", {.positions = host::PositionSource::table(std::make_shared<const Table>(no_underlying))},
         "risk.yaml", "RISK_EVALUATION_FAILED", "Risk evaluation failed; the server log has the cause", "underlying"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created inside the loop, so the count of lines below belongs to one row.
        lib::log::CaptureSink capture;
        const RiskService svc = service(c.settings);
        // The elements of a braced list are evaluated from left to right, so the first captured
        // line comes from evaluate_portfolio_risk, as the check on lines[0] expects.
        for (const json& reply : {run(svc.evaluate_portfolio_risk("", std::nullopt, c.config_path)),
                                  run(svc.generate_playbook_actions("", std::nullopt, c.config_path))}) {
            EXPECT_EQ(reply, (json{{"ok", false}, {"error_type", c.code}, {"message", c.message}}));
            EXPECT_EQ(reply.dump().find("s3cr3t"), std::string::npos);
        }
        const auto lines = capture.with_template("Risk service call failed | operation={operation} error_type={error_type}");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].level, lib::log::Level::error);
        EXPECT_EQ(lines[0].message, std::string("Risk service call failed | operation=evaluate_portfolio_risk error_type=") + c.code);
        // The cause is looked for in the exception text attached to the line, not in its message,
        // which holds just the operation and the code.
        EXPECT_NE(lines[0].exception.find(c.logged), std::string::npos) << "the cause goes with the line";
    }
}

// Guards both the running time for a wide mapping and the treatment of keys that become equal once
// written as JSON.
TEST_F(RiskServiceTest, ALargeConfigurationMappingIsReadAndEchoedWhole) {
    std::string text = "limits: {}\nroll_rules:\n";
    for (int i = 0; i < 40000; ++i) text += "  r" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    // Two keys with one JSON spelling: one entry, the first place, the last value.
    text += "  1: int\n  '1': text\n";
    write("wide.yaml", text);
    const RiskService svc = service();
    // Comparing every key with all earlier ones took minutes here.
    const json reply = run(svc.evaluate_portfolio_risk("", std::nullopt, "wide.yaml"));
    ASSERT_EQ(reply["ok"], true);
    const json& rules = reply["roll_rules"];
    // 40000 numbered rules plus one entry for the integer key 1 and the text key '1', which share
    // the spelling "1".
    ASSERT_EQ(rules.size(), 40001u);
    // The first rule of the file is still the first of the reply, so the order survived.
    EXPECT_EQ(rules.begin().key(), "r0");
    EXPECT_EQ(rules["r39999"], 39999);
    EXPECT_EQ(rules["1"], "text");
}

TEST_F(RiskServiceTest, ConfigurationFailsBeforePositionsAndNeverTouchesTheGreeksSummary) {
    write("risk.yaml", "limits: [\n");
    // Both inputs are broken on purpose, the file's YAML and the positions source, so the error
    // code reveals which one is read first.
    const RiskService svc = service({.positions = host::PositionSource::csv_file("none.csv")});
    EXPECT_EQ(run(svc.evaluate_portfolio_risk())["error_type"], "RISK_CONFIG_INVALID");
    // The Greeks summary reads no configuration; its failure still answers "ok" false.
    const json greeks = run(svc.get_greeks_summary());
    EXPECT_EQ(greeks["error_type"], "POSITIONS_UNAVAILABLE");
    EXPECT_EQ(greeks["ok"], false);

    // The broken risk.yaml still lies in the folder, and the summary succeeds all the same.
    const RiskService good = service();
    const json summary = run(good.get_greeks_summary());
    // A successful summary has no "ok" key, unlike the other two replies, so a reader must test
    // for "ok" being false, not for it being absent.
    EXPECT_FALSE(summary.contains("ok"));
    EXPECT_EQ(summary["position_count"], 3);
}

// Misuse by the caller and a lost connection leave the service as exceptions; they are not turned
// into "ok" false replies.
TEST_F(RiskServiceTest, GuardAndArgumentErrorsAreRaised) {
    const RiskService svc = service();
    EXPECT_THROW(run(svc.evaluate_portfolio_risk("", Yaml::sequence())), lib::TypeError);
    EXPECT_THROW(run(svc.generate_playbook_actions("", Yaml("text"))), lib::TypeError);
    // Changes the session that the service built above already holds. The positions come from a
    // table, so the guard refuses even a call that would not need the broker's portfolio.
    session->settings().disconnected = true;
    EXPECT_THROW(run(svc.get_greeks_summary()), host::NotConnectedError);
    EXPECT_THROW(run(svc.evaluate_portfolio_risk()), host::NotConnectedError);
}

TEST_F(RiskServiceTest, BrokerPortfolioByDefault) {
    // Built without settings and not through service(), which would put the fixed table in place
    // of the session's portfolio.
    const RiskService svc(session);
    const json summary = run(svc.get_greeks_summary(host::broker::SimulatedBrokerSession::ACCOUNT_ID));
    EXPECT_EQ(summary["position_count"], session->sample_portfolio().size());
    // An account the session does not know gives an empty table, not an error.
    EXPECT_EQ(svc._load_positions("U0000000")->num_rows(), 0u);
}

}  // namespace
}  // namespace quillon::services
