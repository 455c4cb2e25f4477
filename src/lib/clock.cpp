/*
 * Converts between microsecond counts from 1970, day counts, calendar fields and text, with the
 * date library doing the calendar and zone work. An aware value keeps its UTC instant in us and
 * its zone only as offset_s, so changing zone leaves us alone, and the offset is added when a
 * wall-clock reading is needed. A naive value's us is the wall reading itself. Splitting into days
 * and seconds goes through floor_div, so that times before 1970 land on the right day.
 */
#include "lib/clock.hpp"

#include <chrono>
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "lib/errors.hpp"

namespace quillon::lib {

namespace {

using sys_us = std::chrono::sys_time<std::chrono::microseconds>;

// b > 0; no negation, so INT64_MIN divides too.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // Division truncates toward zero, so a negative remainder means the quotient is one too high:
    // -1 / US_PER_DAY gives 0 with remainder -1, and the result is -1.
    const std::int64_t q = a / b;
    return a % b < 0 ? q - 1 : q;
}

}  // namespace

DateTime SystemClock::now_utc() const {
    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    return DateTime::utc(now.time_since_epoch().count());
}

std::shared_ptr<const Clock> default_clock_ptr() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

// The static pointer in default_clock_ptr keeps the clock alive after the temporary copy here is
// gone, so the reference stays valid.
const Clock& default_clock() { return *default_clock_ptr(); }

Date make_date(int year, unsigned month, unsigned day) {
    // The fields are not tested with ok() as parse_yyyymmdd does, so the caller passes a real
    // date. 1970-01-01 gives 0, 2000-01-01 gives 10957.
    auto days = date::sys_days(date::year(year) / date::month(month) / date::day(day));
    return Date{static_cast<std::int32_t>(days.time_since_epoch().count())};
}

void civil_from_date(Date d, int& year, unsigned& month, unsigned& day) {
    date::year_month_day ymd{date::sys_days(date::days(d.days))};
    year = static_cast<int>(ymd.year());
    month = static_cast<unsigned>(ymd.month());
    day = static_cast<unsigned>(ymd.day());
}

unsigned weekday(Date d) { return date::weekday(date::sys_days(date::days(d.days))).c_encoding(); }

Date date_of(const DateTime& t) {
    std::int64_t local = t.aware ? t.local_us() : t.us;
    return Date{static_cast<std::int32_t>(floor_div(local, US_PER_DAY))};
}

DateTime make_datetime(int year, unsigned month, unsigned day, unsigned h, unsigned m, unsigned s,
                       std::int64_t us) {
    std::int64_t days = make_date(year, month, day).days;
    // Nothing is range-checked or wrapped: h = 24 simply yields midnight of the next day.
    return DateTime::naive(days * US_PER_DAY + (std::int64_t{h} * 3600 + m * 60 + s) * US_PER_SECOND + us);
}

DateTime to_zone(const DateTime& t, std::string_view zone) {
    const DateTime utc = as_utc(t);
    const date::time_zone* tz = date::locate_zone(zone);
    // Floor, not a truncating cast: half a second before 1970 belongs to second -1, not 0.
    auto secs = std::chrono::floor<std::chrono::seconds>(sys_us(std::chrono::microseconds(utc.us)));
    auto info = tz->get_info(secs);
    return DateTime{utc.us, true, static_cast<std::int32_t>(info.offset.count())};
}

// Only the label changes: us is already the UTC instant of an aware value, and a naive one is read
// as UTC.
DateTime as_utc(const DateTime& t) { return DateTime::utc(t.us); }

DateTime from_zone(const DateTime& wall, std::string_view zone) {
    const date::time_zone* tz = date::locate_zone(zone);
    const date::local_time<std::chrono::microseconds> local{std::chrono::microseconds(wall.us)};
    // Without a choose argument to_sys throws for readings that occur twice or not at all. With
    // it, 02:30 on the day Los Angeles skips from 02:00 to 03:00 becomes 10:00 UTC, the instant of
    // the change.
    const auto utc = tz->to_sys(local, date::choose::earliest);
    return DateTime::utc(utc.time_since_epoch().count());
}

