/*
 * Runs StockDataFetcher against a scripted broker session, a hand-set clock and an in-memory
 * database, and checks what it requests, returns, writes to disk, stores and logs. The fixture's
 * history callback works out its bars from the clock at the moment of the request, so moving the
 * clock between two fetches is how a test makes new days appear. A test finishes a fetch through
 * run() and then looks at the recorded requests, the files under the scratch folder or the rows
 * read back by stored(). A log sink must exist before the fetch whose lines it is to catch.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/pricetape.hpp"
#include "fake_session.hpp"
#include "../test_files.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/parquet/frame.hpp"

using namespace quillon;
using namespace quillon::testing;
using core::StockDataFetcher;
using lib::Value;

namespace {

// The other prices hang on close, so close 100 gives open 99, high 101 and low 98. Tests that need
// another date form overwrite date afterwards.
BarData bar(lib::Date day, double close) {
    BarData b;
    b.date = Value(day);
    b.open = close - 1;
    b.high = close + 1;
    b.low = close - 2;
    b.close = close;
    b.volume = 1000.0;
    return b;
}

class PricetapeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch_path("quillon-pricetape-");
        // Files left by an aborted run could satisfy the existence checks, so the folder is
        // cleared before the test as well as after it.
        std::filesystem::remove_all(dir);
        // Weekday bars from 2025-02-24 (Mon) up to the clock's day, narrowed to the asked duration.
        session->on_history = [this](const FakeSession::HistoryRequest& r) {
            // stoi stops at the space, so "90 D" reads as 90.
            int days = std::stoi(r.duration);
            lib::Date today = lib::date_of(clock->now_utc());
            std::vector<BarData> out;
            // Both ends count: "2 D" asked on 7 March covers 6 and 7 March. With days = 1 the loop
            // visits today alone.
            for (int d = today.days - days + 1; d <= today.days; ++d) {
                lib::Date day{d};
                if (lib::weekday(day) == 0 || lib::weekday(day) == 6 || day < lib::make_date(2025, 2, 24)) continue;
                out.push_back(bar(day, 100.0 + (d % 7)));
            }
            return out;
        };
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // with_repo switches the repository and the session factory together. With false both are
    // empty and the fetcher has no stored history to continue from, so a repeated symbol is
    // requested in full again.
    StockDataFetcher make(bool with_repo) {
        return StockDataFetcher(session, with_repo ? layer.pricetape_repo : nullptr, "FROZEN", "SMART", "USD",
                                dir / "stocks", with_repo ? layer.get_db_session : host::database::SessionFactory{},
                                clock);
    }
    // Reads through the same layer the fetcher writes to, since a second ":memory:" database would
    // be a separate, empty one. Pass the symbol in upper case: rows fetched as "aapl" are found
    // under "AAPL".
    std::vector<host::database::StockPriceRow> stored(const std::string& symbol) {
        auto repo = layer.pricetape_repo;
        return run(layer.get_db_session([repo, symbol](host::database::DbSession& s) {
            return repo->get_historical_data(s, symbol);
        }));
    }

    std::filesystem::path dir;
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    // The odd seconds and microseconds are there to show in the output: file names carry 143005
    // and snapshot_time ends in 14:30:05, both with the fraction dropped.
    std::shared_ptr<lib::ManualClock> clock =
        std::make_shared<lib::ManualClock>(lib::make_datetime(2025, 3, 5, 14, 30, 5, 123456).to_utc());
    host::database::DatabaseLayer layer = host::database::make_database_layer(":memory:");
};

TEST_F(PricetapeTest, ConstructionDefaultsAndQuoteTypes) {
    // A folder of its own: a historydata/ left by an earlier run would hide one made here.
    const ScratchWorkingDir cwd;
    StockDataFetcher plain(session);
    EXPECT_EQ(plain.quotefeed_type, "FROZEN");
    EXPECT_EQ(plain.exchange, "SMART");
    EXPECT_EQ(plain.history_dir, std::filesystem::path("historydata") / "stock_prices");
    // Made when bars are stored, not before.
    EXPECT_FALSE(std::filesystem::exists(cwd.path() / "historydata"));
    // The type is upper-cased before it is compared and kept, so "live" is accepted as LIVE.
    EXPECT_EQ(StockDataFetcher(session, nullptr, "live", "SMART", "USD", dir).quotefeed_type, "LIVE");
    std::filesystem::remove_all(dir);
    // Upper-casing does not trim: " live" becomes " LIVE", is refused, and leaves two spaces in
    // the message after the colon.
    for (auto [arg, text] : {std::pair{"delayed", "Unsupported market data type: DELAYED"},
                             std::pair{" live", "Unsupported market data type:  LIVE"}}) {
        try {
            StockDataFetcher(session, nullptr, arg, "SMART", "USD", dir);
            FAIL();
        } catch (const lib::ValueError& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
    // The folder was removed just before the loop, so its absence shows that a refused
    // construction creates nothing on disk.
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(PricetapeTest, RequestDefaultsAndOverrides) {
    auto f = make(false);
    run(f.fetch_history("aapl"));
    ASSERT_EQ(session->history_requests.size(), 1u);
    // This reference points into the session's list of requests, so it is read before the next
    // fetch adds to that list. The later checks index afresh.
    const auto& r = session->history_requests[0];
    EXPECT_EQ(r.contract->symbol, "aapl");
    EXPECT_EQ(r.contract->exchange, "SMART");
    EXPECT_EQ(r.end, "");
    EXPECT_EQ(r.duration, "90 D");
    EXPECT_EQ(r.bar_size, "1 day");
    EXPECT_EQ(r.what_to_show, "ADJUSTED_LAST");
    EXPECT_EQ(r.use_rth, 1);
    EXPECT_EQ(r.format_date, 1);

    // Overrides go by field name and replace the defaults for this call. A false use_rth reaches
    // the broker as 0, and end_time is written in the broker's own form, 20250304 16:00:00.
    run(f.fetch_history("aapl", {{"use_rth", false}, {"duration", "5 D"},
                                 {"end_time", lib::make_datetime(2025, 3, 4, 16, 0, 0)}}));
    EXPECT_EQ(session->history_requests[1].use_rth, 0);
    EXPECT_EQ(session->history_requests[1].duration, "5 D");
    EXPECT_EQ(session->history_requests[1].end, "20250304 16:00:00");

    try {
        run(f.fetch_history("aapl", {{"barsize", "1 day"}}));
        FAIL();
    } catch (const lib::AttributeError& e) {
        EXPECT_STREQ(e.what(), "HistoricalDataRequest has no field 'barsize'");
    }
    // The count is still that of the two good calls, so the misspelt field was refused before
    // anything was sent.
    EXPECT_EQ(session->history_requests.size(), 2u);
}

TEST_F(PricetapeTest, BarsToFrame) {
    // Holds a date and a close only. 10:00 at offset -05:00 must come out as 15:00 UTC, and the
    // unset volume as NaN, not as zero.
    BarData partial;
    partial.date = Value("2025-03-03T10:00:00-05:00");
    partial.close = 101.5;
    // A bar without a date keeps its row here with a missing timestamp; the conversion does not
    // drop or refuse it. Storing such a row is what fails, as DatabaseFailureRollsBackAndRaises
    // shows.
    BarData undated;
    undated.close = 1.0;
    lib::Table t = StockDataFetcher::_bars_to_frame("aapl", {bar(lib::make_date(2025, 3, 3), 100), partial, undated});
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"symbol", "timestamp", "open", "high", "low", "close", "volume"}));
    EXPECT_EQ(t.at(0, "timestamp").datetime().us, lib::make_datetime(2025, 3, 3).us);
    EXPECT_EQ(t.at(1, "timestamp").datetime().us, lib::make_datetime(2025, 3, 3, 15).us);
    EXPECT_TRUE(t.at(1, "volume").is_nan());
    EXPECT_TRUE(t.at(2, "timestamp").is_missing());
    EXPECT_EQ(t.at(2, "symbol"), Value("aapl"));
    // No bars give a table without even the column names, which is why callers can test
    // num_columns() for an empty result.
    EXPECT_EQ(StockDataFetcher::_bars_to_frame("x", {}).num_columns(), 0u);
}

TEST_F(PricetapeTest, FilesAndRecordsOfOneDownload) {
    auto f = make(true);
    lib::log::CaptureSink logs;
    lib::Table t = run(f.fetch_history("aapl"));
    ASSERT_EQ(t.num_rows(), 8u);  // 2025-02-24 .. 2025-03-05 weekdays
    // The file name takes the symbol in upper case and the clock to the second, while the rows
    // inside keep the symbol as the caller typed it.
    EXPECT_TRUE(std::filesystem::exists(dir / "stocks" / "AAPL_20250305_143005.parquet"));
    std::string csv = read_text(dir / "stocks" / "20250305_stocks.csv");
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "symbol,timestamp,open,high,low,close,volume,snapshot_time");
    EXPECT_NE(csv.find("aapl,2025-02-24 00:00:00+00:00,"), std::string::npos);
    EXPECT_NE(csv.find(",1000.0,2025-03-05T14:30:05\n"), std::string::npos);
    auto rows = stored("AAPL");
    ASSERT_EQ(rows.size(), 8u);
    // The request asks for ADJUSTED_LAST, so the one close received fills both price columns.
    EXPECT_EQ(rows[0].adjusted_close, rows[0].close_price);
    EXPECT_EQ(logs.with_template("Stored {count} stock data records to DB | symbol={symbol}")[0].message,
              "Stored 8 stock data records to DB | symbol=aapl");
    // snapshot_time is added for the CSV alone. The returned table and the parquet file share the
    // seven bar columns.
    EXPECT_FALSE(t.has_column("snapshot_time"));
    lib::Table back = lib::parquet::read_frame(dir / "stocks" / "AAPL_20250305_143005.parquet");
    EXPECT_EQ(back.columns(), t.columns());
}

TEST_F(PricetapeTest, SecondRunStoresNoBarTwice) {
    auto f = make(true);
    run(f.fetch_history("AAPL"));
    lib::log::CaptureSink logs;
    // The last stored bar is 5 March, so the next run starts at 6 March and spans 6 and 7 March.
    // That makes the duration "2 D", two new rows, and 8 + 2 = 10 stored.
    clock->set(lib::make_datetime(2025, 3, 7, 22).to_utc());
    lib::Table t = run(f.fetch_history("aapl"));  // other case, same history
    auto info = logs.with_template("Incremental update | symbol={symbol} from={from_date}");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].message, "Incremental update | symbol=aapl from=2025-03-06");
    EXPECT_EQ(session->history_requests.back().duration, "2 D");
    EXPECT_EQ(t.num_rows(), 2u);
    EXPECT_EQ(stored("AAPL").size(), 10u);

    // Same day again: nothing new to ask for and nothing stored, told as an empty result is.
    std::size_t requests = session->history_requests.size();
    // Cleared so that the warning counted below can come only from the third run.
    logs.clear();
    EXPECT_EQ(run(f.fetch_history("AAPL")).num_rows(), 0u);
    EXPECT_EQ(session->history_requests.size(), requests);
    EXPECT_EQ(stored("AAPL").size(), 10u);
    auto none = logs.with_template("No historical data returned | symbol={symbol}");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].level, lib::log::Level::warning);
}

TEST_F(PricetapeTest, BarDatesInTheBrokersForms) {
    // Pairs a date text with the UTC instant it must become. A text without a zone is taken as
    // UTC, and a named zone follows its own daylight saving, so 09:30 in New York is 14:30 UTC in
    // January but 13:30 in July.
    struct Case {
        const char* date;
        lib::DateTime utc;
    } cases[] = {
        {"20250102", lib::make_datetime(2025, 1, 2)},
        {"20250102 09:30:00", lib::make_datetime(2025, 1, 2, 9, 30)},
        {"20250102  09:30:00", lib::make_datetime(2025, 1, 2, 9, 30)},
        {"20250102 09:30:00 US/Eastern", lib::make_datetime(2025, 1, 2, 14, 30)},     // EST, -05:00
        {"20250702 09:30:00 America/New_York", lib::make_datetime(2025, 7, 2, 13, 30)},  // EDT, -04:00
        {"20250102 09:30:00 UTC", lib::make_datetime(2025, 1, 2, 9, 30)},
        {"2025-01-02T09:30:00-05:00", lib::make_datetime(2025, 1, 2, 14, 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        BarData b = bar(lib::make_date(2025, 1, 2), 100);
        b.date = Value(c.date);
        lib::Table t = StockDataFetcher::_bars_to_frame("SPY", {b});
        ASSERT_TRUE(t.at(0, "timestamp").is_datetime());
        EXPECT_TRUE(t.at(0, "timestamp").datetime().aware);
        EXPECT_EQ(t.at(0, "timestamp").datetime().us, c.utc.us);
    }
    // A one-digit hour without seconds, an unknown zone, a compact T form, month 13, hour 25 and a
    // plain word: none may be guessed at or turned into a missing value.
    for (const char* bad : {"20250102 9:30", "20250102 09:30:00 Nowhere/Land", "20250102T0930", "20251302 09:30:00",
                            "20250102 25:00:00", "yesterday"}) {
        SCOPED_TRACE(bad);
        BarData b = bar(lib::make_date(2025, 1, 2), 100);
        b.date = Value(bad);
        try {
            StockDataFetcher::_bars_to_frame("SPY", {b});
            // ADD_FAILURE lets the loop go on to the next text, where FAIL would leave the test.
            ADD_FAILURE() << "read";
        } catch (const lib::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
    }
}

TEST_F(PricetapeTest, DatabaseFailureRollsBackAndRaises) {
    auto f = make(true);
    lib::log::CaptureSink logs;
    // The first bar is good and the second has no date, so the failure comes from a batch that
    // holds a storable row. Finding no MSFT row afterwards shows that the batch is stored whole or
    // not at all.
    session->on_history = [](const FakeSession::HistoryRequest&) {
        BarData undated;
        undated.close = 1.0;
        return std::vector<BarData>{bar(lib::make_date(2025, 3, 3), 100), undated};
    };
    EXPECT_THROW(run(f.fetch_history("MSFT")), lib::TypeError);
    EXPECT_EQ(logs.with_template("Failed to persist stock data to DB: {error}").size(), 1u);
    EXPECT_TRUE(stored("MSFT").empty());
    // Files are written before the database step and stay in place when that step fails.
    EXPECT_TRUE(std::filesystem::exists(dir / "stocks" / "20250305_stocks.csv"));
}

TEST_F(PricetapeTest, ManySymbolsKeepFirstPlaceAndContainFailures) {
    auto f = make(false);
    lib::log::CaptureSink logs;
    // Copied before the member is replaced. Calling session->on_history from inside the new
    // callback would make it call itself without end.
    auto base = session->on_history;
    session->on_history = [base](const FakeSession::HistoryRequest& r) -> std::vector<BarData> {
        if (r.contract->symbol == "XYZ") throw BrokerError("No security definition", Value(200));
        return base(r);
    };
    // AAPL is asked for twice, which makes three requests, yet it has one entry in its first
    // place. XYZ fails at the broker and keeps its entry with an empty table, so one bad symbol
    // does not cost the caller the others.
    auto result = run(f.fetch_history_many({"AAPL", "XYZ", "AAPL"}));
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].first, "AAPL");
    EXPECT_EQ(result[1].first, "XYZ");
    EXPECT_EQ(result[1].second.num_columns(), 0u);
    EXPECT_EQ(logs.with_template("Failed to download stock data | symbol={symbol}").size(), 1u);
    EXPECT_EQ(session->history_requests.size(), 3u);
    EXPECT_TRUE(run(f.fetch_history_many({})).empty());
}

TEST_F(PricetapeTest, UnsafeSymbolNeverReachesAPath) {
    auto f = make(false);
    EXPECT_THROW(run(f.fetch_history("../etc")), lib::ValueError);
    // Files go to dir / "stocks", so one step up from there would be dir / "etc".
    EXPECT_FALSE(std::filesystem::exists(dir / "etc"));
}

}  // namespace
