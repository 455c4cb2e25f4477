#pragma once

// In-memory column model used by the Parquet reader and writer.
// Storage is dense: a null row still has a slot (zero / empty) so that row i is
// always element i of the typed vector, and validity is a separate byte mask.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors.hpp"

namespace quillon::lib::parquet {

// Every failure of the codec: malformed input, unsupported feature, I/O. A NUL in its text
// (from a column's name) is kept as \x00, as lib::Error keeps it.
class ParquetError : public std::runtime_error {
public:
    explicit ParquetError(const std::string& what) : std::runtime_error(lib::nul_escaped(what)) {}
    explicit ParquetError(const char* what) : std::runtime_error(what) {}
};

enum class Kind : uint8_t {
    Boolean,      // storage: bools (0/1 bytes)
    Int32,        // storage: i32
    Int64,        // storage: i64
    Float,        // storage: f32
    Double,       // storage: f64
    String,       // storage: bytes (UTF-8)
    Binary,       // storage: bytes
    FixedBinary,  // storage: bytes, every value type.fixed_length long
    Timestamp,    // storage: i64, ticks of type.unit since the Unix epoch
    Date,         // storage: i32, days since the Unix epoch
    Decimal,      // storage: f64 holding unscaled / 10^scale (read only)
};

enum class TimeUnit : uint8_t { Millis, Micros, Nanos };

struct ColumnType {
    Kind kind = Kind::Double;
    TimeUnit unit = TimeUnit::Micros;  // Timestamp only
    bool utc_adjusted = true;          // Timestamp only
    int32_t fixed_length = 0;          // FixedBinary only
    int32_t precision = 0;             // Decimal only
    int32_t scale = 0;                 // Decimal only

    static ColumnType of(Kind k) { ColumnType t; t.kind = k; return t; }
    static ColumnType timestamp(TimeUnit u, bool utc) {
        ColumnType t;
        t.kind = Kind::Timestamp;
        t.unit = u;
        t.utc_adjusted = utc;
        return t;
    }
    friend bool operator==(const ColumnType&, const ColumnType&) = default;
};

const char* kind_name(Kind k);

// Variable-length values packed in one buffer; value i is data[offsets[i], offsets[i+1]).
struct ByteArrays {
    std::vector<char> data;
    std::vector<uint64_t> offsets{0};

    size_t size() const { return offsets.size() - 1; }
    std::string_view operator[](size_t i) const {
        return {data.data() + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
    }
    void push_back(std::string_view v) {
        data.insert(data.end(), v.begin(), v.end());
        offsets.push_back(data.size());
    }
    void reserve(size_t n, size_t bytes) {
        offsets.reserve(n + 1);
        data.reserve(bytes);
    }
    void clear() {
        data.clear();
        offsets.assign(1, 0);
    }
    friend bool operator==(const ByteArrays&, const ByteArrays&) = default;
};

struct Column {
    std::string name;
    ColumnType type;
    // Written as OPTIONAL when true. The reader sets it from the file's schema.
    bool nullable = false;
    // Empty means every row is valid; otherwise one byte per row, 0 = null.
    std::vector<uint8_t> valid;

    // Only the vector matching type.kind is used (see Kind).
    std::vector<uint8_t> bools;
    std::vector<int32_t> i32;
    std::vector<int64_t> i64;
    std::vector<float> f32;
    std::vector<double> f64;
    ByteArrays bytes;

    size_t size() const;
    bool is_null(size_t row) const { return !valid.empty() && valid[row] == 0; }
    size_t null_count() const;

    static Column of_doubles(std::string name, std::vector<double> v);
    static Column of_floats(std::string name, std::vector<float> v);
    static Column of_int64(std::string name, std::vector<int64_t> v);
    static Column of_int32(std::string name, std::vector<int32_t> v);
    static Column of_bools(std::string name, std::vector<uint8_t> v);
    static Column of_strings(std::string name, const std::vector<std::string>& v);
    static Column of_timestamps(std::string name, std::vector<int64_t> v,
                                TimeUnit unit = TimeUnit::Micros, bool utc = true);
    static Column of_dates(std::string name, std::vector<int32_t> days);

    // Marks the column nullable and installs a validity mask (1 = valid).
    Column& with_validity(std::vector<uint8_t> mask);

    friend bool operator==(const Column&, const Column&) = default;
};

struct ColumnTable {
    std::vector<Column> columns;

    size_t num_rows() const { return columns.empty() ? 0 : columns.front().size(); }
    const Column* find(std::string_view name) const;
    const Column& at(std::string_view name) const;
    friend bool operator==(const ColumnTable&, const ColumnTable&) = default;
};

}  // namespace quillon::lib::parquet
