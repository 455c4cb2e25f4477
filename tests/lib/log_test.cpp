/*
 * Follows log entries from a Logger call to the two places they go: CaptureSink objects, which
 * record level, template, fields and exception text, and the output sink, which prints lines
 * filtered by a level. OutputCapture puts a string stream in place of the output sink so that
 * tests can read what was printed. Helpers build nested exceptions to check how causes are listed,
 * left out when already quoted, and escaped. The output sink and its level are shared by the whole
 * process, so tests that change them put them back.
 */
#include "lib/log.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "lib/errors.hpp"
#include "lib/text.hpp"

namespace quillon::lib::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Routes the stderr output into a string for the test's duration and restores the level.
class OutputCapture {
public:
    // The sink keeps a reference to out_, and set_output_sink hands back the sink it replaces,
    // which is kept for the destructor.
    OutputCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        previous_ = set_output_sink(sink_);
        level_ = level();
    }
    // The body runs before the members are destroyed, so logging has left out_ while the stream
    // still exists.
    ~OutputCapture() {
        set_output_sink(previous_);
        set_level(level_);
    }
    // Reads the stream without the sink's lock, so no other thread may be logging at that moment.
    std::string text() const { return out_.str(); }

private:
    // Must stay declared ahead of sink_: members are built in declaration order and destroyed in
    // reverse, so the stream outlives this object's hold on the sink.
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::sink> sink_;
    std::shared_ptr<spdlog::sinks::sink> previous_;
    // Level in force at construction; a test may call set_level freely while the capture lives.
    Level level_;
};

// `outer` thrown with `inner` as its cause.
template <class Outer, class Inner>
std::exception_ptr caused_by(const Outer& outer, const Inner& inner) {
    // throw_with_nested stores the exception being handled at that point, so `inner` has to be in
    // flight when `outer` is thrown. The result derives from both Outer and std::nested_exception.
    try {
        try {
            throw inner;
        } catch (...) {
            std::throw_with_nested(outer);
        }
    } catch (...) {
        return std::current_exception();
    }
    // Not reached, since the block above throws on each path; it gives the function a return value
    // at its end.
    return nullptr;
}

