#include "host/database/database.hpp"
#include "host/database/models.hpp"
#include "host/database/repositories.hpp"
#include "host/database/sqlite_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "lib/async.hpp"
#include "lib/clock.hpp"
#include "lib/text.hpp"
#include "../test_files.hpp"

namespace quillon::host::database {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lib::Date;
using lib::DateTime;
using lib::make_date;
using lib::make_datetime;
using ::testing::ElementsAre;

struct BodyFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

DateTime utc(int y, unsigned m, unsigned d, unsigned h = 0, unsigned min = 0) {
    return lib::as_utc(make_datetime(y, m, d, h, min));
}

OptionContractFields contract(std::string symbol, Date expiry, double strike, std::string type, DateTime ts,
                              std::optional<double> iv = 0.3) {
    OptionContractFields f;
    f.symbol = std::move(symbol);
    f.expiry = expiry;
    f.strike = strike;
    f.option_type = std::move(type);
    f.bid = 1.0;
    f.ask = 1.2;
    f.mark = 1.1;
    f.implied_volatility = iv;
    f.underlying_price = 100.0;
    f.timestamp = ts;
    return f;
}

StockBarFields bar(std::string symbol, DateTime ts, double close) {
    StockBarFields b;
    b.symbol = std::move(symbol);
    b.timestamp = ts;
    b.open_price = close - 1;
    b.high_price = close + 1;
    b.low_price = close - 2;
    b.close_price = close;
    b.volume = 1000.0;
    b.adjusted_close = close;
    return b;
}

// Strike and side of each row, in order: compact expectations for ordering and filters.
using Keys = std::vector<std::pair<double, std::string>>;
Keys keys(const std::vector<OptionContractRow>& rows) {
    Keys out;
    for (const auto& r : rows) out.emplace_back(r.strike, r.option_type);
    return out;
}

class DatabaseTest : public ::testing::Test {
protected:
    std::shared_ptr<lib::ManualClock> clock = std::make_shared<lib::ManualClock>(utc(2025, 1, 10, 15));
    std::shared_ptr<Database> db = std::make_shared<Database>(":memory:");
    OptionChainRepository options{clock};
    StockDataRepository stocks;
    lib::EventLoop loop;

    template <class F>
    auto in_session(F body) {
        return loop.run(with_session(*db, std::move(body)));
    }

    void save_all(const std::vector<OptionContractFields>& rows) {
        in_session([&](DbSession& s) -> Task<void> {
            for (const auto& f : rows) co_await options.save_contract(s, f);
        });
    }

    std::int64_t count(const char* table) {
        return in_session([&](DbSession& s) -> Task<std::int64_t> {
            auto st = s.connection().prepare(std::string("SELECT COUNT(*) FROM ") + table);
            st.step();
            co_return st.int64(0);
        });
    }
};

// ---- session scope ----

TEST_F(DatabaseTest, CleanExitCommitsAndThrowRollsBackAndRethrowsUnchanged) {
    const Date exp = make_date(2025, 1, 17);
    const int value = in_session([&](DbSession& s) -> Task<int> {
        co_await options.save_contract(s, contract("AAPL", exp, 100, "CALL", utc(2025, 1, 2)));
        co_return 7;
    });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(count("option_contracts"), 1);

    try {
        in_session([&](DbSession& s) -> Task<void> {
            co_await options.save_contract(s, contract("AAPL", exp, 105, "CALL", utc(2025, 1, 2)));
            throw BodyFailed("boom");
        });
        FAIL() << "no exception";
    } catch (const BodyFailed& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    EXPECT_EQ(count("option_contracts"), 1);
}

TEST_F(DatabaseTest, ExplicitCommitAndRollbackStartANewTransaction) {
    const Date exp = make_date(2025, 1, 17);
    // Committed work survives a later throw; only the work after the commit is lost.
    EXPECT_THROW(in_session([&](DbSession& s) -> Task<void> {
                     co_await options.save_contract(s, contract("AAPL", exp, 100, "CALL", utc(2025, 1, 2)));
                     co_await s.commit();
                     co_await options.save_contract(s, contract("AAPL", exp, 105, "CALL", utc(2025, 1, 2)));
                     throw BodyFailed("after commit");
                 }),
                 BodyFailed);
    // Work after an explicit rollback is still committed by the clean exit.
    in_session([&](DbSession& s) -> Task<void> {
        co_await options.save_contract(s, contract("AAPL", exp, 110, "CALL", utc(2025, 1, 2)));
        co_await s.rollback();
        co_await options.save_contract(s, contract("AAPL", exp, 115, "CALL", utc(2025, 1, 2)));
    });
    auto rows = in_session([&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); });
    EXPECT_EQ(keys(rows), (Keys{{100, "CALL"}, {115, "CALL"}}));
}

TEST_F(DatabaseTest, ASessionIsUnusableOnceClosed) {
    auto session = loop.run(open_session(*db));
    session->close_commit();
    EXPECT_FALSE(session->is_open());
    EXPECT_THROW(session->connection(), lib::RuntimeError);
    EXPECT_THROW(loop.run(session->commit()), lib::RuntimeError);
    // The lock was released: another session opens at once.
    EXPECT_EQ(count("option_contracts"), 0);
}

TEST_F(DatabaseTest, ATransactionEndedBehindTheSessionsBackIsNotSilentlyContinued) {
    const Date exp = make_date(2025, 1, 17);
    // Stands for SQLite rolling the transaction back on its own (I/O error, full disk).
    auto lose_transaction = [](DbSession& s) { s.connection().exec("ROLLBACK"); };
    // Work after the loss is refused until rollback(), then goes on normally.
    in_session([&](DbSession& s) -> Task<void> {
        co_await options.save_contract(s, contract("AAPL", exp, 100, "CALL", utc(2025, 1, 2)));
        lose_transaction(s);
        bool refused = false;
        try {
            co_await options.save_contract(s, contract("AAPL", exp, 105, "CALL", utc(2025, 1, 2)));
        } catch (const DatabaseError&) {
            refused = true;
        }
        EXPECT_TRUE(refused);
        co_await s.rollback();
        co_await options.save_contract(s, contract("AAPL", exp, 110, "CALL", utc(2025, 1, 2)));
    });
    // A clean exit after the loss does not report success.
    EXPECT_THROW(in_session([&](DbSession& s) -> Task<void> {
                     co_await options.save_contract(s, contract("AAPL", exp, 115, "CALL", utc(2025, 1, 2)));
                     lose_transaction(s);
                 }),
                 DatabaseError);
    auto rows = in_session([&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); });
    EXPECT_EQ(keys(rows), (Keys{{110, "CALL"}}));
}

TEST_F(DatabaseTest, ConcurrentSessionsAreSerialisedAndIsolated) {
    const Date exp = make_date(2025, 1, 17);
    std::vector<std::int64_t> seen;
    auto writer = [&]() -> Task<void> {
        co_await with_session(*db, [&](DbSession& s) -> Task<void> {
            co_await options.save_contract(s, contract("AAPL", exp, 100, "CALL", utc(2025, 1, 2)));
            co_await lib::sleep_for(20ms);  // the reader is started meanwhile and must wait
            co_await options.save_contract(s, contract("AAPL", exp, 105, "CALL", utc(2025, 1, 2)));
        });
    };
    auto reader = [&]() -> Task<void> {
        co_await lib::sleep_for(5ms);
        auto rows = co_await with_session(*db, [&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); });
        seen.push_back(static_cast<std::int64_t>(rows.size()));
    };
    std::vector<Task<void>> tasks;
    tasks.push_back(writer());
    tasks.push_back(reader());
    auto outcomes = loop.run(lib::when_all(std::move(tasks)));
    for (auto& o : outcomes) EXPECT_TRUE(o.ok()) << lib::describe_exception(o.error());
    EXPECT_THAT(seen, ElementsAre(2));  // never the half-written 1
}

TEST_F(DatabaseTest, CancellationRollsBackPassesThroughAndReleasesTheSession) {
    const Date exp = make_date(2025, 1, 17);
    std::exception_ptr holder_error, waiter_error;
    asio::cancellation_signal holder_signal, waiter_signal;
    // The holder is cancelled while it awaits inside its scope.
    asio::co_spawn(loop.executor(),
                   with_session(*db,
                                [&](DbSession& s) -> Task<void> {
                                    co_await options.save_contract(
                                        s, contract("AAPL", exp, 100, "CALL", utc(2025, 1, 2)));
                                    co_await lib::sleep_for(10s);
                                }),
                   asio::bind_cancellation_slot(holder_signal.slot(),
                                                [&](std::exception_ptr e) { holder_error = e; }));
    // The waiter is cancelled while it waits for the session.
    bool waiter_ran_body = false;
    asio::co_spawn(loop.executor(),
                   with_session(*db,
                                [&](DbSession&) -> Task<void> {
                                    waiter_ran_body = true;
                                    co_return;
                                }),
                   asio::bind_cancellation_slot(waiter_signal.slot(),
                                                [&](std::exception_ptr e) { waiter_error = e; }));
    loop.run([&]() -> Task<void> {
        co_await lib::sleep_for(5ms);
        waiter_signal.emit(asio::cancellation_type::terminal);
        co_await lib::sleep_for(5ms);
        holder_signal.emit(asio::cancellation_type::terminal);
        while (!holder_error || !waiter_error) co_await lib::sleep_for(1ms);
    }());
    EXPECT_TRUE(lib::is_cancellation(holder_error)) << lib::describe_exception(holder_error);
    EXPECT_TRUE(lib::is_cancellation(waiter_error)) << lib::describe_exception(waiter_error);
    EXPECT_FALSE(waiter_ran_body);
    EXPECT_EQ(count("option_contracts"), 0);  // and the session lock is free again
}

TEST_F(DatabaseTest, SessionFactoryCanBeAbsent) {
    SessionFactory absent;
    EXPECT_FALSE(absent);
    EXPECT_THROW(loop.run(absent([](DbSession&) -> Task<void> { co_return; })), DatabaseNotAvailable);

    SessionFactory get_db_session(db);
    ASSERT_TRUE(get_db_session);
    auto row = loop.run(get_db_session([&](DbSession& s) {
        return options.save_contract(s, contract("aapl", make_date(2025, 1, 17), 100, "call", utc(2025, 1, 2)));
    }));
    EXPECT_EQ(row.symbol, "AAPL");
    EXPECT_EQ(count("option_contracts"), 1);

    auto layer = make_database_layer(":memory:");
    EXPECT_TRUE(layer);
    EXPECT_FALSE(DatabaseLayer{});
}

TEST_F(DatabaseTest, UseFromASecondThreadIsRefused) {
    count("option_contracts");
    std::exception_ptr error;
    std::thread([&] {
        lib::EventLoop other;
        try {
            other.run(with_session(*db, [](DbSession&) -> Task<void> { co_return; }));
        } catch (...) {
            error = std::current_exception();
        }
    }).join();
    EXPECT_THROW(std::rethrow_exception(error), lib::RuntimeError);
}

// ---- option contracts ----

TEST_F(DatabaseTest, SaveContractReturnsTheStoredRowAndNormalises) {
    OptionContractFields f = contract(" aapl ", make_date(2025, 1, 17), 150, "put", utc(2025, 1, 2));
    f.delta = std::numeric_limits<double>::quiet_NaN();  // NaN is stored as NULL
    f.gamma = std::nullopt;
    f.theta = -0.05;
    // An aware time in another zone is stored as its UTC instant.
    f.timestamp = DateTime{utc(2025, 1, 2, 14).us, true, -8 * 3600};
    auto saved = in_session([&](DbSession& s) { return options.save_contract(s, f); });
    EXPECT_GT(saved.id, 0);
    EXPECT_EQ(saved.symbol, "AAPL");
    EXPECT_EQ(saved.option_type, "PUT");
    EXPECT_FALSE(saved.is_call());
    EXPECT_EQ(saved.delta, std::nullopt);
    EXPECT_EQ(lib::iso8601(saved.timestamp), "2025-01-02T14:00:00+00:00");

    auto rows = in_session([&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); });
    ASSERT_EQ(rows.size(), 1u);
    const auto d = rows[0].to_dict();
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"id", "symbol", "expiry", "strike", "option_type", "bid", "ask",
                                                  "mark", "delta", "gamma", "vega", "theta", "rho",
                                                  "implied_volatility", "underlying_price", "price", "timestamp",
                                                  "is_call"}));
    EXPECT_TRUE(d.at("id").identical(lib::Value(saved.id)));
    EXPECT_TRUE(d.at("expiry").identical(lib::Value("2025-01-17")));
    EXPECT_TRUE(d.at("strike").identical(lib::Value(150.0)));
    EXPECT_TRUE(d.at("delta").is_none());
    EXPECT_TRUE(d.at("gamma").is_none());
    EXPECT_TRUE(d.at("theta").identical(lib::Value(-0.05)));
    EXPECT_TRUE(d.at("timestamp").identical(lib::Value("2025-01-02T14:00:00+00:00")));
    EXPECT_TRUE(d.at("is_call").identical(lib::Value(false)));
    EXPECT_EQ(rows[0].to_dict(), saved.to_dict());
}

