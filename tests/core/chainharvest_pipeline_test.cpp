#include <gtest/gtest.h>

#include <set>

#include "core/chainharvest.hpp"
#include "fake_session.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "../test_files.hpp"

using namespace quillon;
using namespace quillon::testing;
using core::IBKRDataFetcher;
using lib::Value;

namespace {

// A small market: every symbol trades at 100 with strikes 90..110 and two expiries;
// options qualify and quote only on the exchanges the test lists.
class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        session->on_qualify = [this](const std::vector<ContractPtr>& cs) {
            std::vector<ContractPtr> out;
            for (const auto& c : cs) {
                if (!host::broker::is_option(c)) {
                    if (qualify_stocks) {
                        auto q = c->clone();
                        q->conId = 1000;
                        out.push_back(q);
                    }
                } else if (qualifying.count(c->exchange)) {
                    auto q = c->clone();
                    q->conId = next_conid++;
                    out.push_back(q);
                }
            }
            return out;
        };
        session->on_tickers = [this](const std::vector<ContractPtr>& cs) {
            std::vector<Ticker> out;
            for (const auto& c : cs) {
                if (c->symbol == "BAD") throw BrokerError("boom", Value(200));
                Ticker t;
                t.contract = c;
                if (!host::broker::is_option(c)) {
                    t.last = 100.0;
                } else if (quoting.count(c->exchange)) {
                    t.bid = 1.0;
                    t.ask = 1.2;
                } else {
                    t.contract = std::make_shared<Stock>(c->symbol, "SMART", "USD");  // no option rows
                }
                out.push_back(t);
            }
            return out;
        };
        session->on_secdef = [](const std::string& symbol) {
            OptionChain c;
            c.exchange = "SMART";
            c.tradingClass = symbol;
            c.expirations = {"20250321", "20250418"};
            for (double s = 90; s <= 110; s += 5) c.strikes.push_back(Value(s));
            return std::vector<OptionChain>{c};
        };
    }

    IBKRDataFetcher make() {
        const auto& dir = scratch.path();
        return IBKRDataFetcher(session, dir / "d", "FROZEN", dir / "h", false, clock);
    }

    quillon::testing::ScratchDir scratch{"quillon-pipeline-"};
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::shared_ptr<lib::ManualClock> clock =
        std::make_shared<lib::ManualClock>(lib::make_datetime(2025, 3, 3, 15).to_utc());
    std::set<std::string> qualifying{"SMART", "CBOE"};
    std::set<std::string> quoting{"SMART", "CBOE"};
    bool qualify_stocks = true;
    std::int64_t next_conid = 1;
};

TEST_F(PipelineTest, FirstExchangeWithRowsWinsPerExpiry) {
    lib::log::CaptureSink logs;
    quoting = {"SMART"};
    auto f = make();
    auto snap = run(f.fetch_strikeboard("XYZ"));
    EXPECT_EQ(snap.symbol, "XYZ");
    EXPECT_EQ(snap.underlying_price, 100.0);
    EXPECT_TRUE(snap.timestamp.aware);
    EXPECT_EQ(snap.timestamp.us, clock->now_utc().us);
    EXPECT_FALSE(snap.context.has_value());
    // Two expiries x five strikes x call and put.
    ASSERT_EQ(snap.options.size(), 20u);
    EXPECT_EQ(snap.options.front().at("expiry"), Value(lib::make_datetime(2025, 3, 21)));
    EXPECT_EQ(snap.options.back().at("expiry"), Value(lib::make_datetime(2025, 4, 18)));
    // XYZ has no override and the chain says SMART, so SMART is tried first and wins.
    EXPECT_TRUE(logs.with_template("No option quotes returned for {symbol} expiry={expiry} exchange={exchange}").empty());
    EXPECT_EQ(session->market_data_types, std::vector<int>{2});
}

TEST_F(PipelineTest, FallsThroughExchangesWithDebugLines) {
    lib::log::CaptureSink logs;
    qualifying = {"SMART", "BOX"};
    quoting = {"BOX"};
    auto f = make();
    // AAPL: CBOE (override) qualifies nothing, SMART quotes nothing, BOX gives rows.
    auto snap = run(f.fetch_strikeboard("AAPL"));
    EXPECT_EQ(snap.options.size(), 20u);
    auto unqualified = logs.with_template("No qualified option contracts for {symbol} expiry={expiry} exchange={exchange}");
    ASSERT_EQ(unqualified.size(), 2u);
    EXPECT_EQ(unqualified[0].message, "No qualified option contracts for AAPL expiry=20250321 exchange=CBOE");
    EXPECT_EQ(unqualified[0].level, lib::log::Level::debug);
    auto no_quotes = logs.with_template("No option quotes returned for {symbol} expiry={expiry} exchange={exchange}");
    ASSERT_EQ(no_quotes.size(), 2u);
    EXPECT_EQ(no_quotes[1].message, "No option quotes returned for AAPL expiry=20250418 exchange=SMART");
}

TEST_F(PipelineTest, NoRowsIsAnError) {
    quoting = {};
    qualify_stocks = false;  // goes on with the unqualified stock contract
    auto f = make();
    try {
        run(f.fetch_strikeboard("XYZ"));
        FAIL();
    } catch (const lib::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "No option contracts selected for XYZ");
    }
    EXPECT_EQ(std::get<3>(session->secdef_requests.at(0)), 0);
}

TEST_F(PipelineTest, FetchAllKeepsOrderAndLeavesFailuresOut) {
    lib::log::CaptureSink logs;
    auto f = make();
    auto snaps = run(f.fetch_all({"AAPL", "BAD", "MSFT", "AAPL"}));
    ASSERT_EQ(snaps.size(), 3u);
    EXPECT_EQ(snaps[0].symbol, "AAPL");
    EXPECT_EQ(snaps[1].symbol, "MSFT");
    EXPECT_EQ(snaps[2].symbol, "AAPL");
    auto errors = logs.with_template("Failed to fetch data for {symbol}: {error}");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Failed to fetch data for BAD: boom");
    EXPECT_EQ(errors[0].level, lib::log::Level::error);
    // Concurrent fetches share one market-data type switch.
    EXPECT_EQ(session->market_data_types, std::vector<int>{2});

    session->qualify_requests.clear();
    EXPECT_TRUE(run(f.fetch_all({})).empty());
    EXPECT_TRUE(session->qualify_requests.empty());
}

TEST(BaseFetcher, FetchAllIsNotImplemented) {
    core::BaseDataFetcher base;
    EXPECT_THROW(run(base.fetch_all({"AAPL"})), lib::NotImplementedError);
}

}  // namespace
