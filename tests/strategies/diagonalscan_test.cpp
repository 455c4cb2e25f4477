// Poor man's covered call scanner: ideas on the realistic chain, leg filter boundaries,
// pairing, score, ranking, the per-snapshot cap and the signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <limits>

#include "chain_fixture.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "strategies/diagonalscan.hpp"

namespace quillon::strategies {
namespace {

using host::strategies::RowsItem;
using host::strategies::Setting;
using lib::Value;

// Stands for a missing number in the rows below. NaN compares unequal even to itself, so a result
// that should be NaN is tested with std::isnan and not with EXPECT_EQ.
const double NaN = std::numeric_limits<double>::quiet_NaN();
// In microseconds, the unit of the `us` timestamps it is added to.
constexpr std::int64_t HOUR = 3600 * lib::US_PER_SECOND;

// Pins the clock to fixture::NOW, the moment call() counts its expiries from, so the days to
// expiry come out the same on each run.
std::unique_ptr<PoorMansCoveredCallStrategy> scanner(const Settings& settings = {}) {
    auto s = std::make_unique<PoorMansCoveredCallStrategy>(settings);
    s->set_clock(std::make_shared<lib::ManualClock>(fixture::NOW));
    return s;
}

// Keeps the entries of the scanner's own logger, in the order logged. The sink has to exist before
// the scan runs, which is why the tests declare it first.
std::vector<lib::log::Entry> idea_lines(const lib::log::CaptureSink& logs) {
    std::vector<lib::log::Entry> out;
    for (const auto& e : logs.entries()) {
        if (e.logger == "quillon.strategies.diagonalscan") out.push_back(e);
    }
    return out;
}

// A call row `days` whole days (and an hour) after NOW.
lib::Record call(int days, double strike, double delta, double theta, double bid, double ask,
                 Value symbol = Value("XYZ")) {
    // The extra hour keeps a leg of 0 days still ahead of NOW. The row has no days_to_expiry, so
    // the scan has to work it out from the expiry and the clock; leg() below sets that column
    // directly instead.
    return lib::Record{{"symbol", symbol},
                       {"expiry", lib::DateTime::utc(fixture::NOW.us + days * lib::US_PER_DAY + HOUR)},
                       {"strike", strike},
                       {"option_type", "CALL"},
                       {"bid", bid},
                       {"ask", ask},
                       {"mark", (bid + ask) / 2},
                       {"delta", delta},
                       {"theta", theta}};
}

// One LEAPS leg (price 25, strike 80 at an underlying of 100) and the given short legs.
RowsItem pmcc_item(std::vector<lib::Record> shorts, double underlying = 100.0) {
    // The LEAPS goes in first, and tests rely on finding it at options[0] when they change its ask
    // or its symbol.
    RowsItem item{lib::Record{{"symbol", "XYZ"}, {"underlying_price", underlying}}, {}, std::nullopt};
    // Passes the default LEAPS filter: 300 days, strike 80 under the limit of 90, and an extrinsic
    // value of 25 - 20 = 5, which is 0.05 of the underlying.
    item.options.push_back(call(300, 80.0, 0.8, -0.02, 24.5, 25.0));
    for (auto& r : shorts) item.options.push_back(std::move(r));
    return item;
}

TEST(Pmcc, FindsTheIdeasATraderWouldOnTheRealisticChain) {
    lib::log::CaptureSink logs;
    auto pmcc = scanner();
    const auto snaps = fixture::snapshots();
    const SignalList signals = pmcc->on_data(host::strategies::chain_items(snaps));

    // SPY's LEAPS decay more than 0.04 a day at a 500 underlying, so only AAPL and NVDA give
    // ideas: five each, two signals per idea, the snapshots in input order.
    ASSERT_EQ(signals.size(), 20u);
    // Signals come in pairs, the LEAPS at the even index and its short call at the odd one. Five
    // ideas make ten signals, so AAPL fills indexes 0 to 9 and NVDA 10 to 19.
    for (std::size_t i = 0; i < signals.size(); ++i) {
        ASSERT_TRUE(signals[i].has_value());
        EXPECT_EQ(signals[i]->symbol, i < 10 ? "AAPL" : "NVDA");
        EXPECT_EQ(signals[i]->direction, i % 2 == 0 ? "LONG_PMCC_LEAPS" : "SHORT_PMCC_CALL");
        EXPECT_EQ(signals[i]->option_type, "CALL");
    }
    // Best AAPL idea: buy the Nov-2026 170 call at its ask, sell the late-April 200 call at
    // its bid: 3.76 against 28.20, 13.33 % on capital, 55 days to the short expiry.
    const TradeSignal& leaps = *signals[0];
    // The net debit is the LEAPS ask less the credit, so an ask of about 31.96 less 3.76 gives
    // 28.20. The return is 3.76 / 28.20 = 13.33 %, and it is annualised by plain scaling, not
    // compounding: 13.33 % * 365 / 55 = 88.48 %.
    const TradeSignal& short_call = *signals[1];
    EXPECT_EQ(lib::iso8601(leaps.expiry), "2026-11-27T00:00:00+00:00");
    EXPECT_EQ(leaps.strike, 170.0);
    EXPECT_EQ(lib::iso8601(short_call.expiry), "2026-04-27T00:00:00+00:00");
    EXPECT_EQ(short_call.strike, 200.0);
    const std::string rationale =
        "PMCC idea | net_debit=28.20 credit=3.76 ROI=13.33% annualized=88.48% underlying=190.00 "
        "LEAPS \u0394=0.77 \u0398=-0.04 SHORT \u0394=0.34 \u0398=-0.07";
    // Both legs carry the same text, so either signal alone explains the whole idea.
    EXPECT_EQ(leaps.rationale, rationale);
    EXPECT_EQ(short_call.rationale, rationale);
    EXPECT_EQ(signals[10]->strike, 105.0);  // NVDA's best LEAPS
    EXPECT_EQ(signals[11]->strike, 130.0);

    const auto lines = idea_lines(logs);
    // One line is logged per idea, against two signals. The line adds what the rationale leaves
    // out: the rank, the symbol, and the expiry and strike of both legs.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0].level, lib::log::Level::info);
    EXPECT_EQ(lines[0].message,
              "PMCC idea rank=1 symbol=AAPL net_debit=28.20 credit=3.76 ROI=13.33% annualized=88.48% "
              "underlying=190.00 LEAPS expiry=2026-11-27 strike=170.00 \u0394=0.77 \u0398=-0.04 SHORT "
              "expiry=2026-04-27 strike=200.00 \u0394=0.34 \u0398=-0.07");
    EXPECT_EQ(pmcc->emitted_signals().size(), 20u);

    // Looser theta and return limits let SPY in.
    auto loose = scanner({{"leaps_max_theta_abs", 0.2}, {"min_return_on_capital", 0.02}});
    const auto spy = fixture::snapshot(fixture::SPY);
    EXPECT_FALSE(loose->on_data({host::strategies::ChainItem::of(spy)}).empty());
}

TEST(Pmcc, EveryIdeaOnTheRealisticChainKeepsTheInvariants) {
    lib::log::CaptureSink logs;
    // The cap is set far above the number of pairs so that none is cut off. Otherwise a low-ranked
    // pair, such as one with the zero-bid leg, might not show up among the signals.
    auto pmcc = scanner({{"max_trade_ideas", 100000}});
    const auto snaps = fixture::snapshots();
    const SignalList signals = pmcc->on_data(host::strategies::chain_items(snaps));
    ASSERT_GT(signals.size(), 100u);
    // Two entries are enough because with the default limits SPY gives no ideas; the lookup below
    // treats a symbol other than AAPL as NVDA.
    const double spot_of[] = {fixture::AAPL.spot, fixture::NVDA.spot};
    bool zero_bid_leg_seen = false;
    for (std::size_t i = 0; i + 1 < signals.size(); i += 2) {
        const TradeSignal& l = *signals[i];
        const TradeSignal& s = *signals[i + 1];
        const double spot = spot_of[l.symbol == "AAPL" ? 0 : 1];
        // The short leg must expire strictly before the LEAPS, while equal strikes are allowed.
        EXPECT_LT(s.expiry.us, l.expiry.us);
        EXPECT_GE(s.strike, l.strike);
        // These are the default strike limits, 10 % below and 5 % above the spot. For AAPL at 190
        // they are 171 and 199.5, so the 170 and 200 strikes of the best idea both fit.
        EXPECT_LE(l.strike, spot * 0.9);
        EXPECT_GE(s.strike, spot * 1.05);
        // Days are counted between calendar dates, not as elapsed 24-hour periods, so the time of
        // day of NOW does not shift the 240-day limit.
        EXPECT_GE(lib::date_of(l.expiry).days - lib::date_of(fixture::NOW).days, 240);
        // The NVDA LEAPS whose delta is NaN never passes the delta test.
        EXPECT_FALSE(l.symbol == "NVDA" && l.strike == fixture::QUIRK_NAN_DELTA_STRIKE &&
                     l.expiry.us == fixture::expiry_after(fixture::QUIRK_NAN_DELTA_DAYS).us);
        if (s.symbol == "AAPL" && s.strike == fixture::QUIRK_ZERO_BID_STRIKE &&
            s.expiry.us == fixture::expiry_after(fixture::QUIRK_ZERO_BID_DAYS).us)
            zero_bid_leg_seen = true;
    }
    EXPECT_TRUE(zero_bid_leg_seen);
    // The zero-bid short leg is priced at its mark.
    double mark = 0;
    for (const auto& row : fixture::snapshot(fixture::AAPL).options) {
        if (row.at("option_type") == Value("CALL") && row.at("strike") == Value(fixture::QUIRK_ZERO_BID_STRIKE) &&
            row.at("expiry").datetime().us == fixture::expiry_after(fixture::QUIRK_ZERO_BID_DAYS).us)
            mark = row.at("mark").number();
    }
    // Makes sure the row was found and has a usable mark; if the loop had matched nothing, the
    // search below would look for a credit of 0.00.
    ASSERT_GT(mark, 0.0);
    bool priced_at_mark = false;
    for (const auto& e : idea_lines(logs)) {
        // The same short leg is paired with several LEAPS and so may appear in many lines; one
        // line with the mark as its credit is enough.
        if (e.message.find("SHORT expiry=2026-04-13 strike=200.00") != std::string::npos)
            priced_at_mark = priced_at_mark || e.message.find("credit=" + lib::format_fixed(mark, 2) + " ") != std::string::npos;
    }
    EXPECT_TRUE(priced_at_mark);
}

lib::Table legs_table(const std::vector<lib::Record>& rows) { return lib::Table::from_records(rows); }

// Builds a row as the filters receive it, with days_to_expiry already filled in, so the boundary
// tests need neither an expiry nor the clock. Prices are given in the order ask, mark, bid, the
// order in which a long leg tries them.
lib::Record leg(double days, double strike, Value delta, Value theta, double ask, double mark, double bid) {
    return lib::Record{{"days_to_expiry", days}, {"strike", strike}, {"delta", delta}, {"theta", theta},
                       {"ask", ask},             {"mark", mark},     {"bid", bid}};
}

// Each row moves one property to its limit or just past it, and the limits themselves pass. Delta
// and theta are judged by magnitude. The extrinsic share is taken of the underlying, not of the
// option price: at 55 it is (55 - 20) / 100 = 0.35 and passes, at 56 it is 0.36 and fails. Only
// too much extrinsic value is refused, so a price of 15 under an intrinsic value of 20 still
// passes.
TEST(Pmcc, LeapsFilterBoundaries) {
    // Underlying 100; the base row passes with defaults (extrinsic 25 - 20 = 5).
    const struct {
        const char* name;
        lib::Record row;
        bool passes;
    } cases[] = {
        {"240 days", leg(240, 80, 0.8, -0.02, 25, 24.5, 24), true},
        {"239 days", leg(239, 80, 0.8, -0.02, 25, 24.5, 24), false},
        {"strike 90", leg(300, 90, 0.8, -0.02, 12, 11.5, 11), true},
        {"strike 90.5", leg(300, 90.5, 0.8, -0.02, 12, 11.5, 11), false},
        {"delta 0.7", leg(300, 80, 0.7, -0.02, 25, 24.5, 24), true},
        {"delta -0.75", leg(300, 80, -0.75, -0.02, 25, 24.5, 24), true},
        {"delta 0.69", leg(300, 80, 0.69, -0.02, 25, 24.5, 24), false},
        {"missing delta", leg(300, 80, NaN, -0.02, 25, 24.5, 24), false},
        {"theta -0.04", leg(300, 80, 0.8, -0.04, 25, 24.5, 24), true},
        {"theta -0.05", leg(300, 80, 0.8, -0.05, 25, 24.5, 24), false},
        {"missing theta", leg(300, 80, 0.8, NaN, 25, 24.5, 24), false},
        {"extrinsic share exactly 0.35", leg(300, 80, 0.8, -0.02, 55, 54, 53), true},
        {"extrinsic share 0.36", leg(300, 80, 0.8, -0.02, 56, 55, 54), false},
        {"priced below intrinsic", leg(300, 80, 0.8, -0.02, 15, 15, 15), true},
        {"no price at all", leg(300, 80, 0.8, -0.02, 0, 0, -1), false},
    };
    auto pmcc = scanner();
    for (const auto& c : cases) {
        // Each table holds a single row, so the row count is itself the pass or fail answer.
        EXPECT_EQ(pmcc->_filter_leaps(legs_table({c.row}), 100.0).num_rows(), c.passes ? 1u : 0u) << c.name;
    }
    // A zero or negative threshold lets a missing delta through; without a theta column no
    // row is tested for theta.
    auto any_delta = scanner({{"leaps_delta_threshold", 0}});
    EXPECT_EQ(any_delta->_filter_leaps(legs_table({leg(300, 80, NaN, -0.02, 25, 24.5, 24)}), 100.0).num_rows(), 1u);
    // A theta of -0.9 is far beyond the 0.04 limit, so the row can pass only because the column is
    // gone.
    lib::Table no_theta = legs_table({leg(300, 80, 0.8, -0.9, 25, 24.5, 24)});
    no_theta.drop_column("theta");
    EXPECT_EQ(pmcc->_filter_leaps(no_theta, 100.0).num_rows(), 1u);
    // A minimum below 0 never lets an expired leg through.
    auto any_days = scanner({{"leaps_min_days", -5}});
    // Both 0 and -1 days are above the minimum of -5, so the difference between the two results
    // comes from the separate rule that a leg must not have expired.
    EXPECT_EQ(any_days->_filter_leaps(legs_table({leg(0, 80, 0.8, -0.02, 25, 24.5, 24)}), 100.0).num_rows(), 1u);
    EXPECT_EQ(any_days->_filter_leaps(legs_table({leg(-1, 80, 0.8, -0.02, 25, 24.5, 24)}), 100.0).num_rows(), 0u);
}

// By default the short leg needs 21 to 60 days, a strike of at least 105 at an underlying of 100,
// a delta magnitude of 0.2 to 0.45 and a theta magnitude of at least 0.04, all ends included. A
// missing delta or theta passes only once the lower limit is 0. A day range whose minimum is above
// its maximum matches nothing and raises no error.
TEST(Pmcc, ShortFilterBoundaries) {
    const struct {
        const char* name;
        lib::Record row;
        bool passes;
        Settings settings;
    } cases[] = {
        {"21 days", leg(21, 110, 0.3, -0.05, 1.1, 1.05, 1.0), true, {}},
        {"60 days", leg(60, 110, 0.3, -0.05, 1.1, 1.05, 1.0), true, {}},
        {"20 days", leg(20, 110, 0.3, -0.05, 1.1, 1.05, 1.0), false, {}},
        {"61 days", leg(61, 110, 0.3, -0.05, 1.1, 1.05, 1.0), false, {}},
        {"strike 105", leg(30, 105, 0.3, -0.05, 1.1, 1.05, 1.0), true, {}},
        {"strike 104.5", leg(30, 104.5, 0.3, -0.05, 1.1, 1.05, 1.0), false, {}},
        {"delta 0.2", leg(30, 110, 0.2, -0.05, 1.1, 1.05, 1.0), true, {}},
        {"delta 0.45", leg(30, 110, 0.45, -0.05, 1.1, 1.05, 1.0), true, {}},
        {"delta -0.3", leg(30, 110, -0.3, -0.05, 1.1, 1.05, 1.0), true, {}},
        {"delta 0.46", leg(30, 110, 0.46, -0.05, 1.1, 1.05, 1.0), false, {}},
        {"missing delta", leg(30, 110, NaN, -0.05, 1.1, 1.05, 1.0), false, {}},
        {"missing delta, band from 0", leg(30, 110, NaN, -0.05, 1.1, 1.05, 1.0), true,
         {{"short_delta_range", Setting::list({Value(0), Value(0.45)})}}},
        {"theta -0.04", leg(30, 110, 0.3, -0.04, 1.1, 1.05, 1.0), true, {}},
        {"theta -0.03", leg(30, 110, 0.3, -0.03, 1.1, 1.05, 1.0), false, {}},
        {"missing theta", leg(30, 110, 0.3, NaN, 1.1, 1.05, 1.0), false, {}},
        {"missing theta, no minimum", leg(30, 110, 0.3, NaN, 1.1, 1.05, 1.0), true, {{"short_min_theta_abs", 0}}},
        {"zero bid priced at the mark", leg(30, 110, 0.3, -0.05, 1.1, 1.05, 0.0), true, {}},
        {"no price", leg(30, 110, 0.3, -0.05, 0.0, 0.0, 0.0), false, {}},
        {"min days above max days", leg(30, 110, 0.3, -0.05, 1.1, 1.05, 1.0), false,
         {{"short_min_days", 50}, {"short_max_days", 40}}},
        {"0 days, a minimum below 0", leg(0, 110, 0.3, -0.05, 1.1, 1.05, 1.0), true, {{"short_min_days", -5}}},
        {"already past, a minimum below 0", leg(-1, 110, 0.3, -0.05, 1.1, 1.05, 1.0), false, {{"short_min_days", -5}}},
    };
    for (const auto& c : cases) {
        // Settings differ from case to case, so each gets a scanner of its own.
        EXPECT_EQ(scanner(c.settings)->_filter_short_calls(legs_table({c.row}), 100.0).num_rows(), c.passes ? 1u : 0u)
            << c.name;
    }
}

TEST(Pmcc, FiltersAddTheirColumnsKeepLabelsAndLeaveTheInputAlone) {
    // Rows 0 and 2 are LEAPS and row 3 is a valid short leg. Row 1 matches neither filter, since
    // 10 days is too short for both, which leaves gaps in the labels of the results.
    lib::Table calls = legs_table({leg(300, 70, 0.9, -0.01, 0, 31.0, 30.5), leg(10, 110, 0.3, -0.05, 1.1, 1.0, 0.0),
                                   leg(300, 80, 0.8, -0.02, 25, 24.5, 24), leg(30, 110, 0.3, -0.05, 1.1, 1.0, 0.0)});
    // The input already has a price column with an impossible value, which shows that the filters
    // compute the price afresh and do not trust one they find.
    calls.set_column("price", {Value(-1.0), Value(-1.0), Value(-1.0), Value(-1.0)});
    const lib::Table before = calls;
    auto pmcc = scanner();
    const lib::Table leaps = pmcc->_filter_leaps(calls, 100.0);
    // The labels are the row positions in the input. A filter that renumbered its rows would give
    // 0 and 1 here.
    EXPECT_EQ(leaps.index(), (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(leaps.columns().back(), "extrinsic");
    EXPECT_EQ(leaps.column("price"), (lib::Column{Value(31.0), Value(25.0)}));  // ask 0 falls back to the mark
    EXPECT_EQ(leaps.column("intrinsic"), (lib::Column{Value(30.0), Value(20.0)}));
    // Row 0 gives 31 - (100 - 70) = 1 and row 2 gives 25 - (100 - 80) = 5.
    EXPECT_EQ(leaps.column("extrinsic"), (lib::Column{Value(1.0), Value(5.0)}));
    const lib::Table shorts = pmcc->_filter_short_calls(calls, 100.0);
    EXPECT_EQ(shorts.index(), (std::vector<std::int64_t>{3}));
    // The 0 here is a position in the result, whose only row has the label 3.
    EXPECT_EQ(shorts.at(0, "price"), Value(1.0));  // bid 0 falls back to the mark
    EXPECT_FALSE(shorts.has_column("intrinsic"));
    // The filters must work on a copy: the scan runs both on the same calls table, so a column
    // changed by the first would reach the second.
    EXPECT_TRUE(calls == before);
}

TEST(Pmcc, LegPriceRule) {
    const lib::Table t = lib::Table::from_records({lib::Record{{"ask", 0.0}, {"mark", 4.35}, {"bid", 4.10}},
                                                   lib::Record{{"ask", 0.0}, {"mark", 0.0}, {"bid", 2.0}},
                                                   lib::Record{{"ask", 3.0}, {"mid", "x"}, {"bid", 0.0}}});
    // A LegRow points into the table and holds no copy of the row, so the table has to outlive it.
    const LegRow r0{&t, 0}, r1{&t, 1}, r2{&t, 2};
    // A long leg tries the ask first and a short leg the bid; a price of 0 counts as absent and
    // the next one is tried. Row 1 has neither ask nor mark, so even the long leg ends at the bid
    // of 2.0.
    EXPECT_EQ(PoorMansCoveredCallStrategy::_option_price_long(r0), 4.35);
    EXPECT_EQ(PoorMansCoveredCallStrategy::_option_price_short(r0), 4.10);
    EXPECT_EQ(PoorMansCoveredCallStrategy::_option_price_long(r1), 2.0);
    EXPECT_EQ(PoorMansCoveredCallStrategy::_option_price_short(r1), 2.0);
    // The preference is matched exactly: "ASK" in capitals is not taken as the ask, and it gives
    // the bid just as "mid", "bid" and the default do.
    for (const char* prefer : {"ASK", "mid", "bid"}) EXPECT_EQ(PoorMansCoveredCallStrategy::_option_price(r0, prefer), 4.10);
    EXPECT_EQ(PoorMansCoveredCallStrategy::_option_price(r0), 4.10);
    // The text in mid does no harm here because the ask of 3.0 settles the price before mid is
    // read. The short leg has a bid of 0, goes on to mid and fails there.
    EXPECT_EQ(PoorMansCoveredCallStrategy::_option_price_long(r2), 3.0);
    EXPECT_THROW(PoorMansCoveredCallStrategy::_option_price_short(r2), lib::ValueError);  // mid is no number
}

TEST(Pmcc, ConstructorConvertsAndNormalises) {
    const struct {
        Setting range;
        std::pair<double, double> want;
    } ranges[] = {{Setting::list({Value(0.45), Value(-0.2)}), {0.2, 0.45}},
                  {Setting::list({Value(-0.2), Value(-0.45)}), {0.2, 0.45}},
                  {Setting::list({Value(-0.3), Value(0.1)}), {0.1, 0.3}}};
    // The signs are dropped first and the ends sorted afterwards. The other way round, -0.3 and
    // 0.1 would already be in order and become 0.3 and 0.1, a band that no delta can fall into.
    for (const auto& c : ranges) EXPECT_EQ(scanner({{"short_delta_range", c.range}})->short_delta_range, c.want);

    // Negative theta limits become magnitudes, 240.9 days is cut to 240 and not rounded, and true
    // counts as 1.
    auto p = scanner({{"leaps_max_theta_abs", -0.05}, {"short_min_theta_abs", -0.06}, {"leaps_min_days", 240.9},
                      {"max_trade_ideas", true}, {"leaps_delta_threshold", 1}, {"short_otm_pct", -0.1},
                      {"iron_wings", 3}});
    EXPECT_EQ(p->leaps_max_theta_abs, 0.05);
    EXPECT_EQ(p->short_min_theta_abs, 0.06);
    EXPECT_EQ(p->leaps_min_days, 240);
    EXPECT_EQ(p->max_trade_ideas, 1);
    EXPECT_EQ(p->leaps_delta_threshold, 1.0);
    EXPECT_EQ(p->short_otm_pct, -0.1);  // nothing else is corrected
    // A name the strategy does not know stays in settings(), while a known one is taken out and
    // kept in its field.
    EXPECT_TRUE(p->settings().contains("iron_wings"));
    EXPECT_FALSE(p->settings().contains("leaps_min_days"));

    auto d = scanner();
    EXPECT_EQ(d->leaps_min_days, 240);
    EXPECT_EQ(d->short_delta_range, (std::pair{0.2, 0.45}));
    EXPECT_EQ(d->max_trade_ideas, 5);

    // Text is refused even when it reads as a number, and a delta range must have exactly two
    // ends. NaN is a number but has no integer value, hence the different error for it.
    EXPECT_THROW(scanner({{"leaps_min_days", "240"}}), lib::TypeError);
    EXPECT_THROW(scanner({{"min_return_on_capital", "0.1"}}), lib::TypeError);
    EXPECT_THROW(scanner({{"short_delta_range", Setting::list({Value(0.2)})}}), lib::TypeError);
    EXPECT_THROW(scanner({{"short_delta_range", Setting::list({Value(0.1), Value(0.2), Value(0.3)})}}), lib::TypeError);
    EXPECT_THROW(scanner({{"max_trade_ideas", NaN}}), lib::ValueError);
}

TEST(Pmcc, Score) {
    // The expected value is the return times the ratio of the thetas times a bonus for the delta
    // gap: 0.0952381 * (1.06 / 1.02) * (1 + 0.82 - 0.30) = 0.1504388.
    EXPECT_NEAR(PoorMansCoveredCallStrategy::_compute_score(1.60 / 16.80, -0.02, -0.06, 0.82, 0.30), 0.1504388, 1e-7);
    // The delta gap is negative here, 0.3 - 0.5, and counts as 0, so it does not lower the score.
    // With 0.8 and 0.3 the gap of 0.5 turns 0.1 into 0.15.
    EXPECT_DOUBLE_EQ(PoorMansCoveredCallStrategy::_compute_score(0.1, 0, 0, 0.3, 0.5), 0.1);
    EXPECT_DOUBLE_EQ(PoorMansCoveredCallStrategy::_compute_score(0.1, 0, 0, 0.8, 0.3), 0.15);
    EXPECT_GT(PoorMansCoveredCallStrategy::_compute_score(0.1, -0.01, -0.05, 0.8, 0.3), 0.15);
    EXPECT_LT(PoorMansCoveredCallStrategy::_compute_score(0.1, -0.05, -0.01, 0.8, 0.3), 0.15);
    // A missing delta only loses the bonus, but a missing theta makes the whole score NaN. That is
    // why the ranking needs a rule for NaN scores.
    EXPECT_DOUBLE_EQ(PoorMansCoveredCallStrategy::_compute_score(0.1, 0, 0, NaN, 0.3), 0.1);
    EXPECT_TRUE(std::isnan(PoorMansCoveredCallStrategy::_compute_score(0.1, NaN, 0, 0.8, 0.3)));
}

TEST(Pmcc, RankingIsStableScoreThenRocAndNaNScoresLast) {
    auto cand = [](const char* tag, double score, double roc) {
        PmccCandidate c;
        c.symbol = tag;
        c.score = score;
        c.roc = roc;
        return c;
    };
    // The order is by higher score, then higher return, then the order given: b and e tie fully
    // and stay as they came, and c passes a and d on return. Between NaN scores the return is not
    // compared, so nan1 stays ahead of nan2 despite 0.5 against 0.9.
    const std::vector<PmccCandidate> given = {cand("nan1", NaN, 0.5), cand("a", 0.1, 0.1), cand("b", 0.2, 0.1),
                                              cand("c", 0.1, 0.2),   cand("nan2", NaN, 0.9), cand("d", 0.1, 0.1),
                                              cand("e", 0.2, 0.1)};
    std::vector<std::string> order;
    for (const auto& c : PoorMansCoveredCallStrategy::_rank_candidates(given)) order.push_back(c.symbol);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "e", "c", "a", "d", "nan1", "nan2"}));
}

// Keys drawn from a handful of values, NaN and both zeros among them, so that most
// candidates tie with others; each candidate's symbol is its creation index.
std::vector<PmccCandidate> tied_candidates(unsigned seed, std::size_t n) {
    // The engine's sequence for a seed is fixed by the C++ standard, while that of the library's
    // distributions is not, so values are picked by remainder to get the same candidates on each
    // platform.
    std::mt19937 rng(seed);
    // 0.0 and -0.0 compare equal, so they must rank as a tie and keep their creation order. The
    // repeated values make ties more frequent.
    const double scores[] = {0.1, 0.2, 0.2, NaN, 0.0, -0.0, 0.1};
    const double rocs[] = {0.1, 0.3, NaN, 0.3};
    std::vector<PmccCandidate> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i].symbol = std::to_string(i);
        out[i].score = scores[rng() % std::size(scores)];
        out[i].roc = rocs[rng() % std::size(rocs)];
    }
    return out;
}

