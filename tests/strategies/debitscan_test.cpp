// The vertical debit spread scanner: settings, directional inputs, expiry choice, legs,
// metrics and signals, on the realistic chain and on small hand-made ones.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chain_fixture.hpp"
#include "lib/errors.hpp"
#include "lib/text.hpp"
#include "spread_test_support.hpp"
#include "strategies/debitscan.hpp"

namespace quillon::strategies {
namespace {

using host::MarketState;
using host::strategies::ChainItem;
using host::strategies::RowsItem;
using host::strategies::Setting;
using host::strategies::Settings;
using host::strategies::SignalList;
using host::strategies::TradeSignal;
using lib::Value;
using lib::log::Level;
using namespace spread_test;

const double NaN = std::numeric_limits<double>::quiet_NaN();

std::unique_ptr<VerticalSpreadStrategy> scanner(const Settings& settings = {}) {
    return on_fixture_clock(std::make_unique<VerticalSpreadStrategy>(settings));
}

core::OptionChainSnapshot aapl(std::optional<lib::Record> context = std::nullopt) {
    core::OptionChainSnapshot s = fixture::snapshot(fixture::AAPL);
    s.context = std::move(context);
    return s;
}

SignalList scan(VerticalSpreadStrategy& s, const core::OptionChainSnapshot& snap) {
    return s.on_data({ChainItem::of(snap)});
}

std::vector<std::string> directions(const SignalList& signals) {
    std::vector<std::string> out;
    for (const auto& s : signals) out.push_back(s->direction);
    return out;
}

// ---------------------------------------------------------------------------------------
// Settings and inputs

TEST(VerticalSettings, DefaultsAndConversions) {
    const VerticalSpreadStrategy d;
    EXPECT_EQ(d.spread_width, 5.0);
    EXPECT_EQ(d.min_days_to_expiry, 14);
    EXPECT_EQ(d.max_days_to_expiry, 45);
    EXPECT_EQ(d.preferred_days_to_expiry, 45);
    EXPECT_EQ(d.max_iv_rank, 0.3);
    EXPECT_EQ(d.min_risk_reward_ratio, 1.0);
    EXPECT_EQ(d.bullish_ma_fields, VerticalSpreadStrategy::default_ma_fields());
    EXPECT_EQ(d.bullish_ma_fields.size(), 10u);
    EXPECT_EQ(d.bearish_iv_rank_trigger, 0.5);
    EXPECT_EQ(d.market_state_provider, nullptr);

    EXPECT_EQ(VerticalSpreadStrategy({{"target_days_to_expiry", Value(30)}}).preferred_days_to_expiry, 30);
    EXPECT_EQ(VerticalSpreadStrategy({{"target_days_to_expiry", Value(0)}}).preferred_days_to_expiry, 45);
    EXPECT_EQ(VerticalSpreadStrategy({{"min_days_to_expiry", Value(14.9)}}).min_days_to_expiry, 14);
    EXPECT_EQ(VerticalSpreadStrategy({{"spread_width", Value(10)}}).spread_width, 10.0);

    const VerticalSpreadStrategy ma50({{"bullish_ma_field", Value("ma50")}});
    EXPECT_EQ(ma50.bullish_ma_fields,
              (std::vector<std::string>{"ma50", "moving_average_30", "ma30", "ma_30", "sma30", "sma_30",
                                        "moving_average_50", "ma_50", "sma50", "sma_50"}));
    const VerticalSpreadStrategy custom({{"bullish_ma_field", Value("ema_21")}});
    EXPECT_EQ(custom.bullish_ma_fields.size(), 11u);
    EXPECT_EQ(custom.bullish_ma_fields.front(), "ema_21");
    EXPECT_EQ(VerticalSpreadStrategy({{"bullish_ma_field", Value("")}}).bullish_ma_fields.size(), 10u);
    EXPECT_EQ(VerticalSpreadStrategy({{"bullish_ma_field", Value::none()}}).bullish_ma_fields.size(), 10u);

    // Settings of other scanners reach the base untouched.
    const VerticalSpreadStrategy shared({{"min_credit", Value(0.9)}, {"spread_width", Value(2.5)}});
    EXPECT_TRUE(shared.settings().contains("min_credit"));
    EXPECT_FALSE(shared.settings().contains("spread_width"));
}

TEST(VerticalSettings, WrongKindsAreTypeErrorsNamingTheSetting) {
    const struct {
        const char* name;
        Value value;
    } cases[] = {{"spread_width", Value("5")},       {"min_days_to_expiry", Value("14")},
                 {"target_days_to_expiry", Value("x")}, {"max_iv_rank", Value::none()},
                 {"bullish_ma_field", Value(5)},     {"bearish_iv_rank_trigger", Value("high")},
                 {"market_state_provider", Value(1)}};
    for (const auto& c : cases) {
        try {
            VerticalSpreadStrategy s({{c.name, c.value}});
            ADD_FAILURE() << c.name << " accepted";
        } catch (const lib::TypeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
    }
}

TEST(VerticalInputs, SafeFloat) {
    const struct {
        Value in;
        std::optional<double> want;
    } cases[] = {{Value(2.5), 2.5},         {Value(3), 3.0},           {Value(true), 1.0},
                 {Value(" 0.35 "), 0.35},  {Value("1_000"), 1000.0},  {Value("abc"), std::nullopt},
                 {Value(""), std::nullopt}, {Value::none(), std::nullopt},
                 {Value(lib::make_date(2026, 1, 2)), std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(VerticalSpreadStrategy::_safe_float(c.in), c.want) << lib::to_repr(c.in);
    EXPECT_TRUE(std::isnan(*VerticalSpreadStrategy::_safe_float(Value(NaN))));
    EXPECT_TRUE(std::isnan(*VerticalSpreadStrategy::_safe_float(Value("nan"))));
}

TEST(VerticalInputs, MovingAverageByNameFirstThenSource) {
    const VerticalSpreadStrategy s;
    const auto with = [](std::vector<std::string> names, std::vector<lib::Column> cols) {
        return lib::Table::from_columns(std::move(names), std::move(cols));
    };
    // The snapshot answers only "ma30"; the table has "moving_average_30": the earlier name wins.
    RowsItem item{lib::Record{{"ma30", 101.0}}, {}, std::nullopt};
    auto got = s._resolve_moving_average(ChainItem::of(item), with({"moving_average_30"}, {{Value(), Value(99.5)}}));
    EXPECT_EQ(got.first, 99.5);
    EXPECT_EQ(got.second, "moving_average_30");
    got = s._resolve_moving_average(ChainItem::of(item), lib::Table());
    EXPECT_EQ(got, (std::pair<std::optional<double>, std::optional<std::string>>{101.0, "ma30"}));

    // A column of missing cells is passed over; a present cell that is no number ends the search.
    const RowsItem bare{};
    got = s._resolve_moving_average(ChainItem::of(bare), with({"moving_average_30", "ma30"},
                                                              {{Value(), Value()}, {Value(), Value(88.0)}}));
    EXPECT_EQ(got, (std::pair<std::optional<double>, std::optional<std::string>>{88.0, "ma30"}));
    got = s._resolve_moving_average(ChainItem::of(bare), with({"moving_average_30", "ma30"},
                                                              {{Value("n/a"), Value()}, {Value(), Value(88.0)}}));
    EXPECT_EQ(got, (std::pair<std::optional<double>, std::optional<std::string>>{std::nullopt, "moving_average_30"}));
    got = s._resolve_moving_average(ChainItem::of(bare), lib::Table());
    EXPECT_EQ(got, (std::pair<std::optional<double>, std::optional<std::string>>{}));

    // IV rank: a snapshot text that reads as a number, else the column.
    EXPECT_EQ(s._extract_iv_rank(ChainItem::of(RowsItem{lib::Record{{"iv_rank", "0.42"}}, {}, {}}), lib::Table()), 0.42);
    EXPECT_EQ(s._extract_iv_rank(ChainItem::of(RowsItem{lib::Record{{"iv_rank", "high"}}, {}, {}}),
                                 with({"iv_rank"}, {{Value(), Value(0.2)}})),
              0.2);
    EXPECT_EQ(s._extract_iv_rank(ChainItem::of(bare), with({"iv_rank"}, {{Value(), Value()}})), std::nullopt);
}

TEST(VerticalInputs, DirectionalBias) {
    const VerticalSpreadStrategy s;
    const struct {
        double price;
        std::optional<double> iv, ma;
        DirectionalBias want;
    } cases[] = {
        {100, std::nullopt, std::nullopt, {true, false}},  // no average: bullish only
        {100, std::nullopt, 95.0, {true, false}},
        {100, std::nullopt, 105.0, {false, true}},
        {100, std::nullopt, 100.0, {false, false}},  // equal: neither
        {100, 0.5, std::nullopt, {true, true}},      // the trigger is inclusive
        {100, 0.49, 105.0, {false, true}},
        {100, 0.49, 100.0, {false, false}},
        {100, NaN, 100.0, {false, false}},
        {100, std::nullopt, NaN, {false, false}},
        {100, 0.6, NaN, {false, true}},
    };
    for (const auto& c : cases) {
        const DirectionalBias got = s._evaluate_directional_bias(c.price, c.iv, c.ma);
        EXPECT_EQ(got, c.want) << "iv " << c.iv.value_or(-1) << " ma " << c.ma.value_or(-1);
    }
}

TEST(VerticalInputs, SelectExpiryBoundsPreferenceAndTies) {
    const lib::DateTime now = fixture::NOW;
    const auto at = [](int days, int hours = 6) { return Value(expiry_in(days, hours)); };
    VerticalSpreadStrategy s({{"target_days_to_expiry", Value(30)}});
    // Equally far from 30: the one listed first wins, whatever its date.
    EXPECT_EQ(s._select_expiry({at(32), at(28)}, now)->us, expiry_in(32).us);
    EXPECT_EQ(s._select_expiry({at(28), at(32)}, now)->us, expiry_in(28).us);
    EXPECT_EQ(s._select_expiry({at(40), at(31), at(29)}, now)->us, expiry_in(31).us);

    const VerticalSpreadStrategy d;  // prefers 45 within 14..45
    const lib::DateTime midnight_in_14 = fixture::expiry_after(14);  // 13 days 9 hours: too near
    EXPECT_EQ(d._select_expiry({Value(midnight_in_14)}, now), std::nullopt);
    EXPECT_EQ(d._select_expiry({at(45, 23)}, now)->us, expiry_in(45, 23).us);  // counts 45
    EXPECT_EQ(d._select_expiry({at(46, 0)}, now), std::nullopt);
    EXPECT_EQ(d._select_expiry({at(14, 0), at(20), at(44)}, now)->us, expiry_in(44).us);
    EXPECT_EQ(d._select_expiry({}, now), std::nullopt);

    // A naive element comes back as the same wall clock in UTC; text is read as UTC.
    const auto naive = d._select_expiry({Value(fixture::expiry_after(42))}, now);
    ASSERT_TRUE(naive);
    EXPECT_TRUE(naive->aware);
    EXPECT_EQ(naive->us, fixture::expiry_after(42).us);
    EXPECT_EQ(d._select_expiry({Value("2026-04-13")}, now)->us, fixture::expiry_after(42).us);
    EXPECT_THROW(d._select_expiry({Value("soon")}, now), lib::ValueError);
}

TEST(VerticalInputs, SelectExpiryNeverTakesAPastExpiry) {
    const lib::DateTime now = fixture::NOW;
    const auto at = [](int days, int hours) { return Value(expiry_in(days, hours)); };
    const struct {
        const char* name;
        std::vector<Value> expiries;
        std::optional<lib::DateTime> want;
    } cases[] = {
        {"four hours ago", {at(-1, 20)}, std::nullopt},
        {"two days ago", {at(-2, 0)}, std::nullopt},
        {"a past one nearer the target than a future one", {at(-1, 20), at(3, 0)}, expiry_in(3, 0)},
        {"five hours ahead counts", {at(0, 5)}, expiry_in(0, 5)},
    };
    const VerticalSpreadStrategy s({{"min_days_to_expiry", Value(-5)}, {"target_days_to_expiry", Value(-1)}});
    for (const auto& c : cases) {
        const auto got = s._select_expiry(c.expiries, now);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->us, c.want->us) << c.name;
        }
    }
}

TEST(VerticalInputs, ExtremeTargetDaysDoNotOverflow) {
    const lib::DateTime now = fixture::NOW;
    const std::vector<Value> expiries = {Value(expiry_in(20)), Value(expiry_in(14)), Value(expiry_in(40))};
    const struct {
        std::int64_t target;
        lib::DateTime want;
    } cases[] = {
        {std::numeric_limits<std::int64_t>::min(), expiry_in(14)},
        {std::numeric_limits<std::int64_t>::min() + 1, expiry_in(14)},
        {-100000, expiry_in(14)},
        {std::numeric_limits<std::int64_t>::max(), expiry_in(40)},
    };
    for (const auto& c : cases) {
        const VerticalSpreadStrategy s({{"target_days_to_expiry", Value(c.target)},
                                        {"min_days_to_expiry", Value(std::numeric_limits<std::int64_t>::min())},
                                        {"max_days_to_expiry", Value(std::numeric_limits<std::int64_t>::max())}});
        const auto got = s._select_expiry(expiries, now);
        ASSERT_TRUE(got) << c.target;
        EXPECT_EQ(got->us, c.want.us) << c.target;
    }
}

// ---------------------------------------------------------------------------------------
// The realistic chain

TEST(VerticalScan, NoMovingAverageGivesTheBullCallSpreadAtTheMoney) {
    auto s = scanner();
    lib::log::CaptureSink log;
    const SignalList got = scan(*s, aapl());
    ASSERT_EQ(got.size(), 1u);
    // 41 whole days, the farthest expiry inside 14..45; long 190C at 6.91, short 195C at 4.46.
    const TradeSignal want{"AAPL", fixture::expiry_after(42).to_utc(), 195.0, "CALL", "BULL_CALL_DEBIT_SPREAD",
                           "Bull Call Debit Spread: long 190.00C short 195.00C, DTE 41, net debit 2.45, R/R 1.04"};
    EXPECT_EQ(*got[0], want);
    EXPECT_EQ(s->emitted_signals(), std::vector<TradeSignal>{want});
    EXPECT_EQ(messages(log, Level::info),
              std::vector<std::string>{
                  "Evaluating spreads | symbol=AAPL expiry=2026-04-13 DTE=41 state=unknown iv_rank=n/a MA=n/a:n/a"});
}

TEST(VerticalScan, PriceAgainstTheMovingAverage) {
    // Below the average: the bear put spread only. Long 190P at 6.04, short 185P at 3.78.
    auto s = scanner();
    lib::log::CaptureSink log;
    const SignalList down = scan(*s, aapl(lib::Record{{"ma30", 195.0}, {"iv_rank", 0.25}}));
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(*down[0], (TradeSignal{"AAPL", fixture::expiry_after(42).to_utc(), 185.0, "PUT", "BEAR_PUT_DEBIT_SPREAD",
                                     "Bear Put Debit Spread: long 190.00P short 185.00P, DTE 41, net debit 2.26, "
                                     "R/R 1.21, price < ma30 195.00"}));
    EXPECT_EQ(messages(log, Level::info),
              std::vector<std::string>{"Evaluating spreads | symbol=AAPL expiry=2026-04-13 DTE=41 state=unknown "
                                       "iv_rank=25.00% MA=ma30:195.00"});

    // Above the average: the bull call spread, and the clause says so.
    const SignalList up = scan(*s, aapl(lib::Record{{"moving_average_30", 180.125}}));
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0]->rationale, "Bull Call Debit Spread: long 190.00C short 195.00C, DTE 41, net debit 2.45, R/R 1.04, "
                                "price > moving_average_30 180.12");

