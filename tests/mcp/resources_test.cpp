/*
 * Drives resource reads as JSON-RPC text through the host's server and checks the reply documents,
 * then calls the value parser, the live position views and the registration routine directly. A
 * fixture fills one temporary database once for its whole suite, and its tests share that database
 * and the session. The server is shared too, so each test hands it the repositories and a fresh
 * context before reading, and takes the repositories away afterwards. A read passes from URI to
 * message, through the server to a reply whose content text is parsed again as JSON.
 */
#include "mcp/resources.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "core/chainharvest.hpp"
#include "core/pricetape.hpp"
#include "host/broker/simulated_session.hpp"
#include "host/server.hpp"
#include "lib/clock.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace quillon::mcp {
namespace {

namespace db = host::database;
using host::mcp::Json;

// A portfolio manager answering a fixed summary.
class FixedSummary : public host::PortfolioManager {
public:
    // The base gets no session, which is enough here because the overridden summary call answers
    // from the stored entries.
    explicit FixedSummary(std::vector<lib::Record> entries) : PortfolioManager(nullptr), entries_(std::move(entries)) {}
    lib::Task<std::vector<lib::Record>> get_account_summary() const override { co_return entries_; }

private:
    std::vector<lib::Record> entries_;
};

// Builds one row with all four keys present; a case that needs a key to be missing writes its
// Record out by hand.
lib::Record entry(const char* account, const char* tag, lib::Value value, const char* currency = "USD") {
    return lib::Record{{"account", account}, {"tag", tag}, {"value", std::move(value)}, {"currency", currency}};
}

// Everything goes through the host's server, as an MCP client's reads do: a database filled
// by a live fetch of AAPL (chain and daily bars), the simulated session's account and
// positions.
class Resources : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The session comes first and then the layer,
    // because both fetchers take them; the two fetches then store a chain and bars that later
    // tests read back.
    static void SetUpTestSuite() {
        // mkdtemp replaces the trailing X's in place, so the template has to be a writable array.
        char dir_template[] = "/tmp/quillon-resources-XXXXXX";
        dir_ = new std::filesystem::path(::mkdtemp(dir_template));
        session_ = new std::shared_ptr<host::broker::SimulatedBrokerSession>(
            std::make_shared<host::broker::SimulatedBrokerSession>());
        layer_ = new db::DatabaseLayer(db::make_database_layer((*dir_ / "quillon.db").string()));
        // This loop serves the setup only; each run call drives one coroutine to its end, so the
        // chain is stored before the bars are fetched.
        lib::EventLoop loop;
        core::IBKRDataFetcher fetcher(*session_, *dir_ / "data", "FROZEN", *dir_ / "history", true, nullptr, *layer_);
        ASSERT_EQ(loop.run(fetcher.fetch_all({"AAPL"})).size(), 1u);
        core::StockDataFetcher bars(*session_, layer_->pricetape_repo, "FROZEN", "SMART", "USD", *dir_ / "stocks",
                                    layer_->get_db_session);
        // Later tests expect at least five bars within 14 days, so a thin history stops the setup
        // here instead of showing up there as an odd count.
        ASSERT_GT(loop.run(bars.fetch_history("AAPL")).num_rows(), 10u);
    }
    // The layer goes before the directory, since its database file lies inside it, and the path
    // object goes last because remove_all still reads it.
    static void TearDownTestSuite() {
        delete layer_;
        delete session_;
        std::filesystem::remove_all(*dir_);
        delete dir_;
    }

    // A new context for each test lets a test swap the portfolio manager without the next one
    // seeing it.
    void SetUp() override {
        host::server::set_repositories(*layer_);
        context_ = std::make_shared<host::server::IBKRContext>();
        context_->portfolio_manager = std::make_shared<host::PortfolioManager>(*session_);
        context_->position_store =
            std::make_shared<host::PositionStore>(host::PositionStore::from_session(**session_));
        server().set_lifespan_context(context_);
        // The server outlives a single test, so the handshake is sent only when no earlier test
        // has done it.
        if (!server().initialized()) call("initialize", {{"protocolVersion", "2025-06-18"}});
    }
    // Empty repositories keep the suite's layer from staying reachable through the server once the
    // test is over.
    void TearDown() override { host::server::set_repositories({}); }

