#include "lib/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "lib/clock.hpp"
#include "lib/files.hpp"
#include "lib/text.hpp"
#include "lib/yaml_forms.hpp"

namespace quillon::lib {

// ---- node type ------------------------------------------------------------------------

Yaml Yaml::sequence(std::vector<Yaml> items) {
    Yaml y;
    y.type_ = Type::Sequence;
    y.scalar_ = Value();
    y.children_ = std::move(items);
    return y;
}

Yaml Yaml::mapping(std::initializer_list<std::pair<std::string, Yaml>> items) {
    std::vector<std::pair<Value, Yaml>> entries;
    entries.reserve(items.size());
    for (const auto& [k, v] : items) entries.emplace_back(Value(k), v);
    return mapping_of(std::move(entries));
}

namespace {

// Equal keys (as Value's == has them) hash alike: numbers and booleans by their double.
std::size_t key_hash(const Value& v) {
    switch (v.kind()) {
        case Kind::Bool:
        case Kind::Int:
        case Kind::Double: {
            const double d = v.number();
            return std::hash<double>{}(d == 0.0 ? 0.0 : d);
        }
        case Kind::Text: return std::hash<std::string>{}(v.text());
        case Kind::Date: return std::hash<std::int32_t>{}(v.date().days);
        case Kind::DateTime: return std::hash<std::int64_t>{}(v.datetime().us);
        case Kind::Missing:
        case Kind::None: break;
    }
    return 0;
}

}  // namespace

Yaml Yaml::mapping_of(std::vector<std::pair<Value, Yaml>> items) {
    Yaml y;
    y.type_ = Type::Mapping;
    y.scalar_ = Value();
    y.keys_.reserve(items.size());
    y.children_.reserve(items.size());
    // Each key is compared only with the earlier keys of its hash.
    std::unordered_multimap<std::size_t, std::size_t> seen;
    seen.reserve(items.size());
    for (auto& [key, value] : items) {
        // NaN equals no key, itself included: every NaN key is a new one, and as all NaNs
        // hash alike, searching among them would cost the square of their number.
        if (key.is_nan()) {
            y.keys_.push_back(std::move(key));
            y.children_.push_back(std::move(value));
            continue;
        }
        const std::size_t h = key_hash(key);
        bool replaced = false;
        for (auto [it, end] = seen.equal_range(h); it != end; ++it) {
            if (y.keys_[it->second] == key) {
                y.children_[it->second] = std::move(value);
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        seen.emplace(h, y.keys_.size());
        y.keys_.push_back(std::move(key));
        y.children_.push_back(std::move(value));
    }
    return y;
}

const Value& Yaml::scalar() const {
    if (!is_scalar()) throw TypeError(std::string("expected a scalar, got a ") + (is_mapping() ? "mapping" : "sequence"));
    return scalar_;
}

const Yaml* Yaml::find(std::string_view key) const {
    if (!is_mapping()) return nullptr;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i].is_text() && keys_[i].text() == key) return &children_[i];
    }
    return nullptr;
}

void Yaml::set(Value key, Yaml value) {
    if (!is_mapping()) throw TypeError("not a mapping");
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            children_[i] = std::move(value);
            return;
        }
    }
    keys_.push_back(std::move(key));
    children_.push_back(std::move(value));
}

void Yaml::push_back(Yaml item) {
    if (!is_sequence()) throw TypeError("not a sequence");
    children_.push_back(std::move(item));
}

bool Yaml::truthy() const {
    if (is_scalar()) return !scalar_.is_missing() && scalar_.truthy();
    return !children_.empty();
}

namespace {

std::string repr_node(const Yaml& y) {
    if (y.is_scalar()) return to_repr(y.scalar());
    std::string out = y.is_sequence() ? "[" : "{";
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (i > 0) out += ", ";
        if (y.is_mapping()) out += to_repr(y.keys()[i]) + ": ";
        out += repr_node(y.items()[i]);
    }
    return out + (y.is_sequence() ? "]" : "}");
}

}  // namespace

std::string Yaml::to_text() const { return is_scalar() ? to_str(scalar_) : repr_node(*this); }