// PmccTopIdeas sees the candidates one at a time and keeps at most its capacity, yet must end with
// the same ideas in the same order as ranking the full list and cutting it. The ties are the hard
// part, because the earlier candidate has to win.
TEST(Pmcc, TopIdeasAreThePrefixOfTheFullRanking) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        for (std::size_t n : {0u, 1u, 6u, 60u, 400u}) {
            const auto candidates = tied_candidates(seed, n);
            std::vector<std::string> want;
            for (const auto& c : PoorMansCoveredCallStrategy::_rank_candidates(candidates)) want.push_back(c.symbol);
            // With n = 0, n - 1 wraps round to the largest size_t, which is just another capacity
            // without effect. Capacities this large also mean that the class cannot reserve its
            // full capacity in advance.
            for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}, n / 2, n - 1, n,
                                    n + 1, std::numeric_limits<std::size_t>::max()}) {
                PmccTopIdeas top(cap);
                for (const auto& c : candidates) top.offer(c);
                // Counts the candidates offered, including those that were not kept.
                EXPECT_EQ(top.offered(), n);
                std::vector<std::string> got;
                // Taking the result uses up the collector, hence the std::move; `top` is not used
                // again afterwards.
                for (const auto& c : std::move(top).take_ranked()) got.push_back(c.symbol);
                // The min keeps the end iterator inside `want` when the capacity is larger than
                // the list.
                const std::vector<std::string> prefix(want.begin(), want.begin() + std::min(cap, n));
                EXPECT_EQ(got, prefix) << "seed " << seed << ", " << n << " candidates, capacity " << cap;
            }
        }
    }
}

