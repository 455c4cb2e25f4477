/*
 * Turns floats, dates, date-times and tagged values into text, and fills brace templates with
 * them. render_template looks up the field a brace pair names and passes it to format_value, which
 * applies the spec or falls back to to_str; to_str in turn picks repr_float or iso8601 by kind.
 * Floats have two routes: append_repr_float for shortest round-trip digits, format_fixed for a set
 * number of decimals. The functions share no state, so they need no order of calls. Dates outside
 * the writable years raise ValueError, while unknown specs and names fall back to plain text.
 */
#include "lib/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>

#include "lib/clock.hpp"
#include "lib/errors.hpp"

namespace quillon::lib {

std::string repr_float(double v) {
    std::string out;
    append_repr_float(out, v);
    return out;
}

void append_repr_float(std::string& text, double v) {
    // NaN and infinity must leave here: the parsing below expects digits followed by an exponent,
    // which to_chars does not write for them.
    if (std::isnan(v)) return void(text += "nan");
    if (std::isinf(v)) return void(text += v > 0 ? "inf" : "-inf");
    if (v == 0.0) return void(text += std::signbit(v) ? "-0.0" : "0.0");

    // Shortest round-trip digits in scientific form, then laid out as repr() does:
    // positional for exponents -4..15, scientific otherwise. Built in a local buffer: this
    // runs for every number of every CSV row.
    char sci[40];
    // Without a precision, to_chars gives the fewest digits that read back as v. That is at most
    // 17, so both sci and digits have room to spare.
    const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* p = sci;
    const bool negative = *p == '-';
    if (negative) ++p;
    char digits[24];
    int nd = 0;
    // 450.0 arrives as 4.5e+02: this loop drops the point and leaves the digits "45", and exp then
    // becomes 2.
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') digits[nd++] = *p;
    }
    ++p;  // 'e'
    // The exponent carries a sign in this form even when positive, so one character is stepped
    // over either way.
    const bool exp_negative = *p == '-';
    ++p;
    int exp = 0;
    for (; p < res.ptr; ++p) exp = exp * 10 + (*p - '0');
    if (exp_negative) exp = -exp;
    while (nd > 1 && digits[nd - 1] == '0') --nd;

    char out[64];
    int n = 0;
    if (negative) out[n++] = '-';
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out[n++] = '0';
            out[n++] = '.';
            // 0.0012 is 1.2e-03, so two zeros follow the point and then "12".
            for (int i = 0; i < -exp - 1; ++i) out[n++] = '0';
            for (int i = 0; i < nd; ++i) out[n++] = digits[i];
        } else if (exp + 1 >= nd) {
            // No digit falls right of the point. For 450.0, "45" is padded with one zero to exp +
            // 1 = 3 places, and ".0" keeps the text recognisable as a float.
            for (int i = 0; i < nd; ++i) out[n++] = digits[i];
            for (int i = nd; i < exp + 1; ++i) out[n++] = '0';
            out[n++] = '.';
            out[n++] = '0';
        } else {
            // The point falls inside the digits: 12.5 has digits "125" and exp 1, which gives
            // "12", the point, then "5".
            for (int i = 0; i <= exp; ++i) out[n++] = digits[i];
            out[n++] = '.';
            for (int i = exp + 1; i < nd; ++i) out[n++] = digits[i];
        }
        text.append(out, static_cast<std::size_t>(n));
        return;
    }
    out[n++] = digits[0];
    if (nd > 1) {
        out[n++] = '.';
        for (int i = 1; i < nd; ++i) out[n++] = digits[i];
    }
    out[n++] = 'e';
    out[n++] = exp < 0 ? '-' : '+';
    const int mag = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in 1e-05, and a third from 100 up; a double never
    // needs a fourth.
    if (mag >= 100) out[n++] = static_cast<char>('0' + mag / 100);
    out[n++] = static_cast<char>('0' + (mag / 10) % 10);
    out[n++] = static_cast<char>('0' + mag % 10);
    text.append(out, static_cast<std::size_t>(n));
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // A plain range test instead of toupper keeps the result independent of the locale.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string echo_cut(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A UTF-8 continuation byte has 10 as its top two bits; any other byte counts as the start
        // of a character.
        const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // UTF-8 text meets the character limit first; only bytes that are no UTF-8 (a run
        // of continuation bytes counts as no character) reach the byte limit.
        if ((starts_char && ++chars > ECHO_MAX_CHARS) || i == ECHO_MAX_BYTES) {
            // With 41 ASCII letters the count passes 40 at i = 40, so the first 40 are kept;
            // exactly 40 letters come back whole. Byte i itself is left out, so a cut at the
            // character limit falls between two characters.
            return std::string(text.substr(0, i)) + "\u2026";
        }
    }
    return std::string(text);
}

