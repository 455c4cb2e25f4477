#include "strategies/expiry_rows.hpp"

#include <algorithm>
#include <numeric>

namespace quillon::strategies {

ExpiryRows expiry_rows(const lib::Column& cells) {
    ExpiryRows out;
    out.of_row.assign(cells.size(), ExpiryRows::NONE);
    std::size_t previous = ExpiryRows::NONE;
    for (std::size_t r = 0; r < cells.size(); ++r) {
        const lib::Value& v = cells[r];
        if (v.is_null()) continue;
        if (previous == ExpiryRows::NONE || !(out.values[previous] == v)) {
            const auto found = std::find(out.values.begin(), out.values.end(), v);
            previous = static_cast<std::size_t>(found - out.values.begin());
            if (found == out.values.end()) out.values.push_back(v);
        }
        out.of_row[r] = previous;
    }
    return out;
}

std::vector<std::size_t> ExpiryRows::rows(std::size_t i) const {
    std::vector<std::size_t> out;
    for (std::size_t r = 0; r < of_row.size(); ++r) {
        if (of_row[r] == i) out.push_back(r);
    }
    return out;
}

std::vector<std::size_t> ExpiryRows::ascending() const {
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return lib::compare_values(values[a], values[b]) < 0; });
    return order;
}

}  // namespace quillon::strategies
