#include "host/strategies/base.hpp"

#include <cmath>

#include "lib/errors.hpp"
#include "lib/text.hpp"

namespace quillon::host::strategies {

namespace {

[[noreturn]] void refuse(std::string_view name, std::string_view wanted, const Setting& s) {
    throw lib::TypeError(std::string(name) + " must be " + std::string(wanted) + ", not " + s.kind_name());
}

bool is_numeric(const lib::Value& v) { return v.is_number() || v.is_bool(); }

std::string trimmed(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    return std::string(text.substr(b, e - b));
}

}  // namespace

const lib::Value& Setting::value() const {
    if (!is_value()) throw lib::TypeError("setting is a " + kind_name() + ", not a single value");
    return std::get<lib::Value>(v_);
}

const Setting::List& Setting::items() const {
    if (!is_list()) throw lib::TypeError("setting is a " + kind_name() + ", not a list");
    return std::get<List>(v_);
}

const std::shared_ptr<MarketStateProvider>& Setting::provider() const {
    if (!is_provider()) throw lib::TypeError("setting is a " + kind_name() + ", not a provider");
    return std::get<std::shared_ptr<MarketStateProvider>>(v_);
}

std::string Setting::kind_name() const {
    if (is_list()) return "list";
    if (is_provider()) return "MarketStateProvider";
    return lib::kind_name(std::get<lib::Value>(v_).kind());
}

Settings::Settings(std::initializer_list<Item> items) {
    for (const auto& [name, value] : items) set(name, value);
}

void Settings::set(std::string name, Setting value) {
    if (const auto at = index_.find(name); at != index_.end()) {
        items_[at->second].second = std::move(value);
        return;
    }
    items_.emplace_back(name, std::move(value));
    try {
        index_.emplace(std::move(name), items_.size() - 1);
    } catch (...) {
        items_.pop_back();
        throw;
    }
}

const Setting* Settings::find(std::string_view name) const {
    const auto at = index_.find(name);
    return at == index_.end() ? nullptr : &items_[at->second].second;
}

double fractional_setting(std::string_view name, const Setting& s) {
    if (!s.is_value() || !is_numeric(s.value())) refuse(name, "a number", s);
    return s.value().number();
}

std::int64_t integer_setting(std::string_view name, const Setting& s) {
    if (!s.is_value() || !is_numeric(s.value())) refuse(name, "an integer", s);
    const lib::Value& v = s.value();
    if (v.is_int()) return v.as_int();
    const double d = v.number();
    if (std::isnan(d)) throw lib::ValueError(std::string(name) + ": cannot convert float NaN to integer");
    if (std::isinf(d)) throw lib::ValueError(std::string(name) + ": cannot convert float infinity to integer");
    const double t = std::trunc(d);
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
        throw lib::ValueError(std::string(name) + ": " + lib::repr_float(d) + " is out of the integer range");
    return static_cast<std::int64_t>(t);
}

std::optional<std::int64_t> optional_integer_setting(std::string_view name, const Setting& s) {
    if (s.is_value() && s.value().is_none()) return std::nullopt;
    if (!s.is_value() || !is_numeric(s.value())) refuse(name, "an integer or None", s);
    return integer_setting(name, s);
}

std::optional<std::string> text_setting(std::string_view name, const Setting& s) {
    if (s.is_value() && s.value().is_none()) return std::nullopt;
    if (!s.is_value() || !s.value().is_text()) refuse(name, "a text or None", s);
    return s.value().text();
}

bool truth_setting(const Setting& s) {
    if (s.is_list()) return !s.items().empty();
    if (s.is_provider()) return s.provider() != nullptr;
    return s.value().truthy();
}

std::optional<std::vector<std::string>> text_collection_setting(std::string_view name, const Setting& s) {
    if (s.is_value() && s.value().is_none()) return std::nullopt;
    std::vector<std::string> out;
    if (s.is_value() && s.value().is_text()) {
        const std::string& text = s.value().text();
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t comma = text.find(',', start);
            if (comma == std::string::npos) comma = text.size();
            std::string item = trimmed(std::string_view(text).substr(start, comma - start));
            if (!item.empty()) out.push_back(std::move(item));
            start = comma + 1;
        }
        return out;
    }
    if (!s.is_list()) refuse(name, "a collection of texts", s);
    for (const lib::Value& v : s.items()) {
        if (!v.is_text())
            throw lib::TypeError(std::string(name) + " must hold texts only, not " + lib::kind_name(v.kind()));
        out.push_back(v.text());
    }
    return out;
}

