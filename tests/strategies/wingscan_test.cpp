// The iron condor scanner: settings, the construction of one condor and each reason it is
// turned down, the pass over items, and the realistic chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "chain_fixture.hpp"
#include "host/strategies/base.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "strategies/wingscan.hpp"

namespace quillon::strategies {
namespace {

using host::strategies::ChainItem;
using host::strategies::RowsItem;
using host::strategies::Setting;
using host::strategies::Settings;
using host::strategies::SignalList;
using host::strategies::TradeSignal;
using lib::Value;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const std::string FILTER = "IronCondor filter | reason={reason} symbol={symbol} expiry={expiry} context={context}";

// 2026-04-17, 45 days after the fixture's NOW.
const lib::DateTime EXPIRY = lib::make_datetime(2026, 4, 17).to_utc();
const lib::DateTime LATER = lib::make_datetime(2026, 5, 15).to_utc();

lib::DateTime days_after_now(std::int64_t us) { return lib::DateTime::utc(fixture::NOW.us + us); }

lib::Record option(const std::string& symbol, const lib::DateTime& expiry, Value strike, const char* type, Value bid,
                   Value ask, Value delta) {
    return lib::Record{{"symbol", symbol}, {"expiry", expiry},  {"strike", strike}, {"option_type", type},
                       {"bid", bid},       {"ask", ask},        {"delta", delta}};
}

// One expiry around an underlying of 100 with a 10-wide condor at 90/80 and 110/120:
// credit (short_bid - 0.50) on each side, so 1.0 with the default short bid.
std::vector<lib::Record> condor_rows(const std::string& symbol, const lib::DateTime& expiry, double short_bid = 1.0) {
    return {option(symbol, expiry, 80.0, "PUT", 0.40, 0.50, -0.08),
            option(symbol, expiry, 90.0, "PUT", short_bid, 1.10, -0.16),
            option(symbol, expiry, 100.0, "PUT", 3.00, 3.20, -0.45),
            option(symbol, expiry, 100.0, "CALL", 3.00, 3.20, 0.50),
            option(symbol, expiry, 110.0, "CALL", short_bid, 1.10, 0.16),
            option(symbol, expiry, 120.0, "CALL", 0.40, 0.50, 0.07)};
}

std::vector<lib::Record> reversed(std::vector<lib::Record> rows) {
    std::reverse(rows.begin(), rows.end());
    return rows;
}

RowsItem item(const std::string& symbol, std::vector<lib::Record> rows, Value price = 100.0) {
    return RowsItem{lib::Record{{"symbol", symbol}, {"underlying_price", price}}, std::move(rows), std::nullopt};
}

std::unique_ptr<IronCondorStrategy> scanner(Settings settings = {}) {
    auto s = std::make_unique<IronCondorStrategy>(settings);
    s->set_clock(std::make_shared<lib::ManualClock>(fixture::NOW));
    return s;
}

SignalList run(IronCondorStrategy& s, const std::vector<RowsItem>& items) {
    return s.on_data(host::strategies::chain_items(items));
}

lib::Table side(const std::vector<lib::Record>& rows, const char* type) {
    std::vector<lib::Record> kept;
    for (const auto& r : rows) {
        if (r.at("option_type") == Value(type)) kept.push_back(r);
    }
    return lib::Table::from_records(kept);
}

std::vector<std::string> messages(const lib::log::CaptureSink& cap) {
    std::vector<std::string> out;
    for (const auto& e : cap.entries()) {
        if (e.logger == "quillon.strategies.wingscan") out.push_back(e.message);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Settings

TEST(IronCondorSettings, DefaultsAndNormalisation) {
    const IronCondorStrategy plain;
    EXPECT_EQ(plain.target_delta, 0.16);
    EXPECT_EQ(plain.premium_threshold, 1.0);
    EXPECT_EQ(plain.min_credit_pct, 0.01);
    EXPECT_EQ(plain.max_expiries_per_symbol, 3);
    EXPECT_EQ(plain.delta_tolerance, 0.05);
    EXPECT_EQ(plain.spread_width, 10.0);
    EXPECT_EQ(plain.allowed_symbols,
              (std::set<std::string>{"SPY", "QQQ", "IWM", "NVDA", "AMD", "AAPL", "MSFT", "TSLA"}));

    const IronCondorStrategy odd({{"target_delta", -0.2},
                                  {"delta_tolerance", -1},
                                  {"spread_width", 0.005},
                                  {"max_expiries_per_symbol", 2.7},
                                  {"allowed_symbols", Setting::list({Value("spy"), Value("Qqq"), Value("SPY")})},
                                  {"min_credit", 0.5}});
    EXPECT_EQ(odd.target_delta, 0.2);
    EXPECT_EQ(odd.delta_tolerance, 0.0);
    EXPECT_EQ(odd.spread_width, 0.01);
    EXPECT_EQ(odd.max_expiries_per_symbol, 2);
    EXPECT_EQ(odd.allowed_symbols, (std::set<std::string>{"SPY", "QQQ"}));
    // Another scanner's setting reaches the base untouched, and only it does.
    ASSERT_EQ(odd.settings().size(), 1u);
    EXPECT_EQ(odd.settings().find("min_credit")->value(), Value(0.5));

    EXPECT_EQ(IronCondorStrategy({{"spread_width", 0}}).spread_width, 0.01);
    EXPECT_EQ(IronCondorStrategy({{"allowed_symbols", Setting::list({})}}).allowed_symbols.size(), 8u);
}

TEST(IronCondorSettings, WrongKindsAreRefusedNamingTheSetting) {
    const struct {
        const char* name;
        Setting value;
    } cases[] = {{"premium_threshold", Value("1.0")},
                 {"target_delta", Value::none()},
                 {"max_expiries_per_symbol", Value("3")},
                 {"allowed_symbols", Setting::list({Value("SPY"), Value(1)})}};
    for (const auto& c : cases) {
        try {
            IronCondorStrategy s({{c.name, c.value}});
            ADD_FAILURE() << c.name << " accepted";
        } catch (const lib::TypeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
    }
}

// ---------------------------------------------------------------------------------------
// One condor

TEST(IronCondorBuild, PassingCondorAndItsPayload) {
    lib::log::CaptureSink cap;
    IronCondorStrategy s;
    auto rows = condor_rows("SPY", EXPIRY, 1.25);  // credit 0.75 a side
    const auto r = s._build_condor("SPY", Value(EXPIRY), side(rows, "CALL"), side(rows, "PUT"), 100.0);
    ASSERT_TRUE(r.condor.has_value());
    EXPECT_EQ(r.total_credit, 1.5);
    EXPECT_EQ(r.max_loss, 850.0);
    const auto& c = *r.condor;
    EXPECT_EQ(c.symbol, "SPY");
    EXPECT_TRUE(c.expiry.identical(Value(EXPIRY)));
    EXPECT_EQ(c.short_call.at("strike"), Value(110.0));
    EXPECT_EQ(c.long_call.at("strike"), Value(120.0));
    EXPECT_EQ(c.short_put.at("strike"), Value(90.0));
    EXPECT_EQ(c.long_put.at("strike"), Value(80.0));
    EXPECT_EQ(c.total_credit, 1.5);
    EXPECT_EQ(c.rationale,
              "Iron condor credit 1.50 (1.50%) | target delta \u22480.16 | call delta 0.16 / put delta -0.16 | "
              "2026-04-17 strikes 90.0-80.0 / 110.0-120.0");
    EXPECT_TRUE(messages(cap).empty());
}

TEST(IronCondorBuild, EveryRejectionReasonWithItsLine) {
    const std::string head = "IronCondor filter | reason=";
    const std::string where = " symbol=SPY expiry=2026-04-17T00:00:00+00:00 context=";
    // Each case changes the passing chain (credit 1.0 on 100.0: both minimums met exactly).
    const struct {
        const char* reason;
        std::function<void(std::vector<lib::Record>&, double& price, Settings&)> change;
        const char* context;
    } cases[] = {
        {"insufficient_legs",
         [](auto& rows, double&, Settings&) {
             rows.erase(rows.begin() + 3, rows.begin() + 5);  // one call left
             rows.push_back(option("SPY", EXPIRY, 70.0, "PUT", 0.1, 0.2, -0.03));
             rows.push_back(option("SPY", EXPIRY, 60.0, "PUT", 0.05, 0.1, -0.01));
         },
         "{'calls': 1, 'puts': 5}"},
        {"no_put_candidate",  // no delta column at all: the put side is judged first
         [](auto& rows, double&, Settings&) {
             for (auto& r : rows) r.erase("delta");
         },
         "{'delta_target': -0.16, 'tolerance': 0.05}"},
        {"no_call_candidate",
         [](auto& rows, double&, Settings&) { rows[4].set("delta", 0.30); rows[5].set("delta", "n/a"); },
         "{'delta_target': 0.16, 'tolerance': 0.05}"},
        {"missing_long_put",  // 2e-6 off is no match
         [](auto& rows, double&, Settings&) { rows[0].set("strike", 80.0 + 2e-6); },
         "{'target_strike': 80.0}"},
        {"missing_long_call",
         [](auto& rows, double&, Settings&) { rows[5].set("strike", 125.0); },
         "{'target_strike': 120.0}"},
        {"invalid_strike_order",  // both short legs at 110
         [](auto& rows, double&, Settings&) {
             rows[1].set("strike", 110.0);
             rows[0].set("strike", 100.0);
             rows[2].set("strike", 120.0);
         },
         "{'short_put': 110.0, 'short_call': 110.0}"},
        {"missing_leg_price",  // the bought call has no usable price at all
         [](auto& rows, double&, Settings&) {
             rows[5].set("bid", 0.0);
             rows[5].set("ask", Value::none());
             rows[5].set("mark", NaN);
             rows[5].set("price", -1.0);
         },
         "{'leg': 'long_call', 'strike': 120.0}"},
        {"missing_leg_price",
         [](auto& rows, double&, Settings&) {
             rows[0].set("bid", 0.0);
             rows[0].set("ask", 0.0);
         },
         "{'leg': 'long_put', 'strike': 80.0}"},
        {"credit_below_threshold",
         [](auto&, double&, Settings& s) { s.set("premium_threshold", 1.25); },
         "{'credit': 1.0, 'threshold': 1.25}"},
        {"credit_pct_below_min",
         [](auto&, double& price, Settings&) { price = 200.0; },
         "{'credit_pct': 0.005, 'min_pct': 0.01}"},
    };
    for (const auto& c : cases) {
        auto rows = condor_rows("SPY", EXPIRY);
        double price = 100.0;
        Settings settings;
        c.change(rows, price, settings);
        const IronCondorStrategy s(settings);
        lib::log::CaptureSink cap;
        const auto r = s._build_condor("SPY", Value(EXPIRY), side(rows, "CALL"), side(rows, "PUT"), price);
        EXPECT_FALSE(r.condor.has_value()) << c.reason;
        EXPECT_EQ(r.total_credit, 0.0) << c.reason;
        EXPECT_EQ(r.max_loss, 0.0) << c.reason;
        const auto lines = cap.with_template(FILTER);
        ASSERT_EQ(lines.size(), 1u) << c.reason;
        EXPECT_EQ(lines[0].level, lib::log::Level::debug);
        EXPECT_EQ(lines[0].message, head + c.reason + where + c.context);
    }
}

TEST(IronCondorBuild, LegChoiceEdges) {
    IronCondorStrategy s;
    auto build = [&](const std::vector<lib::Record>& rows, double price = 100.0) {
        return s._build_condor("SPY", Value(EXPIRY), side(rows, "CALL"), side(rows, "PUT"), price);
    };
    {  // the band's edges are inside (computed as -0.16 - 0.05 and so on)
        for (const auto& [put_delta, call_delta] : {std::pair{-0.21, 0.11}, std::pair{-0.11, 0.21}}) {
            auto rows = condor_rows("SPY", EXPIRY);
            rows[1].set("delta", put_delta);
            rows[4].set("delta", call_delta);
            EXPECT_TRUE(build(rows).condor) << put_delta << " " << call_delta;
        }
    }
    {  // equal distance: the lower strike is sold
        const IronCondorStrategy wide({{"target_delta", 0.25},
                                       {"delta_tolerance", 0.25},
                                       {"premium_threshold", 0.5},
                                       {"min_credit_pct", 0.0}});
        auto rows = condor_rows("SPY", EXPIRY);
        rows.push_back(option("SPY", EXPIRY, 70.0, "PUT", 0.2, 0.3, -0.02));
        rows[0].set("strike", 90.0);  // 90 and 80 both 0.125 from the target, 90 first in the table
        rows[0].set("delta", -0.375);
        rows[1].set("strike", 80.0);
        rows[1].set("delta", -0.125);
        const auto r = wide._build_condor("SPY", Value(EXPIRY), side(rows, "CALL"), side(rows, "PUT"), 100.0);
        ASSERT_TRUE(r.condor);
        EXPECT_EQ(r.condor->short_put.at("strike"), Value(80.0));
        EXPECT_EQ(r.condor->long_put.at("strike"), Value(70.0));
    }
    {  // a long strike within 1e-6 matches
        auto rows = condor_rows("SPY", EXPIRY);
        rows[0].set("strike", 80.0 + 5e-7);
        const auto r = build(rows);
        ASSERT_TRUE(r.condor);
        EXPECT_EQ(r.condor->long_put.at("strike"), Value(80.0 + 5e-7));
    }
    {  // deltas as text that reads as a number count; the row carries the number
        auto rows = condor_rows("SPY", EXPIRY);
        rows[1].set("delta", " -0.16 ");
        rows[4].set("delta", "0.16");
        const auto r = build(rows);
        ASSERT_TRUE(r.condor);
        EXPECT_EQ(r.condor->short_put.at("delta"), Value(-0.16));
    }
    {  // a sold leg with a zero bid is priced at its ask
        auto rows = condor_rows("SPY", EXPIRY);
        rows[4].set("bid", 0.0);  // call credit 1.10 - 0.50
        rows[4].set("ask", 1.5);
        const auto r = build(rows);
        ASSERT_TRUE(r.condor);
        EXPECT_EQ(r.total_credit, (1.5 - 0.5) + (1.0 - 0.5));
    }
    {  // width 10 and a credit of 1.25 on 100: maximum loss 875, share 1.25%
        auto rows = condor_rows("SPY", EXPIRY, 1.125);
        const auto r = build(rows);
        ASSERT_TRUE(r.condor);
        EXPECT_EQ(r.max_loss, 875.0);
        EXPECT_NE(r.condor->rationale.find("credit 1.25 (1.25%)"), std::string::npos) << r.condor->rationale;
    }
}

TEST(IronCondorBuild, PriceTakesTheFirstPositiveFieldOfItsOrder) {
    IronCondorStrategy s;
    const struct {
        lib::Record row;
        double bid_first, ask_first;
    } cases[] = {
        {{{"bid", 1.0}, {"ask", 1.2}, {"mark", 1.1}}, 1.0, 1.2},
        {{{"bid", 0.0}, {"ask", 1.2}}, 1.2, 1.2},
        {{{"bid", Value::none()}, {"ask", NaN}, {"mark", 1.1}, {"price", 1.05}}, 1.1, 1.1},
        {{{"bid", -1.0}, {"ask", 0.0}, {"price", "0.95"}}, 0.95, 0.95},
        {{{"mark", 0.0}}, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s._price(c.row, "bid"), c.bid_first);
        EXPECT_EQ(s._price(c.row, "ask"), c.ask_first);
    }
    EXPECT_THROW(s._price(lib::Record{{"bid", "n/a"}}, "bid"), lib::ValueError);
}

// ---------------------------------------------------------------------------------------
// The pass

TEST(IronCondorPass, BestCondorPerSymbolFourLegsInOrder) {
    auto s = scanner();
    lib::log::CaptureSink cap;
    EXPECT_TRUE(run(*s, {}).empty());
    EXPECT_TRUE(messages(cap).empty());

    // SPY: credit 1.0 (ror 1/9), then 2.0 (ror 0.25, kept), then 2.0 again (the earlier
    // stays); QQQ one. SPY keeps its place as the first symbol.
    const auto signals = run(*s, {item("SPY", condor_rows("SPY", EXPIRY, 1.0)),
                                  item("QQQ", reversed(condor_rows("QQQ", EXPIRY, 1.5))),
                                  item("SPY", condor_rows("SPY", LATER, 1.5)),
                                  item("SPY", condor_rows("SPY", EXPIRY, 1.5))});
    ASSERT_EQ(signals.size(), 8u);
    const struct {
        const char* symbol;
        lib::DateTime expiry;
        double strike;
        const char* type;
        const char* direction;
    } want[] = {{"SPY", LATER, 110.0, "CALL", "SHORT_CONDOR_CALL"}, {"SPY", LATER, 120.0, "CALL", "LONG_CONDOR_CALL"},
                {"SPY", LATER, 90.0, "PUT", "SHORT_CONDOR_PUT"},    {"SPY", LATER, 80.0, "PUT", "LONG_CONDOR_PUT"},
                {"QQQ", EXPIRY, 110.0, "CALL", "SHORT_CONDOR_CALL"}, {"QQQ", EXPIRY, 120.0, "CALL", "LONG_CONDOR_CALL"},
                {"QQQ", EXPIRY, 90.0, "PUT", "SHORT_CONDOR_PUT"},    {"QQQ", EXPIRY, 80.0, "PUT", "LONG_CONDOR_PUT"}};
    for (std::size_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(signals[i]) << i;
        const TradeSignal& g = *signals[i];
        EXPECT_EQ(g.symbol, want[i].symbol) << i;
        EXPECT_EQ(g.expiry.us, want[i].expiry.us) << i;
        EXPECT_EQ(g.strike, want[i].strike) << i;
        EXPECT_EQ(g.option_type, want[i].type) << i;
        EXPECT_EQ(g.direction, want[i].direction) << i;
        EXPECT_EQ(g.rationale, signals[i / 4 * 4]->rationale) << i;
    }
    EXPECT_NE(signals[0]->rationale.find("2026-05-15"), std::string::npos);
    EXPECT_EQ(s->emitted_signals().size(), 8u);
}

TEST(IronCondorPass, SymbolCaseAndMissingSymbols) {
    auto s = scanner();
    lib::log::CaptureSink cap;
    // "spy" is allowed as SPY and competes with the SPY item for one condor; the signals
    // carry the symbol as the winning item holds it.
    auto lower = condor_rows("spy", LATER, 1.5);
    lower.insert(lower.begin(), option("spy", EXPIRY, 100.0, "CALL", 1.0, 1.1, 0.5));  // calls only: side line
    std::vector<lib::Record> headless = condor_rows("SPY", EXPIRY, 2.0);
    for (auto& r : headless) r.erase("symbol");
    // A row without a symbol heading an expiry (in strike order) costs only that expiry.
    auto gap = condor_rows("QQQ", EXPIRY, 2.0);
    gap[0].set("symbol", Value::none());
    for (const auto& r : condor_rows("QQQ", LATER, 1.0)) gap.push_back(r);
    const auto signals = run(*s, {item("SPY", condor_rows("SPY", EXPIRY, 1.0)), item("spy", lower),
                                  RowsItem{lib::Record{{"underlying_price", 100.0}}, headless, std::nullopt},
                                  item("QQQ", reversed(gap))});
    ASSERT_EQ(signals.size(), 8u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(signals[i]->symbol, "spy");
    EXPECT_EQ(signals[0]->expiry.us, LATER.us);
    EXPECT_EQ(signals[4]->symbol, "QQQ");
    EXPECT_EQ(signals[4]->expiry.us, LATER.us);

    const auto lines = messages(cap);
    const std::vector<std::string> want = {
        "IronCondor skip expiry: missing option side | symbol=SPY expiry=2026-04-17T00:00:00+00:00 "
        "calls_empty=False puts_empty=True",
        "IronCondor skip snapshot: missing symbol",
        "IronCondor skip expiry: missing symbol | symbol=QQQ expiry=2026-04-17T00:00:00+00:00"};
    EXPECT_EQ(lines, want);
}

TEST(IronCondorPass, SkipsWithTheirLines) {
    auto s = scanner();
    lib::log::CaptureSink cap;
    const std::int64_t day = lib::US_PER_DAY, hour = 3600 * lib::US_PER_SECOND;
    const lib::DateTime short_of_21 = days_after_now(21 * day - hour);
    const lib::DateTime exactly_21 = days_after_now(21 * day);
    auto two_expiries = condor_rows("AAPL", short_of_21);
    for (const auto& r : condor_rows("AAPL", exactly_21)) two_expiries.push_back(r);
    auto lower_case_calls = condor_rows("AAPL", EXPIRY);
    for (auto& r : lower_case_calls) {
        if (r.at("option_type") == Value("CALL")) r.set("option_type", "call");
    }
    auto no_expiry = condor_rows("AAPL", EXPIRY);
    for (auto& r : no_expiry) r.set("expiry", Value::none());

    const auto signals = run(*s, {item("AAPL", {}),
                                  item("GME", condor_rows("GME", EXPIRY)),
                                  item("AAPL", condor_rows("AAPL", EXPIRY), 0.0),
                                  item("AAPL", condor_rows("AAPL", EXPIRY), Value::none()),
                                  item("AAPL", condor_rows("AAPL", EXPIRY), NaN),
                                  item("AAPL", lower_case_calls),
                                  item("AAPL", no_expiry),
                                  item("AAPL", two_expiries)});
    ASSERT_EQ(signals.size(), 4u);
    EXPECT_EQ(signals[0]->expiry.us, exactly_21.us);
    const std::vector<std::string> want = {
        "IronCondor skip snapshot: empty chain",
        "IronCondor skip snapshot: symbol not allowed | symbol=GME",
        "IronCondor skip snapshot: invalid underlying | symbol=AAPL price=0.0",
        "IronCondor skip snapshot: invalid underlying | symbol=AAPL price=None",
        "IronCondor skip snapshot: invalid underlying | symbol=AAPL price=nan",
        "IronCondor skip expiry: missing option side | symbol=AAPL expiry=2026-04-17T00:00:00+00:00 "
        "calls_empty=True puts_empty=False",
        "IronCondor skip expiry: too few days to expiry | symbol=AAPL expiry=" + lib::iso8601(short_of_21)};
    EXPECT_EQ(messages(cap), want);
}

TEST(IronCondorPass, CapCountsOnlyCondorsThatReachTheRanking) {
    // Three expiries: the nearest is turned down (no price for its bought put), then two
    // valid ones, the later with the higher credit.
    const lib::DateTime third = lib::make_datetime(2026, 6, 19).to_utc();
    auto rows = condor_rows("IWM", EXPIRY, 3.0);
    rows[0].set("ask", 0.0);
    rows[0].set("bid", 0.0);
    for (const auto& r : condor_rows("IWM", LATER, 1.0)) rows.push_back(r);
    for (const auto& r : condor_rows("IWM", third, 1.5)) rows.push_back(r);
    const struct {
        std::int64_t cap;
        lib::DateTime kept;
    } cases[] = {{1, LATER}, {2, third}, {0, third}};
    for (const auto& c : cases) {
        auto s = scanner({{"max_expiries_per_symbol", c.cap}});
        const auto signals = run(*s, {item("IWM", rows)});
        ASSERT_EQ(signals.size(), 4u) << c.cap;
        EXPECT_EQ(signals[0]->expiry.us, c.kept.us) << c.cap;
    }
    // Priced at 0.0, the nearest expiry's bought put would have made a credit of 5.5 the best.
    auto s = scanner({{"max_expiries_per_symbol", 0}});
    lib::log::CaptureSink cap;
    run(*s, {item("IWM", rows)});
    EXPECT_EQ(cap.with_template(FILTER).at(0).message,
              "IronCondor filter | reason=missing_leg_price symbol=IWM expiry=2026-04-17T00:00:00+00:00 "
              "context={'leg': 'long_put', 'strike': 80.0}");
}

TEST(IronCondorPass, EachExpiryIsTakenInStrikeOrder) {
    // Two puts equally near the target: the lower strike is sold, wherever it sits in the table.
    auto s = scanner(
        {{"target_delta", 0.25}, {"delta_tolerance", 0.25}, {"premium_threshold", 0.5}, {"min_credit_pct", 0.0}});
    auto rows = condor_rows("SPY", EXPIRY);
    rows.push_back(option("SPY", EXPIRY, 70.0, "PUT", 0.2, 0.3, -0.02));
    rows[0].set("delta", -0.125);
    rows[1].set("delta", -0.375);
    const auto signals = run(*s, {item("SPY", reversed(rows))});
    ASSERT_EQ(signals.size(), 4u);
    EXPECT_EQ(signals[2]->strike, 80.0);
    EXPECT_EQ(signals[3]->strike, 70.0);
}

TEST(IronCondorPass, ErrorsEndTheCall) {
    auto s = scanner();
    auto no_strike = condor_rows("SPY", EXPIRY);
    for (auto& r : no_strike) r.erase("strike");
    EXPECT_THROW(run(*s, {item("SPY", condor_rows("SPY", EXPIRY)), item("SPY", no_strike)}), lib::KeyError);
    auto mixed_strikes = condor_rows("SPY", EXPIRY);
    mixed_strikes[2].set("strike", "100");
    EXPECT_THROW(run(*s, {item("SPY", mixed_strikes)}), lib::TypeError);
    auto bad_quote = condor_rows("SPY", EXPIRY);
    bad_quote[4].set("bid", "soon");
    EXPECT_THROW(run(*s, {item("SPY", bad_quote)}), lib::ValueError);
}

// ---------------------------------------------------------------------------------------
// The realistic chain

TEST(IronCondorChain, FindsTradableCondorsOnTheFixture) {
    auto s = scanner();
    lib::log::CaptureSink cap;
    const auto snaps = fixture::snapshots();
    const auto signals = s->on_data(host::strategies::chain_items(snaps));
    // 10-wide wings on a 500 index cannot collect 1 % of the price: SPY has none.
    ASSERT_EQ(signals.size(), 8u);
    EXPECT_EQ(signals[0]->symbol, "AAPL");
    EXPECT_EQ(signals[4]->symbol, "NVDA");
    EXPECT_EQ(signals[4]->rationale,
              "Iron condor credit 2.13 (1.78%) | target delta \u22480.16 | call delta 0.17 / put delta -0.17 | "
              "2026-04-13 strikes 105.0-95.0 / 140.0-150.0");
    for (const auto& e : cap.with_template(FILTER)) {
        if (e.message.find("symbol=SPY") != std::string::npos) {
            EXPECT_TRUE(e.message.find("reason=credit_pct_below_min") != std::string::npos ||
                        e.message.find("reason=no_call_candidate") != std::string::npos)
                << e.message;
        }
    }
    for (std::size_t i = 0; i < signals.size(); i += 4) {
        const TradeSignal &sc = *signals[i], &lc = *signals[i + 1], &sp = *signals[i + 2], &lp = *signals[i + 3];
        EXPECT_EQ(lc.strike - sc.strike, s->spread_width);
        EXPECT_EQ(sp.strike - lp.strike, s->spread_width);
        for (const TradeSignal* leg : {&lc, &sp, &lp}) {
            EXPECT_EQ(leg->symbol, sc.symbol);
            EXPECT_EQ(leg->expiry.us, sc.expiry.us);
            EXPECT_EQ(leg->rationale, sc.rationale);
        }
        EXPECT_GE(sc.expiry.us - fixture::NOW.us, 21 * lib::US_PER_DAY);
        for (const auto& snap : snaps) {  // the spot lies between the short strikes
            if (snap.symbol == sc.symbol) {
                EXPECT_LT(sp.strike, snap.underlying_price);
                EXPECT_GT(sc.strike, snap.underlying_price);
            }
        }
    }
}

}  // namespace
}  // namespace quillon::strategies