std::string format_fixed(double v, int digits) {
    // The specials are settled before fmt sees them, since it would print a NaN with its sign bit
    // set as "-nan".
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return fmt::format("{:.{}f}", v, digits);
}

std::string format_percent(double v, int digits) { return format_fixed(v * 100.0, digits) + "%"; }

namespace {

// Fills buf from the right and pads with zeros: 7 at width 2 gives "07". Digits beyond width are
// dropped, so callers must keep v in range, and width must not exceed the size of buf.
void put_digits(std::string& out, unsigned v, int width) {
    char buf[10];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

std::string iso8601(Date d) {
    // This must precede the four-digit year below, where put_digits would drop the leading digit
    // of a longer one.
    if (d.days < MIN_WRITTEN_DAYS || d.days > MAX_WRITTEN_DAYS) throw ValueError("date outside the years 1 to 9999");
    int y;
    unsigned m, day;
    civil_from_date(d, y, m, day);
    std::string out;
    out.reserve(32);
    put_digits(out, static_cast<unsigned>(y), 4);
    out.push_back('-');
    put_digits(out, m, 2);
    out.push_back('-');
    put_digits(out, day, 2);
    return out;
}

std::string iso8601(const DateTime& t, char sep) {
    // Outside the written years the day count and the year would not fit what prints them.
    const auto wall = written_wall_us(t);
    if (!wall) throw ValueError("date-time outside the years 1 to 9999");
    const std::int64_t local = *wall;
    std::int64_t days = local / US_PER_DAY;
    // Division truncates toward zero, so a reading before day zero needs one day less. For local =
    // -1, days goes from 0 to -1 and rest becomes US_PER_DAY - 1, the last microsecond of the
    // previous day.
    if (local % US_PER_DAY < 0) --days;
    const std::int64_t rest = local - days * US_PER_DAY;
    const auto secs = static_cast<unsigned>(rest / US_PER_SECOND);
    const auto micros = static_cast<unsigned>(rest % US_PER_SECOND);
    std::string out = iso8601(Date{static_cast<std::int32_t>(days)});
    out += sep;
    put_digits(out, secs / 3600, 2);
    out.push_back(':');
    put_digits(out, (secs / 60) % 60, 2);
    out.push_back(':');
    put_digits(out, secs % 60, 2);
    if (micros != 0) {
        out.push_back('.');
        put_digits(out, micros, 6);
    }
    if (t.aware) {
        int off = t.offset_s;
        out.push_back(off < 0 ? '-' : '+');
        // The sign is already written, so the parts are taken from the magnitude: -19800 gives
        // "-", then 5 hours and 330 % 60 = 30 minutes, "-05:30".
        off = off < 0 ? -off : off;
        put_digits(out, static_cast<unsigned>(off / 3600), 2);
        out.push_back(':');
        put_digits(out, static_cast<unsigned>((off / 60) % 60), 2);
        if (off % 60 != 0) {
            out.push_back(':');
            put_digits(out, static_cast<unsigned>(off % 60), 2);
        }
    }
    return out;
}

std::string to_str(const Value& v) {
    switch (v.kind()) {
        case Kind::Missing: return "nan";
        case Kind::None: return "None";
        case Kind::Bool: return v.as_bool() ? "True" : "False";
        case Kind::Int: return std::to_string(v.as_int());
        case Kind::Double: return repr_float(v.as_double_exact());
        case Kind::Text: return v.text();
        case Kind::Date: return iso8601(v.date());
        case Kind::DateTime: return iso8601(v.datetime(), ' ');
    }
    return {};
}

std::string to_repr(const Value& v) {
    if (!v.is_text()) return to_str(v);
    std::string out = "'";
    for (char c : v.text()) {
        // The backslash is escaped along with the quote, so that one in the text cannot be read as
        // escaping what follows it.
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "'";
}

namespace {

// Groups the integer digits of a positional number with commas.
std::string group_thousands(const std::string& s) {
    std::size_t start = (!s.empty() && s[0] == '-') ? 1 : 0;
    std::size_t end = s.find('.');
    if (end == std::string::npos) end = s.size();
    std::string out = s.substr(0, start);
    std::string int_part = s.substr(start, end - start);
    for (std::size_t i = 0; i < int_part.size(); ++i) {
        // A comma goes wherever a multiple of three digits remains: in "-1234567.5" the integer
        // part has 7 digits, so commas precede indexes 1 and 4, giving "-1,234,567.5".
        if (i > 0 && (int_part.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(int_part[i]);
    }
    return out + s.substr(end);
}

}  // namespace

std::string format_value(const Value& v, std::string_view spec) {
    // This must come before the number test, which would send a date-time to to_str and ignore its
    // pattern.
    if (v.is_datetime() && spec.find('%') != std::string_view::npos) return format_time(v.datetime(), spec);
    if (spec.empty() || !(v.is_number() || v.is_bool())) return to_str(v);
    bool comma = false;
    if (spec.front() == ',') {
        comma = true;
        spec.remove_prefix(1);
    }
    std::string out;
    if (spec.empty()) {
        out = v.is_int() ? std::to_string(v.as_int()) : to_str(v);
    } else if (spec == "d" && v.is_int()) {
        out = std::to_string(v.as_int());
    } else if (spec.size() >= 3 && spec.front() == '.' && (spec.back() == 'f' || spec.back() == '%')) {
        int digits = 0;
        auto [p, ec] = std::from_chars(spec.data() + 1, spec.data() + spec.size() - 1, digits);
        // The digits must fill all the space between the point and the last letter. Otherwise the
        // plain text is returned at once, without grouping even if a comma was given.
        if (ec != std::errc() || p != spec.data() + spec.size() - 1) return to_str(v);
        out = spec.back() == 'f' ? format_fixed(v.number(), digits) : format_percent(v.number(), digits);
    } else {
        return to_str(v);
    }
    return comma ? group_thousands(out) : out;
}

std::string render_template(std::string_view tmpl,
                            const std::vector<std::pair<std::string, Value>>& fields) {
    std::string out;
    out.reserve(tmpl.size() + 32);
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        char c = tmpl[i];
        // Doubled braces are tested before fields, so "{{x}}" comes out as "{x}" and is not looked
        // up.
        if (c == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
            out.push_back('{');
            ++i;
            continue;
        }
        if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
            out.push_back('}');
            ++i;
            continue;
        }
        if (c != '{') {
            out.push_back(c);
            continue;
        }
        auto close = tmpl.find('}', i);
        if (close == std::string_view::npos) {
            // An opening brace that is never closed makes the rest of the template literal text.
            out.append(tmpl.substr(i));
            break;
        }
        std::string_view inner = tmpl.substr(i + 1, close - i - 1);
        std::string_view name = inner, spec;
        // Only the first colon splits, so a time pattern may hold more: "{t:%H:%M}" has the name
        // "t" and the spec "%H:%M".
        if (auto colon = inner.find(':'); colon != std::string_view::npos) {
            name = inner.substr(0, colon);
            spec = inner.substr(colon + 1);
        }
        const Value* found = nullptr;
        for (const auto& [k, v] : fields) {
            // When a name occurs twice in fields, the first entry wins.
            if (k == name) {
                found = &v;
                break;
            }
        }
        if (found) {
            out += format_value(*found, spec);
        } else {
            out.append(tmpl.substr(i, close - i + 1));
        }
        // The loop's own increment then steps past the closing brace. Inserted text is not scanned
        // again, so braces inside a value stay as they are.
        i = close;
    }
    return out;
}

}  // namespace quillon::lib