TEST_F(DatabaseTest, SaveContractStampsNowWhenNoTimestampAndTakesNaiveAsUtc) {
    OptionContractFields no_time = contract("AAPL", make_date(2025, 1, 17), 100, "CALL", utc(2025, 1, 2));
    no_time.timestamp = std::nullopt;
    OptionContractFields naive = no_time;
    naive.timestamp = make_datetime(2025, 1, 3, 9, 30);
    auto [a, b] = in_session([&](DbSession& s) -> Task<std::pair<OptionContractRow, OptionContractRow>> {
        auto first = co_await options.save_contract(s, no_time);
        auto second = co_await options.save_contract(s, naive);
        co_return std::pair{first, second};
    });
    EXPECT_EQ(lib::iso8601(a.timestamp), "2025-01-10T15:00:00+00:00");
    EXPECT_EQ(lib::iso8601(b.timestamp), "2025-01-03T09:30:00+00:00");
    EXPECT_GT(b.id, a.id);
}

TEST_F(DatabaseTest, SaveContractRefusesBadFields) {
    struct Case {
        const char* name;
        std::function<void(OptionContractFields&)> spoil;
    };
    const std::vector<Case> cases = {
        {"blank symbol", [](auto& f) { f.symbol = "  "; }},
        {"unknown side", [](auto& f) { f.option_type = "C"; }},
        {"NaN strike", [](auto& f) { f.strike = std::numeric_limits<double>::quiet_NaN(); }},
        {"infinite strike", [](auto& f) { f.strike = std::numeric_limits<double>::infinity(); }},
        {"negative infinite strike", [](auto& f) { f.strike = -std::numeric_limits<double>::infinity(); }},
        {"infinite bid", [](auto& f) { f.bid = std::numeric_limits<double>::infinity(); }},
        {"infinite price", [](auto& f) { f.price = -std::numeric_limits<double>::infinity(); }},
        {"infinite underlying price", [](auto& f) { f.underlying_price = std::numeric_limits<double>::infinity(); }},
        {"infinite volatility", [](auto& f) { f.implied_volatility = std::numeric_limits<double>::infinity(); }},
    };
    for (const auto& c : cases) {
        OptionContractFields f = contract("AAPL", make_date(2025, 1, 17), 100, "CALL", utc(2025, 1, 2));
        c.spoil(f);
        EXPECT_THROW(in_session([&](DbSession& s) { return options.save_contract(s, f); }), lib::ValueError)
            << c.name;
    }
    // A refused side is quoted as other values are: cut, its control characters escaped.
    OptionContractFields f = contract("AAPL", make_date(2025, 1, 17), 100, "\nFORGED" + std::string(100, 'x'),
                                      utc(2025, 1, 2));
    try {
        in_session([&](DbSession& s) { return options.save_contract(s, f); });
        ADD_FAILURE() << "saved";
    } catch (const lib::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "option_type must be CALL or PUT, got '\\nFORGED" +
                                             std::string(lib::ECHO_MAX_CHARS - 7, 'x') + "\u2026'");
    }
    EXPECT_EQ(count("option_contracts"), 0);
}

TEST_F(DatabaseTest, SymbolIsStoredAsPlainTextWhateverItHolds) {
    const std::string hostile = "x'); DROP TABLE option_contracts; --";
    save_all({contract(hostile, make_date(2025, 1, 17), 100, "CALL", utc(2025, 1, 2))});
    auto rows = in_session([&](DbSession& s) { return options.get_latest_contracts(s, hostile); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].symbol, "X'); DROP TABLE OPTION_CONTRACTS; --");
    EXPECT_EQ(count("option_contracts"), 1);

    in_session([&](DbSession& s) { return stocks.save_pricetape(s, bar("a' OR '1'='1", utc(2025, 1, 2), 10)); });
    auto none = in_session([&](DbSession& s) { return stocks.get_latest_price(s, "A"); });
    EXPECT_FALSE(none);
    EXPECT_EQ(count("stock_prices"), 1);
}

// Another program may store any integer as a time. One outside the years this program
// writes (1 to 9999) refuses the query that meets it, naming the row, instead of coming back
// as a time no text can show; the first and last written microseconds read back.
TEST_F(DatabaseTest, StoredTimesOutsideTheWrittenYearsRefuseTheirQuery) {
    const std::int64_t outside[] = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                    lib::MIN_WRITTEN_US - 1, lib::MAX_WRITTEN_US + 1};
    const std::pair<std::int64_t, const char*> edges[] = {{lib::MIN_WRITTEN_US, "0001-01-01T00:00:00+00:00"},
                                                          {lib::MAX_WRITTEN_US, "9999-12-31T23:59:59.999999+00:00"}};
    auto store = [&](const std::string& symbol, std::int64_t us) {
        in_session([&](DbSession& s) -> Task<void> {
            auto option = s.connection().prepare(
                "INSERT INTO option_contracts (symbol, expiry, strike, option_type, implied_volatility, timestamp) "
                "VALUES (?1, '2025-01-17', 100, 'CALL', 0.3, ?2)");
            option.bind(1, std::string_view(symbol));
            option.bind(2, us);
            option.run();
            auto stock = s.connection().prepare("INSERT INTO stock_prices (symbol, timestamp) VALUES (?1, ?2)");
            stock.bind(1, std::string_view(symbol));
            stock.bind(2, us);
            stock.run();
            co_return;
        });
    };
    using Query = std::function<Task<void>(DbSession&, std::string)>;
    const std::pair<const char*, Query> queries[] = {
        {"latest contracts",
         [&](DbSession& s, std::string sym) -> Task<void> { co_await options.get_latest_contracts(s, sym); }},
        {"expiry", [&](DbSession& s, std::string sym) -> Task<void> {
             co_await options.get_contracts_by_expiry(s, sym, make_date(2025, 1, 17), std::nullopt);
         }},
        {"history", [&](DbSession& s, std::string sym) -> Task<void> {
             co_await options.get_historical_contracts(s, sym, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
         }},
        {"average", [&](DbSession& s, std::string sym) -> Task<void> {
             co_await options.get_average_iv(s, sym, std::nullopt, std::nullopt);
         }},
        {"strikes", [&](DbSession& s, std::string sym) -> Task<void> {
             co_await options.get_by_strike_range(s, sym, 0, 1000, std::nullopt, std::nullopt);
         }},
        {"latest bar", [&](DbSession& s, std::string sym) -> Task<void> { co_await stocks.get_latest_price(s, sym); }},
        {"bars", [&](DbSession& s, std::string sym) -> Task<void> {
             co_await stocks.get_historical_data(s, sym, std::nullopt, std::nullopt, std::nullopt);
         }},
    };
    for (std::size_t i = 0; i < std::size(outside); ++i) {
        const std::string symbol = "OUT" + std::to_string(i);
        store(symbol, outside[i]);
        for (const auto& [name, query] : queries) {
            try {
                in_session([&](DbSession& s) { return query(s, symbol); });
                ADD_FAILURE() << name << " read " << outside[i];
            } catch (const DatabaseError& e) {
                EXPECT_THAT(e.what(), ::testing::MatchesRegex("Stored timestamp of (option_contracts|stock_prices) row "
                                                              "[0-9]+ lies outside the years 1 to 9999 \\(" +
                                                              std::to_string(outside[i]) + " microseconds from 1970\\)"))
                    << name;
            }
        }
    }
    for (const auto& [us, text] : edges) {
        const std::string symbol = "EDGE" + std::to_string(us > 0);
        store(symbol, us);
        const auto rows = in_session([&](DbSession& s) { return options.get_latest_contracts(s, symbol); });
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(lib::iso8601(rows[0].timestamp), text);
        const auto bar = in_session([&](DbSession& s) { return stocks.get_latest_price(s, symbol); });
        ASSERT_TRUE(bar);
        EXPECT_EQ(bar->to_dict().at("timestamp"), lib::Value(text));
    }
}

// A stored expiry that is no date fails the query that meets it, quoting the text whole: a
// NUL or a line break in it is escaped, neither the end of the message nor a new line.
TEST_F(DatabaseTest, AStoredExpiryThatIsNoDateIsQuotedWhole) {
    const std::pair<std::string, const char*> stored[] = {
        {"20X6-01-01", "Bad stored date '20X6-01-01'"},
        {std::string("20X6\0-01-01", 11), "Bad stored date '20X6\\x00-01-01'"},
        {"2026-01\n-01", "Bad stored date '2026-01\\n-01'"},
    };
    for (std::size_t i = 0; i < std::size(stored); ++i) {
        const std::string symbol = "BAD" + std::to_string(i);
        in_session([&](DbSession& s) -> Task<void> {
            auto st = s.connection().prepare(
                "INSERT INTO option_contracts (symbol, expiry, strike, option_type, timestamp) VALUES (?1, ?2, 100, 'CALL', 0)");
            st.bind(1, std::string_view(symbol));
            st.bind(2, std::string_view(stored[i].first));
            st.run();
            co_return;
        });
        try {
            in_session([&](DbSession& s) { return options.get_latest_contracts(s, symbol); });
            ADD_FAILURE() << "read " << symbol;
        } catch (const DatabaseError& e) {
            EXPECT_EQ(std::string(e.what()), stored[i].second);
        }
    }
}

class OptionQueryTest : public DatabaseTest {
protected:
    const Date jan = make_date(2025, 1, 17);
    const Date feb = make_date(2025, 2, 21);
    const DateTime t1 = utc(2025, 1, 2, 14);
    const DateTime t2 = utc(2025, 1, 3, 14);

    void SetUp() override {
        save_all({
            // Older AAPL snapshot.
            contract("AAPL", jan, 100, "CALL", t1, 0.20),
            contract("AAPL", jan, 100, "PUT", t1, 0.40),
            // Newer AAPL snapshot, saved out of chain order.
            contract("aapl", feb, 95, "PUT", t2, 0.0),
            contract("AAPL", jan, 105, "CALL", t2, std::nullopt),
            contract("AAPL", jan, 95, "PUT", t2, 0.30),
            contract("AAPL", jan, 95, "CALL", t2, 0.50),
            // Another symbol, even newer.
            contract("MSFT", jan, 400, "CALL", utc(2025, 1, 4), 0.25),
        });
    }
};

TEST_F(OptionQueryTest, LatestContractsAreTheRowsOfTheNewestSnapshotInChainOrder) {
    auto rows = in_session([&](DbSession& s) { return options.get_latest_contracts(s, "aapl"); });
    EXPECT_EQ(keys(rows), (Keys{{95, "CALL"}, {95, "PUT"}, {105, "CALL"}, {95, "PUT"}}));
    for (const auto& r : rows) EXPECT_EQ(r.timestamp.us, t2.us);
    EXPECT_EQ(rows.back().expiry, feb);

    auto none = in_session([&](DbSession& s) { return options.get_latest_contracts(s, "TSLA"); });
    EXPECT_TRUE(none.empty());
}

