#pragma once
// The host's strategy base: what every scanner derives from, the settings it is built from,
// the items its on_data is fed and the trade-signal record it emits.
//
// Settings. A scanner is built from named settings of mixed kinds (numbers, truth values,
// texts, none, lists, a market-state provider), as the host or the command line hands them
// over. Each scanner converts the settings it takes with the helpers below, which refuse a
// value of the wrong kind with a TypeError naming the setting, and hands every other setting,
// unchanged, to this base, which accepts and keeps them: the scanner factory gives one set
// of settings to every scanner.
//
//     struct Parsed { double width; std::int64_t days; Settings rest; };
//     SettingsReader in(settings);
//     Parsed p{in.fractional("spread_width", 5.0), in.integer("min_days_to_expiry", 14), {}};
//     p.rest = in.rest();   // -> BaseOptionStrategy(std::move(p.rest)), then store p's fields
//
// Items. on_data takes ChainItems: a table, an object with to_table() (an option-chain
// snapshot; the test is by name, as a requires-expression), or a RowsItem holding plain
// option rows. An item made from an lvalue refers to it (it must outlive the call); one made
// from an rvalue owns it.
//
// Time. Scanners read the current UTC time through now_utc(); set_clock() swaps the clock.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "host/market_state.hpp"
#include "lib/clock.hpp"
#include "lib/table.hpp"
#include "lib/value.hpp"

namespace quillon::host::strategies {

// ---------------------------------------------------------------------------------------
// Settings

// One named setting: a single value, a list of values, or a market-state provider.
class Setting {
public:
    using List = std::vector<lib::Value>;

    Setting() : v_(lib::Value::none()) {}
    Setting(lib::Value v) : v_(std::move(v)) {}
    template <class T>
        requires(std::constructible_from<lib::Value, T> && !std::same_as<std::remove_cvref_t<T>, lib::Value>)
    Setting(T&& v) : v_(lib::Value(std::forward<T>(v))) {}
    Setting(std::shared_ptr<MarketStateProvider> provider) : v_(std::move(provider)) {}
    static Setting list(List items) {
        Setting s;
        s.v_ = std::move(items);
        return s;
    }

    bool is_value() const { return v_.index() == 0; }
    bool is_list() const { return v_.index() == 1; }
    bool is_provider() const { return v_.index() == 2; }
    // TypeError when the setting is of another form.
    const lib::Value& value() const;
    const List& items() const;
    const std::shared_ptr<MarketStateProvider>& provider() const;
    // "int", "float", "str", "None", "list", "MarketStateProvider", ...: for error texts.
    std::string kind_name() const;

private:
    std::variant<lib::Value, List, std::shared_ptr<MarketStateProvider>> v_;
};

// Text keys looked up by string_view without building a string.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// Named settings in the order given; setting a name again replaces its value in place.
class Settings {
public:
    using Item = std::pair<std::string, Setting>;

    Settings() = default;
    Settings(std::initializer_list<Item> items);

    void set(std::string name, Setting value);
    const Setting* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<Item> items_;
    // Position of each name in items_, so that many settings are not searched one by one.
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

// Conversions of one setting to its declared kind. `name` only goes into the error texts.
// Fractional: a number (int, float, bool) as double; text, none, lists: TypeError.
double fractional_setting(std::string_view name, const Setting& s);
// Integer: an int as is, a float truncated toward zero, a bool as 0/1; NaN, infinities and
// floats outside the int64 range: ValueError; anything else: TypeError.
std::int64_t integer_setting(std::string_view name, const Setting& s);
// None, or an integer as above.
std::optional<std::int64_t> optional_integer_setting(std::string_view name, const Setting& s);
// None, or text; anything else: TypeError.
std::optional<std::string> text_setting(std::string_view name, const Setting& s);
// The truth value (none, 0, "", false and an empty list are false).
bool truth_setting(const Setting& s);
// A collection of texts: none gives nullopt; a list whose elements are all texts; a text is
// read as a comma-separated list (blanks around items dropped, empty items skipped).
// An element that is no text, or any other kind: TypeError.
std::optional<std::vector<std::string>> text_collection_setting(std::string_view name, const Setting& s);
// A list of exactly `count` numbers; anything else (another length included): TypeError.
std::vector<double> number_list_setting(std::string_view name, const Setting& s, std::size_t count);
// None, or a provider; anything else: TypeError.
std::shared_ptr<MarketStateProvider> provider_setting(std::string_view name, const Setting& s);

// Takes a scanner's own settings out of the given set by name, converting each (an absent
// setting gives the fallback); rest() answers the others, in their given order, for the base.
class SettingsReader {
public:
    explicit SettingsReader(const Settings& given) : given_(given) {}

    // The named setting, marked as taken; nullptr when absent.
    const Setting* take(std::string_view name);

    double fractional(std::string_view name, double fallback);
    std::int64_t integer(std::string_view name, std::int64_t fallback);
    std::optional<std::int64_t> optional_integer(std::string_view name, std::optional<std::int64_t> fallback);
    std::optional<std::string> text(std::string_view name, std::optional<std::string> fallback);
    bool truth(std::string_view name, bool fallback);
    std::optional<std::vector<std::string>> text_collection(std::string_view name);
    std::pair<double, double> number_pair(std::string_view name, std::pair<double, double> fallback);
    std::shared_ptr<MarketStateProvider> provider(std::string_view name);

    Settings rest() const;

private:
    const Settings& given_;
    NameSet taken_;
};

// ---------------------------------------------------------------------------------------
// Trade signal

struct TradeSignal {
    std::string symbol;       // the underlying's symbol
    lib::DateTime expiry;     // UTC (a scanner handing on a naive table value keeps it naive)
    double strike = 0.0;
    std::string option_type;  // "CALL" or "PUT"
    std::string direction;    // the scanner's label, e.g. "LONG_PMCC_LEAPS"
    std::string rationale;

