#include "services/trendlens.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "service_fixture.hpp"

namespace quillon::services {
namespace {

using lib::Value;
using testing::closes_from;
using testing::store_daily_bars;

class EnrichmentTest : public ::testing::Test {
protected:
    void SetUp() override { db = host::database::make_database_layer((scratch / "quillon.db").string()); }

    DataEnrichmentService make(std::shared_ptr<core::TechnicalIndicatorProcessor> processor = nullptr) {
        return DataEnrichmentService(std::make_shared<host::StockDataService>(db), std::move(processor),
                                     std::make_shared<host::MarketStateClassifier>(clock), clock);
    }
    std::optional<lib::Record> enrich(DataEnrichmentService& service, const std::string& symbol, std::int64_t days = 90) {
        return loop.run(service.enrich(symbol, days));
    }

    testing::ScratchDir scratch;
    lib::EventLoop loop;
    host::database::DatabaseLayer db;
    const lib::DateTime now = lib::make_datetime(2025, 3, 5, 14, 30, 5).to_utc();
    std::shared_ptr<lib::ManualClock> clock = std::make_shared<lib::ManualClock>(now);
    lib::log::CaptureSink logs;
};

TEST_F(EnrichmentTest, RecordKeysFollowTheNumberOfStoredBars) {
    struct Case {
        int bars;
        std::vector<std::string> keys;
        std::string log_line;
    };
    const std::vector<Case> cases = {
        {4, {"close"}, "Enriched data for S4 | close=103.0 ma5=None ma10=None ma30=None state=None"},
        {12, {"close", "ma5", "ma10"}, "Enriched data for S12 | close=111.0 ma5=109.0 ma10=106.5 ma30=None state=None"},
        {29, {"close", "ma5", "ma10"}, "Enriched data for S29 | close=128.0 ma5=126.0 ma10=123.5 ma30=None state=None"},
        {35,
         {"close", "ma5", "ma10", "ma30", "moving_average_30", "market_state", "market_state_as_of"},
         "Enriched data for S35 | close=134.0 ma5=132.0 ma10=129.5 ma30=119.5 state=UPTREND"},
    };
    auto service = make();
    for (const auto& c : cases) {
        const std::string symbol = "S" + std::to_string(c.bars);
        store_daily_bars(loop, db, symbol, now, closes_from(100.0, 1.0, c.bars));
        logs.clear();
        const auto record = enrich(service, symbol);
        ASSERT_TRUE(record) << symbol;
        EXPECT_EQ(record->keys(), c.keys) << symbol;
        EXPECT_EQ(record->at("close").number(), 99.0 + c.bars) << symbol;
        if (record->contains("ma30")) {
            EXPECT_EQ(record->at("moving_average_30").number(), record->at("ma30").number());
            EXPECT_EQ(record->at("market_state").text(), "UPTREND");
            EXPECT_EQ(record->at("market_state_as_of").text(), "2025-03-05T14:30:05+00:00");
        }
        const auto lines = logs.with_template(
            "Enriched data for {symbol} | close={close} ma5={ma5} ma10={ma10} ma30={ma30} state={state}");
        ASSERT_EQ(lines.size(), 1u) << symbol;
        EXPECT_EQ(lines[0].message, c.log_line);
    }
}

TEST_F(EnrichmentTest, DefaultsAreBuiltWhenNoneAreGiven) {
    DataEnrichmentService service(std::make_shared<host::StockDataService>(db));
    ASSERT_TRUE(service.processor);
    ASSERT_TRUE(service.classifier);
    EXPECT_TRUE(service.processor->indicators.empty());
    store_daily_bars(loop, db, "AAPL", lib::default_clock().now_utc(), closes_from(200.0, -1.0, 60));
    const auto record = loop.run(service.enrich("AAPL"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("market_state").text(), "BEAR");
    EXPECT_FALSE(record->contains("ma50"));
    EXPECT_FALSE(record->contains("indicator_timestamp"));
    // The default processor keeps the moving averages it registered.
    EXPECT_EQ(service.processor->indicators.size(), 3u);
}

TEST_F(EnrichmentTest, NewestBarWithoutCloseGivesNanCloseAndNoAverages) {
    auto closes = closes_from(100.0, 1.0, 35);
    closes.back() = std::nullopt;
    store_daily_bars(loop, db, "AAPL", now, closes);
    auto service = make();
    const auto record = enrich(service, "AAPL");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->keys(), (std::vector<std::string>{"close", "market_state", "market_state_as_of"}));
    EXPECT_TRUE(std::isnan(record->at("close").number()));
}

TEST_F(EnrichmentTest, DaysIsBothTheWindowAndTheLimit) {
    store_daily_bars(loop, db, "AAPL", now, closes_from(100.0, 1.0, 40));
    auto service = make();
    EXPECT_TRUE(enrich(service, "AAPL", 30)->contains("ma30"));
    EXPECT_FALSE(enrich(service, "AAPL", 29)->contains("ma30"));
    // The newest bar counts whatever the window.
    EXPECT_EQ(enrich(service, "AAPL", 29)->at("close").number(), 139.0);
    EXPECT_FALSE(enrich(service, "AAPL", 0));
    EXPECT_FALSE(enrich(service, "AAPL", -5));
    EXPECT_EQ(logs.with_template("No historical data for {symbol}").size(), 2u);
    // A look-back beyond any calendar is a failure of the call, not of the program.
    EXPECT_FALSE(enrich(service, "AAPL", INT64_MAX));
    EXPECT_EQ(logs.with_template("Failed to enrich data for {symbol}").size(), 1u);
}

TEST_F(EnrichmentTest, InjectedProcessorAddsMa50AndIndicatorTimestampInOrder) {
    auto processor = std::make_shared<core::TechnicalIndicatorProcessor>();
    processor->ensure_default_moving_averages();
    processor->register_indicator("ma50", core::TechnicalIndicatorProcessor::simple_moving_average(50));
    processor->register_indicator("timestamp", [](const lib::Table& t) {
        // A naive time is read as UTC; an aware one is converted.
        lib::Column c(t.num_rows(), Value(lib::make_datetime(2025, 3, 4, 16, 0, 0)));
        c.back() = Value(lib::DateTime{lib::make_datetime(2025, 3, 4, 12, 0, 0).us, true, 7200});  // 14:00+02:00
        return c;
    });
    store_daily_bars(loop, db, "AAPL", now, closes_from(100.0, 1.0, 60));
    auto service = make(processor);
    const auto record = enrich(service, "AAPL");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->keys(), (std::vector<std::string>{"close", "ma5", "ma10", "ma30", "moving_average_30", "ma50",
                                                        "moving_average_50", "indicator_timestamp", "market_state",
                                                        "market_state_as_of"}));
    EXPECT_EQ(record->at("ma50").number(), 134.5);
    EXPECT_EQ(record->at("moving_average_50").number(), 134.5);
    EXPECT_EQ(record->at("indicator_timestamp").text(), "2025-03-04T12:00:00+00:00");
    EXPECT_EQ(record->at("market_state").text(), "BULL");
}

TEST_F(EnrichmentTest, MissingHistoryAndFailuresAnswerNothing) {
    auto service = make();
    EXPECT_FALSE(enrich(service, "ZZZZ"));
    ASSERT_EQ(logs.with_template("No historical data for {symbol}").size(), 1u);
    EXPECT_EQ(logs.with_template("No historical data for {symbol}")[0].level, lib::log::Level::warning);

    // No database layer: the stock data service fails, the call answers nothing.
    DataEnrichmentService no_db(std::make_shared<host::StockDataService>(host::database::DatabaseLayer{}), nullptr,
                                nullptr, clock);
    EXPECT_FALSE(loop.run(no_db.enrich("AAPL")));
    const auto failed = logs.with_template("Failed to enrich data for {symbol}");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, lib::log::Level::error);
    EXPECT_NE(failed[0].exception.find("not available"), std::string::npos);

