#pragma once
// The distinct expiries of a chain table and the rows of each, in one pass: rows of one
// expiry usually sit together, so a cell is first compared with the expiry of the row before,
// and otherwise looked up by hash, so that a chain of thousands of expiries costs no more.
#include <cstddef>
#include <vector>

#include "lib/table.hpp"

namespace quillon::strategies {

struct ExpiryRows {
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    // Distinct non-missing cells in first-appearance order (equal as lib::Value compares).
    std::vector<lib::Value> values;
    // Per row, the position of its cell in `values`; NONE for a missing cell.
    std::vector<std::size_t> of_row;

    // Rows of values[i], in table order.
    std::vector<std::size_t> rows(std::size_t i) const;
    // Positions into `values` in ascending order of the value (TypeError for kinds that do
    // not compare).
    std::vector<std::size_t> ascending() const;

    // The rows of every value, in table order: members[starts[i], starts[i + 1]).
    std::vector<std::size_t> starts;
    std::vector<std::size_t> members;
};

ExpiryRows expiry_rows(const lib::Column& cells);

}  // namespace quillon::strategies