TEST_F(OptionQueryTest, FiltersSelectTheMatchingRowsNewestSnapshotFirst) {
    struct Case {
        const char* name;
        std::function<Task<std::vector<OptionContractRow>>(DbSession&)> query;
        Keys expected;
    };
    const std::vector<Case> cases = {
        {"by expiry, both sides",
         [&](DbSession& s) { return options.get_contracts_by_expiry(s, "AAPL", jan); },
         {{95, "CALL"}, {95, "PUT"}, {105, "CALL"}, {100, "CALL"}, {100, "PUT"}}},
        {"by expiry, side in any case",
         [&](DbSession& s) { return options.get_contracts_by_expiry(s, "AAPL", jan, "put"); },
         {{95, "PUT"}, {100, "PUT"}}},
        {"by expiry, empty side means both",
         [&](DbSession& s) { return options.get_contracts_by_expiry(s, "AAPL", feb, ""); },
         {{95, "PUT"}}},
        {"strike range, inclusive bounds",
         [&](DbSession& s) { return options.get_by_strike_range(s, "AAPL", 95, 100); },
         {{95, "CALL"}, {95, "PUT"}, {95, "PUT"}, {100, "CALL"}, {100, "PUT"}}},
        {"strike range with expiry and side",
         [&](DbSession& s) { return options.get_by_strike_range(s, "AAPL", 90, 110, jan, "CALL"); },
         {{95, "CALL"}, {105, "CALL"}, {100, "CALL"}}},
        {"strike range reversed",
         [&](DbSession& s) { return options.get_by_strike_range(s, "AAPL", 110, 90); },
         {}},
        {"history, window holds only the older snapshot",
         [&](DbSession& s) { return options.get_historical_contracts(s, "AAPL", t1, utc(2025, 1, 3)); },
         {{100, "CALL"}, {100, "PUT"}}},
        {"history, bounds are inclusive, with side",
         [&](DbSession& s) { return options.get_historical_contracts(s, "AAPL", t1, t2, std::nullopt, "call"); },
         {{95, "CALL"}, {105, "CALL"}, {100, "CALL"}}},
        {"history, expiry filter, open end",
         [&](DbSession& s) { return options.get_historical_contracts(s, "AAPL", t2, std::nullopt, feb); },
         {{95, "PUT"}}},
    };
    for (const auto& c : cases) {
        auto rows = in_session(c.query);
        EXPECT_EQ(keys(rows), c.expected) << c.name;
        for (const auto& r : rows) EXPECT_EQ(r.symbol, "AAPL") << c.name;
    }
}

// Every fetch stores the whole chain again: the queries of an expiry, of a strike window and
// the average count each contract once, by its newest row; the history keeps every row.
TEST_F(OptionQueryTest, EachContractCountsOnceByItsNewestRow) {
    const DateTime t0 = utc(2025, 1, 1);
    const DateTime t3 = utc(2025, 1, 3, 15);
    save_all({
        contract("AAPL", jan, 110, "PUT", t0, 0.90),  // saved alone, long before: still counts
        contract("AAPL", jan, 100, "CALL", t3, 0.60),
        contract("AAPL", jan, 95, "PUT", t3, 0.10),
        contract("AAPL", jan, 100, "CALL", t3, 0.70),  // saved again at the same moment: the later wins
    });
    struct Case {
        const char* name;
        std::function<Task<std::vector<OptionContractRow>>(DbSession&)> query;
        Keys expected;
    };
    const std::vector<Case> cases = {
        {"by expiry",
         [&](DbSession& s) { return options.get_contracts_by_expiry(s, "AAPL", jan); },
         {{95, "PUT"}, {100, "CALL"}, {95, "CALL"}, {105, "CALL"}, {100, "PUT"}, {110, "PUT"}}},
        {"by expiry, puts",
         [&](DbSession& s) { return options.get_contracts_by_expiry(s, "AAPL", jan, "PUT"); },
         {{95, "PUT"}, {100, "PUT"}, {110, "PUT"}}},
        {"strike range, every expiry",
         [&](DbSession& s) { return options.get_by_strike_range(s, "AAPL", 95, 100); },
         {{95, "PUT"}, {100, "CALL"}, {95, "CALL"}, {95, "PUT"}, {100, "PUT"}}},
        {"strike range of one expiry",
         [&](DbSession& s) { return options.get_by_strike_range(s, "AAPL", 100, 110, jan); },
         {{100, "CALL"}, {105, "CALL"}, {100, "PUT"}, {110, "PUT"}}},
    };
    for (const auto& c : cases) {
        auto rows = in_session(c.query);
        EXPECT_EQ(keys(rows), c.expected) << c.name;
        for (const auto& r : rows) {
            if (r.strike == 100 && r.option_type == "CALL") {
                EXPECT_EQ(r.implied_volatility, 0.70) << c.name;
                EXPECT_EQ(r.timestamp.us, t3.us) << c.name;
            }
        }
    }

    auto cp = in_session([&](DbSession& s) { return options.get_calls_and_puts(s, "AAPL", jan); });
    EXPECT_EQ(keys(cp.at("calls")), (Keys{{100, "CALL"}, {95, "CALL"}, {105, "CALL"}}));
    EXPECT_EQ(keys(cp.at("puts")), (Keys{{95, "PUT"}, {100, "PUT"}, {110, "PUT"}}));

    // Newest volatilities: 95P 0.10, 100C 0.70, 95C 0.50, 105C none, 100P 0.40, 110P 0.90.
    auto avg = [&](std::optional<Date> expiry, std::optional<std::string> side) {
        return in_session([&](DbSession& s) { return options.get_average_iv(s, "AAPL", expiry, side); });
    };
    EXPECT_DOUBLE_EQ(avg(jan, std::nullopt).value_or(0), (0.10 + 0.70 + 0.50 + 0.40 + 0.90) / 5);
    EXPECT_DOUBLE_EQ(avg(jan, "call").value_or(0), (0.70 + 0.50) / 2);
    EXPECT_DOUBLE_EQ(avg(std::nullopt, std::nullopt).value_or(0), (0.10 + 0.70 + 0.50 + 0.40 + 0.90) / 5);

    auto history = in_session([&](DbSession& s) {
        return options.get_historical_contracts(s, "AAPL", std::nullopt, std::nullopt, jan);
    });
    EXPECT_EQ(history.size(), 9u);
}

TEST_F(OptionQueryTest, CallsAndPutsSplitOneExpiry) {
    auto cp = in_session([&](DbSession& s) { return options.get_calls_and_puts(s, "AAPL", jan); });
    EXPECT_EQ(keys(cp.at("calls")), (Keys{{95, "CALL"}, {105, "CALL"}, {100, "CALL"}}));
    EXPECT_EQ(keys(cp.at("puts")), (Keys{{95, "PUT"}, {100, "PUT"}}));
    EXPECT_THROW(cp.at("both"), lib::KeyError);
}

TEST_F(OptionQueryTest, AverageIvSkipsMissingAndZeroVolatilities) {
    struct Case {
        const char* name;
        std::string symbol;
        std::optional<Date> expiry;
        std::optional<std::string> side;
        std::optional<double> expected;
    };
    const std::vector<Case> cases = {
        {"whole symbol", "AAPL", std::nullopt, std::nullopt, (0.20 + 0.40 + 0.30 + 0.50) / 4},
        {"one expiry, calls", "aapl", jan, "call", (0.20 + 0.50) / 2},
        {"only a zero volatility", "AAPL", feb, std::nullopt, std::nullopt},
        {"nothing stored", "TSLA", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto avg = in_session([&](DbSession& s) { return options.get_average_iv(s, c.symbol, c.expiry, c.side); });
        ASSERT_EQ(avg.has_value(), c.expected.has_value()) << c.name;
        if (avg) {
            EXPECT_DOUBLE_EQ(*avg, *c.expected) << c.name;
        }
    }
}

TEST_F(OptionQueryTest, CleanupDeletesRowsOlderThanTheWindow) {
    // Now is 2025-01-10 15:00; rows stamped 01-02, 01-03 and 01-04 at 14:00 / 00:00.
    EXPECT_THROW(in_session([&](DbSession& s) { return options.cleanup_old_contracts(s, -1); }), lib::ValueError);
    EXPECT_EQ(in_session([&](DbSession& s) { return options.cleanup_old_contracts(s, 90); }), 0);
    EXPECT_EQ(in_session([&](DbSession& s) {
                  return options.cleanup_old_contracts(s, std::numeric_limits<std::int64_t>::max());
              }),
              0);
    // Cutoff 2025-01-03 15:00: the older snapshot (2 rows) and the newer one (4 rows) go.
    EXPECT_EQ(in_session([&](DbSession& s) { return options.cleanup_old_contracts(s, 7); }), 6);
    auto left = in_session([&](DbSession& s) { return options.get_latest_contracts(s, "MSFT"); });
    EXPECT_EQ(left.size(), 1u);
    EXPECT_EQ(count("option_contracts"), 1);
}

// ---- stock prices ----

TEST_F(DatabaseTest, SavingTheSameBarAgainReplacesIt) {
    const DateTime day = utc(2025, 1, 2);
    auto first = in_session([&](DbSession& s) { return stocks.save_pricetape(s, bar("aapl", day, 100)); });
    StockBarFields again = bar("AAPL", day, 101);
    again.volume = std::numeric_limits<double>::quiet_NaN();
    auto second = in_session([&](DbSession& s) { return stocks.save_pricetape(s, again); });
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(count("stock_prices"), 1);

    auto latest = in_session([&](DbSession& s) { return stocks.get_latest_price(s, " Aapl"); });
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->symbol, "AAPL");
    EXPECT_EQ(latest->close_price, 101.0);
    EXPECT_EQ(latest->volume, std::nullopt);
    const auto d = latest->to_dict();
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"id", "symbol", "timestamp", "open_price", "high_price",
                                                  "low_price", "close_price", "volume", "adjusted_close"}));
    EXPECT_TRUE(d.at("timestamp").identical(lib::Value("2025-01-02T00:00:00+00:00")));
    EXPECT_TRUE(d.at("volume").is_none());
    EXPECT_TRUE(d.at("open_price").identical(lib::Value(100.0)));
}

TEST_F(DatabaseTest, LatestPriceIsTheNewestBar) {
    EXPECT_FALSE(in_session([&](DbSession& s) { return stocks.get_latest_price(s, "AAPL"); }));
    in_session([&](DbSession& s) -> Task<void> {
        co_await stocks.save_pricetape(s, bar("AAPL", utc(2025, 1, 3), 103));
        co_await stocks.save_pricetape(s, bar("AAPL", utc(2025, 1, 1), 101));
        co_await stocks.save_pricetape(s, bar("MSFT", utc(2025, 1, 9), 400));
    });
    auto latest = in_session([&](DbSession& s) { return stocks.get_latest_price(s, "AAPL"); });
    ASSERT_TRUE(latest);
    EXPECT_EQ(lib::iso8601(latest->timestamp), "2025-01-03T00:00:00+00:00");
    EXPECT_EQ(latest->close_price, 103.0);
}

