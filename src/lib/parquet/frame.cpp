/*
 * Converts between tables of Values and typed Parquet columns, and reads and writes files through
 * that conversion. On the way out, a column's inferred dtype picks the typed vector its cells are
 * copied into, with a validity mask beside it for nulls; on the way in, each slot becomes one
 * Value again. Reading also keeps a memory share in step: text and row labels are charged before
 * the table is built, and the share is settled once the columns are gone.
 */
#include "lib/parquet/frame.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "lib/budget.hpp"
#include "lib/clock.hpp"
#include "lib/text.hpp"

namespace quillon::lib::parquet {

// The base class is initialised before the members, so the message reads column_ before it is
// moved from. The message counts rows from 1 while the field counts from 0: row_ 0 prints as "row
// 1".
TimeOutOfRange::TimeOutOfRange(std::string column_, std::size_t row_)
    : lib::ValueError("a time outside the years 1 to 9999 (column " + lib::echo_cut(column_) + ", row " +
                      std::to_string(row_ + 1) + ")"),
      column(std::move(column_)),
      row(row_) {}

namespace {

// One byte per cell, 1 for present and 0 for missing or none. any_null lets convert leave out the
// mask when nothing is null.
std::vector<uint8_t> validity(const lib::Column& cells, bool& any_null) {
    std::vector<uint8_t> mask(cells.size(), 1);
    any_null = false;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].is_missing() || cells[i].is_none()) {
            mask[i] = 0;
            any_null = true;
        }
    }
    return mask;
}

// Every branch must yield exactly one slot per cell, because the mask added at the end is matched
// to the slots by index.
Column convert(const std::string& name, const lib::Column& cells) {
    Column col;
    const DType dtype = infer_dtype(cells);
    const std::size_t n = cells.size();
    switch (dtype) {
        case DType::Float64: {
            // Null cells keep the filler 0.0, which the mask later hides. Bools mixed in with
            // numbers are stored as numbers.
            std::vector<double> v(n, 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                if (cells[i].is_number() || cells[i].is_bool()) v[i] = cells[i].number();
            }
            col = Column::of_doubles(name, std::move(v));
            break;
        }
        case DType::Int64: {
            std::vector<int64_t> v(n);
            // There is no null check here, so this relies on infer_dtype choosing Int64 only when
            // each cell can be read as an integer.
            for (std::size_t i = 0; i < n; ++i) v[i] = cells[i].as_int();
            col = Column::of_int64(name, std::move(v));
            break;
        }
        case DType::Bool: {
            std::vector<uint8_t> v(n);
            for (std::size_t i = 0; i < n; ++i) v[i] = cells[i].as_bool();
            col = Column::of_bools(name, std::move(v));
            break;
        }
        case DType::DateTime:
        case DType::DateTimeUTC: {
            std::vector<int64_t> v(n, 0);
            for (std::size_t i = 0; i < n; ++i) {
                if (cells[i].is_datetime()) v[i] = cells[i].datetime().us;
            }
            col = Column::of_timestamps(name, std::move(v), TimeUnit::Micros, dtype == DType::DateTimeUTC);
            break;
        }
        default: {
            // A column with nothing but missing cells would pass the date test below, so Empty is
            // ruled out first and ends up as a String column of nulls.
            bool all_dates = dtype != DType::Empty;
            for (const auto& c : cells) all_dates = all_dates && (c.is_date() || c.is_missing() || c.is_none());
            if (all_dates) {
                std::vector<int32_t> v(n, 0);
                for (std::size_t i = 0; i < n; ++i) {
                    if (cells[i].is_date()) v[i] = cells[i].date().days;
                }
                col = Column::of_dates(name, std::move(v));
                break;
            }
            col.name = name;
            col.type = ColumnType::of(Kind::String);
            col.bytes.reserve(n, n * 8);
            for (const auto& c : cells) {
                if (c.is_text()) {
                    col.bytes.push_back(c.text());
                } else if (c.is_missing() || c.is_none()) {
                    // A null still takes an entry, otherwise later strings would shift to the
                    // wrong rows.
                    col.bytes.push_back("");
                } else {
                    col.bytes.push_back(to_str(c));
                }
            }
        }
    }
    bool any_null = false;
    auto mask = validity(cells, any_null);
    if (any_null || dtype == DType::Empty) col.with_validity(std::move(mask));
    return col;
}

// Ticks of the column's unit in microseconds, floored; nullopt past what microseconds hold.
std::optional<std::int64_t> to_micros(std::int64_t ticks, TimeUnit unit) {
    switch (unit) {
        case TimeUnit::Millis: {
            std::int64_t us = 0;
            // Only milliseconds can overflow, as they are the one unit that is multiplied.
            if (__builtin_mul_overflow(ticks, 1000, &us)) return std::nullopt;
            return us;
        }
        case TimeUnit::Micros: return ticks;
        // Division truncates toward zero, so a negative remainder takes one more off: -1500 ns
        // gives -1 - 1 = -2 us, while -2000 ns stays at -2.
        case TimeUnit::Nanos: return ticks / 1000 - (ticks % 1000 < 0);
    }
    return ticks;
}