std::vector<double> number_list_setting(std::string_view name, const Setting& s, std::size_t count) {
    const std::string wanted = "a sequence of " + std::to_string(count) + " numbers";
    if (!s.is_list()) refuse(name, wanted, s);
    if (s.items().size() != count) {
        const std::size_t got = s.items().size();
        throw lib::TypeError(std::string(name) + " must be " + wanted + ", not a list of " + std::to_string(got) +
                             (got == 1 ? " item" : " items"));
    }
    std::vector<double> out;
    for (const lib::Value& v : s.items()) {
        if (!is_numeric(v)) throw lib::TypeError(std::string(name) + " must be " + wanted + ", found " + lib::kind_name(v.kind()));
        out.push_back(v.number());
    }
    return out;
}

std::shared_ptr<MarketStateProvider> provider_setting(std::string_view name, const Setting& s) {
    if (s.is_value() && s.value().is_none()) return nullptr;
    if (!s.is_provider()) refuse(name, "a MarketStateProvider or None", s);
    return s.provider();
}

const Setting* SettingsReader::take(std::string_view name) {
    taken_.emplace(name);
    return given_.find(name);
}

double SettingsReader::fractional(std::string_view name, double fallback) {
    const Setting* s = take(name);
    return s ? fractional_setting(name, *s) : fallback;
}

std::int64_t SettingsReader::integer(std::string_view name, std::int64_t fallback) {
    const Setting* s = take(name);
    return s ? integer_setting(name, *s) : fallback;
}

std::optional<std::int64_t> SettingsReader::optional_integer(std::string_view name,
                                                             std::optional<std::int64_t> fallback) {
    const Setting* s = take(name);
    return s ? optional_integer_setting(name, *s) : fallback;
}

std::optional<std::string> SettingsReader::text(std::string_view name, std::optional<std::string> fallback) {
    const Setting* s = take(name);
    return s ? text_setting(name, *s) : fallback;
}

bool SettingsReader::truth(std::string_view name, bool fallback) {
    const Setting* s = take(name);
    return s ? truth_setting(*s) : fallback;
}

std::optional<std::vector<std::string>> SettingsReader::text_collection(std::string_view name) {
    const Setting* s = take(name);
    return s ? text_collection_setting(name, *s) : std::nullopt;
}

std::pair<double, double> SettingsReader::number_pair(std::string_view name, std::pair<double, double> fallback) {
    const Setting* s = take(name);
    if (!s) return fallback;
    auto v = number_list_setting(name, *s, 2);
    return {v[0], v[1]};
}

std::shared_ptr<MarketStateProvider> SettingsReader::provider(std::string_view name) {
    const Setting* s = take(name);
    return s ? provider_setting(name, *s) : nullptr;
}

Settings SettingsReader::rest() const {
    Settings out;
    for (const auto& [name, value] : given_) {
        if (!taken_.contains(name)) out.set(name, value);
    }
    return out;
}

const std::vector<lib::Record>& ChainItem::options() const {
    static const std::vector<lib::Record> none;
    return rows_ ? rows_->options : none;
}

BaseOptionStrategy::BaseOptionStrategy(Settings settings)
    : settings_(std::move(settings)), clock_(lib::default_clock_ptr()) {}

std::optional<double> BaseOptionStrategy::_resolve_underlying_price(const ChainItem& snapshot,
                                                                    const lib::Table& table) const {
    auto as_number = [](const lib::Value& v) -> std::optional<double> {
        if (v.is_number()) return v.number();
        if (v.is_text()) return lib::parse_float(v.text());
        return std::nullopt;
    };
    if (auto own = as_number(_snapshot_value(snapshot, "underlying_price"))) return own;
    if (table.has_column("underlying_price")) {
        for (const lib::Value& v : table.column("underlying_price")) {
            if (!v.is_null()) return as_number(v);
        }
    }
    return std::nullopt;
}

const std::vector<lib::Record>& BaseOptionStrategy::_snapshot_options(const ChainItem& snapshot) const {
    return snapshot.options();
}

lib::Value BaseOptionStrategy::_snapshot_value(const ChainItem& snapshot, std::string_view key) const {
    if (const lib::Value* v = snapshot.fields().find(key)) return *v;
    if (const lib::Value* v = snapshot.context().find(key)) return *v;
    return lib::Value::none();
}

std::optional<TradeSignal> BaseOptionStrategy::emit_signal(TradeSignal signal) {
    emitted_.push_back(signal);
    return signal;
}

void BaseOptionStrategy::set_clock(std::shared_ptr<const lib::Clock> clock) {
    clock_ = clock ? std::move(clock) : lib::default_clock_ptr();
}

}  // namespace quillon::host::strategies
