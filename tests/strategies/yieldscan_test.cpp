// Covered call scanner: ideas on the realistic chain, the worked example, boundary cases,
// the disabled scanner and the mended naive-expiry and premium-text faults.
#include <gtest/gtest.h>

#include <limits>

#include "chain_fixture.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "strategies/yieldscan.hpp"

namespace quillon::strategies {
namespace {

using host::strategies::ChainItem;
using host::strategies::Settings;
using host::strategies::SignalList;
using lib::Value;

const double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t HOUR = 3600 * lib::US_PER_SECOND;

std::unique_ptr<CoveredCallStrategy> scanner(Settings settings = {{"enabled", true}}) {
    auto s = std::make_unique<CoveredCallStrategy>(settings);
    s->set_clock(std::make_shared<lib::ManualClock>(fixture::NOW));
    return s;
}

lib::DateTime ahead(std::int64_t us) { return lib::DateTime::utc(fixture::NOW.us + us); }

lib::Record row(lib::DateTime expiry, double strike, Value bid, const char* type = "CALL", const char* symbol = "XYZ") {
    return lib::Record{{"symbol", symbol}, {"expiry", expiry}, {"strike", strike}, {"option_type", type}, {"bid", bid}};
}

// A table item at an underlying price of 100.
SignalList scan(const std::vector<lib::Record>& rows, Settings settings = {{"enabled", true}}, double price = 100.0) {
    lib::Table t = lib::Table::from_records(rows);
    t.set_constant("underlying_price", Value(price));
    return scanner(std::move(settings))->on_data({ChainItem::of(t)});
}

TEST(CoveredCall, FindsTheIdeasATraderWouldOnTheRealisticChain) {
    const auto snaps = fixture::snapshots();
    const SignalList out = scanner()->on_data(host::strategies::chain_items(snaps));
    // SPY's 16 % volatility pays too little five percent out; AAPL earns about 12-13 % a year
    // on its 200 calls, NVDA more; expiries ascend within each symbol.
    ASSERT_EQ(out.size(), 13u);
    std::vector<std::string> aapl;
    for (const auto& s : out) {
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->direction, "SHORT_CALL");
        EXPECT_EQ(s->option_type, "CALL");
        EXPECT_GE(s->strike, (s->symbol == "AAPL" ? fixture::AAPL.spot : fixture::NVDA.spot) * 1.05);
        if (s->symbol == "AAPL") aapl.push_back(lib::iso8601(lib::date_of(s->expiry)));
    }
    // The 2026-04-13 expiry is missing: the best call's bid is 0.0 and the bid column is used
    // as it stands, not replaced by the mark.
    EXPECT_EQ(aapl, (std::vector<std::string>{"2026-03-30", "2026-04-06", "2026-04-27", "2026-06-01"}));
    // 28 calendar days out, 27 whole days from Monday afternoon: 1.77 / 190 * 365 / 27.
    EXPECT_EQ(out[0]->symbol, "AAPL");
    EXPECT_EQ(out[0]->strike, 200.0);
    EXPECT_EQ(lib::iso8601(out[0]->expiry), "2026-03-30T00:00:00+00:00");
    EXPECT_EQ(out[0]->rationale, "Covered call premium 1.77 with annualized yield 12.59%");
    EXPECT_EQ(out[4]->symbol, "NVDA");
    EXPECT_EQ(out[4]->strike, 130.0);
    EXPECT_EQ(out[4]->rationale, "Covered call premium 2.36 with annualized yield 26.59%");
}

TEST(CoveredCall, WorkedExample) {
    const lib::DateTime e = ahead(30 * lib::US_PER_DAY + HOUR);
    const SignalList out = scan({row(e, 100, 4.0), row(e, 105, 1.5), row(e, 110, 0.8)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->strike, 105.0);
    EXPECT_EQ(out[0]->symbol, "XYZ");
    EXPECT_EQ(out[0]->expiry.us, e.us);
    EXPECT_EQ(out[0]->rationale, "Covered call premium 1.50 with annualized yield 18.25%");
}

TEST(CoveredCall, Boundaries) {
    const std::int64_t day = lib::US_PER_DAY;
    const lib::DateTime d30 = ahead(30 * day + HOUR);
    const struct {
        const char* name;
        std::vector<lib::Record> rows;
        std::vector<double> strikes;  // of the signals, in order
        Settings settings = {{"enabled", true}};
    } cases[] = {
        {"21 days and an hour", {row(ahead(21 * day + HOUR), 105, 1.5)}, {105}},
        {"20 days and 23 hours", {row(ahead(21 * day - HOUR), 105, 1.5)}, {}},
        {"5 hours ahead counts 1 day", {row(ahead(5 * HOUR), 105, 0.1)}, {105}, {{"enabled", true}, {"min_days_to_expiry", 1}}},
        {"5 hours past is skipped", {row(ahead(-5 * HOUR), 105, 0.1)}, {}, {{"enabled", true}, {"min_days_to_expiry", -3}}},
        {"strike 104.99 is no candidate", {row(d30, 104.99, 1.5)}, {}},
        {"equal yields: the lower strike", {row(d30, 110, 1.5), row(d30, 105, 1.5)}, {105}},
        {"a missing bid never wins", {row(d30, 105, NaN), row(d30, 110, 1.2)}, {110}},
        {"lower-case types are no candidates", {row(d30, 105, 1.5, "call")}, {}},
        {"zero bid does not fall back", {row(d30, 105, 0.0)}, {}, {{"enabled", true}, {"min_annualized_yield", -1}}},
        {"yield exactly the minimum", {row(ahead(365 * day + HOUR), 110, 12.0)}, {110}},
        {"two expiries, the nearer first",
         {row(ahead(60 * day + HOUR), 110, 3.0), row(d30, 105, 1.5)}, {105, 110}},
    };
    for (const auto& c : cases) {
        std::vector<double> got;
        for (const auto& s : scan(c.rows, c.settings)) got.push_back(s->strike);
        EXPECT_EQ(got, c.strikes) << c.name;
    }
}

TEST(CoveredCall, PremiumColumnChoiceAndSymbol) {
    const lib::DateTime e = ahead(30 * lib::US_PER_DAY + HOUR);
    // Without bid the mark is used; with neither nothing qualifies, whatever the minimum.
    lib::Table marks = lib::Table::from_records({row(e, 105, 1.5)});
    marks.set_column("mark", marks.column("bid"));
    marks.drop_column("bid");
    marks.set_constant("underlying_price", Value(100.0));
    EXPECT_EQ(scanner()->on_data({ChainItem::of(marks)}).size(), 1u);
    marks.drop_column("mark");
    EXPECT_TRUE(scanner({{"enabled", true}, {"min_annualized_yield", -1}})->on_data({ChainItem::of(marks)}).empty());

    // A table without symbols fails only when a signal is to be built.
    lib::Table nameless = lib::Table::from_records({row(e, 105, 1.5)});
    nameless.drop_column("symbol");
    nameless.set_constant("underlying_price", Value(100.0));
    EXPECT_TRUE(scanner({{"enabled", true}, {"min_annualized_yield", 5}})->on_data({ChainItem::of(nameless)}).empty());
    EXPECT_THROW(scanner()->on_data({ChainItem::of(nameless)}), lib::KeyError);

    // The symbol is the group's first row's, even a put's.
    const SignalList out = scan({row(e, 95, 2.0, "PUT", "FIRST"), row(e, 105, 1.5, "CALL", "SECOND")});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->symbol, "FIRST");
}

TEST(CoveredCall, AMissingSymbolCellSkipsWithAWarning) {
    // Never a signal under "nan": a first row without a symbol skips the snapshot, a group
    // whose first row has none skips that expiry; later snapshots and expiries still count.
    const lib::DateTime near = ahead(30 * lib::US_PER_DAY + HOUR), far = ahead(60 * lib::US_PER_DAY + HOUR);
    for (const Value& missing : {Value(), Value::none(), Value(NaN)}) {
        lib::Table first = lib::Table::from_records({row(near, 105, 1.5), row(far, 110, 3.0)});
        first.column("symbol")[0] = missing;
        first.set_constant("underlying_price", Value(100.0));
        lib::Table group = lib::Table::from_records({row(near, 105, 1.5, "CALL", "ABC"), row(far, 110, 3.0)});
        group.column("symbol")[1] = missing;
        group.set_constant("underlying_price", Value(100.0));

        lib::log::CaptureSink log;
        const SignalList out = scanner()->on_data({ChainItem::of(first), ChainItem::of(group)});
        ASSERT_EQ(out.size(), 1u) << lib::to_repr(missing);
        EXPECT_EQ(out[0]->symbol, "ABC");
        EXPECT_EQ(out[0]->strike, 105.0);
        std::vector<std::string> warnings;
        for (const auto& e : log.at_level(lib::log::Level::warning)) warnings.push_back(e.message);
        EXPECT_EQ(warnings, (std::vector<std::string>{
                                "Skipping covered call snapshot without a symbol | underlying_price=100.00",
                                "Skipping covered call expiry without a symbol | expiry=" +
                                    lib::format_time(far, "%Y-%m-%d")}));
    }
}

TEST(CoveredCall, UnusableUnderlyingPricesGiveNothing) {
    const lib::DateTime e = ahead(30 * lib::US_PER_DAY + HOUR);
    for (double price : {0.0, -5.0, NaN}) EXPECT_TRUE(scan({row(e, 105, 1.5)}, {{"enabled", true}}, price).empty()) << price;
    host::strategies::RowsItem no_price{lib::Record{{"symbol", "XYZ"}}, {row(e, 105, 1.5)}, std::nullopt};
    EXPECT_TRUE(scanner()->on_data({ChainItem::of(no_price)}).empty());
}

TEST(CoveredCall, DisabledByDefault) {
    lib::log::CaptureSink logs;
    auto off = scanner({});
    EXPECT_FALSE(off->enabled);
    EXPECT_EQ(off->min_days_to_expiry, 21);
    EXPECT_EQ(off->min_annualized_yield, 0.12);
    const auto snaps = fixture::snapshots();
    EXPECT_TRUE(off->on_data(host::strategies::chain_items(snaps)).empty());
    const auto lines = logs.with_template("CoveredCallStrategy disabled; skipping evaluation");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, lib::log::Level::debug);
}

