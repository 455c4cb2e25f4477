#pragma once
// Table: the data-frame subset the system needs. Columns are ordered and named, cells are
// Values, and every row keeps the label it was built with (filters keep labels, as frames do).
// A column's dtype is read off its cells: "float64" columns print their integers as 99.0,
// "datetime64[ns, UTC]" columns are aware, "datetime64[ns]" columns are naive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/value.hpp"

namespace quillon::lib {

using Column = std::vector<Value>;

enum class DType { Empty, Bool, Int64, Float64, DateTime, DateTimeUTC, Object };
DType infer_dtype(const Column& cells);
const char* dtype_name(DType t);

class Table {
public:
    Table() = default;

    // Union of keys in first-appearance order; a row without a key gets a missing cell.
    // Numeric columns holding a float or a missing cell become float columns.
    static Table from_records(const std::vector<Record>& rows);
    // from_records, then set_constant of each constant in order unless the table is empty;
    // the rows' cells of a column a constant replaces are never copied.
    static Table from_records(const std::vector<Record>& rows, const Record& constants);
    // Columns must have equal lengths (ValueError otherwise).
    static Table from_columns(std::vector<std::string> names, std::vector<Column> columns);

    std::size_t num_rows() const { return index_.size(); }
    std::size_t num_columns() const { return names_.size(); }
    // No rows or no columns.
    bool empty() const { return num_rows() == 0 || num_columns() == 0; }

    const std::vector<std::string>& columns() const { return names_; }
    bool has_column(std::string_view name) const { return position(name) >= 0; }
    // KeyError naming the column when absent.
    const Column& column(std::string_view name) const;
    Column& column(std::string_view name);
    const Column& column_at(std::size_t i) const { return cols_[i]; }
    DType dtype(std::string_view name) const { return infer_dtype(column(name)); }
    const std::vector<std::int64_t>& index() const { return index_; }

    const Value& at(std::size_t row, std::string_view name) const { return column(name)[row]; }

    // Replaces the column's values where it exists (keeping its place), else appends it.
    void set_column(std::string name, Column values);
    // Every row gets the same value, by the same rule.
    void set_constant(std::string name, const Value& v);
    bool drop_column(std::string_view name);

    // Rows as Records: the distinct column names in order, each with the cell of the last
    // column of that name. The rows of one to_records share one key set.
    Record row(std::size_t i) const;
    std::vector<Record> to_records() const;

    // Rows where keep[i] is true, labels kept.
    Table filter(const std::vector<bool>& keep) const;
    // Rows in the given order, labels kept.
    Table take(const std::vector<std::size_t>& rows) const;
    // Stable sort on several keys; missing and NaN cells go last whatever the direction.
    Table sort_by(const std::vector<std::string>& keys, const std::vector<bool>& ascending) const;
    Table sort_by(const std::string& key, bool ascending = true) const {
        return sort_by(std::vector<std::string>{key}, std::vector<bool>{ascending});
    }
    // Groups in ascending key order; rows whose key is missing are dropped.
    std::vector<std::pair<Value, Table>> group_by(std::string_view key) const;
    // Labels 0..n-1.
    Table reset_index() const;
    Table head(std::size_t n) const;

    friend bool operator==(const Table& a, const Table& b);

private:
    static bool from_uniform_records(const std::vector<Record>& rows, const Record& constants, Table& t);
    static Table from_general_records(const std::vector<Record>& rows);
    std::ptrdiff_t position(std::string_view name) const;
    struct RowLayout;
    RowLayout row_layout() const;
    Record row_of(const RowLayout& layout, std::size_t i) const;

    std::vector<std::string> names_;
    std::vector<Column> cols_;
    std::vector<std::int64_t> index_;
};

// Three-way order of two non-null cells (numbers with numbers, texts, dates, date-times);
// TypeError for kinds that do not compare.
int compare_values(const Value& a, const Value& b);

// Non-null values in first-appearance order, without repeats.
Column unique_values(const Column& c);
// Numeric coercion: bad text becomes NaN; a column with any float or NaN becomes float.
Column to_numeric(const Column& c);
// Strict conversion: bad text is a ValueError, none/missing stay missing.
Column to_numeric_strict(const Column& c);
// Sum of numeric cells, skipping missing, none and NaN (0.0 for none left).
double sum_skipna(const Column& c);
// Mean over a full window of `window` cells; NaN until the window is full or when it holds a null.
Column rolling_mean(const Column& c, std::size_t window);
// Date-times in UTC: naive values read as UTC, aware values converted, missing stays missing,
// ISO-8601 texts (also with '/' between date parts), "YYYYMMDD" texts and dates accepted;
// anything else is a ValueError.
Column to_utc_datetime(const Column& c);
Value to_utc_datetime(const Value& v);
// Parses "YYYY-MM-DD[ T]HH:MM:SS[.ffffff][Z|+HH:MM]" or "YYYY-MM-DD"; nullopt when it does not parse.
std::optional<DateTime> parse_iso_datetime(std::string_view text);

// A column of values labelled by an index column (a frame library's series).
struct Series {
    std::string name;
    std::string index_name;
    Column index;
    Column values;
    std::size_t size() const { return values.size(); }
};
// The column `values` labelled by the column `index`, in row order. KeyError for an absent column.
Series series_by(const Table& t, std::string_view values, std::string_view index);

// Rows grouped by a key column, groups numbered in ascending key order (as group_by):
// group_of[r] is the group of row r, or NO_GROUP for a null key; first_row[g] is the first
// row of group g. TypeError for keys of kinds that do not compare.
struct Grouping {
    static constexpr std::size_t NO_GROUP = static_cast<std::size_t>(-1);
    std::vector<std::size_t> group_of;
    std::vector<std::size_t> first_row;
    std::size_t size() const { return first_row.size(); }
};
Grouping group_rows(const Column& keys);

// Sums per group: the key column first (groups in ascending key order, rows whose key is
// null dropped, as group_by), then one float column per value column holding the sum of
// its numeric cells, nulls skipped (0.0 for none). Runs in one pass over the rows.
Table group_sum(const Table& t, std::string_view key, const std::vector<std::string>& value_columns);

}  // namespace quillon::lib