    static host::mcp::FastMCP& server() { return host::server::mcp(); }
    // Sends one request and waits for its reply. The result of handle_message is dereferenced
    // unchecked, so the method must be one that gets an answer; the fixed id is enough because
    // only one request is open at a time.
    Json call(const std::string& method, const Json& params) {
        Json msg{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
        return Json::parse(*loop_.run(server().handle_message(msg.dump())));
    }
    // The reply of a resource read, or the JSON-RPC error.
    Json read(const std::string& uri) {
        // A protocol error comes back as the whole message so that error_code can inspect it;
        // otherwise the content text, itself a JSON document, is parsed a second time.
        const Json r = call("resources/read", {{"uri", uri}});
        if (r.contains("error")) return r;
        return Json::parse(r["result"]["contents"][0]["text"].get<std::string>());
    }
    // A resource may answer normally with an "error" text such as "No data found", so only an
    // object counts as a protocol error; anything else gives 0.
    static int error_code(const Json& r) { return r.contains("error") && r["error"].is_object() ? r["error"]["code"].get<int>() : 0; }

    // Changes the context object the server already holds, so the next read sees the new entries
    // without another set_lifespan_context.
    void summary(std::vector<lib::Record> entries) {
        context_->portfolio_manager = std::make_shared<FixedSummary>(std::move(entries));
    }
    // Stores one row per strike and side, all with the same expiry, timestamp and underlying
    // price. The rows stay in the suite's database after the test, so callers pick symbols that no
    // other chain test counts on.
    void save_chain(const std::string& symbol, std::vector<std::pair<double, const char*>> strikes,
                    std::optional<double> price) {
        // The coroutine uses the lambda's captures by reference; that holds because the loop runs
        // it to the end before this function returns.
        auto body = [&](db::DbSession& s) -> lib::Task<void> {
            for (const auto& [strike, side] : strikes) {
                db::OptionContractFields f;
                f.symbol = symbol;
                f.expiry = lib::make_date(2030, 1, 18);
                f.strike = strike;
                f.option_type = side;
                f.underlying_price = price;
                f.timestamp = lib::as_utc(lib::make_datetime(2030, 1, 2, 15));
                co_await layer_->strikeboard_repo->save_contract(s, f);
            }
        };
        loop_.run(layer_->get_db_session(body));
    }

    // Plain pointers, so that the suite's setup and teardown decide when these objects begin and
    // end, not static destruction at exit.
    static inline std::filesystem::path* dir_ = nullptr;
    static inline std::shared_ptr<host::broker::SimulatedBrokerSession>* session_ = nullptr;
    static inline db::DatabaseLayer* layer_ = nullptr;
    std::shared_ptr<host::server::IBKRContext> context_;
    lib::EventLoop loop_;
};

TEST_F(Resources, AreRegisteredAtLoadWithTheirDescriptions) {
    // A resource with a fixed URI and the templates with a placeholder are listed by separate
    // methods, hence one entry here and three below.
    const Json list = call("resources/list", Json::object())["result"]["resources"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["uri"], "ibkr://account_summary");
    EXPECT_EQ(list[0]["name"], "account_summary");
    const Json templates = call("resources/templates/list", Json::object())["result"]["resourceTemplates"];
    ASSERT_EQ(templates.size(), 3u);
    // Compared by index, so the order counts: strikeboards stands before stock/price, which a list
    // sorted by URI would turn round.
    const char* expected[][2] = {{"ibkr://positions/{account}", "get_positions"},
                                 {"ibkr://strikeboards/{symbol}", "get_strikeboard_resource"},
                                 {"ibkr://stock/price/{symbol}", "get_stock_price_resource"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(templates[i]["uriTemplate"], expected[i][0]);
        EXPECT_EQ(templates[i]["name"], expected[i][1]);
    }
    // Descriptions are documentation texts: a leading line break, four trailing spaces, no
    // line ending in a blank.
    for (const auto* d : {&account_summary_resource.description, &positions_resource.description,
                          &strikeboards_resource.description, &stock_price_resource.description}) {
        ASSERT_GT(d->size(), 6u);
        EXPECT_EQ(d->substr(0, 5), "\n    ");
        EXPECT_EQ(d->substr(d->size() - 5), "\n    ");
        EXPECT_EQ(d->find(" \n"), std::string::npos);
    }
    EXPECT_NE(stock_price_resource.description.find("\n            * days>1: Historical data for specified days\n"),
              std::string::npos);
    // Compared as text, which checks the order of the keys as well: "symbol" before "days".
    EXPECT_EQ(stock_price_resource.parameters.dump(),
              R"j({"symbol":{"type":"string","description":"Stock symbol (e.g., NVDA, AAPL)"},)j"
              R"j("days":{"type":"integer","description":"Number of days of data (default: 1)","default":1}})j");
    EXPECT_EQ(positions_resource.parameters["account"]["default"], "all");
    EXPECT_EQ(EXPORTS[0], "account_summary_resource");
    EXPECT_EQ(EXPORTS[3], "stock_price_resource");
}

TEST_F(Resources, AccountSummaryOfTheSimulatedSession) {
    const Json r = read("ibkr://account_summary");
    ASSERT_EQ(r.size(), 19u);
    EXPECT_EQ(r.begin().key(), "account_id");
    EXPECT_EQ(r["account_id"], host::broker::SimulatedBrokerSession::ACCOUNT_ID);
    EXPECT_EQ(r["currency"], "USD");
    EXPECT_GT(r["net_liquidation"].get<double>(), 0.0);
    EXPECT_TRUE(r["leverage"].is_null());
    // The first two keys lie outside the tag map, so key i belongs to map entry i - 2: key 2 to
    // entry 0, and the last, key 18, to entry 16.
    std::size_t i = 2;
    for (auto it = std::next(r.begin(), 2); it != r.end(); ++it, ++i)
        EXPECT_EQ(it.key(), detail::SUMMARY_TAG_MAP[i - 2].first);
}

TEST_F(Resources, AccountSummaryTakesTheNetLiquidationAccountOnly) {
    struct Case {
        const char* name;
        std::vector<lib::Record> entries;
        // Expected values are Json so that a case can tell null from an empty text, which the
        // currency field uses for two different outcomes.
        Json account_id, currency, net_liq, total_cash, leverage;
    };
    // Without a NetLiquidation row the account is "" and the currency null, while a row lacking
    // those keys gives "" for both. With two accounts, U2's later row sets 200 and EUR, and U1's
    // cash of 1 and leverage of 3 are dropped, leaving null. In the last case "1,000" fails to
    // parse because of its comma, so net_liquidation is null although the row still names the
    // account, and leverage comes from "Leverage-S" as 1.5.
    const Case cases[] = {
        {"empty", {}, "", nullptr, nullptr, nullptr, nullptr},
        {"no NetLiquidation: fields still filled, currency unknown",
         {entry("U1", "TotalCashValue", "10")}, "", nullptr, nullptr, 10.0, nullptr},
        {"NetLiquidation without account and currency",
         {lib::Record{{"tag", "NetLiquidation"}, {"value", "5"}}}, "", "", 5.0, nullptr, nullptr},
        {"two accounts: the later NetLiquidation wins and nothing of the other account mixes in",
         {entry("U1", "NetLiquidation", "100", "USD"), entry("U1", "TotalCashValue", "1"),
          entry("U2", "NetLiquidation", "200", "EUR"), entry("U1", "Leverage-S", "3")},
         "U2", "EUR", 200.0, nullptr, nullptr},
        {"bare Leverage fills nothing, empty tags are skipped",
         {entry("U1", "NetLiquidation", "1,000"), entry("U1", "Leverage", "2"), entry("U1", "Leverage-S", " 1.5 "),
          entry("U1", "", "9"), lib::Record{{"account", "U1"}, {"value", "9"}}},
         "U1", "USD", nullptr, nullptr, 1.5},
    };
    for (const auto& c : cases) {
        summary(c.entries);
        const Json r = read("ibkr://account_summary");
        // The field count stays the same even for no entries at all: an unfilled field is served
        // as null, not left out.
        ASSERT_EQ(r.size(), 19u) << c.name;
        EXPECT_EQ(r["account_id"], c.account_id) << c.name;
        EXPECT_EQ(r["currency"], c.currency) << c.name;
        EXPECT_EQ(r["net_liquidation"], c.net_liq) << c.name;
        EXPECT_EQ(r["total_cash"], c.total_cash) << c.name;
        EXPECT_EQ(r["leverage"], c.leverage) << c.name;
    }
}

TEST(ParseValue, FollowsTheFloatTextRules) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        lib::Value in;
        std::optional<double> out;
    };
    // Blanks around a number and an underscore between digits are accepted, so "1_000" gives 1000,
    // but a thousands comma or a currency sign makes the whole text no number. Numeric values pass
    // through as doubles, 5 becoming 5.0; none and dates give nothing.
    const Case cases[] = {
        {"", std::nullopt},       {"N/A", std::nullopt},  {"1,234.5", std::nullopt}, {"$5", std::nullopt},
        {" 42.5 ", 42.5},         {"-0.25", -0.25},       {"1e3", 1000.0},           {"1_000", 1000.0},
        {"inf", inf},             {"-Infinity", -inf},    {5, 5.0},                  {2.5, 2.5},
        {lib::Value::none(), std::nullopt},               {lib::make_date(2025, 1, 1), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::parse_value(c.in), c.out) << lib::kind_name(c.in.kind());
    // Kept out of the table because NaN is unequal to itself, so an equality check would fail on a
    // correct result.
    EXPECT_TRUE(std::isnan(*detail::parse_value("nan")));
}

TEST_F(Resources, PositionsByAccount) {
    const auto all = context_->position_store->positions.size();
    const Json r = read("ibkr://positions/all");
    EXPECT_EQ(r.begin().key(), "positions");
    EXPECT_EQ(r["count"], all);
    EXPECT_EQ(r["positions"].size(), all);
    // The simulated session keeps its positions under one account, so filtering by that account
    // gives the same count as "all".
    EXPECT_EQ(read(std::string("ibkr://positions/") + host::broker::SimulatedBrokerSession::ACCOUNT_ID)["count"], all);
    // The word "all" is matched exactly: in capitals, or with the leading blank that %20 decodes
    // to, it is taken as an account name that matches no position, and the reply is an empty list
    // instead of an error.
    EXPECT_EQ(read("ibkr://positions/ALL")["count"], 0);
    EXPECT_EQ(read("ibkr://positions/%20all")["count"], 0);
    // Called outside a request, the operation has no context to read.
    EXPECT_THROW(get_positions("all"), lib::RuntimeError);
}

TEST_F(Resources, StoredChainOfALiveFetch) {
    for (const char* symbol : {"AAPL", "aapl", "%20aapl%20"}) {
        const Json r = read(std::string("ibkr://strikeboards/") + symbol);
        ASSERT_FALSE(r.contains("error")) << symbol;
        // The lookup ignores case and outer blanks, but the reply echoes the symbol as it arrived
        // after percent-decoding.
        EXPECT_EQ(r["symbol"], symbol[0] == '%' ? " aapl " : symbol);
        const double price = r["underlying_price"].get<double>();
        EXPECT_GT(price, 0.0);
        EXPECT_NE(r["timestamp"].get<std::string>().find("+00:00"), std::string::npos);
        std::size_t rows = 0;
        for (const auto& [bucket, list] : r["chains"].items()) {
            for (const auto& row : list) {
                // A bucket's name carries two facts: it starts with "call" exactly for calls, and
                // it contains "Above" exactly when the strike is greater than the price.
                EXPECT_EQ(row["is_call"].get<bool>(), bucket.rfind("call", 0) == 0);
                EXPECT_EQ(row["strike"].get<double>() > price, bucket.find("Above") != std::string::npos);
                ++rows;
            }
        }
        // Without this count, four empty buckets would pass the loops above unchecked.
        EXPECT_GT(rows, 20u);
    }
}

TEST_F(Resources, ChainBucketsAroundTheFirstRowsPrice) {
    // The call struck at 100.0 equals the price and lands in callBelow, since only a strictly
    // greater strike counts as above.
    save_chain("HUND", {{99.5, "CALL"}, {100.0, "CALL"}, {100.5, "CALL"}, {99.5, "PUT"}, {101.0, "PUT"}}, 100.0);
    // A price of zero is served as null, and with no price to compare against both rows go to the
    // Below buckets.
    save_chain("ZERO", {{1.0, "CALL"}, {2.0, "PUT"}}, 0.0);
    const Json r = read("ibkr://strikeboards/HUND");
    EXPECT_EQ(r["underlying_price"], 100.0);
    // Keeps the order of the reply, so the comparisons below check the sequence of the strikes
    // too.
    auto strikes = [&](const Json& list) {
        std::vector<double> out;
        for (const auto& row : list) out.push_back(row["strike"].get<double>());
        return out;
    };
    EXPECT_EQ(strikes(r["chains"]["callAbove"]), std::vector<double>{100.5});
    EXPECT_EQ(strikes(r["chains"]["callBelow"]), (std::vector<double>{99.5, 100.0}));
    EXPECT_EQ(strikes(r["chains"]["putAbove"]), std::vector<double>{101.0});
    EXPECT_EQ(strikes(r["chains"]["putBelow"]), std::vector<double>{99.5});

    const Json zero = read("ibkr://strikeboards/ZERO");
    EXPECT_TRUE(zero["underlying_price"].is_null());
    EXPECT_EQ(zero["chains"]["callBelow"].size(), 1u);
    EXPECT_EQ(zero["chains"]["putBelow"].size(), 1u);
}

// The chain is served as text written straight from the rows: byte for byte the
// operation's reply as a document, for a chain with none values, numbers of many digits and
// a symbol echoed with its blanks, for a live fetch, and for the no-data reply.
TEST_F(Resources, ServedChainTextIsTheOperationsReply) {
    // These values strain number formatting: 0.1 + 0.2 is 0.30000000000000004, the two divisions
    // do not end, and 1e21 and 5e-7 are far from ordinary prices in size.
    save_chain("DIGI", {{101.0 / 3, "PUT"}, {0.1 + 0.2, "CALL"}, {1e21, "CALL"}, {5e-7, "PUT"}}, 100.0 / 7);
    for (const char* symbol : {"DIGI", "digi", "%20digi%20", "AAPL", "zzzz"}) {
        const Json r = call("resources/read", {{"uri", std::string("ibkr://strikeboards/") + symbol}});
        const std::string served = r["result"]["contents"][0]["text"];
        // The direct call needs the decoded symbol, so it is taken from the served reply:
        // "%20digi%20" in the URI is " digi " here.
        const std::string echoed = Json::parse(served)["symbol"];
        // The operation runs here outside a request; it gets by with the repositories set on the
        // host, whereas get_positions needs a request's context.
        EXPECT_EQ(served, host::mcp::dump(loop_.run(get_strikeboard_resource(echoed)))) << symbol;
    }
}

TEST_F(Resources, DatabaseResourcesAnswerEveryOutcome) {
    // Having no rows is a normal result, not a protocol error. The chain echoes the symbol as
    // given, while the stock price below returns it in upper case.
    const Json none = read("ibkr://strikeboards/zzzz");
    EXPECT_EQ(none.dump(), R"({"symbol":"zzzz","underlying_price":null,"timestamp":null,)"
                           R"("chains":{"callAbove":[],"callBelow":[],"putAbove":[],"putBelow":[]},)"
                           R"("error":"No data found"})");
    EXPECT_EQ(read("ibkr://stock/price/zzzz").dump(), R"({"symbol":"ZZZZ","error":"No data found"})");
    EXPECT_EQ(read("ibkr://stock/price/zzzz?days=7").dump(), R"({"symbol":"ZZZZ","error":"No data found"})");

    // Taking the repositories away affects this test only, because SetUp sets them again for the
    // next one.
    host::server::set_repositories({});
    const Json absent = read("ibkr://strikeboards/aapl");
    EXPECT_EQ(absent["error"], "DATABASE_NOT_AVAILABLE");
    EXPECT_EQ(absent["message"], "Database repository not available. Please check database configuration.");
    EXPECT_EQ(absent["symbol"], "aapl");
    EXPECT_EQ(read("ibkr://stock/price/aapl").dump(),
              R"({"symbol":"AAPL","error":"DATABASE_NOT_AVAILABLE","message":"Database repository not available."})");
    // The other resources do without the database.
    EXPECT_EQ(read("ibkr://positions/all")["count"], context_->position_store->positions.size());

    // A database that cannot be opened: a fixed message, the cause in the log only.
    host::server::set_repositories(db::make_database_layer((*dir_ / "data").string()));
    // Created before the reads, so that it is in place when they log their errors.
    lib::log::CaptureSink logs;
    const Json chain = read("ibkr://strikeboards/AAPL");
    EXPECT_EQ(chain["error"], "DATABASE_ERROR");
    EXPECT_EQ(chain["chains"], Json::parse(R"({"callAbove":[],"callBelow":[],"putAbove":[],"putBelow":[]})"));
    const Json price = read("ibkr://stock/price/AAPL?days=3");
    EXPECT_EQ(price["error"], "DATABASE_ERROR");
    EXPECT_EQ(price.size(), 3u);
    for (const Json* r : {&chain, &price}) {
        const std::string message = (*r)["message"];
        EXPECT_TRUE(message.rfind("Failed to get option chain: ", 0) == 0 ||
                    message.rfind("Failed to get stock price: ", 0) == 0)
            << message;
        // A slash would mean that a file path had slipped into the message.
        EXPECT_EQ(message.find("/"), std::string::npos) << message;
        EXPECT_EQ(message.find("database file"), std::string::npos) << message;
    }
    // Each of the two failed reads logs one error, in the order of the reads, so entry 0 belongs
    // to the chain and carries its exception and symbol.
    const auto logged = logs.at_level(lib::log::Level::error);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_FALSE(logged[0].exception.empty());
    EXPECT_EQ(logged[0].fields.at(1).second.text(), "AAPL");
}

TEST_F(Resources, StoredStockPrices) {
    const Json latest = read("ibkr://stock/price/aapl");
    EXPECT_EQ(latest.size(), 8u);
    EXPECT_EQ(latest["symbol"], "AAPL");
    EXPECT_GT(latest["close"].get<double>(), 0.0);
    EXPECT_NE(latest["timestamp"].get<std::string>().find("+00:00"), std::string::npos);
    // Blanks around the symbol: queried without them, echoed upper-cased with them.
    const Json padded = read("ibkr://stock/price/%20aapl");
    EXPECT_EQ(padded["symbol"], " AAPL");
    EXPECT_EQ(padded["close"], latest["close"]);
    // A fraction is cut off, so 1.7 becomes 1, and one day means the single latest bar in its flat
    // form, not a window with a "data" list.
    EXPECT_EQ(read("ibkr://stock/price/aapl?days=1.7"), latest);

    const Json window = read("ibkr://stock/price/AAPL?days=14");
    EXPECT_EQ(window.begin().key(), "symbol");
    const auto n = window["record_count"].get<std::size_t>();
    EXPECT_EQ(window["data"].size(), n);
    // Fourteen calendar days hold ten weekdays, so the bounds leave room for days without a bar
    // while still ruling out a nearly empty window.
    EXPECT_GE(n, 5u);
    EXPECT_LE(n, 14u);
    // The clock counts microseconds, and 86'400'000'000 of them make a day. Only the date part,
    // the first ten characters, is compared: ISO texts sort by time, and a bar stamped at midnight
    // on the cutoff day still passes.
    const auto cutoff = lib::iso8601(lib::DateTime::utc(lib::default_clock().now_utc().us - 14 * 86'400'000'000LL));
    for (const auto& row : window["data"]) EXPECT_GE(row["timestamp"].get<std::string>(), cutoff.substr(0, 10));
    // 2.9 is cut to 2 and not rounded to 3, so no more than two bars may come back.
    EXPECT_EQ(read("ibkr://stock/price/AAPL?days=2.9")["record_count"].get<int>() <= 2, true);
    // Beyond the cap the window is the cap's, however far beyond.
    const Json capped = read("ibkr://stock/price/AAPL?days=" + std::to_string(MAX_DAYS));
    // The second value is the largest signed 64-bit integer and the third is one more; 1e999 and
    // the 400 nines exceed even a double. None may wrap round or be refused.
    for (const std::string& days : std::vector<std::string>{"99999999", "9223372036854775807", "9223372036854775808",
                                                            "1e30", "1e999", std::string(400, '9')}) {
        EXPECT_EQ(read("ibkr://stock/price/AAPL?days=" + days), capped) << days;
    }
}

TEST_F(Resources, StockBarFieldsAsStored) {
    auto body = [&](db::DbSession& s) -> lib::Task<void> {
        db::StockBarFields bar;
        bar.symbol = "ZERO";
        bar.timestamp = lib::as_utc(lib::make_datetime(2030, 1, 2));
        // A stored price of zero is served as null, just like the low and adjusted close that are
        // left unset here, but a volume of zero stays 0.0.
        bar.open_price = 0.0;
        bar.high_price = 2.0;
        bar.close_price = 1.5;
        bar.volume = 0.0;
        co_await layer_->pricetape_repo->save_pricetape(s, bar);
    };
    loop_.run(layer_->get_db_session(body));
    EXPECT_EQ(read("ibkr://stock/price/zero").dump(),
              R"({"symbol":"ZERO","timestamp":"2030-01-02T00:00:00+00:00","open":null,"high":2.0,"low":null,)"
              R"("close":1.5,"volume":0.0,"adjusted_close":null})");
}

TEST_F(Resources, UntrustedArgumentsAreRefused) {
    // The large negative number lies one below the 64-bit minimum and is refused, unlike huge
    // positive values, which are capped. Symbols are checked after decoding: %2F is a slash, %3B a
    // semicolon, and %20%20 leaves only blanks. A query parameter the template does not know is
    // refused as well.
    for (const char* uri : {"ibkr://stock/price/AAPL?days=0", "ibkr://stock/price/AAPL?days=-3",
                            "ibkr://stock/price/AAPL?days=five", "ibkr://stock/price/AAPL?days=-9223372036854775809",
                            "ibkr://strikeboards/..%2Fetc", "ibkr://strikeboards/%20%20", "ibkr://stock/price/A%3BB",
                            "ibkr://strikeboards/A'%20OR%201=1", "ibkr://stock/price/AAPL?limit=1"}) {
        EXPECT_EQ(error_code(read(uri)), host::mcp::INVALID_PARAMS) << uri;
    }
    // A path that fits no template has its own code, distinct from a bad argument to a known one.
    EXPECT_EQ(error_code(read("ibkr://stock/quote/AAPL")), host::mcp::RESOURCE_NOT_FOUND);
    // A symbol one past the length limit: the refusal says what a ticker may be.
    const Json too_long = read("ibkr://strikeboards/" + std::string(33, 'A'));
    ASSERT_EQ(error_code(too_long), host::mcp::INVALID_PARAMS);
    EXPECT_NE(too_long["error"]["message"].get<std::string>().find("at most 32 characters"), std::string::npos)
        << too_long.dump();
    // Exactly 32 letters pass the check, which puts the limit between 32 and 33.
    EXPECT_NE(error_code(read("ibkr://strikeboards/" + std::string(32, 'A'))), host::mcp::INVALID_PARAMS);
}

// ---------------------------------------------------------------- live position views

host::Position position(const char* underlying, const char* sec_type, std::optional<double> quantity,
                        std::optional<double> multiplier, std::optional<double> delta,
                        std::optional<double> theta = std::nullopt) {
    host::Position p;
    p.account = "U1";
    p.symbol = underlying;
    p.underlying = underlying;
    p.sec_type = sec_type;
    p.quantity = quantity;
    p.multiplier = multiplier;
    p.delta = delta;
    p.theta = theta;
    return p;
}

TEST(LiveViews, EmptyStore) {
    const host::PositionStore store;
    EXPECT_TRUE(get_positions_by_underlying(store).empty());
    const auto g = get_portfolio_greeks(store);
    EXPECT_EQ(g.totals.delta, 0.0);
    EXPECT_TRUE(g.per_underlying.empty());
    EXPECT_EQ(g.position_count, 0);
}

TEST(LiveViews, GreeksSumPerUnderlyingInFirstSeenOrder) {
    struct Case {
        const char* name;
        host::Position p;
        double delta, theta;
    };
    // An option adds quantity times multiplier times greek: -2 * 100 * 0.5 is -100 and -2 * 100 *
    // -0.05 is 10. A missing multiplier counts as 1, but a zero one gives 0. For "STK" the delta
    // is the quantity, 100, whatever the given delta and multiplier, while theta keeps the
    // product, 100 * 100 * -0.01 = -100. Lower-case "stk" takes the option path: 100 * 1 * 0.5 =
    // 50.
    const Case cases[] = {
        {"short option", position("NVDA", "OPT", -2, 100, 0.5, -0.05), -100.0, 10.0},
        {"no multiplier counts as 1", position("X", "OPT", 2, std::nullopt, 0.5), 1.0, 0.0},
        {"a zero multiplier is kept", position("X", "OPT", 2, 0.0, 0.5), 0.0, 0.0},
        {"no delta adds nothing", position("X", "OPT", 2, 100, std::nullopt), 0.0, 0.0},
        {"no quantity adds nothing", position("X", "OPT", std::nullopt, 100, 0.5, -0.1), 0.0, 0.0},
        {"stock delta is its quantity", position("X", "STK", 100, 100, 0.3, -0.01), 100.0, -100.0},
        {"stk in lower case is no stock", position("X", "stk", 100, 1, 0.5), 50.0, 0.0},
    };
    for (const auto& c : cases) {
        host::PositionStore store;
        store.positions = {c.p};
        const auto g = get_portfolio_greeks(store);
        EXPECT_DOUBLE_EQ(g.totals.delta, c.delta) << c.name;
        EXPECT_DOUBLE_EQ(g.totals.theta, c.theta) << c.name;
        // A position counts even when it adds nothing to the sums.
        EXPECT_EQ(g.position_count, 1) << c.name;
    }

    host::PositionStore store;
    // SPY sums to 40 - 10 = 30, AAPL gives its quantity 10 although it has no delta, and the last
    // position adds 0.2, for a total of 40.2.
    store.positions = {position("SPY", "OPT", 1, 100, 0.4), position("AAPL", "STK", 10, 1, std::nullopt),
                       position("SPY", "OPT", -1, 100, 0.1), position("", "OPT", 1, 1, 0.2)};
    // The helper fills the underlying from its text, so a missing one has to be set afterwards.
    // Such a position is not dropped: it forms a group of its own with an empty key.
    store.positions[3].underlying = std::nullopt;
    const auto g = get_portfolio_greeks(store);
    ASSERT_EQ(g.per_underlying.size(), 3u);
    EXPECT_EQ(g.per_underlying[0].first, "SPY");
    EXPECT_DOUBLE_EQ(g.per_underlying[0].second.delta, 30.0);
    EXPECT_EQ(g.per_underlying[1].first, "AAPL");
    EXPECT_FALSE(g.per_underlying[2].first);
    EXPECT_DOUBLE_EQ(g.totals.delta, 40.2);
    EXPECT_EQ(g.position_count, 4);

    const auto groups = get_positions_by_underlying(store);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].underlying, "SPY");
    ASSERT_EQ(groups[0].positions.size(), 2u);
    // Grouping does not net positions: the short SPY row keeps its own quantity beside the long
    // one.
    EXPECT_EQ(groups[0].positions[1].at("quantity"), lib::Value(-1.0));
    EXPECT_EQ(groups[1].positions.size(), 1u);
}

// ---------------------------------------------------------------- registration

// A server that refuses some registrations, as an older framework refuses templates.
class Refusing : public host::mcp::FastMCP {
public:
    explicit Refusing(int refuse_from, bool refuse_fixed = false)
        : FastMCP("refusing"), refuse_from_(refuse_from), refuse_fixed_(refuse_fixed) {}
    void add_resource(host::mcp::FunctionResource r) override {
        // Throws before the base class is called, so a refused resource leaves no trace in the
        // registry.
        if (refuse_fixed_) throw lib::ValueError("no fixed resources");
        FastMCP::add_resource(std::move(r));
    }
    void add_resource(host::mcp::ResourceTemplate t) override {
        // Recorded before the refusal, so the refused template is counted among those offered.
        offered.push_back(t.uri_template);
        if (static_cast<int>(offered.size()) >= refuse_from_) throw lib::TypeError("no templates");
        FastMCP::add_resource(std::move(t));
    }
    std::vector<std::string> offered;

private:
    int refuse_from_;
    bool refuse_fixed_;
};

TEST(Registration, FallsBackToTheTemplateRegistry) {
    // With 1 the first template is refused, with 2 the second; 4 refuses none, as there are only
    // three. The offers made are thus 1, 2 and 3, yet all three templates must end up in the
    // registry each time.
    for (int refuse_from : {1, 2, 4}) {
        Refusing server(refuse_from);
        register_resources(server);
        EXPECT_TRUE(server.resource_manager().resources.contains("ibkr://account_summary"));
        const auto& templates = server.resource_manager().templates;
        ASSERT_EQ(templates.size(), 3u) << refuse_from;
        EXPECT_EQ(templates.begin()->first, "ibkr://positions/{account}");
        EXPECT_TRUE(templates.contains("ibkr://strikeboards/{symbol}"));
        EXPECT_TRUE(templates.contains("ibkr://stock/price/{symbol}"));
        // Templates after the refused one are never offered.
        EXPECT_EQ(server.offered.size(), static_cast<std::size_t>(std::min(refuse_from, 3))) << refuse_from;
    }
    // The fallback covers templates only: a refused fixed resource lets its exception through, and
    // no template has been registered by then.
    Refusing no_fixed(4, true);
    EXPECT_THROW(register_resources(no_fixed), lib::ValueError);
    EXPECT_EQ(no_fixed.resource_manager().templates.size(), 0u);
}

}  // namespace
}  // namespace quillon::mcp
