#include "strategies/expiry_rows.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace quillon::strategies {

namespace {

// A hash that agrees with lib::Value's ==: numbers and truth values equal across kinds
// hash by their value as a double.
std::size_t value_hash(const lib::Value& v) {
    switch (v.kind()) {
        case lib::Kind::Bool:
        case lib::Kind::Int:
        case lib::Kind::Double: {
            const double d = v.number();
            return std::hash<double>{}(d == 0.0 ? 0.0 : d);
        }
        case lib::Kind::Text: return std::hash<std::string_view>{}(v.text());
        case lib::Kind::Date: return std::hash<std::int32_t>{}(v.date().days);
        case lib::Kind::DateTime: return std::hash<std::int64_t>{}(v.datetime().us) ^ v.datetime().aware;
        default: return 0;
    }
}

}  // namespace

ExpiryRows expiry_rows(const lib::Column& cells) {
    ExpiryRows out;
    out.of_row.assign(cells.size(), ExpiryRows::NONE);
    // Positions into out.values by hash; equal hashes are told apart by ==.
    std::unordered_multimap<std::size_t, std::size_t> index;
    std::size_t previous = ExpiryRows::NONE;
    for (std::size_t r = 0; r < cells.size(); ++r) {
        const lib::Value& v = cells[r];
        if (v.is_null()) continue;
        if (previous == ExpiryRows::NONE || !(out.values[previous] == v)) {
            const std::size_t h = value_hash(v);
            const auto [first, last] = index.equal_range(h);
            const auto found = std::find_if(first, last, [&](const auto& e) { return out.values[e.second] == v; });
            if (found != last) {
                previous = found->second;
            } else {
                previous = out.values.size();
                out.values.push_back(v);
                index.emplace(h, previous);
            }
        }
        out.of_row[r] = previous;
    }
    // The rows of each value, by counting: table order within each.
    out.starts.assign(out.values.size() + 1, 0);
    for (std::size_t i : out.of_row)
        if (i != ExpiryRows::NONE) ++out.starts[i + 1];
    std::partial_sum(out.starts.begin(), out.starts.end(), out.starts.begin());
    out.members.resize(out.starts.back());
    std::vector<std::size_t> next(out.starts.begin(), out.starts.end() - 1);
    for (std::size_t r = 0; r < out.of_row.size(); ++r)
        if (out.of_row[r] != ExpiryRows::NONE) out.members[next[out.of_row[r]]++] = r;
    return out;
}

std::vector<std::size_t> ExpiryRows::rows(std::size_t i) const {
    return {members.begin() + static_cast<std::ptrdiff_t>(starts[i]),
            members.begin() + static_cast<std::ptrdiff_t>(starts[i + 1])};
}

std::vector<std::size_t> ExpiryRows::ascending() const {
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return lib::compare_values(values[a], values[b]) < 0; });
    return order;
}

}  // namespace quillon::strategies
