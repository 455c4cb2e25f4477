/*
 * Implements a tagged value, its conversions from text to numbers, and a record that pairs an
 * ordered key set with a vector of values. Value accessors check the kind and raise TypeError on a
 * mismatch, while parse_float, to_float and to_numeric_coerce differ in how they report text that
 * is no number. RecordKeys finds names by a linear scan while the set is small and through a hash
 * index after that. Records may share one key set, so a Record changes its keys only through
 * own_keys, which copies a shared set first. Position i in the keys must stay matched to position
 * i in the values.
 */
#include "lib/value.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include "lib/errors.hpp"
#include "lib/text.hpp"

namespace quillon::lib {

namespace {

// Being noreturn, this lets number() end in a default case without a return value.
[[noreturn]] void wrong_kind(const char* wanted, Kind found) {
    throw TypeError(std::string("expected ") + wanted + ", got " + kind_name(found));
}

// The range from tab to carriage return also covers line feed, vertical tab and form feed. Unlike
// isspace, the test ignores the locale.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Only a is lowered, so b must already be lower case: "INF" matches "inf", but not the other way
// round.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}

// Digits with single underscores strictly between digits; appends the digits to out.
// Returns the number of characters consumed (0 when no digit starts here).
std::size_t scan_digits(std::string_view s, std::size_t pos, std::string& out) {
    std::size_t i = pos;
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return 0;
    while (i < s.size()) {
        char c = s[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            out.push_back(c);
            ++i;
        } else if (c == '_' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            // The underscore is consumed but not copied: "1_000" appends "1000" and returns 5. In
            // "1__0" the scan stops after the first digit, and the caller sees characters left
            // over.
            ++i;
        } else {
            break;
        }
    }
    return i - pos;
}

}  // namespace

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Missing: return "missing";
        case Kind::None: return "None";
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::Double: return "float";
        case Kind::Text: return "str";
        case Kind::Date: return "date";
        case Kind::DateTime: return "datetime";
    }
    return "?";
}

Value Value::nan() { return Value(std::numeric_limits<double>::quiet_NaN()); }

// True only for a stored double; a Missing value is not NaN here, although to_str prints it as
// "nan".
bool Value::is_nan() const { return is_double() && std::isnan(std::get<double>(v_)); }

// This accessor and those down to datetime() convert nothing: an int asked for as a bool raises
// TypeError. Checking first also gives an error that names both kinds, where std::get alone would
// not.
bool Value::as_bool() const {
    if (!is_bool()) wrong_kind("bool", kind());
    return std::get<bool>(v_);
}
std::int64_t Value::as_int() const {
    if (!is_int()) wrong_kind("int", kind());
    return std::get<std::int64_t>(v_);
}
double Value::as_double_exact() const {
    if (!is_double()) wrong_kind("float", kind());
    return std::get<double>(v_);
}
// The reference points into this Value, so it must not outlive it or be used after the Value is
// assigned again.
const std::string& Value::text() const {
    if (!is_text()) wrong_kind("str", kind());
    return std::get<std::string>(v_);
}
Date Value::date() const {
    if (!is_date()) wrong_kind("date", kind());
    return std::get<Date>(v_);
}
DateTime Value::datetime() const {
    if (!is_datetime()) wrong_kind("datetime", kind());
    return std::get<DateTime>(v_);
}

// The lenient reading: bools count as 1 and 0, and ints beyond 2^53 may be rounded. Other kinds
// raise TypeError, Missing included.
double Value::number() const {
    switch (kind()) {
        case Kind::Int: return static_cast<double>(std::get<std::int64_t>(v_));
        case Kind::Double: return std::get<double>(v_);
        case Kind::Bool: return std::get<bool>(v_) ? 1.0 : 0.0;
        default: wrong_kind("a number", kind());
    }
}