Value cell(const Column& c, std::size_t i) {
    // Must come first: the slot of a null holds no meaningful value, and a filler timestamp must
    // not be converted.
    if (c.is_null(i)) return Value();
    switch (c.type.kind) {
        case Kind::Boolean: return Value(c.bools[i] != 0);
        case Kind::Int32: return Value(static_cast<std::int64_t>(c.i32[i]));
        case Kind::Int64: return Value(c.i64[i]);
        case Kind::Float: return Value(static_cast<double>(c.f32[i]));
        case Kind::Double:
        case Kind::Decimal: return Value(c.f64[i]);
        case Kind::String:
        case Kind::Binary:
        case Kind::FixedBinary: return Value(std::string(c.bytes[i]));
        case Kind::Timestamp: {
            const std::optional<std::int64_t> us = to_micros(c.i64[i], c.type.unit);
            if (!us) throw TimeOutOfRange(c.name, i);
            return Value(c.type.utc_adjusted ? DateTime::utc(*us) : DateTime::naive(*us));
        }
        case Kind::Date: return Value(Date{c.i32[i]});
    }
    return Value();
}

}  // namespace

ColumnTable to_column_table(const lib::Table& table) {
    ColumnTable out;
    out.columns.reserve(table.num_columns());
    for (std::size_t c = 0; c < table.num_columns(); ++c) {
        out.columns.push_back(convert(table.columns()[c], table.column_at(c)));
    }
    return out;
}

// Names and cells are gathered in the same order, since from_columns gets them as two parallel
// lists. A single time out of range abandons the whole conversion.
lib::Table from_column_table(const ColumnTable& table) {
    std::vector<std::string> names;
    std::vector<lib::Column> cols;
    for (const Column& c : table.columns) {
        names.push_back(c.name);
        lib::Column cells;
        const std::size_t n = c.size();
        cells.reserve(n);
        for (std::size_t i = 0; i < n; ++i) cells.push_back(cell(c, i));
        cols.push_back(std::move(cells));
    }
    return lib::Table::from_columns(std::move(names), std::move(cols));
}

void write_frame(const lib::Table& table, const std::filesystem::path& path, const WriteOptions& options) {
    write_table(to_column_table(table), path, options);
}

namespace {

// What from_column_table adds to the cells: the heap of text too long to be kept inside a
// Value, and the row labels.
std::size_t text_and_label_bytes(const ColumnTable& columns) {
    // One 64-bit label per row, so 1000 rows add 8000 bytes before any text.
    std::size_t n = columns.num_rows() * sizeof(std::int64_t);
    for (const Column& c : columns.columns) {
        if (c.type.kind != Kind::String && c.type.kind != Kind::Binary && c.type.kind != Kind::FixedBinary) continue;
        for (std::size_t i = 0; i < c.size(); ++i)
            if (!c.is_null(i)) n += lib::text_heap_bytes(c.bytes[i].size());
    }
    return n;
}

}  // namespace

lib::Table read_frame(const std::filesystem::path& path, lib::MemoryShare& share) {
    // The share may already hold charges from its caller; settling adds the finished table to this
    // figure rather than replacing it.
    const std::size_t before = share.held();
    ReadOptions options;
    options.budget_bytes = share.limit();
    options.shared_budget = &share;
    // Has the read count a Value for each cell up front, which is why only text and labels are
    // charged later.
    options.cell_bytes = sizeof(Value);
    lib::Table table;
    std::size_t table_bytes = 0;
    {
        const ColumnTable columns = read_table(path, options);
        const std::size_t more = text_and_label_bytes(columns);
        // Charged before the table is built, so a refusal comes before that allocation.
        share.charge(more, "its " + std::to_string(columns.num_rows()) + " rows of " +
                               std::to_string(columns.columns.size()) + " columns as table text and row labels");
        table = from_column_table(columns);
        // Computed inside the block because columns is destroyed at its end. With 1000 rows and 3
        // columns this is 3000 Values plus the text and labels.
        table_bytes = columns.num_rows() * columns.columns.size() * sizeof(Value) + more;
    }
    // The file and the columns are freed; the table's cells were counted with the columns.
    share.settle(before + table_bytes);
    return table;
}

lib::Table read_frame(const std::filesystem::path& path, std::size_t budget_bytes) {
    const std::string name = "the read budget of " + std::to_string(budget_bytes) + " bytes";
    lib::MemoryBudget budget(budget_bytes, name, "files");
    lib::MemoryShare share(budget, budget_bytes, path.string() + ": Parquet file", name);
    try {
        return read_frame(path, share);
    } catch (const lib::MemoryBudgetError& e) {
        // Only a budget refusal is turned into a ParquetError; a TimeOutOfRange passes through
        // unchanged.
        throw ParquetError(e.what());
    }
}

}  // namespace quillon::lib::parquet
