#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "core/chainharvest.hpp"
#include "fake_session.hpp"
#include "../test_files.hpp"
#include "host/mcp/json.hpp"
#include "lib/budget.hpp"
#include "lib/csv.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/parquet/frame.hpp"
#include "lib/text.hpp"

using namespace quillon;
using namespace quillon::testing;
using core::IBKRDataFetcher;
using core::LocalDataFetcher;
using core::OptionChainSnapshot;
using lib::Record;
using lib::Value;

namespace {

Record row(double strike, const char* type, double mark) {
    return Record{{"symbol", "AAPL"}, {"expiry", lib::make_datetime(2025, 1, 17)},
                  {"strike", strike}, {"option_type", type},
                  {"bid", mark - 0.1}, {"ask", mark + 0.1},
                  {"mark", mark},     {"delta", 0.5},
                  {"gamma", 0.01},    {"vega", 0.2},
                  {"theta", -0.03},   {"rho", 0.04},
                  {"implied_volatility", Value::nan()}};
}

std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch_path("quillon-storage-");
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    IBKRDataFetcher make(bool persist = true) {
        return IBKRDataFetcher(session, dir / "data", "FROZEN", dir / "history", persist, clock);
    }
    OptionChainSnapshot snap(std::string symbol, lib::DateTime at) {
        return {std::move(symbol), 101.5, at, {row(100, "CALL", 1.25), row(100, "PUT", 2.5)}, std::nullopt};
    }

    std::filesystem::path dir;
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::shared_ptr<lib::ManualClock> clock =
        std::make_shared<lib::ManualClock>(lib::make_datetime(2025, 3, 3, 15).to_utc());
};

TEST_F(StorageTest, WinterSnapshotGoesToThePreviousLosAngelesDay) {
    auto f = make();
    lib::log::CaptureSink logs;
    auto at = lib::make_datetime(2025, 1, 10, 3, 0, 0, 250000).to_utc();
    run(f._persist_snapshot(snap("AAPL", at)));

    EXPECT_EQ(files_in(dir / "data"), std::vector<std::string>{"AAPL_20250110_030000.parquet"});
    EXPECT_EQ(files_in(dir / "history"), std::vector<std::string>{"20250109.csv"});
    std::string csv = read_text(dir / "history" / "20250109.csv");
    EXPECT_EQ(csv,
              "symbol,expiry,strike,option_type,bid,ask,mark,delta,gamma,vega,theta,rho,implied_volatility,"
              "underlying_price,timestamp,price\n"
              "AAPL,2025-01-17 00:00:00+00:00,100.0,CALL,1.15,1.35,1.25,0.5,0.01,0.2,-0.03,0.04,,101.5,"
              "2025-01-09T19:00:00.250000-08:00,1.25\n"
              "AAPL,2025-01-17 00:00:00+00:00,100.0,PUT,2.4,2.6,2.5,0.5,0.01,0.2,-0.03,0.04,,101.5,"
              "2025-01-09T19:00:00.250000-08:00,2.5\n");
    EXPECT_EQ(logs.with_template("Saved option snapshot to {path}").size(), 1u);
    EXPECT_EQ(logs.with_template("Appended option snapshot to history file {path}").size(), 1u);

    // The Parquet file keeps types: UTC expiry and timestamp, NaN as NaN, price = mark.
    lib::Table t = lib::parquet::read_frame(dir / "data" / "AAPL_20250110_030000.parquet");
    EXPECT_EQ(t.columns().back(), "price");
    EXPECT_EQ(t.dtype("expiry"), lib::DType::DateTimeUTC);
    EXPECT_EQ(t.at(1, "timestamp").datetime().us, at.us);
    EXPECT_TRUE(t.at(0, "implied_volatility").is_nan());
    EXPECT_EQ(t.at(1, "price"), Value(2.5));
}

