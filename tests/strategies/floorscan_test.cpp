// The put credit spread scanner: settings, expiry groups and their day bounds, the short
// and long puts, credit and R/R, the market-state skip, on the realistic chain and on small
// hand-made ones.
#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include "lib/errors.hpp"
#include "spread_test_support.hpp"
#include "strategies/floorscan.hpp"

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

// Expected texts hold exact day counts such as DTE 41, so the strategy needs a fixed clock before
// on_data runs; with the real time those counts would change from day to day.
std::unique_ptr<PutCreditSpreadStrategy> scanner(const Settings& settings = {}) {
    return on_fixture_clock(std::make_unique<PutCreditSpreadStrategy>(settings));
}

// Keeps signal order, so callers can compare strikes and order at once. The strike of a signal is
// that of the short put; the long one appears in the rationale text.
std::vector<double> strikes_of(const SignalList& signals) {
    std::vector<double> out;
    for (const auto& s : signals) out.push_back(s->strike);
    return out;
}

TEST(PutCreditSettings, DefaultsAndConversions) {
    const PutCreditSpreadStrategy d;
    EXPECT_EQ(d.spread_width, 5.0);
    EXPECT_EQ(d.min_days_to_expiry, 18);
    EXPECT_EQ(d.max_days_to_expiry, 45);
    EXPECT_EQ(d.min_credit, 0.75);
    EXPECT_EQ(d.short_target_delta, 0.25);
    EXPECT_EQ(d.short_otm_pct, 0.05);
    EXPECT_EQ(d.market_state_provider, nullptr);
    // The vectors are compared element by element, so the order BULL, UPTREND is part of the
    // expected default.
    const std::vector<MarketState> bull_pair{MarketState::BULL, MarketState::UPTREND};
    EXPECT_EQ(d.required_states, bull_pair);

    // Put deltas are negative while the target is held as a magnitude, so -0.25 and 0.25 mean the
    // same setting.
    EXPECT_EQ(PutCreditSpreadStrategy({{"short_target_delta", Value(-0.25)}}).short_target_delta, 0.25);
    // A fractional day count is cut, not rounded: 44.7 becomes 44, where rounding would give 45.
    EXPECT_EQ(PutCreditSpreadStrategy({{"max_days_to_expiry", Value(44.7)}}).max_days_to_expiry, 44);
    // An empty list falls back to the default pair; it does not mean that no state is accepted.
    EXPECT_EQ(PutCreditSpreadStrategy({{"required_states", Setting::list({})}}).required_states, bull_pair);
    // The given order is kept, neither sorted nor put in the order of the defaults.
    EXPECT_EQ(PutCreditSpreadStrategy({{"required_states", Setting::list({Value("BEAR"), Value("BULL")})}})
                  .required_states,
              (std::vector<MarketState>{MarketState::BEAR, MarketState::BULL}));
    // A bare string is taken as a list of one state.
    EXPECT_EQ(PutCreditSpreadStrategy({{"required_states", Value("UPTREND")}}).required_states,
              std::vector<MarketState>{MarketState::UPTREND});
    // A string that names no state is a ValueError, raised by the constructor. A value of the
    // wrong kind, such as the dates further down, is a TypeError instead.
    EXPECT_THROW(PutCreditSpreadStrategy({{"required_states", Value("SIDEWAYS")}}), lib::ValueError);
    // State names in any case, as the command line takes them.
    EXPECT_EQ(PutCreditSpreadStrategy({{"required_states", Setting::list({Value("bear"), Value("Uptrend")})}})
                  .required_states,
              (std::vector<MarketState>{MarketState::BEAR, MarketState::UPTREND}));
    EXPECT_EQ(PutCreditSpreadStrategy({{"required_states", Value("bUlL")}}).required_states,
              std::vector<MarketState>{MarketState::BULL});
    EXPECT_THROW(PutCreditSpreadStrategy({{"required_states", Value("bullish")}}), lib::ValueError);

    // The constructor accepts this key and keeps it readable through settings().
    const PutCreditSpreadStrategy shared({{"bullish_ma_field", Value("ma50")}});
    EXPECT_TRUE(shared.settings().contains("bullish_ma_field"));

    for (const char* name : {"spread_width", "min_days_to_expiry", "min_credit", "short_otm_pct",
                             "market_state_provider", "required_states"}) {
        // A plain EXPECT_THROW would not show the message, and the message must name the offending
        // setting; hence the explicit catch. Another exception type is not caught here and fails
        // the test.
        try {
            PutCreditSpreadStrategy s({{name, Value(lib::make_date(2026, 1, 1))}});
            ADD_FAILURE() << name << " accepted a date";
        } catch (const lib::TypeError& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
}

// ---------------------------------------------------------------------------------------
// The realistic chain

TEST(PutCreditScan, FindsTheSpreadsATraderWould) {
    auto s = scanner();
    const auto snap = fixture::snapshot(fixture::AAPL);
    lib::log::CaptureSink log;
    const SignalList got = s->on_data({ChainItem::of(snap)});
    // 27, 34 and 41 days; AAPL at 190: short the 185 put (|delta| nearest 0.25 among 185/190),
    // long the 180 put.
    ASSERT_EQ(got.size(), 3u);
    // R/R is the credit over what can be lost, width minus credit: 1.38 / (5.00 - 1.38) = 0.38.
    // The expiry is expected in UTC, and got[2] is the farthest of the three because signals come
    // in ascending expiry order.
    EXPECT_EQ(*got[2], (TradeSignal{"AAPL", fixture::expiry_after(42).to_utc(), 185.0, "PUT", "BULL_PUT_CREDIT_SPREAD",
                                    "Bull put spread: short 185.00P long 180.00P credit 1.38 width 5.00 DTE 41 "
                                    "state unknown R/R 0.38"}));
    EXPECT_EQ(got[0]->expiry.us, fixture::expiry_after(28).us);
    EXPECT_EQ(got[1]->expiry.us, fixture::expiry_after(35).us);
    // With no provider configured, a successful scan logs nothing at any level; the state just
    // reads "unknown" in the rationale.
    EXPECT_TRUE(log.entries().empty());
}

TEST(PutCreditScan, MarketStateSkipsTheWholeSnapshot) {
    const auto snaps = fixture::snapshots();
    // Three snapshots with three spreads each give 9 signals. A state outside the required pair
    // drops them all, while a provider that answers nullopt blocks none: unknown is treated as
    // permission, not as a mismatch.
    const struct {
        std::optional<MarketState> state;
        std::size_t signals;
        std::vector<std::string> lines;  // per snapshot, after the fetched line
    } cases[] = {
        {MarketState::BULL, 9, {"Market state filter passed for put credit spread | symbol=SPY state=BULL"}},
        {MarketState::BEAR, 0,
         {"Skipping put credit spread due to market state | symbol=SPY state=BEAR required=BULL,UPTREND"}},
        {std::nullopt, 9, {}},
    };
    for (const auto& c : cases) {
        auto provider = std::make_shared<FixedProvider>(c.state);
        auto s = scanner({{"market_state_provider", Setting(provider)}});
        lib::log::CaptureSink log;
        const SignalList got = s->on_data(host::strategies::chain_items(snaps));
        EXPECT_EQ(got.size(), c.signals);
        // One question per snapshot, in input order. This holds for BEAR too, so skipping one
        // symbol must not end the loop over the others.
        EXPECT_EQ(provider->asked, (std::vector<std::string>{"SPY", "AAPL", "NVDA"}));
        const auto info = messages(log, Level::info);
        ASSERT_GE(info.size(), 1u);
        EXPECT_EQ(info[0], std::string("Market state fetched for put credit spread | symbol=SPY state=") +
                               (c.state ? std::string(host::value(*c.state)) : "unknown"));
        // Takes as many lines after SPY's fetched line as the case lists. For nullopt that is an
        // empty range, and the lines of later symbols are not compared.
        std::vector<std::string> after(info.begin() + 1, info.begin() + 1 + static_cast<long>(c.lines.size()));
        EXPECT_EQ(after, c.lines);
        if (c.state == MarketState::BULL) {
            // The spaces around the state make this match the state field of the rationale, not
            // the BULL inside a longer word.
            EXPECT_NE(got[0]->rationale.find(" state BULL "), std::string::npos) << got[0]->rationale;
        }
    }
}

// An exception from the provider must not escape on_data. It is logged once as an error with its
// exception text, and the scan goes on as if the state were unknown, giving the usual three NVDA
// spreads.
TEST(PutCreditScan, AFailingProviderLetsTheSpreadsThrough) {
    auto s = scanner({{"market_state_provider", Setting(std::make_shared<ThrowingProvider>())}});
    lib::log::CaptureSink log;
    const auto snap = fixture::snapshot(fixture::NVDA);
    EXPECT_EQ(s->on_data({ChainItem::of(snap)}).size(), 3u);
    const auto errors = log.at_level(Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Failed to obtain market state | symbol=NVDA");
    EXPECT_FALSE(errors[0].exception.empty());
}

TEST(PutCreditScan, ASnapshotWithoutSymbolIsSkippedWithoutAskingTheProvider) {
    auto snap = fixture::snapshot(fixture::AAPL);
    // A symbol can also come from the option rows, so it has to be removed there as well as left
    // out of the snapshot record below.
    for (auto& r : snap.options) r.erase("symbol");
    const RowsItem anonymous{lib::Record{{"underlying_price", 190.0}}, snap.options, std::nullopt};
    const auto nvda = fixture::snapshot(fixture::NVDA);
    auto provider = std::make_shared<FixedProvider>(MarketState::BULL);
    auto s = scanner({{"market_state_provider", Setting(provider)}});
    lib::log::CaptureSink log;
    const SignalList got = s->on_data({ChainItem::of(anonymous), ChainItem::of(nvda)});
    EXPECT_EQ(got.size(), 3u);
    for (const auto& sig : got) EXPECT_EQ(sig->symbol, "NVDA");
    // The symbol check comes before the market state lookup, so the provider never sees a request
    // for the anonymous snapshot.
    EXPECT_EQ(provider->asked, std::vector<std::string>{"NVDA"});
    EXPECT_EQ(messages(log, Level::warning),
              std::vector<std::string>{
                  "Skipping put credit spread snapshot without a symbol | underlying_price=190.00"});
}

TEST(PutCreditScan, ExpiriesInAscendingOrderUnderTheFirstRowsSymbol) {
    // Rows of the far expiry first, and a second symbol in later rows.
    std::vector<lib::Record> rows;
    // Rows 0 to 2 are the 90, 95 and 100 puts at 40 days, rows 3 to 5 the same strikes at 20 days.
    // With bid and ask both 2.0 a spread earns nothing until a bid is raised below.
    for (int days : {40, 20}) {
        for (double k : {90.0, 95.0, 100.0}) rows.push_back(row(expiry_in(days), k, "put", 2.0, 2.0, 2.0, -0.25));
    }
    rows[0].set("symbol", "ABC");
    // Row 3 is the first row of the 20-day expiry, the one scanned first. Its signal is still
    // expected under ABC, so the symbol comes from the first row of the whole table and not of the
    // expiry group.
    rows[3].set("symbol", "DEF");
    rows[1].set("bid", 3.0);  // the 95 put at 40 days: credit 1.00 over the 90 put
    rows[4].set("bid", 2.9);  // the 95 put at 20 days: credit 0.90
    auto s = scanner();
    const lib::Table t = lib::Table::from_records(rows);
    const lib::Table with_price = [&] {
        lib::Table x = t;
        // The price travels as a column of the table here, since a bare table has no separate
        // record to hold it.
        x.set_constant("underlying_price", Value(100.0));
        return x;
    }();
    const SignalList got = s->on_data({ChainItem::of(with_price)});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->expiry.us, expiry_in(20).us);
    EXPECT_EQ(got[1]->expiry.us, expiry_in(40).us);
    EXPECT_EQ(got[0]->symbol, "ABC");
    // The bid of 2.9 less the ask of 2.0 gives 0.90, and 0.90 / 4.10 rounds to 0.22. The 95 and
    // 100 puts have the same delta, and the 95 is the one expected to win.
    EXPECT_EQ(got[0]->rationale, "Bull put spread: short 95.00P long 90.00P credit 0.90 width 5.00 DTE 20 state unknown R/R 0.22");
}

// ---------------------------------------------------------------------------------------
// Boundaries on hand-made chains

TEST(PutCreditBoundaries, DayBounds) {
    // Both bounds are inclusive and count whole days: 17 days 23 hours is 17 and falls short of
    // 18, while 45 days 23 hours is 45 and still passes the default maximum. An expiry already
    // past is refused whatever the minimum: cutting "4 hours ago" toward zero would give day 0,
    // and -2 days lies above a minimum of -5.
    const struct {
        const char* name;
        int days, hours;
        std::int64_t min_days;
        std::optional<std::int64_t> dte;  // nullopt: not evaluated
    } cases[] = {
        {"exactly 18 days", 18, 0, 18, 18},
        {"17 days 23 hours", 17, 23, 18, std::nullopt},
        {"45 days 23 hours", 45, 23, 18, 45},
        {"46 days", 46, 0, 18, std::nullopt},
        {"a few hours ahead, no minimum", 0, 5, 0, 0},
        {"already past, no minimum", -1, 20, 0, std::nullopt},  // 4 hours ago
        {"two days past, no minimum", -2, 0, 0, std::nullopt},
        {"two days past, a negative minimum", -2, 0, -5, std::nullopt},
    };
    for (const auto& c : cases) {
        const lib::DateTime e = expiry_in(c.days, c.hours);
        auto s = scanner({{"min_days_to_expiry", Value(c.min_days)}});
        // The credit is 2.0 - 1.0 = 1.00, well over the default minimum of 0.75, so the expiry
        // alone decides whether a signal appears.
        const SignalList got = s->on_data({ChainItem::of(
            chain(100.0, {row(e, 95, "PUT", 2.0, 2.1, 2.05, -0.25), row(e, 90, "PUT", 0.9, 1.0, 0.95, -0.1)}))});
        if (!c.dte) {
            EXPECT_TRUE(got.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.name;
        // The surrounding spaces keep a short number from matching the start of a longer one, such
        // as 4 inside 45.
        EXPECT_NE(got[0]->rationale.find(" DTE " + std::to_string(*c.dte) + " "), std::string::npos)
            << c.name << ": " << got[0]->rationale;
    }
}

TEST(PutCreditBoundaries, ShortPutByDeltaAmongPreferredStrikes) {
    const lib::DateTime e = expiry_in(30);
    // Default settings apply: target delta 0.25 and 5% out of the money. At a price of 100 the
    // preferred strikes therefore run from 95 to 100, both ends included.
    PutCreditSpreadStrategy s;
    const auto puts = [&](std::vector<std::pair<double, std::optional<double>>> legs) {
        std::vector<lib::Record> rows;
        for (const auto& [k, d] : legs) rows.push_back(row(e, k, "PUT", 1.0, 1.1, 1.05, d));
        return lib::Table::from_records(rows);
    };
    // _select_short_put answers with a row index, or nothing when no put qualifies; turning it
    // into a strike keeps the cases below readable.
    const auto strike_of = [&](const lib::Table& t, double price) -> std::optional<double> {
        const auto r = s._select_short_put(t, price);
        if (!r) return std::nullopt;
        return t.at(*r, "strike").number();
    };
    const std::optional<double> none;
    // Preference by strike comes before delta. In the first case 94 and 96 are both 0.05 from the
    // target, but 94 lies under the floor of 95, so 96 wins. In the fourth the 90 put matches 0.25
    // exactly and still loses to the preferred rows, which have no delta and so fall back to the
    // highest strike. Strikes under the floor count only when the preferred range is empty.
    const struct {
        const char* name;
        std::vector<std::pair<double, std::optional<double>>> legs;
        double price;
        std::optional<double> want;
    } cases[] = {
        {"delta nearest 0.25 among 96 and 99", {{90, -0.1}, {94, -0.2}, {96, -0.30}, {99, -0.40}, {101, -0.5}}, 100, 96.0},
        {"no deltas: highest preferred", {{90, none}, {94, none}, {96, none}, {99, none}, {101, none}}, 100, 99.0},
        {"nothing near the price: all below", {{80, -0.05}, {85, -0.1}}, 100, 85.0},
        {"preferred rows without delta: highest preferred", {{90, -0.25}, {96, none}, {99, none}}, 100, 99.0},
        {"at the money counts", {{100, -0.5}}, 100, 100.0},
        {"nothing at or below the price", {{101, -0.5}, {105, -0.6}}, 100, none},
        {"the floor is inclusive", {{95, -0.5}, {90, -0.25}}, 100, 95.0},
    };
    for (const auto& c : cases) EXPECT_EQ(strike_of(puts(c.legs), c.price), c.want) << c.name;

    // Only the rows' own deltas: one without any delta column picks the highest strike.
    const lib::Table bare = lib::Table::from_columns({"strike"}, {{Value(96.0), Value("99"), Value("n/a")}});
    // The strike given as text "99" is read as a number and beats 96, while "n/a" is passed over.
    // The result is the row index 1, not a strike.
    EXPECT_EQ(s._select_short_put(bare, 100.0), 1u);
    const lib::Table text_delta =
        lib::Table::from_columns({"strike", "delta"}, {{Value(96.0), Value(99.0)}, {Value(-0.3), Value("-0.4")}});
    // Deltas are stricter than strikes: a number held as text is an error here, not converted or
    // ignored.
    EXPECT_THROW(s._select_short_put(text_delta, 100.0), lib::TypeError);
}

TEST(PutCreditBoundaries, LongPutAtLeastTheWidthBelow) {
    PutCreditSpreadStrategy s;
    const auto long_of = [&](std::vector<double> strikes) -> std::optional<double> {
        lib::Column c;
        for (double k : strikes) c.push_back(Value(k));
        const lib::Table t = lib::Table::from_columns({"strike"}, {c});
        // The short strike is 96 and the default width 5, so the long put may be at most 91. The
        // highest strike that qualifies wins: 91 before 90, and 94 is too close at 2 below.
        const auto r = s._select_long_put(t, 96.0);
        if (!r) return std::nullopt;
        return t.at(*r, "strike").number();
    };
    EXPECT_EQ(long_of({96, 94, 91, 90}), 91.0);
    EXPECT_EQ(long_of({96, 94, 90}), 90.0);
    EXPECT_EQ(long_of({96, 94, 92}), std::nullopt);
}

TEST(PutCreditBoundaries, CreditWidthAndPrices) {
    const lib::DateTime e = expiry_in(30);
    // Credit is the short bid less the long ask, with the mark standing in for a bid of 0: 1.10 -
    // 0.30 = 0.80. The width is the real distance between strikes, so the 89 put gives 1.20 /
    // (6.00 - 1.20) = 0.25. A credit equal to the width, 6.0 - 1.0 = 5.0, leaves nothing at risk
    // to divide by and yields no signal.
    const struct {
        const char* name;
        double short_bid, short_mark, long_ask, long_mark;
        double long_strike;
        const char* rationale;  // nullptr: no signal
        const char* info;       // the low-credit line, if any
    } cases[] = {
        {"credit at the minimum passes", 1.75, 1.8, 1.0, 1.0, 90,
         "Bull put spread: short 95.00P long 90.00P credit 0.75 width 5.00 DTE 30 state unknown R/R 0.18", nullptr},
        {"credit 0.74", 1.74, 1.8, 1.0, 1.0, 90, nullptr,
         "Skipping put credit spread due to low credit | symbol=XYZ credit=0.74 min=0.75"},
        {"credit 1.20 over 5", 2.2, 2.2, 1.0, 1.0, 90,
         "Bull put spread: short 95.00P long 90.00P credit 1.20 width 5.00 DTE 30 state unknown R/R 0.32", nullptr},
        {"wider than the width", 2.2, 2.2, 1.0, 1.0, 89,
         "Bull put spread: short 95.00P long 89.00P credit 1.20 width 6.00 DTE 30 state unknown R/R 0.25", nullptr},
        {"credit equal to the width", 6.0, 6.0, 1.0, 1.0, 90, nullptr, nullptr},
        {"short bid 0: the mark", 0.0, 1.10, 0.3, 0.3, 90,
         "Bull put spread: short 95.00P long 90.00P credit 0.80 width 5.00 DTE 30 state unknown R/R 0.19", nullptr},
        {"long without any price", 2.0, 2.0, 0.0, 0.0, 90, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto s = scanner();
        lib::log::CaptureSink log;
        const SignalList got = s->on_data({ChainItem::of(chain(
            100.0, {row(e, 95, "PUT", c.short_bid, c.short_mark + 0.1, c.short_mark, -0.25),
                    row(e, c.long_strike, "PUT", c.long_ask / 2, c.long_ask, c.long_mark, -0.1)}))});
        if (c.rationale) {
            ASSERT_EQ(got.size(), 1u) << c.name;
            EXPECT_EQ(got[0]->rationale, c.rationale) << c.name;
            EXPECT_EQ(got[0]->strike, 95.0);
        } else {
            EXPECT_TRUE(got.empty()) << c.name;
        }
        // The full list of info lines is compared, so a low credit is the one skip among these
        // cases that logs at this level; the other two pass silently.
        EXPECT_EQ(messages(log, Level::info), c.info ? std::vector<std::string>{c.info} : std::vector<std::string>{})
            << c.name;
    }
}

TEST(PutCreditBoundaries, SkipsThatAreNoErrors) {
    const lib::DateTime e = expiry_in(30);
    const auto good = std::vector<lib::Record>{row(e, 95, "PUT", 2.0, 2.1, 2.05), row(e, 90, "PUT", 0.9, 1.0, 0.95)};
    auto s = scanner();
    lib::log::CaptureSink log;
    // Shows that the unchanged rows do produce a spread, so each empty result below is due to the
    // single thing altered. These rows carry no deltas, which is no obstacle either.
    EXPECT_EQ(s->on_data({ChainItem::of(chain(100.0, good))}).size(), 1u);
    EXPECT_TRUE(s->on_data({ChainItem::of(chain(0.0, good))}).empty());
    EXPECT_TRUE(s->on_data({ChainItem::of(chain(-5.0, good))}).empty());
    EXPECT_TRUE(s->on_data({ChainItem::of(RowsItem{lib::Record{{"symbol", "XYZ"}}, good, std::nullopt})}).empty());
    std::vector<lib::Record> untyped = good;
    for (auto& r : untyped) r.erase("option_type");
    EXPECT_TRUE(s->on_data({ChainItem::of(chain(100.0, untyped))}).empty());
    std::vector<lib::Record> no_expiry = good;
    for (auto& r : no_expiry) r.erase("expiry");
    EXPECT_TRUE(s->on_data({ChainItem::of(chain(100.0, no_expiry))}).empty());
    EXPECT_TRUE(s->on_data({}).empty());
    // One sink covers all calls so far: a missing or non-positive price, missing columns and empty
    // input are quiet skips, without even a warning.
    EXPECT_TRUE(log.entries().empty());

    // A column of numbers only cannot be upper-cased: the call fails.
    std::vector<lib::Record> numeric = good;
    for (auto& r : numeric) r.set("option_type", 1);
    EXPECT_THROW(s->on_data({ChainItem::of(chain(100.0, numeric))}), lib::TypeError);
}

TEST(PutCreditScan, EmitSignalAnswersOfNoneAreLeftOut) {
    struct Dropping : PutCreditSpreadStrategy {
        using PutCreditSpreadStrategy::PutCreditSpreadStrategy;
        // The middle AAPL expiry, at 34 days, is refused before the base method is reached. The
        // base call is what records a signal, so the refused one is absent both from the result
        // and from emitted_signals().
        std::optional<TradeSignal> emit_signal(TradeSignal s) override {
            if (s.rationale.find("DTE 34") != std::string::npos) return std::nullopt;
            return PutCreditSpreadStrategy::emit_signal(std::move(s));
        }
    } s;
    // The local subclass cannot come from scanner(), which builds the base type, so the clock has
    // to be set by hand before the scan.
    s.set_clock(std::make_shared<lib::ManualClock>(fixture::NOW));
    const auto snap = fixture::snapshot(fixture::AAPL);
    const SignalList got = s.on_data({ChainItem::of(snap)});
    EXPECT_EQ(strikes_of(got), (std::vector<double>{185.0, 185.0}));
    EXPECT_EQ(s.emitted_signals().size(), 2u);
}

// ---------------------------------------------------------------------------------------
// Invariants over the realistic chain under several settings

TEST(PutCreditInvariants, EverySignalIsAWellFormedCreditSpread) {
    const auto snaps = fixture::snapshots();
    std::size_t seen = 0;
    // Twelve combinations of width, delta and distance from the price. The low minimum credit and
    // the range of 0 to 120 days let many spreads through, giving the checks below plenty to work
    // on.
    for (double width : {2.5, 10.0, 25.0}) {
        for (double delta : {0.1, 0.4}) {
            for (double otm : {0.0, 0.15}) {
                auto s = scanner({{"spread_width", Value(width)},
                                  {"short_target_delta", Value(delta)},
                                  {"short_otm_pct", Value(otm)},
                                  {"min_credit", Value(0.05)},
                                  {"min_days_to_expiry", Value(0)},
                                  {"max_days_to_expiry", Value(120)}});
                const SignalList got = s->on_data(host::strategies::chain_items(snaps));
                for (const auto& sig : got) {
                    ++seen;
                    // The signal has a field for the short strike only, so the long one is read
                    // from the rationale; reading both there also checks that text and field
                    // agree.
                    const double shrt = named_strike(sig->rationale, "short");
                    const double lng = named_strike(sig->rationale, "long");
                    // Stays 0 if no snapshot has the signal's symbol, and then the check of the
                    // short strike against the price fails instead of passing unnoticed.
                    double spot = 0;
                    for (const auto& snap : snaps) {
                        if (snap.symbol == sig->symbol) spot = snap.underlying_price;
                    }
                    EXPECT_EQ(sig->strike, shrt);
                    // The width setting is a minimum: where the strike grid has no put at exactly
                    // that distance, a wider spread is valid.
                    EXPECT_LE(lng, shrt - width) << sig->rationale;
                    EXPECT_LE(shrt, spot) << sig->rationale;
                    EXPECT_EQ(sig->option_type, "PUT");
                    EXPECT_GE(sig->expiry.us, fixture::NOW.us);
                }
            }
        }
    }
    // Without this count the loops would pass even if no settings produced a signal.
    EXPECT_GT(seen, 40u);
}

}  // namespace
}  // namespace quillon::strategies
