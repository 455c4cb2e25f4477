#include "services/strikeboard.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "core/chainharvest.hpp"
#include "host/broker/simulated_session.hpp"
#include "host/database/sqlite_internal.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "../test_files.hpp"

namespace quillon::services {
namespace {

using json = nlohmann::ordered_json;
using lib::Value;
using Level = lib::log::Level;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();
const lib::Date JAN17 = lib::make_date(2025, 1, 17);

// Raw access to the database file, apart from the service's connection.
struct RawDb {
    explicit RawDb(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~RawDb() { sqlite3_close(db); }
    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(msg);
        }
    }
    std::int64_t count(const std::string& where = "1") {
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT COUNT(*) FROM option_contracts WHERE " + where;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        sqlite3_step(st);
        const std::int64_t n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    }
    sqlite3* db = nullptr;
};

class StrikeboardTest : public ::testing::Test {
protected:
    StrikeboardTest() {
        host::broker::SimulationSettings settings;
        settings.clock = clock;
        session = std::make_shared<host::broker::SimulatedBrokerSession>(settings);
        layer = host::database::make_database_layer(db_file.string(), {}, clock);
        service = std::make_unique<OptionChainService>(session, layer.get_db_session, clock);
    }

    template <class T>
    T run(lib::Task<T> task) {
        return loop.run(std::move(task));
    }

    // One live fetch of the simulated session, stored in the database; answers its row count.
    std::size_t fetch(const std::string& symbol) {
        core::IBKRDataFetcher fetcher(session, scratch / "data", "FROZEN", scratch / "history", true,
                                      clock, layer);
        auto snapshots = run(fetcher.fetch_all({symbol}));
        EXPECT_EQ(snapshots.size(), 1u);
        return snapshots.empty() ? 0 : snapshots[0].options.size();
    }

    json save(OptionContractArgs args) { return run(service->save_option_contract(args)); }

    OptionContractArgs call(double strike, std::optional<double> iv, std::optional<double> underlying,
                            std::string side = "CALL") {
        OptionContractArgs a{.symbol = "MSFT", .expiry = JAN17, .strike = strike, .option_type = side};
        a.implied_volatility = iv;
        a.underlying_price = underlying;
        return a;
    }

    testing::ScratchDir scratch;
    std::filesystem::path db_file = scratch / "quillon.db";
    std::shared_ptr<lib::ManualClock> clock =
        std::make_shared<lib::ManualClock>(lib::as_utc(lib::make_datetime(2025, 1, 6, 15, 30)));
    std::shared_ptr<host::broker::SimulatedBrokerSession> session;
    host::database::DatabaseLayer layer;
    std::unique_ptr<OptionChainService> service;
    lib::EventLoop loop;
};

// ---- save_option_contract ----

TEST_F(StrikeboardTest, SaveConvertsArgumentsAndEchoesThemAsGiven) {
    lib::log::CaptureSink logs;
    json reply = save({.symbol = "AAPL", .expiry = JAN17, .strike = 150, .option_type = "call", .bid = 2});
    EXPECT_EQ(reply.dump(),
              R"({"ok":true,"contract_id":1,"symbol":"AAPL","expiry":"2025-01-17","strike":150.0,)"
              R"("option_type":"call","timestamp":"2025-01-06T15:30:00+00:00"})");
    auto saved = logs.with_template("Saved option contract | symbol={symbol} expiry={expiry} strike={strike} type={type}");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].message, "Saved option contract | symbol=AAPL expiry=2025-01-17 strike=150.0 type=call");

    json stored = run(service->get_strikeboard("AAPL"))["contracts"][0];
    EXPECT_EQ(stored["option_type"], "CALL");
    EXPECT_EQ(stored["strike"], 150.0);
    EXPECT_EQ(stored["bid"], 2.0);
    EXPECT_TRUE(stored["ask"].is_null());

    // A date-time expiry is stored by its date and echoed with its time; the broker's
    // "20250117" and ISO text are read as dates; a given timestamp is stored as UTC.
    reply = save({.symbol = "AAPL", .expiry = lib::make_datetime(2025, 1, 17, 16), .strike = 151.5,
                  .option_type = "PUT", .timestamp = "2025-01-03T10:00:00-05:00"});
    EXPECT_EQ(reply["expiry"], "2025-01-17T16:00:00");
    EXPECT_EQ(reply["timestamp"], "2025-01-03T15:00:00+00:00");
    EXPECT_EQ(save({.symbol = "AAPL", .expiry = "20250117", .strike = 1, .option_type = "PUT"})["expiry"], "2025-01-17");
    EXPECT_EQ(save({.symbol = "AAPL", .expiry = "2025-01-17", .strike = 1, .option_type = "PUT"})["expiry"], "2025-01-17");
    EXPECT_EQ(RawDb(db_file).count("expiry = '2025-01-17'"), 4);
}