TEST_F(StorageTest, SummerSnapshotSameDayAndHeaderOnlyOnce) {
    auto f = make();
    auto at = lib::make_datetime(2025, 7, 1, 9).to_utc();
    run(f._persist_snapshot(snap("AAPL", at)));
    run(f._persist_snapshot(snap("MSFT", at)));
    run(f._persist_snapshot(snap("MSFT", at)));  // same second: a file of its own, nothing replaced
    EXPECT_EQ(files_in(dir / "data"),
              (std::vector<std::string>{"AAPL_20250701_090000.parquet", "MSFT_20250701_090000.parquet",
                                        "MSFT_20250701_090000_2.parquet"}));
    std::string csv = read_text(dir / "history" / "20250701.csv");
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 7);
    EXPECT_EQ(csv.find("symbol,expiry"), 0u);
    EXPECT_EQ(csv.find("symbol,expiry", 1), std::string::npos);
    EXPECT_NE(csv.find("2025-07-01T02:00:00-07:00"), std::string::npos);
}

TEST_F(StorageTest, AwareNonUtcTimeIsConverted) {
    auto f = make();
    lib::DateTime plus2{lib::make_datetime(2025, 7, 1, 9).us, true, 2 * 3600};  // 11:00 at +02:00
    run(f._persist_snapshot(snap("AAPL", plus2)));
    EXPECT_EQ(files_in(dir / "data"), std::vector<std::string>{"AAPL_20250701_090000.parquet"});
}

TEST_F(StorageTest, NothingStoredWhenOffOrEmpty) {
    auto off = make(false);
    lib::log::CaptureSink logs;
    run(off._persist_snapshot(snap("AAPL", clock->now_utc())));
    EXPECT_TRUE(files_in(dir / "data").empty());
    EXPECT_TRUE(logs.entries().empty());

    auto on = make();
    OptionChainSnapshot empty{"AAPL", 1.0, clock->now_utc(), {}, std::nullopt};
    run(on._persist_snapshot(empty));
    EXPECT_TRUE(files_in(dir / "data").empty());
    EXPECT_TRUE(files_in(dir / "history").empty());
    auto warnings = logs.with_template("Skipping persistence for {symbol}; snapshot contained no rows");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Skipping persistence for AAPL; snapshot contained no rows");
}