    // Above the average, the IV rank at the trigger adds the bear put spread; with the default
    // maximum (0.3 against a trigger of 0.5) the trigger cannot fire: the snapshot is skipped.
    const auto triggered = aapl(lib::Record{{"moving_average_30", 180.125}, {"iv_rank", 0.5}});
    EXPECT_TRUE(scan(*s, triggered).empty());
    EXPECT_EQ(directions(scan(*scanner({{"max_iv_rank", Value(0.6)}}), triggered)),
              (std::vector<std::string>{"BULL_CALL_DEBIT_SPREAD", "BEAR_PUT_DEBIT_SPREAD"}));
}

TEST(VerticalScan, PriceAtTheAverageGivesNothingButTheEvaluationLine) {
    auto s = scanner();
    lib::log::CaptureSink log;
    EXPECT_TRUE(scan(*s, aapl(lib::Record{{"sma_50", 190.0}})).empty());
    EXPECT_EQ(messages(log, Level::info),
              std::vector<std::string>{
                  "Evaluating spreads | symbol=AAPL expiry=2026-04-13 DTE=41 state=unknown iv_rank=n/a MA=sma_50:190.00"});
}

TEST(VerticalScan, IvRankAboveTheMaximumSkipsTheSnapshot) {
    auto s = scanner();
    lib::log::CaptureSink log;
    EXPECT_TRUE(scan(*s, aapl(lib::Record{{"iv_rank", 0.31}})).empty());
    EXPECT_EQ(messages(log, Level::info),
              std::vector<std::string>{"Skipping symbol due to high IV rank | symbol=AAPL iv_rank=31.00% max=30.00%"});
    // Equal is not above; NaN never skips.
    EXPECT_EQ(scan(*s, aapl(lib::Record{{"iv_rank", 0.3}})).size(), 1u);
    EXPECT_EQ(scan(*s, aapl(lib::Record{{"iv_rank", NaN}})).size(), 1u);
}

TEST(VerticalScan, MarketStateGatesEachDirection) {
    // Bullish and bearish at once: the bull call spread comes first, then the bear put.
    const auto both = aapl(lib::Record{{"iv_rank", 0.55}});
    const Settings wide{{"max_iv_rank", Value(0.6)}};
    EXPECT_EQ(directions(scan(*scanner(wide), both)),
              (std::vector<std::string>{"BULL_CALL_DEBIT_SPREAD", "BEAR_PUT_DEBIT_SPREAD"}));

    const struct {
        std::optional<MarketState> state;
        std::vector<std::string> want;
    } cases[] = {{MarketState::BULL, {"BULL_CALL_DEBIT_SPREAD"}},
                 {MarketState::UPTREND, {"BULL_CALL_DEBIT_SPREAD"}},
                 {MarketState::BEAR, {"BEAR_PUT_DEBIT_SPREAD"}},
                 {std::nullopt, {"BULL_CALL_DEBIT_SPREAD", "BEAR_PUT_DEBIT_SPREAD"}}};
    for (const auto& c : cases) {
        auto provider = std::make_shared<FixedProvider>(c.state);
        auto s = scanner(wide);
        s->market_state_provider = provider;
        EXPECT_EQ(directions(scan(*s, both)), c.want);
        EXPECT_EQ(provider->asked, std::vector<std::string>{"AAPL"});  // once per snapshot
    }

    auto s = scanner(wide);
    s->market_state_provider = std::make_shared<FixedProvider>(MarketState::BEAR);
    lib::log::CaptureSink log;
    scan(*s, both);
    EXPECT_EQ(messages(log, Level::info),
              (std::vector<std::string>{
                  "Market state fetched | symbol=AAPL state=BEAR",
                  "Evaluating spreads | symbol=AAPL expiry=2026-04-13 DTE=41 state=BEAR iv_rank=55.00% MA=n/a:n/a",
                  "Skipping spread due to market state | symbol=AAPL state=BEAR required=BULL,UPTREND",
                  "Market state filter passed | symbol=AAPL state=BEAR allowed=BEAR"}));
}

TEST(VerticalScan, AFailingProviderLetsTheTradeThrough) {
    auto s = scanner({{"market_state_provider", Setting(std::make_shared<ThrowingProvider>())}});
    lib::log::CaptureSink log;
    EXPECT_EQ(directions(scan(*s, aapl())), std::vector<std::string>{"BULL_CALL_DEBIT_SPREAD"});
    const auto errors = log.at_level(Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Failed to obtain market state | symbol=AAPL");
    EXPECT_NE(errors[0].exception.find("regime service unreachable"), std::string::npos);
    EXPECT_EQ(messages(log, Level::info).at(0),
              "Evaluating spreads | symbol=AAPL expiry=2026-04-13 DTE=41 state=unknown iv_rank=n/a MA=n/a:n/a");
}

TEST(VerticalScan, NaiveExpiryColumnIsReadAsUtc) {
    // Plain rows keep the fetcher's naive midnight expiries: the chosen (UTC) expiry must
    // still find its rows.
    const auto snap = aapl();
    const RowsItem rows{lib::Record{{"symbol", "AAPL"}, {"underlying_price", snap.underlying_price}}, snap.options,
                        std::nullopt};
    auto s = scanner();
    ASSERT_EQ(s->_to_dataframe(ChainItem::of(rows)).dtype("expiry"), lib::DType::DateTime);
    const SignalList got = s->on_data({ChainItem::of(rows)});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0], *scan(*scanner(), snap)[0]);
}