TEST_F(DatabaseTest, HistoricalDataWindowAndLimit) {
    in_session([&](DbSession& s) -> Task<void> {
        for (unsigned day = 1; day <= 6; ++day)
            co_await stocks.save_pricetape(s, bar("AAPL", utc(2025, 1, day), 100 + day));
        co_await stocks.save_pricetape(s, bar("MSFT", utc(2025, 1, 3), 400));
    });
    struct Case {
        const char* name;
        std::optional<DateTime> start, end;
        std::optional<std::int64_t> limit;
        std::vector<double> closes;
    };
    const std::vector<Case> cases = {
        {"inclusive window, oldest first", utc(2025, 1, 2), utc(2025, 1, 4), std::nullopt, {102, 103, 104}},
        {"limit keeps the newest bars", utc(2025, 1, 2), utc(2025, 1, 6), 2, {105, 106}},
        {"limit above the count", std::nullopt, std::nullopt, 50, {101, 102, 103, 104, 105, 106}},
        {"limit zero", std::nullopt, std::nullopt, 0, {}},
        {"start after end", utc(2025, 1, 5), utc(2025, 1, 2), std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto rows = in_session(
            [&](DbSession& s) { return stocks.get_historical_data(s, "aapl", c.start, c.end, c.limit); });
        std::vector<double> closes;
        for (const auto& r : rows) closes.push_back(r.close_price.value_or(-1));
        EXPECT_EQ(closes, c.closes) << c.name;
    }
}

// ---- the file ----

// Storing many rows at once must store exactly what one call per row stores, across the
// statement sizes the batch is cut into (150 = 64 + 64 + 16 + 4 + 2).
TEST_F(DatabaseTest, SaveContractsStoresWhatSaveContractStores) {
    std::vector<OptionContractFields> rows;
    for (int i = 0; i < 150; ++i) {
        auto f = contract(i % 3 ? " aapl" : "MSFT", make_date(2025, 1, 17 + i % 4), 100 + i, i % 2 ? "put" : "CALL",
                          utc(2025, 1, 2, 14), i % 5 ? std::optional<double>(0.2 + i * 0.001) : std::nullopt);
        if (i % 7 == 0) f.bid = std::numeric_limits<double>::quiet_NaN();
        if (i % 11 == 0) f.timestamp = std::nullopt;
        rows.push_back(f);
    }
    auto stored = [&](Database& into) {
        return loop.run(with_session(into, [&](DbSession& s) -> Task<std::vector<lib::Record>> {
            std::vector<lib::Record> out;
            for (const char* sym : {"AAPL", "MSFT"}) {
                for (const auto& r : co_await options.get_historical_contracts(s, sym, std::nullopt, std::nullopt))
                    out.push_back(r.to_dict());
            }
            co_return out;
        }));
    };
    save_all(rows);
    Database batch(":memory:");
    const auto saved = loop.run(with_session(batch, [&](DbSession& s) { return options.save_contracts(s, rows); }));
    EXPECT_EQ(saved, 150);
    const auto one_by_one = stored(*db);
    ASSERT_EQ(one_by_one.size(), 150u);
    EXPECT_EQ(stored(batch), one_by_one);  // ids included

    // A bad row anywhere refuses the whole batch before anything is stored.
    for (const char* bad_type : {"CALLS", ""}) {
        auto bad = rows;
        bad[149].option_type = bad_type;
        EXPECT_THROW(loop.run(with_session(batch, [&](DbSession& s) { return options.save_contracts(s, bad); })),
                     lib::ValueError);
    }
    auto nan_strike = rows;
    nan_strike[70].strike = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(loop.run(with_session(batch, [&](DbSession& s) { return options.save_contracts(s, nan_strike); })),
                 lib::ValueError);
    EXPECT_EQ(stored(batch).size(), 150u);
    EXPECT_EQ(loop.run(with_session(batch, [&](DbSession& s) { return options.save_contracts(s, {}); })), 0);
}

// A file written by the earlier layout (its symbol index without expiry, an index by
// expiry) opens, is brought to the current indexes in place and reads back unchanged.
TEST(DatabaseFile, AnEarlierIndexLayoutIsMigratedInPlace) {
    const quillon::testing::ScratchDir scratch("quillon-db-migrate-");
    const std::string path = (scratch.path() / "old.db").string();
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        const char* old_schema = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE option_contracts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    symbol TEXT NOT NULL CHECK (symbol <> '' AND symbol = upper(symbol)),
    expiry TEXT NOT NULL, strike REAL NOT NULL,
    option_type TEXT NOT NULL CHECK (option_type IN ('CALL', 'PUT')),
    bid REAL, ask REAL, mark REAL, delta REAL, gamma REAL, vega REAL, theta REAL, rho REAL,
    implied_volatility REAL, underlying_price REAL, price REAL, timestamp INTEGER NOT NULL) STRICT;
CREATE INDEX ix_option_contracts_symbol_timestamp ON option_contracts (symbol, timestamp);
CREATE INDEX ix_option_contracts_timestamp ON option_contracts (timestamp);
CREATE INDEX ix_option_contracts_symbol_expiry_timestamp ON option_contracts (symbol, expiry, timestamp);
CREATE TABLE stock_prices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    symbol TEXT NOT NULL CHECK (symbol <> '' AND symbol = upper(symbol)),
    timestamp INTEGER NOT NULL, open_price REAL, high_price REAL, low_price REAL, close_price REAL,
    volume REAL, adjusted_close REAL, UNIQUE (symbol, timestamp)) STRICT;
INSERT INTO option_contracts (symbol, expiry, strike, option_type, bid, implied_volatility, timestamp) VALUES
    ('AAPL', '2025-01-17', 100.0, 'PUT', 1.5, 0.3, 1735826400000000),
    ('AAPL', '2025-01-17', 100.0, 'CALL', 1.25, NULL, 1735826400000000),
    ('AAPL', '2025-02-21', 90.0, 'CALL', NULL, 0.2, 1735826400000000),
    ('AAPL', '2025-01-17', 95.0, 'CALL', 2.0, 0.25, 1735740000000000);
PRAGMA user_version = 1;
)sql";
        ASSERT_EQ(sqlite3_exec(raw, old_schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    }
    lib::EventLoop loop;
    OptionChainRepository options;
    auto index_sql = [&](Database& db) {
        return loop.run(with_session(db, [&](DbSession& s) -> Task<std::map<std::string, std::string>> {
            std::map<std::string, std::string> out;
            auto st = s.connection().prepare(
                "SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'option_contracts' "
                "AND sql IS NOT NULL");
            while (st.step()) out[st.text(0)] = st.text(1);
            co_return out;
        }));
    };
    for (int open = 0; open < 2; ++open) {  // the second open finds nothing left to migrate
        Database db(path);
        const auto indexes = index_sql(db);
        EXPECT_EQ(indexes.size(), 2u);
        EXPECT_THAT(indexes.at("ix_option_contracts_symbol_timestamp"), ::testing::HasSubstr("(symbol, timestamp, expiry)"));
        EXPECT_TRUE(indexes.contains("ix_option_contracts_timestamp"));
        auto jan = loop.run(with_session(db, [&](DbSession& s) {
            return options.get_contracts_by_expiry(s, "AAPL", make_date(2025, 1, 17));
        }));
        ASSERT_EQ(jan.size(), 3u);
        EXPECT_EQ(keys(jan), (Keys{{100, "CALL"}, {100, "PUT"}, {95, "CALL"}}));
        EXPECT_EQ(jan[0].id, 2);
        EXPECT_EQ(jan[0].bid, 1.25);
        EXPECT_FALSE(jan[0].implied_volatility);
        EXPECT_EQ(jan[2].timestamp.us, 1735740000000000);
        auto latest = loop.run(with_session(db, [&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); }));
        EXPECT_EQ(keys(latest), (Keys{{100, "CALL"}, {100, "PUT"}, {90, "CALL"}}));
        // New rows go on after the stored ones (this one outside the expiry and the latest
        // snapshot read above).
        auto row = loop.run(with_session(db, [&](DbSession& s) {
            return options.save_contract(s, contract("AAPL", make_date(2025, 3, 21), 105, "CALL", utc(2024, 12, 2)));
        }));
        EXPECT_EQ(row.id, 5 + open);
    }
}

// A reader that must not create anything: a missing file (or folder) stays missing, an
// existing file is read and never written.
TEST(DatabaseFile, ReadOnlyReadsAnExistingFileAndCreatesNothing) {
    const quillon::testing::ScratchDir scratch("quillon-db-readonly-");
    lib::EventLoop loop;
    OptionChainRepository options;
    DatabaseOptions read_only;
    read_only.read_only = true;

    const auto missing = scratch.path() / "no-such-folder" / "quillon.db";
    Database absent(missing.string(), read_only);
    EXPECT_THROW(absent.open(), DatabaseError);
    EXPECT_THROW(loop.run(with_session(absent, [&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); })),
                 DatabaseError);
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));

    const std::string path = (scratch.path() / "quillon.db").string();
    {
        Database writer(path);
        loop.run(with_session(writer, [&](DbSession& s) {
            return options.save_contract(s, contract("AAPL", make_date(2025, 1, 17), 100, "CALL", utc(2025, 1, 2)));
        }));
    }
    Database reader(path, read_only);
    auto rows = loop.run(with_session(reader, [&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); }));
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_THROW(loop.run(with_session(reader, [&](DbSession& s) {
                     return options.save_contract(s, contract("AAPL", make_date(2025, 1, 17), 105, "CALL",
                                                              utc(2025, 1, 3)));
                 })),
                 DatabaseError);
    Database again(path);
    EXPECT_EQ(loop.run(with_session(again, [&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); }))
                  .size(),
              1u);
}

// Another program that ran `sql` with checkpoints off and ended without closing: its -wal
// and -shm files stay beside the file (the -wal file empty when it only read).
[[noreturn]] void commit_and_vanish(const std::string& path, const std::string& sql) {
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK ||
        sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK ||
        sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "failed: %s\n", sqlite3_errmsg(raw));
        std::_Exit(2);
    }
    std::_Exit(0);
}

// Every file of a folder with a hash of its bytes: what a command that only reads must leave
// as it is. A -shm file is shared memory that every reader writes its marks to: only its
// name counts.
std::map<std::string, std::size_t> folder_bytes(const std::filesystem::path& dir) {
    std::map<std::string, std::size_t> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        out[name] = name.ends_with("-shm") ? 0 : std::hash<std::string>{}(quillon::testing::read_text(entry.path()));
    }
    return out;
}

// A reader that may write the file takes part in WAL, so it reads the commits a writer holds
// in the -wal file, and leaves the folder as it found it: no -wal or -shm file made, none
// removed (an empty one another program left included), no byte of the database or its -wal
// file changed.
TEST(DatabaseFile, AReaderLeavesTheFileAndItsFolderAsItFoundThem) {
    const quillon::testing::ScratchDir scratch("quillon-db-reader-");
    lib::EventLoop loop;
    OptionChainRepository options;
    DatabaseOptions read_only;
    read_only.read_only = true;
    auto store = [&](Database& db, double strike) {
        loop.run(with_session(db, [&](DbSession& s) {
            return options.save_contract(s, contract("AAPL", make_date(2025, 1, 17), strike, "CALL", utc(2025, 1, 2)));
        }));
    };

    const auto closed = scratch.path() / "closed";  // written and closed: no -wal file
    std::filesystem::create_directory(closed);
    {
        Database writer((closed / "quillon.db").string());
        store(writer, 100);
    }
    const auto idle = scratch.path() / "idle";  // another program's empty -wal and -shm files, left by a read
    std::filesystem::create_directory(idle);
    {
        Database writer((idle / "quillon.db").string());
        store(writer, 100);
    }
    EXPECT_EXIT(commit_and_vanish((idle / "quillon.db").string(), "SELECT count(*) FROM option_contracts"),
                ::testing::ExitedWithCode(0), "");
    ASSERT_EQ(std::filesystem::file_size(idle / "quillon.db-wal"), 0u);
    ASSERT_TRUE(std::filesystem::exists(idle / "quillon.db-shm"));
    const auto left = scratch.path() / "left";  // a writer's -wal and -shm files, as a crash leaves them
    const auto open = scratch.path() / "open";  // a writer still at work beside the reader
    std::filesystem::create_directory(left);
    std::filesystem::create_directory(open);
    Database writer((open / "quillon.db").string());
    store(writer, 100);
    store(writer, 105);
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::copy_file(open / ("quillon.db" + std::string(suffix)), left / ("quillon.db" + std::string(suffix)));

    for (const auto& [dir, rows] :
         {std::pair{closed, 1u}, std::pair{idle, 1u}, std::pair{left, 2u}, std::pair{open, 2u}}) {
        SCOPED_TRACE(dir.filename().string());
        const auto before = folder_bytes(dir);
        {
            Database reader((dir / "quillon.db").string(), read_only);
            EXPECT_EQ(loop.run(with_session(reader, [&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); }))
                          .size(),
                      rows);
        }
        EXPECT_EQ(folder_bytes(dir), before);
    }
}

// Runs SQL on the file with SQLite alone, as another program would.
void raw_exec(const std::filesystem::path& path, const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
}