// A chain of LEAPS and short calls with every filter opened, keys from few values (ties,
// NaN thetas that make NaN scores) and a strike of its own per row, so that a pair shows in
// its signals by its two strikes.
struct TiedChain {
    RowsItem item;
    std::vector<lib::Record> rows;  // with days_to_expiry, as the scan's filters see them
};

TiedChain tied_chain(unsigned seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::initializer_list<double> values) { return values.begin()[rng() % values.size()]; };
    TiedChain chain{RowsItem{lib::Record{{"symbol", "XYZ"}, {"underlying_price", 100.0}}, {}, std::nullopt}, {}};
    auto add = [&](int days, double strike, double delta, double theta, double bid) {
        chain.item.options.push_back(call(days, strike, delta, theta, bid, bid + 0.5));
        // Copies the row just added, then gives only the copy its days_to_expiry; the item's row
        // stays as a chain would deliver it.
        chain.rows.push_back(chain.item.options.back());
        chain.rows.back().set("days_to_expiry", std::int64_t{days});
    };
    // Gives 4 to 8 LEAPS and 10 to 29 short calls, hence at least 40 pairs with the filters open,
    // well over the 20 the test asks for.
    const int leaps = 4 + static_cast<int>(rng() % 5), shorts = 10 + static_cast<int>(rng() % 20);
    for (int i = 0; i < leaps; ++i) {
        // Adding i gives each row its own strike: the LEAPS lie between 50 and 57 and the short
        // calls start at 110, so a pair of strikes names one pair of rows.
        add(static_cast<int>(pick({300, 400})), 50.0 + i, pick({0.8, 0.9}), pick({-0.01, -0.02}), pick({25.0, 30.0}));
    }
    for (int i = 0; i < shorts; ++i) {
        add(static_cast<int>(pick({30, 45})), 110.0 + i, pick({0.3, 0.4}), pick({-0.05, -0.06, NaN}),
            pick({2.0, 2.5, 3.0}));
    }
    // Two engines with the same seed, on lists of the same length, apply the same permutation, so
    // row i of one list still matches row i of the other. Sharing one engine would shuffle them
    // differently, and ties, which follow row order, would then rank differently in the reference
    // and in the scan.
    std::shuffle(chain.item.options.begin(), chain.item.options.end(), std::mt19937(seed));
    std::shuffle(chain.rows.begin(), chain.rows.end(), std::mt19937(seed));
    return chain;
}

