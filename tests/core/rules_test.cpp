/*
 * Checks the risk rules: which limits in a YAML configuration are broken by given Greeks, totals,
 * concentration and positions, and how each breach is worded. The short tests go through run(),
 * which parses the limits, builds an evaluator and evaluates once on hand-made tables; details()
 * then reduces the result to its texts. The last test builds a portfolio from the simulated
 * session, works out the expected sums by hand, and passes the output of GreekCalculator and
 * compute_concentration on to the evaluator. Breaches are compared in order, so the order of the
 * checks is part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "core/greeks.hpp"
#include "core/rules.hpp"
#include "host/broker/simulated_session.hpp"
#include "lib/clock.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/yaml.hpp"

using namespace quillon;
using core::RiskBreach;
using core::RiskEvaluator;
using core::RiskLimitConfig;
using lib::Record;
using lib::Table;
using lib::Value;
using lib::Yaml;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// The limits are given as YAML text, so a test also covers how the parser types a value: 500,
// 500.0 and '500' reach the evaluator as different things. The second member of the configuration
// stays an empty mapping.
RiskEvaluator evaluator(std::string_view limits_yaml) {
    return RiskEvaluator(RiskLimitConfig{lib::parse_yaml(limits_yaml), Yaml::mapping()});
}

// Serves for Greeks, concentration and positions alike. The columns are those found in any of the
// records, and a record without one gets a missing cell, which can turn a column of integers into
// floats.
Table per_symbol(std::vector<Record> rows) { return Table::from_records(rows); }

// Tables left out are empty, so the rules that walk their rows find nothing. Totals left out are
// different: an absent total reads 0.0 and is still compared with its limit.
std::vector<RiskBreach> run(std::string_view limits_yaml, const Table& greeks, const Record& totals = {},
                            const Table& concentration = {}, const Table& positions = {}) {
    return evaluator(limits_yaml).evaluate(greeks, totals, concentration, positions);
}

std::vector<std::string> details(const std::vector<RiskBreach>& bs) {
    std::vector<std::string> out;
    for (const auto& b : bs) out.push_back(b.detail);
    return out;
}

// ---- records ---------------------------------------------------------------------------

TEST(RiskBreachReport, OneLinePerBreach) {
    // The fields are metric, symbol, value, limit and detail. The value keeps its sign although
    // the size is what broke the limit, so a line may read -612.40 > 500.00. No symbol and an
    // empty symbol both print as portfolio.
    const std::pair<RiskBreach, const char*> cases[] = {
        {{"Concentration", "MSFT", 0.4, 0.25, ""}, "Concentration (MSFT) 0.40 > 0.25"},
        {{"Delta per-symbol", "AAPL", -612.4, 500.0, ""}, "Delta per-symbol (AAPL) -612.40 > 500.00"},
        {{"Vega total", std::nullopt, 812.25, 750.0, ""}, "Vega total (portfolio) 812.25 > 750.00"},
        {{"Vega total", "", 1.0, 0.0, ""}, "Vega total (portfolio) 1.00 > 0.00"},
        {{"Bid/ask spread", "QQQ", 3.5, 2.0, ""}, "Bid/ask spread (QQQ) 3.50 > 2.00"},
        // Floors are broken from below and say so.
        {{"Theta floor", std::nullopt, -62.5, -50.0, ""}, "Theta floor (portfolio) -62.50 < -50.00"},
        {{"Open interest", "NVDA", 99.0, 100.0, ""}, "Open interest (NVDA) 99.00 < 100.00"},
    };
    for (const auto& [breach, line] : cases) EXPECT_EQ(breach.format_for_report(), line);
    EXPECT_EQ((RiskBreach{"m", "s", 1.0, 2.0, "d"}), (RiskBreach{"m", "s", 1.0, 2.0, "d"}));
    // A breach with no symbol must stay distinct from one whose symbol is the text None, as a
    // table without an underlying column produces the latter.
    EXPECT_NE((RiskBreach{"m", std::nullopt, 1.0, 2.0, "d"}), (RiskBreach{"m", "None", 1.0, 2.0, "d"}));
}

// ---- evaluation ------------------------------------------------------------------------

TEST(RiskEvaluate, NoLimitsNoBreachesAndTheCountIsLogged) {
    // A delta of 1e9 would break any sensible delta limit, so an empty result means that no limit
    // was recognised, not that the value was small.
    const Table greeks = per_symbol({Record{{"underlying", "AAPL"}, {"delta", 1e9}}});
    lib::log::CaptureSink capture;
    // Entries are skipped without an error when the key is unknown or in the wrong case (Delta),
    // when a scalar or a list stands where a mapping is needed, and when the limit is null.
    for (const char* limits : {"{}", "{unknown: 1, Delta: {per_symbol: 0}, delta: 500, vega: [1]}",
                               "{theta_min: {}, concentration: 0.1, liquidity: ~, gamma: {per_symbol: ~, total: ~}}"}) {
        EXPECT_TRUE(run(limits, greeks, Record{{"delta", 1e9}}).empty()) << limits;
    }
    const auto lines = capture.with_template("Evaluated risk rules | breaches={count}");
    // The count is logged once per evaluation, also when it is zero, so three configurations give
    // three lines.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "Evaluated risk rules | breaches=0");
    EXPECT_EQ(lines[0].level, lib::log::Level::info);
}

TEST(RiskEvaluate, BreachesComeInCheckOrder) {
    // Both signs appear in each column, so the per-symbol checks must compare sizes: |-700| > 500
    // and |-90| > 50 are breaches just as 600 and 80 are.
    const Table greeks = per_symbol({Record{{"underlying", "AAPL"}, {"delta", 600.0}, {"vega", -90.0}},
                                     Record{{"underlying", "MSFT"}, {"delta", -700.0}, {"vega", 80.0}}});
    const Table concentration = per_symbol({Record{{"underlying", "MSFT"}, {"gross_pct", 0.6}}});
    const Table positions = per_symbol({Record{{"symbol", "X"}, {"open_interest", 5}, {"bid_ask_spread_pct", 9.0}}});
    lib::log::CaptureSink capture;
    // The YAML names vega before delta and the spread before open interest, yet the result follows
    // the evaluator's own order. Within one rule the rows keep the order of the table.
    const auto breaches = run(
        "{vega: {per_symbol: 50, total: 1}, delta: {per_symbol: 500}, theta_min: 0, "
        "concentration: {max_symbol_pct_gross: 0.5}, liquidity: {max_bid_ask_spread_pct: 1, min_open_interest: 10}}",
        greeks, Record{{"vega", -10.0}, {"theta", -1.0}}, concentration, positions);
    std::vector<std::string> metrics;
    // A portfolio-wide breach has no symbol and shows as "-", which keeps it apart from a breach
    // on a row.
    for (const auto& b : breaches) metrics.push_back(b.metric + "/" + b.symbol.value_or("-"));
    EXPECT_EQ(metrics, (std::vector<std::string>{"Delta per-symbol/AAPL", "Delta per-symbol/MSFT", "Vega per-symbol/AAPL",
                                                 "Vega per-symbol/MSFT", "Vega total/-", "Theta floor/-",
                                                 "Concentration/MSFT", "Open interest/X", "Bid/ask spread/X"}));
    // The detail repeats the limit as it was written, 500, while the limit field holds it as the
    // number 500.0.
    EXPECT_EQ(breaches[1], (RiskBreach{"Delta per-symbol", "MSFT", -700.0, 500.0, "MSFT delta -700.00 exceeds 500"}));
    EXPECT_EQ(capture.with_template("Evaluated risk rules | breaches={count}")[0].message,
              "Evaluated risk rules | breaches=9");
}

// One configuration with at most one table row and one set of totals, and the details expected
// from it in order.
struct GreekLimitCase {
    const char* limits;
    Record row;
    Record totals;
    std::vector<std::string> expected;  // details
};

TEST(RiskEvaluate, GreekLimitsBoundariesAndTextForms) {
    // A limit is broken when the size of the value is strictly greater: 500.0 against 500 passes,
    // -500.01 does not. The value is printed with two decimals and its sign, the limit exactly as
    // written, so 500 and 500.0 differ in the text and the spaces of ' 1e-05 ' survive. Rounding
    // is for display alone: 0.001 prints as 0.00 and still breaks the limit 1e-05.
    const GreekLimitCase cases[] = {
        {"{delta: {per_symbol: 500}}", {{"underlying", "AAPL"}, {"delta", 500.0}}, {}, {}},
        {"{delta: {per_symbol: 500}}", {{"underlying", "AAPL"}, {"delta", -500.01}}, {}, {"AAPL delta -500.01 exceeds 500"}},
        {"{delta: {per_symbol: 500.0}}", {{"underlying", "AAPL"}, {"delta", -612.4}}, {}, {"AAPL delta -612.40 exceeds 500.0"}},
        {"{gamma: {per_symbol: '150'}}", {{"underlying", "AAPL"}, {"gamma", 150.5}}, {}, {"AAPL gamma 150.50 exceeds 150"}},
        {"{gamma: {per_symbol: ' 1e-05 '}}", {{"underlying", "A"}, {"gamma", 0.001}}, {}, {"A gamma 0.00 exceeds  1e-05 "}},
        // Zero is a live limit; a NaN limit or value never breaches.
        {"{rho: {per_symbol: 0}}", {{"underlying", "A"}, {"rho", 0.0}}, {}, {}},
        {"{rho: {per_symbol: 0}}", {{"underlying", "A"}, {"rho", -0.001}}, {}, {"A rho -0.00 exceeds 0"}},
        {"{rho: {per_symbol: .nan}}", {{"underlying", "A"}, {"rho", 1e9}}, {}, {}},
        {"{rho: {per_symbol: 1}}", {{"underlying", "A"}, {"rho", NaN}}, {}, {}},
        // A Greek the table lacks reads 0.0; the underlying the table lacks reads None.
        {"{vega: {per_symbol: -1}}", {{"underlying", "A"}}, {}, {"A vega 0.00 exceeds -1"}},
        {"{delta: {per_symbol: 1}}", {{"delta", 2.0}}, {}, {"None delta 2.00 exceeds 1"}},
        // Portfolio totals: signed value in the text, absent total reads 0.0.
        {"{vega: {total: 750.0}}", {}, {{"vega", 812.25}}, {"Portfolio vega 812.25 exceeds 750.0"}},
        {"{theta: {total: 100}}", {}, {{"theta", -100.004}}, {"Portfolio theta -100.00 exceeds 100"}},
        {"{rho: {total: -1}}", {}, {}, {"Portfolio rho 0.00 exceeds -1"}},
        // Theta floor, plain or as {value: ...}, independent of the theta entry.
        {"{theta_min: -50}", {}, {}, {}},
        {"{theta_min: 10}", {}, {}, {"Portfolio theta 0.00 is below minimum 10"}},
        {"{theta_min: {value: -50}}", {}, {{"theta", -62.5}}, {"Portfolio theta -62.50 is below minimum -50"}},
        {"{theta_min: {value: ~}}", {}, {{"theta", -62.5}}, {}},
        {"{theta_min: {other: 1}}", {}, {{"theta", -62.5}}, {}},
        {"{theta_min: -50, theta: {total: 60}}", {}, {{"theta", -62.5}},
         {"Portfolio theta -62.50 exceeds 60", "Portfolio theta -62.50 is below minimum -50"}},
    };
    for (const auto& c : cases) {
        // An empty row stands for no table at all. Passing it on as a record would blur the
        // portfolio cases, which are meant to rest on the totals alone.
        const Table greeks = c.row.empty() ? Table() : per_symbol({c.row});
        EXPECT_EQ(details(run(c.limits, greeks, c.totals)), c.expected) << c.limits;
    }
}

// A limit written as a long text (a number with 100,000 leading zeros) is compared as its
// number and echoed in every detail cut as every echo is, so that the details grow with
// the breaches, not with the configuration times the breaches.
TEST(RiskEvaluate, ALimitWrittenAsLongTextIsEchoedCut) {
    // The quotes keep the value a text in YAML; unquoted it could be read as a number and the
    // zeros would be lost. As a number it is 100.
    const std::string limit = "'" + std::string(100'000, '0') + "100'";
    // The echo keeps the first 40 characters and then an ellipsis. The 100 at the end is cut off,
    // so the text shows zeros alone while the comparison still uses 100.
    const std::string shown = std::string(40, '0') + "\u2026";
    // Both rows exceed 100 in size, so the long limit is echoed twice from one configuration.
    const Table greeks = per_symbol({Record{{"underlying", "AAPL"}, {"delta", 200.0}},
                                     Record{{"underlying", "MSFT"}, {"delta", -300.0}}});
    // A theta of 0.0 lies below 100, which makes this same limit break the floor as well.
    const Record totals{{"delta", 500.0}, {"theta", 0.0}};
    // With 100 as the limit both rows break both liquidity rules: 99 and 5 are below it, 150.0 and
    // 101 above. The integer 101 shares a column with a float and therefore prints as 101.0.
    const Table positions = per_symbol({Record{{"symbol", "A"}, {"open_interest", 99}, {"bid_ask_spread_pct", 150.0}},
                                        Record{{"symbol", "B"}, {"open_interest", 5}, {"bid_ask_spread_pct", 101}}});
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"{delta: {per_symbol: " + limit + "}}",
         {"AAPL delta 200.00 exceeds " + shown, "MSFT delta -300.00 exceeds " + shown}},
        {"{delta: {total: " + limit + "}}", {"Portfolio delta 500.00 exceeds " + shown}},
        {"{theta_min: " + limit + "}", {"Portfolio theta 0.00 is below minimum " + shown}},
        {"{theta_min: {value: " + limit + "}}", {"Portfolio theta 0.00 is below minimum " + shown}},
        {"{liquidity: {min_open_interest: " + limit + "}}",
         {"A open interest 99 < " + shown, "B open interest 5 < " + shown}},
        {"{liquidity: {max_bid_ask_spread_pct: " + limit + "}}",
         {"A spread 150.0% > " + shown + "%", "B spread 101.0% > " + shown + "%"}},
    };
    for (const auto& [limits, expected] : cases) {
        const auto breaches = run(limits, greeks, totals, Table(), positions);
        // The label of a failed check is cut too, or it would print the 100,000 zeros.
        EXPECT_EQ(details(breaches), expected) << limits.substr(0, 30);
        for (const auto& b : breaches) EXPECT_DOUBLE_EQ(b.limit, 100.0) << b.detail;
    }
}

TEST(RiskEvaluate, BreachFieldsHoldTheSignedValueAndTheLimitAsFloat) {
    // The quoted '150' must arrive in the limit field as 150.0, and the value as -612.4, not as
    // its size.
    const auto per = run("{delta: {per_symbol: '150'}}", per_symbol({Record{{"underlying", "AAPL"}, {"delta", -612.4}}}));
    ASSERT_EQ(per.size(), 1u);
    EXPECT_EQ(per[0].metric, "Delta per-symbol");
    EXPECT_EQ(per[0].symbol, "AAPL");
    EXPECT_DOUBLE_EQ(per[0].value, -612.4);
    EXPECT_DOUBLE_EQ(per[0].limit, 150.0);
    // at(0) throws on an empty result, so a missing breach fails this test instead of reading past
    // the end.
    const auto floor = run("{theta_min: {value: -50}}", Table(), Record{{"theta", -62.5}});
    EXPECT_EQ(floor.at(0), (RiskBreach{"Theta floor", std::nullopt, -62.5, -50.0,
                                       "Portfolio theta -62.50 is below minimum -50"}));
    // |-3| > 1 breaks the limit on the total. The missing symbol is what marks it as a portfolio
    // breach.
    const auto total = run("{gamma: {total: 1}}", Table(), Record{{"gamma", -3.0}});
    EXPECT_EQ(total.at(0).metric, "Gamma total");
    EXPECT_EQ(total.at(0).symbol, std::nullopt);
}

TEST(RiskEvaluate, ConcentrationAgainstAFraction) {
    // MSFT sits exactly on the limit of 0.30 used first and must not be reported, as the
    // comparison is strict. Lowering the limit to 0.25 brings it in.
    const Table concentration = per_symbol({Record{{"underlying", "AAPL"}, {"gross_exposure", 400.0}, {"gross_pct", 0.40}},
                                            Record{{"underlying", "MSFT"}, {"gross_exposure", 300.0}, {"gross_pct", 0.30}}});
    const auto breaches = run("{concentration: {max_symbol_pct_gross: 0.30}}", Table(), {}, concentration);
    ASSERT_EQ(breaches.size(), 1u);
    EXPECT_EQ(breaches[0], (RiskBreach{"Concentration", "AAPL", 0.40, 0.30, "AAPL gross pct 40.00% exceeds 30.00%"}));
    // Here the limit is not echoed as written: '0.25' is turned into a number and printed as
    // 25.00%, in the same form as the share beside it.
    EXPECT_EQ(details(run("{concentration: {max_symbol_pct_gross: '0.25'}}", Table(), {}, concentration)),
              (std::vector<std::string>{"AAPL gross pct 40.00% exceeds 25.00%", "MSFT gross pct 30.00% exceeds 25.00%"}));
    // Without the share column every row reads 0.0.
    EXPECT_EQ(run("{concentration: {max_symbol_pct_gross: -0.5}}", Table(), {},
                  per_symbol({Record{{"underlying", "X"}}}))
                  .at(0)
                  .detail,
              "X gross pct 0.00% exceeds -50.00%");
}

TEST(RiskEvaluate, LiquidityOpenInterestThenSpread) {
    // A is one contract short and B exactly on both limits. C has a text that is no number for
    // open interest but a readable spread, and D the reverse with None. A cell that cannot be read
    // as a number is passed over by its own rule and does not keep the row out of the other.
    const Table positions = per_symbol({
        Record{{"symbol", "A"}, {"open_interest", 99}, {"bid_ask_spread_pct", 3.5}},
        Record{{"symbol", "B"}, {"open_interest", 100}, {"bid_ask_spread_pct", 2}},
        Record{{"symbol", "C"}, {"open_interest", "n/a"}, {"bid_ask_spread_pct", "4.25"}},
        Record{{"symbol", "D"}, {"open_interest", "12"}, {"bid_ask_spread_pct", Value::none()}},
    });
    const auto breaches =
        run("{liquidity: {min_open_interest: 100, max_bid_ask_spread_pct: 2}}", Table(), {}, Table(), positions);
    // The open interest rule goes through all rows before the spread rule starts, so D comes ahead
    // of the spread of A. Values print as stored, 3.5 and 4.25, without padding to two decimals.
    EXPECT_EQ(details(breaches), (std::vector<std::string>{"A open interest 99 < 100", "D open interest 12 < 100",
                                                           "A spread 3.5% > 2%", "C spread 4.25% > 2%"}));
    EXPECT_EQ(breaches[1], (RiskBreach{"Open interest", "D", 12.0, 100.0, "D open interest 12 < 100"}));
    EXPECT_EQ(breaches[3], (RiskBreach{"Bid/ask spread", "C", 4.25, 2.0, "C spread 4.25% > 2%"}));

    // Without an open_interest column the spread limit still applies; without symbol: None.
    const Table no_oi = per_symbol({Record{{"bid_ask_spread_pct", 3.5}}});
    EXPECT_EQ(details(run("{liquidity: {min_open_interest: 100, max_bid_ask_spread_pct: 2.0}}", Table(), {}, Table(), no_oi)),
              (std::vector<std::string>{"None spread 3.5% > 2.0%"}));
    // A floating open interest prints as stored.
    const Table floats = per_symbol({Record{{"symbol", "F"}, {"open_interest", 99}}, Record{{"symbol", "G"}}});
    EXPECT_EQ(details(run("{liquidity: {min_open_interest: 100}}", Table(), {}, Table(), floats)),
              (std::vector<std::string>{"F open interest 99.0 < 100"}));
    // A list in place of the liquidity mapping switches both rules off and is not an error.
    EXPECT_TRUE(run("{liquidity: [1]}", Table(), {}, Table(), positions).empty());
}

TEST(RiskEvaluate, WhatFailsAndWhen) {
    const Table one = per_symbol({Record{{"underlying", "A"}, {"delta", 1.0}}});
    // Takes a parsed Yaml and not a text, so that a null or a sequence can stand as the whole
    // configuration. It returns a plain text when nothing is thrown, which makes a missing error
    // show up as a mismatch.
    auto type_error_text = [&](const Yaml& limits) {
        try {
            RiskEvaluator(RiskLimitConfig{limits, Yaml::mapping()}).evaluate(one, {}, Table(), Table());
        } catch (const lib::TypeError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    lib::log::CaptureSink capture;
    EXPECT_EQ(type_error_text(Yaml()), "limit_config must be a mapping");
    EXPECT_EQ(type_error_text(Yaml::sequence()), "limit_config must be a mapping");
    // The shape of the configuration is checked before the evaluation is logged, so a refused one
    // leaves no count behind.
    EXPECT_TRUE(capture.with_template("Evaluated risk rules | breaches={count}").empty());

    // A limit that is no number fails only when first compared.
    EXPECT_TRUE(run("{delta: {per_symbol: abc}}", Table()).empty());
    // A text that does not parse as a number is a ValueError, while a list or a mapping, which
    // could never be a number, is a TypeError.
    EXPECT_THROW(run("{delta: {per_symbol: abc}}", one), lib::ValueError);
    EXPECT_THROW(run("{delta: {per_symbol: [1]}}", one), lib::TypeError);
    // No totals are passed, yet this fails: the absent delta total reads 0.0, and comparing that
    // needs the limit.
    EXPECT_THROW(run("{delta: {total: {a: 1}}}", one), lib::TypeError);
    EXPECT_THROW(run("{theta_min: x}", one), lib::ValueError);
    EXPECT_THROW(run("{concentration: {max_symbol_pct_gross: x}}", one, {}, per_symbol({Record{{"gross_pct", 0.1}}})),
                 lib::ValueError);
    // The same bad limit goes unnoticed here because the concentration table has no rows to
    // compare.
    EXPECT_TRUE(run("{concentration: {max_symbol_pct_gross: x}}", one).empty());
    const Table oi = per_symbol({Record{{"open_interest", "n/a"}}});
    // The limit is converted before the cell is judged, so it fails even though the single cell,
    // n/a, would be passed over.
    EXPECT_THROW(run("{liquidity: {min_open_interest: x}}", one, {}, Table(), oi), lib::ValueError);
    // The table has no spread column, so this limit is never compared.
    EXPECT_TRUE(run("{liquidity: {max_bid_ask_spread_pct: x}}", one, {}, Table(), oi).empty());
    // A cell that is no number fails at its row.
    EXPECT_THROW(run("{delta: {per_symbol: 1}}", per_symbol({Record{{"underlying", "A"}, {"delta", "big"}}})),
                 lib::ValueError);
    // Totals are as strict as the Greek cells: a text that is no number raises an error and is not
    // read as 0.0.
    EXPECT_THROW(run("{delta: {total: 1}}", one, Record{{"delta", "big"}}), lib::ValueError);
}

// ---- end to end: the simulated account's portfolio --------------------------------------

// Positions as the host's loader lays them out, Greeks from the gateway's model.
//
// Hand computation (q = quantity, m = multiplier, Δ/Γ/ν/Θ/ρ = model Greeks per unit,
// S = underlying price, P = market price):
//   stock rows (AAPL 100, MSFT 200, JPM 50 shares): no Greeks, so delta defaults to 1 and
//     the scaled delta is q; no underlying price, so S falls back to P:
//       AAPL delta = 100, exposure = 100 * P_AAPL (long)      MSFT delta = 200, exposure = 200 * P_MSFT
//       JPM  delta =  50, exposure =  50 * P_JPM
//   option rows (m = 100): scaled Greek = Greek * q * 100, exposure = delta_scaled * S
//       NVDA -2 calls: delta = -200 Δ (< 0), exposure short = -200 Δ S_NVDA
//       SPY   3 puts:  delta =  300 Δ (< 0 for a put), exposure short
//       QQQ   1 call:  delta =  100 Δ, exposure long
//   totals = column sums; gross exposure per underlying = |q * P * m|, its share = that / sum.
// Limits: delta per_symbol 150 -> only MSFT (200) breaks, as every option delta is
// |q * 100 * Δ| <= 300 * |Δ| < 150 for the out-of-the-money strikes held (checked below);
// delta total 250 < 350 + option deltas; MSFT holds the largest share (200 shares of the
// dearest stock, checked below) above 30 %; NVDA's open interest 50 < 100; QQQ's spread
// 3.5 % > 2.5 %; the theta floor of -1e6 is far below any theta here.
TEST(RiskEndToEnd, SimulatedPortfolioGreeksConcentrationAndBreaches) {
    // A hand-set clock keeps anything the session derives from the date, such as time to expiry,
    // the same on whatever day the test runs.
    host::broker::SimulationSettings settings;
    settings.clock = std::make_shared<lib::ManualClock>(lib::make_datetime(2025, 3, 3, 15));
    auto session = std::make_shared<host::broker::SimulatedBrokerSession>(settings);
    session->reqMarketDataType(2);

    // Expected figures for one underlying: Greeks scaled by quantity and multiplier, the delta
    // exposure as net, long and short parts, and the gross value used for concentration. The
    // fields start at zero, which is also the right answer for the Greeks other than delta of a
    // stock.
    struct Expected {
        double delta = 0, gamma = 0, vega = 0, theta = 0, rho = 0, net = 0, lng = 0, shrt = 0, gross = 0;
    };
    std::map<std::string, Expected> expected;
    // Open interest and spread, in that order, for the three options. NVDA is below the limit of
    // 100 and QQQ above the limit of 2.5, while SPY passes both.
    const std::map<std::string, std::pair<Value, Value>> liquidity = {
        {"NVDA", {Value(50), Value(1.2)}}, {"SPY", {Value(5000), Value(0.8)}}, {"QQQ", {Value(120), Value(3.5)}}};
    // Liquidity breaches name the contract and not the underlying, so the option's own symbol is
    // kept for the expected texts.
    std::map<std::string, std::string> option_symbol;

    std::vector<Record> rows;
    for (const auto& p : session->sample_portfolio()) {
        const bool option = p.secType == "OPT";
        const double m = option ? 100.0 : 1.0;
        Record r{{"underlying", p.symbol},
                 {"symbol", option ? p.contract->localSymbol : p.symbol},
                 {"sec_type", p.secType},
                 {"quantity", p.quantity},
                 {"multiplier", option ? Value(p.multiplier) : Value(1)}};
        // operator[] creates the zeroed entry on first use. Gross is added up, but the fields
        // below are assigned, so this works as long as each underlying has a single position; a
        // second one would overwrite the first.
        Expected& e = expected[p.symbol];
        e.gross += std::fabs(p.quantity * p.marketPrice * m);
        if (option) {
            const auto g = session->reqTickers({p.contract}).front().modelGreeks;
            EXPECT_TRUE(g.has_value());
            const std::pair<const char*, std::optional<double>> named[] = {
                {"delta", g->delta}, {"gamma", g->gamma}, {"vega", g->vega}, {"theta", g->theta}, {"rho", g->rho}};
            for (const auto& [name, v] : named) r.set(name, Value(*v));
            r.set("underlying_price", Value(*g->undPrice));
            // Quantity carries the sign: two calls sold with a delta of 0.2 would give 0.2 * -2 *
            // 100 = -40.
            e.delta = *g->delta * p.quantity * m;
            e.gamma = *g->gamma * p.quantity * m;
            e.vega = *g->vega * p.quantity * m;
            e.theta = *g->theta * p.quantity * m;
            e.rho = *g->rho * p.quantity * m;
            e.net = e.delta * *g->undPrice;
            option_symbol[p.symbol] = p.contract->localSymbol;
        } else {
            // The columns must exist even for stocks, or the calculator would have reason to ask
            // the broker. NaN marks the value as absent and leads to the default delta of 1 and to
            // zero for the other Greeks.
            for (const auto& name : core::GREEK_COLUMNS) r.set(name, Value(NaN));
            r.set("underlying_price", Value(NaN));
            e.delta = p.quantity;
            // With no underlying price the market price takes its place, so 100 shares at 150
            // would count as an exposure of 15000.
            e.net = p.quantity * p.marketPrice;
        }
        // With one position per underlying the net exposure lies wholly on one side: a net of -500
        // gives long 0 and short -500. The short part keeps its minus sign.
        e.lng = std::max(e.net, 0.0);
        e.shrt = std::min(e.net, 0.0);
        r.set("market_price", p.marketPrice);
        r.set("market_value", p.quantity * p.marketPrice * m);
        r.set("cost_basis", p.quantity * p.avgCost);
        r.set("conid", p.conId);
        r.set("expiry", option ? Value(p.expiry) : Value::none());
        r.set("strike", option ? Value(p.strike) : Value(NaN));
        r.set("right", option ? Value(p.right) : Value::none());
        const auto liq = liquidity.find(p.symbol);
        // Stocks get NaN, which is not below any minimum and so causes no breach. It also makes
        // the column floating, which is why NVDA's 50 is printed as 50.0 at the end.
        r.set("open_interest", liq != liquidity.end() ? liq->second.first : Value(NaN));
        r.set("bid_ask_spread_pct", liq != liquidity.end() ? liq->second.second : Value(0.01));
        rows.push_back(std::move(r));
    }
    ASSERT_EQ(rows.size(), 6u);
    const Table positions = Table::from_records(rows);
    // Read after the ticker requests above, so that a difference can come only from compute().
    const auto before_calls = session->counters().mkt_data_calls;

    const core::GreekSummary summary = core::GreekCalculator(session).compute(positions);
    EXPECT_EQ(session->counters().mkt_data_calls, before_calls) << "all Greek columns present: no broker request";

    // Per underlying, ascending.
    const std::vector<std::string> order = {"AAPL", "JPM", "MSFT", "NVDA", "QQQ", "SPY"};
    // An ASSERT, because the loop below reads a row for each name in order.
    ASSERT_EQ(summary.per_symbol.num_rows(), order.size());
    // Collects the portfolio sums from the hand-made figures, not from the table under test, so
    // the totals are checked independently of the rows.
    Expected sum;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Record row = summary.per_symbol.row(i);
        const Expected& e = expected.at(order[i]);
        EXPECT_EQ(row.at("underlying"), Value(order[i]));
        // Scaled Greeks get a tolerance of 1e-9. Exposures are multiplied by a price and are much
        // larger, so rounding weighs more and 1e-6 is used for them.
        EXPECT_NEAR(row.at("delta").number(), e.delta, 1e-9) << order[i];
        EXPECT_NEAR(row.at("gamma").number(), e.gamma, 1e-9) << order[i];
        EXPECT_NEAR(row.at("vega").number(), e.vega, 1e-9) << order[i];
        EXPECT_NEAR(row.at("theta").number(), e.theta, 1e-9) << order[i];
        EXPECT_NEAR(row.at("rho").number(), e.rho, 1e-9) << order[i];
        EXPECT_NEAR(row.at("delta_exposure_net").number(), e.net, 1e-6) << order[i];
        EXPECT_NEAR(row.at("delta_exposure_long").number(), e.lng, 1e-6) << order[i];
        EXPECT_NEAR(row.at("delta_exposure_short").number(), e.shrt, 1e-6) << order[i];
        sum.delta += e.delta;
        sum.theta += e.theta;
        sum.net += e.net;
        sum.gross += e.gross;
    }
    EXPECT_DOUBLE_EQ(expected.at("AAPL").delta, 100.0);
    // The two ways to a negative delta: calls sold and puts bought. Were the sign lost in either
    // place, the row checks above could still agree with a wrong expectation.
    EXPECT_LT(expected.at("NVDA").delta, 0.0);
    EXPECT_LT(expected.at("SPY").delta, 0.0);
    EXPECT_LT(expected.at("SPY").net, 0.0);
    EXPECT_NEAR(summary.totals.at("delta").number(), sum.delta, 1e-9);
    EXPECT_NEAR(summary.totals.at("theta").number(), sum.theta, 1e-9);
    EXPECT_NEAR(summary.totals.at("delta_exposure_net").number(), sum.net, 1e-6);

    // Concentration: largest gross first, shares over the gross total.
    const core::Concentration conc = core::compute_concentration(positions);
    ASSERT_EQ(conc.table.num_rows(), 6u);
    EXPECT_EQ(conc.table.at(0, "underlying"), Value("MSFT"));
    for (std::size_t i = 0; i < conc.table.num_rows(); ++i) {
        // This table is sorted by gross exposure and not by name, so the expected figures are
        // looked up by the underlying found in the row.
        const std::string u = conc.table.at(i, "underlying").text();
        EXPECT_NEAR(conc.table.at(i, "gross_exposure").number(), expected.at(u).gross, 1e-6) << u;
        EXPECT_NEAR(conc.table.at(i, "gross_pct").number(), expected.at(u).gross / sum.gross, 1e-12) << u;
        if (i > 0) {
            EXPECT_GE(conc.table.at(i - 1, "gross_exposure").number(), conc.table.at(i, "gross_exposure").number());
        }
    }
    EXPECT_NEAR(conc.totals.at("gross_total").number(), sum.gross, 1e-6);

    // Preconditions of the chosen limits (see the comment above).
    for (const char* u : {"NVDA", "SPY", "QQQ"}) ASSERT_LT(std::fabs(expected.at(u).delta), 150.0) << u;
    ASSERT_GT(sum.delta, 250.0);
    const double msft_pct = expected.at("MSFT").gross / sum.gross;
    ASSERT_GT(msft_pct, 0.30);
    // The AAPL share must stay under 30 % as well, or a second concentration breach would shift
    // the indices used below.
    ASSERT_LT(expected.at("AAPL").gross / sum.gross, 0.30);

    const RiskLimitConfig config{lib::parse_yaml("delta: {per_symbol: 150, total: 250}\n"
                                                 "theta_min: -1e6\n"
                                                 "concentration: {max_symbol_pct_gross: 0.30}\n"
                                                 "liquidity: {min_open_interest: 100, max_bid_ask_spread_pct: 2.5}\n"),
                                 Yaml::mapping()};
    const auto breaches = RiskEvaluator(config).evaluate(summary.per_symbol, summary.totals, conc.table, positions);
    // One breach each for the per-symbol delta, the total delta, concentration, open interest and
    // spread. The theta floor adds none.
    ASSERT_EQ(breaches.size(), 5u);
    EXPECT_EQ(breaches[0], (RiskBreach{"Delta per-symbol", "MSFT", 200.0, 150.0, "MSFT delta 200.00 exceeds 150"}));
    EXPECT_EQ(breaches[1].metric, "Delta total");
    // Compared with a tolerance, since the calculator may add the rows in another order and differ
    // in the last bits. The detail can be compared as text because it is rounded to two decimals.
    EXPECT_NEAR(breaches[1].value, sum.delta, 1e-9);
    EXPECT_EQ(breaches[1].detail, "Portfolio delta " + lib::format_fixed(sum.delta, 2) + " exceeds 250");
    EXPECT_EQ(breaches[2].metric, "Concentration");
    EXPECT_EQ(breaches[2].symbol, "MSFT");
    // The expected share comes from the hand-made gross values and passes through the library's
    // percent format, so the text does not depend on the simulated prices.
    EXPECT_EQ(breaches[2].detail, "MSFT gross pct " + lib::format_percent(msft_pct, 2) + " exceeds 30.00%");
    EXPECT_EQ(breaches[3], (RiskBreach{"Open interest", option_symbol.at("NVDA"), 50.0, 100.0,
                                       option_symbol.at("NVDA") + " open interest 50.0 < 100"}));
    EXPECT_EQ(breaches[4], (RiskBreach{"Bid/ask spread", option_symbol.at("QQQ"), 3.5, 2.5,
                                       option_symbol.at("QQQ") + " spread 3.5% > 2.5%"}));
    // The report line prints the limit as a number with two decimals, 2.50, where the detail shows
    // 2.5 as it was written.
    EXPECT_EQ(breaches[4].format_for_report(), "Bid/ask spread (" + option_symbol.at("QQQ") + ") 3.50 > 2.50");
}

}  // namespace