TEST(VerticalScan, ASnapshotWithoutSymbolIsSkippedAndTheOthersKept) {
    auto snap = aapl();
    std::vector<lib::Record> rows = snap.options;
    for (auto& r : rows) r.erase("symbol");
    const RowsItem anonymous{lib::Record{{"underlying_price", 190.0}}, rows, std::nullopt};
    const auto spy = fixture::snapshot(fixture::SPY);

    auto s = scanner();
    lib::log::CaptureSink log;
    const SignalList got = s->on_data({ChainItem::of(anonymous), ChainItem::of(spy)});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->symbol, "SPY");
    EXPECT_EQ(messages(log, Level::warning),
              std::vector<std::string>{"Skipping snapshot without a symbol | expiry=2026-04-13"});
    EXPECT_EQ(messages(log, Level::info).at(0),
              "Evaluating spreads | symbol=None expiry=2026-04-13 DTE=41 state=unknown iv_rank=n/a MA=n/a:n/a");
}

TEST(VerticalScan, AMissingSymbolInTheFirstRowSkipsTheSnapshot) {
    // The symbol column is there, but the chosen expiry's first row has no symbol: no
    // signal under "nan", and the provider is not asked about it.
    const lib::DateTime e = expiry_in(30);
    for (const Value& missing : {Value(), Value::none(), Value(NaN)}) {
        std::vector<lib::Record> rows = {row(e, 100, "CALL", 3.0, 3.5, 3.2), row(e, 105, "CALL", 1.0, 1.2, 1.1)};
        rows[0].set("symbol", missing);
        auto provider = std::make_shared<FixedProvider>(MarketState::BULL);
        auto s = scanner({{"market_state_provider", Setting(provider)}});
        lib::log::CaptureSink log;
        const SignalList got = s->on_data({ChainItem::of(chain(100.0, rows)), ChainItem::of(aapl())});
        ASSERT_EQ(got.size(), 1u) << lib::to_repr(missing);
        EXPECT_EQ(got[0]->symbol, "AAPL");
        EXPECT_EQ(provider->asked, std::vector<std::string>{"AAPL"});
        EXPECT_EQ(messages(log, Level::warning),
                  std::vector<std::string>{"Skipping snapshot without a symbol | expiry=" +
                                           lib::format_time(e, "%Y-%m-%d")});
    }
}

