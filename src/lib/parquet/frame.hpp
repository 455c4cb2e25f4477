#pragma once
// Tables of Values to and from Parquet. A column's dtype decides its Parquet type:
// float64 -> DOUBLE, int64 -> INT64, bool -> BOOLEAN, naive/UTC date-times ->
// TIMESTAMP(MICROS) without/with UTC adjustment, dates -> DATE, anything else -> STRING
// (text as is, other values in their str() form). Missing and none become nulls; NaN stays
// NaN. Reading gives back the same kinds; a null reads as a missing cell. Times of any unit
// read as microseconds since 1970, floored.
#include <cstddef>
#include <filesystem>
#include <string>

#include "lib/errors.hpp"
#include "lib/parquet/parquet.hpp"
#include "lib/table.hpp"

namespace quillon::lib::parquet {

// A stored time past what microseconds since 1970 hold (some 292,000 years either way), so
// far outside the years 1 to 9999 that it has no value; `row` counts from 0.
struct TimeOutOfRange : lib::ValueError {
    TimeOutOfRange(std::string column, std::size_t row);
    std::string column;
    std::size_t row;
};

ColumnTable to_column_table(const lib::Table& table);
// Throws TimeOutOfRange for a time it cannot hold.
lib::Table from_column_table(const ColumnTable& table);

void write_frame(const lib::Table& table, const std::filesystem::path& path, const WriteOptions& options = {});

// Reads a file into a table of values within `share`: the file, its columns as read and the
// table made from them are charged before each is built (the table's cells with the
// columns, from the footer, before any column is read), and once the file and the columns
// are freed the share holds the table alone. A file that does not fit is refused with the
// share's MemoryBudgetError.
lib::Table read_frame(const std::filesystem::path& path, lib::MemoryShare& share);
// As above, alone within a budget of budget_bytes (kDefaultReadBudgetBytes); a file past it
// is refused with a ParquetError naming it.
lib::Table read_frame(const std::filesystem::path& path, std::size_t budget_bytes = kDefaultReadBudgetBytes);

}  // namespace quillon::lib::parquet
