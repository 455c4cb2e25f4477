/*
 * Runs OptionDataService against a simulated broker session, with a database and Parquet files in
 * a scratch folder and the log lines captured. A fetch first checks the session, the symbols and
 * the mode, then obtains the chains from the broker or from stored files, and answers one ordered
 * reply; the tests compare its keys, codes and messages with what reached the disk, the repository
 * and the log. The tests of the fixture share its event loop within one test, and run_once leaves
 * tasks behind on that loop, so drain() has to run before their effects can be seen. Further
 * groups cover streamed reloads, enrichment from stored bars and the scheduled pass over the
 * positions' symbols.
 */
#include "services/quotefeed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "host/broker/simulated_session.hpp"
#include "lib/log.hpp"
#include "lib/parquet/frame.hpp"
#include "services/reply.hpp"
#include "services/trendlens.hpp"
#include "service_fixture.hpp"

namespace quillon::services {
namespace {

using testing::closes_from;
using testing::store_daily_bars;

// Returns the keys in the order the reply holds them, so comparing with a list checks order and
// completeness at once.
std::vector<std::string> keys_of(const Reply& r) {
    std::vector<std::string> out;
    for (const auto& item : r.items()) out.push_back(item.key());
    return out;
}

// Counts stored snapshot files of one symbol. The underscore belongs to the prefix, so files of
// "AAPLX" would not count for "AAPL".
std::size_t parquet_files(const std::filesystem::path& dir, const std::string& symbol) {
    std::size_t n = 0;
    // Iterating over a missing folder would throw; a service that has stored nothing may not have
    // created it.
    if (!std::filesystem::exists(dir)) return 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // The condition is a bool and adds 0 or 1.
        n += name.rfind(symbol + "_", 0) == 0 && name.ends_with(".parquet");
    }
    return n;
}

// Sets just the underlying. Both an absent and an empty one occur in the tests, as positions that
// contribute no symbol.
host::Position position_of(std::optional<std::string> underlying) {
    host::Position p;
    p.underlying = std::move(underlying);
    return p;
}

// The shape of a plain refusal. Some failures append one more key after these three, such as
// invalid_symbols or missing_symbols.
const std::vector<std::string> FAILURE_KEYS = {"ok", "error_type", "message"};
const std::vector<std::string> SUCCESS_KEYS = {"ok",        "mode",           "quotefeed_type", "symbol_count",
                                               "snapshot_count", "snapshots", "missing_symbols", "persisted",
                                               "data_dir"};
// Captured lines are looked up by their unfilled template, so this text has to match the service's
// own letter for letter. A lookup that should find nothing would also pass if the template had
// merely changed.
constexpr const char* FETCH_LINE = "Fetching option chains mode={mode} symbols={count} quotefeed_type={market_type}";
constexpr const char* DONE_LINE = "Background fetch completed successfully | symbols={count}";

// Holds one session, store, database and log capture per test; the helpers work on the member
// service, so a test that replaces it redirects fetch() and run_once() too.
class QuotefeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The database layer must exist before make(), which receives a copy of it.
        db = host::database::make_database_layer((scratch / "quillon.db").string());
        service = make(db);
    }
    // Builds a service on the fixture's session, store and folders with "live" as the default
    // quote type. A test varies the enrichment, or passes an empty layer for a service without a
    // database.
    std::shared_ptr<OptionDataService> make(host::database::DatabaseLayer layer,
                                            std::shared_ptr<DataEnrichmentService> enrichment = nullptr) {
        return std::make_shared<OptionDataService>(session, store, data_dir(), scratch / "history", "live",
                                                   std::move(enrichment), std::move(layer));
    }
    std::filesystem::path data_dir() const { return scratch / "data"; }
    // Runs one fetch to its end and returns its reply; the defaults are a live fetch that is
    // stored.
    Reply fetch(SymbolList symbols, std::string mode = "live", std::optional<std::string> quote = std::nullopt,
                bool persist = true) {
        return loop.run(service->fetch_strikeboards(std::move(symbols), std::move(mode), std::move(quote), persist));
    }
    // Returns when the background task has been started, not when it is done; follow it with
    // drain() before looking at files or completion lines.
    Reply run_once(std::optional<SymbolList> symbols) { return loop.run(service->run_once(std::move(symbols))); }
    // Runs the loop until every background task has ended.
    void drain() {
        // An io_context that has run out of work counts as stopped, and run() would return at once
        // without doing anything until it is restarted.
        if (loop.context().stopped()) loop.context().restart();
        loop.context().run();
    }

    // Declared first and therefore destroyed last, after the database layer and the service that
    // keep their files in it.
    testing::ScratchDir scratch;
    lib::EventLoop loop;
    std::shared_ptr<host::broker::SimulatedBrokerSession> session =
        std::make_shared<host::broker::SimulatedBrokerSession>();
    std::shared_ptr<host::PositionStore> store = std::make_shared<host::PositionStore>();
    host::database::DatabaseLayer db;
    std::shared_ptr<OptionDataService> service;
    // Collects from the fixture's construction onward, so a test that counts the lines of one
    // phase clears it first.
    lib::log::CaptureSink logs;
};

