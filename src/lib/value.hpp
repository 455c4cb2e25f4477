#pragma once
// Value: one dynamic cell or field as the outside world hands it over (broker payloads,
// table cells, YAML, MCP parameters). Absent (Missing), none and NaN are three different
// things, and integers stay apart from floats.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillon::lib {

struct Missing {
    bool operator==(const Missing&) const = default;
};
struct None {
    bool operator==(const None&) const = default;
};

// Calendar date, days since 1970-01-01.
struct Date {
    std::int32_t days = 0;
    bool operator==(const Date&) const = default;
    auto operator<=>(const Date&) const = default;
};

// Date-time with microsecond resolution. Naive values hold wall-clock time (as if UTC);
// aware values hold the UTC instant and the offset they are shown in.
struct DateTime {
    std::int64_t us = 0;
    bool aware = false;
    std::int32_t offset_s = 0;

    static DateTime naive(std::int64_t us) { return {us, false, 0}; }
    static DateTime utc(std::int64_t us) { return {us, true, 0}; }
    // Wall-clock microseconds in the value's own offset.
    std::int64_t local_us() const { return us + std::int64_t{offset_s} * 1'000'000; }
    DateTime to_utc() const { return {us, true, 0}; }
};

enum class Kind : std::uint8_t { Missing, None, Bool, Int, Double, Text, Date, DateTime };

class Value {
public:
    using Storage = std::variant<Missing, None, bool, std::int64_t, double, std::string, Date, DateTime>;

    Value() = default;
    // Copies by kind: the variant's own copy goes through a table of functions per cell,
    // which dominates copying whole columns of numbers.
    Value(const Value& other) : v_(copy_storage(other.v_)) {}
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    ~Value() = default;
    Value(Missing) {}
    Value(None v) : v_(v) {}
    Value(bool v) : v_(v) {}
    Value(int v) : v_(std::int64_t{v}) {}
    Value(long v) : v_(std::int64_t{v}) {}
    Value(long long v) : v_(static_cast<std::int64_t>(v)) {}
    Value(unsigned v) : v_(std::int64_t{v}) {}
    Value(double v) : v_(v) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(Date v) : v_(v) {}
    Value(DateTime v) : v_(v) {}
    template <class T>
    Value(const std::optional<T>& v) : Value(v ? Value(*v) : Value(None{})) {}

    static Value none() { return Value(None{}); }
    static Value nan();

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_missing() const { return kind() == Kind::Missing; }
    bool is_none() const { return kind() == Kind::None; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_double() const { return kind() == Kind::Double; }
    bool is_number() const { return is_int() || is_double(); }  // bool is not a number here
    bool is_text() const { return kind() == Kind::Text; }
    bool is_date() const { return kind() == Kind::Date; }
    bool is_datetime() const { return kind() == Kind::DateTime; }
    // A float NaN (not none, not missing).
    bool is_nan() const;
    // Missing, none or NaN: what a data frame counts as a missing cell.
    bool is_null() const { return is_missing() || is_none() || is_nan(); }

    // Typed access; a TypeError names the kind found.
    bool as_bool() const;
    std::int64_t as_int() const;
    double as_double_exact() const;  // only a Double
    const std::string& text() const;
    Date date() const;
    DateTime datetime() const;

    // Numbers (int, double, bool) as double; anything else is a TypeError. No text parsing.
    double number() const;

    // Truth value: none, missing, false, 0, 0.0 and "" are false; NaN is true.
    bool truthy() const;

    const Storage& storage() const { return v_; }

    // Equality as the host runtime compares values: 1 == 1.0, true == 1, NaN != NaN,
    // aware date-times compare by instant, naive never equals aware.
    friend bool operator==(const Value& a, const Value& b);
    // Same kind and same bits (NaN equals NaN): for tests and change detection.
    bool identical(const Value& other) const;

private:
    static Storage copy_storage(const Storage& s) {
        switch (s.index()) {
            case 1: return Storage(std::in_place_index<1>);
            case 2: return Storage(std::in_place_index<2>, *std::get_if<2>(&s));
            case 3: return Storage(std::in_place_index<3>, *std::get_if<3>(&s));
            case 4: return Storage(std::in_place_index<4>, *std::get_if<4>(&s));
            case 5: return Storage(std::in_place_index<5>, *std::get_if<5>(&s));
            case 6: return Storage(std::in_place_index<6>, *std::get_if<6>(&s));
            case 7: return Storage(std::in_place_index<7>, *std::get_if<7>(&s));
            default: return Storage();  // Missing (and a value left empty by a failed assignment)
        }
    }

    Storage v_;
};

static_assert(std::variant_size_v<Value::Storage> == 8, "Value's copy lists every kind");

const char* kind_name(Kind k);

// Float conversion as the host runtime's float(): numbers directly, text with surrounding
// blanks, underscores between digits, "inf"/"nan" in any case, no hex.
// None and other kinds: TypeError; text that is no number: ValueError.
double to_float(const Value& v);
// The text rule alone; nullopt when the text is no number.
std::optional<double> parse_float(std::string_view text);

// Numeric coercion of a table library: numbers stay (bool becomes 1/0 as int), text that
// parses becomes a number (int when it is an integer literal), anything else becomes NaN.
Value to_numeric_coerce(const Value& v);

// The keys of Records in order. Repeats may occur (a Record built from a list that names a
// key twice keeps both): a lookup finds the first. Past a few keys a hash index answers
// lookups, so adding keys one by one stays linear in their number.
class RecordKeys {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // Up to this many keys a scan beats hashing the key looked up.
    static constexpr std::size_t INDEX_FROM = 16;