TEST(VerticalScan, EmitSignalAnswersOfNoneAreLeftOut) {
    struct Dropping : VerticalSpreadStrategy {
        using VerticalSpreadStrategy::VerticalSpreadStrategy;
        std::optional<TradeSignal> emit_signal(TradeSignal s) override {
            if (s.symbol == "SPY") return std::nullopt;
            return VerticalSpreadStrategy::emit_signal(std::move(s));
        }
    } s;
    s.set_clock(std::make_shared<lib::ManualClock>(fixture::NOW));
    const auto snaps = fixture::snapshots();
    const SignalList got = s.on_data(host::strategies::chain_items(snaps));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->symbol, "AAPL");
    EXPECT_EQ(got[1]->symbol, "NVDA");
    EXPECT_TRUE(s.on_data({}).empty());
}

// ---------------------------------------------------------------------------------------
// Boundaries on hand-made chains (calls at 100, 105, 110, 112.5; expiry in 30 days)

RowsItem calls(double price, std::vector<lib::Record> rows) { return chain(price, std::move(rows)); }

TEST(VerticalBoundaries, ShortLegWidthAndRiskReward) {
    const lib::DateTime e = expiry_in(30);
    const auto ladder = [&](double short_bid, double long_ask) {
        return std::vector<lib::Record>{row(e, 112.5, "CALL", 0.2, 0.3, 0.25), row(e, 100, "CALL", 3.0, long_ask, 3.2),
                                        row(e, 110, "CALL", 0.5, 0.6, 0.55), row(e, 105, "CALL", short_bid, 1.2, 1.1)};
    };
    const struct {
        const char* name;
        double width, short_bid, long_ask;
        std::optional<double> short_strike;  // nullopt: no signal
        const char* info;                    // the line after the evaluation line, if any
    } cases[] = {
        {"nearest qualifying strike at exactly the width", 5, 1.0, 3.5, 105.0, nullptr},
        {"width 6 skips 105", 6, 1.0, 1.5, 110.0, nullptr},
        {"width 0: the ATM strike itself, distance 0", 0, 1.0, 3.5, std::nullopt, nullptr},
        {"debit 2.50 over 5: R/R 1.00 passes", 5, 1.0, 3.5, 105.0, nullptr},
        {"debit 2.60: R/R 0.92 fails", 5, 1.0, 3.6, std::nullopt,
         "Skipping spread due to low R/R | symbol=XYZ direction=BULL_CALL_DEBIT_SPREAD R/R=0.92 min=1.00"},
        {"debit equal to the distance: no metrics, no line", 5, 1.0, 6.0, std::nullopt, nullptr},
        {"no width above the top strike", 13, 1.0, 3.5, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        auto s = scanner({{"spread_width", Value(c.width)}});
        lib::log::CaptureSink log;
        const SignalList got = s->on_data({ChainItem::of(calls(101.0, ladder(c.short_bid, c.long_ask)))});
        if (c.short_strike) {
            ASSERT_EQ(got.size(), 1u) << c.name;
            EXPECT_EQ(got[0]->strike, *c.short_strike) << c.name;
            EXPECT_EQ(named_strike(got[0]->rationale, "long"), 100.0) << c.name;
        } else {
            EXPECT_TRUE(got.empty()) << c.name;
        }
        const auto info = messages(log, Level::info);
        ASSERT_GE(info.size(), 1u) << c.name;
        if (c.info) {
            ASSERT_EQ(info.size(), 2u) << c.name;
            EXPECT_EQ(info[1], c.info) << c.name;
        } else {
            EXPECT_EQ(info.size(), 1u) << c.name;
        }
    }
}

TEST(VerticalBoundaries, LegPricesFallBackAlongTheirFields) {
    const lib::DateTime e = expiry_in(30);
    // Long ask 0 with mark 1.20: priced 1.20; short bid 0, mark 0.10.
    auto s = scanner();
    const SignalList got = s->on_data({ChainItem::of(
        calls(100.0, {row(e, 100, "CALL", 1.0, 0.0, 1.20), row(e, 105, "CALL", 0.0, 0.2, 0.10)}))});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0]->rationale.find("net debit 1.10"), std::string::npos) << got[0]->rationale;

    // A short leg without bid, mark or last has no price: nothing, no line.
    lib::log::CaptureSink log;
    EXPECT_TRUE(s->on_data({ChainItem::of(calls(100.0, {row(e, 100, "CALL", 1.0, 1.3, 1.20),
                                                         row(e, 105, "CALL", 0.0, 0.2, 0.0)}))})
                    .empty());
    EXPECT_EQ(log.at_level(Level::info).size(), 1u);  // only the evaluation line
}