    friend bool operator==(const TradeSignal& a, const TradeSignal& b) {
        return a.symbol == b.symbol && a.expiry.us == b.expiry.us && a.expiry.aware == b.expiry.aware &&
               a.expiry.offset_s == b.expiry.offset_s && a.strike == b.strike && a.option_type == b.option_type &&
               a.direction == b.direction && a.rationale == b.rationale;
    }
};

// What on_data answers: one entry per emit_signal answer, in emission order; scanners that
// keep none answers hold nullopt there.
using SignalList = std::vector<std::optional<TradeSignal>>;

// ---------------------------------------------------------------------------------------
// Items

// Plain option rows with the item's own fields (symbol, underlying_price, ...) and context.
struct RowsItem {
    lib::Record fields;
    std::vector<lib::Record> options;
    std::optional<lib::Record> context;
};

class ChainItem {
public:
    enum class Kind { Table, Convertible, Rows };

    // An lvalue is referred to, an rvalue is moved into the item.
    template <class T>
    static ChainItem of(T&& item) {
        using U = std::remove_cvref_t<T>;
        std::shared_ptr<const U> held;
        if constexpr (std::is_lvalue_reference_v<T>) {
            held = std::shared_ptr<const U>(std::shared_ptr<const void>{}, &item);
        } else {
            held = std::make_shared<const U>(std::move(item));
        }
        return from(std::move(held));
    }

    Kind kind() const { return kind_; }
    // Table kind only.
    const lib::Table& table() const { return *table_; }
    // Convertible kind only.
    lib::Table to_table() const { return to_table_(); }
    // Rows kind only (empty otherwise).
    const std::vector<lib::Record>& options() const;
    // The object's own fields (symbol, underlying_price, timestamp where it has them) and its
    // context mapping (empty when none).
    const lib::Record& fields() const { return fields_; }
    const lib::Record& context() const { return context_; }

private:
    template <class U>
    static ChainItem from(std::shared_ptr<const U> held) {
        ChainItem out;
        if constexpr (std::is_base_of_v<lib::Table, U>) {
            out.kind_ = Kind::Table;
            out.table_ = std::move(held);
        } else if constexpr (std::is_same_v<U, RowsItem>) {
            out.kind_ = Kind::Rows;
            out.fields_ = held->fields;
            if (held->context) out.context_ = *held->context;
            out.rows_ = std::move(held);
        } else {
            static_assert(requires(const U& u) {
                { u.to_table() } -> std::convertible_to<lib::Table>;
            }, "a chain item is a table, a RowsItem or an object with to_table()");
            out.kind_ = Kind::Convertible;
            const U& u = *held;
            if constexpr (requires { lib::Value(u.symbol); }) out.fields_.set("symbol", lib::Value(u.symbol));
            if constexpr (requires { lib::Value(u.underlying_price); })
                out.fields_.set("underlying_price", lib::Value(u.underlying_price));
            if constexpr (requires { lib::Value(u.timestamp); }) out.fields_.set("timestamp", lib::Value(u.timestamp));
            if constexpr (requires { u.context.has_value(); *u.context; }) {
                if (u.context) out.context_ = *u.context;
            }
            out.to_table_ = [held = std::move(held)] { return lib::Table(held->to_table()); };
        }
        return out;
    }

    Kind kind_ = Kind::Rows;
    std::shared_ptr<const lib::Table> table_;
    std::shared_ptr<const RowsItem> rows_;
    std::function<lib::Table()> to_table_;
    lib::Record fields_;
    lib::Record context_;
};

// Items referring to each element of a range, in order.
template <class Range>
std::vector<ChainItem> chain_items(const Range& range) {
    std::vector<ChainItem> out;
    for (const auto& element : range) out.push_back(ChainItem::of(element));
    return out;
}

// ---------------------------------------------------------------------------------------
// Base

class BaseOptionStrategy {
public:
    // Accepts every setting and keeps it.
    explicit BaseOptionStrategy(Settings settings = {});
    virtual ~BaseOptionStrategy() = default;
    BaseOptionStrategy(const BaseOptionStrategy&) = delete;
    BaseOptionStrategy& operator=(const BaseOptionStrategy&) = delete;

    virtual SignalList on_data(const std::vector<ChainItem>& data) = 0;

    // The settings the scanner handed on.
    const Settings& settings() const { return settings_; }

    // The item's underlying price: its own field (a number, or text that reads as one), else
    // the first non-missing cell of the table's underlying_price column; nullopt when neither
    // gives a number. NaN is answered as NaN.
    virtual std::optional<double> _resolve_underlying_price(const ChainItem& snapshot, const lib::Table& table) const;
    // The option rows of a Rows item (empty for the other kinds).
    virtual const std::vector<lib::Record>& _snapshot_options(const ChainItem& snapshot) const;
    // The item's field of that name, else its context key; none when unknown.
    virtual lib::Value _snapshot_value(const ChainItem& snapshot, std::string_view key) const;
    // Records the signal and answers it.
    virtual std::optional<TradeSignal> emit_signal(TradeSignal signal);
    const std::vector<TradeSignal>& emitted_signals() const { return emitted_; }

    lib::DateTime now_utc() const { return clock_->now_utc(); }
    void set_clock(std::shared_ptr<const lib::Clock> clock);

private:
    Settings settings_;
    std::vector<TradeSignal> emitted_;
    std::shared_ptr<const lib::Clock> clock_;
};

}  // namespace quillon::host::strategies
