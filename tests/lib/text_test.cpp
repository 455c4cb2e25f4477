/*
 * Checks how numbers, times and stored values are turned into text. Most tests run a table of
 * inputs and expected texts through one formatting function and print the row that fails. The time
 * tests pin the edges: flooring before 1970, the first and last instants that can be written, and
 * the refusal of those outside. The later tests cover template fields and the cutting of echoed
 * text, up to its use in a conversion error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/clock.hpp"
#include "lib/errors.hpp"
#include "lib/text.hpp"

using namespace quillon::lib;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// The rows fix where the exponent form takes over: 0.0001 and 1e15 are written out, 1e-05 and 1e16
// are not. An exponent has at least two digits, a whole number keeps its ".0", and minus zero
// keeps its sign.
TEST(TextForms, FloatRepr) {
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {450.0, "450.0"},      {0.1, "0.1"},         {1e-05, "1e-05"},    {0.0001, "0.0001"},
        {1e16, "1e+16"},       {1.5e16, "1.5e+16"},  {1e15, "1000000000000000.0"},
        {-2.5, "-2.5"},        {0.0, "0.0"},         {-0.0, "-0.0"},      {NaN, "nan"},
        {Inf, "inf"},          {-Inf, "-inf"},       {101.25, "101.25"},  {1.0 / 3, "0.3333333333333333"},
        {123456789.125, "123456789.125"}, {2.5e-10, "2.5e-10"}, {1e100, "1e+100"},
        {-1.25e-7, "-1.25e-07"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.00012345, "0.00012345"}, {12.0, "12.0"}, {-9999999999999998.0, "-9999999999999998.0"},
    };
    // The comparison is between texts, so the NaN row can pass although NaN equals nothing as a
    // number.
    for (const auto& c : cases) EXPECT_EQ(repr_float(c.v), c.want) << c.want;
}

TEST(TextForms, FixedAndPercent) {
    EXPECT_EQ(format_fixed(2.005, 2), "2.00");  // binary value just below 2.005
    EXPECT_EQ(format_fixed(1234.5, 2), "1234.50");
    EXPECT_EQ(format_fixed(NaN, 2), "nan");
    EXPECT_EQ(format_percent(0.1234, 2), "12.34%");
    // The percent sign is added even when there is no number to scale.
    EXPECT_EQ(format_percent(NaN, 2), "nan%");
    EXPECT_EQ(format_percent(-0.5, 1), "-50.0%");
}

TEST(TextForms, Iso8601) {
    DateTime naive = make_datetime(2025, 1, 17);
    EXPECT_EQ(iso8601(naive), "2025-01-17T00:00:00");
    // to_utc() marks the time as UTC without moving its clock: midnight stays midnight and only
    // the offset is added to the text.
    EXPECT_EQ(iso8601(naive.to_utc()), "2025-01-17T00:00:00+00:00");
    DateTime with_us = make_datetime(2025, 1, 17, 9, 30, 5, 120);
    // 120 microseconds are padded to six digits, and the second argument replaces the "T" between
    // date and time.
    EXPECT_EQ(iso8601(with_us.to_utc(), ' '), "2025-01-17 09:30:05.000120+00:00");
    // The same instant shown at UTC-8.
    DateTime la{make_datetime(2025, 1, 17, 8).us, true, -8 * 3600};
    // The field us holds the UTC instant and the offset is applied on writing: 08:00 less 8 hours
    // gives midnight.
    EXPECT_EQ(iso8601(la), "2025-01-17T00:00:00-08:00");
    EXPECT_EQ(iso8601(make_date(1969, 12, 31)), "1969-12-31");
    EXPECT_EQ(iso8601(make_datetime(1969, 12, 31, 23, 59, 59)), "1969-12-31T23:59:59");
}

// Days and seconds are floored: an instant before 1970 on a day's or second's boundary
// belongs to that day and second, one a microsecond earlier to the one before.
TEST(TextForms, FormatTimeBefore1970) {
    // The second row is -86,400,000,001 microseconds. Divided by a day and cut toward zero it
    // would give day -1, December 31; floored it gives day -2, December 30.
    const std::pair<DateTime, const char*> cases[] = {
        {make_datetime(1969, 12, 31), "1969-12-31 00:00:00"},
        {make_datetime(1969, 12, 31, 0, 0, 0, -1), "1969-12-30 23:59:59"},
        {make_datetime(1969, 12, 31, 23, 59, 59, 999'999), "1969-12-31 23:59:59"},
        {make_datetime(1900, 3, 1, 12), "1900-03-01 12:00:00"},
        {make_datetime(1, 1, 1), "0001-01-01 00:00:00"},
        {make_datetime(1970, 1, 1), "1970-01-01 00:00:00"},
    };
    for (const auto& [t, text] : cases) {
        EXPECT_EQ(format_time(t, "%Y-%m-%d %H:%M:%S"), text) << t.us;
        EXPECT_EQ(format_time(t.to_utc(), "%Y-%m-%d %H:%M:%S"), text) << t.us;
    }
}

// Text is written for the years 1 to 9999 only: a stored or read value outside them (any
// 64-bit count of microseconds may be found in another program's file) is refused, never
// written as a broken date, and its arithmetic overflows nothing.
TEST(TextForms, Iso8601OnlyWithinTheWrittenYears) {
    // One hour in microseconds, to match the offset of 3,600 seconds used in the rows below.
    const std::int64_t hour = 3'600 * US_PER_SECOND;
    const std::pair<DateTime, const char*> written[] = {
        {DateTime::utc(MIN_WRITTEN_US), "0001-01-01T00:00:00+00:00"},
        {DateTime::utc(MAX_WRITTEN_US), "9999-12-31T23:59:59.999999+00:00"},
        {DateTime::naive(MIN_WRITTEN_US), "0001-01-01T00:00:00"},
        // The wall clock counts: an instant in year 0 shown an hour ahead is in year 1.
        {DateTime{MIN_WRITTEN_US - hour, true, 3'600}, "0001-01-01T00:00:00+01:00"},
    };
    for (const auto& [t, text] : written) EXPECT_EQ(iso8601(t), text);
    // The rows at the 64-bit extremes carry offsets that would overflow if simply added.
    // MAX_WRITTEN_US is itself writable, but shown an hour ahead its clock reads year 10000, so
    // the shifted time has to be range-checked, not just the instant.
    const DateTime refused[] = {
        DateTime::utc(std::numeric_limits<std::int64_t>::min()),
        DateTime::utc(std::numeric_limits<std::int64_t>::max()),
        DateTime::naive(MIN_WRITTEN_US - 1),
        DateTime::utc(MAX_WRITTEN_US + 1),
        DateTime{MAX_WRITTEN_US, true, 3'600},
        DateTime{MIN_WRITTEN_US, true, -3'600},
        DateTime{std::numeric_limits<std::int64_t>::max(), true, 3'600},
        DateTime{std::numeric_limits<std::int64_t>::min(), true, -3'600},
    };
    // Each way of writing a time must refuse by itself, whatever the format asked for.
    for (const DateTime& t : refused) {
        EXPECT_THROW(iso8601(t), ValueError) << t.us << " at " << t.offset_s;
        EXPECT_THROW(to_str(Value(t)), ValueError) << t.us;
        EXPECT_THROW(format_time(t, "%Y%m%d_%H%M%S"), ValueError) << t.us;
    }
    EXPECT_EQ(iso8601(Date{MIN_WRITTEN_DAYS}), "0001-01-01");
    EXPECT_EQ(iso8601(Date{MAX_WRITTEN_DAYS}), "9999-12-31");
    // One day past each end, then the 32-bit extremes, where careless day arithmetic would
    // overflow.
    for (const std::int32_t days : {MIN_WRITTEN_DAYS - 1, MAX_WRITTEN_DAYS + 1,
                                    std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}) {
        EXPECT_THROW(iso8601(Date{days}), ValueError) << days;
    }
}

// A default Value is the missing one and prints "nan", unlike none(), which prints "None". A
// date-time takes a blank here where iso8601 puts "T" by default.
TEST(TextForms, StrOfValues) {
    struct Case {
        Value v;
        const char* want;
    } cases[] = {
        {Value::none(), "None"}, {Value(true), "True"}, {Value(false), "False"}, {Value(99), "99"},
        {Value(99.0), "99.0"},   {Value("AAPL"), "AAPL"}, {Value(), "nan"},     {Value(NaN), "nan"},
        {Value(make_datetime(2025, 3, 3, 14).to_utc()), "2025-03-03 14:00:00+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_str(c.v), c.want) << c.want;
    // The inner quote is escaped; the outer quotes do not change to double ones to avoid it.
    EXPECT_EQ(to_repr(Value("it's")), "'it\\'s'");
}

TEST(TextForms, Templates) {
    std::vector<std::pair<std::string, Value>> fields = {
        {"symbol", Value("AAPL")}, {"price", Value(101.5)}, {"pct", Value(0.256)}, {"n", Value(1234567)}};
    EXPECT_EQ(render_template("Fetched {symbol} at {price}", fields), "Fetched AAPL at 101.5");
    EXPECT_EQ(render_template("{price:.2f} {pct:.1%} {n:,}", fields), "101.50 25.6% 1,234,567");
    // Doubled braces come out single, and a field with no value stays in the text as it was
    // written.
    EXPECT_EQ(render_template("{{literal}} {unknown}", fields), "{literal} {unknown}");
    // A number format on a text value is ignored and the text goes in whole.
    EXPECT_EQ(render_template("{symbol:.2f}", fields), "AAPL");
    fields.push_back({"expiry", Value(make_datetime(2027, 1, 15).to_utc())});
    // The same field follows its date pattern where one is given and falls back to the plain text
    // form where none is.
    EXPECT_EQ(render_template("expiry={expiry:%Y-%m-%d} at {expiry}", fields),
              "expiry=2027-01-15 at 2027-01-15 00:00:00+00:00");
}

TEST(TextForms, EchoesOfStoredValuesAreCut) {
    const std::string forty(ECHO_MAX_CHARS, 'a');
    const std::string e_acute = "\u00e9";  // two bytes in UTF-8
    auto four_bytes = [](std::size_t n) {  // U+1F600, four bytes in UTF-8
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += "\U0001F600";
        return out;
    };
    struct Case {
        std::string text, want;
    };
    // Both limits are exercised. A text of ECHO_MAX_CHARS four-byte characters must pass uncut, so
    // ECHO_MAX_BYTES has to be at least four times ECHO_MAX_CHARS. The bytes 0x80 and 0xBF only
    // continue a character in UTF-8, so the byte limit alone stops those rows.
    const std::vector<Case> cases = {
        {"", ""},
        {"2025-13-45", "2025-13-45"},
        {forty, forty},
        {forty + "b", forty + "\u2026"},
        {std::string(1'000'000, 'z'), std::string(ECHO_MAX_CHARS, 'z') + "\u2026"},
        // Counted and cut by characters, never inside one.
        {forty.substr(1) + e_acute + e_acute, forty.substr(1) + e_acute + "\u2026"},
        {four_bytes(ECHO_MAX_CHARS), four_bytes(ECHO_MAX_CHARS)},
        {four_bytes(ECHO_MAX_CHARS + 1), four_bytes(ECHO_MAX_CHARS) + "\u2026"},
        // Bytes that are no UTF-8 count as no character: cut by bytes as well.
        {std::string(5'000'000, '\x80'), std::string(ECHO_MAX_BYTES, '\x80') + "\u2026"},
        {"x" + std::string(60'000, '\xBF'), "x" + std::string(ECHO_MAX_BYTES - 1, '\xBF') + "\u2026"},
    };
    for (const auto& c : cases) {
        const std::string got = echo_cut(c.text);  // compared whole, printed by its start
        // EXPECT_EQ would print both strings on a failure, which may be megabytes if the cut is
        // lost.
        EXPECT_TRUE(got == c.want) << c.text.substr(0, 60) << " gave " << got.size() << " bytes: " << got.substr(0, 60);
    }
    // The echoes of a stored value in conversion errors go through it.
    try {
        // The final "x" makes the long run of digits unreadable as a number, so the call has to
        // throw.
        to_float(Value(std::string(100'000, '9') + "x"));
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "could not convert string to float: '" + std::string(ECHO_MAX_CHARS, '9') +
                                             "\u2026'");
    }
}

}  // namespace