// The rows cover blanks, absent items, white space, case and repeats; a symbol is compared with
// earlier ones after stripping and upper-casing, so "brk.b" and "BRK.B " are one.
TEST(NormaliseSymbols, SkipsStripsUpperCasesAndDropsRepeats) {
    struct Case {
        SymbolList in;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {{"aapl", " msft ", "AAPL", "", std::nullopt}, {"AAPL", "MSFT"}},
        {{"\tspy\n", "brk.b", "BRK.B "}, {"SPY", "BRK.B"}},
        {{"   "}, {""}},  // tested before stripping: the blank item stays
        {{"", std::nullopt}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(OptionDataService::_normalise_symbols(c.in), c.out);

    // Many symbols, each given again in another case after all the others: every one once,
    // in first-seen order.
    SymbolList many;
    std::vector<std::string> want;
    for (int i = 0; i < 5000; ++i) {
        many.emplace_back("s" + std::to_string(i));
        want.push_back("S" + std::to_string(i));
    }
    // The repeats come in reverse, so an implementation that kept the last place instead of the
    // first would give the opposite order.
    for (int i = 4999; i >= 0; --i) many.emplace_back(" S" + std::to_string(i));
    EXPECT_EQ(OptionDataService::_normalise_symbols(many), want);
}

// A refused request must leave no trace: no fetch line, no call to the broker, no file.
TEST_F(QuotefeedTest, RefusalsComeBeforeAnyFetch) {
    struct Case {
        SymbolList symbols;
        std::string mode;
        std::string error_type;
        std::string message;
    };
    // The limit of 32 characters is tested from both sides: the symbol of 32 passes and the one of
    // 33 is named alone. A quoted value is cut after 40 characters, so that one still shows whole,
    // while 10000 characters end in an ellipsis. In the last row seven of eight symbols are bad:
    // five are named, two counted, and OK is left out. A mode with a leading blank is not trimmed
    // into a valid one.
    const std::vector<Case> cases = {
        {{}, "live", "NO_SYMBOLS", "At least one symbol is required"},
        {{"", std::nullopt}, "local", "NO_SYMBOLS", "At least one symbol is required"},
        {{"AAPL"}, "remote", "INVALID_MODE", "Unsupported mode 'remote'. Use 'live' or 'local'."},
        {{"AAPL"}, " live", "INVALID_MODE", "Unsupported mode ' live'. Use 'live' or 'local'."},
        {{"aapl", "../etc"}, "live", "INVALID_SYMBOLS",
         "Symbols must be plain tickers (letters, digits, '.', '-', '_'; a letter or digit first; at most 32 "
         "characters): '../ETC'"},
        {{"   ", "A B"}, "local", "INVALID_SYMBOLS",
         "Symbols must be plain tickers (letters, digits, '.', '-', '_'; a letter or digit first; at most 32 "
         "characters): '', 'A B'"},
        {{std::string(32, 'a'), std::string(33, 'b')}, "local", "INVALID_SYMBOLS",
         "Symbols must be plain tickers (letters, digits, '.', '-', '_'; a letter or digit first; at most 32 "
         "characters): '" + std::string(33, 'B') + "'"},
        // Values quoted cut, and a long list of refusals named by its first five and a count.
        {{"AAPL"}, std::string(10000, 'x'), "INVALID_MODE",
         "Unsupported mode '" + std::string(40, 'x') + "\u2026'. Use 'live' or 'local'."},
        {{std::string(10000, 'b')}, "live", "INVALID_SYMBOLS",
         "Symbols must be plain tickers (letters, digits, '.', '-', '_'; a letter or digit first; at most 32 "
         "characters): '" + std::string(40, 'B') + "\u2026'"},
        {{"a/1", "OK", "a/2", "a/3", "a/4", "a/5", "a/6", "a/7"}, "live", "INVALID_SYMBOLS",
         "Symbols must be plain tickers (letters, digits, '.', '-', '_'; a letter or digit first; at most 32 "
         "characters): 'A/1', 'A/2', 'A/3', 'A/4', 'A/5' and 2 more"},
    };
    for (const auto& c : cases) {
        const Reply r = fetch(c.symbols, c.mode);
        const auto keys = keys_of(r);
        // Makes sure that taking the first three keys stays inside the list.
        ASSERT_GE(keys.size(), 3u);
        // Compares just the beginning, because an INVALID_SYMBOLS reply carries its list of
        // symbols as a further key.
        EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3), FAILURE_KEYS);
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["error_type"], c.error_type);
        EXPECT_EQ(r["message"], c.message);
    }
    // The list holds the upper-cased spelling, as the message does.
    EXPECT_EQ(fetch({"x/y"})["invalid_symbols"], Reply::array({"X/Y"}));
    EXPECT_TRUE(logs.with_template(FETCH_LINE).empty());
    // The session counts the requests that reach it, which shows that the refusal came before the
    // broker was asked.
    EXPECT_TRUE(session->counters().qualify_calls.empty());
    EXPECT_EQ(parquet_files(data_dir(), ""), 0u);
}