bool operator==(const Yaml& a, const Yaml& b) {
    if (a.type_ != b.type_) return false;
    if (a.is_scalar()) return a.scalar_.identical(b.scalar_);
    if (a.keys_.size() != b.keys_.size() || a.children_.size() != b.children_.size()) return false;
    for (std::size_t i = 0; i < a.keys_.size(); ++i) {
        if (!a.keys_[i].identical(b.keys_[i])) return false;
    }
    for (std::size_t i = 0; i < a.children_.size(); ++i) {
        if (!(a.children_[i] == b.children_[i])) return false;
    }
    return true;
}

// ---- YAML 1.1 scalar forms ----------------------------------------------------------------

namespace yaml_forms {

namespace {

constexpr std::size_t NONE = std::string_view::npos;

bool digit(char c) { return c >= '0' && c <= '9'; }
bool digit_or_sep(char c) { return digit(c) || c == '_'; }
bool binary_or_sep(char c) { return c == '0' || c == '1' || c == '_'; }
bool octal_or_sep(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool hex_or_sep(char c) { return digit_or_sep(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool blank(char c) { return c == ' ' || c == '\t'; }

// The index of the first character from `i` on that `pred` refuses.
template <class Pred>
std::size_t skip(std::string_view s, std::size_t i, Pred pred) {
    while (i < s.size() && pred(s[i])) ++i;
    return i;
}

// The index after one base-60 part at `i` (a digit, or two with the first 0-5), or NONE.
std::size_t sexagesimal_part(std::string_view s, std::size_t i) {
    if (i >= s.size() || !digit(s[i])) return NONE;
    if (i + 1 < s.size() && digit(s[i + 1])) return s[i] <= '5' ? i + 2 : NONE;
    return i + 1;
}

// The index after the base-60 parts (":" part, once or more) from `i`, or NONE.
std::size_t sexagesimal_parts(std::string_view s, std::size_t i) {
    if (i >= s.size() || s[i] != ':') return NONE;
    while (i < s.size() && s[i] == ':') {
        i = sexagesimal_part(s, i + 1);
        if (i == NONE) return NONE;
    }
    return i;
}

// Whether the text from `i` is nothing, or an exponent with its sign and digits.
bool exponent_to_end(std::string_view s, std::size_t i) {
    if (i == s.size()) return true;
    if ((s[i] != 'e' && s[i] != 'E') || i + 2 >= s.size() || (s[i + 1] != '+' && s[i + 1] != '-')) return false;
    return skip(s, i + 2, digit) == s.size();
}

bool signed_at(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+'); }

}  // namespace

bool is_int(std::string_view s) {
    const std::string_view r = s.substr(signed_at(s) ? 1 : 0);
    auto rest_is = [&](std::size_t from, auto pred) { return from < r.size() && skip(r, from, pred) == r.size(); };
    if (r.empty()) return false;
    if (r.starts_with("0b")) return rest_is(2, binary_or_sep);
    if (r.starts_with("0x")) return rest_is(2, hex_or_sep);
    if (r[0] == '0') return r.size() == 1 || rest_is(1, octal_or_sep);
    if (!digit(r[0])) return false;
    const std::size_t i = skip(r, 1, digit_or_sep);
    return i == r.size() || sexagesimal_parts(r, i) == r.size();
}

bool is_float(std::string_view s) {
    const bool sign = signed_at(s);
    const std::size_t i = sign ? 1 : 0;
    if (i >= s.size()) return false;
    if (s[i] == '.') {
        const std::string_view word = s.substr(i + 1);
        if (word == "inf" || word == "Inf" || word == "INF") return true;
        if (sign) return false;
        if (word == "nan" || word == "NaN" || word == "NAN") return true;
        const std::size_t j = skip(s, i + 1, digit_or_sep);
        return j > i + 1 && exponent_to_end(s, j);
    }
    if (!digit(s[i])) return false;
    std::size_t j = skip(s, i + 1, digit_or_sep);
    if (j < s.size() && s[j] == '.') return exponent_to_end(s, skip(s, j + 1, digit_or_sep));
    j = sexagesimal_parts(s, j);
    return j != NONE && j < s.size() && s[j] == '.' && skip(s, j + 1, digit_or_sep) == s.size();
}

bool is_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!digit(s[i])) return false;
    }
    return true;
}

std::optional<DateTimeParts> datetime(std::string_view s) {
    DateTimeParts p;
    std::size_t i = 0;
    // Between `least` and `most` digits at i; a longer run leaves its rest to what follows.
    auto digits = [&](std::size_t least, std::size_t most, std::string_view& out) {
        std::size_t j = i;
        while (j < s.size() && j - i < most && digit(s[j])) ++j;
        if (j - i < least) return false;
        out = s.substr(i, j - i);
        i = j;
        return true;
    };
    auto literal = [&](char c) {
        if (i >= s.size() || s[i] != c) return false;
        ++i;
        return true;
    };
    if (!digits(4, 4, p.year) || !literal('-') || !digits(1, 2, p.month) || !literal('-') || !digits(1, 2, p.day)) {
        return std::nullopt;
    }
    if (!literal('T') && !literal('t')) {
        const std::size_t j = skip(s, i, blank);
        if (j == i) return std::nullopt;
        i = j;
    }
    if (!digits(1, 2, p.hour) || !literal(':') || !digits(2, 2, p.minute) || !literal(':') || !digits(2, 2, p.second)) {
        return std::nullopt;
    }
    if (literal('.')) {
        const std::size_t j = skip(s, i, digit);
        p.fraction = s.substr(i, j - i);
        i = j;
    }
    if (i == s.size()) return p;
    i = skip(s, i, blank);
    const std::size_t zone_at = i;
    if (!literal('Z')) {
        if (i >= s.size() || (s[i] != '-' && s[i] != '+')) return std::nullopt;
        p.zone_sign = s.substr(i++, 1);
        std::string_view part;
        if (!digits(1, 2, part)) return std::nullopt;
        p.zone_hour = part;
        if (literal(':')) {
            if (!digits(2, 2, part)) return std::nullopt;
            p.zone_minute = part;
        }
    }
    if (i != s.size()) return std::nullopt;
    p.zone = s.substr(zone_at);
    return p;
}

}  // namespace yaml_forms

// ---- YAML 1.1 scalar resolution ---------------------------------------------------------

namespace {

std::string strip_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '_') out.push_back(c);
    }
    return out;
}

