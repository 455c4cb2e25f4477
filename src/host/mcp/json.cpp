#include "host/mcp/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "lib/text.hpp"

namespace quillon::host::mcp {

Json to_json(const lib::Value& v) {
    switch (v.kind()) {
        case lib::Kind::Missing:
        case lib::Kind::None: return nullptr;
        case lib::Kind::Bool: return v.as_bool();
        case lib::Kind::Int: return v.as_int();
        case lib::Kind::Double: return v.as_double_exact();  // dump() writes NaN and inf as null
        case lib::Kind::Text: return v.text();
        case lib::Kind::Date: return lib::iso8601(v.date());
        case lib::Kind::DateTime: return lib::iso8601(v.datetime());
    }
    return nullptr;
}

Json to_json(const lib::Record& r) {
    Json out = Json::object();
    // A record's keys are unique already, so the items are appended without a lookup each.
    auto& items = static_cast<Json::object_t::Container&>(*out.get_ptr<Json::object_t*>());
    items.reserve(r.size());
    for (const auto& [key, value] : r) items.emplace_back(key, to_json(value));
    return out;
}

namespace {

// Grows `out` to `size`, with room for what usually follows, so the bytes written after a
// long text do not copy it all again.
char* grow(std::string& out, std::size_t size) {
    if (out.capacity() < size) out.reserve(std::max(size + size / 16 + 64, 2 * out.capacity()));
    const std::size_t mark = out.size();
    out.resize(size);
    return out.data() + mark;
}

// What a text holds that matters for writing it as JSON: how many '"' and '\\' (one extra
// byte each), whether any control character, whether any byte above 0x7F.
struct Scan {
    std::size_t quotes = 0;
    bool control = false, high = false;
};

Scan scan(std::string_view s) {
    Scan r;
    std::size_t i = 0;
#ifdef __SSE2__
    // Per-lane counts of quotes and backslashes, added up before a lane can overflow.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    const __m128i zero = _mm_setzero_si128();
    __m128i counts = zero, low_or_high = zero;
    auto add_up = [&] {
        const __m128i sums = _mm_sad_epu8(counts, zero);
        r.quotes += static_cast<std::size_t>(_mm_extract_epi16(sums, 0) + _mm_extract_epi16(sums, 4));
        counts = zero;
    };
    int lanes_used = 0;
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        counts = _mm_sub_epi8(counts, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        // Signed: bytes above 0x7F are negative, so below 0x20 as well.
        low_or_high = _mm_or_si128(low_or_high, _mm_cmplt_epi8(v, space));
        if (++lanes_used == 255) {
            add_up();
            lanes_used = 0;
        }
    }
    add_up();
    if (_mm_movemask_epi8(low_or_high)) {
        // Sorted out byte by byte below.
        i = 0;
        r.quotes = 0;
    }
#endif
    for (; i < s.size(); ++i) {
        const auto u = static_cast<unsigned char>(s[i]);
        r.quotes += u == '"' || u == '\\';
        r.control |= u < 0x20;
        r.high |= u >= 0x80;
    }
    return r;
}

// A string as JSON. The escaped length is counted first, so the text is written in place,
// sixteen bytes at a time where the machine allows (a reply's text of several hundred
// kilobytes is mostly quotes to escape). Text with bytes above 0x7F goes through nlohmann,
// which checks the UTF-8 and replaces what is broken.
void write_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    if (s.size() < 32) {
        // Keys and short values, most of a reply's strings: copied whole when nothing needs
        // escaping.
        bool plain = true;
        for (const char c : s) {
            const auto u = static_cast<unsigned char>(c);
            plain &= u >= 0x20 && u < 0x80 && u != '"' && u != '\\';
        }
        if (plain) {
            char* w = grow(out, out.size() + s.size() + 2);
            *w = '"';
            std::memcpy(w + 1, s.data(), s.size());
            w[s.size() + 1] = '"';
            return;
        }
    }
    const Scan found = scan(s);
    if (found.high) {
        out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    if (found.control) {
        // Rare: control characters take two or six bytes.
        out.push_back('"');
        for (const char c : s) {
            const auto u = static_cast<unsigned char>(c);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (u >= 0x20) {
                        out.push_back(c);
                    } else {
                        out += "\\u00";
                        out.push_back(HEX[(u >> 4) & 0xF]);
                        out.push_back(HEX[u & 0xF]);
                    }
            }
        }
        out.push_back('"');
        return;
    }
    char* w = grow(out, out.size() + s.size() + found.quotes + 2);
    *w++ = '"';
    const char* p = s.data();
    const char* const end = p + s.size();
#ifdef __SSE2__
    // Sixteen bytes are stored ahead and partly overwritten after an escape; the room left
    // is never less than the bytes left to read.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        const auto m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
        if (m == 0) {
            p += 16;
            w += 16;
            continue;
        }
        const int k = __builtin_ctz(m);
        p += k;
        w += k;
        *w++ = '\\';
        *w++ = *p++;
    }
#endif
    for (; p < end; ++p) {
        if (*p == '"' || *p == '\\') *w++ = '\\';
        *w++ = *p;
    }
    *w = '"';
}