// Asks for one good symbol twice and one without a chain. A partial result is a success: two
// distinct symbols, one snapshot, one missing.
TEST_F(QuotefeedTest, LiveFetchAnswersSnapshotsMissingSymbolsAndWhatWasStored) {
    const Reply r = fetch({"aapl", "ZZZZ", " AAPL"});
    EXPECT_EQ(keys_of(r), SUCCESS_KEYS);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["mode"], "live");
    EXPECT_EQ(r["quotefeed_type"], "LIVE");  // the service's default, upper-cased
    EXPECT_EQ(r["symbol_count"], 2);
    EXPECT_EQ(r["snapshot_count"], 1);
    EXPECT_EQ(r["missing_symbols"], Reply::array({"ZZZZ"}));
    EXPECT_EQ(r["persisted"], true);
    EXPECT_EQ(r["data_dir"], data_dir().string());

    const Reply& s = r["snapshots"][0];
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"symbol", "underlying_price", "timestamp", "option_count",
                                                    "options", "context"}));
    EXPECT_EQ(s["symbol"], "AAPL");
    EXPECT_GT(s["underlying_price"].get<double>(), 0.0);
    EXPECT_TRUE(s["timestamp"].get<std::string>().ends_with("+00:00"));
    ASSERT_GT(s["option_count"].get<std::size_t>(), 0u);
    EXPECT_EQ(s["option_count"], s["options"].size());
    EXPECT_EQ(keys_of(s["options"][0]).front(), "symbol");
    EXPECT_EQ(s["context"], Reply::object());
    // Numbers that JSON cannot express must not leak into the text; the conversion to null is
    // checked in detail further down.
    EXPECT_EQ(r.dump().find("NaN"), std::string::npos);

    const auto lines = logs.with_template(FETCH_LINE);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Fetching option chains mode=live symbols=2 quotefeed_type=LIVE");
    // "persisted" tells the truth: the file and the repository rows are there.
    EXPECT_EQ(parquet_files(data_dir(), "AAPL"), 1u);
    // A named copy for the lambda to capture by value. The lambda's parameter is a database
    // session and hides the fixture's broker session of the same name.
    auto repo = db.strikeboard_repo;
    auto stored = loop.run(db.get_db_session(
        [repo](host::database::DbSession& session) { return repo->get_latest_contracts(session, "AAPL"); }));
    // The repository holds as many contracts as the reply lists, so nothing was dropped between
    // answering and storing.
    EXPECT_EQ(stored.size(), s["option_count"].get<std::size_t>());
}

TEST_F(QuotefeedTest, ModesQuoteTypesAndPersisting) {
    // An empty mode fetches live, as the new file shows, since a reload stores none. The local
    // rows below read this snapshot back.
    ASSERT_EQ(fetch({"AAPL"}, "", "frozen", /*persist=*/true)["quotefeed_type"], "FROZEN");
    ASSERT_EQ(parquet_files(data_dir(), "AAPL"), 1u);

    struct Case {
        std::string mode;
        std::optional<std::string> quote;
        bool persist;
        std::string reply_mode;
        std::string reply_quote;
        bool persisted;
    };
    // Mode and quote type are accepted in any letter case, and an empty quote type falls back to
    // the service's default. Asking to persist has no effect on a reload, so persisted is false in
    // the first two rows although persist is true.
    const std::vector<Case> cases = {
        {"LOCAL", "delayed", true, "local", "DELAYED", false},  // not used in local mode
        {"Local", std::nullopt, true, "local", "LIVE", false},
        {"local", "", false, "local", "LIVE", false},
        {"live", "Frozen", false, "live", "FROZEN", false},
    };
    for (const auto& c : cases) {
        const Reply r = fetch({"AAPL"}, c.mode, c.quote, c.persist);
        ASSERT_EQ(r["ok"], true) << c.mode;
        EXPECT_EQ(r["mode"], c.reply_mode);
        EXPECT_EQ(r["quotefeed_type"], c.reply_quote);
        EXPECT_EQ(r["persisted"], c.persisted) << c.mode;
        EXPECT_EQ(r["snapshots"][0]["context"], Reply::object());
    }
    // Neither the reloads nor the unpersisted live fetch stored another snapshot.
    EXPECT_EQ(parquet_files(data_dir(), "AAPL"), 1u);

    // Live mode refuses a quote type the fetcher does not know.
    logs.clear();
    // The same word passed in the local row above, where it is echoed and not used; a live fetch
    // hands it to the fetcher, which refuses it.
    const Reply refused = fetch({"AAPL"}, "live", "delayed");
    EXPECT_EQ(keys_of(refused), FAILURE_KEYS);
    EXPECT_EQ(refused["error_type"], "FETCH_FAILED");
    EXPECT_EQ(refused["message"], "Unsupported market data type 'DELAYED'. Choose one of ['FROZEN', 'LIVE'].");
    // The line is there although the fetch failed: it is written before the fetcher looks at the
    // quote type.
    EXPECT_EQ(logs.with_template(FETCH_LINE).at(0).message,
              "Fetching option chains mode=live symbols=1 quotefeed_type=DELAYED");
    ASSERT_EQ(logs.with_template("Option chain retrieval failed").size(), 1u);
    // The cause is attached to the log line as an exception.
    EXPECT_FALSE(logs.with_template("Option chain retrieval failed")[0].exception.empty());

    // Without the database layer the fetcher keeps files only: nothing was stored in the
    // repository, and the reply says so.
    service = make(host::database::DatabaseLayer{});
    // True would claim that the repository has the rows, so the Parquet file alone is not enough
    // for it.
    EXPECT_EQ(fetch({"AAPL"})["persisted"], false);
}

// With no snapshot at all the reply turns into a failure, unlike the partial result above, and
// names the symbols in a fourth key.
TEST_F(QuotefeedTest, EverySymbolFailingIsAFailure) {
    const Reply r = fetch({"zzzz", "QQQQ"});
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"ok", "error_type", "message", "missing_symbols"}));
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error_type"], "FETCH_FAILED");
    // Asked in the order ZZZZ, QQQQ and answered in alphabetical order.
    EXPECT_EQ(r["message"], "No option chain could be fetched for QQQQ, ZZZZ");
    EXPECT_EQ(r["missing_symbols"], Reply::array({"QQQQ", "ZZZZ"}));

    // Local mode without any stored snapshot fails the same way.
    const Reply local = fetch({"AAPL"}, "local");
    // No live fetch was made in this test, so there is no file to reload.
    EXPECT_EQ(local["error_type"], "FETCH_FAILED");
    EXPECT_EQ(local["missing_symbols"], Reply::array({"AAPL"}));
}