// The day limits are not opened: 240 days or more for LEAPS and 21 to 60 for short calls. With the
// other limits this wide, they alone keep the two kinds of leg apart.
const Settings OPEN_FILTERS = {{"leaps_delta_threshold", 0.0},
                               {"leaps_max_strike_pct", 10.0},
                               {"max_leaps_extrinsic_pct", 10.0},
                               {"leaps_max_theta_abs", 1.0},
                               {"short_otm_pct", -1.0},
                               {"short_delta_range", Setting::list({Value(0.0), Value(1.0)})},
                               {"short_min_theta_abs", 0.0},
                               {"min_return_on_capital", 0.0}};

TEST(Pmcc, SignalsAreTheFullRankingsPrefixWhateverTheCap) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        const TiedChain chain = tied_chain(seed);
        // The reference: every pair made, then the whole list ranked by the stable sort.
        auto reference = scanner(OPEN_FILTERS);
        const lib::Table calls = legs_table(chain.rows);
        const lib::Table leaps = reference->_filter_leaps(calls, 100.0);
        const lib::Table shorts = reference->_filter_short_calls(calls, 100.0);
        std::vector<PmccCandidate> all;
        for (std::size_t r = 0; r < leaps.num_rows(); ++r) {
            // Pairs are made LEAPS by LEAPS, each with the short legs in row order. This order
            // decides ties in the stable ranking, so it has to be the order in which the scan
            // itself makes its pairs.
            auto combos = reference->_evaluate_short_candidates(LegRow{&leaps, r}, shorts, 100.0);
            all.insert(all.end(), combos.begin(), combos.end());
        }
        ASSERT_GT(all.size(), 20u) << "seed " << seed;
        std::vector<std::pair<double, double>> ranked;
        for (const auto& c : PoorMansCoveredCallStrategy::_rank_candidates(all)) {
            ranked.emplace_back(numeric_cell(c.leaps.get("strike")), numeric_cell(c.short_leg.get("strike")));
        }
        const auto pairs = static_cast<std::int64_t>(all.size());
        // A cap below 0 drops that many ideas from the end of the ranking: with 40 pairs, -5 keeps
        // the best 35. The caps around the number of pairs test the change from cutting the list
        // to keeping it whole.
        for (std::int64_t cap : {std::int64_t{0}, std::int64_t{1}, std::int64_t{3}, pairs - 1, pairs, pairs + 7,
                                 std::int64_t{-1}, std::int64_t{-5}}) {
            Settings settings = OPEN_FILTERS;
            settings.set("max_trade_ideas", Value(cap));
            const SignalList out = scanner(settings)->on_data({host::strategies::ChainItem::of(chain.item)});
            std::vector<std::pair<double, double>> got;
            for (std::size_t i = 0; i + 1 < out.size(); i += 2) got.emplace_back(out[i]->strike, out[i + 1]->strike);
            const std::size_t n = cap >= 0 ? std::min<std::size_t>(cap, ranked.size())
                                           : static_cast<std::size_t>(std::max<std::int64_t>(pairs + cap, 0));
            const std::vector<std::pair<double, double>> want(ranked.begin(), ranked.begin() + n);
            EXPECT_EQ(got, want) << "seed " << seed << ", max_trade_ideas " << cap;
        }
    }
}

