#pragma once
// Tables of Values to and from Parquet. A column's dtype decides its Parquet type:
// float64 -> DOUBLE, int64 -> INT64, bool -> BOOLEAN, naive/UTC date-times ->
// TIMESTAMP(MICROS) without/with UTC adjustment, dates -> DATE, anything else -> STRING
// (text as is, other values in their str() form). Missing and none become nulls; NaN stays
// NaN. Reading gives back the same kinds; a null reads as a missing cell.
#include <filesystem>

#include "lib/parquet/parquet.hpp"
#include "lib/table.hpp"

namespace quillon::lib::parquet {

ColumnTable to_column_table(const lib::Table& table);
lib::Table from_column_table(const ColumnTable& table);

void write_frame(const lib::Table& table, const std::filesystem::path& path, const WriteOptions& options = {});

// Reads a file whose columns and the table built from them together hold at most
// budget_bytes (kDefaultReadBudgetBytes); a larger one is refused, naming the file, before
// the table is built.
lib::Table read_frame(const std::filesystem::path& path, std::size_t budget_bytes = kDefaultReadBudgetBytes);

// Bytes that from_column_table(columns) will hold, counted before it is built:
// sizeof(Value) a cell, plus the heap bytes of text too long to be kept inline.
std::size_t frame_bytes(const ColumnTable& columns);

}  // namespace quillon::lib::parquet