// The declaration of `table` in the file.
std::string declaration(const std::filesystem::path& path, const std::string& table) {
    sqlite3* raw = nullptr;
    sqlite3_stmt* st = nullptr;
    std::string sql;
    if (sqlite3_open(path.c_str(), &raw) == SQLITE_OK &&
        sqlite3_prepare_v2(raw, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?1", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(raw);
    EXPECT_FALSE(sql.empty()) << table;
    return sql;
}

// Declares `table` in the file as `sql` says, its rows left as stored, as another program
// that edits the schema does: SQLite holds stored values to a declaration only as they are
// stored. Connections that hold the file open read the new declaration at their next
// statement.
void redeclare(const std::filesystem::path& path, const std::string& table, const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "PRAGMA writable_schema = ON", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, "UPDATE sqlite_schema SET sql = ?1 WHERE type = 'table' AND name = ?2", -1, &st,
                                 nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, sql.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, table.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(raw);
    sqlite3_finalize(st);
    EXPECT_EQ(sqlite3_changes(raw), 1) << table;
    // Writing the schema leaves its version as it was; the others see the change once it moves.
    int version = 0;
    EXPECT_EQ(sqlite3_prepare_v2(raw, "PRAGMA schema_version", -1, &st, nullptr), SQLITE_OK);
    if (sqlite3_step(st) == SQLITE_ROW) version = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    const std::string bump = "PRAGMA schema_version = " + std::to_string(version + 1);
    EXPECT_EQ(sqlite3_exec(raw, bump.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
}

// `text` with its one `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Takes write access to `folder` away (a reader that leaves root for nobody has none either)
// and gives it back when it goes, so that the scratch folder can be removed.
struct ReadOnlyFolder {
    explicit ReadOnlyFolder(std::filesystem::path dir) : folder(std::move(dir)) {
        std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    }
    ~ReadOnlyFolder() {
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    }
    std::filesystem::path folder;
};

// A reader, and a cleanup, of a file that is not this program's database refuse it at the
// open, naming it, and leave it as it was; a writer gives a new or empty file its tables.
TEST(DatabaseFile, OnlyWritersGiveAFileTheirTables) {
    const quillon::testing::ScratchDir scratch("quillon-db-foreign-");
    std::ofstream(scratch / "empty.db").flush();
    std::ofstream(scratch / "text.db") << "not a database\n";
    raw_exec(scratch / "notes.db", "PRAGMA journal_mode = WAL; CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('x')");
    raw_exec(scratch / "half.db", "CREATE TABLE option_contracts (id INTEGER PRIMARY KEY)");

    struct Case {
        const char* file;
        const char* told;  // regular expression, after the path
    };
    const Case cases[] = {
        {"empty.db", " holds no option chains or stock prices stored by quillon \\(no table option_contracts or stock_prices\\)"},
        {"notes.db", " holds no option chains or stock prices stored by quillon"},
        {"half.db", " holds no stock prices stored by quillon \\(no table stock_prices\\)"},
        {"text.db", ": .*file is not a database"},
    };
    DatabaseOptions read_only, cleanup;
    read_only.read_only = true;
    cleanup.require_schema = true;
    lib::EventLoop loop;
    OptionChainRepository options;
    for (const auto& c : cases) {
        for (const auto& [how, opts] : {std::pair{"reader", read_only}, std::pair{"cleanup", cleanup}}) {
            SCOPED_TRACE(std::string(c.file) + " " + how);
            const auto before = folder_bytes(scratch.path());
            const std::string path = (scratch / c.file).string();
            Database db(path, opts);
            try {
                db.open();
                ADD_FAILURE() << "opened";
            } catch (const DatabaseError& e) {
                EXPECT_THAT(e.what(), ::testing::ContainsRegex(".*" + path + ".*" + c.told));
            }
            EXPECT_THROW(loop.run(with_session(db, [&](DbSession& s) { return options.cleanup_old_contracts(s, 1); })),
                         DatabaseError);
            EXPECT_EQ(folder_bytes(scratch.path()), before);
        }
    }
    Database cleaning((scratch / "missing.db").string(), cleanup);
    EXPECT_THROW(cleaning.open(), DatabaseError);
    EXPECT_FALSE(std::filesystem::exists(scratch / "missing.db"));

    Database writer((scratch / "empty.db").string());
    loop.run(with_session(writer, [&](DbSession& s) {
        return options.save_contract(s, contract("AAPL", make_date(2025, 1, 17), 100, "CALL", utc(2025, 1, 2)));
    }));
    Database reader((scratch / "empty.db").string(), read_only);
    EXPECT_EQ(loop.run(with_session(reader, [&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); })).size(),
              1u);
}

// A database path is a file's path even where it reads as an SQLite URI: each name opens the
// file of that name, for writers and readers.
TEST(DatabaseFile, APathThatLooksLikeAUriNamesAFile) {
    const quillon::testing::ScratchWorkingDir cwd("quillon-db-uri-");
    lib::EventLoop loop;
    OptionChainRepository options;
    DatabaseOptions read_only;
    read_only.read_only = true;
    auto rows_in = [&](Database& db) {
        return loop.run(with_session(db, [&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); })).size();
    };
    const char* names[] = {"real.db", "file:real.db", "file:mem?mode=memory", "file:real.db?mode=ro",
                           "file:///real.db"};
    std::size_t strikes = 0;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        Database writer(name);
        // Each file gets one more row than the one before, so a file read in place of another shows.
        loop.run(with_session(writer, [&](DbSession& s) -> Task<void> {
            for (std::size_t i = 0; i <= strikes; ++i)
                co_await options.save_contract(s, contract("AAPL", make_date(2025, 1, 17), 100.0 + i, "CALL", utc(2025, 1, 2)));
        }));
        ++strikes;
    }
    std::size_t expected = 0;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ++expected;
        EXPECT_TRUE(std::filesystem::is_regular_file(cwd.path() / name));
        Database reader(name, read_only);
        EXPECT_EQ(rows_in(reader), expected);
    }
}

// In a child process: root writes anything, so as root it goes on as nobody.
void leave_root() {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        std::fprintf(stderr, "cannot leave root\n");
        std::_Exit(2);
    }
}

// Reads `path` read-only as a process that cannot write the file (a link followed) or its
// folder and ends the process, telling on stderr "rows=N" (the AAPL contracts read) or
// "refused: <error>". Root writes anything, so as root it reads as nobody.
[[noreturn]] void read_without_write_access(const std::string& path) {
    leave_root();
    const auto file = std::filesystem::weakly_canonical(path);
    if (::access(file.c_str(), W_OK) == 0 && ::access(file.parent_path().c_str(), W_OK) == 0) {
        std::fprintf(stderr, "the file and its folder are writable\n");
        std::_Exit(2);
    }
    DatabaseOptions read_only;
    read_only.read_only = true;
    try {
        lib::EventLoop loop;
        OptionChainRepository options;
        Database reader(path, read_only);
        const auto rows =
            loop.run(with_session(reader, [&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); }));
        std::fprintf(stderr, "rows=%zu\n", rows.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "refused: %s\n", e.what());
    }
    std::fflush(stderr);
    std::_Exit(0);
}

// A database in WAL mode in a folder the reader cannot write (another user's, a read-only
// mount): SQLite cannot create the WAL index a read needs, so the file is read as
// immutable, under its own name whatever characters it holds. A -wal file holding commits
// an immutable read would miss is refused, and so is a missing file. A file the reader
// cannot write, in a folder it can write, is read the same way and leaves no -wal or -shm
// file there; a link is judged by the file it leads to.
TEST(DatabaseFile, ReadOnlyReadsAFileInAFolderItCannotWrite) {
    const quillon::testing::ScratchDir scratch("quillon-db-folder-");
    const auto folder = scratch.path() / "locked";
    const auto open = scratch.path() / "open";
    std::filesystem::create_directory(folder);
    std::filesystem::create_directory(open);
    lib::EventLoop loop;
    OptionChainRepository options;
    auto store = [&](const std::string& name, int rows) {
        Database writer((folder / name).string());
        loop.run(with_session(writer, [&](DbSession& s) -> Task<void> {
            for (int i = 0; i < rows; ++i)
                co_await options.save_contract(s, contract("AAPL", make_date(2025, 1, 17), 100 + i, "CALL", utc(2025, 1, 2)));
        }));
    };
    // Each name with a decoy holding two rows where a name read as a URI would lead.
    for (const char* name : {"quillon.db", "c%41.db", "q?x.db", "h#x.db", "\xC3\xA9 \xC3\xBC.db"}) store(name, 1);
    for (const char* decoy : {"cA.db", "q", "h"}) store(decoy, 2);
    {
        // A copy taken while a writer still holds its commits in the -wal file.
        Database writer((folder / "held.db").string());
        loop.run(with_session(writer, [&](DbSession& s) {
            return options.save_contract(s, contract("AAPL", make_date(2025, 1, 17), 100, "CALL", utc(2025, 1, 2)));
        }));
        std::filesystem::copy_file(folder / "held.db", folder / "pending.db");
        std::filesystem::copy_file(folder / "held.db-wal", folder / "pending.db-wal");
    }
    ASSERT_FALSE(std::filesystem::exists(folder / "quillon.db-shm"));
    std::filesystem::copy_file(folder / "quillon.db", open / "quillon.db");
    std::filesystem::create_symlink(folder / "quillon.db", open / "to-locked.db");
    std::filesystem::create_symlink(folder / "pending.db", folder / "to-pending.db");
    std::filesystem::permissions(scratch.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec);
    for (const auto& dir : {folder, open})
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (!entry.is_symlink())
                std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::group_read |
                                                               std::filesystem::perms::others_read);
    std::filesystem::permissions(open, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const ReadOnlyFolder no_writes(folder);

    struct Case {
        const char* name;
        const char* told;  // regular expression
    };
    const Case cases[] = {
        {"quillon.db", "rows=1"},
        {"c%41.db", "rows=1"},
        {"q?x.db", "rows=1"},
        {"h#x.db", "rows=1"},
        {"\xC3\xA9 \xC3\xBC.db", "rows=1"},
        {"pending.db", "refused: .*pending\\.db-wal holds commits"},
        {"to-pending.db", "refused: .*pending\\.db-wal holds commits"},
        {"missing.db", "refused: "},
        {"../open/quillon.db", "rows=1"},
        {"../open/to-locked.db", "rows=1"},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(read_without_write_access((folder / c.name).string()), ::testing::ExitedWithCode(0), c.told) << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder / "missing.db"));
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(open)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"quillon.db", "to-locked.db"}));
}

// A writer in rollback-journal mode that dies inside a transaction, after its cache spilled
// part of the transaction into the file: every stored bid set to -1, never committed.
[[noreturn]] void die_inside_a_transaction(const std::string& path) {
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK ||
        sqlite3_exec(raw, "PRAGMA cache_size = 2; BEGIN; UPDATE option_contracts SET bid = -1", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "failed: %s\n", sqlite3_errmsg(raw));
        std::_Exit(2);
    }
    std::_Exit(0);
}

// The bids of the file's rows as an immutable read sees its bytes, journal ignored.
std::map<double, int> bids_in_the_file(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    std::map<double, int> bids;
    const std::string uri = "file:" + path.string() + "?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, "SELECT bid FROM option_contracts", -1, &st, nullptr);
        while (st && sqlite3_step(st) == SQLITE_ROW) ++bids[sqlite3_column_double(st, 0)];
        sqlite3_finalize(st);
    }
    sqlite3_close(raw);
    return bids;
}

// A rollback journal left hot by a crashed writer: a reader that may write the file and its
// folder lets SQLite roll it back (the file's bytes change back to the committed rows, the
// journal goes) and reads the committed rows; one that cannot would read the half-done
// transaction as immutable, and refuses the file naming the journal, leaving both as they are.
TEST(DatabaseFile, AHotJournalIsRolledBackOrRefused) {
    const quillon::testing::ScratchDir scratch("quillon-db-journal-");
    lib::EventLoop loop;
    OptionChainRepository options;
    DatabaseOptions read_only;
    read_only.read_only = true;
    const auto open = scratch.path() / "open";
    const auto locked = scratch.path() / "locked";
    for (const auto& dir : {open, locked}) {
        std::filesystem::create_directory(dir);
        const std::string path = (dir / "crashed.db").string();
        {
            Database writer(path);
            std::vector<OptionContractFields> rows;
            for (int i = 0; i < 2000; ++i)
                rows.push_back(contract("AAPL", make_date(2025, 1, 17), 100 + i, "CALL", utc(2025, 1, 2)));
            loop.run(with_session(writer, [&](DbSession& s) { return options.save_contracts(s, rows); }));
        }
        raw_exec(path, "PRAGMA journal_mode = DELETE");
        EXPECT_EXIT(die_inside_a_transaction(path), ::testing::ExitedWithCode(0), "");
        ASSERT_TRUE(std::filesystem::exists(path + "-journal"));
        ASSERT_GT(bids_in_the_file(path)[-1.0], 0) << "the file holds none of the transaction";
    }

    {
        Database reader((open / "crashed.db").string(), read_only);
        const auto rows =
            loop.run(with_session(reader, [&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); }));
        ASSERT_EQ(rows.size(), 2000u);
        for (const auto& r : rows) ASSERT_EQ(r.bid, 1.0) << r.strike;
    }
    EXPECT_FALSE(std::filesystem::exists(open / "crashed.db-journal"));
    EXPECT_EQ(bids_in_the_file(open / "crashed.db"), (std::map<double, int>{{1.0, 2000}}));

    const auto before = folder_bytes(locked);
    std::filesystem::permissions(scratch.path(),
                                 std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    const ReadOnlyFolder no_writes(locked);
    EXPECT_EXIT(read_without_write_access((locked / "crashed.db").string()), ::testing::ExitedWithCode(0),
                "refused: open .*crashed\\.db: .*crashed\\.db-journal holds a transaction a writer left unfinished; "
                "opening the database once with write access to it and its folder rolls it back");
    EXPECT_EQ(folder_bytes(locked), before);
}

// The columns of quillon's tables as another program may declare them in a STRICT table, the
// options' time left out.
const std::string OPTION_COLUMNS =
    "id INTEGER PRIMARY KEY, symbol TEXT NOT NULL, expiry TEXT NOT NULL, strike REAL NOT NULL, "
    "option_type TEXT NOT NULL, bid REAL, ask REAL, mark REAL, delta REAL, gamma REAL, vega REAL, theta REAL, "
    "rho REAL, implied_volatility REAL, underlying_price REAL, price REAL";