TEST_F(StorageTest, SymbolsThatAreNoPlainTickerNeverReachAPath) {
    auto f = make();
    for (const char* bad : {"../x", "a/b", "", ".hidden", "AAPL*"}) {
        EXPECT_THROW(run(f._persist_snapshot(snap(bad, clock->now_utc()))), lib::ValueError) << bad;
    }
    EXPECT_TRUE(files_in(dir / "data").empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST_F(StorageTest, LocalReloadTakesTheNewestFileOfExactlyThatSymbol) {
    auto f = make();
    auto day = [](unsigned h, unsigned m, unsigned s, std::int64_t us = 0) {
        return lib::make_datetime(2025, 3, 3, h, m, s, us).to_utc();
    };
    run(f._persist_snapshot(snap("BRK", day(9, 30, 0))));
    auto newest = snap("BRK", day(16, 0, 0, 500000));
    newest.underlying_price = 77.0;
    run(f._persist_snapshot(newest));
    run(f._persist_snapshot(snap("BRK", day(14, 5, 7))));
    run(f._persist_snapshot(snap("BRK_B", day(17, 0, 0))));

    LocalDataFetcher local(dir / "data");
    OptionChainSnapshot back = local._load_snapshot("BRK");
    EXPECT_EQ(back.symbol, "BRK");
    EXPECT_EQ(back.underlying_price, 77.0);
    EXPECT_EQ(back.timestamp.us, day(16, 0, 0, 500000).us);
    EXPECT_FALSE(back.context.has_value());
    ASSERT_EQ(back.options.size(), 2u);
    EXPECT_EQ(back.options[0].keys(),
              (std::vector<std::string>{"expiry", "strike", "option_type", "bid", "ask", "mark", "delta", "gamma", "vega",
                                        "theta", "rho", "implied_volatility", "price"}));
    EXPECT_TRUE(back.options[0].at("expiry").datetime().aware);
    EXPECT_EQ(back.options[1].at("price"), Value(2.5));
    // The rows share one key set and print as mappings of their own.
    EXPECT_TRUE(back.options[1].shares_keys_with(back.options[0]));
    EXPECT_EQ(host::mcp::dump(host::mcp::to_json(back.options[1])),
              R"({"expiry":"2025-01-17T00:00:00+00:00","strike":100.0,"option_type":"PUT","bid":2.4,"ask":2.6,)"
              R"("mark":2.5,"delta":0.5,"gamma":0.01,"vega":0.2,"theta":-0.03,"rho":0.04,)"
              R"("implied_volatility":null,"price":2.5})");
    auto cols = back.to_table().columns();
    EXPECT_EQ(std::vector<std::string>(cols.end() - 4, cols.end()),
              (std::vector<std::string>{"price", "symbol", "underlying_price", "timestamp"}));
}

// fetch_all lists the folder once for all its symbols and finds for each the file that
// _load_snapshot, listing it alone, finds: symbols that are each other's prefix, stamps
// within a name, same-second numbers (compared as numbers) and names that are no snapshot of
// the symbol they start with.
TEST_F(StorageTest, OneListingFindsEachSymbolsNewestFile) {
    const auto data = dir / "listing";
    std::filesystem::create_directories(data);
    const std::vector<std::pair<std::string, double>> files = {
        {"BRK_20250303_090000", 1},      {"BRK_20250303_090000_2", 2},      {"BRK_20250303_090000_10", 10},
        {"BRK_B_20250303_100000", 20},   {"BRK_B_20250303_100000_1", 21},   {"BRK_B_20250303_100000_02", 22},
        {"A_20250303_100000", 31},       {"A_20250303_100000_20250303_110000", 30},
        {"A_2025030_100000", 32},        {"A_20250303_1000000", 33},
        // Another symbol's file, whose ticker and stamp are not joined by "_".
        {"BRK-20250303_120000", 40},
    };
    const Value stamp(lib::make_datetime(2025, 3, 3, 10).to_utc());
    for (const auto& [name, price] : files) {
        lib::parquet::write_frame(lib::Table::from_columns({"timestamp", "underlying_price"}, {{stamp}, {Value(price)}}),
                                  data / (name + ".parquet"));
    }
    const std::vector<std::string> symbols = {"BRK", "BRK_B", "A", "A_20250303_100000", "A_2025030", "B"};
    lib::EventLoop loop;  // outlives the fetcher's worker pool
    LocalDataFetcher local(data);
    const auto loaded = loop.run(local.fetch_all(symbols));
    std::map<std::string, double> listed, alone;
    for (const auto& s : loaded) listed[s.symbol] = s.underlying_price;
    for (const auto& symbol : symbols) {
        try {
            alone[symbol] = local._load_snapshot(symbol).underlying_price;
        } catch (const lib::FileNotFoundError&) {
        }
    }
    EXPECT_EQ(listed, (std::map<std::string, double>{{"A", 31}, {"A_20250303_100000", 30}, {"BRK", 10}, {"BRK_B", 20}}));
    EXPECT_EQ(listed, alone);
}

TEST_F(StorageTest, LocalFetchAllLogsAndSkipsFailures) {
    auto f = make();
    run(f._persist_snapshot(snap("AAPL", clock->now_utc())));
    lib::log::CaptureSink logs;
    lib::EventLoop loop;  // outlives the fetcher's worker pool, as the pool requires
    LocalDataFetcher local(dir / "data");
    auto snaps = loop.run(local.fetch_all({"AAPL", "aapl", "MSFT", "../etc", "AAPL"}));
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[0].timestamp.us, snaps[1].timestamp.us);  // rows hold NaN, so == is false by design
    EXPECT_EQ(snaps[0].options.size(), snaps[1].options.size());
    auto errors = logs.with_template("Failed to load local data for {symbol}: {error}");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].message, "Failed to load local data for aapl: No local snapshot found for aapl. Expected files "
                                 "matching aapl_*.parquet in " + (dir / "data").string());

    LocalDataFetcher missing(dir / "nowhere");
    try {
        missing._load_snapshot("AAPL");
        FAIL();
    } catch (const lib::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Local data directory '" + (dir / "nowhere").string() + "' does not exist");
    }
}

