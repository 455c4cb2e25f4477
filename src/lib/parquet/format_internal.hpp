#pragma once

// Footer and page header structures, and their compact-protocol (de)serialisation.
// Field numbers follow parquet.thrift; unknown fields are skipped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/parquet/parquet.hpp"

namespace quillon::lib::parquet::format {

enum PhysicalType : int32_t {
    kBoolean = 0,
    kInt32 = 1,
    kInt64 = 2,
    kInt96 = 3,
    kFloat = 4,
    kDouble = 5,
    kByteArray = 6,
    kFixedLenByteArray = 7,
};

enum Repetition : int32_t { kRequired = 0, kOptional = 1, kRepeated = 2 };

enum ConvertedType : int32_t {
    kCtUtf8 = 0,
    kCtMap = 1,
    kCtMapKeyValue = 2,
    kCtList = 3,
    kCtEnum = 4,
    kCtDecimal = 5,
    kCtDate = 6,
    kCtTimeMillis = 7,
    kCtTimeMicros = 8,
    kCtTimestampMillis = 9,
    kCtTimestampMicros = 10,
    kCtUint8 = 11,
    kCtUint16 = 12,
    kCtUint32 = 13,
    kCtUint64 = 14,
    kCtInt8 = 15,
    kCtInt16 = 16,
    kCtInt32 = 17,
    kCtInt64 = 18,
    kCtJson = 19,
    kCtBson = 20,
    kCtInterval = 21,
};

// LogicalType is a union; `kind` is the number of the member that is set.
enum LogicalKind : int32_t {
    kLtNone = 0,
    kLtString = 1,
    kLtMap = 2,
    kLtList = 3,
    kLtEnum = 4,
    kLtDecimal = 5,
    kLtDate = 6,
    kLtTime = 7,
    kLtTimestamp = 8,
    kLtInteger = 10,
    kLtUnknown = 11,
    kLtJson = 12,
    kLtBson = 13,
    kLtUuid = 14,
    kLtFloat16 = 15,
};

enum Codec : int32_t {
    kUncompressed = 0,
    kSnappy = 1,
    kGzip = 2,
    kLzo = 3,
    kBrotli = 4,
    kLz4 = 5,
    kZstd = 6,
    kLz4Raw = 7,
};

enum Encoding : int32_t {
    kPlain = 0,
    kPlainDictionary = 2,
    kRle = 3,
    kBitPacked = 4,
    kDeltaBinaryPacked = 5,
    kDeltaLengthByteArray = 6,
    kDeltaByteArray = 7,
    kRleDictionary = 8,
    kByteStreamSplit = 9,
};

enum PageType : int32_t { kDataPage = 0, kIndexPage = 1, kDictionaryPage = 2, kDataPageV2 = 3 };

struct LogicalType {
    int32_t kind = kLtNone;
    TimeUnit unit = TimeUnit::Micros;
    bool utc_adjusted = false;
    int32_t scale = 0;
    int32_t precision = 0;
    int32_t bit_width = 0;
    bool is_signed = true;
};

struct Statistics {
    std::optional<std::string> max, min;              // legacy, signed order
    std::optional<std::string> max_value, min_value;  // type-defined order
    std::optional<int64_t> null_count;
};

struct SchemaElement {
    std::optional<int32_t> type;
    int32_t type_length = 0;
    std::optional<int32_t> repetition;
    std::string name;
    int32_t num_children = 0;
    std::optional<int32_t> converted_type;
    int32_t scale = 0;
    int32_t precision = 0;
    LogicalType logical;
};

struct ColumnMetaData {
    int32_t type = 0;
    std::vector<int32_t> encodings;
    std::vector<std::string> path;
    int32_t codec = 0;
    int64_t num_values = 0;
    int64_t total_uncompressed_size = 0;
    int64_t total_compressed_size = 0;
    int64_t data_page_offset = 0;
    std::optional<int64_t> dictionary_page_offset;
    std::optional<Statistics> statistics;
};

struct ColumnChunk {
    std::string file_path;
    int64_t file_offset = 0;
    // Apart, so that a chunk without it (an encrypted one) takes few bytes.
    std::unique_ptr<ColumnMetaData> meta;
    bool encrypted = false;
};

struct RowGroup {
    std::vector<ColumnChunk> columns;
    int64_t total_byte_size = 0;
    int64_t num_rows = 0;
    std::optional<int64_t> file_offset;
    std::optional<int64_t> total_compressed_size;
};

struct FileMetaData {
    int32_t version = 1;
    std::vector<SchemaElement> schema;
    int64_t num_rows = 0;
    std::vector<RowGroup> row_groups;
    KeyValueMetadata key_value;
    std::string created_by;
    bool encrypted = false;
    size_t num_leaf_columns = 0;  // writer: emit a TypeDefinedOrder per leaf
};

struct DataPageHeader {
    int32_t num_values = 0;
    int32_t encoding = 0;
    int32_t definition_level_encoding = kRle;
    int32_t repetition_level_encoding = kRle;
};

struct DictionaryPageHeader {
    int32_t num_values = 0;
    int32_t encoding = kPlain;
};

struct DataPageHeaderV2 {
    int32_t num_values = 0;
    int32_t num_nulls = 0;
    int32_t num_rows = 0;
    int32_t encoding = 0;
    int32_t definition_levels_byte_length = 0;
    int32_t repetition_levels_byte_length = 0;
    bool is_compressed = true;
};

struct PageHeader {
    int32_t type = 0;
    int32_t uncompressed_page_size = 0;
    int32_t compressed_page_size = 0;
    std::optional<DataPageHeader> data_page;
    std::optional<DictionaryPageHeader> dictionary_page;
    std::optional<DataPageHeaderV2> data_page_v2;
};

FileMetaData parse_file_metadata(const uint8_t* data, size_t size);
// The heap bytes the decoded metadata holds.
size_t metadata_bytes(const FileMetaData& md);
// The heap bytes parse_file_metadata would allocate for the footer, counted by reading it
// without building anything: never less than metadata_bytes of what it decodes (more only
// for a field given twice), so the budget can count a footer before it is decoded. Throws
// ParquetError for a footer that decoding would refuse on the way.
size_t decoded_metadata_bytes(const uint8_t* data, size_t size);
// Parses a page header at data; `consumed` receives its length in bytes.
PageHeader parse_page_header(const uint8_t* data, size_t size, size_t& consumed);

void serialize_file_metadata(const FileMetaData& md, std::vector<uint8_t>& out);
void serialize_page_header(const PageHeader& h, std::vector<uint8_t>& out);

std::string codec_name(int32_t codec);
std::string encoding_name(int32_t encoding);
std::string physical_type_name(int32_t type);
std::string converted_type_name(int32_t ct);
std::string logical_type_name(const LogicalType& lt);

}  // namespace quillon::lib::parquet::format