TEST(CoveredCall, Settings) {
    auto s = scanner({{"min_days_to_expiry", 21.9}, {"min_annualized_yield", 1}, {"enabled", "yes"}, {"spread_width", 5}});
    EXPECT_EQ(s->min_days_to_expiry, 21);
    EXPECT_EQ(s->min_annualized_yield, 1.0);
    EXPECT_TRUE(s->enabled);
    EXPECT_TRUE(s->settings().contains("spread_width"));
    EXPECT_THROW(scanner({{"min_days_to_expiry", "21"}}), lib::TypeError);
    EXPECT_THROW(scanner({{"min_annualized_yield", "0.1"}}), lib::TypeError);
}

TEST(CoveredCall, NaiveExpiriesReadAsUtcAndTextPremiumsPrintAsNumbers) {
    // A table whose expiries are naive date-times (the conversion leaves them naive).
    const lib::DateTime naive = lib::DateTime::naive(fixture::NOW.us + 30 * lib::US_PER_DAY + HOUR);
    const SignalList out = scan({row(naive, 105, Value("1.5"))});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->rationale, "Covered call premium 1.50 with annualized yield 18.25%");
    EXPECT_EQ(lib::iso8601(out[0]->expiry), lib::iso8601(naive.to_utc()));
    // A premium that is no number ends the call.
    EXPECT_THROW(scan({row(naive, 105, Value("n/a"))}), lib::ValueError);
}

}  // namespace
}  // namespace quillon::strategies