// The shortest text that reads back as `v`, as std::to_chars writes it (fixed or
// scientific, whichever is shorter). Needs 24 bytes at most.
char* write_shortest(char* p, double v, bool& integral) {
    char* end = std::to_chars(p, p + 24, v).ptr;
    integral = std::find_if(p, end, [](char c) { return c == '.' || c == 'e'; }) == end;
    return end;
}

// Shortest round-trip digits, with ".0" on integral values as nlohmann writes them; JSON
// has no NaN or infinity, so those are null.
void write_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    bool integral = false;
    char* end = write_shortest(buf, v, integral);
    if (integral) {
        std::memcpy(end, ".0", 2);
        end += 2;
    }
    out.append(buf, end);
}

template <class Int>
void write_int(std::string& out, Int v) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

void write(std::string& out, const Json& j) {
    switch (j.type()) {
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, value] : j.items()) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, key);
                out.push_back(':');
                write(out, value);
            }
            out.push_back('}');
            break;
        }
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& value : j) {
                if (!first) out.push_back(',');
                first = false;
                write(out, value);
            }
            out.push_back(']');
            break;
        }
        case Json::value_t::string: write_string(out, j.get_ref<const std::string&>()); break;
        case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: write_int(out, j.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: write_int(out, j.get<std::uint64_t>()); break;
        case Json::value_t::number_float: write_double(out, j.get<double>()); break;
        default: out += j.dump(); break;  // null, discarded, binary
    }
}

}  // namespace

std::string dump(const Json& doc) {
    std::string out;
    out.reserve(4096);
    write(out, doc);
    return out;
}

void dump_to(std::string& out, const Json& doc) { write(out, doc); }

void append_json(std::string& out, std::string_view text) { write_string(out, text); }

void append_json(std::string& out, double v) { write_double(out, v); }

void append_json(std::string& out, const lib::Value& v) {
    switch (v.kind()) {
        case lib::Kind::Missing:
        case lib::Kind::None: out += "null"; return;
        case lib::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
        case lib::Kind::Int: write_int(out, v.as_int()); return;
        case lib::Kind::Double: write_double(out, v.as_double_exact()); return;
        case lib::Kind::Text: write_string(out, v.text()); return;
        case lib::Kind::Date: write_string(out, lib::iso8601(v.date())); return;
        case lib::Kind::DateTime: write_string(out, lib::iso8601(v.datetime())); return;
    }
    out += "null";
}

void append_json(std::string& out, const lib::Record& r) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : r) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        append_json(out, value);
    }
    out.push_back('}');
}

}  // namespace quillon::host::mcp