const std::string STOCK_COLUMNS =
    "id INTEGER PRIMARY KEY, symbol TEXT NOT NULL, timestamp INTEGER NOT NULL, open_price REAL, high_price REAL, "
    "low_price REAL, close_price REAL, volume REAL, adjusted_close REAL";

// A file with both tables that this program did not lay out is refused at the open, naming
// the file, where reading it would cost what the file decides or fail on a query: a
// generated or hidden column (computed at every read), a virtual table, a missing column,
// a column declared otherwise than quillon declares it, a table that is not STRICT,
// or, for a reader, no index of the name the queries use that can serve them (each of its
// first two keys counts). A cleanup and a writer refuse what their stores would compute as
// the file decides (a default, an index on an expression or over some rows only) and an
// object under their index's name; they make the index right where it is missing or not
// as they make it, and the readers then take the file. A refused file is left as it was.
TEST(DatabaseFile, TablesAndIndexNotAsQuillonMakesThemAreRefused) {
    const quillon::testing::ScratchDir scratch("quillon-db-layout-");
    const std::string& option_columns = OPTION_COLUMNS;
    const std::string options_table =
        "CREATE TABLE option_contracts (" + option_columns + ", timestamp INTEGER NOT NULL) STRICT;";
    const std::string& stock_columns = STOCK_COLUMNS;
    const std::string stock_table = "CREATE TABLE stock_prices (" + stock_columns + ") STRICT;";
    const std::string index =
        "CREATE INDEX ix_option_contracts_symbol_timestamp ON option_contracts (symbol, timestamp, expiry);";
    const std::string tables = options_table + stock_table;
    const char* const not_on_symbol_timestamp =
        "index ix_option_contracts_symbol_timestamp is not on \\(symbol, timestamp\\) over every row";
    // The tables as quillon declares them but for `from` in the options table, declared as `to`.
    const auto declared = [&](const std::string& from, const std::string& to) {
        return replaced(options_table, from, to) + stock_table + index;
    };
    struct Case {
        const char* file;
        std::string sql;
        // What a reader, and the cleanup and a writer, are told after "<path> is not a
        // database written by quillon: "; nullptr where they open it.
        const char* reader;
        const char* writer;
    };
    const Case cases[] = {
        {"generated.db",
         "CREATE TABLE option_contracts (" + option_columns + ", timestamp INTEGER AS (id * 1000) VIRTUAL) STRICT;" +
             stock_table + index,
         "its column option_contracts.timestamp is generated", "its column option_contracts.timestamp is generated"},
        {"stored.db",
         options_table + "CREATE TABLE stock_prices (" + stock_columns + ", x TEXT AS (symbol || symbol) STORED) STRICT;" +
             index,
         "its column stock_prices.x is generated", "its column stock_prices.x is generated"},
        {"virtual.db",
         "CREATE VIRTUAL TABLE option_contracts USING fts5(id, symbol, expiry, strike, option_type, bid, ask, mark, "
         "delta, gamma, vega, theta, rho, implied_volatility, underlying_price, price, timestamp);" + stock_table,
         "option_contracts is a virtual table", "option_contracts is a virtual table"},
        {"narrow.db", "CREATE TABLE option_contracts (id INTEGER PRIMARY KEY, symbol TEXT, expiry TEXT, strike REAL, "
                      "option_type TEXT, timestamp INTEGER);" + stock_table + index,
         "option_contracts has no column ask, bid, delta, gamma, implied_volatility, mark, price, rho, theta, "
         "underlying_price, vega",
         "option_contracts has no column ask, bid, delta, gamma, implied_volatility, mark, price, rho, theta, "
         "underlying_price, vega"},
        {"noindex.db", tables, "no index ix_option_contracts_symbol_timestamp", nullptr},
        {"otherindex.db", tables + "CREATE INDEX ix_option_contracts_symbol_timestamp ON option_contracts (price);",
         not_on_symbol_timestamp, nullptr},
        {"partialindex.db",
         tables + "CREATE INDEX ix_option_contracts_symbol_timestamp ON option_contracts (symbol, timestamp, expiry) "
                  "WHERE bid > 0;",
         not_on_symbol_timestamp, nullptr},
        {"symbolexpiry.db",
         tables + "CREATE INDEX ix_option_contracts_symbol_timestamp ON option_contracts (symbol, expiry);",
         not_on_symbol_timestamp, nullptr},
        {"nocase.db",
         tables + "CREATE INDEX ix_option_contracts_symbol_timestamp ON option_contracts (symbol COLLATE NOCASE, "
                  "timestamp);",
         not_on_symbol_timestamp, nullptr},
        {"stockindex.db",
         tables + "CREATE INDEX ix_option_contracts_symbol_timestamp ON stock_prices (symbol, timestamp);",
         not_on_symbol_timestamp, nullptr},
        {"default.db",
         "CREATE TABLE option_contracts (" + option_columns +
             ", timestamp INTEGER NOT NULL, note BLOB DEFAULT (zeroblob(1000000))) STRICT;" +
             stock_table + index,
         nullptr, "its column option_contracts.note takes a computed default"},
        {"expression.db", tables + index + "CREATE INDEX by_name ON stock_prices (lower(symbol));", nullptr,
         "its index by_name on stock_prices is on an expression"},
        {"partial.db", tables + index + "CREATE INDEX some_bids ON option_contracts (bid) WHERE bid > 0;", nullptr,
         "its index some_bids on option_contracts is partial"},
        {"taken.db", tables + index + "CREATE TABLE ix_option_contracts_timestamp (x);", nullptr,
         "its table ix_option_contracts_timestamp takes the name of quillon's index"},
        // Declared otherwise than quillon declares them: a type's affinity and a collation change
        // how the queries compare what is stored, a key of another form gives the rows no id,
        // and only a STRICT table holds what other programs store to its declarations.
        {"texttime.db", declared("timestamp INTEGER NOT NULL) STRICT", "timestamp TEXT NOT NULL)"),
         "its column option_contracts.timestamp is declared TEXT, not INTEGER",
         "its column option_contracts.timestamp is declared TEXT, not INTEGER"},
        {"textstrike.db", declared("strike REAL", "strike TEXT"), "its column option_contracts.strike is declared TEXT, not REAL",
         "its column option_contracts.strike is declared TEXT, not REAL"},
        {"untyped.db",
         "CREATE TABLE option_contracts (id INTEGER PRIMARY KEY, symbol, expiry, strike, option_type, bid, ask, mark, "
         "delta, gamma, vega, theta, rho, implied_volatility, underlying_price, price, timestamp);" + stock_table + index,
         "its column option_contracts.symbol is declared without a type, not TEXT",
         "its column option_contracts.symbol is declared without a type, not TEXT"},
        {"stocktime.db", options_table + replaced(stock_table, "timestamp INTEGER", "timestamp REAL") + index,
         "its column stock_prices.timestamp is declared REAL, not INTEGER",
         "its column stock_prices.timestamp is declared REAL, not INTEGER"},
        {"nullable.db", declared("symbol TEXT NOT NULL", "symbol TEXT"),
         "its column option_contracts.symbol is not declared NOT NULL",
         "its column option_contracts.symbol is not declared NOT NULL"},
        {"notnullbid.db", declared("bid REAL", "bid REAL NOT NULL"), "its column option_contracts.bid is declared NOT NULL",
         "its column option_contracts.bid is declared NOT NULL"},
        {"nocasecolumn.db", declared("expiry TEXT NOT NULL", "expiry TEXT NOT NULL COLLATE NOCASE"),
         "its column option_contracts.expiry is declared COLLATE NOCASE, not BINARY",
         "its column option_contracts.expiry is declared COLLATE NOCASE, not BINARY"},
        // SQLite declares no collation it does not know: another program that knows it did.
        {"unknowncollation.db",
         tables + index +
             "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, 'expiry TEXT NOT NULL', "
             "'expiry TEXT NOT NULL COLLATE de_DE') WHERE name = 'option_contracts';",
         "its column option_contracts.expiry is declared COLLATE de_DE, not BINARY",
         "its column option_contracts.expiry is declared COLLATE de_DE, not BINARY"},
        {"intid.db", declared("id INTEGER PRIMARY KEY", "id INT PRIMARY KEY"),
         "its column option_contracts.id is declared INT, not INTEGER",
         "its column option_contracts.id is declared INT, not INTEGER"},
        {"descid.db", declared("id INTEGER PRIMARY KEY", "id INTEGER PRIMARY KEY DESC"),
         "its column option_contracts.id is not its INTEGER PRIMARY KEY",
         "its column option_contracts.id is not its INTEGER PRIMARY KEY"},
        {"twokeys.db",
         replaced(replaced(options_table, "id INTEGER PRIMARY KEY", "id INTEGER"), "NOT NULL) STRICT",
                  "NOT NULL, PRIMARY KEY (id, symbol)) STRICT") +
             stock_table + index,
         "its column option_contracts.id is not its INTEGER PRIMARY KEY",
         "its column option_contracts.id is not its INTEGER PRIMARY KEY"},
        {"withoutrowid.db", declared(") STRICT", ") STRICT, WITHOUT ROWID"),
         "its column option_contracts.id is not its INTEGER PRIMARY KEY",
         "its column option_contracts.id is not its INTEGER PRIMARY KEY"},
        {"loose.db", declared(") STRICT", ")"), "option_contracts is not a STRICT table",
         "option_contracts is not a STRICT table"},
        {"loosestock.db", options_table + replaced(stock_table, ") STRICT", ")") + index, "stock_prices is not a STRICT table",
         "stock_prices is not a STRICT table"},
    };
    DatabaseOptions read_only, cleanup;
    read_only.read_only = true;
    cleanup.require_schema = true;
    lib::EventLoop loop;
    OptionChainRepository options;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = scratch / c.file;
        raw_exec(path, c.sql);
        for (const auto& [how, opts] :
             {std::pair{"reader", read_only}, std::pair{"cleanup", cleanup}, std::pair{"writer", DatabaseOptions{}}}) {
            SCOPED_TRACE(how);
            const char* told = how == std::string("reader") ? c.reader : c.writer;
            const auto before = folder_bytes(scratch.path());
            Database db(path.string(), opts);
            try {
                db.open();
                EXPECT_EQ(told, nullptr) << "opened";
            } catch (const DatabaseError& e) {
                ASSERT_NE(told, nullptr) << e.what();
                EXPECT_THAT(e.what(), ::testing::MatchesRegex(path.string() + " is not a database written by quillon: " +
                                                              told));
            }
            if (told) {
                EXPECT_EQ(folder_bytes(scratch.path()), before);
            }
        }
        if (!c.writer) {
            // The writers made the index as they make it.
            Database reader(path.string(), read_only);
            EXPECT_NO_THROW(reader.open());
        }
    }
    // An earlier version's index, without the expiry, serves the queries as well.
    const auto earlier = scratch / "earlier.db";
    raw_exec(earlier, options_table + stock_table +
                          "CREATE INDEX ix_option_contracts_symbol_timestamp ON option_contracts (symbol, timestamp);");
    Database reader(earlier.string(), read_only);
    EXPECT_TRUE(
        loop.run(with_session(reader, [&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); })).empty());
}

