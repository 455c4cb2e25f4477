#pragma once

// Shared by read_table and read_schema: footer location and the mapping of leaf
// columns to the reader's column model.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/parquet/format_internal.hpp"

namespace quillon::lib::parquet::memory {
class Budget;
}

namespace quillon::lib::parquet::detail {

// How stored values become the presented ones once a column is fully decoded.
enum class Convert : uint8_t { None, DecimalToDouble, Uint32ToInt64 };

struct LeafPlan {
    std::string name;          // dotted path
    size_t chunk_index = 0;    // position among the row group's column chunks
    int32_t physical = 0;
    int32_t type_length = 0;
    bool optional = false;
    ColumnType type;           // presented type
    Convert convert = Convert::None;
    std::string unsupported;   // non-empty: why this column cannot be read
    std::string logical_name;  // shown by read_schema
};

struct OpenedFile {
    std::span<const uint8_t> bytes;
    size_t footer_start = 0;  // first byte of the footer; column data must lie before it
    format::FileMetaData md;
    std::vector<LeafPlan> leaves;
    bool short_dictionary_chunks = false;  // writer quirk, see open_file
};

// The footer is decoded only once `budget`, when given, has counted what it decodes to
// (decoded_metadata_bytes, from its bytes), so a footer that would pass the budget is refused
// before it is decoded; once decoded, the budget holds what the metadata and the leaf
// columns made from it hold.
OpenedFile open_file(std::span<const uint8_t> bytes, memory::Budget* budget = nullptr);

}  // namespace quillon::lib::parquet::detail
