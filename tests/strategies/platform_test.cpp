// The strategy platform: settings conversion, the base's item questions, the chain table
// conversion, the day count and the leg price lookup.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "chain_fixture.hpp"
#include "core/chainharvest.hpp"
#include "host/strategies/base.hpp"
#include "lib/errors.hpp"
#include "strategies/chain_table.hpp"
#include "strategies/scan_support.hpp"

namespace quillon::strategies {
namespace {

using host::strategies::BaseOptionStrategy;
using host::strategies::ChainItem;
using host::strategies::RowsItem;
using host::strategies::Setting;
using host::strategies::Settings;
using host::strategies::SettingsReader;
using host::strategies::SignalList;
using host::strategies::TradeSignal;
using lib::Value;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// A base that counts the questions the conversion asks.
class SpyBase : public BaseOptionStrategy {
public:
    using BaseOptionStrategy::BaseOptionStrategy;
    SignalList on_data(const std::vector<ChainItem>&) override { return {}; }
    lib::Value _snapshot_value(const ChainItem& s, std::string_view key) const override {
        asked.emplace_back(key);
        return BaseOptionStrategy::_snapshot_value(s, key);
    }
    mutable std::vector<std::string> asked;
};

template <class E>
void expect_error_naming(const std::function<void()>& f, const std::string& name) {
    try {
        f();
        ADD_FAILURE() << "no error for " << name;
    } catch (const E& e) {
        EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
}

TEST(Settings, ConversionsAcceptTheirKinds) {
    using namespace host::strategies;
    EXPECT_EQ(fractional_setting("x", Value(1)), 1.0);
    EXPECT_EQ(fractional_setting("x", Value(true)), 1.0);
    EXPECT_EQ(fractional_setting("x", Value(0.35)), 0.35);

    const struct {
        Value in;
        std::int64_t want;
    } ints[] = {{Value(240), 240}, {Value(240.9), 240}, {Value(-5.5), -5}, {Value(true), 1}, {Value(false), 0}};
    for (const auto& c : ints) EXPECT_EQ(integer_setting("n", c.in), c.want) << lib::kind_name(c.in.kind());

    EXPECT_EQ(optional_integer_setting("n", Value::none()), std::nullopt);
    EXPECT_EQ(optional_integer_setting("n", Value(30.7)), 30);
    EXPECT_EQ(text_setting("t", Value::none()), std::nullopt);
    EXPECT_EQ(text_setting("t", Value("ma50")), "ma50");

    EXPECT_EQ(text_collection_setting("s", Value("SPY, qqq,,IWM ")), (std::vector<std::string>{"SPY", "qqq", "IWM"}));
    EXPECT_EQ(text_collection_setting("s", Setting::list({Value("SPY"), Value("QQQ")})),
              (std::vector<std::string>{"SPY", "QQQ"}));
    EXPECT_EQ(text_collection_setting("s", Setting::list({})), std::vector<std::string>{});
    EXPECT_EQ(text_collection_setting("s", Value::none()), std::nullopt);
    EXPECT_EQ(number_list_setting("r", Setting::list({Value(0.45), Value(-1)}), 2), (std::vector<double>{0.45, -1.0}));

    EXPECT_FALSE(truth_setting(Value::none()));
    EXPECT_FALSE(truth_setting(Value("")));
    EXPECT_FALSE(truth_setting(Setting::list({})));
    EXPECT_TRUE(truth_setting(Value("false")));  // a non-empty text is true
    EXPECT_TRUE(truth_setting(Value(1)));
}

TEST(Settings, WrongKindsAreRefusedNamingTheSetting) {
    using namespace host::strategies;
    const Setting text_240(Value("240"));
    expect_error_naming<lib::TypeError>([&] { fractional_setting("min_credit", text_240); }, "min_credit");
    expect_error_naming<lib::TypeError>([&] { fractional_setting("min_credit", Value::none()); }, "min_credit");
    expect_error_naming<lib::TypeError>([&] { fractional_setting("min_credit", Setting::list({Value(1)})); },
                                        "min_credit");
    expect_error_naming<lib::TypeError>([&] { integer_setting("leaps_min_days", text_240); }, "leaps_min_days");
    expect_error_naming<lib::ValueError>([&] { integer_setting("leaps_min_days", Value(NaN)); }, "leaps_min_days");
    expect_error_naming<lib::ValueError>([&] { integer_setting("leaps_min_days", Value(Inf)); }, "leaps_min_days");
    expect_error_naming<lib::ValueError>([&] { integer_setting("leaps_min_days", Value(1e30)); }, "leaps_min_days");
    expect_error_naming<lib::TypeError>([&] { text_setting("bullish_ma_field", Value(5)); }, "bullish_ma_field");
    expect_error_naming<lib::TypeError>(
        [&] { text_collection_setting("allowed_symbols", Setting::list({Value("SPY"), Value(5)})); }, "allowed_symbols");
    expect_error_naming<lib::TypeError>([&] { text_collection_setting("allowed_symbols", Value(5)); }, "allowed_symbols");
    for (const Setting& bad : {Setting(Value(0.2)), Setting::list({Value(0.2)}),
                               Setting::list({Value(0.1), Value(0.2), Value(0.3)}),
                               Setting::list({Value("0.2"), Value(0.4)})}) {
        expect_error_naming<lib::TypeError>([&] { number_list_setting("short_delta_range", bad, 2); },
                                            "short_delta_range");
    }
    expect_error_naming<lib::TypeError>([&] { provider_setting("market_state_provider", Value(1)); },
                                        "market_state_provider");
}

// The refusal says what it got: how many items, a number in its short form.
TEST(Settings, RefusalsSayWhatWasGiven) {
    using namespace host::strategies;
    const struct {
        std::function<void()> convert;
        std::string expected;
    } cases[] = {
        {[] { number_list_setting("short_delta_range", Setting::list({Value(0.2)}), 2); },
         "short_delta_range must be a sequence of 2 numbers, not a list of 1 item"},
        {[] { number_list_setting("short_delta_range", Setting::list({Value(0.1), Value(0.2), Value(0.3)}), 2); },
         "short_delta_range must be a sequence of 2 numbers, not a list of 3 items"},
        {[] { number_list_setting("short_delta_range", Value(0.2), 2); },
         "short_delta_range must be a sequence of 2 numbers, not float"},
        {[] { integer_setting("leaps_min_days", Value(1e308)); }, "leaps_min_days: 1e+308 is out of the integer range"},
    };
    for (const auto& c : cases) {
        try {
            c.convert();
            ADD_FAILURE() << "no error for " << c.expected;
        } catch (const lib::Error& e) {
            EXPECT_EQ(e.what(), c.expected);
        }
    }
}

TEST(Settings, ReaderTakesItsOwnAndHandsOnTheRestInOrder) {
    Settings given{{"zeta", Value(1)}, {"spread_width", Value(7)}, {"alpha", Value("x")}, {"zeta", Value(2)}};
    ASSERT_EQ(given.size(), 3u);  // a repeated name replaces the value in place
    SettingsReader in(given);
    EXPECT_EQ(in.fractional("spread_width", 5.0), 7.0);
    EXPECT_EQ(in.integer("min_days_to_expiry", 14), 14);
    EXPECT_EQ(in.number_pair("short_delta_range", {0.2, 0.45}), (std::pair{0.2, 0.45}));
    Settings rest = in.rest();
    std::vector<std::string> names;
    for (const auto& [name, value] : rest) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha"}));
    EXPECT_EQ(rest.find("zeta")->value(), Value(2));

    SpyBase base(std::move(rest));  // the base accepts and keeps what it is given
    EXPECT_TRUE(base.settings().contains("alpha"));
}

// The names index must agree with the ordered list: first place kept, last value taken,
// names told apart by case and by prefix, copies independent of the original.
TEST(Settings, IndexKeepsFirstPlaceLastValueAndCase) {
    using Pairs = std::vector<std::pair<std::string, std::int64_t>>;
    Pairs many, many_again, many_want;
    for (std::int64_t i = 0; i < 3000; ++i) many.emplace_back("n" + std::to_string(i), i);
    for (std::int64_t i = 2999; i >= 0; --i) many_again.emplace_back("n" + std::to_string(i), -i);
    for (std::int64_t i = 0; i < 3000; ++i) many_want.emplace_back("n" + std::to_string(i), -i);
    Pairs many_given = many;
    many_given.insert(many_given.end(), many_again.begin(), many_again.end());
    const struct {
        const char* name;
        Pairs given;
        Pairs want;
    } cases[] = {
        {"repeat replaces in place", {{"a", 1}, {"b", 2}, {"a", 3}}, {{"a", 3}, {"b", 2}}},
        {"case tells names apart", {{"width", 1}, {"Width", 2}, {"WIDTH", 3}}, {{"width", 1}, {"Width", 2}, {"WIDTH", 3}}},
        {"prefixes are other names", {{"ab", 1}, {"a", 2}, {"abc", 3}, {"a", 4}}, {{"ab", 1}, {"a", 4}, {"abc", 3}}},
        {"thousands, each given twice", many_given, many_want},
    };
    for (const auto& c : cases) {
        Settings settings;
        for (const auto& [name, v] : c.given) settings.set(name, Value(v));
        Pairs got;
        for (const auto& [name, s] : settings) got.emplace_back(name, s.value().as_int());
        EXPECT_EQ(got, c.want) << c.name;
        for (const auto& [name, v] : c.want) {
            ASSERT_NE(settings.find(name), nullptr) << c.name << " " << name;
            EXPECT_EQ(settings.find(name)->value(), Value(v)) << c.name << " " << name;
        }
        EXPECT_EQ(settings.find("missing"), nullptr) << c.name;

        // A copy answers from its own list.
        Settings copy = settings;
        copy.set(c.want.front().first, Value("changed"));
        copy.set("added", Value(0));
        EXPECT_EQ(copy.find(c.want.front().first)->value(), Value("changed")) << c.name;
        EXPECT_EQ(settings.find(c.want.front().first)->value(), Value(c.want.front().second)) << c.name;
        EXPECT_EQ(copy.size(), settings.size() + 1) << c.name;
        EXPECT_FALSE(settings.contains("added")) << c.name;

        // The reader hands on what it did not take, in order, each name once.
        SettingsReader in(settings);
        for (std::size_t i = 0; i < c.want.size(); i += 2) in.take(c.want[i].first);
        in.take(c.want.front().first);
        Pairs rest;
        for (const auto& [name, s] : in.rest()) rest.emplace_back(name, s.value().as_int());
        Pairs rest_want;
        for (std::size_t i = 1; i < c.want.size(); i += 2) rest_want.push_back(c.want[i]);
        EXPECT_EQ(rest, rest_want) << c.name;
    }
}

TEST(Base, AnswersTheItemsFieldsThenContextAndRecordsSignals) {
    core::OptionChainSnapshot snap{"AAPL", 190.5, fixture::NOW, {}, lib::Record{{"ma30", 185.0}, {"symbol", "XXX"}}};
    SpyBase base;
    ChainItem item = ChainItem::of(snap);
    EXPECT_EQ(base._snapshot_value(item, "symbol"), Value("AAPL"));  // the field wins over the context key
    EXPECT_EQ(base._snapshot_value(item, "ma30"), Value(185.0));
    EXPECT_TRUE(base._snapshot_value(item, "iv_rank").is_none());

    TradeSignal s{"AAPL", fixture::NOW, 200.0, "CALL", "SHORT_CALL", "r"};
    EXPECT_EQ(base.emit_signal(s), s);
    EXPECT_EQ(base.emitted_signals(), std::vector<TradeSignal>{s});
}

TEST(Base, ResolvesTheUnderlyingPrice) {
    SpyBase base;
    const lib::Table with_column = lib::Table::from_columns({"underlying_price"}, {{Value(), Value(101.0)}});
    const lib::Table without;
    const struct {
        const char* name;
        RowsItem item;
        const lib::Table* table;
        std::optional<double> want;
    } cases[] = {
        {"own number", {lib::Record{{"underlying_price", 99.5}}, {}, {}}, &with_column, 99.5},
        {"own text", {lib::Record{{"underlying_price", " 98.25 "}}, {}, {}}, &without, 98.25},
        {"column when the item has none", {{}, {}, {}}, &with_column, 101.0},
        {"context key", {{}, {}, lib::Record{{"underlying_price", 7}}}, &without, 7.0},
        {"nothing", {lib::Record{{"underlying_price", Value::none()}}, {}, {}}, &without, std::nullopt},
        {"text that is no number", {lib::Record{{"underlying_price", "n/a"}}, {}, {}}, &without, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(base._resolve_underlying_price(ChainItem::of(c.item), *c.table), c.want) << c.name;
    auto nan = base._resolve_underlying_price(ChainItem::of(RowsItem{lib::Record{{"underlying_price", NaN}}, {}, {}}),
                                              without);
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(ChainTable, SnapshotComesBackAsToTableMadeItButTheBaseIsStillAsked) {
    const core::OptionChainSnapshot snap = fixture::snapshot(fixture::AAPL);
    SpyBase base;
    const lib::Table t = to_chain_table(base, ChainItem::of(snap));
    EXPECT_TRUE(t == snap.to_table());
    EXPECT_EQ(base.asked, (std::vector<std::string>{"symbol", "underlying_price"}));
    EXPECT_EQ(t.dtype("expiry"), lib::DType::DateTimeUTC);

    base.asked.clear();
    const core::OptionChainSnapshot empty{"AAPL", 190.0, fixture::NOW, {}, std::nullopt};
    const lib::Table e = to_chain_table(base, ChainItem::of(empty));
    EXPECT_EQ(e.num_columns(), 0u);
    EXPECT_TRUE(base.asked.empty());
}

TEST(ChainTable, TableItemsAreCopiedAndOnlyNonDateTimeExpiriesParsed) {
    SpyBase base;
    const lib::DateTime naive = lib::make_datetime(2027, 1, 15);
    const lib::DateTime eastern{naive.us + 5 * 3600 * lib::US_PER_SECOND, true, -5 * 3600};
    const struct {
        const char* name;
        Value cell;
        Value want;
    } cases[] = {
        {"ISO date text", Value("2027-01-15"), Value(naive.to_utc())},
        {"date", Value(lib::make_date(2027, 1, 15)), Value(naive.to_utc())},
        {"naive date-time stays naive", Value(naive), Value(naive)},
        {"other zone keeps its zone", Value(eastern), Value(eastern)},
        {"missing stays missing", Value(), Value()},
    };
    for (const auto& c : cases) {
        const lib::Table given = lib::Table::from_columns({"expiry", "strike"}, {{c.cell}, {Value(100.0)}});
        const lib::Table t = to_chain_table(base, ChainItem::of(given));
        EXPECT_TRUE(t.at(0, "expiry").identical(c.want)) << c.name;
        EXPECT_TRUE(given.at(0, "expiry").identical(c.cell)) << c.name << ": the caller's table changed";
        EXPECT_FALSE(t.has_column("symbol")) << c.name;  // the base knows no symbol for a bare table
    }
    const lib::Table bad = lib::Table::from_columns({"expiry"}, {{Value("2027-01-15"), Value("soon")}});
    EXPECT_THROW(to_chain_table(base, ChainItem::of(bad)), lib::ValueError);
    EXPECT_EQ(bad.at(0, "expiry"), Value("2027-01-15"));
}

TEST(ChainTable, RowsGetTheBasesSymbolAndPriceUnlessPresentShortFormNoPrice) {
    SpyBase base;
    RowsItem rows{lib::Record{{"symbol", "SPY"}, {"underlying_price", 500.0}},
                  {lib::Record{{"expiry", "2027-01-15"}, {"strike", 450.0}}},
                  std::nullopt};
    const lib::Table full = to_chain_table(base, ChainItem::of(rows));
    EXPECT_EQ(full.columns(), (std::vector<std::string>{"expiry", "strike", "symbol", "underlying_price"}));
    EXPECT_EQ(full.at(0, "symbol"), Value("SPY"));
    const lib::Table brief = to_chain_table(base, ChainItem::of(rows), ChainForm::Short);
    EXPECT_EQ(brief.columns(), (std::vector<std::string>{"expiry", "strike", "symbol"}));

    rows.options[0].set("symbol", "spy");  // an existing column is never overwritten
    EXPECT_EQ(to_chain_table(base, ChainItem::of(rows)).at(0, "symbol"), Value("spy"));
}

TEST(ScanSupport, DaysToExpiryIsTheFloorOfWholeDays) {
    const lib::DateTime now = fixture::NOW;
    const std::int64_t h = 3600 * lib::US_PER_SECOND;
    const struct {
        std::int64_t offset_us;
        std::int64_t want;
    } cases[] = {{36 * h, 1}, {-2 * h, -1}, {0, 0}, {21 * 24 * h, 21}, {21 * 24 * h - 1, 20},
                 {21 * 24 * h + h, 21}, {-24 * h, -1}, {-24 * h - 1, -2}};
    for (const auto& c : cases) {
        EXPECT_EQ(days_to_expiry(lib::DateTime::utc(now.us + c.offset_us), now), c.want) << c.offset_us;
        // A naive expiry reads as UTC.
        EXPECT_EQ(days_to_expiry(lib::DateTime::naive(now.us + c.offset_us), now), c.want) << c.offset_us;
    }
    EXPECT_EQ(days_to_expiry(Value(), now), std::nullopt);
    EXPECT_EQ(days_to_expiry(Value("2026-03-05"), now), 2);
}

TEST(ScanSupport, LegPriceTakesTheFirstPositiveFieldInOrder) {
    const lib::Table t = lib::Table::from_columns(
        {"bid", "ask", "mark"},
        {{Value(4.10), Value(2.0), Value(0.0), Value("1.5"), Value("x")},
         {Value(0.0), Value(0.0), Value(), Value(0.0), Value(1.0)},
         {Value(4.35), Value(0.0), Value(-1.0), Value(0.0), Value(0.0)}});
    const LegPrice long_leg(t, {"ask", "mark", "mid", "last", "bid"});
    const LegPrice short_leg(t, {"bid", "mark", "mid", "last", "ask"});
    EXPECT_EQ(long_leg(0), 4.35);
    EXPECT_EQ(short_leg(0), 4.10);
    EXPECT_EQ(long_leg(1), 2.0);
    EXPECT_EQ(short_leg(1), 2.0);
    EXPECT_EQ(long_leg(2), std::nullopt);
    EXPECT_EQ(long_leg(3), 1.5);  // text that spells a number counts
    EXPECT_THROW(short_leg(4), lib::ValueError);
    EXPECT_EQ(LegPrice(t, {"bid", "ask"}, LegPrice::OnBadValue::Skip)(4), 1.0);
}

TEST(ScanSupport, ColumnPreparation) {
    lib::Table t = lib::Table::from_columns({"option_type", "bid", "delta"},
                                            {{Value("call"), Value("Put"), Value(5)},
                                             {Value("1.5"), Value(), Value("x")},
                                             {Value(0.5), Value("x"), Value()}});
    upper_case_text(t, "option_type");
    coerce_numeric(t, "bid", 0.0);
    coerce_numeric(t, "delta");
    coerce_numeric(t, "absent", 0.0);
    EXPECT_EQ(t.at(0, "option_type"), Value("CALL"));
    EXPECT_EQ(t.at(1, "option_type"), Value("PUT"));
    EXPECT_TRUE(t.at(2, "option_type").is_missing());
    EXPECT_EQ(t.column("bid"), (lib::Column{Value(1.5), Value(0.0), Value(0.0)}));
    EXPECT_EQ(t.at(0, "delta"), Value(0.5));
    EXPECT_TRUE(t.at(1, "delta").is_nan());
    EXPECT_TRUE(t.at(2, "delta").is_nan());
    EXPECT_FALSE(t.has_column("absent"));
    EXPECT_EQ(text_equals(t, "option_type", "CALL"), (std::vector<bool>{true, false, false}));
}

TEST(Fixture, LooksLikeAMarket) {
    for (const auto& spec : {fixture::SPY, fixture::AAPL, fixture::NVDA}) {
        const auto snap = fixture::snapshot(spec);
        for (const auto& row : snap.options) {
            const double bid = row.at("bid").number(), ask = row.at("ask").number(), mark = row.at("mark").number();
            EXPECT_LE(bid, mark);
            EXPECT_GE(ask, mark);
            EXPECT_GE(bid, 0.0);
        }
    }
    // Put-call parity holds to the cent at the money.
    const auto snap = fixture::snapshot(fixture::AAPL);
    const lib::Table t = snap.to_table();
    double call = 0, put = 0;
    for (std::size_t r = 0; r < t.num_rows(); ++r) {
        if (t.at(r, "strike") == Value(190.0) && t.at(r, "expiry") == Value(fixture::expiry_after(365).to_utc()))
            (t.at(r, "option_type") == Value("CALL") ? call : put) = t.at(r, "mark").number();
    }
    const double years = (fixture::expiry_after(365).us - fixture::NOW.us) / (365.0 * lib::US_PER_DAY);
    EXPECT_NEAR(call - put, 190.0 - 190.0 * std::exp(-fixture::RATE * years), 0.02);
}

}  // namespace
}  // namespace quillon::strategies