// Accumulates digits in `base`; nullopt on overflow of int64.
std::optional<std::int64_t> digits_value(std::string_view digits, int base) {
    if (digits.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
        if (d >= base) return std::nullopt;
        if (v > (std::numeric_limits<std::int64_t>::max() - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// The integer forms of YAML 1.1; nullopt when the text is none of them or does not fit.
std::optional<Value> construct_int(std::string_view text) {
    std::string s = strip_underscores(text);
    std::int64_t sign = 1;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        sign = s[0] == '-' ? -1 : 1;
        s.erase(0, 1);
    }
    std::optional<std::int64_t> v;
    if (s == "0") {
        v = 0;
    } else if (s.rfind("0b", 0) == 0) {
        v = digits_value(std::string_view(s).substr(2), 2);
    } else if (s.rfind("0x", 0) == 0) {
        v = digits_value(std::string_view(s).substr(2), 16);
    } else if (!s.empty() && s[0] == '0') {
        v = digits_value(std::string_view(s).substr(1), 8);
    } else if (s.find(':') != std::string::npos) {
        std::int64_t acc = 0;
        std::stringstream parts(s);
        std::string part;
        while (std::getline(parts, part, ':')) {
            auto d = digits_value(part, 10);
            if (!d || acc > (std::numeric_limits<std::int64_t>::max() - *d) / 60) return std::nullopt;
            acc = acc * 60 + *d;
        }
        v = acc;
    } else {
        v = digits_value(s, 10);
    }
    if (!v) return std::nullopt;
    return Value(sign * *v);
}

std::optional<Value> construct_float(std::string_view text) {
    std::string s = strip_underscores(text);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    double sign = 1.0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        sign = s[0] == '-' ? -1.0 : 1.0;
        s.erase(0, 1);
    }
    if (s == ".inf") return Value(sign * std::numeric_limits<double>::infinity());
    if (s == ".nan") return Value::nan();
    if (s.find(':') != std::string::npos) {
        double acc = 0.0;
        std::stringstream parts(s);
        std::string part;
        while (std::getline(parts, part, ':')) {
            auto d = parse_float(part);
            if (!d) return std::nullopt;
            acc = acc * 60.0 + *d;
        }
        return Value(sign * acc);
    }
    auto d = parse_float(s);
    if (!d) return std::nullopt;
    return Value(sign * *d);
}

std::optional<Value> construct_timestamp(std::string_view text) {
    // The parts are runs of at most four digits.
    auto num = [](std::string_view digits) {
        unsigned v = 0;
        for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
        return v;
    };
    auto check_date = [](int y, unsigned mo, unsigned d) {
        Date date = make_date(y, mo, d);
        int y2;
        unsigned m2, d2;
        civil_from_date(date, y2, m2, d2);
        if (y < 1 || mo < 1 || mo > 12 || y2 != y || m2 != mo || d2 != d) throw YamlError("invalid date in timestamp: " + std::to_string(y) + "-" + std::to_string(mo) + "-" + std::to_string(d));
        return date;
    };
    if (yaml_forms::is_date(text)) {
        return Value(check_date(static_cast<int>(num(text.substr(0, 4))), num(text.substr(5, 2)), num(text.substr(8, 2))));
    }
    const auto m = yaml_forms::datetime(text);
    if (!m) return std::nullopt;
    Date date = check_date(static_cast<int>(num(m->year)), num(m->month), num(m->day));
    unsigned h = num(m->hour), mi = num(m->minute), se = num(m->second);
    if (h > 23 || mi > 59 || se > 59) throw YamlError("invalid time in timestamp: " + lib::echo_cut(text));
    std::int64_t micros = 0;
    if (m->fraction) {
        const std::string_view frac = m->fraction->substr(0, 6);
        micros = num(frac);
        for (std::size_t i = frac.size(); i < 6; ++i) micros *= 10;
    }
    std::int64_t local = std::int64_t{date.days} * US_PER_DAY +
                         (std::int64_t{h} * 3600 + mi * 60 + se) * US_PER_SECOND + micros;
    if (!m->zone) return Value(DateTime::naive(local));
    std::int32_t offset = 0;
    if (m->zone_sign) {
        offset = static_cast<std::int32_t>(num(*m->zone_hour) * 3600 + (m->zone_minute ? num(*m->zone_minute) * 60 : 0));
        if (*m->zone_sign == "-") offset = -offset;
    }
    return Value(DateTime{local - std::int64_t{offset} * US_PER_SECOND, true, offset});
}

}  // namespace

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The words of the host's YAML loader for none and the truth values: no single-letter y/n.
constexpr std::string_view NULL_WORDS[] = {"", "~", "null", "Null", "NULL"};
constexpr std::string_view TRUE_WORDS[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
constexpr std::string_view FALSE_WORDS[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};

template <std::size_t N>
bool one_of(std::string_view s, const std::string_view (&words)[N]) {
    return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

// The common scalars answered before the forms are scanned: text that no form can take
// (the words are taken before), and plain decimals.
std::optional<Value> resolve_common(std::string_view s) {
    const char c = s[0];
    if (!ascii_digit(c) && c != '+' && c != '-' && c != '.') return Value(std::string(s));
    const std::size_t digits = s.size() - (c == '-' || c == '+' ? 1 : 0);
    if (digits == 0 || digits > 18 || !std::all_of(s.end() - static_cast<std::ptrdiff_t>(digits), s.end(), ascii_digit)) {
        return std::nullopt;
    }
    if (digits > 1 && s[s.size() - digits] == '0') return std::nullopt;  // octal
    return construct_int(s);
}

}  // namespace

Value resolve_plain_scalar(std::string_view text) {
    if (one_of(text, NULL_WORDS)) return Value::none();
    if (one_of(text, TRUE_WORDS)) return Value(true);
    if (one_of(text, FALSE_WORDS)) return Value(false);
    if (auto common = resolve_common(text)) return std::move(*common);
    std::string s(text);
    if (yaml_forms::is_int(s)) {
        if (auto v = construct_int(s)) return *v;
        // A decimal too large for 64 bits keeps its magnitude as a float.
        if (s.find_first_of(":xb") == std::string::npos) {
            if (auto f = parse_float(strip_underscores(s))) return Value(*f);
        }
        return Value(s);
    }
    if (yaml_forms::is_float(s)) {
        if (auto v = construct_float(s)) return *v;
    }
    if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (auto v = construct_timestamp(s)) return *v;
    }
    return Value(std::move(s));
}

// ---- documents --------------------------------------------------------------------------
//
// libyaml's parser hands a document over as a stream of events, at a cost linear in the
// text. Loading takes two passes over it, neither recursive per level:
//   1. Each event becomes one node of a flat list, a collection before its items; scalars
//      are typed at once. The node and byte budgets and the nesting depth are checked as the
//      events arrive, an alias counting as everything its anchored node holds, so a document
//      past a limit is refused before any of the tree is built.
//   2. The list is replayed into the tree with a stack of open collections; an alias replays
//      the part of the list that its anchored node spans.

namespace {

constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";
// A node this deep in the text is refused (the top node is at depth 1).
constexpr std::size_t MAX_DEPTH = 500;
// The same once aliases are expanded: the tree's copies, comparisons and texts recurse per level.
constexpr std::size_t MAX_EXPANDED_DEPTH = 512;

struct Mark {
    std::size_t line = 0, column = 0;  // from 0
};

Mark mark_of(const yaml_mark_t& m) { return {m.line, m.column}; }

std::string at(Mark m) { return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1); }

std::string where(Mark m) { return " (" + at(m) + ")"; }

std::string_view text_of(const yaml_char_t* s) {
    return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

[[noreturn]] void no_constructor(std::string_view tag, Mark m) {
    throw YamlError("could not determine a constructor for the tag '" + echo_cut(tag) + "'" + where(m));
}

Value explicit_scalar(std::string_view text, std::string_view tag, Mark m) {
    auto fail = [&]() -> Value {
        throw YamlError("cannot construct !!" + std::string(tag) + " from '" + echo_cut(text) + "'" + where(m));
    };
    if (tag == "str") return Value(text);
    if (tag == "null") return Value::none();
    if (tag == "bool") {
        Value v = resolve_plain_scalar(text);
        return v.is_bool() ? v : fail();
    }
    if (tag == "int") {
        if (auto v = construct_int(text)) return *v;
        return fail();
    }
    if (tag == "float") {
        if (auto v = construct_float(text)) return *v;
        return fail();
    }
    if (tag == "timestamp") {
        if (auto v = construct_timestamp(text)) return *v;
        return fail();
    }
    no_constructor(std::string(TAG_PREFIX) + std::string(tag), m);
}

// Whether the scalar is typed by its text: a plain one without a tag, or any one with the
// non-specific tag "!", which the reference loader resolves as it resolves plain scalars.
bool resolved_by_text(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    return s.tag == nullptr ? s.style == YAML_PLAIN_SCALAR_STYLE : text_of(s.tag) == "!";
}

Value scalar_value(const yaml_event_t& e, Mark m) {
    const auto& s = e.data.scalar;
    const std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
    if (resolved_by_text(e)) return resolve_plain_scalar(text);
    if (s.tag == nullptr) return Value(text);
    const std::string_view tag = text_of(s.tag);
    if (tag.starts_with(TAG_PREFIX)) return explicit_scalar(text, tag.substr(TAG_PREFIX.size()), m);
    no_constructor(tag, m);
}

// libyaml's event parser over a text that outlives it.
class EventParser {
public:
    explicit EventParser(std::string_view text) {
        if (yaml_parser_initialize(&parser_) == 0) throw std::bad_alloc();
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    EventParser(const EventParser&) = delete;
    EventParser& operator=(const EventParser&) = delete;
    ~EventParser() {
        release();
        yaml_parser_delete(&parser_);
    }

    // The next event, valid until the next call.
    const yaml_event_t& next() {
        release();
        if (yaml_parser_parse(&parser_, &event_) == 0) fail();
        held_ = true;
        return event_;
    }

private:
    void release() {
        if (held_) yaml_event_delete(&event_);
        held_ = false;
    }

    [[noreturn]] void fail() const {
        const yaml_parser_t& p = parser_;
        if (p.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
        const std::string problem = p.problem != nullptr ? p.problem : "unknown problem";
        if (p.error == YAML_READER_ERROR) {
            char value[16] = "";
            if (p.problem_value != -1) std::snprintf(value, sizeof value, " (0x%02x)", static_cast<unsigned>(p.problem_value));
            throw YamlError("YAML error at byte " + std::to_string(p.problem_offset) + ": " + problem + value);
        }
        std::string message = "YAML error at " + at(mark_of(p.problem_mark)) + ": " + problem;
        if (p.context != nullptr) message += " (" + std::string(p.context) + " at " + at(mark_of(p.context_mark)) + ")";
        throw YamlError(message);
    }

    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool held_ = false;
};

// One node of the document as the parser gave it.
struct Node {
    enum class Kind : std::uint8_t { Scalar, Sequence, Mapping, Alias };
    Kind kind = Kind::Scalar;
    bool merge_key = false;  // a plain "<<"
    // Collections: the index after their last item; aliases: the index of their anchored node.
    std::size_t link = 0;
    std::size_t items = 0;  // collections: their items, keys and values counted apart
    Mark mark;
    Value value;              // scalars, typed
    std::string refused_tag;  // a collection's tag that has no constructor for it

    bool collection() const { return kind == Kind::Sequence || kind == Kind::Mapping; }
};

// A deque, as it grows without moving what it holds.
using Nodes = std::deque<Node>;

// Pass 1: the events into the list of nodes, within the budgets.
class Reader {
public:
    explicit Reader(std::string_view text) : parser_(text) {}

    // The nodes of the stream's one document; none for an empty stream.
    Nodes read() && {
        parser_.next();  // the stream's start
        if (parser_.next().type == YAML_STREAM_END_EVENT) return {};
        for (bool document = true; document;) {
            const yaml_event_t& e = parser_.next();
            switch (e.type) {
                case YAML_SCALAR_EVENT: scalar(e); break;
                case YAML_ALIAS_EVENT: alias(e); break;
                case YAML_SEQUENCE_START_EVENT: open(e, Node::Kind::Sequence); break;
                case YAML_MAPPING_START_EVENT: open(e, Node::Kind::Mapping); break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT: close(); break;
                default: document = false;  // its end
            }
        }
        const yaml_event_t& e = parser_.next();
        if (e.type != YAML_STREAM_END_EVENT) {
            throw YamlError("expected a single document in the stream, but found another document" +
                            where(mark_of(e.start_mark)));
        }
        return std::move(nodes_);
    }

private:
    struct Anchor {
        std::size_t node = 0;
        bool complete = false;  // an alias inside its own anchored node would repeat it without end
        std::size_t nodes = 0, bytes = 0, height = 0;
    };
    struct Open {
        std::size_t node = 0;
        std::size_t nodes_before = 0, bytes_before = 0;
        std::size_t height = 0;  // of its highest item
        std::size_t items = 0;
        std::string anchor;
    };

    void scalar(const yaml_event_t& e) {
        const Mark m = mark_of(e.start_mark);
        check_depth(m);
        const auto& s = e.data.scalar;
        const std::size_t bytes = s.length + text_of(s.tag).size();
        count(1, bytes);
        Node node;
        node.mark = m;
        node.value = scalar_value(e, m);
        node.merge_key =
            resolved_by_text(e) && std::string_view(reinterpret_cast<const char*>(s.value), s.length) == "<<";
        if (s.anchor != nullptr) anchors_[std::string(text_of(s.anchor))] = {nodes_.size(), true, 1, bytes, 1};
        nodes_.push_back(std::move(node));
        finished(1);
    }

    void alias(const yaml_event_t& e) {
        const Mark m = mark_of(e.start_mark);
        check_depth(m);
        const std::string name(text_of(e.data.alias.anchor));
        const auto it = anchors_.find(name);
        if (it == anchors_.end()) throw YamlError("found undefined alias '" + echo_cut(name) + "'" + where(m));
        const Anchor& a = it->second;
        if (!a.complete) {
            throw YamlError("found alias '" + echo_cut(name) + "' inside the node its anchor names, which would repeat "
                            "without end" + where(m));
        }
        if (open_.size() + a.height > MAX_EXPANDED_DEPTH) {
            throw YamlError("document nested too deeply by alias '" + echo_cut(name) + "'" + where(m));
        }
        count(a.nodes, a.bytes);
        Node node;
        node.kind = Node::Kind::Alias;
        node.link = a.node;
        node.mark = m;
        nodes_.push_back(std::move(node));
        finished(a.height);
    }

    void open(const yaml_event_t& e, Node::Kind kind) {
        const Mark m = mark_of(e.start_mark);
        check_depth(m);
        const std::size_t nodes_before = nodes_counted_, bytes_before = bytes_counted_;
        const bool sequence = kind == Node::Kind::Sequence;
        const std::string_view tag = text_of(sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        // The parser spells out a tag for every node that bears it, however short its handle:
        // a long %TAG prefix would otherwise cost its length per node.
        count(1, tag.size());
        std::string anchor(text_of(sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor));
        Node node;
        node.kind = kind;
        node.mark = m;
        // Besides its own standard tag and the non-specific "!", no tag has a constructor for a
        // collection, local ones included.
        if (!tag.empty() && tag != "!" && tag != std::string(TAG_PREFIX) + (sequence ? "seq" : "map")) {
            node.refused_tag = tag;
        }
        if (!anchor.empty()) anchors_[anchor] = {nodes_.size()};
        open_.push_back({nodes_.size(), nodes_before, bytes_before, 0, 0, std::move(anchor)});
        nodes_.push_back(std::move(node));
    }

    void close() {
        const Open o = std::move(open_.back());
        open_.pop_back();
        nodes_[o.node].link = nodes_.size();
        nodes_[o.node].items = o.items;
        const std::size_t height = o.height + 1;
        if (!o.anchor.empty()) {
            // Unless an anchor of the same name inside it has taken the name since.
            Anchor& a = anchors_[o.anchor];
            if (a.node == o.node) a = {o.node, true, nodes_counted_ - o.nodes_before, bytes_counted_ - o.bytes_before, height};
        }
        finished(height);
    }

    // A node of `height` levels is complete in the collection that holds it.
    void finished(std::size_t height) {
        if (open_.empty()) return;
        open_.back().height = std::max(open_.back().height, height);
        ++open_.back().items;
    }

    void check_depth(Mark m) const {
        if (open_.size() + 1 >= MAX_DEPTH) throw YamlError("document nested too deeply" + where(m));
    }

    void count(std::size_t nodes, std::size_t bytes) {
        nodes_counted_ += nodes;
        if (nodes_counted_ > YAML_MAX_NODES) throw YamlLimitError(YamlLimitError::Limit::Nodes);
        bytes_counted_ += bytes;
        if (bytes_counted_ > YAML_MAX_TEXT_BYTES) throw YamlLimitError(YamlLimitError::Limit::TextBytes);
    }

    EventParser parser_;
    Nodes nodes_;
    std::vector<Open> open_;
    std::unordered_map<std::string, Anchor> anchors_;
    std::size_t nodes_counted_ = 0, bytes_counted_ = 0;
};

// Pass 2: the tree from the list of nodes.
class Builder {
public:
    explicit Builder(const Nodes& nodes) : nodes_(nodes) {}

    Yaml build() && {
        // The parts of the list being replayed: the whole, then one per alias being expanded.
        struct Replay {
            std::size_t next, end;
        };
        std::vector<Replay> replays{{0, nodes_.size()}};
        while (!replays.empty()) {
            Replay& r = replays.back();
            if (!frames_.empty() && frames_.back().replay == replays.size() - 1 && frames_.back().node->link == r.next) {
                close();
                continue;
            }
            if (r.next == r.end) {
                replays.pop_back();
                continue;
            }
            const Node& node = nodes_[r.next++];
            switch (node.kind) {
                case Node::Kind::Scalar: place(Yaml(node.value), node); break;
                case Node::Kind::Alias: {
                    const Node& anchored = nodes_[node.link];
                    replays.push_back({node.link, anchored.collection() ? anchored.link : node.link + 1});
                    break;
                }
                case Node::Kind::Sequence:
                case Node::Kind::Mapping: open(node, replays.size() - 1); break;
            }
        }
        return std::move(root_);
    }

private:
    struct Frame {
        const Node* node = nullptr;
        std::size_t replay = 0;     // the replay it was opened in
        bool merge_source = false;  // the value of a merge key, or an item of such a list
        std::vector<Yaml> items;                          // sequences
        std::vector<std::pair<Value, Yaml>> own, merged;  // mappings
        std::optional<Value> key;                         // awaiting its value
        bool key_merges = false;
    };

    void open(const Node& node, std::size_t replay) {
        bool merge_source = false;
        if (!frames_.empty()) {
            const Frame& up = frames_.back();
            merge_source = up.node->kind == Node::Kind::Mapping ? up.key && up.key_merges : up.merge_source;
        }
        // A merged mapping is taken for its entries, whatever its tag.
        if (!node.refused_tag.empty() && !merge_source) no_constructor(node.refused_tag, node.mark);
        Frame& f = frames_.emplace_back();
        f.node = &node;
        f.replay = replay;
        f.merge_source = merge_source;
        if (node.kind == Node::Kind::Sequence) {
            f.items.reserve(node.items);
        } else {
            f.own.reserve(node.items / 2);
        }
    }

    void close() {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        if (f.node->kind == Node::Kind::Sequence) {
            place(Yaml::sequence(std::move(f.items)), *f.node);
            return;
        }
        // Merged entries first, so that a key of the mapping's own takes their place and its value.
        f.merged.insert(f.merged.end(), std::make_move_iterator(f.own.begin()), std::make_move_iterator(f.own.end()));
        place(Yaml::mapping_of(std::move(f.merged)), *f.node);
    }

    void place(Yaml value, const Node& source) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return;
        }
        Frame& f = frames_.back();
        if (f.node->kind == Node::Kind::Sequence) {
            f.items.push_back(std::move(value));
        } else if (!f.key) {
            if (!value.is_scalar()) throw YamlError("found unhashable key" + where(source.mark));
            f.key = value.scalar();
            f.key_merges = source.merge_key;
        } else {
            if (f.key_merges) {
                merge(f, value, source.mark);
            } else {
                f.own.emplace_back(std::move(*f.key), std::move(value));
            }
            f.key.reset();
        }
    }

    // A merge key brings in the entries of a mapping or of a list of them, the earlier
    // mappings of a list winning over the later ones.
    static void merge(Frame& f, const Yaml& value, Mark m) {
        std::vector<const Yaml*> sources;
        if (value.is_mapping()) {
            sources.push_back(&value);
        } else if (value.is_sequence()) {
            for (const Yaml& s : value.items()) {
                if (!s.is_mapping()) throw YamlError("expected a mapping for merging" + where(m));
                sources.push_back(&s);
            }
        } else {
            throw YamlError("expected a mapping or list of mappings for merging" + where(m));
        }
        for (auto s = sources.rbegin(); s != sources.rend(); ++s) {
            for (std::size_t i = 0; i < (*s)->size(); ++i) f.merged.emplace_back((*s)->keys()[i], (*s)->items()[i]);
        }
    }

    const Nodes& nodes_;
    std::vector<Frame> frames_;
    Yaml root_;
};

}  // namespace

YamlLimitError::YamlLimitError(Limit limit)
    : YamlError(limit == Limit::Nodes
                    ? "document holds more than " + std::to_string(YAML_MAX_NODES) + " nodes once its aliases are expanded"
                    : "document holds more than " + std::to_string(YAML_MAX_TEXT_BYTES) +
                          " bytes of scalars once its aliases are expanded"),
      limit(limit) {}

Yaml parse_yaml(std::string_view text) {
    const Nodes nodes = Reader(text).read();
    if (nodes.empty()) return Yaml();
    return Builder(nodes).build();
}

namespace {

// Offset of the first byte that breaks UTF-8, or npos.
std::size_t invalid_utf8_at(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return i;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) return i;
            cp = (cp << 6) | (cc & 0x3F);
        }
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::string_view::npos;
}

}  // namespace

Yaml load_yaml_file(const std::filesystem::path& path, std::size_t max_bytes) {
    const std::string bytes = files::read_regular_file(path, max_bytes);
    if (auto at = invalid_utf8_at(bytes); at != std::string_view::npos) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[at]));
        throw ValueError("'utf-8' codec can't decode byte " + std::string(hex) + " in position " + std::to_string(at));
    }
    return parse_yaml(bytes);
}

}  // namespace quillon::lib