bool Value::truthy() const {
    switch (kind()) {
        case Kind::Missing: return true;  // a missing cell reads as NaN, which is true
        case Kind::None: return false;
        case Kind::Bool: return std::get<bool>(v_);
        case Kind::Int: return std::get<std::int64_t>(v_) != 0;
        case Kind::Double: return std::get<double>(v_) != 0.0;  // NaN != 0 -> true
        // Only emptiness counts, so the texts "0" and "False" are true.
        case Kind::Text: return !std::get<std::string>(v_).empty();
        case Kind::Date:
        case Kind::DateTime: return true;
    }
    return true;
}

bool operator==(const Value& a, const Value& b) {
    const bool an = a.is_number() || a.is_bool();
    const bool bn = b.is_number() || b.is_bool();
    if (an && bn) {
        // Bool, int and double compare by amount across kinds, so true equals 1 and 1.0. NaN
        // follows the usual double rule and equals nothing, itself included.
        if (a.is_double() || b.is_double()) return a.number() == b.number();
        auto as_i = [](const Value& v) { return v.is_bool() ? std::int64_t{v.as_bool()} : v.as_int(); };
        // Without a double involved the comparison stays in 64-bit integers, so 2^53 and 2^53 + 1
        // remain different; as doubles they would be equal.
        return as_i(a) == as_i(b);
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Missing:
        case Kind::None: return true;
        case Kind::Text: return a.text() == b.text();
        case Kind::Date: return a.date() == b.date();
        case Kind::DateTime: {
            auto x = a.datetime(), y = b.datetime();
            // offset_s is left out, so two aware date-times with the same us are equal whatever
            // their offsets. An aware one never equals a naive one.
            return x.aware == y.aware && x.us == y.us;
        }
        default: return false;
    }
}

// Stricter than ==: the kinds must match, so 1 and 1.0 differ, as do 0.0 and -0.0 and date-times
// with unlike offsets. In one point it is looser: two NaNs are identical.
bool Value::identical(const Value& other) const {
    if (kind() != other.kind()) return false;
    if (is_double()) {
        double x = std::get<double>(v_), y = std::get<double>(other.v_);
        return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    }
    if (is_datetime()) {
        auto x = datetime(), y = other.datetime();
        return x.us == y.us && x.aware == y.aware && x.offset_s == y.offset_s;
    }
    return *this == other;
}

// Checks the grammar by hand and gives strtod only the cleaned literal, because strtod alone would
// accept hexadecimal and stop quietly at trailing characters. Text that does not fit gives
// nullopt, not an exception.
std::optional<double> parse_float(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && ascii_space(text[b])) ++b;
    while (e > b && ascii_space(text[e - 1])) --e;
    std::string_view s = text.substr(b, e - b);
    if (s.empty()) return std::nullopt;

    std::string clean;
    std::size_t i = 0;
    if (s[0] == '+' || s[0] == '-') clean.push_back(s[i++]);
    std::string_view body = s.substr(i);
    const bool negative = !clean.empty() && clean[0] == '-';
    if (iequals(body, "inf") || iequals(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

    std::size_t int_digits = scan_digits(s, i, clean);
    // The count includes skipped underscores, so i keeps pace with s, while clean holds the digits
    // alone.
    i += int_digits;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        clean.push_back('.');
        ++i;
        frac_digits = scan_digits(s, i, clean);
        i += frac_digits;
    }
    // One side of the point may be empty, so "5." and ".5" pass, but "." and "e5" do not.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        clean.push_back('e');
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
        std::size_t exp_digits = scan_digits(s, i, clean);
        if (exp_digits == 0) return std::nullopt;
        i += exp_digits;
    }
    // Anything left over rejects the whole text: "0x10" stops at the "x", and "1__0" at the first
    // underscore.
    if (i != s.size()) return std::nullopt;
    // strtod on the cleaned literal: overflow gives inf, as the host runtime's float() does.
    return std::strtod(clean.c_str(), nullptr);
}

double to_float(const Value& v) {
    switch (v.kind()) {
        case Kind::Int:
        case Kind::Double:
        case Kind::Bool: return v.number();
        case Kind::Text: {
            if (auto d = parse_float(v.text())) return *d;
            // Text that fails to parse is a ValueError, while a kind that can never be a number is
            // a TypeError below. echo_cut bounds the length of the quoted text.
            throw ValueError("could not convert string to float: '" + echo_cut(v.text()) + "'");
        }
        default:
            throw TypeError(std::string("float() argument must be a string or a real number, not '") +
                            kind_name(v.kind()) + "'");
    }
}