TEST(Pmcc, PerSnapshotCapAndSignalsOfThePass) {
    std::vector<lib::Record> shorts;
    // Seven short legs with strikes 105 to 135 and bids 2.0 to 2.6. Even the lowest return, 2.0 /
    // (25 - 2.0) = 0.087, is above the minimum of 0.08, so the cap alone decides how many ideas
    // remain: -2 leaves 7 - 2 = 5.
    for (int i = 0; i < 7; ++i) shorts.push_back(call(30, 105.0 + 5 * i, 0.3, -0.05, 2.0 + 0.1 * i, 2.2 + 0.1 * i));
    const RowsItem item = pmcc_item(shorts);
    const struct {
        Value cap;
        std::size_t lines;
    } caps[] = {{Value(5), 5}, {Value(0), 0}, {Value(-2), 5}, {Value(100), 7}};
    for (const auto& c : caps) {
        lib::log::CaptureSink logs;
        auto pmcc = scanner({{"max_trade_ideas", c.cap}});
        const SignalList out = pmcc->on_data({host::strategies::ChainItem::of(item)});
        const auto lines = idea_lines(logs);
        ASSERT_EQ(lines.size(), c.lines) << lib::to_str(c.cap);
        EXPECT_EQ(out.size(), 2 * c.lines) << lib::to_str(c.cap);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // rfind with position 0 can match only at the start, so this tests the prefix. Ranks
            // count from 1.
            EXPECT_EQ(lines[i].message.rfind("PMCC idea rank=" + std::to_string(i + 1) + " symbol=XYZ ", 0), 0u);
        }
    }
    // Two snapshots each get their own top ideas, the second's after all of the first's.
    RowsItem other = item;
    other.fields.set("symbol", "ABC");
    // The signals take their symbol from the option rows first, so changing the snapshot's field
    // alone would not be enough.
    for (auto& r : other.options) r.set("symbol", "ABC");
    const SignalList both = scanner({{"max_trade_ideas", 2}})->on_data(
        {host::strategies::ChainItem::of(item), host::strategies::ChainItem::of(other)});
    // The cap applies to each snapshot and not to the whole pass: 2 snapshots * 2 ideas * 2
    // signals = 8, with the first four for XYZ.
    ASSERT_EQ(both.size(), 8u);
    EXPECT_EQ(both[3]->symbol, "XYZ");
    EXPECT_EQ(both[4]->symbol, "ABC");
}