TEST_F(StrikeboardTest, SaveRefusesArgumentsAtTheCallWithoutScopeOrLog) {
    lib::log::CaptureSink logs;
    const std::vector<OptionContractArgs> bad = {
        {.symbol = lib::None{}, .expiry = JAN17, .strike = 1, .option_type = "CALL"},
        {.symbol = "AAPL", .expiry = JAN17, .strike = "100", .option_type = "CALL"},
        {.symbol = "AAPL", .expiry = JAN17, .strike = lib::None{}, .option_type = "CALL"},
        {.symbol = "AAPL", .expiry = JAN17, .strike = 1, .option_type = 1},
        {.symbol = "AAPL", .expiry = JAN17, .strike = 1, .option_type = "CALL", .bid = "2"},
        {.symbol = "AAPL", .expiry = JAN17, .strike = 1, .option_type = "CALL", .price = JAN17},
    };
    for (const auto& args : bad) EXPECT_THROW((void)service->save_option_contract(args), lib::TypeError);
    EXPECT_TRUE(logs.entries().empty());
    EXPECT_FALSE(std::filesystem::exists(db_file));  // no scope was ever opened

    session->settings().disconnected = true;
    EXPECT_THROW((void)service->save_option_contract({.symbol = "AAPL", .expiry = JAN17, .strike = 1,
                                                      .option_type = "CALL"}),
                 host::NotConnectedError);
}

// "SAVE_FAILED" means nothing was stored, and the assistant never sees the raw error.
TEST_F(StrikeboardTest, SaveFailedStoresNothingAndHidesTheCause) {
    save(call(100, 0.2, 100));  // creates the database
    RawDb raw(db_file);
    // A commit refused after the insert passed, as a full disk would refuse it: the
    // service's connection asks this hook before each commit.
    bool refuse_commits = false;
    run(layer.get_db_session([&](host::database::DbSession& s) -> lib::Task<void> {
        sqlite3_commit_hook(s.connection().raw(), [](void* refuse) { return *static_cast<bool*>(refuse) ? 1 : 0; },
                            &refuse_commits);
        co_return;
    }));

    host::database::DatabaseOptions read_only_options;
    read_only_options.read_only = true;
    auto read_only_layer = host::database::make_database_layer(db_file.string(), read_only_options, clock);
    OptionChainService read_only(session, read_only_layer.get_db_session, clock);
    OptionChainService no_layer(session, host::database::SessionFactory{}, clock);

    struct Case {
        const char* name;
        OptionChainService* svc;
        OptionContractArgs args;
    };
    const std::vector<Case> cases = {
        {"commit refused", service.get(), call(666, 0.2, 100)},
        {"read-only database", &read_only, call(101, 0.2, 100)},
        {"no database layer", &no_layer, call(101, 0.2, 100)},
        {"expiry that is no date", service.get(), {.symbol = "MSFT", .expiry = "Jan 17", .strike = 102, .option_type = "CALL"}},
        {"NaN strike", service.get(), call(NaN, 0.2, 100)},
        {"infinite strike", service.get(), call(INF, 0.2, 100)},
        {"negative infinite strike", service.get(), call(-INF, 0.2, 100)},
        {"infinite underlying price", service.get(), call(104, 0.2, INF)},
        {"infinite bid", service.get(), {.symbol = "MSFT", .expiry = JAN17, .strike = 105, .option_type = "CALL", .bid = INF}},
        {"infinite price", service.get(), {.symbol = "MSFT", .expiry = JAN17, .strike = 105, .option_type = "CALL", .price = -INF}},
        {"no such side", service.get(), call(103, 0.2, 100, "STRADDLE")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lib::log::CaptureSink logs;
        refuse_commits = c.name == std::string("commit refused");
        json reply = run(c.svc->save_option_contract(c.args));
        EXPECT_EQ(reply.dump(),
                  R"({"ok":false,"error_type":"SAVE_FAILED","message":"Failed to save option contract"})");
        auto failed = logs.with_template("Failed to save option contract | symbol={symbol} strike={strike}");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].level, Level::error);
        EXPECT_FALSE(failed[0].exception.empty());  // the cause is kept in the log
        EXPECT_TRUE(logs.with_template("Saved option contract | symbol={symbol} expiry={expiry} strike={strike} "
                                       "type={type}").empty());
        EXPECT_EQ(raw.count(), 1);
    }
}

