#pragma once
// Injectable "now" and the time-zone conversions the system needs (UTC inside,
// "America/Los_Angeles" for the daily history), through the OS time-zone database.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/value.hpp"

namespace quillon::lib {

class Clock {
public:
    virtual ~Clock() = default;
    // Current time as an aware UTC date-time.
    virtual DateTime now_utc() const = 0;
};

class SystemClock final : public Clock {
public:
    DateTime now_utc() const override;
};

// A clock that stands still until told to move; for tests and the simulated session.
class ManualClock final : public Clock {
public:
    explicit ManualClock(DateTime start) : now_(start.to_utc()) {}
    DateTime now_utc() const override { return now_; }
    void set(DateTime t) { now_ = t.to_utc(); }
    void advance_us(std::int64_t us) { now_.us += us; }

private:
    DateTime now_;
};

// The process-wide clock (system clock unless a test swaps it).
const Clock& default_clock();
std::shared_ptr<const Clock> default_clock_ptr();

constexpr std::int64_t US_PER_SECOND = 1'000'000;
constexpr std::int64_t US_PER_DAY = 86'400 * US_PER_SECOND;

// The dates and times the program writes: the years 1 to 9999, whose ISO-8601 text has a
// four-digit year. Nothing outside them is turned into text.
constexpr std::int32_t MIN_WRITTEN_DAYS = -719'162;   // 0001-01-01
constexpr std::int32_t MAX_WRITTEN_DAYS = 2'932'896;  // 9999-12-31
constexpr std::int64_t MIN_WRITTEN_US = std::int64_t{MIN_WRITTEN_DAYS} * US_PER_DAY;
constexpr std::int64_t MAX_WRITTEN_US = (std::int64_t{MAX_WRITTEN_DAYS} + 1) * US_PER_DAY - 1;
// The value's wall-clock microseconds (in its own offset), or nullopt when that reading lies
// outside the written years.
std::optional<std::int64_t> written_wall_us(const DateTime& t);

// Calendar helpers.
Date make_date(int year, unsigned month, unsigned day);
void civil_from_date(Date d, int& year, unsigned& month, unsigned& day);
unsigned weekday(Date d);  // 0 = Sunday ... 6 = Saturday
Date date_of(const DateTime& t);  // the calendar date of the value's wall clock
DateTime make_datetime(int year, unsigned month, unsigned day, unsigned h = 0, unsigned m = 0,
                       unsigned s = 0, std::int64_t us = 0);  // naive

// Converts an instant into the named IANA zone (aware, with that zone's offset at the time).
// Unknown zone: RuntimeError from the time-zone database.
DateTime to_zone(const DateTime& t, std::string_view zone);
// Naive values are taken as UTC; aware ones are converted.
DateTime as_utc(const DateTime& t);
// A naive wall-clock reading in the named IANA zone as an aware UTC date-time. A reading
// that occurs twice (the autumn change) is the earlier instant; one that does not occur
// (the spring gap) is the instant of the change. Unknown zone: RuntimeError.
DateTime from_zone(const DateTime& wall, std::string_view zone);

// "%Y%m%d" as the host runtime's parser reads it: a four-digit year, then a month and a
// day of one or two digits each (so "2025011" and "20250101" both parse), the whole text,
// a real date; nullopt otherwise.
std::optional<Date> parse_yyyymmdd(std::string_view text);

// strftime-like formatting of the value's wall clock: %Y %m %d %H %M %S and %%. ValueError
// for a value outside the written years.
std::string format_time(const DateTime& t, std::string_view pattern);

}  // namespace quillon::lib
