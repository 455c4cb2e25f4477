#pragma once

// Parquet files for flat tables: write_table / read_table and a look at the footer (read_schema).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/parquet/table.hpp"

namespace quillon::lib {
class MemoryShare;
}

namespace quillon::lib::parquet {

enum class Compression : uint8_t { Uncompressed, Snappy, Zstd, Gzip };

using KeyValueMetadata = std::vector<std::pair<std::string, std::string>>;

struct WriteOptions {
    Compression compression = Compression::Snappy;
    int zstd_level = 1;
    bool dictionary = true;
    size_t row_group_rows = 1'000'000;
    size_t data_page_bytes = 1 << 20;
    // Past this size a column chunk's dictionary is dropped and values go PLAIN.
    size_t dictionary_page_bytes = 1 << 20;
    std::string created_by = "quillon-parquet version 1.0.0";
    KeyValueMetadata metadata;
};

void write_table(const ColumnTable& table, const std::filesystem::path& path,
                 const WriteOptions& options = {});
std::vector<uint8_t> write_table_to_buffer(const ColumnTable& table,
                                           const WriteOptions& options = {});

// The most one read may build, in bytes of the reader's own columns (values, validity bytes,
// string offsets and string bytes, each row's copy of a dictionary string counted) and,
// separately, the most page bytes it may decompress. A file asking for more is refused,
// checked before the columns are reserved and again as pages are decoded, so what a file
// costs to read follows what it holds, not what its footer and page headers claim.
inline constexpr size_t kDefaultReadBudgetBytes = size_t{256} << 20;

struct ReadOptions {
    // Leaf column names (dotted paths) to read, in this order; empty reads every column.
    std::vector<std::string> columns;
    size_t budget_bytes = kDefaultReadBudgetBytes;
    // When set, what the read holds is charged to this share of the caller's budget too,
    // first (read_table charges the file's own bytes as well), each new high of it: a charge
    // it refuses fails the read with the share's MemoryBudgetError.
    lib::MemoryShare* shared_budget = nullptr;
    // Bytes the caller will build from each cell once the table is read, counted with the
    // columns before any of them is read.
    size_t cell_bytes = 0;
};

// Bytes a table holds in the reader's accounting (see kDefaultReadBudgetBytes).
size_t table_bytes(const ColumnTable& table);

// Throws ParquetError for a malformed file, or naming the feature when a selected column
// needs one this reader lacks (nested or repeated columns, encryption, the old LZ4 framing, LZO, ...),
// or when the file would build more than options.budget_bytes. Errors of read_table name the file.
ColumnTable read_table(const std::filesystem::path& path, const ReadOptions& options = {});
ColumnTable read_table_from_buffer(std::span<const uint8_t> file, const ReadOptions& options = {});

// What the footer says about one leaf column, as stored in the file.
struct ColumnInfo {
    std::string name;
    std::string physical_type;    // "INT32", "BYTE_ARRAY", ...
    std::string logical_type;     // "STRING", "TIMESTAMP(MICROS,utc)", "" if none
    std::optional<ColumnType> type;  // how the reader presents it; empty if unsupported
    std::string unsupported;      // why the reader refuses it, empty if supported
    bool nullable = false;
};

struct ColumnChunkInfo {
    std::string codec;               // "SNAPPY", ...
    std::vector<std::string> encodings;
    int64_t num_values = 0;
    int64_t compressed_bytes = 0;
    int64_t uncompressed_bytes = 0;
    std::optional<int64_t> null_count;
    std::optional<std::string> min_value;  // raw statistics bytes (PLAIN encoding)
    std::optional<std::string> max_value;
};

struct RowGroupInfo {
    int64_t num_rows = 0;
    int64_t total_byte_size = 0;
    std::vector<ColumnChunkInfo> columns;
};

struct FileSchema {
    int64_t num_rows = 0;
    std::string created_by;
    KeyValueMetadata metadata;
    std::vector<ColumnInfo> columns;
    std::vector<RowGroupInfo> row_groups;
};

// Errors of read_schema name the file.
FileSchema read_schema(const std::filesystem::path& path);
FileSchema read_schema_from_buffer(std::span<const uint8_t> file);

}  // namespace quillon::lib::parquet
