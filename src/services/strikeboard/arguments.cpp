// Argument conversions of the strikeboard service and its reply helpers.
#include <cmath>
#include <limits>

#include "lib/clock.hpp"
#include "lib/errors.hpp"
#include "lib/text.hpp"
#include "services/strikeboard/internal.hpp"

namespace quillon::services::strikeboard_detail {

namespace {

[[noreturn]] void wrong_kind(std::string_view name, std::string_view wanted, const lib::Value& v) {
    throw lib::TypeError(std::string(name) + " must be " + std::string(wanted) + ", got " + lib::kind_name(v.kind()));
}

bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Fixed-width digits at `at`; nullopt when any is not a digit.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size() || !all_digits(s.substr(at, n))) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// "YYYY-MM-DD" naming a real day.
std::optional<lib::Date> parse_iso_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
    if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
    const lib::Date date = lib::make_date(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
    int yy;
    unsigned mm, dd;
    lib::civil_from_date(date, yy, mm, dd);  // 2025-02-30 would come back as March
    if (yy != *y || static_cast<int>(mm) != *m || static_cast<int>(dd) != *d) return std::nullopt;
    return date;
}

}  // namespace

const lib::log::Logger& logger() {
    static const lib::log::Logger l = lib::log::get("quillon.services.strikeboard");
    return l;
}

std::string text_arg(const lib::Value& v, std::string_view name) {
    if (!v.is_text()) wrong_kind(name, "text", v);
    return v.text();
}

std::optional<std::string> optional_text_arg(const lib::Value& v, std::string_view name) {
    if (v.is_none()) return std::nullopt;
    if (!v.is_text()) wrong_kind(name, "text or none", v);
    return v.text();
}

double number_arg(const lib::Value& v, std::string_view name) {
    if (!v.is_number() && !v.is_bool()) wrong_kind(name, "a number", v);
    return v.number();
}

std::optional<double> optional_number_arg(const lib::Value& v, std::string_view name) {
    if (v.is_none()) return std::nullopt;
    if (!v.is_number() && !v.is_bool()) wrong_kind(name, "a number or none", v);
    return v.number();
}

std::int64_t integer_arg(const lib::Value& v, std::string_view name) {
    if (v.is_int()) return v.as_int();
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    if (!v.is_double()) wrong_kind(name, "an integer", v);
    const double d = std::trunc(v.as_double_exact());
    if (std::isnan(d)) throw lib::ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw lib::ValueError("cannot convert float infinity to integer");
    // 2^63 is the first double beyond the int64 range.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        throw lib::ValueError(std::string(name) + " is out of range");
    return static_cast<std::int64_t>(d);
}

std::optional<Expiry> parse_expiry(const lib::Value& v) {
    if (v.is_date()) return Expiry{v.date(), lib::iso8601(v.date())};
    if (v.is_datetime()) return Expiry{lib::date_of(v.datetime()), lib::iso8601(v.datetime())};
    if (!v.is_text()) return std::nullopt;
    const std::string& t = v.text();
    std::optional<lib::Date> d;
    if (t.size() == 8 && all_digits(t)) d = lib::parse_yyyymmdd(t);
    else d = parse_iso_date(t);
    // Four digits reach year 0, which no calendar date has.
    if (!d || d->days < lib::MIN_WRITTEN_DAYS) return std::nullopt;
    return Expiry{*d, lib::iso8601(*d)};
}

Expiry expiry_arg(const lib::Value& v, std::string_view name) {
    if (auto e = parse_expiry(v)) return *e;
    if (v.is_text()) throw lib::ValueError(std::string(name) + " is not a date: '" + v.text() + "'");
    wrong_kind(name, "a date", v);
}

std::optional<Expiry> optional_expiry_arg(const lib::Value& v, std::string_view name) {
    if (v.is_none()) return std::nullopt;
    return expiry_arg(v, name);
}

std::optional<lib::DateTime> parse_iso_datetime(std::string_view s) {
    auto date = parse_iso_date(s.substr(0, std::min<std::size_t>(s.size(), 10)));
    if (!date) return std::nullopt;
    std::int64_t us = std::int64_t{date->days} * lib::US_PER_DAY;
    std::size_t i = 10;
    if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) {
        auto h = digits(s, i + 1, 2);
        if (!h || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
        auto m = digits(s, i + 4, 2);
        if (!m || *h > 23 || *m > 59) return std::nullopt;
        int sec = 0;
        std::int64_t micros = 0;
        i += 6;
        if (i < s.size() && s[i] == ':') {
            auto sv = digits(s, i + 1, 2);
            if (!sv || *sv > 59) return std::nullopt;
            sec = *sv;
            i += 3;
            if (i < s.size() && s[i] == '.') {
                std::size_t n = 0;
                while (i + 1 + n < s.size() && n < 7 && s[i + 1 + n] >= '0' && s[i + 1 + n] <= '9') ++n;
                if (n == 0 || n > 6) return std::nullopt;
                micros = *digits(s, i + 1, n);
                for (std::size_t k = n; k < 6; ++k) micros *= 10;
                i += 1 + n;
            }
        }
        us += (std::int64_t{*h} * 3600 + std::int64_t{*m} * 60 + sec) * lib::US_PER_SECOND + micros;
    }
    if (i == s.size()) return lib::DateTime::naive(us);
    if (s.substr(i) == "Z") return lib::DateTime::utc(us);
    if (s.size() - i != 6 || (s[i] != '+' && s[i] != '-') || s[i + 3] != ':') return std::nullopt;
    auto oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    const int offset = (s[i] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    return lib::DateTime{us - std::int64_t{offset} * lib::US_PER_SECOND, true, offset};
}

Moment moment_arg(const lib::Value& v, std::string_view name) {
    if (v.is_datetime()) return Moment{v.datetime(), lib::iso8601(v.datetime())};
    if (v.is_date())
        return Moment{lib::DateTime::naive(std::int64_t{v.date().days} * lib::US_PER_DAY), lib::iso8601(v.date())};
    if (!v.is_text()) wrong_kind(name, "a date-time", v);
    auto t = parse_iso_datetime(v.text());
    if (!t) throw lib::ValueError(std::string(name) + " is not an ISO-8601 date-time: '" + v.text() + "'");
    return Moment{*t, lib::iso8601(*t)};
}

std::optional<lib::DateTime> optional_moment_arg(const lib::Value& v, std::string_view name) {
    if (v.is_none()) return std::nullopt;
    return moment_arg(v, name).time;
}

std::size_t kept_count(std::size_t rows, std::int64_t limit) {
    const auto n = static_cast<std::int64_t>(std::min<std::size_t>(rows, std::numeric_limits<std::int64_t>::max()));
    if (limit >= 0) return static_cast<std::size_t>(std::min(limit, n));
    // -k keeps all but the last k; limit > INT64_MIN here only matters for the negation.
    return limit <= -n ? 0 : static_cast<std::size_t>(n + limit);
}

nlohmann::ordered_json json_of(const std::optional<std::string>& v) { return reply_value(lib::Value(v)); }

nlohmann::ordered_json json_of(const std::optional<double>& v) { return reply_value(lib::Value(v)); }

nlohmann::ordered_json row_dicts(const std::vector<host::database::OptionContractRow>& rows, std::size_t count) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < count && i < rows.size(); ++i) out.push_back(reply_record(rows[i].to_dict()));
    return out;
}

nlohmann::ordered_json refusal(std::string text) {
    return nlohmann::ordered_json{{"ok", false}, {"error", std::move(text)}};
}

Task<Reply> ready(Reply reply) { co_return reply; }

}  // namespace quillon::services::strikeboard_detail