std::optional<Date> parse_yyyymmdd(std::string_view s) {
    // Same alternatives, in the same order, as the host runtime's "%Y%m%d" parser: a four-digit
    // year, a month of one or two digits, a day of one or two digits; the whole text must match.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Six characters are the shortest match: the year, one month digit and one day digit. The size
    // test comes first so that the indexing stays in range.
    if (s.size() < 6 || !digit(s[0]) || !digit(s[1]) || !digit(s[2]) || !digit(s[3])) return std::nullopt;
    const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    std::string_view rest = s.substr(4);

    // Lists the possible month readings, two digits before one, since the first that leaves a
    // valid day wins. "12" offers 12 and then 1; "01" offers only 1.
    auto month_options = [&](std::string_view r) {
        std::vector<std::pair<unsigned, std::size_t>> out;  // value, length
        if (r.size() >= 2 && r[0] == '1' && r[1] >= '0' && r[1] <= '2') out.push_back({10u + (r[1] - '0'), 2});
        if (r.size() >= 2 && r[0] == '0' && r[1] >= '1' && r[1] <= '9') out.push_back({unsigned(r[1] - '0'), 2});
        if (r.size() >= 1 && r[0] >= '1' && r[0] <= '9') out.push_back({unsigned(r[0] - '0'), 1});
        return out;
    };
    // The day must use up all of the remaining text, which is how trailing characters get refused.
    // A space may stand in for the leading zero.
    auto day_full = [&](std::string_view r) -> std::optional<unsigned> {
        if (r.size() == 2 && r[0] == '3' && (r[1] == '0' || r[1] == '1')) return 30u + (r[1] - '0');
        if (r.size() == 2 && (r[0] == '1' || r[0] == '2') && digit(r[1])) return unsigned((r[0] - '0') * 10 + (r[1] - '0'));
        if (r.size() == 2 && r[0] == '0' && r[1] >= '1' && r[1] <= '9') return unsigned(r[1] - '0');
        if (r.size() == 1 && r[0] >= '1' && r[0] <= '9') return unsigned(r[0] - '0');
        if (r.size() == 2 && r[0] == ' ' && r[1] >= '1' && r[1] <= '9') return unsigned(r[1] - '0');
        return std::nullopt;
    };
    // "2025111" is read as month 11, day 1. For "202511" month 11 leaves no day, so the loop falls
    // back to month 1, day 1.
    for (auto [month, len] : month_options(rest)) {
        if (auto day = day_full(rest.substr(len))) {
            date::year_month_day ymd{date::year(year), date::month(month), date::day(*day)};
            // The first reading that matches is final: "20250231" matches as February 31 and is
            // refused here.
            if (!ymd.ok()) return std::nullopt;  // "day is out of range for month"
            return Date{static_cast<std::int32_t>(date::sys_days(ymd).time_since_epoch().count())};
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> written_wall_us(const DateTime& t) {
    std::int64_t local = t.us;
    // The sum is checked because signed overflow is undefined for instants near the ends of the
    // 64-bit range.
    if (t.aware && __builtin_add_overflow(t.us, std::int64_t{t.offset_s} * US_PER_SECOND, &local)) return std::nullopt;
    // The limits apply to the wall reading, not the instant: 0001-01-01 00:00 UTC at an offset of
    // -8 hours falls in the year before and is refused.
    if (local < MIN_WRITTEN_US || local > MAX_WRITTEN_US) return std::nullopt;
    return local;
}

std::string format_time(const DateTime& t, std::string_view pattern) {
    const auto wall = written_wall_us(t);
    if (!wall) throw ValueError("date-time outside the years 1 to 9999");
    const std::int64_t local = *wall;
    std::int64_t days = floor_div(local, US_PER_DAY);
    // The remainder is within 0 to US_PER_DAY - 1 even before 1970: local = -1 gives day -1 and
    // second 86399, which is 23:59:59. Fractions of a second are dropped.
    std::int64_t secs = floor_div(local - days * US_PER_DAY, US_PER_SECOND);
    int y;
    unsigned mo, d;
    civil_from_date(Date{static_cast<std::int32_t>(days)}, y, mo, d);
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A lone % at the end of the pattern is copied as text, which also keeps the ++i below in
        // range.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out.push_back(pattern[i]);
            continue;
        }
        switch (pattern[++i]) {
            case 'Y': out += fmt::format("{:04d}", y); break;
            case 'm': out += fmt::format("{:02d}", mo); break;
            case 'd': out += fmt::format("{:02d}", d); break;
            case 'H': out += fmt::format("{:02d}", secs / 3600); break;
            case 'M': out += fmt::format("{:02d}", (secs / 60) % 60); break;
            case 'S': out += fmt::format("{:02d}", secs % 60); break;
            case '%': out.push_back('%'); break;
            // An unknown letter keeps its percent sign, so "%j" comes out as "%j".
            default: out.push_back('%'); out.push_back(pattern[i]); break;
        }
    }
    return out;
}

}  // namespace quillon::lib
