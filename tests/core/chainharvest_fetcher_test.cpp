#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "core/chainharvest.hpp"
#include "fake_session.hpp"
#include "../test_files.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"

using namespace quillon;
using namespace quillon::testing;
using core::IBKRDataFetcher;
using lib::Value;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

class FetcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch_path("quillon-fetcher-");
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    IBKRDataFetcher make(std::string type = "FROZEN") {
        return IBKRDataFetcher(session, dir / "data", type, dir / "history", false, clock);
    }

    std::filesystem::path dir;
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::shared_ptr<lib::ManualClock> clock =
        std::make_shared<lib::ManualClock>(lib::make_datetime(2025, 3, 3, 15).to_utc());
};

TEST_F(FetcherTest, QuoteTypeAnyCaseAndRefusalText) {
    auto live = make("live");
    EXPECT_EQ(live.quotefeed_type, "LIVE");
    EXPECT_EQ(live._quotefeed_type_code, 1);
    auto frozen = make("Frozen");
    EXPECT_EQ(frozen._quotefeed_type_code, 2);
    EXPECT_FALSE(frozen._current_quotefeed_type_code.has_value());
    EXPECT_EQ(&frozen.ib(), session.get());
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
    EXPECT_FALSE(std::filesystem::exists(dir / "history"));

    std::filesystem::remove_all(dir);
    for (auto [arg, text] : {std::pair{"delayed", "Unsupported market data type 'delayed'. Choose one of ['FROZEN', 'LIVE']."},
                             std::pair{" live", "Unsupported market data type ' live'. Choose one of ['FROZEN', 'LIVE']."}}) {
        try {
            make(arg);
            FAIL() << "accepted " << arg;
        } catch (const lib::ValueError& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST_F(FetcherTest, DefaultHistoryFolder) {
    // A folder of its own: a historydata/ left by an earlier run would hide one made here.
    const ScratchWorkingDir cwd;
    IBKRDataFetcher f(session, dir / "data", "LIVE", std::filesystem::path(), false, clock);
    EXPECT_EQ(f.history_dir, std::filesystem::path("historydata"));
    // Made when a snapshot is stored, not before.
    EXPECT_FALSE(std::filesystem::exists(cwd.path() / "historydata"));
    EXPECT_FALSE(f._persist_enabled);
}

TEST_F(FetcherTest, TickerRequestsSwitchTypeOnce) {
    auto f = make();
    lib::log::CaptureSink logs;
    session->on_tickers = [](const auto& cs) { return std::vector<Ticker>(cs.size()); };
    EXPECT_TRUE(run(f._request_tickers({})).empty());
    EXPECT_TRUE(session->market_data_types.empty());
    EXPECT_TRUE(session->ticker_requests.empty());

    std::vector<ContractPtr> two{std::make_shared<Stock>("A", "SMART", "USD"), std::make_shared<Stock>("B", "SMART", "USD")};
    EXPECT_EQ(run(f._request_tickers(two)).size(), 2u);
    EXPECT_EQ(run(f._request_tickers(two)).size(), 2u);
    EXPECT_EQ(session->market_data_types, std::vector<int>{2});
    ASSERT_EQ(session->ticker_requests.size(), 2u);
    EXPECT_EQ(session->ticker_requests[0].size(), 2u);
    auto lines = logs.with_template("Set IBKR market data type to {quotefeed_type}");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Set IBKR market data type to FROZEN");

    f._set_quotefeed_type(1, "switching");
    f._set_quotefeed_type(2, "");
    EXPECT_EQ(logs.with_template("Set IBKR market data type to {quotefeed_type} ({reason})").size(), 1u);
    EXPECT_EQ(logs.with_template("Set IBKR market data type to {quotefeed_type}").size(), 2u);
}

TEST_F(FetcherTest, BlockingTickerFallback) {
    auto f = make();
    session->has_async_tickers = false;
    session->on_tickers = [](const auto& cs) { return std::vector<Ticker>(cs.size()); };
    std::vector<ContractPtr> one{std::make_shared<Stock>("A", "SMART", "USD")};
    EXPECT_EQ(run(f._request_tickers(one)).size(), 1u);
    EXPECT_EQ(session->blocking_ticker_requests, 1);
}

TEST_F(FetcherTest, EntitlementErrorOnlyForCode354) {
    std::vector<ContractPtr> one{std::make_shared<Stock>("A", "SMART", "USD")};
    for (Value code : {Value(354), Value(354.0)}) {
        auto f = make();
        session->on_tickers = [code](const auto&) -> std::vector<Ticker> { throw BrokerError("not subscribed", code); };
        try {
            run(f._request_tickers(one));
            FAIL();
        } catch (const lib::RuntimeError& e) {
            EXPECT_STREQ(e.what(),
                         "IBKR rejected the market data request (error 354). Ensure your account has the correct "
                         "LIVE or FROZEN data entitlements.");
            EXPECT_NE(lib::describe_exception(e).find("caused by: not subscribed"), std::string::npos);
        }
    }
    for (Value code : {Value("354"), Value(200), Value()}) {
        auto f = make();
        session->on_tickers = [code](const auto&) -> std::vector<Ticker> { throw BrokerError("other", code); };
        EXPECT_THROW(run(f._request_tickers(one)), BrokerError);
    }
    // A failed switch is not remembered, so the next request sends it again.
    auto f = make();
    session->market_data_types.clear();
    session->on_market_data_type = [](int) { throw BrokerError("down", Value(354)); };
    EXPECT_THROW(run(f._request_tickers(one)), lib::RuntimeError);
    EXPECT_FALSE(f._current_quotefeed_type_code.has_value());
}

TEST_F(FetcherTest, UnderlyingTickerMissing) {
    auto f = make();
    try {
        run(f._request_underlying_ticker(std::make_shared<Stock>("ZZZ", "SMART", "USD")));
        FAIL();
    } catch (const lib::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "No market data returned for underlying ZZZ");
    }
}

TEST_F(FetcherTest, MeaningfulPriceAndUnderlyingPrice) {
    struct Case {
        double v;
        bool want;
    } cases[] = {{101.5, true}, {5, true}, {0, false}, {-1, false}, {NaN, false},
                 {std::numeric_limits<double>::infinity(), false}};
    for (auto c : cases) EXPECT_EQ(IBKRDataFetcher::_meaningful_price(c.v), c.want) << c.v;

    auto f = make();
    Ticker t;
    t.close = 101.5;
    EXPECT_EQ(f._extract_underlying_price(t, "AAPL"), 101.5);
    t.last = NaN;  // no trade yet today: the close still counts
    EXPECT_EQ(f._extract_underlying_price(t, "AAPL"), 101.5);
    t.last = -1.0;
    EXPECT_EQ(f._extract_underlying_price(t, "AAPL"), 101.5);
    t.last = 102.0;
    EXPECT_EQ(f._extract_underlying_price(t, "AAPL"), 102.0);
    Ticker quotes_only;
    quotes_only.bid = 99.0;
    quotes_only.ask = 101.0;
    EXPECT_EQ(f._extract_underlying_price(quotes_only, "AAPL"), 100.0);
    Ticker nothing;
    nothing.last = 0.0;
    try {
        f._extract_underlying_price(nothing, "AAPL");
        FAIL();
    } catch (const lib::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Unable to determine underlying price for AAPL");
    }
}

std::vector<ContractPtr> options(int n, const char* symbol = "AAPL") {
    std::vector<ContractPtr> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_shared<Option>(symbol, "20250321", 100.0 + i, "C", "CBOE"));
    return out;
}

TEST_F(FetcherTest, QualificationInChunksOfForty) {
    auto f = make();
    EXPECT_TRUE(run(f._qualify_contracts({})).empty());
    EXPECT_TRUE(session->qualify_requests.empty());

    auto contracts = options(40, "AAA");
    auto second = options(40, "BBB");
    auto third = options(20, "CCC");
    contracts.insert(contracts.end(), second.begin(), second.end());
    contracts.insert(contracts.end(), third.begin(), third.end());
    lib::log::CaptureSink logs;
    session->on_qualify = [](const std::vector<ContractPtr>& cs) {
        if (cs.front()->symbol == "BBB") throw BrokerError("No security definition", Value(200));
        std::vector<ContractPtr> out = cs;
        out.push_back(nullptr);  // not a contract: dropped
        return out;
    };
    auto qualified = run(f._qualify_contracts(contracts));
    ASSERT_EQ(session->qualify_requests.size(), 3u);
    EXPECT_EQ(session->qualify_requests[0].size(), 40u);
    EXPECT_EQ(session->qualify_requests[2].size(), 20u);
    ASSERT_EQ(qualified.size(), 60u);
    EXPECT_EQ(qualified[0], contracts[0]);
    EXPECT_EQ(qualified[40], contracts[80]);
    auto warnings = logs.with_template("Unable to qualify option contracts for {symbol}");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Unable to qualify option contracts for BBB");
    EXPECT_NE(warnings[0].exception.find("No security definition"), std::string::npos);
}

OptionChain chain(std::string exchange, int strikes) {
    OptionChain c;
    c.exchange = std::move(exchange);
    for (int i = 0; i < strikes; ++i) c.strikes.push_back(Value(100.0 + i));
    return c;
}

TEST_F(FetcherTest, ChainParameterSetChoice) {
    auto f = make();
    auto stock = [](const char* symbol) {
        auto s = std::make_shared<Stock>(symbol, "SMART", "USD");
        s->conId = 42;
        return s;
    };
    session->on_secdef = [](const std::string&) { return std::vector<OptionChain>{chain("CBOE", 10), chain("SMART", 30)}; };
    EXPECT_EQ(run(f._load_chain_metadata(stock("AAPL"))).exchange, "CBOE");
    EXPECT_EQ(run(f._load_chain_metadata(stock("XYZ"))).exchange, "SMART");
    EXPECT_EQ(session->secdef_requests[0], std::make_tuple(std::string("AAPL"), std::string(""), std::string("STK"), std::int64_t{42}));
    // Override without a matching set: the most strikes, first on ties; lower case matches.
    session->on_secdef = [](const std::string&) {
        return std::vector<OptionChain>{chain("", 0), chain("BOX", 30), chain("ARCA", 30)};
    };
    EXPECT_EQ(run(f._load_chain_metadata(stock("AAPL"))).exchange, "BOX");
    session->on_secdef = [](const std::string&) { return std::vector<OptionChain>{chain("SMART", 30), chain("cboe", 5)}; };
    EXPECT_EQ(run(f._load_chain_metadata(stock("AAPL"))).exchange, "cboe");
    session->on_secdef = [](const std::string&) { return std::vector<OptionChain>{}; };
    try {
        run(f._load_chain_metadata(stock("AAPL")));
        FAIL();
    } catch (const lib::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "No option chain metadata returned for AAPL");
    }
}

TEST(SanitizeFloats, KeepsFiniteNumbersInOrder) {
    auto got = IBKRDataFetcher::_sanitize_floats(
        {Value(100), Value("101.5"), Value(""), Value::none(), Value("word"), Value(NaN),
         Value(std::numeric_limits<double>::infinity()), Value("inf"), Value(100)});
    EXPECT_EQ(got, (std::vector<double>{100.0, 101.5, 100.0}));
}

}  // namespace