    // An empty symbol is passed on; the repository refuses it.
    EXPECT_FALSE(enrich(service, ""));
    EXPECT_EQ(logs.with_template("Failed to enrich data for {symbol}").size(), 2u);
    EXPECT_TRUE(logs.with_template("Enriched data for {symbol} | close={close} ma5={ma5} ma10={ma10} ma30={ma30} "
                                   "state={state}")
                    .empty());
}

TEST(ListToDataframe, RenamesFirstThenTestsForClose) {
    using lib::Record;
    EXPECT_TRUE(DataEnrichmentService::_list_to_dataframe({}).empty());
    // Stored bars carry the close only as close_price.
    const auto stored = DataEnrichmentService::_list_to_dataframe(
        {Record{{"close_price", 1.0}, {"open_price", 0.5}, {"high_price", 2.0}, {"low_price", 0.1}, {"volume", 7.0}}});
    EXPECT_EQ(stored.columns(), (std::vector<std::string>{"close", "open", "high", "low", "volume"}));
    EXPECT_TRUE(DataEnrichmentService::_list_to_dataframe({Record{{"open", 1.0}}, Record{{"last", 2.0}}}).empty());
}

TEST(ListToDataframe, RowsWithTimesComeOldestFirst) {
    using lib::Record;
    // Newest first, times as text with and without a zone (a zoneless time is UTC).
    const auto table = DataEnrichmentService::_list_to_dataframe({
        Record{{"timestamp", "2025-03-04T10:00:00+02:00"}, {"close", 3.0}},
        Record{{"timestamp", "2025-03-04T07:00:00"}, {"close", 2.0}},
        Record{{"timestamp", "2025-03-03T00:00:00+00:00"}, {"close", 1.0}},
    });
    EXPECT_EQ(table.columns(), std::vector<std::string>{"close"});
    ASSERT_EQ(table.num_rows(), 3u);
    EXPECT_EQ(table.at(0, "close").number(), 1.0);
    EXPECT_EQ(table.at(1, "close").number(), 2.0);  // 07:00 UTC
    EXPECT_EQ(table.at(2, "close").number(), 3.0);  // 08:00 UTC

    // Without times the service's order stands.
    const auto plain = DataEnrichmentService::_list_to_dataframe({Record{{"close", 5.0}}, Record{{"close", 4.0}}});
    EXPECT_EQ(plain.at(1, "close").number(), 4.0);
}

}  // namespace
}  // namespace quillon::services
