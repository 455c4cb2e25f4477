#include "host/mcp/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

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

// Bytes that end a plain run: control characters, '"', '\\' and everything above 0x7F.
constexpr std::array<bool, 256> STOPS = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return t;
}();

// A string as JSON: runs of plain bytes are copied whole. Text with bytes above 0x7F goes
// through nlohmann, which checks the UTF-8 and replaces what is broken.
void write_string(std::string& out, const std::string& s) {
    static constexpr char HEX[] = "0123456789abcdef";
    const std::size_t mark = out.size();
    out.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        const char* run = p;
        while (p < end && !STOPS[static_cast<unsigned char>(*p)]) ++p;
        out.append(run, p);
        if (p == end) break;
        const char c = *p++;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) >= 0x80) {
                    out.resize(mark);
                    out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
                    return;
                }
                out += "\\u00";
                out.push_back(HEX[(c >> 4) & 0xF]);
                out.push_back(HEX[c & 0xF]);
        }
    }
    out.push_back('"');
}

// Shortest round-trip digits, with ".0" on integral values as nlohmann writes them; JSON
// has no NaN or infinity, so those are null.
void write_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
    if (std::find_if(buf, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) out += ".0";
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

}  // namespace quillon::host::mcp