// An index under the name of one quillon makes, but UNIQUE or with a DESC key, is made again
// by the next writer as quillon makes it: kept UNIQUE, it would refuse the rows of a snapshot
// that share its keys.
TEST(DatabaseFile, AnIndexUnderQuillonsNameIsMadeAgainAsQuillonMakesIt) {
    const quillon::testing::ScratchDir scratch("quillon-db-ownindex-");
    const std::pair<const char*, const char*> indexes[] = {
        {"ix_option_contracts_symbol_timestamp", "UNIQUE INDEX ix_option_contracts_symbol_timestamp ON option_contracts "
                                                 "(symbol, timestamp, expiry)"},
        {"ix_option_contracts_symbol_timestamp",
         "INDEX ix_option_contracts_symbol_timestamp ON option_contracts (symbol, timestamp DESC, expiry)"},
        {"ix_option_contracts_timestamp", "UNIQUE INDEX ix_option_contracts_timestamp ON option_contracts (timestamp)"},
        {"ix_option_contracts_timestamp", "INDEX ix_option_contracts_timestamp ON option_contracts (timestamp DESC)"},
    };
    lib::EventLoop loop;
    OptionChainRepository options;
    int n = 0;
    for (const auto& [name, index] : indexes) {
        SCOPED_TRACE(index);
        const auto path = scratch / ("q" + std::to_string(++n) + ".db");
        {
            Database writer(path.string());
            writer.open();
        }
        raw_exec(path, std::string("DROP INDEX ") + name + "; CREATE " + index);
        Database writer(path.string());
        const std::vector<OptionContractFields> snapshot = {
            contract("AAPL", make_date(2025, 1, 17), 100, "CALL", utc(2025, 1, 2)),
            contract("AAPL", make_date(2025, 1, 17), 100, "PUT", utc(2025, 1, 2))};
        EXPECT_NO_THROW(loop.run(with_session(writer, [&](DbSession& s) { return options.save_contracts(s, snapshot); })));
        EXPECT_EQ(loop.run(with_session(writer, [&](DbSession& s) {
                      return options.get_contracts_by_expiry(s, "AAPL", make_date(2025, 1, 17));
                  })).size(),
                  2u);
        const auto unique_or_descending = loop.run(with_session(writer, [&](DbSession& s) -> Task<std::int64_t> {
            auto st = s.connection().prepare(
                "SELECT (SELECT \"unique\" FROM pragma_index_list('option_contracts') WHERE name = ?1) + "
                "(SELECT count(*) FROM pragma_index_xinfo(?1) WHERE key = 1 AND desc = 1)");
            st.bind(1, std::string_view(name));
            st.step();
            co_return st.int64(0);
        }));
        EXPECT_EQ(unique_or_descending, 0);
    }
}

// A file that another program left with triggers, a view and foreign keys on the tables,
// and a uniqueness that would replace rows: stores and a cleanup run none of it. Nothing
// stored before is lost but what the cleanup was asked to remove, and nothing fires.
TEST(DatabaseFile, StoresRunNoneOfTheFilesOwnLogic) {
    const quillon::testing::ScratchDir scratch("quillon-db-logic-");
    const auto path = scratch / "quillon.db";
    lib::EventLoop loop;
    auto clock = std::make_shared<lib::ManualClock>(utc(2025, 1, 10));
    OptionChainRepository options(clock);
    StockDataRepository stocks;
    auto store = [&](Database& db, DateTime when, double close) {
        const std::vector<OptionContractFields> rows = {contract("AAPL", make_date(2025, 1, 17), 100, "CALL", when),
                                                        contract("AAPL", make_date(2025, 1, 17), 100, "PUT", when)};
        loop.run(with_session(db, [&](DbSession& s) -> Task<void> {
            co_await options.save_contracts(s, rows);
            co_await stocks.save_pricetape(s, bar("MSFT", when, close));
        }));
    };
    {
        Database writer(path.string());
        store(writer, utc(2025, 1, 2), 100);
    }
    raw_exec(path,
             // A cleanup of the option rows would take the stock rows that name one with them.
             "ALTER TABLE stock_prices ADD COLUMN contract INTEGER REFERENCES option_contracts (id) ON DELETE CASCADE;"
             "UPDATE stock_prices SET contract = (SELECT min(id) FROM option_contracts);"
             "CREATE TABLE fired (what TEXT);"
             "CREATE TRIGGER wipe AFTER INSERT ON option_contracts BEGIN "
             "  DELETE FROM option_contracts WHERE id < new.id; INSERT INTO fired VALUES ('wipe'); END;"
             "CREATE TRIGGER cross BEFORE INSERT ON stock_prices BEGIN "
             "  DELETE FROM option_contracts; INSERT INTO fired VALUES ('cross'); END;"
             "CREATE TRIGGER counting AFTER UPDATE ON stock_prices BEGIN INSERT INTO fired "
             "  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 1000) SELECT 'counting' FROM n; END;"
             "CREATE VIEW every_contract AS SELECT * FROM option_contracts;");
    Database writer(path.string());
    store(writer, utc(2025, 1, 9), 101);
    store(writer, utc(2025, 1, 9), 102);  // the same bar again: an update
    auto count = [&](const char* sql) {
        return loop.run(with_session(writer, [&](DbSession& s) -> Task<std::int64_t> {
            auto st = s.connection().prepare(sql);
            st.step();
            co_return st.int64(0);
        }));
    };
    EXPECT_EQ(count("SELECT count(*) FROM option_contracts"), 6);
    EXPECT_EQ(count("SELECT count(*) FROM stock_prices"), 2);
    EXPECT_EQ(loop.run(with_session(writer, [&](DbSession& s) { return options.cleanup_old_contracts(s, 3); })), 2);
    EXPECT_EQ(count("SELECT count(*) FROM option_contracts"), 4);
    EXPECT_EQ(count("SELECT count(*) FROM stock_prices"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM fired"), 0);

    // A uniqueness declared ON CONFLICT REPLACE: a store that meets it fails instead of
    // deleting the row stored before.
    const auto replacing = scratch / "replacing.db";
    raw_exec(replacing, "CREATE TABLE option_contracts (" + OPTION_COLUMNS +
                            ", timestamp INTEGER NOT NULL, UNIQUE (symbol, expiry, strike, option_type) ON CONFLICT "
                            "REPLACE) STRICT; CREATE TABLE stock_prices (" + STOCK_COLUMNS +
                            ", UNIQUE (symbol, timestamp), UNIQUE (symbol) ON CONFLICT REPLACE) STRICT;");
    Database other(replacing.string());
    store(other, utc(2025, 1, 2), 100);
    EXPECT_THROW(loop.run(with_session(other, [&](DbSession& s) {
                     return options.save_contract(s, contract("AAPL", make_date(2025, 1, 17), 100, "CALL", utc(2025, 1, 9)));
                 })),
                 DatabaseError);
    EXPECT_THROW(loop.run(with_session(other, [&](DbSession& s) {
                     return stocks.save_pricetape(s, bar("MSFT", utc(2025, 1, 9), 101));
                 })),
                 DatabaseError);
    const auto rows = loop.run(with_session(other, [&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); }));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(lib::iso8601(rows[0].timestamp), "2025-01-02T00:00:00+00:00");
    const auto latest = loop.run(with_session(other, [&](DbSession& s) { return stocks.get_latest_price(s, "MSFT"); }));
    ASSERT_TRUE(latest);
    EXPECT_EQ(lib::iso8601(latest->timestamp), "2025-01-02T00:00:00+00:00");
}

// An open that refuses a file, or only reads it, checkpoints none of another program's -wal
// file into it and removes neither that file nor its -shm: not commits that made the file
// one this program refuses, nor the -wal file of another database put beside it, which
// would leave the file malformed for good.
TEST(DatabaseFile, NoRefusalOrReadCheckpointsAnotherProgramsWal) {
    const quillon::testing::ScratchDir scratch("quillon-db-wal-");
    lib::EventLoop loop;
    OptionChainRepository options;
    const auto pending = scratch.path() / "pending";
    const auto foreign = scratch.path() / "foreign";
    for (const auto& dir : {pending, foreign}) {
        std::filesystem::create_directory(dir);
        Database writer((dir / "quillon.db").string());
        loop.run(with_session(writer, [&](DbSession& s) {
            return options.save_contract(s, contract("AAPL", make_date(2025, 1, 17), 100, "CALL", utc(2025, 1, 2)));
        }));
    }
    EXPECT_EXIT(commit_and_vanish((pending / "quillon.db").string(),
                                  "ALTER TABLE option_contracts ADD COLUMN doubled REAL AS (strike * 2);"
                                  "INSERT INTO option_contracts (symbol, expiry, strike, option_type, timestamp) "
                                  "VALUES ('AAPL', '2025-01-17', 105, 'CALL', 0)"),
                ::testing::ExitedWithCode(0), "");
    const auto notes = scratch.path() / "notes.db";
    raw_exec(notes, "PRAGMA journal_mode = WAL; CREATE TABLE notes (body TEXT)");
    EXPECT_EXIT(commit_and_vanish(notes.string(), "INSERT INTO notes VALUES ('x')"), ::testing::ExitedWithCode(0), "");
    for (const char* suffix : {"-wal", "-shm"})
        std::filesystem::copy_file(notes.string() + suffix, foreign / ("quillon.db" + std::string(suffix)));

    DatabaseOptions read_only, cleanup;
    read_only.read_only = true;
    cleanup.require_schema = true;
    // A writer that passes its checks may checkpoint: the file is then its own. Through the
    // other database's -wal file the file reads as that database, which a writer takes.
    struct Open {
        std::filesystem::path dir;
        const char* how;
        DatabaseOptions options;
        bool probe;
    };
    const Open opens[] = {{pending, "reader", read_only, false}, {pending, "cleanup", cleanup, false},
                          {pending, "writer", {}, false},        {pending, "probe", {}, true},
                          {foreign, "reader", read_only, false}};
    for (const auto& o : opens) {
        SCOPED_TRACE(o.dir.filename().string() + " " + o.how);
        const std::string path = (o.dir / "quillon.db").string();
        ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u);
        const auto before = folder_bytes(o.dir);
        if (o.probe) {
            EXPECT_THROW(check_file_to_write(path, o.options), DatabaseError);
        } else {
            Database db(path, o.options);
            EXPECT_THROW(db.open(), DatabaseError);
        }
        EXPECT_EQ(folder_bytes(o.dir), before);
    }
}