TEST(Pmcc, PairingRules) {
    // Short legs: same expiry as the LEAPS (never paired), same strike (paired), credit at or
    // above the LEAPS price (no candidate), return exactly at the minimum (kept).
    lib::Record same_expiry = call(300, 110, 0.3, -0.05, 3.0, 3.2);
    lib::Record same_strike = call(30, 80, 0.3, -0.05, 3.0, 3.2);
    // Its credit equals the LEAPS ask of 27.0 set below, so the net debit would be 0 and there
    // would be no capital to compute a return on.
    lib::Record rich = call(30, 110, 0.3, -0.05, 27.0, 27.5);
    lib::Record at_min = call(30, 115, 0.3, -0.05, 2.0, 2.2);
    for (auto* r : {&same_expiry, &same_strike, &rich, &at_min}) r->set("option_type", "call");  // any case

    RowsItem item = pmcc_item({same_expiry, same_strike, rich, at_min}, 100.0);
    item.options[0].set("ask", 27.0);  // net debit 25 against a credit of 2: 0.08 on capital
    // The wider day and strike limits let all four short legs through the filter, so what is
    // missing from the result was refused by the pairing itself.
    auto pmcc = scanner({{"short_min_days", 0}, {"short_max_days", 400}, {"short_otm_pct", -0.5}});
    const SignalList out = pmcc->on_data({host::strategies::ChainItem::of(item)});
    std::vector<double> short_strikes;
    for (std::size_t i = 1; i < out.size(); i += 2) short_strikes.push_back(out[i]->strike);
    // Sorted because this test asks which legs were paired, not how they rank.
    std::sort(short_strikes.begin(), short_strikes.end());
    EXPECT_EQ(short_strikes, (std::vector<double>{80.0, 115.0}));
    // Items the pass cannot use are skipped quietly.
    RowsItem no_strike = item;
    for (auto& r : no_strike.options) r.erase("strike");
    EXPECT_TRUE(pmcc->on_data({host::strategies::ChainItem::of(no_strike)}).empty());
    RowsItem no_price = item;
    no_price.fields.set("underlying_price", 0.0);
    EXPECT_TRUE(pmcc->on_data({host::strategies::ChainItem::of(no_price)}).empty());
    EXPECT_TRUE(pmcc->on_data({}).empty());
}