// A snapshot that cannot be reloaded fails for its symbol alone, naming the column it lacks
// or quoting only the start of a bad stored value.
TEST_F(StorageTest, LocalReloadRefusalsNameTheColumnAndCutStoredValues) {
    const Value stamp(lib::make_datetime(2025, 3, 3, 10).to_utc());
    const std::string huge(100'000, 'x');
    const std::string cut = std::string(lib::ECHO_MAX_CHARS, 'x') + "\u2026";
    struct Case {
        std::string name;
        std::vector<std::string> columns;
        std::vector<lib::Column> cells;
        std::string error;  // how the message starts, {file} standing for the file's path
    };
    const std::vector<Case> cases = {
        {"no_timestamp", {"underlying_price", "strike"}, {{Value(101.5)}, {Value(100.0)}},
         "no column timestamp in {file}"},
        {"no_price", {"timestamp", "strike"}, {{stamp}, {Value(100.0)}}, "no column underlying_price in {file}"},
        {"long_stamp", {"timestamp", "underlying_price"}, {{Value(huge)}, {Value(101.5)}},
         "Unknown datetime string format, unable to parse: " + cut},
        {"long_price", {"timestamp", "underlying_price"}, {{stamp}, {Value(huge)}},
         "could not convert string to float: '" + cut + "'"},
        // Times that no text can show, refused before any reply or scan meets them.
        {"stamp_past_year_9999", {"timestamp", "underlying_price"},
         {{Value(lib::DateTime::utc(INT64_MAX))}, {Value(101.5)}},
         "Local snapshot {file} holds a time outside the years 1 to 9999 (column timestamp, row 1)"},
        {"expiry_before_year_1", {"timestamp", "underlying_price", "expiry"},
         {{stamp, stamp}, {Value(101.5), Value(101.5)}, {stamp, Value(lib::DateTime::utc(INT64_MIN))}},
         "Local snapshot {file} holds a time outside the years 1 to 9999 (column expiry, row 2)"},
    };
    lib::EventLoop loop;  // outlives the fetchers' worker pools
    for (const Case& c : cases) {
        const auto data = dir / c.name;
        std::filesystem::create_directories(data);
        const auto file = data / "AAPL_20250303_100000.parquet";
        lib::parquet::write_frame(lib::Table::from_columns(c.columns, c.cells), file);
        std::string error = c.error;
        if (auto at = error.find("{file}"); at != std::string::npos) error.replace(at, 6, file.string());
        lib::log::CaptureSink logs;
        LocalDataFetcher local(data);
        EXPECT_TRUE(loop.run(local.fetch_all({"AAPL"})).empty()) << c.name;
        auto errors = logs.with_template("Failed to load local data for {symbol}: {error}");
        ASSERT_EQ(errors.size(), 1u) << c.name;
        const std::string& message = errors[0].message;
        EXPECT_TRUE(message.starts_with("Failed to load local data for AAPL: " + error)) << message.substr(0, 300);
        EXPECT_LT(message.size(), 300u) << c.name;  // no stored value or key echoed whole
    }
}

// Other writers store times in milliseconds or nanoseconds. Each is read as microseconds,
// floored, without overflow: a time past what microseconds hold, or outside the years 1 to
// 9999, is refused for its symbol naming its column and row, never served as another time.
TEST_F(StorageTest, LocalReloadReadsEveryTimeUnitWithoutOverflow) {
    using lib::parquet::TimeUnit;
    const std::int64_t max_ms = INT64_MAX / 1000;
    struct Case {
        std::string name;
        TimeUnit unit;
        std::int64_t ticks;
        std::string expiry;  // as the reply shows it, or empty when refused
    };
    const std::vector<Case> cases = {
        {"millis", TimeUnit::Millis, 1'700'000'000'123, "2023-11-14T22:13:20.123000+00:00"},
        {"millis_last_written", TimeUnit::Millis, lib::MAX_WRITTEN_US / 1000, "9999-12-31T23:59:59.999000+00:00"},
        {"millis_past_year_9999", TimeUnit::Millis, lib::MAX_WRITTEN_US / 1000 + 1, ""},
        {"millis_past_microseconds", TimeUnit::Millis, max_ms + 1, ""},
        {"millis_max", TimeUnit::Millis, INT64_MAX, ""},
        {"millis_min", TimeUnit::Millis, INT64_MIN, ""},
        {"nanos_before_1970", TimeUnit::Nanos, -1, "1969-12-31T23:59:59.999999+00:00"},
        {"nanos_min", TimeUnit::Nanos, INT64_MIN, "1677-09-21T00:12:43.145224+00:00"},
        {"nanos_max", TimeUnit::Nanos, INT64_MAX, "2262-04-11T23:47:16.854775+00:00"},
    };
    const std::int64_t stamp_us = lib::make_datetime(2025, 3, 3, 10).us;
    lib::EventLoop loop;  // outlives the fetchers' worker pools
    for (const Case& c : cases) {
        const auto data = dir / ("units_" + c.name);
        std::filesystem::create_directories(data);
        const auto file = data / "AAPL_20250303_100000.parquet";
        lib::parquet::ColumnTable columns;
        columns.columns.push_back(lib::parquet::Column::of_timestamps("timestamp", {stamp_us, stamp_us},
                                                                      TimeUnit::Micros, true));
        columns.columns.push_back(lib::parquet::Column::of_doubles("underlying_price", {101.5, 101.5}));
        columns.columns.push_back(lib::parquet::Column::of_timestamps("expiry", {stamp_us / 1000, c.ticks}, c.unit,
                                                                      true));
        if (c.unit == TimeUnit::Nanos) columns.columns.back().i64[0] = stamp_us * 1000;
        lib::parquet::write_table(columns, file);
        lib::log::CaptureSink logs;
        LocalDataFetcher local(data);
        const auto snaps = loop.run(local.fetch_all({"AAPL"}));
        const auto errors = logs.with_template("Failed to load local data for {symbol}: {error}");
        if (c.expiry.empty()) {
            EXPECT_TRUE(snaps.empty()) << c.name;
            ASSERT_EQ(errors.size(), 1u) << c.name;
            EXPECT_EQ(errors[0].message, "Failed to load local data for AAPL: Local snapshot " + file.string() +
                                             " holds a time outside the years 1 to 9999 (column expiry, row 2)");
            continue;
        }
        ASSERT_EQ(snaps.size(), 1u) << c.name << ": " << (errors.empty() ? "" : errors[0].message);
        EXPECT_EQ(lib::iso8601(snaps[0].options[1].at("expiry").datetime()), c.expiry) << c.name;
    }
}

TEST_F(StorageTest, EmptyNewestFileIsNotSkipped) {
    auto f = make();
    run(f._persist_snapshot(snap("AAPL", lib::make_datetime(2025, 3, 3, 9).to_utc())));
    lib::Table empty = lib::Table::from_columns({"timestamp", "underlying_price"}, {lib::Column{}, lib::Column{}});
    lib::parquet::write_frame(empty, dir / "data" / "AAPL_20250303_100000.parquet");
    LocalDataFetcher local(dir / "data");
    EXPECT_THROW(local._load_snapshot("AAPL"), lib::ValueError);
}

TEST_F(StorageTest, SameSecondSnapshotsAllStayAndReloadInOrder) {
    auto f = make();
    const auto at = lib::make_datetime(2025, 3, 3, 15).to_utc();
    for (int i = 1; i <= 11; ++i) {
        auto s = snap("AAPL", at);
        s.underlying_price = i;
        run(f._persist_snapshot(s));
    }
    auto names = files_in(dir / "data");
    ASSERT_EQ(names.size(), 11u);
    EXPECT_EQ(names.front(), "AAPL_20250303_150000.parquet");
    EXPECT_TRUE(std::find(names.begin(), names.end(), "AAPL_20250303_150000_11.parquet") != names.end());
    // The eleventh store is the newest, although "_11" sorts before "_2" as text.
    LocalDataFetcher local(dir / "data");
    EXPECT_EQ(local._load_snapshot("AAPL").underlying_price, 11.0);
    // A later second still wins over every numbered file of an earlier one.
    auto later = snap("AAPL", at);
    later.timestamp.us += lib::US_PER_SECOND;
    later.underlying_price = 12.0;
    run(f._persist_snapshot(later));
    EXPECT_EQ(local._load_snapshot("AAPL").underlying_price, 12.0);
}

TEST_F(StorageTest, OnlyRegularFilesAreSnapshots) {
    auto f = make();
    run(f._persist_snapshot(snap("AAPL", clock->now_utc())));
    const auto data = dir / "data";
    std::filesystem::create_directory(data / "AAPL_20991231_235959.parquet");
    ASSERT_EQ(::mkfifo((data / "AAPL_20991231_235958.parquet").c_str(), 0600), 0);
    std::ofstream(data / ".AAPL_20991231_235957.parquet.tmp-Ab12Cd") << "half a file";
    std::ofstream(data / "AAPL_20991231_235956.parquet.tmp") << "an old temporary name";
    LocalDataFetcher local(data);
    EXPECT_EQ(local._load_snapshot("AAPL").timestamp.us, clock->now_utc().us);
    // Read directly, a folder or a FIFO is a clear error, never a hang or a huge allocation.
    for (const char* name : {"AAPL_20991231_235959.parquet", "AAPL_20991231_235958.parquet"}) {
        try {
            lib::parquet::read_frame(data / name);
            ADD_FAILURE() << name << " was read";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
        }
    }
}

TEST_F(StorageTest, LinksInTheFoldersAreNeverFollowed) {
    auto f = make();
    const auto outside = dir / "outside.txt";
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "history");
    std::ofstream(outside) << "keep";
    const auto at = lib::make_datetime(2025, 3, 3, 15).to_utc();
    // At the Parquet name: the snapshot takes the next free name, the link stays as it was.
    std::filesystem::create_symlink(outside, dir / "data" / "AAPL_20250303_150000.parquet");
    // At the day's CSV name: the append fails naming the file.
    std::filesystem::create_symlink(outside, dir / "history" / "20250303.csv");
    try {
        run(f._persist_snapshot(snap("AAPL", at)));
        ADD_FAILURE() << "stored through a link";
    } catch (const lib::RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("20250303.csv: it is a symbolic link"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_text(outside), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "data" / "AAPL_20250303_150000.parquet"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "data" / "AAPL_20250303_150000_2.parquet"));
}