// Stores in `path` as a process that may write the file and its -wal and -shm files but not
// their folder, after the writer's up-front check, and ends the process, telling on stderr
// "result: stored" or "result: refused: <error>". As root it stores as nobody.
[[noreturn]] void store_without_folder_access(const std::string& path) {
    leave_root();
    if (::access(std::filesystem::path(path).parent_path().c_str(), W_OK) == 0) {
        std::fprintf(stderr, "the folder is writable\n");
        std::_Exit(2);
    }
    try {
        check_file_to_write(path);
        lib::EventLoop loop;
        OptionChainRepository options;
        Database writer(path);
        loop.run(with_session(writer, [&](DbSession& s) {
            return options.save_contract(s, contract("AAPL", make_date(2025, 1, 17), 105, "CALL", utc(2025, 1, 3)));
        }));
        std::fprintf(stderr, "result: stored\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "result: refused: %s\n", e.what());
    }
    std::fflush(stderr);
    std::_Exit(0);
}

// A file in WAL mode that another process holds open has its -wal and -shm files beside it:
// a writer that may write those and the file stores through them, though it could not make
// them in a folder it cannot write; the check before a store takes the file as well.
TEST(DatabaseFile, AFileHeldOpenElsewhereIsStoredInThoughItsFolderIsNotWritable) {
    const quillon::testing::ScratchDir scratch("quillon-db-held-");
    const auto folder = scratch.path() / "held";
    std::filesystem::create_directory(folder);
    const auto path = folder / "quillon.db";
    lib::EventLoop loop;
    OptionChainRepository options;
    {
        Database writer(path.string());
        loop.run(with_session(writer, [&](DbSession& s) {
            return options.save_contract(s, contract("AAPL", make_date(2025, 1, 17), 100, "CALL", utc(2025, 1, 2)));
        }));
    }
    sqlite3* held = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &held), SQLITE_OK);
    auto count = [&] {
        sqlite3_stmt* st = nullptr;
        std::int64_t n = -1;
        if (sqlite3_prepare_v2(held, "SELECT count(*) FROM option_contracts", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    EXPECT_EQ(count(), 1);
    ASSERT_TRUE(std::filesystem::exists(path.string() + "-wal"));
    ASSERT_TRUE(std::filesystem::exists(path.string() + "-shm"));
    const auto all_write = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                           std::filesystem::perms::group_read | std::filesystem::perms::group_write |
                           std::filesystem::perms::others_read | std::filesystem::perms::others_write;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::permissions(path.string() + suffix, all_write);
    std::filesystem::permissions(scratch.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    {
        const ReadOnlyFolder no_writes(folder);
        EXPECT_EXIT(store_without_folder_access(path.string()), ::testing::ExitedWithCode(0), "result: stored");
    }
    EXPECT_EQ(count(), 2);
    sqlite3_close(held);
}

// A file with a second name (a hard link): SQLite looks for its journal beside the name it
// opens only, and would read what a writer left unfinished under the other name as
// committed. Every open refuses the file under either name, naming it and leaving it as it
// was, a reader that cannot write it included.
TEST(DatabaseFile, AFileWithASecondNameIsRefused) {
    const quillon::testing::ScratchDir scratch("quillon-db-link-");
    const auto folder = scratch.path() / "locked";
    std::filesystem::create_directory(folder);
    const std::string path = (folder / "q.db").string();
    lib::EventLoop loop;
    OptionChainRepository options;
    {
        Database writer(path);
        std::vector<OptionContractFields> rows;
        for (int i = 0; i < 2000; ++i) rows.push_back(contract("AAPL", make_date(2025, 1, 17), 100 + i, "CALL", utc(2025, 1, 2)));
        loop.run(with_session(writer, [&](DbSession& s) { return options.save_contracts(s, rows); }));
    }
    raw_exec(path, "PRAGMA journal_mode = DELETE");
    EXPECT_EXIT(die_inside_a_transaction(path), ::testing::ExitedWithCode(0), "");
    ASSERT_TRUE(std::filesystem::exists(path + "-journal"));
    std::filesystem::create_hard_link(path, folder / "hl.db");

    DatabaseOptions read_only, cleanup;
    read_only.read_only = true;
    cleanup.require_schema = true;
    const std::string told = ": the file has 2 names \\(hard links\\), and SQLite finds its journal and -wal file "
                             "only beside the name it opens";
    const auto before = folder_bytes(folder);
    for (const char* name : {"hl.db", "q.db"}) {
        const std::string named = (folder / name).string();
        for (const auto& [how, opts] :
             {std::pair{"reader", read_only}, std::pair{"cleanup", cleanup}, std::pair{"writer", DatabaseOptions{}}}) {
            SCOPED_TRACE(std::string(name) + " " + how);
            Database db(named, opts);
            try {
                db.open();
                ADD_FAILURE() << "opened";
            } catch (const DatabaseError& e) {
                EXPECT_THAT(e.what(), ::testing::MatchesRegex("open " + named + told));
            }
        }
        EXPECT_THROW(check_file_to_write(named), DatabaseError);
    }
    EXPECT_EQ(folder_bytes(folder), before);
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                                       std::filesystem::perms::others_read);
    std::filesystem::permissions(scratch.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    const ReadOnlyFolder no_writes(folder);
    EXPECT_EXIT(read_without_write_access((folder / "hl.db").string()), ::testing::ExitedWithCode(0),
                "refused: open .*hl\\.db" + told);
    EXPECT_EQ(folder_bytes(folder), before);
}

// What a writer's up-front check reads of an existing file, as the writer would: SQLite's
// header page (a file holding only the header, a truncated one) and the tables as the
// writer takes them. A file the writer would take passes. Nothing is left changed.
TEST(DatabaseFile, TheWritersCheckReadsTheFileAsTheWriterWill) {
    const quillon::testing::ScratchDir scratch("quillon-db-check-");
    lib::EventLoop loop;
    OptionChainRepository options;
    {
        Database writer((scratch / "ours.db").string());
        std::vector<OptionContractFields> rows;
        for (int i = 0; i < 2000; ++i) rows.push_back(contract("AAPL", make_date(2025, 1, 17), 100 + i, "CALL", utc(2025, 1, 2)));
        loop.run(with_session(writer, [&](DbSession& s) { return options.save_contracts(s, rows); }));
    }
    std::filesystem::copy_file(scratch / "ours.db", scratch / "truncated.db");
    std::filesystem::resize_file(scratch / "truncated.db", 8192);
    {
        std::ofstream header(scratch / "header.db", std::ios::binary);
        header.write("SQLite format 3", 16);
        header << std::string(84, '\0');
    }
    std::ofstream(scratch / "empty.db").flush();
    std::filesystem::copy_file(scratch / "ours.db", scratch / "generated.db");
    raw_exec(scratch / "generated.db", "ALTER TABLE option_contracts ADD COLUMN doubled REAL AS (strike * 2)");
    std::filesystem::copy_file(scratch / "ours.db", scratch / "newer.db");
    raw_exec(scratch / "newer.db", "PRAGMA user_version = 99");
    raw_exec(scratch / "notes.db", "CREATE TABLE notes (body TEXT)");

    const std::pair<const char*, const char*> cases[] = {
        {"ours.db", nullptr},
        {"empty.db", nullptr},
        {"notes.db", nullptr},
        {"header.db", "open .*header\\.db: file is not a database"},
        {"truncated.db", "open .*truncated\\.db: database disk image is malformed"},
        {"generated.db", ".*generated\\.db is not a database written by quillon: its column option_contracts.doubled is generated"},
        {"newer.db", "open .*newer\\.db: Database schema version 99 is newer than this program supports \\(1\\)"},
    };
    for (const auto& [file, told] : cases) {
        SCOPED_TRACE(file);
        const auto before = folder_bytes(scratch.path());
        try {
            check_file_to_write((scratch / file).string());
            EXPECT_EQ(told, nullptr) << "passed";
        } catch (const DatabaseError& e) {
            ASSERT_NE(told, nullptr) << e.what();
            EXPECT_THAT(e.what(), ::testing::MatchesRegex(told));
        }
        EXPECT_EQ(folder_bytes(scratch.path()), before);
    }
}

// Another program's table may hold a value of any length where a number belongs: a value
// longer than a MiB fails the statement that reads it, naming the limit, instead of being
// read whole into memory for every row; so does a row SQLite builds to sort (the history's
// order) that passes the limit with a value just below it, and the message says so.
TEST(DatabaseFile, AStoredValueOverTheLengthLimitFailsItsRead) {
    const quillon::testing::ScratchDir scratch("quillon-db-long-");
    const auto path = scratch / "long.db";
    {
        Database writer(path.string());
        writer.open();
    }
    // An untyped table takes a blob in any column; it is then declared as quillon declares it.
    const std::string declared = declaration(path, "option_contracts");
    raw_exec(path, "DROP TABLE option_contracts; CREATE TABLE option_contracts (id INTEGER PRIMARY KEY, symbol, expiry, "
                   "strike, option_type, bid, ask, mark, delta, gamma, vega, theta, rho, implied_volatility, "
                   "underlying_price, price, timestamp); "
                   "CREATE INDEX ix_option_contracts_symbol_timestamp ON option_contracts (symbol, timestamp, expiry); "
                   "INSERT INTO option_contracts (symbol, expiry, strike, option_type, bid, timestamp) VALUES "
                   "('AAPL', '2025-01-17', 100, 'CALL', 1.5, 0), "
                   "('MSFT', '2025-01-17', 100, 'CALL', zeroblob(2097152), 0), "
                   "('NVDA', '2025-01-17', 100, 'CALL', zeroblob(1048560), 0);");
    redeclare(path, "option_contracts", declared);
    DatabaseOptions read_only;
    read_only.read_only = true;
    lib::EventLoop loop;
    OptionChainRepository options;
    Database reader(path.string(), read_only);
    const auto aapl =
        loop.run(with_session(reader, [&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); }));
    ASSERT_EQ(aapl.size(), 1u);
    EXPECT_EQ(aapl[0].bid, 1.5);
    EXPECT_EQ(loop.run(with_session(reader, [&](DbSession& s) { return options.get_latest_contracts(s, "NVDA"); }))
                  .size(),
              1u);
    using Read = std::function<Task<std::vector<OptionContractRow>>(DbSession&)>;
    const std::pair<const char*, Read> reads[] = {
        {"a 2 MiB bid", [&](DbSession& s) { return options.get_latest_contracts(s, "MSFT"); }},
        {"a sort of a bid just below a MiB",
         [&](DbSession& s) {
             return options.get_historical_contracts(s, "NVDA", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
         }},
    };
    for (const auto& [what, read] : reads) {
        try {
            loop.run(with_session(reader, read));
            ADD_FAILURE() << "read " << what;
        } catch (const DatabaseError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("a value, or a row of values, is longer than the 1048576 bytes "
                                                       "one may hold"))
                << what;
        }
    }
}

// A reader holds the file open while another program declares the options' time TEXT, the
// rows left as stored: the checks of the open are behind it, and under TEXT affinity a stored
// time compares below its own text. The queries of an expiry still end (what they find in
// such a file is not asked).
TEST(DatabaseFile, TheQueriesOfAnExpiryEndWhenTheTimeIsRedeclaredWhileOpen) {
    const quillon::testing::ScratchDir scratch("quillon-db-redeclared-");
    const auto path = scratch / "quillon.db";
    lib::EventLoop loop;
    OptionChainRepository options;
    {
        std::vector<OptionContractFields> snapshots;
        for (unsigned day = 2; day <= 4; ++day)
            for (const char* side : {"CALL", "PUT"})
                snapshots.push_back(contract("AAPL", make_date(2025, 1, 17), 100, side, utc(2025, 1, day)));
        Database writer(path.string());
        loop.run(with_session(writer, [&](DbSession& s) { return options.save_contracts(s, snapshots); }));
    }
    DatabaseOptions read_only;
    read_only.read_only = true;
    Database reader(path.string(), read_only);
    const auto expiry = make_date(2025, 1, 17);
    ASSERT_EQ(loop.run(with_session(reader, [&](DbSession& s) { return options.get_contracts_by_expiry(s, "AAPL", expiry); }))
                  .size(),
              2u);
    redeclare(path, "option_contracts",
              replaced(replaced(declaration(path, "option_contracts"), "timestamp          INTEGER NOT NULL",
                                "timestamp          TEXT NOT NULL"),
                       ") STRICT", ")"));
    // A walk that never ends is cut short, after far more steps than this file needs.
    int steps = 0;
    loop.run(with_session(reader, [&](DbSession& s) -> Task<void> {
        sqlite3_progress_handler(
            s.connection().raw(), 1000, [](void* n) { return ++*static_cast<int*>(n) > 10000 ? 1 : 0; }, &steps);
        co_return;
    }));
    using Read = std::function<Task<void>(DbSession&)>;
    const std::pair<const char*, Read> reads[] = {
        {"contracts of the expiry",
         [&](DbSession& s) -> Task<void> { co_await options.get_contracts_by_expiry(s, "AAPL", expiry); }},
        {"calls and puts", [&](DbSession& s) -> Task<void> { co_await options.get_calls_and_puts(s, "AAPL", expiry); }},
        {"average", [&](DbSession& s) -> Task<void> { co_await options.get_average_iv(s, "AAPL", expiry); }},
        {"strike window",
         [&](DbSession& s) -> Task<void> { co_await options.get_by_strike_range(s, "AAPL", 0, 1000, expiry); }},
    };
    for (const auto& [what, read] : reads) {
        SCOPED_TRACE(what);
        steps = 0;
        try {
            loop.run(with_session(reader, read));
        } catch (const DatabaseError& e) {
            EXPECT_NE(e.code & 0xff, SQLITE_INTERRUPT) << e.what();
        }
    }
}

TEST(DatabaseFile, CreatedWithItsSchemaOnFirstUseAndReopened) {
    const quillon::testing::ScratchDir scratch("quillon-db-test-");
    const auto dir = scratch.path();
    const auto path = (dir / "nested" / "quillon.sqlite").string();
    lib::EventLoop loop;
    OptionChainRepository options;
    StockDataRepository stocks;
    {
        Database db(path);
        EXPECT_FALSE(std::filesystem::exists(path));  // nothing happens before first use
        loop.run(with_session(db, [&](DbSession& s) -> Task<void> {
            co_await stocks.save_pricetape(s, bar("AAPL", utc(2025, 1, 2), 100));
            co_await options.save_contract(s, contract("AAPL", make_date(2025, 1, 17), 100, "CALL", utc(2025, 1, 2)));
        }));
        EXPECT_TRUE(std::filesystem::exists(path));
        auto mode = loop.run(with_session(db, [&](DbSession& s) -> Task<std::string> {
            auto st = s.connection().prepare("PRAGMA journal_mode");
            st.step();
            co_return st.text(0);
        }));
        EXPECT_EQ(mode, "wal");
    }
    {
        Database reopened(path);
        auto latest = loop.run(with_session(reopened, [&](DbSession& s) { return stocks.get_latest_price(s, "AAPL"); }));
        ASSERT_TRUE(latest);
        EXPECT_EQ(latest->close_price, 100.0);
        auto rows = loop.run(with_session(reopened, [&](DbSession& s) { return options.get_latest_contracts(s, "AAPL"); }));
        EXPECT_EQ(rows.size(), 1u);
    }
    // A file written by a newer schema is refused rather than misread.
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        sqlite3_exec(raw, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
        Database newer(path);
        EXPECT_THROW(newer.open(), DatabaseError);
        EXPECT_FALSE(newer.is_open());
        // A failed first use leaves the session lock free: the next attempt fails the same way.
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_THROW(loop.run(with_session(newer, [](DbSession&) -> Task<void> { co_return; })), DatabaseError);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillon::host::database
