#include "lib/yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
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
        if (mo < 1 || mo > 12 || y2 != y || m2 != mo || d2 != d) throw YamlError("invalid date in timestamp: " + std::to_string(y) + "-" + std::to_string(mo) + "-" + std::to_string(d));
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

namespace {

constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";

std::string where(const YAML::Node& n) {
    const YAML::Mark m = n.Mark();
    if (m.is_null()) return {};
    return " (line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ")";
}

Value explicit_scalar(const YAML::Node& n, std::string_view tag) {
    const std::string text = n.IsNull() ? std::string() : n.Scalar();
    auto fail = [&]() -> Value {
        throw YamlError("cannot construct !!" + std::string(tag) + " from '" + lib::echo_cut(text) + "'" + where(n));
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
    throw YamlError("could not determine a constructor for the tag 'tag:yaml.org,2002:" + std::string(tag) + "'" +
                    where(n));
}

Value scalar_value(const YAML::Node& n) {
    const std::string& tag = n.Tag();
    if (tag.rfind(TAG_PREFIX, 0) == 0) return explicit_scalar(n, std::string_view(tag).substr(TAG_PREFIX.size()));
    if (n.IsNull()) return Value::none();
    if (tag == "!") return Value(n.Scalar());  // quoted, or the non-specific tag
    if (tag == "?" || tag.empty()) return resolve_plain_scalar(n.Scalar());
    throw YamlError("could not determine a constructor for the tag '" + tag + "'" + where(n));
}

bool is_merge_key(const YAML::Node& k) { return k.IsScalar() && k.Tag() == "?" && k.Scalar() == "<<"; }

// The loader shares an anchored node among its aliases, and the plain tree copies it once per
// alias. The nodes that tree would hold, and the bytes of their scalars, are counted first,
// walking the loader's nodes without building anything, so a few lines of anchors that repeat
// each other, or a long text repeated by many aliases, are refused cheaply.
class NodeBudget {
public:
    void node(const YAML::Node& n, int depth) {
        if (depth > 512) throw YamlError("document nested too deeply");
        take(n);
        if (n.IsSequence()) {
            for (YAML::Node item : n) node(item, depth + 1);
        } else if (n.IsMap()) {
            entries(n, depth);
        }
    }

private:
    // As convert_map walks a mapping: each own key and its value, and for a merge key each
    // mapping it brings in.
    void entries(const YAML::Node& n, int depth) {
        if (depth > 512) throw YamlError("document nested too deeply");
        for (auto it = n.begin(); it != n.end(); ++it) {
            const YAML::Node k = it->first;
            const YAML::Node v = it->second;
            if (!is_merge_key(k)) {
                take(k);
                node(v, depth + 1);
            } else if (v.IsMap()) {
                take();
                entries(v, depth + 1);
            } else if (v.IsSequence()) {
                for (YAML::Node source : v) {
                    take();
                    if (source.IsMap()) entries(source, depth + 1);
                }
            }
        }
    }

    // One node; a scalar brings its text too, each alias of it a copy of that text.
    void take(const YAML::Node& n) {
        take();
        if (!n.IsScalar()) return;
        text_bytes_ += n.Scalar().size();
        if (text_bytes_ > YAML_MAX_TEXT_BYTES) {
            throw YamlError("document holds more than " + std::to_string(YAML_MAX_TEXT_BYTES) +
                            " bytes of scalars once its aliases are expanded");
        }
    }

    void take() {
        if (++nodes_ > YAML_MAX_NODES) {
            throw YamlError("document holds more than " + std::to_string(YAML_MAX_NODES) +
                            " nodes once its aliases are expanded");
        }
    }

    std::size_t nodes_ = 0;
    std::size_t text_bytes_ = 0;
};

Yaml convert(const YAML::Node& n, int depth);

Yaml convert_map(const YAML::Node& n, int depth) {
    // Merge keys ("<<") bring in the entries of other mappings; the node's own keys win,
    // and within a list of merged mappings the earlier ones win.
    std::vector<std::pair<Value, Yaml>> merged, own;
    for (auto it = n.begin(); it != n.end(); ++it) {
        // Iterators hand out temporaries: keep copies of the (shared) nodes.
        const YAML::Node k = it->first;
        const YAML::Node v = it->second;
        if (is_merge_key(k)) {
            std::vector<YAML::Node> sources;
            if (v.IsMap()) {
                sources.push_back(v);
            } else if (v.IsSequence()) {
                for (YAML::Node s : v) {
                    if (!s.IsMap()) throw YamlError("expected a mapping for merging" + where(s));
                    sources.push_back(s);
                }
            } else {
                throw YamlError("expected a mapping or list of mappings for merging" + where(v));
            }
            std::vector<std::pair<Value, Yaml>> block;
            for (auto s = sources.rbegin(); s != sources.rend(); ++s) {
                Yaml sub = convert_map(*s, depth + 1);
                for (std::size_t i = 0; i < sub.size(); ++i) block.emplace_back(sub.keys()[i], sub.items()[i]);
            }
            merged.insert(merged.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
            continue;
        }
        if (!k.IsScalar() && !k.IsNull()) throw YamlError("found unhashable key" + where(k));
        own.emplace_back(scalar_value(k), convert(v, depth + 1));
    }
    // Merged entries first, so that a key of the node's own takes their place and its value.
    merged.insert(merged.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    return Yaml::mapping_of(std::move(merged));
}

Yaml convert(const YAML::Node& n, int depth) {
    if (depth > 512) throw YamlError("document nested too deeply");
    switch (n.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Scalar: return Yaml(scalar_value(n));
        case YAML::NodeType::Sequence: {
            if (n.Tag().rfind(TAG_PREFIX, 0) == 0 && n.Tag() != std::string(TAG_PREFIX) + "seq") {
                throw YamlError("could not determine a constructor for the tag '" + n.Tag() + "'" + where(n));
            }
            Yaml out = Yaml::sequence();
            for (YAML::Node item : n) out.push_back(convert(item, depth + 1));
            return out;
        }
        case YAML::NodeType::Map: {
            if (n.Tag().rfind(TAG_PREFIX, 0) == 0 && n.Tag() != std::string(TAG_PREFIX) + "map") {
                throw YamlError("could not determine a constructor for the tag '" + n.Tag() + "'" + where(n));
            }
            return convert_map(n, depth);
        }
        case YAML::NodeType::Undefined: break;
    }
    return Yaml();
}

}  // namespace

Yaml parse_yaml(std::string_view text) {
    std::vector<YAML::Node> docs;
    try {
        docs = YAML::LoadAll(std::string(text));
    } catch (const YAML::Exception& e) {
        throw YamlError(e.what());
    }
    if (docs.empty()) return Yaml();
    if (docs.size() > 1) throw YamlError("expected a single document in the stream, but found another document");
    NodeBudget().node(docs.front(), 0);
    return convert(docs.front(), 0);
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