TEST(VerticalBoundaries, PriceZeroAndDaysToExpiry) {
    // A price of 0 is not skipped: the lowest strike becomes the ATM leg.
    const lib::DateTime e = expiry_in(20, 5);
    auto s = scanner();
    const SignalList got = s->on_data({ChainItem::of(
        calls(0.0, {row(e, 110, "CALL", 0.5, 0.6, 0.55), row(e, 100, "CALL", 3.0, 3.5, 3.2),
                    row(e, 105, "CALL", 1.0, 1.2, 1.1)}))});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->rationale, "Bull Call Debit Spread: long 100.00C short 105.00C, DTE 20, net debit 2.50, R/R 1.00");

    // With no minimum, an expiry a few hours away is evaluated and shown as DTE 1.
    auto near = scanner({{"min_days_to_expiry", Value(0)}});
    const lib::DateTime soon = expiry_in(0, 5);
    const SignalList today = near->on_data({ChainItem::of(
        calls(100.0, {row(soon, 100, "CALL", 3.0, 3.5, 3.2), row(soon, 105, "CALL", 1.0, 1.2, 1.1)}))});
    ASSERT_EQ(today.size(), 1u);
    EXPECT_NE(today[0]->rationale.find("DTE 1,"), std::string::npos) << today[0]->rationale;
    EXPECT_EQ(today[0]->expiry.us, soon.us);

    // Below a minimum under 0, an expiry already past is never taken (nor shown as DTE 1).
    auto any_day = scanner({{"min_days_to_expiry", Value(-3)}});
    for (const lib::DateTime& past : {expiry_in(-1, 20), expiry_in(-3, 0)}) {
        EXPECT_TRUE(any_day
                        ->on_data({ChainItem::of(calls(
                            100.0, {row(past, 100, "CALL", 3.0, 3.5, 3.2), row(past, 105, "CALL", 1.0, 1.2, 1.1)}))})
                        .empty())
            << lib::iso8601(past);
    }
}