// Dividing 23 hours past by a day and rounding toward zero gives 0 days, which would look like an
// expiry today. The second case makes sure such a leg is still refused, while one an hour ahead,
// also 0 days, is paired.
TEST(Pmcc, APastShortLegIsNeverPairedWhateverTheMinimum) {
    const struct {
        const char* name;
        std::int64_t short_min_days;
        std::int64_t offset_us;  // of the short leg's expiry from now
        std::size_t signals;
    } cases[] = {
        {"an hour ahead, no minimum", 0, HOUR, 2},
        {"23 hours past, a minimum below 0", -5, -23 * HOUR, 0},
        {"three days past, a minimum below 0", -5, -3 * lib::US_PER_DAY, 0},
    };
    for (const auto& c : cases) {
        lib::Record short_leg = call(30, 110, 0.3, -0.05, 2.0, 2.2);
        short_leg.set("expiry", lib::DateTime::utc(fixture::NOW.us + c.offset_us));
        const SignalList out = scanner({{"short_min_days", c.short_min_days}})->on_data(
            {host::strategies::ChainItem::of(pmcc_item({short_leg}))});
        EXPECT_EQ(out.size(), c.signals) << c.name;
    }
}

TEST(Pmcc, MissingLeapsSymbolFallsBackToTheShortRowsSymbol) {
    RowsItem item = pmcc_item({call(30, 110, 0.3, -0.05, 2.0, 2.2, Value("XYZ"))});
    item.options[0].set("symbol", NaN);
    // With the snapshot's symbol gone too, the short row is the only place left to take it from.
    item.fields.erase("symbol");
    const SignalList out = scanner()->on_data({host::strategies::ChainItem::of(item)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->symbol, "XYZ");
    EXPECT_EQ(out[1]->symbol, "XYZ");
}

// Replaces emit_signal, which the scan calls for each leg, to show what becomes of an empty
// answer.
class NoneAnswering : public PoorMansCoveredCallStrategy {
public:
    using PoorMansCoveredCallStrategy::PoorMansCoveredCallStrategy;
    std::optional<TradeSignal> emit_signal(TradeSignal) override { return std::nullopt; }
};

TEST(Pmcc, NoneAnswersAreKeptAndOptionTypeOfNumbersFails) {
    NoneAnswering pmcc;
    // scanner() builds the base class, so the clock has to be set by hand here.
    pmcc.set_clock(std::make_shared<lib::ManualClock>(fixture::NOW));
    const RowsItem item = pmcc_item({call(30, 110, 0.3, -0.05, 2.0, 2.2)});
    const SignalList out = pmcc.on_data({host::strategies::ChainItem::of(item)});
    // An empty answer keeps its place in the list, so the even and odd positions still mean LEAPS
    // and short call. Readers must test has_value() before using an entry.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[0].has_value());
    EXPECT_FALSE(out[1].has_value());

    RowsItem numbers = item;
    // Unlike rows without a strike, which are skipped quietly, an option type that is not text
    // makes the whole pass fail.
    for (auto& r : numbers.options) r.set("option_type", 1);
    EXPECT_THROW(scanner()->on_data({host::strategies::ChainItem::of(numbers)}), lib::AttributeError);
}

}  // namespace
}  // namespace quillon::strategies