// A reloaded snapshot whose reply would spell out a 70,000-byte key in each of its 5,000 rows
// (350 MB, past what one snapshot may take) fails for its symbol before any of that reply is
// built; the others are answered.
TEST_F(QuotefeedTest, ASnapshotWhoseReplyIsBeyondTheLocalLoadsBudgetFails) {
    // Stores a good snapshot, so that the reload has one symbol to answer beside the oversized
    // one.
    ASSERT_EQ(fetch({"AAPL"})["snapshot_count"], 1);
    const lib::Value stamp(lib::make_datetime(2025, 3, 3, 10).to_utc());
    // Follows the naming pattern symbol, date, time, so the local load picks it up as a snapshot
    // of MSFT.
    const auto file = data_dir() / "MSFT_20250303_100000.parquet";
    // The long text is a column name. The table holds it once, but a reply spells it out as a key
    // in each row: 70,000 x 5,000 = 350,000,000 bytes against 256 MiB, which is 268,435,456.
    lib::parquet::write_frame(
        lib::Table::from_columns({"timestamp", "underlying_price", std::string(70'000, 'k')},
                                 {lib::Column(5'000, stamp), lib::Column(5'000, lib::Value(101.5)),
                                  lib::Column(5'000, lib::Value(1.0))}),
        file);
    const Reply r = fetch({"AAPL", "MSFT"}, "local");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["snapshot_count"], 1);
    EXPECT_EQ(r["snapshots"][0]["symbol"], "AAPL");
    // Running into the limit counts as a missing symbol and does not end the request for the
    // others.
    EXPECT_EQ(r["missing_symbols"], Reply::array({"MSFT"}));
    const auto lines = logs.with_template("Failed to load local data for {symbol}: {error}");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& message = lines[0].message;
    // Compares the beginning alone, because the message goes on with the computed size.
    EXPECT_TRUE(message.starts_with("Failed to load local data for MSFT: Local snapshot " + file.string() +
                                    " exceeds the limit of one snapshot (256 MiB): its reply of 5000 rows would "
                                    "take it to "))
        << message;
    EXPECT_LT(message.size(), 400u);  // the key is not echoed
}

// A reload for a caller that writes its reply as it goes hands each snapshot on in order,
// as _snapshot_to_dict would map it, and answers what fetch_strikeboards answers, without
// the snapshots; refusals and failures alike. Without logging, it logs nothing.
TEST_F(QuotefeedTest, AStreamedReloadAnswersTheHeldReplyWithoutItsSnapshots) {
    // Puts two snapshots on disk, since the rest of the test reloads.
    ASSERT_EQ(fetch({"AAPL", "MSFT"})["snapshot_count"], 2);
    // Runs one streamed reload and records what the callback receives, as text: a snapshot as its
    // JSON, a symbol left out as its index and reason. It appends, so the caller clears the list
    // between runs.
    auto streamed = [&](SymbolList symbols, bool log, std::vector<std::string>* events) {
        // A null snapshot pointer marks a symbol that was left out, and then the reason says
        // whether it failed or was refused.
        auto each = [&](std::size_t i, core::OptionChainSnapshot* s, core::LeftOut why) {
            events->push_back(s ? OptionDataService::_snapshot_to_dict(*s).dump()
                                : std::to_string(i) + (why == core::LeftOut::Failed ? " failed" : " refused"));
        };
        // The callback object stays in scope until loop.run has driven the coroutine to its end.
        return loop.run(service->reload_strikeboards(std::move(symbols), std::nullopt, each, log));
    };
    // Normalised, this is MSFT, ZZZZ, AAPL, so the missing symbol has index 1, which gives the
    // event "1 failed" between the two snapshots.
    const SymbolList asked = {"msft", "ZZZZ", " AAPL", "AAPL"};
    logs.clear();
    Reply held = fetch(asked, "local");
    ASSERT_EQ(held["snapshot_count"], 2);
    std::vector<std::string> events;
    const Reply reply = streamed(asked, /*log=*/true, &events);
    std::vector<std::string> expected_events = {held["snapshots"][0].dump(), "1 failed", held["snapshots"][1].dump()};
    EXPECT_EQ(events, expected_events);
    // The streamed reply keeps the key with an empty list, so the held reply is emptied in the
    // same way and the rest must be equal.
    held["snapshots"] = Reply::array();
    EXPECT_EQ(reply, held);
    // One line from the held fetch and one from the streamed reload; the failure of ZZZZ below is
    // counted twice for the same reason.
    EXPECT_EQ(logs.with_template(FETCH_LINE).size(), 2u);
    EXPECT_EQ(logs.with_template("Failed to load local data for {symbol}: {error}").size(), 2u);

    // A second pass that logs nothing.
    logs.clear();
    events.clear();
    // Switching the log off may change neither the reply nor the events.
    EXPECT_EQ(streamed(asked, /*log=*/false, &events), reply);
    EXPECT_EQ(events, expected_events);
    EXPECT_TRUE(logs.entries().empty());

    for (const SymbolList& refused : {SymbolList{"ZZZZ"}, SymbolList{"../x"}, SymbolList{}}) {
        events.clear();
        const Reply failure = streamed(refused, true, &events);
        EXPECT_EQ(failure, fetch(refused, "local")) << failure.dump();
        EXPECT_EQ(failure["ok"], false);
        // ZZZZ gets as far as loading and reports one failure through the callback. The path-like
        // symbol and the empty list are refused before that, so the callback is never called for
        // them.
        EXPECT_EQ(events.size(), refused.size() == 1 && refused[0] == "ZZZZ" ? 1u : 0u);
    }
}

// The symbols a fetch leaves out are told with why: one whose chain was fetched but could
// not be stored (the history folder is a file), one that has no chain, one whose stored
// snapshot does not fit in memory.
TEST_F(QuotefeedTest, TheSymbolsLeftOutAreToldWhy) {
    // Filled by the on_left_out callback, in the order in which the service reports the symbols.
    std::vector<std::pair<std::string, core::LeftOut>> told;
    auto tell = [&](const std::string& symbol, core::LeftOut why) { told.emplace_back(symbol, why); };
    // Creates an ordinary file where the service below expects its history folder, so storing the
    // history must fail.
    std::ofstream(scratch / "not-a-folder") << "x";
    auto unstored = std::make_shared<OptionDataService>(session, store, data_dir(), scratch / "not-a-folder", "live",
                                                        nullptr, db);
    unstored->on_left_out = tell;
    const Reply r = loop.run(unstored->fetch_strikeboards({"AAPL", "ZZZZ"}));
    // AAPL was fetched but not stored, and ZZZZ has no chain, so no snapshot is left to answer.
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(told, (std::vector<std::pair<std::string, core::LeftOut>>{{"AAPL", core::LeftOut::NotStored},
                                                                        {"ZZZZ", core::LeftOut::Failed}}));
    EXPECT_EQ(parquet_files(data_dir(), "AAPL"), 1u);  // the Parquet file was written first

    told.clear();
    // The callback is a member of the service, so the fixture's own service needs it set too; the
    // records of the first half were cleared above.
    service->on_left_out = tell;
    ASSERT_EQ(fetch({"MSFT"})["snapshot_count"], 1);
    const lib::Value stamp(lib::make_datetime(2025, 3, 3, 10).to_utc());
    // The same oversized shape as in the budget test: few bytes in memory, but a reply beyond the
    // limit because of its long key.
    lib::parquet::write_frame(
        lib::Table::from_columns({"timestamp", "underlying_price", std::string(70'000, 'k')},
                                 {lib::Column(5'000, stamp), lib::Column(5'000, lib::Value(101.5)),
                                  lib::Column(5'000, lib::Value(1.0))}),
        data_dir() / "BIG_20250303_100000.parquet");
    // One request shows three outcomes: BIG is refused for its size, MSFT is answered, and ZZZZ
    // fails because nothing is stored for it.
    EXPECT_EQ(fetch({"BIG", "MSFT", "ZZZZ"}, "local")["snapshot_count"], 1);
    EXPECT_EQ(told, (std::vector<std::pair<std::string, core::LeftOut>>{{"BIG", core::LeftOut::RefusedForMemory},
                                                                        {"ZZZZ", core::LeftOut::Failed}}));
}

// Enrichment fills a snapshot's context from daily bars in the database; the simulated broker
// plays no part in that.
TEST_F(QuotefeedTest, LiveSnapshotsAreEnrichedFromStoredBars) {
    // 35 closes that start at 100 and rise by 1 end at 100 + 34 = 134, the close expected below.
    // More than 30 bars are needed for the 30-day average to appear.
    store_daily_bars(loop, db, "AAPL", lib::default_clock().now_utc(), closes_from(100.0, 1.0, 35));
    service = make(db, std::make_shared<DataEnrichmentService>(std::make_shared<host::StockDataService>(db)));
    const Reply r = fetch({"AAPL", "MSFT"});
    ASSERT_EQ(r["snapshot_count"], 2);
    const Reply& context = r["snapshots"][0]["context"];
    EXPECT_EQ(keys_of(context), (std::vector<std::string>{"close", "ma5", "ma10", "ma30", "moving_average_30",
                                                          "market_state", "market_state_as_of"}));
    EXPECT_EQ(context["close"], 134.0);
    // The closes rise without a break, so the state is the upward one.
    EXPECT_EQ(context["market_state"], "UPTREND");
    // No bars for MSFT: a warning, and the snapshot stays as fetched.
    EXPECT_EQ(r["snapshots"][1]["context"], Reply::object());
    EXPECT_EQ(logs.with_template("No historical data for {symbol}").size(), 1u);

    // Reloaded snapshots are not enriched.
    const Reply local = fetch({"AAPL"}, "local");
    EXPECT_EQ(local["snapshots"][0]["context"], Reply::object());
}

TEST_F(QuotefeedTest, AContextAlreadyThereIsLeftAlone) {
    // Twelve bars are enough for averages over 5 and 10 days but not over 30, so the context below
    // has neither ma30 nor a market state.
    store_daily_bars(loop, db, "AAPL", lib::default_clock().now_utc(), closes_from(100.0, 1.0, 12));
    service = make(db, std::make_shared<DataEnrichmentService>(std::make_shared<host::StockDataService>(db)));
    const lib::DateTime t = lib::default_clock().now_utc();
    // Builds a minimal snapshot, so that the rows below differ just in symbol and context.
    auto snapshot = [&](std::string symbol, std::optional<lib::Record> context) {
        core::OptionChainSnapshot s;
        s.symbol = std::move(symbol);
        s.underlying_price = 1.0;
        s.timestamp = t;
        s.context = std::move(context);
        return s;
    };
    std::vector<core::OptionChainSnapshot> snapshots = {
        snapshot("AAPL", lib::Record{}),   // an empty mapping is the caller's
        snapshot("AAPL", std::nullopt),    // enriched
        snapshot("ZZZZ", std::nullopt),    // no bars: stays none
    };
    // Works on the vector in place; the checks read the same objects afterwards.
    loop.run(service->_enrich_snapshots(snapshots));
    EXPECT_EQ(snapshots[0].context, lib::Record{});
    ASSERT_TRUE(snapshots[1].context);
    EXPECT_EQ(snapshots[1].context->keys(), (std::vector<std::string>{"close", "ma5", "ma10"}));
    EXPECT_FALSE(snapshots[2].context);
    // An empty context and an absent one are told apart during enrichment, but both appear in the
    // reply as an empty object.
    EXPECT_EQ(OptionDataService::_snapshot_to_dict(snapshots[0])["context"], Reply::object());
    EXPECT_EQ(OptionDataService::_snapshot_to_dict(snapshots[2])["context"], Reply::object());
}

TEST(SnapshotToDict, TimesInUtcAndNonFiniteNumbersAsNull) {
    const double nan = std::nan("");
    const lib::DateTime at_plus_two{lib::make_datetime(2025, 1, 17, 12, 3, 7).us, true, 7200};  // 14:03:07+02:00
    // Puts NaN into the price, an option field and the context, and infinity into a second option,
    // so each place that carries numbers is covered.
    core::OptionChainSnapshot s{"AAPL", nan, at_plus_two,
                                {lib::Record{{"symbol", "AAPL"}, {"strike", 100.0}, {"delta", nan}},
                                 lib::Record{{"symbol", "AAPL"}, {"strike", 105.0}, {"delta", HUGE_VAL}}},
                                lib::Record{{"close", nan}, {"ma5", 1.5}}};
    const Reply d = OptionDataService::_snapshot_to_dict(s);
    // The time's own offset of two hours is taken off: 14:03:07 becomes 12:03:07 in UTC.
    EXPECT_EQ(d["timestamp"], "2025-01-17T12:03:07+00:00");
    EXPECT_TRUE(d["underlying_price"].is_null());
    EXPECT_TRUE(d["options"][0]["delta"].is_null());
    EXPECT_TRUE(d["options"][1]["delta"].is_null());
    EXPECT_TRUE(d["context"]["close"].is_null());
    EXPECT_EQ(d["context"]["ma5"], 1.5);
    EXPECT_EQ(d["option_count"], 2);
    // A NaN left inside the reply would print as null and come back as null, which does not equal
    // NaN, so this equality also proves that the conversion went through.
    EXPECT_EQ(Reply::parse(d.dump()), d);

    // A time without a zone is UTC whatever the host's zone; fractions show only when
    // there are some.
    const std::string saved_tz = std::getenv("TZ") ? std::getenv("TZ") : "";
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    // With the process set to Tokyo time, nine hours ahead, reading this as local time would give
    // 05:03:07. The 500 microseconds show as .000500.
    s.timestamp = lib::make_datetime(2025, 1, 17, 14, 3, 7, 500);
    const Reply naive = OptionDataService::_snapshot_to_dict(s);
    // The zone belongs to the whole process, so it is put back before the result is compared.
    saved_tz.empty() ? ::unsetenv("TZ") : ::setenv("TZ", saved_tz.c_str(), 1);
    ::tzset();
    EXPECT_EQ(naive["timestamp"], "2025-01-17T14:03:07.000500+00:00");
}

// The guard applies to local mode as well, although a reload reads just stored files, and it
// raises an exception instead of answering a failure reply.
TEST_F(QuotefeedTest, GuardRefusesAbsentOrDisconnectedSession) {
    session->settings().disconnected = true;
    EXPECT_THROW(fetch({"AAPL"}), host::NotConnectedError);
    EXPECT_THROW(fetch({"AAPL"}, "local"), host::NotConnectedError);
    // No session at all is treated like a disconnected one.
    auto without = std::make_shared<OptionDataService>(nullptr, store, data_dir(), scratch / "history");
    EXPECT_THROW(loop.run(without->fetch_strikeboards({"AAPL"}, "local")), host::NotConnectedError);
    EXPECT_TRUE(logs.with_template(FETCH_LINE).empty());
}

// Which task answers is decided by the set of normalised symbols, so " aapl " with "AAPL" and a
// plain "AAPL" are the same request.
TEST_F(QuotefeedTest, RunOnceStartsOneBackgroundFetchPerSymbolSet) {
    // Within one coroutine nothing else runs between the calls, so the first task is
    // still under way when the second and third calls come.
    auto calls = [this]() -> lib::Task<std::vector<Reply>> {
        // Named first: GCC 12 mishandles an initializer list inside a co_await.
        std::vector<SymbolList> requests = {{" aapl ", "AAPL"}, {"AAPL"}, {"msft"}};
        std::vector<Reply> out;
        for (auto& symbols : requests) out.push_back(co_await service->run_once(symbols));
        co_return out;
    };
    // The lambda is a coroutine that reads its captured this from the closure object, so the
    // closure has to be a named variable that outlives the run.
    const std::vector<Reply> replies = loop.run(calls());
    const Reply& first = replies[0];
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"ok", "message", "symbol_count", "symbols", "task_id", "mode",
                                                        "started_at"}));
    EXPECT_EQ(first["ok"], true);
    EXPECT_EQ(first["message"], "Option chain fetch started in background");
    // Counts the items as given, without merging the repeat, and the list below echoes them
    // unchanged.
    EXPECT_EQ(first["symbol_count"], 2);
    EXPECT_EQ(first["symbols"], Reply::array({" aapl ", "AAPL"}));
    EXPECT_EQ(first["mode"], "live");
    EXPECT_TRUE(lib::parse_iso_datetime(first["started_at"].get<std::string>()));
    // The start time carries no offset, unlike the snapshots' timestamps.
    EXPECT_EQ(first["started_at"].get<std::string>().find('+'), std::string::npos);

    // The same symbols while the first task runs: that task is the answer.
    EXPECT_EQ(replies[1]["task_id"], first["task_id"]);
    EXPECT_EQ(replies[1]["started_at"], first["started_at"]);
    EXPECT_EQ(replies[1]["message"], "Option chain fetch already running in background");
    EXPECT_NE(replies[2]["task_id"], first["task_id"]);
    const auto triggered = logs.with_template("Manually triggering option chain fetch | symbols={symbols}");
    // Two lines for three calls: the one that joined the running task triggered nothing.
    ASSERT_EQ(triggered.size(), 2u);
    EXPECT_EQ(triggered[0].message, "Manually triggering option chain fetch | symbols=[' aapl ', 'AAPL']");

    drain();
    const auto done = logs.with_template(DONE_LINE);
    ASSERT_EQ(done.size(), 2u);
    // The two tasks may finish in either order, so their messages are compared as a set.
    std::set<std::string> messages{done[0].message, done[1].message};
    EXPECT_EQ(messages, (std::set<std::string>{"Background fetch completed successfully | symbols=2",
                                               "Background fetch completed successfully | symbols=1"}));
    // One file shows that the repeated request did not fetch AAPL a second time.
    EXPECT_EQ(parquet_files(data_dir(), "AAPL"), 1u);
    EXPECT_EQ(parquet_files(data_dir(), "MSFT"), 1u);

    // Once it has ended, the same symbols start a new task.
    const Reply again = run_once(SymbolList{"AAPL"});
    EXPECT_EQ(again["message"], "Option chain fetch started in background");
    EXPECT_NE(again["task_id"], first["task_id"]);
    drain();
}

TEST_F(QuotefeedTest, RunOnceRefusesWhatWouldSurelyFail) {
    // An absent list and an empty one both mean "take the symbols of the positions", and the store
    // is empty here.
    for (const std::optional<SymbolList>& symbols : {std::optional<SymbolList>{}, std::optional<SymbolList>{SymbolList{}}}) {
        const Reply r = run_once(symbols);
        EXPECT_EQ(keys_of(r), FAILURE_KEYS);
        EXPECT_EQ(r["error_type"], "NO_SYMBOLS");
        EXPECT_EQ(r["message"], "No symbols provided and no symbols found in positions");
    }
    EXPECT_EQ(logs.with_template("Found {count} symbols from positions").at(0).message, "Found 0 symbols from positions");

    // A list that holds just a blank is the caller's own and does not fall back to the positions,
    // hence the different message.
    const Reply blank = run_once(SymbolList{""});
    EXPECT_EQ(blank["error_type"], "NO_SYMBOLS");
    EXPECT_EQ(blank["message"], "At least one symbol is required");
    EXPECT_EQ(run_once(SymbolList{"../x"})["error_type"], "INVALID_SYMBOLS");
    // No info line means that no fetch was announced; draining afterwards shows that no task was
    // left waiting either.
    EXPECT_TRUE(logs.at_level(lib::log::Level::info).empty());
    drain();
    EXPECT_TRUE(logs.with_template(FETCH_LINE).empty());
}

// The caller of run_once has its answer before the work begins, so the log is the one place where
// a later failure can show.
TEST_F(QuotefeedTest, BackgroundFailuresEndInTheLog) {
    run_once(SymbolList{"ZZZZ"});
    drain();
    const auto failed = logs.with_template("Background fetch failed | error={error}");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].message, "Background fetch failed | error=No option chain could be fetched for ZZZZ");

    // The guard's refusal inside the task is logged with its cause; the task ends normally
    // and no longer counts as running.
    session->settings().disconnected = true;
    // Accepted although the session is disconnected, because the guard runs inside the task and
    // not in run_once.
    const Reply first = run_once(SymbolList{"AAPL"});
    drain();
    const auto errors = logs.with_template("Background fetch encountered an exception | symbols={symbols}");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Background fetch encountered an exception | symbols=['AAPL']");
    EXPECT_NE(errors[0].exception.find("not connected"), std::string::npos);
    const Reply second = run_once(SymbolList{"AAPL"});
    // A new id proves that the failed task was taken off the list of running ones; otherwise this
    // call would have joined it.
    EXPECT_NE(second["task_id"], first["task_id"]);
    drain();

    // A loop that goes away before its task ran leaves nothing counted as running.
    session->settings().disconnected = false;
    std::uint64_t dropped_id = 0;
    {
        lib::EventLoop other;
        // The loop is destroyed at the end of this block without being drained, so the task is
        // started but never gets to run.
        dropped_id = other.run(service->run_once(SymbolList{"MSFT"}))["task_id"].get<std::uint64_t>();
    }
    const Reply restarted = run_once(SymbolList{"MSFT"});
    EXPECT_EQ(restarted["message"], "Option chain fetch started in background");
    EXPECT_NE(restarted["task_id"].get<std::uint64_t>(), dropped_id);
    drain();
    // The log was not cleared in this test: the fetch of ZZZZ failed, two of AAPL met the guard,
    // the dropped one never ran, and the restarted MSFT is the single success.
    EXPECT_EQ(logs.with_template(DONE_LINE).size(), 1u);
}

TEST_F(QuotefeedTest, SymbolsFromPositionsAndTheScheduledPass) {
    // Repeats, an empty underlying and an absent one are mixed in; the result is expected distinct
    // and sorted.
    store->positions = {position_of("MSFT"), position_of("AAPL"), position_of("MSFT"), position_of(""),
                        position_of(std::nullopt)};
    EXPECT_EQ(service->_get_symbols_from_positions(), (std::vector<std::string>{"AAPL", "MSFT"}));

    store->positions = {position_of("AAPL"), position_of("")};
    // The pass is awaited to its end and not left in the background, so its file can be checked
    // without drain().
    loop.run(service->run_scheduled_update());
    EXPECT_EQ(logs.with_template(FETCH_LINE).at(0).message,
              "Fetching option chains mode=live symbols=1 quotefeed_type=LIVE");
    EXPECT_EQ(parquet_files(data_dir(), "AAPL"), 1u);

    // run_once without symbols takes the positions' ones.
    EXPECT_EQ(run_once(std::nullopt)["symbols"], Reply::array({"AAPL"}));
    drain();

    // No positions: the pass fetches nothing.
    logs.clear();
    store->positions.clear();
    loop.run(service->run_scheduled_update());
    EXPECT_TRUE(logs.with_template(FETCH_LINE).empty());

    // Without a store the lookup answers an empty list and logs the reason instead of throwing.
    auto no_store = std::make_shared<OptionDataService>(session, nullptr, data_dir(), scratch / "history");
    EXPECT_TRUE(no_store->_get_symbols_from_positions().empty());
    EXPECT_EQ(logs.with_template("Failed to get symbols from positions: {error}").at(0).message,
              "Failed to get symbols from positions: the service has no position store");
}

// The scheduled pass filters the symbols before it fetches, where a caller's request with one bad
// symbol is refused as a whole.
TEST_F(QuotefeedTest, TheScheduledPassFetchesThePlainTickersAndNamesTheOthers) {
    // The unfilled template is used for the lookup; the rule text below is what fills {rule} in
    // the finished message.
    constexpr const char* SKIP_LINE = "Scheduled update skips a symbol that is not a plain ticker ({rule}) | symbol={symbol}";
    constexpr const char* RULE = "letters, digits, '.', '-', '_'; a letter or digit first; at most 32 characters";
    // The broker spells class shares with a blank; one such position must not stop the rest.
    store->positions = {position_of("BRK B"), position_of("AAPL"), position_of("../x"), position_of("msft")};
    const std::optional<Reply> reply = loop.run(service->run_scheduled_update());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["ok"], true);
    // Counts the two plain tickers; "msft" from the positions is fetched and stored as MSFT.
    EXPECT_EQ((*reply)["symbol_count"], 2);
    EXPECT_EQ(parquet_files(data_dir(), "AAPL"), 1u);
    EXPECT_EQ(parquet_files(data_dir(), "MSFT"), 1u);
    const auto skipped = logs.with_template(SKIP_LINE);
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].level, lib::log::Level::warning);
    // The positions listed "BRK B" first, but symbols come sorted, and '.' sorts before 'B'.
    EXPECT_EQ(skipped[0].message, "Scheduled update skips a symbol that is not a plain ticker (" + std::string(RULE) +
                                      ") | symbol='../x'");
    EXPECT_EQ(skipped[1].message, "Scheduled update skips a symbol that is not a plain ticker (" + std::string(RULE) +
                                      ") | symbol='BRK B'");

    // Nothing left to fetch: the refusal a caller would get, and still every symbol named.
    logs.clear();
    store->positions = {position_of("BRK B")};
    const std::optional<Reply> refused = loop.run(service->run_scheduled_update());
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ((*refused)["error_type"], "INVALID_SYMBOLS");
    // The warning for the skipped symbol is written even though the pass ends in a refusal.
    EXPECT_EQ(logs.with_template(SKIP_LINE).size(), 1u);
    EXPECT_TRUE(logs.with_template(FETCH_LINE).empty());

    // A caller's own request keeps its refusal of the whole list.
    EXPECT_EQ(fetch(SymbolList{"AAPL", "BRK B"})["error_type"], "INVALID_SYMBOLS");

    // Every symbol failing answers the fetch failure with the symbols, for the caller to report.
    store->positions = {position_of("AAPL"), position_of("MSFT")};
    // The session now has no chains for either symbol, so both are accepted as tickers and fail in
    // the fetch itself.
    session->settings().symbols_without_chains = {"AAPL", "MSFT"};
    const std::optional<Reply> failed = loop.run(service->run_scheduled_update());
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ((*failed)["error_type"], "FETCH_FAILED");
    EXPECT_EQ((*failed)["missing_symbols"], Reply::array({"AAPL", "MSFT"}));

    // No symbols at all: nothing to report.
    store->positions.clear();
    // An empty optional means there was nothing to do, which a caller can tell apart from the
    // failure replies above.
    EXPECT_FALSE(loop.run(service->run_scheduled_update()).has_value());
}

}  // namespace
}  // namespace quillon::services
