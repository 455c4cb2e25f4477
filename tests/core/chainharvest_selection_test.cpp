#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/chainharvest.hpp"
#include "fake_session.hpp"
#include "lib/errors.hpp"
#include "lib/text.hpp"
#include "../test_files.hpp"

using namespace quillon;
using namespace quillon::testing;
using core::IBKRDataFetcher;
using lib::Value;

namespace {

std::string ymd(lib::Date d) { return lib::format_time(lib::DateTime::naive(std::int64_t{d.days} * lib::US_PER_DAY), "%Y%m%d"); }

class SelectionTest : public ::testing::Test {
protected:
    SelectionTest()
        : scratch("quillon-selection-"),
          clock(std::make_shared<lib::ManualClock>(lib::make_datetime(2025, 3, 3, 12).to_utc())),
          fetcher(std::make_shared<FakeSession>(), dir() / "d", "FROZEN", dir() / "h", false, clock) {}
    std::filesystem::path dir() const { return scratch.path(); }
    std::string in_days(int n) const { return ymd(lib::Date{today().days + n}); }
    lib::Date today() const { return lib::date_of(clock->now_utc()); }

    quillon::testing::ScratchDir scratch;
    std::shared_ptr<lib::ManualClock> clock;
    IBKRDataFetcher fetcher;
};

TEST_F(SelectionTest, WorkedExampleWithoutExpiredDates) {
    std::vector<std::string> in{"20250228", "20250303", "20250307", "20250603", "20250604", "20250620", "20251121",
                                "20251219", "20251229", "20260116", "20270115", "",         "2025-03-21"};
    // 20250228 lies before today: it is expired and takes no slot.
    EXPECT_EQ(fetcher._select_expiries(in),
              (std::vector<std::string>{"20250303", "20250307", "20250603", "20251121", "20251219", "20250604",
                                        "20250620", "20251229", "20260116", "20270115"}));
}

TEST_F(SelectionTest, WindowEdges) {
    // Day 92 is near-term, day 93 is not; days 240 and 300 are LEAPS, 239 and 301 are not.
    fetcher._max_expiries = 3;
    EXPECT_EQ(fetcher._select_expiries({in_days(93), in_days(92), in_days(0)}),
              (std::vector<std::string>{in_days(0), in_days(92), in_days(93)}));
    fetcher._max_expiries = 2;
    EXPECT_EQ(fetcher._select_expiries({in_days(239), in_days(301), in_days(240), in_days(300)}),
              (std::vector<std::string>{in_days(240), in_days(300)}));
    fetcher._max_expiries = 1;
    EXPECT_EQ(fetcher._select_expiries({in_days(120), in_days(5), in_days(250)}), (std::vector<std::string>{in_days(250)}));
}

TEST_F(SelectionTest, TodayIsTheUtcDate) {
    // Shortly after midnight UTC the previous calendar day has expired.
    clock->set(lib::make_datetime(2025, 3, 4, 0, 30).to_utc());
    EXPECT_EQ(fetcher._select_expiries({"20250303", "20250304"}), (std::vector<std::string>{"20250304"}));
    try {
        fetcher._select_expiries({"20250303", "", "bad"});
        FAIL();
    } catch (const lib::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Option chain metadata did not include expirations");
    }
}

TEST_F(SelectionTest, Budgets) {
    std::vector<std::string> in;
    for (int i = 0; i < 40; ++i) in.push_back(in_days(i));
    for (int i = 0; i < 3; ++i) in.push_back(in_days(250 + i));
    auto out = fetcher._select_expiries(in);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(out[28], in_days(28));
    EXPECT_EQ(out[29], in_days(250));

    std::vector<std::string> sixty;
    for (int i = 0; i < 60; ++i) sixty.push_back(in_days(59 - i));
    out = fetcher._select_expiries(sixty);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(out.front(), in_days(0));
    EXPECT_EQ(out.back(), in_days(31));

    std::vector<std::string> leaps;
    for (int i = 0; i < 40; ++i) leaps.push_back(in_days(240 + i));
    leaps.push_back(in_days(1));
    out = fetcher._select_expiries(leaps);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(out.front(), in_days(240));

    // The same text twice takes two slots.
    EXPECT_EQ(fetcher._select_expiries({in_days(3), in_days(3)}).size(), 2u);
}

TEST_F(SelectionTest, StrikesNearestThePrice) {
    std::vector<Value> grid;
    for (double s = 80.0; s <= 130.0; s += 2.5) grid.push_back(Value(s));
    auto out = fetcher._select_strikes(grid, 100.0);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(out.front(), 80.0);  // ties at distance 20 go to the lower strike
    EXPECT_EQ(out.back(), 117.5);

    std::vector<Value> fives;
    for (double s = 60.0; s <= 150.0; s += 5) fives.push_back(Value(s));
    out = fetcher._select_strikes(fives, 62.0);
    EXPECT_EQ(out.front(), 60.0);
    EXPECT_EQ(out.back(), 135.0);

    EXPECT_EQ(fetcher._select_strikes({Value(100), Value(100.0), Value("105"), Value::none(), Value(""),
                                       Value::nan(), Value(95.0)}, 100.0),
              (std::vector<double>{95.0, 100.0, 105.0}));
    fetcher._max_strikes_per_side = 0;
    EXPECT_EQ(fetcher._select_strikes(grid, 101.0), std::vector<double>{100.0});
    try {
        fetcher._select_strikes({Value::none(), Value("x")}, 100.0);
        FAIL();
    } catch (const lib::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Option chain metadata did not include strikes");
    }
}

TEST_F(SelectionTest, ExchangeOrder) {
    using V = std::vector<std::string>;
    EXPECT_EQ(fetcher._build_exchange_order("AAPL", "SMART"), (V{"CBOE", "SMART", "BOX", "NASDAQOM", "ARCA", "BATSOP"}));
    EXPECT_EQ(fetcher._build_exchange_order("NVDA", "CBOE"), (V{"SMART", "CBOE", "BOX", "NASDAQOM", "ARCA", "BATSOP"}));
    EXPECT_EQ(fetcher._build_exchange_order("XYZ", std::nullopt), core::FALLBACK_OPTION_EXCHANGES);
    EXPECT_EQ(fetcher._build_exchange_order("aapl", "PHLX"), (V{"PHLX", "SMART", "CBOE", "BOX", "NASDAQOM", "ARCA", "BATSOP"}));
    EXPECT_EQ(fetcher._build_exchange_order("JPM", "BOX").front(), "BOX");
}

TEST_F(SelectionTest, OptionContracts) {
    auto cs = fetcher._build_option_contracts("AAPL", "20250321", {100.0, 105.0, 110.0}, "CBOE", "AAPL");
    ASSERT_EQ(cs.size(), 6u);
    std::string rights;
    for (const auto& c : cs) rights += c->right;
    EXPECT_EQ(rights, "CPCPCP");
    EXPECT_EQ(cs[2]->strike, 105.0);
    EXPECT_EQ(cs[0]->currency, "USD");
    EXPECT_EQ(cs[0]->tradingClass, "AAPL");
    EXPECT_TRUE(host::broker::is_option(cs[0]));
    for (auto [exchange, cls] : {std::pair<std::string, std::optional<std::string>>{"SMART", "AAPL"},
                                 {"", "AAPL"}, {"CBOE", ""}, {"CBOE", std::nullopt}}) {
        EXPECT_EQ(fetcher._build_option_contracts("AAPL", "20250321", {100.0}, exchange, cls)[0]->tradingClass, "");
    }
    EXPECT_TRUE(fetcher._build_option_contracts("AAPL", "20250321", {}, "CBOE", "").empty());
}

Ticker option_ticker(std::int64_t conid, const char* right = "C") {
    Ticker t;
    auto c = std::make_shared<Option>("OTHER", "20250117", 100, right, "CBOE");
    c->conId = conid;
    t.contract = c;
    t.bid = 1.0;
    t.ask = 1.5;
    return t;
}

TEST_F(SelectionTest, QuoteRows) {
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    Ticker stock;
    stock.contract = std::make_shared<Stock>("AAPL", "SMART", "USD");
    Ticker plain = option_ticker(1);
    Ticker greeks = option_ticker(2, "P");
    greeks.modelGreeks = OptionComputation{};
    greeks.modelGreeks->delta = NaN;
    greeks.modelGreeks->gamma = 0.02;
    greeks.modelGreeks->impliedVol = 0.0;
    Ticker odd = option_ticker(3, "c");
    odd.bid = std::nullopt;
    odd.ask = -1.0;
    Ticker again = option_ticker(1);
    again.bid = 1.1;

    auto rows = fetcher._quotes_to_rows({stock, plain, greeks, odd, again}, "AAPL");
    ASSERT_EQ(rows.size(), 3u);
    const auto& items = rows.items();
    EXPECT_EQ(items[0].first, 1);
    const lib::Record& first = items[0].second;
    EXPECT_EQ(first.keys(), (std::vector<std::string>{"symbol", "expiry", "strike", "option_type", "bid", "ask", "mark",
                                                      "delta", "gamma", "vega", "theta", "rho", "implied_volatility"}));
    EXPECT_EQ(first.at("symbol"), Value("AAPL"));
    EXPECT_TRUE(first.at("expiry").identical(Value(lib::make_datetime(2025, 1, 17))));
    EXPECT_EQ(first.at("bid"), Value(1.1));  // the later ticker of the same id wins, in the first place
    EXPECT_EQ(first.at("mark"), Value(1.3));
    EXPECT_EQ(first.at("option_type"), Value("CALL"));
    EXPECT_TRUE(first.at("delta").identical(Value(0.0)));

    const lib::Record& put = items[1].second;
    EXPECT_EQ(put.at("option_type"), Value("PUT"));
    EXPECT_TRUE(put.at("delta").is_nan());
    EXPECT_EQ(put.at("gamma"), Value(0.02));
    EXPECT_TRUE(put.at("implied_volatility").identical(Value(0.0)));
    EXPECT_TRUE(put.at("vega").identical(Value(0.0)));

    const lib::Record& lower = items[2].second;
    EXPECT_EQ(lower.at("option_type"), Value("PUT"));
    EXPECT_TRUE(lower.at("bid").identical(Value(0.0)));
    EXPECT_EQ(lower.at("ask"), Value(-1.0));

    Ticker nan_quotes = option_ticker(9);
    nan_quotes.bid = NaN;
    nan_quotes.ask = NaN;
    auto nan_rows = fetcher._quotes_to_rows({nan_quotes}, "AAPL");
    EXPECT_TRUE(nan_rows.items()[0].second.at("bid").is_nan());
    EXPECT_TRUE(nan_rows.items()[0].second.at("mark").is_nan());

    Ticker bad = option_ticker(4);
    bad.contract->lastTradeDateOrContractMonth = "202501";
    EXPECT_THROW(fetcher._quotes_to_rows({plain, bad}, "AAPL"), lib::ValueError);
    EXPECT_TRUE(fetcher._quotes_to_rows({stock}, "AAPL").empty());
}

}  // namespace