    std::size_t size() const { return names_.size(); }
    const std::string& operator[](std::size_t i) const { return names_[i]; }
    const std::vector<std::string>& names() const { return names_; }
    // Whether some key occurs twice.
    bool has_repeats() const { return repeats_ > 0; }
    // Position of the first key equal to `key`, or npos.
    std::size_t find(std::string_view key) const;
    // Appends a key (a repeat too); `known_new` skips the search when the caller made it.
    void push_back(std::string key, bool known_new = false);
    void erase(std::size_t i);
    void reserve(std::size_t n) { names_.reserve(n); }

private:
    void index(std::uint32_t i);
    void rebuild_index();

    std::vector<std::string> names_;
    // Open addressing: a slot holds a position + 1, 0 when empty; no slots below INDEX_FROM keys.
    std::vector<std::uint32_t> slots_;
    std::size_t repeats_ = 0;
};

// An ordered mapping from text keys to values (an option row, a context mapping). The keys
// live in a RecordKeys that the rows of one table share; a Record copies them before it
// adds or removes a key while others share them, so rows never see each other's changes.
class Record {
public:
    using Item = std::pair<std::string, Value>;

    // Iterates (key, value) pairs of references, as a vector of pairs would hand them out.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using difference_type = std::ptrdiff_t;
        using value_type = Item;
        using reference = std::pair<const std::string&, const Value&>;
        struct pointer {
            reference ref;
            const reference* operator->() const { return &ref; }
        };

        const_iterator() = default;
        const_iterator(const Record* r, std::size_t i) : r_(r), i_(i) {}
        reference operator*() const { return {(*r_->keys_)[i_], r_->values_[i_]}; }
        pointer operator->() const { return {**this}; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++i_;
            return old;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }

    private:
        const Record* r_ = nullptr;
        std::size_t i_ = 0;
    };

    Record() = default;
    Record(std::initializer_list<Item> items);
    // One row of values for shared keys, in the keys' order (values.size() == keys->size()).
    Record(std::shared_ptr<const RecordKeys> keys, std::vector<Value> values);

    bool contains(std::string_view key) const { return position(key) != RecordKeys::npos; }
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // KeyError when absent.
    const Value& at(std::string_view key) const;
    // Missing when absent.
    Value get(std::string_view key) const;
    // Replaces in place or appends at the end.
    void set(std::string key, Value v);
    bool erase(std::string_view key);

    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, values_.size()}; }
    std::vector<std::string> keys() const;
    // The i-th key and value, in order.
    const std::string& key_at(std::size_t i) const { return (*keys_)[i]; }
    const Value& value_at(std::size_t i) const { return values_[i]; }
    const std::vector<Value>& values() const { return values_; }
    // The same key set (not merely equal keys): true for rows of one table.
    bool shares_keys_with(const Record& o) const { return keys_ && keys_ == o.keys_; }
    // Some key is given twice.
    bool has_repeated_keys() const { return keys_ && keys_->has_repeats(); }

    friend bool operator==(const Record& a, const Record& b);

private:
    std::size_t position(std::string_view key) const { return keys_ ? keys_->find(key) : RecordKeys::npos; }
    // The keys, copied first when another Record shares them.
    RecordKeys& own_keys();

    std::shared_ptr<const RecordKeys> keys_;  // null while empty
    std::vector<Value> values_;
};

}  // namespace quillon::lib