TEST_F(StorageTest, TemporariesOfAKilledRunAreRemovedLater) {
    std::filesystem::create_directories(dir / "data");
    const auto stale = dir / "data" / ".AAPL_20250303_150000.parquet.tmp-Xy12Zw";
    const auto live = dir / "data" / ".MSFT_20250303_150000.parquet.tmp-Qq34Rr";
    std::ofstream(stale) << "killed midway";
    std::ofstream(live) << "being written";
    std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    auto f = make();
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(live));
}

}  // namespace

namespace {

using host::database::DatabaseLayer;

class RepositoryStepTest : public StorageTest {
protected:
    IBKRDataFetcher make_with_db() {
        return IBKRDataFetcher(session, dir / "data", "FROZEN", dir / "history", true, clock, layer);
    }
    std::vector<host::database::OptionContractRow> stored(const std::string& symbol) {
        auto repo = layer.strikeboard_repo;
        return run(layer.get_db_session([repo, symbol](host::database::DbSession& s) {
            return repo->get_latest_contracts(s, symbol);
        }));
    }
    DatabaseLayer layer = host::database::make_database_layer(":memory:");
};

// The day's file is ours to append to only under a header of the snapshot's columns (an
// earlier version's order is kept), and after a last line that is not open inside a quote.
// Any other file is left as it is, logged as an error naming the file, and costs the store
// nothing else: the Parquet file and the database rows are kept, and the snapshot is answered.
TEST_F(RepositoryStepTest, DayFileHeaderIsTheSnapshotsColumnsInAnyOrder) {
    const std::string columns =
        "expiry,strike,option_type,bid,ask,mark,delta,gamma,vega,theta,rho,implied_volatility,underlying_price,"
        "timestamp,price";
    const std::string call_row =
        "2025-01-17 00:00:00+00:00,100.0,CALL,1.15,1.35,1.25,0.5,0.01,0.2,-0.03,0.04,,101.5,"
        "2025-03-03T07:00:00-08:00,1.25";
    const std::string header = "symbol," + columns + "\n";
    const struct {
        const char* name;
        std::string content;
        std::string first_row;  // what the append adds first, or empty when refused
        std::string refusal;
    } cases[] = {
        {"earlier order", columns + ",symbol\n", call_row + ",AAPL", ""},
        {"byte-order mark", "\xEF\xBB\xBF" + header, "AAPL," + call_row, ""},
        {"last row left open", header + "AAPL,2025-01-17", "\nAAPL," + call_row, ""},
        {"header without line end", header.substr(0, header.size() - 1), "\nAAPL," + call_row, ""},
        {"an older, narrower header", "symbol,strike\nOLD,1.0\n", "", "its header has no column 'expiry'"},
        {"padded with empty fields", "symbol," + columns + std::string(3000, ',') + "\n", "",
         "its header has 3016 columns, more than"},
        {"a foreign column", "symbol," + columns + ",note\n", "", "its header has the unknown column 'note'"},
        {"a trailing comma", "symbol," + columns + ",\n", "", "its header has an empty name in column 17"},
        {"a repeated name", "symbol," + columns + ",mark\n", "", "its header names the column 'mark' twice"},
        {"an empty first line", "\n" + header, "", "its header line is empty"},
        {"no line end in reach", std::string(lib::csv::CSV_MAX_HEADER_BYTES + 1, '\0'), "",
         "its header line is longer than"},
        // Another program's writer killed inside a quoted field: a line break there would
        // make every appended row part of that field.
        {"last row torn inside a quote", header + "AAPL,\"2026-12-18", "", "its last line ends inside a quoted field"},
    };
    const auto day_file = dir / "history" / "20250303.csv";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "history");
        std::ofstream(day_file, std::ios::binary) << c.content;
        DatabaseLayer fresh = host::database::make_database_layer(":memory:");
        IBKRDataFetcher f(session, dir / "data", "FROZEN", dir / "history", true, clock, fresh);
        lib::log::CaptureSink logs;
        run(f._persist_snapshot(snap("AAPL", clock->now_utc())));