// ---- cleanup_old_contracts ----

TEST_F(StrikeboardTest, CleanupRefusesEmptyWindowsAndCommitsRealAges) {
    for (int age_days : {200, 100, 10, 1}) {
        OptionContractArgs a = call(100 + age_days, 0.2, 100);
        a.timestamp = lib::DateTime::utc(clock->now_utc().us - age_days * lib::US_PER_DAY - lib::US_PER_SECOND);
        save(a);
    }
    save(call(99, 0.2, 100));  // now

    for (Value refused : {Value(0), Value(-1), Value(0.9), Value(-30)}) {
        SCOPED_TRACE(lib::to_str(refused));
        json reply = run(service->cleanup_old_contracts(refused));
        EXPECT_EQ(reply.dump(), R"({"ok":false,"error":"days_to_keep must be at least 1"})");
        EXPECT_EQ(RawDb(db_file).count(), 5);
    }
    EXPECT_THROW((void)service->cleanup_old_contracts("30"), lib::TypeError);
    EXPECT_THROW((void)service->cleanup_old_contracts(NaN), lib::ValueError);

    struct Case {
        Value days;
        const char* reply;
        std::int64_t left;
    };
    const std::vector<Case> cases = {
        {Value(), R"({"ok":true,"days_to_keep":90,"deleted_count":2})", 3},  // the default
        {Value(10.9), R"({"ok":true,"days_to_keep":10,"deleted_count":1})", 2},
        {Value(10), R"({"ok":true,"days_to_keep":10,"deleted_count":0})", 2},
        {Value(1), R"({"ok":true,"days_to_keep":1,"deleted_count":1})", 1},
    };
    for (const auto& c : cases) {
        lib::log::CaptureSink logs;
        json reply = run(c.days.is_missing() ? service->cleanup_old_contracts() : service->cleanup_old_contracts(c.days));
        EXPECT_EQ(reply.dump(), c.reply);
        EXPECT_EQ(RawDb(db_file).count(), c.left);  // seen from another connection: committed
        auto logged = logs.with_template(
            "Cleaned up old option contracts | days_to_keep={days_to_keep} deleted_count={deleted_count}");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].fields[1].second, Value(reply["deleted_count"].get<std::int64_t>()));
    }
}

// ---- contract queries over a live fetch ----

