#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>

#include "host/mcp/server.hpp"
#include "host/mcp/template_internal.hpp"
#include "lib/text.hpp"

namespace quillon::host::mcp {

namespace detail {

std::vector<TemplatePart> parse_template(std::string_view t) {
    std::vector<TemplatePart> parts;
    std::size_t i = 0;
    while (i < t.size()) {
        if (t[i] == '{') {
            const auto close = t.find('}', i);
            if (close == std::string_view::npos) throw lib::ValueError("Unclosed '{' in URI template");
            std::string name(t.substr(i + 1, close - i - 1));
            if (name.empty() || name.find('{') != std::string::npos)
                throw lib::ValueError("Empty or nested variable in URI template");
            if (!parts.empty() && parts.back().variable)
                throw lib::ValueError("Two variables without a literal between them in URI template");
            parts.push_back({true, std::move(name)});
            i = close + 1;
        } else if (t[i] == '}') {
            throw lib::ValueError("Unopened '}' in URI template");
        } else {
            const auto next = t.find_first_of("{}", i);
            const auto end = next == std::string_view::npos ? t.size() : next;
            parts.push_back({false, std::string(t.substr(i, end - i))});
            i = end;
        }
    }
    return parts;
}

}  // namespace detail

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        int extra;
        unsigned min;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            min = 0x10000;
        } else {
            return false;
        }
        if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
        unsigned cp = c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Percent-decoded text; InvalidParams for a broken escape, bytes that are not UTF-8 or
// control characters.
std::string decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size()) throw InvalidParams("Malformed percent-encoding in URI");
            const int a = hex_digit(s[i + 1]);
            const int b = hex_digit(s[i + 2]);
            if (a < 0 || b < 0) throw InvalidParams("Malformed percent-encoding in URI");
            out.push_back(static_cast<char>(a * 16 + b));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    if (!valid_utf8(out)) throw InvalidParams("URI parameter is not valid UTF-8");
    for (char c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) throw InvalidParams("URI parameter holds a control character");
    }
    return out;
}

bool matches(const std::vector<detail::TemplatePart>& parts, std::size_t k, std::string_view path,
             std::vector<std::string_view>& values) {
    if (k == parts.size()) return path.empty();
    const auto& part = parts[k];
    if (!part.variable) {
        if (path.substr(0, part.text.size()) != part.text) return false;
        return matches(parts, k + 1, path.substr(part.text.size()), values);
    }
    // The shortest run that lets the rest match; variables never span '/', '?' or '#'.
    const auto stop = std::min(path.find_first_of("/?#"), path.size());
    for (std::size_t n = 1; n <= stop; ++n) {
        values.push_back(path.substr(0, n));
        if (matches(parts, k + 1, path.substr(n), values)) return true;
        values.pop_back();
    }
    return false;
}

lib::Value from_default(const Json& j) {
    if (j.is_string()) return lib::Value(j.get<std::string>());
    if (j.is_boolean()) return lib::Value(j.get<bool>());
    if (j.is_number_integer()) return lib::Value(j.get<std::int64_t>());
    if (j.is_number()) return lib::Value(j.get<double>());
    return lib::Value::none();
}

// The text of a number: an integer as written ("+12", "-3"), one past the int64 range held
// at its nearer end, so that a larger integer still reads as very large; a decimal number
// (1.5, .5, 2e3) as a double, one past the double range held at the largest double; nullopt
// for anything else. Read in one pass whatever its length.
std::optional<lib::Value> number_of(const std::string& text) {
    std::size_t i = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    const bool negative = i == 1 && text[0] == '-';
    auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - from;
    };
    const std::size_t whole = digits();
    if (whole > 0 && i == text.size()) {
        std::int64_t v = 0;
        const char* first = text.data() + (text[0] == '+' ? 1 : 0);
        if (std::from_chars(first, text.data() + text.size(), v).ec != std::errc()) {
            v = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        }
        return lib::Value(v);
    }
    std::size_t fraction = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (whole + fraction == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    const double d = std::strtod(text.c_str(), nullptr);
    return lib::Value(std::isinf(d) ? std::copysign(std::numeric_limits<double>::max(), d) : d);
}

lib::Value typed(const std::string& name, const Json& schema, std::string text) {
    const std::string type = schema.is_object() && schema.contains("type") && schema["type"].is_string()
                                 ? schema["type"].get<std::string>()
                                 : "string";
    if (type != "integer") return lib::Value(std::move(text));
    if (auto number = number_of(text)) return std::move(*number);
    throw InvalidParams(name + " must be an integer");
}

}  // namespace

std::optional<Arguments> ResourceTemplate::match(std::string_view uri) const {
    const auto parts = detail::parse_template(uri_template);
    const auto q = uri.find('?');
    const std::string_view path = uri.substr(0, q);
    std::vector<std::string_view> raw;
    if (!matches(parts, 0, path, raw)) return std::nullopt;

    Arguments args;
    std::set<std::string> in_path;
    std::size_t next = 0;
    for (const auto& part : parts) {
        if (!part.variable) continue;
        const Json schema = parameters.contains(part.text) ? parameters[part.text] : Json::object();
        args.set(part.text, typed(part.text, schema, decode(raw[next++])));
        in_path.insert(part.text);
    }
    if (q != std::string_view::npos) {
        std::string_view query = uri.substr(q + 1);
        while (!query.empty()) {
            const auto amp = query.find('&');
            const std::string_view item = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
            if (item.empty()) continue;
            const auto eq = item.find('=');
            const std::string key = decode(item.substr(0, eq));
            const std::string value = eq == std::string_view::npos ? std::string() : decode(item.substr(eq + 1));
            if (!parameters.contains(key) || in_path.count(key))
                throw InvalidParams("Unknown query parameter '" + lib::echo_cut(key) + "'");
            if (args.contains(key)) throw InvalidParams("Query parameter '" + lib::echo_cut(key) + "' given twice");
            args.set(key, typed(key, parameters[key], value));
        }
    }
    for (const auto& [pname, schema] : parameters.items()) {
        if (args.contains(pname)) continue;
        if (!schema.is_object() || !schema.contains("default")) throw InvalidParams("Missing parameter '" + pname + "'");
        args.set(pname, from_default(schema["default"]));
    }
    return args;
}

}  // namespace quillon::host::mcp