        const std::string csv = read_text(day_file);
        const auto refused = logs.with_template("Option snapshot not appended to history file for {symbol}: {error}");
        if (c.refusal.empty()) {
            EXPECT_TRUE(refused.empty());
            EXPECT_TRUE(csv.substr(0, c.content.size() + c.first_row.size() + 1) == c.content + c.first_row + "\n")
                << csv.substr(0, 400);
        } else {
            EXPECT_TRUE(csv == c.content) << "the file changed";
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].level, lib::log::Level::error);
            EXPECT_NE(refused[0].message.find("AAPL: cannot append to " + day_file.string() + ": " + c.refusal),
                      std::string::npos)
                << refused[0].message.substr(0, 400);
            EXPECT_TRUE(logs.with_template("Appended option snapshot to history file {path}").empty());
        }
        EXPECT_EQ(files_in(dir / "data").size(), 1u);
        auto repo = fresh.strikeboard_repo;
        const auto rows = run(fresh.get_db_session(
            [repo](host::database::DbSession& s) { return repo->get_latest_contracts(s, "AAPL"); }));
        EXPECT_EQ(rows.size(), 2u);
    }
}

// A day file that cannot be written at all is no refusal of ours: the store fails, as a
// failed Parquet write does, before any database row.
TEST_F(RepositoryStepTest, UnwritableDayFileFailsTheStore) {
    auto f = make_with_db();
    std::filesystem::create_directories(dir);
    std::filesystem::remove_all(dir / "history");
    std::ofstream(dir / "history") << "a file where the folder should be";
    EXPECT_THROW(run(f._persist_snapshot(snap("AAPL", clock->now_utc()))), std::exception);
    EXPECT_EQ(files_in(dir / "data").size(), 1u);
    EXPECT_TRUE(stored("AAPL").empty());
}