TEST(VerticalBoundaries, MissingColumnsEndTheCall) {
    auto s = scanner();
    const lib::Table no_type = lib::Table::from_columns(
        {"expiry", "strike", "underlying_price"}, {{Value(expiry_in(30))}, {Value(100.0)}, {Value(100.0)}});
    EXPECT_THROW(s->on_data({ChainItem::of(no_type)}), lib::KeyError);
    const lib::Table no_expiry =
        lib::Table::from_columns({"strike", "underlying_price"}, {{Value(100.0)}, {Value(100.0)}});
    EXPECT_THROW(s->on_data({ChainItem::of(no_expiry)}), lib::KeyError);
}

// ---------------------------------------------------------------------------------------
// Invariants over the realistic chain under several settings

TEST(VerticalInvariants, EverySignalIsAWellFormedDebitSpread) {
    const auto snaps = fixture::snapshots();
    std::size_t seen = 0;
    for (double width : {2.5, 5.0, 10.0, 20.0}) {
        for (int target : {0, 20, 30}) {
            auto s = scanner({{"spread_width", Value(width)},
                              {"target_days_to_expiry", Value(target)},
                              {"max_iv_rank", Value(0.9)},
                              {"min_risk_reward_ratio", Value(0.5)}});
            std::vector<core::OptionChainSnapshot> items = snaps;
            for (auto& snap : items) snap.context = lib::Record{{"iv_rank", 0.6}};  // both directions
            for (const auto& sig : s->on_data(host::strategies::chain_items(items))) {
                ++seen;
                const double lng = named_strike(sig->rationale, "long");
                const double shrt = named_strike(sig->rationale, "short");
                EXPECT_EQ(sig->strike, shrt);
                EXPECT_GE(std::abs(shrt - lng), width);
                if (sig->direction == "BULL_CALL_DEBIT_SPREAD") {
                    EXPECT_GT(shrt, lng) << sig->rationale;
                    EXPECT_EQ(sig->option_type, "CALL");
                } else {
                    EXPECT_LT(shrt, lng) << sig->rationale;
                    EXPECT_EQ(sig->option_type, "PUT");
                }
                const std::int64_t days = (sig->expiry.us - fixture::NOW.us) / lib::US_PER_DAY;
                EXPECT_GE(days, 14);
                EXPECT_LE(days, 45);
            }
        }
    }
    EXPECT_GT(seen, 20u);
}

}  // namespace
}  // namespace quillon::strategies
