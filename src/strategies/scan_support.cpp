#include "strategies/scan_support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/clock.hpp"
#include "lib/errors.hpp"
#include "lib/text.hpp"

namespace quillon::strategies {

std::int64_t days_to_expiry(const lib::DateTime& expiry, const lib::DateTime& now) {
    const std::int64_t diff = expiry.us - now.us;  // both hold the UTC instant (naive: as UTC)
    const std::int64_t q = diff / lib::US_PER_DAY;
    return (diff % lib::US_PER_DAY != 0 && diff < 0) ? q - 1 : q;
}

std::optional<std::int64_t> days_to_expiry(const lib::Value& expiry, const lib::DateTime& now) {
    if (expiry.is_null()) return std::nullopt;
    if (expiry.is_datetime()) return days_to_expiry(expiry.datetime(), now);
    const lib::Value t = lib::to_utc_datetime(expiry);
    if (!t.is_datetime()) return std::nullopt;
    return days_to_expiry(t.datetime(), now);
}

const lib::Column* find_column(const lib::Table& table, std::string_view name) {
    return table.has_column(name) ? &table.column(name) : nullptr;
}

double numeric_cell(const lib::Value& v) {
    if (v.is_number() || v.is_bool()) return v.number();
    if (v.is_text()) {
        if (auto d = lib::parse_float(v.text())) return *d;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

std::vector<double> numeric_values(const lib::Table& table, std::string_view name, double absent) {
    const lib::Column* c = find_column(table, name);
    if (!c) return std::vector<double>(table.num_rows(), absent);
    std::vector<double> out;
    out.reserve(c->size());
    for (const lib::Value& v : *c) out.push_back(numeric_cell(v));
    return out;
}

void coerce_numeric(lib::Table& table, std::string_view name, std::optional<double> fill) {
    if (!table.has_column(name)) return;
    lib::Column& c = table.column(name);
    for (lib::Value& v : c) {
        double d = numeric_cell(v);
        if (std::isnan(d) && fill) d = *fill;
        if (!v.is_double() || !(v.as_double_exact() == d)) v = lib::Value(d);
    }
}

void upper_case_text(lib::Table& table, std::string_view name) {
    if (!table.has_column(name)) return;
    lib::Column& column = table.column(name);
    if (!column.empty() && std::none_of(column.begin(), column.end(), [](const lib::Value& v) { return v.is_text(); }))
        throw lib::AttributeError("Can only use .str accessor with string values!");
    for (lib::Value& v : column) {
        if (v.is_text()) {
            const std::string& t = v.text();
            bool lower = false;
            for (char ch : t) lower = lower || (ch >= 'a' && ch <= 'z');
            if (lower) v = lib::Value(lib::ascii_upper(t));
        } else {
            v = lib::Value();
        }
    }
}

void to_utc_column(lib::Table& table, std::string_view name) {
    if (!table.has_column(name)) return;
    for (lib::Value& v : table.column(name)) {
        if (v.is_datetime() && v.datetime().aware && v.datetime().offset_s == 0) continue;  // already UTC
        v = lib::to_utc_datetime(v);
    }
}

std::vector<bool> text_equals(const lib::Table& table, std::string_view name, std::string_view value) {
    std::vector<bool> out(table.num_rows(), false);
    const lib::Column* c = find_column(table, name);
    if (!c) return out;
    for (std::size_t i = 0; i < c->size(); ++i) out[i] = (*c)[i].is_text() && (*c)[i].text() == value;
    return out;
}

lib::Value LegRow::get(std::string_view column) const {
    const lib::Column* c = find_column(*table, column);
    return c ? (*c)[row] : lib::Value();
}

LegPrice::LegPrice(const lib::Table& table, const std::vector<std::string>& fields, OnBadValue on_bad)
    : on_bad_(on_bad) {
    for (const auto& f : fields) {
        if (const lib::Column* c = find_column(table, f)) columns_.push_back(c);
    }
}

std::optional<double> LegPrice::operator()(std::size_t row) const {
    for (const lib::Column* c : columns_) {
        const lib::Value& v = (*c)[row];
        if (v.is_null()) continue;
        double d;
        if (v.is_double()) {
            d = v.as_double_exact();
        } else if (on_bad_ == OnBadValue::Raise) {
            d = lib::to_float(v);
        } else {
            try {
                d = lib::to_float(v);
            } catch (const lib::ValueError&) {
                continue;
            } catch (const lib::TypeError&) {
                continue;
            }
        }
        if (d > 0.0) return d;
    }
    return std::nullopt;
}

}  // namespace quillon::strategies