// The forgiving counterpart of to_float: whatever cannot be read as a number becomes a NaN value
// instead of an error.
Value to_numeric_coerce(const Value& v) {
    switch (v.kind()) {
        case Kind::Int:
        case Kind::Double: return v;
        case Kind::Bool: return Value(std::int64_t{v.as_bool()});
        case Kind::Text: {
            const std::string& t = v.text();
            std::size_t b = 0, e = t.size();
            while (b < e && ascii_space(t[b])) ++b;
            while (e > b && ascii_space(t[e - 1])) --e;
            std::int64_t i = 0;
            const char* first = t.data() + b;
            const char* last = t.data() + e;
            if (first < last && *first == '+') ++first;
            auto [p, ec] = std::from_chars(first, last, i);
            // Whole numbers that fit 64 bits stay ints, so " 42 " gives 42. "1_000" stops at the
            // underscore and 9223372036854775808 is out of range, so both go on to parse_float and
            // become doubles.
            if (ec == std::errc() && p == last && first != last) return Value(i);
            if (auto d = parse_float(t)) return Value(*d);
            return Value::nan();
        }
        default: return Value::nan();
    }
}

std::size_t RecordKeys::find(std::string_view key) const {
    // With no index built, the scan from the front returns the first of any repeated names, the
    // same answer the index gives.
    if (slots_.empty()) {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == key) return i;
        }
        return npos;
    }
    // The mask works only for a power of two, so INDEX_FROM must be one, since rebuild_index
    // starts from twice that and doubles.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = std::hash<std::string_view>{}(key) & mask;; s = (s + 1) & mask) {
        const std::uint32_t p = slots_[s];
        // A slot holds position + 1, so 0 can mean empty. At least half the slots are empty, which
        // guarantees that a probe for an absent key ends here.
        if (p == 0) return npos;
        if (names_[p - 1] == key) return p - 1;
    }
}

// Enters names_[i] by the same probe sequence that find follows; the two must change together.
// slots_ must not be empty.
void RecordKeys::index(std::uint32_t i) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = std::hash<std::string_view>{}(names_[i]) & mask;; s = (s + 1) & mask) {
        const std::uint32_t p = slots_[s];
        if (p == 0) {
            slots_[s] = i + 1;
            return;
        }
        if (names_[p - 1] == names_[i]) return;  // a repeat: the first stays the one found
    }
}

void RecordKeys::rebuild_index() {
    if (names_.size() < INDEX_FROM) {
        slots_.clear();
        return;
    }
    // At most half full, so probes stay short. The new slots are allocated before the old
    // ones go, so a failed allocation leaves the index as it was.
    std::size_t n = 2 * INDEX_FROM;
    while (n < 2 * names_.size()) n *= 2;
    // For example, INDEX_FROM + 1 names no longer fit half of 2 * INDEX_FROM slots, so n doubles
    // to 4 * INDEX_FROM.
    std::vector<std::uint32_t> slots(n, 0);
    slots_.swap(slots);
    for (std::size_t i = 0; i < names_.size(); ++i) index(static_cast<std::uint32_t>(i));
}

void RecordKeys::push_back(std::string key, bool known_new) {
    // The lookup has to run before the name is added, or the key could find itself. known_new
    // skips it, so a caller may pass true only for a key that is certainly absent.
    const bool repeat = !known_new && find(key) != npos;
    names_.push_back(std::move(key));
    try {
        // A small set has no slots, so it takes this branch each time, and rebuild_index merely
        // leaves the index empty.
        if (2 * names_.size() > slots_.size()) {
            rebuild_index();
        } else {
            index(static_cast<std::uint32_t>(names_.size() - 1));
        }
    } catch (...) {
        // Taking the name back keeps names_ in line with the index that is still in place.
        names_.pop_back();
        throw;
    }
    if (repeat) ++repeats_;
}