TEST_F(StrikeboardTest, StrikeboardOfLatestChainAndOfOneExpiry) {
    const std::size_t rows = fetch("AAPL");
    ASSERT_GT(rows, 100u);
    json latest = run(service->get_strikeboard("AAPL", lib::None{}, lib::None{}, 10'000));
    EXPECT_EQ(latest["contract_count"], rows);
    std::vector<std::string> keys;
    for (auto it = latest.begin(); it != latest.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "symbol", "expiry", "option_type", "contract_count", "contracts"}));
    EXPECT_TRUE(latest["expiry"].is_null());

    // The default limit, and a side filter on the latest rows that keeps the caller's case.
    json calls = run(service->get_strikeboard("AAPL", lib::None{}, "call"));
    EXPECT_EQ(calls["contract_count"], 100);
    EXPECT_EQ(calls["option_type"], "call");
    for (const auto& c : calls["contracts"]) EXPECT_EQ(c["option_type"], "CALL");
    // An empty side filters nothing and is echoed.
    EXPECT_EQ(run(service->get_strikeboard("AAPL", lib::None{}, "", 10'000))["contract_count"], rows);

    // A second snapshot: the latest path answers only it, the expiry path both, newest first.
    clock->advance_us(3600 * lib::US_PER_SECOND);
    fetch("AAPL");
    const std::string expiry = latest["contracts"][0]["expiry"];
    json by_expiry = run(service->get_strikeboard(" aapl", expiry, "put"));
    EXPECT_EQ(by_expiry["symbol"], " aapl");
    EXPECT_EQ(by_expiry["expiry"], expiry);
    ASSERT_GT(by_expiry["contract_count"].get<int>(), 0);
    EXPECT_EQ(by_expiry["contracts"][0]["timestamp"], "2025-01-06T16:30:00+00:00");
    for (const auto& c : by_expiry["contracts"]) {
        EXPECT_EQ(c["option_type"], "PUT");
        EXPECT_EQ(c["expiry"], expiry);
    }
    EXPECT_EQ(run(service->get_strikeboard("AAPL", lib::None{}, lib::None{}, 10'000))["contract_count"], rows);

    json nothing = run(service->get_strikeboard("ZZZZ"));
    EXPECT_EQ(nothing.dump(), R"({"ok":true,"symbol":"ZZZZ","expiry":null,"option_type":null,"contract_count":0,"contracts":[]})");
}

TEST_F(StrikeboardTest, LimitsCutTheFrontLikeASlice) {
    for (int strike = 1; strike <= 5; ++strike) save(call(strike, 0.2, 100));
    struct Case {
        Value limit;
        std::vector<double> strikes;
    };
    const std::vector<Case> cases = {
        {Value(3), {1, 2, 3}},     {Value(0), {}},        {Value(-1), {1, 2, 3, 4}}, {Value(-5), {}},
        {Value(-99), {}},          {Value(2.9), {1, 2}},  {Value(-1.5), {1, 2, 3, 4}}, {Value(99), {1, 2, 3, 4, 5}},
        {Value(true), {1}},        {Value(std::numeric_limits<std::int64_t>::min()), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(lib::to_str(c.limit));
        for (bool history : {false, true}) {
            json reply = history ? run(service->get_historical_contracts("MSFT", "2025-01-01", "2025-12-31",
                                                                         lib::None{}, lib::None{}, c.limit))
                                 : run(service->get_strikeboard("MSFT", JAN17, lib::None{}, c.limit));
            ASSERT_TRUE(reply["ok"]);
            std::vector<double> got;
            for (const auto& r : reply["contracts"]) got.push_back(r["strike"]);
            EXPECT_EQ(got, c.strikes);
            EXPECT_EQ(reply["contract_count"], c.strikes.size());
        }
    }
    for (Value refused : {Value("5"), Value::none(), Value(JAN17)})
        EXPECT_THROW((void)service->get_strikeboard("MSFT", lib::None{}, lib::None{}, refused), lib::TypeError);
    EXPECT_THROW((void)service->get_strikeboard("MSFT", lib::None{}, lib::None{}, NaN), lib::ValueError);
    EXPECT_THROW((void)service->get_strikeboard("MSFT", lib::None{}, lib::None{}, 1e300), lib::ValueError);
}

TEST_F(StrikeboardTest, CallsAndPutsRangeAndHistory) {
    fetch("AAPL");
    json latest = run(service->get_strikeboard("AAPL", lib::None{}, lib::None{}, 1));
    const std::string expiry = latest["contracts"][0]["expiry"];

    json cp = run(service->get_calls_and_puts("AAPL", expiry));
    EXPECT_EQ(cp["expiry"], expiry);
    EXPECT_EQ(cp["call_count"], cp["calls"].size());
    EXPECT_EQ(cp["put_count"], cp["puts"].size());
    EXPECT_GT(cp["call_count"].get<int>(), 0);
    for (const auto& c : cp["calls"]) EXPECT_EQ(c["is_call"], true);
    for (const auto& p : cp["puts"]) EXPECT_EQ(p["is_call"], false);
    json empty = run(service->get_calls_and_puts("AAPL", "2031-01-17"));
    EXPECT_EQ(empty["call_count"], 0);
    EXPECT_EQ(empty["puts"], json::array());
    // A none expiry is refused before any query.
    EXPECT_THROW((void)service->get_calls_and_puts("AAPL", lib::None{}), lib::TypeError);
    EXPECT_THROW((void)service->get_calls_and_puts("AAPL", "2025/01/17"), lib::ValueError);

    // Integer bounds are held and echoed as floats; the window is inclusive.
    const double lo = cp["calls"][2]["strike"], hi = cp["calls"][5]["strike"];
    json range = run(service->get_contracts_by_strike_range("AAPL", static_cast<int>(lo), static_cast<int>(hi), expiry,
                                                            "CALL"));
    EXPECT_EQ(range["min_strike"].dump(), lib::repr_float(lo));
    EXPECT_EQ(range["contract_count"], 4);
    EXPECT_EQ(range["contracts"].size(), 4u);
    json reversed = run(service->get_contracts_by_strike_range("AAPL", hi, lo));
    EXPECT_EQ(reversed["min_strike"], hi);
    EXPECT_EQ(reversed["contract_count"], 0);
    EXPECT_TRUE(reversed["expiry"].is_null());
    EXPECT_THROW((void)service->get_contracts_by_strike_range("AAPL", "100", 110), lib::TypeError);

    // History: a window around the fetch, and one before it.
    json history = run(service->get_historical_contracts("AAPL", lib::make_datetime(2025, 1, 6),
                                                         "2025-01-06T15:30:00Z", expiry, "put"));
    EXPECT_EQ(history["start_date"], "2025-01-06T00:00:00");
    EXPECT_EQ(history["end_date"], "2025-01-06T15:30:00+00:00");
    EXPECT_EQ(history["contract_count"], cp["put_count"]);
    json before = run(service->get_historical_contracts("AAPL", "2024-01-01", "2025-01-06T15:29:59"));
    EXPECT_EQ(before["contract_count"], 0);
    EXPECT_THROW((void)service->get_historical_contracts("AAPL", lib::None{}, "2025-01-06"), lib::TypeError);
    EXPECT_THROW((void)service->get_historical_contracts("AAPL", "yesterday", "2025-01-06"), lib::ValueError);
}

// ---- summary and average ----

TEST_F(StrikeboardTest, SummaryCountsEveryRowAndAveragesOnlyNonzeroValues) {
    save(call(0, std::nullopt, std::nullopt));
    save(call(105, 0.0, 0));
    save(call(106, 0.25, 101.5));
    save(call(107, 0.75, 102.0));
    save(call(100, 0.4, 99.0, "PUT"));
    clock->advance_us(1234);

    json s = run(service->get_strikeboard_summary("MSFT", JAN17));
    EXPECT_EQ(s.dump(),
              R"({"ok":true,"symbol":"MSFT","expiry":"2025-01-17","underlying_price":101.5,)"
              R"("calls":{"count":4,"strike_range":{"min":105.0,"max":107.0},"avg_iv":0.5},)"
              R"("puts":{"count":1,"strike_range":{"min":100.0,"max":100.0},"avg_iv":0.4},)"
              R"("total_contracts":5,"summary_timestamp":"2025-01-06T15:30:00.001234"})");

    // No stored rows for the expiry; and puts alone give no underlying price.
    save({.symbol = "IBM", .expiry = JAN17, .strike = 90, .option_type = "PUT", .underlying_price = 95.0});
    json none = run(service->get_strikeboard_summary("MSFT", "20250124"));
    EXPECT_EQ(none["expiry"], "2025-01-24");
    EXPECT_EQ(none["calls"].dump(), R"({"count":0,"strike_range":{"min":null,"max":null},"avg_iv":null})");
    EXPECT_EQ(none["total_contracts"], 0);
    EXPECT_TRUE(none["underlying_price"].is_null());
    EXPECT_TRUE(run(service->get_strikeboard_summary("IBM", JAN17))["underlying_price"].is_null());
    EXPECT_THROW((void)service->get_strikeboard_summary("MSFT", lib::None{}), lib::TypeError);

    json avg = run(service->get_average_implied_volatility("MSFT"));
    EXPECT_EQ(avg.size(), 5u);
    EXPECT_TRUE(avg["expiry"].is_null());
    EXPECT_TRUE(avg["option_type"].is_null());
    EXPECT_DOUBLE_EQ(avg["average_iv"].get<double>(), (0.25 + 0.75 + 0.4) / 3);  // zero and none left out
    json puts = run(service->get_average_implied_volatility("MSFT", JAN17, "put"));
    EXPECT_EQ(puts["expiry"], "2025-01-17");
    EXPECT_EQ(puts["option_type"], "put");
    EXPECT_EQ(puts["average_iv"], 0.4);
    EXPECT_TRUE(run(service->get_average_implied_volatility("ZZZZ"))["average_iv"].is_null());
    EXPECT_THROW((void)service->get_average_implied_volatility("MSFT", lib::None{}, 1), lib::TypeError);
}

// Three fetches store the chain three times; the queries of one expiry answer it once, each
// contract by its newest row, and a contract saved on its own afterwards counts too. The
// history keeps every row.
TEST_F(StrikeboardTest, QueriesOfOneExpiryCountEachContractOnce) {
    fetch("AAPL");
    const std::string expiry = run(service->get_strikeboard("AAPL", lib::None{}, lib::None{}, 1))["contracts"][0]["expiry"];
    for (int again = 0; again < 2; ++again) {
        clock->advance_us(3600 * lib::US_PER_SECOND);
        fetch("AAPL");
    }
    OptionContractArgs alone{.symbol = "AAPL", .expiry = expiry, .strike = 1.5, .option_type = "PUT"};
    alone.implied_volatility = 0.9;
    clock->advance_us(lib::US_PER_SECOND);
    ASSERT_EQ(save(alone)["ok"], true);

    // Each contract's newest row, from the full history of the expiry.
    json history = run(service->get_historical_contracts("AAPL", "2025-01-06", "2025-01-07", expiry, lib::None{},
                                                         1'000'000));
    std::map<std::pair<double, std::string>, json> newest;
    for (const auto& r : history["contracts"]) {
        auto& kept = newest[{r["strike"].get<double>(), r["option_type"].get<std::string>()}];
        if (kept.is_null() || r["timestamp"].get<std::string>() > kept["timestamp"].get<std::string>()) kept = r;
    }
    std::size_t calls = 0;
    double iv_sum = 0;
    int iv_count = 0;
    for (const auto& [key, r] : newest) {
        if (key.second != "CALL") continue;
        ++calls;
        if (r["implied_volatility"].is_number() && r["implied_volatility"].get<double>() != 0) {
            iv_sum += r["implied_volatility"].get<double>();
            ++iv_count;
        }
    }
    const std::size_t puts = newest.size() - calls;
    ASSERT_GT(calls, 0u);
    EXPECT_GE(history["contract_count"].get<std::size_t>(), 3 * calls + 1);  // every fetch's rows

    json summary = run(service->get_strikeboard_summary("AAPL", expiry));
    EXPECT_EQ(summary["calls"]["count"], calls);
    EXPECT_EQ(summary["puts"]["count"], puts);
    EXPECT_EQ(summary["total_contracts"], newest.size());
    EXPECT_EQ(summary["puts"]["strike_range"]["min"], 1.5);

    json cp = run(service->get_calls_and_puts("AAPL", expiry));
    EXPECT_EQ(cp["call_count"], calls);
    EXPECT_EQ(cp["put_count"], puts);
    for (const auto& c : cp["calls"])
        EXPECT_EQ(c, newest.at({c["strike"].get<double>(), "CALL"}));

    json board = run(service->get_strikeboard("AAPL", expiry, lib::None{}, 1'000'000));
    EXPECT_EQ(board["contract_count"], newest.size());
    EXPECT_EQ(board["contracts"][0]["strike"], 1.5);  // the newest row comes first

    json range = run(service->get_contracts_by_strike_range("AAPL", 0, 1e9, expiry, "CALL"));
    EXPECT_EQ(range["contract_count"], calls);

    json avg = run(service->get_average_implied_volatility("AAPL", expiry, "CALL"));
    ASSERT_GT(iv_count, 0);
    EXPECT_NEAR(avg["average_iv"].get<double>(), iv_sum / iv_count, 1e-12);
}

// ---- search ----

TEST_F(StrikeboardTest, SearchDelegatesOrRefusesByQueryType) {
    for (double strike : {100.0, 110.0, 120.0}) {
        save(call(strike, 0.2, 100));
        save(call(strike, 0.2, 100, "PUT"));
    }
    auto range = [](Value lo, Value hi) { return lib::Record{{"min", lo}, {"max", hi}}; };
    struct Case {
        const char* type;
        QueryValue value;
        const char* refusal;  // nullptr: delegated
        int count;
    };
    const std::vector<Case> cases = {
        {"expiry", Value(JAN17), nullptr, 6},
        {"expiry", Value("2025-01-17"), nullptr, 6},
        {"expiry", Value("20250117"), nullptr, 6},
        {"expiry", Value(lib::make_datetime(2025, 1, 17, 9)), nullptr, 6},
        {"expiry", Value("2025-02-30"), "Invalid expiry date", 0},
        {"expiry", Value("0000-01-01"), "Invalid expiry date", 0},
        {"expiry", Value("00000101"), "Invalid expiry date", 0},
        {"expiry", Value("January 17"), "Invalid expiry date", 0},
        {"expiry", Value(20250117), "Invalid expiry date", 0},
        {"expiry", Value::none(), "Invalid expiry date", 0},
        {"strike_range", range(100, 110), nullptr, 4},
        {"strike_range", range(120, 100), nullptr, 0},
        {"strike_range", lib::Record{{"min", 110}, {"max", 120.0}, {"option_type", "put"}, {"expiry", "2025-01-17"},
                                     {"other", "ignored"}},
         nullptr, 2},
        {"strike_range", lib::Record{{"min", 100}}, "Invalid strike range", 0},
        {"strike_range", std::vector<Value>{100, 110}, "Invalid strike range", 0},
        {"strike_range", Value("100-110"), "Invalid strike range", 0},
        {"strike_range", range("100", 110), "Invalid strike range", 0},
        {"strike_range", range(Value::none(), 110), "Invalid strike range", 0},
        {"strike_range", lib::Record{{"min", 100}, {"max", 110}, {"option_type", 1}}, "Invalid option type", 0},
        {"strike_range", lib::Record{{"min", 100}, {"max", 110}, {"expiry", "soon"}}, "Invalid expiry date", 0},
        {"option_type", Value("put"), nullptr, 3},
        {"option_type", Value("CALL"), nullptr, 3},
        {"option_type", Value("Calls"), "Invalid option type", 0},
        {"option_type", Value(""), "Invalid option type", 0},
        {"option_type", Value(1), "Invalid option type", 0},
        {"option_type", lib::Record{{"side", "CALL"}}, "Invalid option type", 0},
        {"Expiry", Value(JAN17), "Unknown query type: Expiry", 0},
        {"", Value(JAN17), "Unknown query type: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " case " + std::to_string(&c - cases.data()));
        json reply = run(service->search_contracts("MSFT", c.type, c.value));
        if (c.refusal) {
            EXPECT_EQ(reply, (json{{"ok", false}, {"error", c.refusal}}));
        } else {
            EXPECT_EQ(reply["ok"], true);
            EXPECT_EQ(reply["contract_count"], c.count);
        }
    }
    // The delegated reply is the query's own: the side as passed, the range as floats.
    EXPECT_EQ(run(service->search_contracts("MSFT", "option_type", Value("put")))["option_type"], "put");
    json r = run(service->search_contracts("MSFT", "strike_range", range(100, 110)));
    EXPECT_EQ(r["min_strike"].dump(), "100.0");
    EXPECT_EQ(run(service->search_contracts("MSFT", "expiry", Value("20250117")))["expiry"], "2025-01-17");
    // A long query type is quoted cut.
    EXPECT_EQ(run(service->search_contracts("MSFT", std::string(10000, 'q'), Value(JAN17)))["error"],
              "Unknown query type: " + std::string(40, 'q') + "\u2026");
    EXPECT_THROW((void)service->search_contracts(lib::None{}, "expiry", Value(JAN17)), lib::TypeError);
    EXPECT_THROW((void)service->search_contracts("MSFT", 1, Value(JAN17)), lib::TypeError);
}

// A subclass's queries are the ones the search hands over to.
TEST_F(StrikeboardTest, SearchCallsTheObjectsOwnQueries) {
    struct Recording : OptionChainService {
        using OptionChainService::OptionChainService;
        lib::Task<Reply> get_strikeboard(Value symbol, Value expiry, Value option_type, Value limit) override {
            seen = lib::to_str(symbol) + "|" + lib::to_str(expiry) + "|" + lib::to_str(option_type) + "|" +
                   lib::to_str(limit);
            return OptionChainService::get_strikeboard(symbol, expiry, option_type, limit);
        }
        std::string seen;
    };
    Recording svc(session, layer.get_db_session, clock);
    loop.run(svc.search_contracts("MSFT", "option_type", Value("put")));
    EXPECT_EQ(svc.seen, "MSFT|None|put|100");
}

// Replies stay valid JSON: an infinite value that another writer stored is written as null.
TEST_F(StrikeboardTest, NonFiniteValuesAreWrittenAsNull) {
    OptionContractArgs a = call(100, 0.2, 100);
    a.bid = NaN;
    save(a);
    RawDb(db_file).exec("UPDATE option_contracts SET implied_volatility = 9e999");
    json row = run(service->get_strikeboard("MSFT"))["contracts"][0];
    EXPECT_EQ(row.dump().find("inf"), std::string::npos);
    EXPECT_EQ(row["implied_volatility"].dump(), "null");
    EXPECT_EQ(row["bid"].dump(), "null");
}

}  // namespace
}  // namespace quillon::services