TEST_F(RepositoryStepTest, RowsAreCommittedAndCounted) {
    auto f = make_with_db();
    lib::log::CaptureSink logs;
    auto s = snap("aapl", clock->now_utc());
    s.options.push_back(row(105, "CALL", 3.0));
    s.options.back().set("expiry", Value::none());
    run(f._persist_snapshot(s));

    auto rows = stored("AAPL");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].symbol, "AAPL");
    EXPECT_EQ(rows[0].expiry, lib::make_date(2025, 1, 17));
    EXPECT_FALSE(rows[0].price.has_value());            // live rows carry no "last"
    EXPECT_FALSE(rows[0].implied_volatility.has_value());  // NaN has no stored form
    EXPECT_EQ(rows[0].underlying_price, 101.5);
    auto skipped = logs.with_template("Invalid expiry format for {symbol}, skipping contract");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].message, "Invalid expiry format for N/A, skipping contract");
    auto saved = logs.with_template("Saved {count} option contracts to database | symbol={symbol}");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].message, "Saved 2 option contracts to database | symbol=aapl");
}

TEST_F(RepositoryStepTest, ExpiryTextsAndTheirFailure) {
    auto f = make_with_db();
    auto s = snap("MSFT", clock->now_utc());
    s.options[0].set("expiry", "20250117");
    s.options[1].set("expiry", "2025-01-17");
    run(f._persist_snapshot(s));
    auto rows = stored("MSFT");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].expiry, lib::make_date(2025, 1, 17));

    lib::log::CaptureSink logs;
    clock->advance_us(lib::US_PER_SECOND);
    s.timestamp = clock->now_utc();
    s.options[1].set("expiry", "2025/01/17");
    EXPECT_THROW(run(f._persist_snapshot(s)), lib::ValueError);
    EXPECT_EQ(logs.with_template("Failed to save contracts to database | symbol={symbol}").size(), 1u);
    EXPECT_TRUE(logs.with_template("Saved {count} option contracts to database | symbol={symbol}").empty());
    // Both files are written; the failed scope kept nothing of this snapshot.
    EXPECT_EQ(files_in(dir / "data").size(), 2u);
    EXPECT_EQ(stored("MSFT").front().timestamp.us, rows.front().timestamp.us);
}

}  // namespace