void RecordKeys::erase(std::size_t i) {
    names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(i));
    // Rare: counting the repeats again and re-indexing keeps both simple.
    repeats_ = 0;
    // Removing a name shifts the positions after it, so the stored slots are stale and the names
    // are pushed again in order. If the first of two equal names was removed, the other is now the
    // one found.
    std::vector<std::string> names = std::move(names_);
    names_.clear();
    slots_.clear();
    names_.reserve(names.size());
    for (std::string& name : names) push_back(std::move(name));
}

Record::Record(std::initializer_list<Item> items) {
    // An empty record has no key set at all, so keys_ may be null and code that reads it must
    // allow for that.
    if (items.size() == 0) return;
    auto keys = std::make_shared<RecordKeys>();
    keys->reserve(items.size());
    values_.reserve(items.size());
    for (const Item& item : items) {
        // Repeated keys are kept along with their values, which preserves the pairing by position;
        // lookups see the first.
        keys->push_back(item.first);
        values_.push_back(item.second);
    }
    keys_ = std::move(keys);
}

Record::Record(std::shared_ptr<const RecordKeys> keys, std::vector<Value> values)
    : keys_(std::move(keys)), values_(std::move(values)) {
    // A null key set is refused even when there are no values.
    if (!keys_ || keys_->size() != values_.size()) throw ValueError("a record needs one value per key");
}

// Copy on write: call this before any change to the keys, so that other records holding the same
// set do not see it.
RecordKeys& Record::own_keys() {
    if (!keys_) {
        keys_ = std::make_shared<RecordKeys>();
    } else if (keys_.use_count() > 1) {
        keys_ = std::make_shared<RecordKeys>(*keys_);
    }
    // Every key set is made as a non-const RecordKeys, and this Record is now its only holder.
    return const_cast<RecordKeys&>(*keys_);
}

// Returns null for an absent key. The pointer leads into values_, so adding or erasing a key can
// invalidate it.
const Value* Record::find(std::string_view key) const {
    const std::size_t i = position(key);
    return i == RecordKeys::npos ? nullptr : &values_[i];
}

Value* Record::find(std::string_view key) {
    const std::size_t i = position(key);
    return i == RecordKeys::npos ? nullptr : &values_[i];
}

const Value& Record::at(std::string_view key) const {
    if (const Value* v = find(key)) return *v;
    throw KeyError(std::string(key));
}

// Returns a copy, and a default-built Value for an absent key, where at() raises KeyError.
Value Record::get(std::string_view key) const {
    const Value* v = find(key);
    return v ? *v : Value();
}

void Record::set(std::string key, Value v) {
    // Overwriting a value leaves the keys alone, so a shared key set stays shared.
    if (Value* slot = find(key)) {
        *slot = std::move(v);
        return;
    }
    values_.reserve(values_.size() + 1);  // so that a failed allocation leaves keys and values in step
    // The failed find above proves the key new, hence true. If this throws, values_ has not grown
    // yet, and afterwards the reserved space lets the value go in without allocating.
    own_keys().push_back(std::move(key), true);
    values_.push_back(std::move(v));
}

bool Record::erase(std::string_view key) {
    const std::size_t i = position(key);
    if (i == RecordKeys::npos) return false;
    // The position stays valid even if own_keys makes a copy, since the copy has the same order.
    // Of repeated keys, only the first goes.
    own_keys().erase(i);
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
}

std::vector<std::string> Record::keys() const {
    return keys_ ? keys_->names() : std::vector<std::string>{};
}

bool operator==(const Record& a, const Record& b) {
    if (a.size() != b.size()) return false;
    // Records that share one key set need no comparison of names.
    const bool same_keys = a.keys_ == b.keys_;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Order matters: the same pairs in another order make unequal records. Values compare with
        // ==, so a record holding NaN does not equal even itself.
        if (!same_keys && a.key_at(i) != b.key_at(i)) return false;
        if (!(a.values_[i] == b.values_[i])) return false;
    }
    return true;
}

}  // namespace quillon::lib