// Builds a chain of three from the inside out: the refused connection is the root, and the
// ValueError is what a handler would see first.
std::exception_ptr nested_failure() {
    try {
        try {
            try {
                throw std::runtime_error("connection refused");
            } catch (...) {
                std::throw_with_nested(RuntimeError("request timed out"));
            }
        } catch (...) {
            std::throw_with_nested(ValueError("Failed to fetch chain"));
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(DescribeException, ListsEveryNestedCause) {
    struct Case {
        const char* label;
        std::exception_ptr error;
        std::string expected;
    };
    // An int has no what(), so its place in the chain can only be named in general terms.
    std::exception_ptr unknown_cause;
    try {
        try {
            throw 42;
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (...) {
        unknown_cause = std::current_exception();
    }
    // A wrapper that gives its cause a kind of its own and repeats the text.
    std::exception_ptr repeated;
    // The chain holds three errors, but the RuntimeError has the same text as the ValueError it
    // wraps. The expected description has two lines: the shared text once, then "disk gone".
    try {
        try {
            try {
                throw std::runtime_error("disk gone");
            } catch (...) {
                std::throw_with_nested(ValueError("Positions file has no underlying column: p.csv"));
            }
        } catch (const std::exception& e) {
            std::throw_with_nested(RuntimeError(e.what()));
        }
    } catch (...) {
        repeated = std::current_exception();
    }
    // A null pointer describes to an empty string, and a thrown int reads the same whether it is
    // the error itself or a cause.
    const Case cases[] = {
        {"null", nullptr, ""},
        {"plain", std::make_exception_ptr(KeyError("strike")), "strike"},
        {"two causes", nested_failure(),
         "Failed to fetch chain\ncaused by: request timed out\ncaused by: connection refused"},
        {"non-std cause", unknown_cause, "outer\ncaused by: unknown exception"},
        {"non-std error", std::make_exception_ptr(7), "unknown exception"},
        {"a cause repeating its wrapper", repeated,
         "Positions file has no underlying column: p.csv\ncaused by: disk gone"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_exception(c.error), c.expected) << c.label;
}

TEST(Logger, CaptureRecordsEveryLevelWithTemplateFieldsAndRenderedMessage) {
    CaptureSink capture;
    const Logger log = get("quillon.core.chainharvest");
    // The .2f is applied on rendering: 450.0 prints as 450.00, while the recorded field keeps the
    // number.
    const std::string tmpl = "Saved option contract | symbol={symbol} strike={strike:.2f} type={type}";
    const Fields fields = {{"symbol", "SPY"}, {"strike", 450.0}, {"type", "C"}};

    log.debug(tmpl, fields);
    log.info(tmpl, fields);
    log.warning(tmpl, fields);
    log.error(tmpl, fields);

    const auto entries = capture.entries();
    // Stops the test here if the count is off, since the loop below indexes four entries.
    ASSERT_EQ(entries.size(), 4u);
    const Level levels[] = {Level::debug, Level::info, Level::warning, Level::error};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(level_name(levels[i]));
        EXPECT_EQ(entries[i].level, levels[i]);
        EXPECT_EQ(entries[i].logger, "quillon.core.chainharvest");
        EXPECT_EQ(entries[i].tmpl, tmpl);
        EXPECT_EQ(entries[i].fields, fields);
        // Rendering belongs to render_template; the logger must hand it the same inputs.
        EXPECT_EQ(entries[i].message, render_template(tmpl, fields));
        EXPECT_EQ(entries[i].exception, "");
    }
    // A literal check as well, because the comparison with render_template would also hold if both
    // were wrong in the same way.
    EXPECT_EQ(entries[1].message, "Saved option contract | symbol=SPY strike=450.00 type=C");
}

TEST(Logger, CaptureFiltersAndClears) {
    CaptureSink capture;
    const Logger log = get("quillon.test");
    log.info("Saved option snapshot to {path}", {{"path", "/tmp/a.parquet"}});
    log.warning("Failed to fetch data for {symbol}: {error}", {{"symbol", "QQQ"}, {"error", "x"}});
    log.info("Saved option snapshot to {path}", {{"path", "/tmp/b.parquet"}});

    // Matching is on the unrendered template, so two entries with different paths are both found.
    const auto saved = capture.with_template("Saved option snapshot to {path}");
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].message, "Saved option snapshot to /tmp/a.parquet");
    EXPECT_EQ(saved[1].message, "Saved option snapshot to /tmp/b.parquet");
    EXPECT_EQ(capture.at_level(Level::warning).size(), 1u);

    // Clearing drops the entries but leaves the sink registered, so the next call is recorded as
    // the first.
    capture.clear();
    EXPECT_TRUE(capture.entries().empty());
    log.info("after");
    EXPECT_EQ(capture.entries().size(), 1u);
}

TEST(Logger, ControlCharactersInValuesCannotForgeLines) {
    CaptureSink capture;
    const Logger log = get("quillon.test");
    // The value tries to end the line, start one that looks like a genuine entry, and then send a
    // carriage return and a terminal sequence.
    const std::string forged = "AAPL\n2026-01-01 00:00:00.000 error quillon: forged\r\x1b[2J";
    log.error("Failed to fetch data for {symbol}: {error}", {{"symbol", forged}, {"error", "tab\there"}});
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    // The rendered message holds a backslash and a letter in place of each control character, so
    // the entry stays on one line. The tab in the second field is treated likewise.
    EXPECT_EQ(entries[0].message,
              "Failed to fetch data for AAPL\\n2026-01-01 00:00:00.000 error quillon: forged\\r\\x1b[2J: tab\\there");
    EXPECT_EQ(entries[0].fields[0].second, Value(forged));  // the value itself is kept as given
}

TEST(Logger, EverySinkAliveSeesTheEntryAndADeadOneNoLonger) {
    CaptureSink outer;
    {
        // A sink is registered for as long as it lives: both see "one", and after this scope only
        // `outer` is left to see "two".
        CaptureSink inner;
        get("a").info("one");
        EXPECT_EQ(inner.entries().size(), 1u);
    }
    get("a").info("two");
    EXPECT_EQ(outer.entries().size(), 2u);
}

TEST(Logger, AttachedExceptionIsRecordedAndPrintedIndentedBelowTheLine) {
    OutputCapture out;
    CaptureSink capture;
    get("quillon.core.chainharvest")
        .error_exc("Failed to fetch data for {symbol}: {error}", {{"symbol", "SPY"}, {"error", "timeout"}},
                   nested_failure());
    get("quillon.core.chainharvest").warning_exc("Retrying {symbol}", {{"symbol", "SPY"}}, nullptr);

    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, Level::error);
    // The expected text comes from a second chain built the same way; what is recorded is the
    // description, not the exception object.
    EXPECT_EQ(entries[0].exception, describe_exception(nested_failure()));
    EXPECT_EQ(entries[1].level, Level::warning);
    // A null exception is accepted and leaves the entry as a plain one, with no text attached.
    EXPECT_EQ(entries[1].exception, "");

    // The match starts at the logger name to leave out the time. Lines of the exception are
    // indented by four spaces, which sets them apart from entries.
    EXPECT_THAT(out.text(), HasSubstr("quillon.core.chainharvest: Failed to fetch data for SPY: timeout\n"
                                      "    Failed to fetch chain\n"
                                      "    caused by: request timed out\n"
                                      "    caused by: connection refused\n"));
    EXPECT_THAT(out.text(), HasSubstr("warning quillon.core.chainharvest: Retrying SPY\n"));
}

// A line that quotes its error ends with it; below it go only the causes.
TEST(Logger, AnErrorTheLineQuotesIsNotRepeatedBelowIt) {
    OutputCapture out;
    CaptureSink capture;
    const Logger log = get("quillon.core.chainharvest");
    // The {error} field equals the outermost text, so the line already ends with it and the two
    // causes alone follow.
    log.error_exc("Failed to fetch data for {symbol}: {error}", {{"symbol", "SPY"}, {"error", "Failed to fetch chain"}},
                  nested_failure());
    // Quoted and without a cause, this error leaves nothing to print below the line.
    log.error_exc("Failed to fetch data for {symbol}: {error}", {{"symbol", "QQQ"}, {"error", "open x: locked"}},
                  std::make_exception_ptr(RuntimeError("open x: locked")));
    // This template does not quote the error, so its text has to appear below.
    log.error_exc("Failed to load {symbol}", {{"symbol", "ZZ"}}, std::make_exception_ptr(RuntimeError("locked")));

    EXPECT_THAT(out.text(), HasSubstr("Failed to fetch data for SPY: Failed to fetch chain\n"
                                      "    caused by: request timed out\n"
                                      "    caused by: connection refused\n"));
    EXPECT_THAT(out.text(), HasSubstr("Failed to fetch data for QQQ: open x: locked\n"));
    // The four leading spaces tell a repeat below the line from the quote within it.
    EXPECT_EQ(out.text().find("    open x: locked"), std::string::npos);
    EXPECT_THAT(out.text(), HasSubstr("Failed to load ZZ\n    locked\n"));
    // What the log records keeps the whole chain.
    EXPECT_EQ(capture.entries()[1].exception, "open x: locked");
}

// A cause is always said, even when its text ends the line above it.
TEST(Logger, ACauseIsSaidEvenWhenTheLineAboveEndsWithIt) {
    OutputCapture out;
    const Logger log = get("quillon.host.database");
    // The outer text ends with the text of its cause. Leaving out whatever the line above ends
    // with would wrongly drop "locked" here.
    const std::exception_ptr nested = caused_by(RuntimeError("open x: locked"), RuntimeError("locked"));
    log.error_exc("Failed to load {symbol}", {{"symbol", "YY"}}, nested);
    // The outer error is quoted and left out, while its cause is still printed although the line
    // ends with the same word.
    log.error_exc("Failed to fetch data for {symbol}: {error}", {{"symbol", "QQ"}, {"error", "open x: locked"}}, nested);
    EXPECT_THAT(out.text(), HasSubstr("Failed to load YY\n    open x: locked\n    caused by: locked\n"));
    EXPECT_THAT(out.text(), HasSubstr("Failed to fetch data for QQ: open x: locked\n    caused by: locked\n"));
}

// An error or a cause that quotes a line break stays on its own line, so a value from outside
// forges no line below the entry; one the line already quotes is still not said again.
TEST(Logger, ControlCharactersInAnAttachedErrorAreEscapedOnItsLines) {
    OutputCapture out;
    const Logger log = get("quillon.core.chainharvest");
    // Both texts hold a line break, and the outer one also an escape character and a carriage
    // return, so each printed line has something to escape.
    const std::exception_ptr nested = caused_by(RuntimeError("Invalid symbol: 'ZZ\x1b[2J\rX'\nFAKE"),
                                                ValueError("Local data directory 'nodir\nFORGED line' does not exist"));
    log.error_exc("Failed to load {symbol}", {{"symbol", "ZZ"}}, nested);
    const std::string quoted = "Local data directory 'nodir\nFORGED line' does not exist";
    // The line shows the quoted text escaped, while the exception was given it raw. It must still
    // be recognised as the same text and not printed again.
    log.error_exc("Failed to load local data for {symbol}: {error}", {{"symbol", "AAPL"}, {"error", quoted}},
                  std::make_exception_ptr(ValueError(quoted)));
    const std::string text = out.text();
    EXPECT_THAT(text, HasSubstr("Failed to load ZZ\n    Invalid symbol: 'ZZ\\x1b[2J\\rX'\\nFAKE\n"
                                "    caused by: Local data directory 'nodir\\nFORGED line' does not exist\n"));
    EXPECT_THAT(text, HasSubstr("Failed to load local data for AAPL: Local data directory 'nodir\\nFORGED line' "
                                "does not exist\n"));
    EXPECT_THAT(text, Not(HasSubstr("\x1b")));
    EXPECT_THAT(text, Not(HasSubstr("\nFAKE")));
    EXPECT_THAT(text, Not(HasSubstr("\nFORGED")));
    // The first entry takes three lines (message, error, cause) and the second takes one; a raw
    // break anywhere would raise the count above 4.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

// what() is a C string: an error whose text holds a NUL (a column's name from a file) keeps it
// as \x00, as logs show stored text, and all that follows it.
TEST(Logger, AnErrorsTextGoesOnPastANul) {
    using namespace std::string_literals;
    OutputCapture out;
    // The s suffix keeps the whole length; built from a plain literal, the string would end at
    // "bid". The \0 escape stops before the "a", which is no octal digit.
    const std::string text = "column bid\0ask (rows) would take it to 5 bytes"s;
    // Reading what() as a C string would stop at a raw NUL, so the error must already hold the
    // four characters \x00 in its place.
    EXPECT_EQ(std::string(ValueError(text).what()), "column bid\\x00ask (rows) would take it to 5 bytes");
    get("quillon.test").error_exc("Failed to load {symbol}", {{"symbol", "AAPL"}},
                                  std::make_exception_ptr(RuntimeError(text)));
    EXPECT_THAT(out.text(), HasSubstr("Failed to load AAPL\n    column bid\\x00ask (rows) would take it to 5 bytes\n"));
}

// Only printable UTF-8 reaches a terminal as it is: controls of both C0 and C1 and bytes that
// are no UTF-8 (stray, truncated, overlong, surrogate) become escapes.
TEST(EscapeControls, LeavesOnlyPrintableUtf8) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"AAPL", "AAPL"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
        {"\xc2\x9b" "2J", "\\u009b2J"},                   // U+009B, the one-byte CSI
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},  // C1 ends before U+00A0
        {"Z\xfcRICH", "Z\\xfcRICH"},                       // Latin-1, not UTF-8
        {"\x9b" "2J", "\\x9b2J"},                          // a bare continuation byte
        {"\xe2\x82", "\\xe2\\x82"},                         // a truncated sequence
        {"\xc0\xaf", "\\xc0\\xaf"},                         // an overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                 // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},         // past U+10FFFF
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\x88", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\x88"},  // é € 📈
    };
    for (const Case& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

// The same value holds a valid C1 control and 0xFF, a byte that never occurs in UTF-8, so both
// escape forms appear in one printed line.
TEST(Logger, C1ControlsAndInvalidBytesInValuesAreEscaped) {
    OutputCapture out;
    get("quillon.test").warning("Bad symbol {symbol}", {{"symbol", "ZZ\xc2\x9b" "2J\xff"}});
    EXPECT_THAT(out.text(), HasSubstr("Bad symbol ZZ\\u009b2J\\xff\n"));
    EXPECT_THAT(out.text(), Not(HasSubstr("\xc2\x9b")));
}

TEST(Logger, ThresholdFiltersOutputButNotCapture) {
    OutputCapture out;
    CaptureSink capture;
    // Taken before the level changes below: one Logger must follow each later set_level.
    const Logger log = get("quillon.test");

    set_level(Level::info);
    log.debug("debug line");
    log.info("info line");
    set_level(Level::error);
    log.warning("warning line");
    log.error("error line");
    set_level(Level::debug);
    log.debug("debug after lowering");

    const std::string text = out.text();
    // "debug after lowering" does not contain "debug line", so the message let through at the end
    // cannot disturb this check.
    EXPECT_THAT(text, Not(HasSubstr("debug line")));
    EXPECT_THAT(text, HasSubstr("info line"));
    EXPECT_THAT(text, Not(HasSubstr("warning line")));
    EXPECT_THAT(text, HasSubstr("error line"));
    EXPECT_THAT(text, HasSubstr("debug after lowering"));
    // Five calls were made, and the two kept from the output are captured as well.
    EXPECT_EQ(capture.entries().size(), 5u);
}

TEST(Logger, DefaultOutputIsStderrNeverStdout) {
    const Level before = level();
    // A stricter level left in force would hide the info line and make the check fail for the
    // wrong reason.
    set_level(Level::info);
    // These capture at the level of file descriptors, so they see output however it is written.
    // OutputCapture would not do here, as it replaces the very sink under test.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    get("quillon.app").info("Loaded {n} symbols", {{"n", 3}});
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // Put back before the expectations, once both streams have been released.
    set_level(before);

    EXPECT_EQ(out, "");
    EXPECT_THAT(err, HasSubstr("info quillon.app: Loaded 3 symbols\n"));
}

TEST(Logger, LogsFromManyThreadsWhileSinksComeAndGo) {
    CaptureSink capture;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([t] {
            const Logger log = get("worker");
            for (int i = 0; i < kPerThread; ++i) log.debug("item {t} {i}", {{"t", t}, {"i", i}});
        });
    }
    // Sinks registered and dropped concurrently must not disturb the others.
    threads.emplace_back([] {
        for (int i = 0; i < 100; ++i) {
            // Registered and dropped again on each round, while the workers are logging.
            CaptureSink transient;
            get("churn").debug("tick");
        }
    });
    // Joining first means that the logging calls have returned before entries are counted.
    for (auto& th : threads) th.join();

    const auto entries = capture.with_template("item {t} {i}");
    ASSERT_EQ(entries.size(), std::size_t{kThreads * kPerThread});
    // Each thread's entries keep their order.
    std::vector<std::int64_t> next(kThreads, 0);
    // Workers interleave freely, so order is checked per thread: next[t] is the item number due
    // from thread t. Once thread 2 has shown items 0 and 1, next[2] is 2.
    for (const Entry& e : entries) {
        const auto t = e.fields[0].second.as_int();
        EXPECT_EQ(e.fields[1].second.as_int(), next[t]++);
    }
    // `capture` lives through the whole churn, so it has each tick that a transient sink also saw.
    EXPECT_EQ(capture.with_template("tick").size(), 100u);
}

}  // namespace
}  // namespace quillon::lib::log
