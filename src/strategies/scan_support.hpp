#pragma once
// Helpers every scanner shares: the day count to an expiry, column preparation and numeric
// column reads, row views and the leg price lookup over a list of quote fields.
//
//     lib::Table chain = to_chain_table(*this, item);          // strategies/chain_table.hpp
//     upper_case_text(chain, "option_type");
//     coerce_numeric(chain, "bid", 0.0);
//     const LegPrice sold(chain, {"bid", "mark", "mid", "last"}, LegPrice::OnBadValue::Skip);
//     for (std::size_t r = 0; r < chain.num_rows(); ++r)
//         if (auto p = sold(r)) ...;                            // a price above 0, or nullopt
//     const auto days = days_to_expiry(expiry, now_utc());     // floor of whole days
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/table.hpp"
#include "lib/value.hpp"

namespace quillon::strategies {

// Whole days from `now` to `expiry`, rounded down: 36 hours ahead give 1, two hours past give
// -1. A naive date-time is read as UTC.
std::int64_t days_to_expiry(const lib::DateTime& expiry, const lib::DateTime& now);
// The same for a table cell: nullopt for a missing cell; a cell that is no date-time is read
// as one in UTC (ValueError when it cannot be).
std::optional<std::int64_t> days_to_expiry(const lib::Value& expiry, const lib::DateTime& now);

// The column, or nullptr when the table lacks it.
const lib::Column* find_column(const lib::Table& table, std::string_view name);

// Cells as doubles: numbers (and bools) as they are, text that reads as a number converted,
// anything else (missing, none, other text, dates) NaN. An absent column gives all `absent`.
std::vector<double> numeric_values(const lib::Table& table, std::string_view name,
                                   double absent = std::numeric_limits<double>::quiet_NaN());
double numeric_cell(const lib::Value& v);

// In-place preparation of a column where the table has it (no-ops otherwise):
// numbers with unreadable cells made NaN, and NaN then replaced by `fill` when given;
void coerce_numeric(lib::Table& table, std::string_view name, std::optional<double> fill = std::nullopt);
// text upper-cased (ASCII), any other cell made missing; a column without any text cell
// cannot be read as text (AttributeError);
void upper_case_text(lib::Table& table, std::string_view name);
// date-times in UTC (naive read as UTC, text parsed, missing kept; ValueError for the rest,
// after which the column is partly converted: for tables the caller owns and drops then).
void to_utc_column(lib::Table& table, std::string_view name);

// Rows whose `name` cell is the text `value` exactly; all false when the column is absent.
std::vector<bool> text_equals(const lib::Table& table, std::string_view name, std::string_view value);

// One row of a table, read by column name; a column the table lacks reads as Missing.
// The table must outlive the view.
struct LegRow {
    const lib::Table* table = nullptr;
    std::size_t row = 0;

    bool has(std::string_view column) const { return table->has_column(column); }
    lib::Value get(std::string_view column) const;
};

// Leg price: the first of the fields, in order, whose cell is present, not missing and reads
// as a number above 0 (text that spells a number counts). Fields the table lacks are passed
// over. A cell that does not read as a number raises (Raise: the Value conversion's
// ValueError or TypeError) or is passed over (Skip). nullopt when no field qualifies.
class LegPrice {
public:
    enum class OnBadValue { Raise, Skip };

    LegPrice(const lib::Table& table, const std::vector<std::string>& fields, OnBadValue on_bad = OnBadValue::Raise);
    std::optional<double> operator()(std::size_t row) const;

private:
    std::vector<const lib::Column*> columns_;
    OnBadValue on_bad_;
};

}  // namespace quillon::strategies
