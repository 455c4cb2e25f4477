#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lib/budget.hpp"
#include "lib/parquet/compression_internal.hpp"
#include "lib/parquet/encoding_internal.hpp"
#include "lib/parquet/format_internal.hpp"
#include "lib/parquet/parquet.hpp"

// Files assembled page by page, for encodings our writer never produces and for damage
// that a writer would never produce.

namespace quillon::lib::parquet {
namespace {

using namespace format;
using Bytes = std::vector<uint8_t>;

struct Page {
    PageHeader header;
    Bytes body;
};

Page data_page(int32_t num_values, int32_t encoding, Bytes body) {
    Page p;
    p.header.type = kDataPage;
    p.header.uncompressed_page_size = p.header.compressed_page_size = static_cast<int32_t>(body.size());
    p.header.data_page = DataPageHeader{num_values, encoding, kRle, kRle};
    p.body = std::move(body);
    return p;
}

Page dict_page(int32_t num_values, Bytes body) {
    Page p;
    p.header.type = kDictionaryPage;
    p.header.uncompressed_page_size = p.header.compressed_page_size = static_cast<int32_t>(body.size());
    p.header.dictionary_page = DictionaryPageHeader{num_values, kPlain};
    p.body = std::move(body);
    return p;
}

Page v2_page(int32_t num_values, int32_t num_nulls, int32_t encoding, Bytes levels, Bytes values) {
    Page p;
    p.header.type = kDataPageV2;
    p.header.data_page_v2 = DataPageHeaderV2{
        num_values, num_nulls, num_values, encoding, static_cast<int32_t>(levels.size()), 0, false};
    p.body = levels;
    p.body.insert(p.body.end(), values.begin(), values.end());
    p.header.uncompressed_page_size = p.header.compressed_page_size = static_cast<int32_t>(p.body.size());
    return p;
}

// The page with its body compressed by `codec` (a v2 page keeps its levels as they are).
Page compressed(Page p, int32_t codec) {
    size_t keep = 0;
    if (p.header.data_page_v2) {
        keep = static_cast<size_t>(p.header.data_page_v2->definition_levels_byte_length +
                                   p.header.data_page_v2->repetition_levels_byte_length);
        p.header.data_page_v2->is_compressed = true;
    }
    Bytes body(p.body.begin(), p.body.begin() + static_cast<std::ptrdiff_t>(keep));
    compression::compress(codec, p.body.data() + keep, p.body.size() - keep, body, 1);
    p.body = std::move(body);
    p.header.compressed_page_size = static_cast<int32_t>(p.body.size());
    return p;
}

struct Shape {
    Shape(int32_t physical, int32_t codec, int64_t rows, bool optional = false,
          std::optional<int32_t> converted = std::nullopt, int32_t type_length = 0)
        : physical(physical), codec(codec), rows(rows), optional(optional), converted(converted),
          type_length(type_length) {}
    int32_t physical;
    int32_t codec;
    int64_t rows;
    bool optional;
    std::optional<int32_t> converted;
    int32_t type_length;
};

// One column "x" in one row group holding `pages`; with group_rows, one row group per
// entry, each declaring that many rows of the same pages.
Bytes build(const Shape& s, const std::vector<Page>& pages, const std::vector<int64_t>& group_rows = {}) {
    Bytes f = {'P', 'A', 'R', '1'};
    for (const Page& p : pages) {
        serialize_page_header(p.header, f);
        f.insert(f.end(), p.body.begin(), p.body.end());
    }
    FileMetaData md;
    SchemaElement root;
    root.name = "schema";
    root.num_children = 1;
    SchemaElement x;
    x.name = "x";
    x.type = s.physical;
    x.type_length = s.type_length;
    x.repetition = s.optional ? kOptional : kRequired;
    x.converted_type = s.converted;
    md.schema = {root, x};
    md.num_rows = s.rows;
    ColumnMetaData m;
    m.type = s.physical;
    m.encodings = {kPlain};
    m.path = {"x"};
    m.codec = s.codec;
    m.num_values = s.rows;
    m.data_page_offset = 4;
    m.total_compressed_size = m.total_uncompressed_size = static_cast<int64_t>(f.size() - 4);
    for (int64_t rows : group_rows.empty() ? std::vector<int64_t>{s.rows} : group_rows) {
        RowGroup& g = md.row_groups.emplace_back();
        g.num_rows = rows;
        ColumnChunk& c = g.columns.emplace_back();
        c.file_offset = 4;
        c.meta = std::make_unique<ColumnMetaData>(m);
    }
    size_t start = f.size();
    serialize_file_metadata(md, f);
    uint32_t len = static_cast<uint32_t>(f.size() - start);
    const uint8_t* l = reinterpret_cast<const uint8_t*>(&len);
    f.insert(f.end(), l, l + 4);
    f.insert(f.end(), {'P', 'A', 'R', '1'});
    return f;
}

template <class T>
Bytes le(std::initializer_list<T> values) {
    Bytes b;
    for (T v : values) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
        b.insert(b.end(), p, p + sizeof(T));
    }
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

TEST(HandBuilt, DecodesEncodingsOtherWritersUse) {
    {
        SCOPED_TRACE("DELTA_BINARY_PACKED int64, negative and positive deltas");
        // first 7; deltas -2 -2 -2 1 1 1 1 as min -2 plus 2-bit offsets 0 0 0 3 3 3 3.
        Bytes v = {0x80, 0x01, 0x04, 0x08, 0x0e, 0x03, 0x02, 0x00, 0x00, 0x00, 0xc0, 0x3f, 0, 0, 0, 0, 0, 0};
        ColumnTable t = read_table_from_buffer(build({kInt64, kUncompressed, 8}, {data_page(8, kDeltaBinaryPacked, v)}));
        EXPECT_EQ(t.columns[0].i64, (std::vector<int64_t>{7, 5, 3, 1, 2, 3, 4, 5}));
    }
    {
        SCOPED_TRACE("BYTE_STREAM_SPLIT double");
        Bytes plain = le<double>({1.5, -2.25});
        Bytes split(16);
        for (size_t i = 0; i < 2; ++i)
            for (size_t b = 0; b < 8; ++b) split[b * 2 + i] = plain[i * 8 + b];
        ColumnTable t = read_table_from_buffer(build({kDouble, kUncompressed, 2}, {data_page(2, kByteStreamSplit, split)}));
        EXPECT_EQ(t.columns[0].f64, (std::vector<double>{1.5, -2.25}));
    }
    {
        SCOPED_TRACE("DELTA_LENGTH_BYTE_ARRAY strings");
        Bytes v = {0x80, 0x01, 0x04, 0x02, 0x06, 0x01, 0, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'};
        ColumnTable t =
            read_table_from_buffer(build({kByteArray, kUncompressed, 2, false, kCtUtf8}, {data_page(2, kDeltaLengthByteArray, v)}));
        EXPECT_EQ(t.columns[0].type.kind, Kind::String);
        EXPECT_EQ(t.columns[0].bytes[0], "abc");
        EXPECT_EQ(t.columns[0].bytes[1], "de");
    }
    {
        SCOPED_TRACE("DELTA_BYTE_ARRAY shares prefixes");
        Bytes prefixes = {0x80, 0x01, 0x04, 0x02, 0x00, 0x04, 0, 0, 0, 0};
        Bytes suffix_lengths = {0x80, 0x01, 0x04, 0x02, 0x06, 0x03, 0, 0, 0, 0};
        Bytes v = cat({prefixes, suffix_lengths, {'a', 'b', 'c', 'x'}});
        ColumnTable t = read_table_from_buffer(build({kByteArray, kUncompressed, 2}, {data_page(2, kDeltaByteArray, v)}));
        EXPECT_EQ(t.columns[0].bytes[0], "abc");
        EXPECT_EQ(t.columns[0].bytes[1], "abx");
    }
    {
        SCOPED_TRACE("dictionary then v1 and v2 pages with nulls");
        Bytes dict = le<int32_t>({100, 200, 300});
        // v1: 4 rows, levels 1 1 0 1 (bit-packed), indices 2 0 1 at 2 bits.
        Bytes v1 = cat({le<uint32_t>({2}), {0x03, 0x0b}, {0x02, 0x03, 0x12, 0x00}});
        // v2: 3 rows, levels 1 0 1 without a length prefix, indices 1 1.
        Page v2 = v2_page(3, 1, kRleDictionary, {0x03, 0x05}, {0x02, 0x04, 0x01});
        ColumnTable t = read_table_from_buffer(
            build({kInt32, kUncompressed, 7, true}, {dict_page(3, dict), data_page(4, kRleDictionary, v1), v2}));
        const Column& c = t.columns[0];
        EXPECT_EQ(c.i32, (std::vector<int32_t>{300, 100, 0, 200, 200, 0, 200}));
        EXPECT_EQ(c.valid, (std::vector<uint8_t>{1, 1, 0, 1, 1, 0, 1}));
    }
    {
        SCOPED_TRACE("RLE booleans in a v2 page");
        Bytes v = cat({le<uint32_t>({2}), {0x0a, 0x01}});  // a run of 5 trues
        ColumnTable t = read_table_from_buffer(build({kBoolean, kUncompressed, 5}, {v2_page(5, 0, kRle, {}, v)}));
        EXPECT_EQ(t.columns[0].bools, (std::vector<uint8_t>(5, 1)));
    }
    {
        SCOPED_TRACE("DECIMAL as scaled double, INT32 and FIXED_LEN_BYTE_ARRAY");
        ColumnTable t = read_table_from_buffer(
            build({kInt32, kUncompressed, 2, false, kCtDecimal}, {data_page(2, kPlain, le<int32_t>({12345, -5}))}));
        EXPECT_EQ(t.columns[0].type.kind, Kind::Decimal);
        EXPECT_EQ(t.columns[0].f64, (std::vector<double>{12345, -5}));  // scale 0
        Bytes be = {0xff, 0xfe, 0x00, 0x01};  // -2 and 1 as 2-byte big-endian
        ColumnTable f = read_table_from_buffer(
            build({kFixedLenByteArray, kUncompressed, 2, false, kCtDecimal, 2}, {data_page(2, kPlain, be)}));
        EXPECT_EQ(f.columns[0].f64, (std::vector<double>{-2, 1}));
    }
}

// Legacy INT96 times: nanoseconds of the day, then a Julian day. Read as microseconds since
// 1970, so the days other writers store as "none" (0001-01-01, 9999-12-31) keep their dates,
// which nanoseconds since 1970 cannot hold; a day count past what microseconds hold is corrupt.
// The nanoseconds are signed and added to the day, as other readers take them, and floored.
Bytes int96(int64_t nanos_of_day, int32_t julian_day) { return cat({le<int64_t>({nanos_of_day}), le<int32_t>({julian_day})}); }

TEST(HandBuilt, Int96TimesReadAsMicroseconds) {
    const int32_t epoch = 2'440'588;  // 1970-01-01
    const int64_t day_us = 86'400'000'000;
    const int64_t most = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* name;
        int64_t nanos;
        int32_t day;
        int64_t micros;
    };
    const Case cases[] = {
        {"nanoseconds floored", 1'999, epoch, 1},
        {"0001-01-01", 0, 1'721'426, -719'162 * day_us},
        {"last nanosecond of 9999-12-31", day_us * 1000 - 1, 5'373'484, (2'932'897 * day_us) - 1},
        {"the day before 1970", 0, epoch - 1, -day_us},
        // 2024-10-04 less 5 ns: 2024-10-03T23:59:59.999999, never a time centuries away.
        {"negative nanoseconds", -5, 2'460'588, 20'000 * day_us - 1},
        {"negative nanoseconds floored", -1'000, epoch, -1},
        {"nanoseconds past a day roll into the next", day_us * 1000 + 1'000, epoch, day_us + 1},
        {"the most nanoseconds", most, epoch, most / 1000},
        {"the fewest nanoseconds", std::numeric_limits<int64_t>::min(), epoch, std::numeric_limits<int64_t>::min() / 1000 - 1},
    };
    Bytes values;
    std::vector<int64_t> expected;
    for (const Case& c : cases) {
        values = cat({values, int96(c.nanos, c.day)});
        expected.push_back(c.micros);
    }
    const int32_t n = static_cast<int32_t>(std::size(cases));
    const ColumnTable t = read_table_from_buffer(build({kInt96, kUncompressed, n}, {data_page(n, kPlain, values)}));
    EXPECT_TRUE(t.columns[0].type == ColumnType::timestamp(TimeUnit::Micros, false));
    ASSERT_EQ(t.columns[0].i64.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(t.columns[0].i64[i], expected[i]) << cases[i].name;
    // Past what microseconds since 1970 hold: by the day, or by the nanoseconds added to it
    // (the last day microseconds reach, about 4 hours of it left).
    const std::pair<int64_t, int32_t> out_of_range[] = {
        {0, std::numeric_limits<int32_t>::max()}, {0, std::numeric_limits<int32_t>::min()}, {most, 109'192'579}};
    for (const auto& [nanos, day] : out_of_range) {
        SCOPED_TRACE(day);
        try {
            read_table_from_buffer(build({kInt96, kUncompressed, 1}, {data_page(1, kPlain, int96(nanos, day))}));
            ADD_FAILURE() << "read without error";
        } catch (const ParquetError& e) {
            EXPECT_NE(std::string(e.what()).find("INT96 time out of range"), std::string::npos) << e.what();
        }
    }
}

TEST(HandBuilt, ReadsTheCodecsCurrentWritersOffer) {
    const std::vector<int32_t> doubles_at = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    Bytes values;
    for (int32_t i : doubles_at) {
        const Bytes one = le<double>({i * 0.5 - 1.0});
        values.insert(values.end(), one.begin(), one.end());
    }
    for (int32_t codec : {kLz4Raw, kBrotli}) {
        SCOPED_TRACE(codec_name(codec));
        {
            SCOPED_TRACE("v1 page of doubles");
            ColumnTable t = read_table_from_buffer(
                build({kDouble, codec, 12}, {compressed(data_page(12, kPlain, values), codec)}));
            ASSERT_EQ(t.columns[0].f64.size(), 12u);
            EXPECT_EQ(t.columns[0].f64[0], -1.0);
            EXPECT_EQ(t.columns[0].f64[11], 4.5);
        }
        {
            SCOPED_TRACE("dictionary and v2 page with nulls");
            Page v2 = v2_page(3, 1, kRleDictionary, {0x03, 0x05}, {0x02, 0x04, 0x01});
            ColumnTable t = read_table_from_buffer(build(
                {kInt32, codec, 3, true},
                {compressed(dict_page(3, le<int32_t>({100, 200, 300})), codec), compressed(std::move(v2), codec)}));
            EXPECT_EQ(t.columns[0].i32, (std::vector<int32_t>{200, 0, 200}));
            EXPECT_EQ(t.columns[0].valid, (std::vector<uint8_t>{1, 0, 1}));
        }
        {
            SCOPED_TRACE("damaged stream");
            Page p = compressed(data_page(12, kPlain, values), codec);
            p.body.resize(p.body.size() / 2);
            p.header.compressed_page_size = static_cast<int32_t>(p.body.size());
            EXPECT_THROW(read_table_from_buffer(build({kDouble, codec, 12}, {p})), ParquetError);
        }
    }
}

TEST(HandBuilt, V2PageOfNullsWithAnEmptyCompressedBody) {
    // Levels 0 0 0 (an RLE run of three zeros), then no value bytes although the page is
    // marked compressed, as some writers emit for a page holding only nulls.
    for (int32_t codec : {kSnappy, kZstd, kGzip, kLz4Raw, kBrotli}) {
        SCOPED_TRACE(codec_name(codec));
        Page p = v2_page(3, 3, kPlain, {0x06, 0x00}, {});
        p.header.data_page_v2->is_compressed = true;
        Page tail = compressed(v2_page(2, 0, kPlain, {0x04, 0x01}, le<int32_t>({7, 8})), codec);
        ColumnTable t = read_table_from_buffer(build({kInt32, codec, 5, true}, {p, tail}));
        EXPECT_EQ(t.columns[0].valid, (std::vector<uint8_t>{0, 0, 0, 1, 1}));
        EXPECT_EQ(t.columns[0].i32[3], 7);
        EXPECT_EQ(t.columns[0].i32[4], 8);
    }
    // Value bytes promised but none given stays an error.
    Page bad = v2_page(1, 0, kPlain, {0x02, 0x01}, {});
    bad.header.data_page_v2->is_compressed = true;
    bad.header.uncompressed_page_size += 4;
    EXPECT_THROW(read_table_from_buffer(build({kInt32, kSnappy, 1, true}, {bad})), ParquetError);
}

struct Broken {
    const char* name;
    Bytes file;
    const char* message;
};

std::vector<Broken> broken_files() {
    const Shape ints{kInt32, kUncompressed, 2};
    const Bytes good = build(ints, {data_page(2, kPlain, le<int32_t>({1, 2}))});
    std::vector<Broken> cases;
    auto with = [&](const char* name, Bytes f, const char* msg) { cases.push_back({name, std::move(f), msg}); };

    with("empty", {}, "too small");
    Bytes magic = good;
    magic[0] = 'X';
    with("bad_head_magic", magic, "bad magic");
    Bytes tail = good;
    tail.back() = 'X';
    with("bad_tail_magic", tail, "bad magic");
    Bytes encrypted = good;
    std::memcpy(encrypted.data() + encrypted.size() - 4, "PARE", 4);
    with("encrypted_footer", encrypted, "unsupported encrypted");
    Bytes long_footer = good;
    uint32_t huge = 0x7fffffff;
    std::memcpy(long_footer.data() + long_footer.size() - 8, &huge, 4);
    with("footer_length_past_start", long_footer, "footer length");
    Bytes cut_footer(good.begin(), good.end() - 20);
    cut_footer.insert(cut_footer.end(), good.end() - 8, good.end());
    with("truncated_footer", cut_footer, "malformed");

    Page past = data_page(2, kPlain, le<int32_t>({1, 2}));
    past.header.compressed_page_size = 1 << 30;
    with("page_past_chunk_end", build(ints, {past}), "page runs past");
    Page bloated = data_page(2, kPlain, le<int32_t>({1, 2}));
    bloated.header.uncompressed_page_size = 0x7ffffff0;
    with("huge_uncompressed_size", build({kInt32, kSnappy, 2}, {bloated}), "SNAPPY");
    with("huge_row_count", build({kInt32, kUncompressed, int64_t{1} << 40}, {data_page(2, kPlain, le<int32_t>({1, 2}))}),
         "implausible");
    with("values_short_of_rows", build({kInt32, kUncompressed, 3}, {data_page(3, kPlain, le<int32_t>({1, 2}))}),
         "values truncated");
    with("more_values_than_rows", build({kInt32, kUncompressed, 1}, {data_page(2, kPlain, le<int32_t>({1, 2}))}),
         "more values than the row group");
    with("chunk_ends_early", build({kInt32, kUncompressed, 4}, {data_page(2, kPlain, le<int32_t>({1, 2}))}),
         "ends before all of its rows");
    with("index_out_of_dictionary",
         build(ints, {dict_page(1, le<int32_t>({5})), data_page(2, kRleDictionary, {0x01, 0x04, 0x01})}),
         "dictionary index out of range");
    with("dictionary_missing", build(ints, {data_page(2, kRleDictionary, {0x01, 0x04, 0x00})}), "without a dictionary");
    with("huge_dictionary", build(ints, {dict_page(1 << 30, le<int32_t>({5}))}), "dictionary page shorter");
    with("string_length_past_page",
         build({kByteArray, kUncompressed, 1}, {data_page(1, kPlain, cat({le<uint32_t>({1000}), {'a'}}))}),
         "value runs past");
    with("lz4_codec", build({kInt32, kLz4, 2}, {data_page(2, kPlain, le<int32_t>({1, 2}))}),
         "unsupported compression codec LZ4 in column x");
    with("lzo_codec", build({kInt32, kLzo, 2}, {data_page(2, kPlain, le<int32_t>({1, 2}))}),
         "unsupported compression codec LZO in column x");
    with("unknown_encoding", build(ints, {data_page(2, 42, le<int32_t>({1, 2}))}), "unsupported encoding encoding#42");
    with("delta_on_doubles", build({kDouble, kUncompressed, 1}, {data_page(1, kDeltaBinaryPacked, le<double>({1}))}),
         "unsupported encoding DELTA_BINARY_PACKED in column x");
    with("delta_claims_more_values",
         build({kInt64, kUncompressed, 2}, {data_page(2, kDeltaBinaryPacked, {0x80, 0x01, 0x04, 0xff, 0x7f, 0x00})}),
         "more values than the page");
    return cases;
}

TEST(HandBuilt, BrokenFilesEndInAClearError) {
    for (const Broken& b : broken_files()) {
        SCOPED_TRACE(b.name);
        try {
            read_table_from_buffer(b.file);
            ADD_FAILURE() << "read without error";
        } catch (const ParquetError& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

Bytes varint(uint64_t v) {
    Bytes b;
    for (; v >= 0x80; v >>= 7) b.push_back(static_cast<uint8_t>(v | 0x80));
    b.push_back(static_cast<uint8_t>(v));
    return b;
}

// DELTA_BINARY_PACKED of count values first, first + step, ...: every delta is the block
// minimum, so each block is just that minimum and a zero bit width.
Bytes delta_steps(int64_t first, int64_t step, uint64_t count) {
    auto zigzag = [](int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); };
    Bytes b = cat({varint(128), varint(1), varint(count), varint(zigzag(first))});
    for (uint64_t done = 1; done < count; done += 128) b = cat({b, varint(zigzag(step)), {0}});
    return b;
}

// Dictionary indices all 0: bit width 0 and one run of n.
Bytes index_zero_run(uint64_t n) { return cat({{0x00}, varint(n << 1)}); }

// A list header of n elements of wire type t.
Bytes list_of(uint64_t n, uint8_t t) { return n < 15 ? Bytes{static_cast<uint8_t>(n << 4 | t)} : cat({{static_cast<uint8_t>(0xf0 | t)}, varint(n)}); }

// A file around a footer written byte by byte, for footers our writer cannot produce: the
// footer's fields, then its stop byte.
Bytes file_with_footer(const Bytes& fields) {
    const Bytes footer = cat({fields, {0x00}});
    const uint32_t len = static_cast<uint32_t>(footer.size());
    return cat({{'P', 'A', 'R', '1'}, footer, le<uint32_t>({len}), {'P', 'A', 'R', '1'}});
}

// Schema: root "r" with one required INT32 column "x"; num_rows 0; then `rest`, the bytes
// of field 4 onwards.
Bytes file_with_row_groups(const Bytes& rest) {
    return file_with_footer(cat({{0x15, 0x02,                                     // version 1
                                  0x19, 0x2c,                                     // schema: 2 structs
                                  0x48, 0x01, 'r', 0x15, 0x02, 0x00,              //   root, 1 child
                                  0x15, 0x02, 0x25, 0x00, 0x18, 0x01, 'x', 0x00,  //   INT32 REQUIRED x
                                  0x16, 0x00},                                    // num_rows 0
                                 rest}));
}

struct OverBudget {
    std::string name;
    Bytes file;
    const char* message;
};

// Each file asks for modestly more than kTestBudget: read without the limit it succeeds
// (or fails otherwise) at once, within a few megabytes.
constexpr size_t kTestBudget = size_t{1} << 20;

std::vector<OverBudget> over_budget_files() {
    std::vector<OverBudget> cases;
    // 150,000 int64 rows from a one-value dictionary and one run: 1.2 MB of cells.
    cases.push_back({"rows_declared_past_budget",
                     build({kInt64, kUncompressed, 150'000},
                           {dict_page(1, le<int64_t>({7})), data_page(150'000, kRleDictionary, index_zero_run(150'000))}),
                     "column x: rows"});
    // One 1,000-byte dictionary string, 1,100 rows: each row's copy counts.
    Bytes long_string = cat({le<uint32_t>({1000}), Bytes(1000, 'a')});
    cases.push_back({"dictionary_string_copied_per_row",
                     build({kByteArray, kUncompressed, 1100, false, kCtUtf8},
                           {dict_page(1, long_string), data_page(1100, kRleDictionary, index_zero_run(1100))}),
                     "dictionary strings copied into rows"});
    // Two pages whose values share ever longer prefixes: 605 kB each, over the budget together.
    Bytes growing = cat({delta_steps(0, 1, 1100), delta_steps(1, 0, 1100), Bytes(1100, 'z')});
    cases.push_back({"delta_byte_array_pages_add_up",
                     build({kByteArray, kUncompressed, 2200},
                           {data_page(1100, kDeltaByteArray, growing), data_page(1100, kDeltaByteArray, growing)}),
                     "column x: DELTA_BYTE_ARRAY values"});
    // Two pages of one 600 kB string each, PLAIN and DELTA_LENGTH_BYTE_ARRAY: every page's
    // bytes count, not only the first one's.
    const Bytes long_value(600'000, 'v');
    const Bytes plain = cat({le<uint32_t>({600'000}), long_value});
    cases.push_back({"plain_string_pages_add_up",
                     build({kByteArray, kUncompressed, 2}, {data_page(1, kPlain, plain), data_page(1, kPlain, plain)}),
                     "column x: values"});
    const Bytes lengths = cat({delta_steps(600'000, 0, 1), long_value});
    cases.push_back({"delta_length_string_pages_add_up",
                     build({kByteArray, kUncompressed, 2}, {data_page(1, kDeltaLengthByteArray, lengths),
                                                            data_page(1, kDeltaLengthByteArray, lengths)}),
                     "column x: values"});
    // Two pages of one value each and 600 kB of padding: decompressed, they add up.
    Bytes padded = cat({le<int32_t>({5}), Bytes(600'000, 0)});
    for (int32_t codec : {kSnappy, kGzip, kZstd, kLz4Raw, kBrotli})
        cases.push_back({"decompressed_pages_add_up_" + codec_name(codec),
                         build({kInt32, codec, 2},
                               {compressed(data_page(1, kPlain, padded), codec), compressed(data_page(1, kPlain, padded), codec)}),
                         "column x: decompressed pages"});
    return cases;
}

TEST(ReadBudget, FilesAskingMoreAreRefusedBeforeBuilding) {
    for (const OverBudget& b : over_budget_files()) {
        SCOPED_TRACE(b.name);
        ReadOptions o;
        o.budget_bytes = kTestBudget;
        try {
            read_table_from_buffer(b.file, o);
            ADD_FAILURE() << "read without error";
        } catch (const ParquetError& e) {
            EXPECT_NE(std::string(e.what()).find("exceeds the read budget"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
        // Twice the budget reads each of them.
        o.budget_bytes = 2 * kTestBudget;
        EXPECT_NO_THROW(read_table_from_buffer(b.file, o));
    }
}

// A zstd frame that does not state its content size, as streaming writers leave it.
Bytes zstd_unsized(const Bytes& data) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    Bytes out(ZSTD_compressBound(data.size()));
    const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
    ZSTD_freeCCtx(cctx);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

TEST(ReadBudget, StreamsStopAtThePagesDeclaredSize) {
    // A page declares one 1-byte string (5 bytes) while its stream goes on for 1.5 MB: the
    // codec stops one byte past the declared size and refuses the page as corrupt, without
    // holding the rest; were it to follow the stream, the budget would meet it first.
    const Bytes value_then_more = cat({le<uint32_t>({1}), {'a'}, Bytes(1'500'000, 0)});
    for (int32_t codec : {kGzip, kZstd, kBrotli}) {
        SCOPED_TRACE(codec_name(codec));
        Page p = compressed(data_page(1, kPlain, value_then_more), codec);
        if (codec == kZstd) {
            p.body = zstd_unsized(value_then_more);
            p.header.compressed_page_size = static_cast<int32_t>(p.body.size());
        }
        p.header.uncompressed_page_size = 5;
        ReadOptions o;
        o.budget_bytes = kTestBudget;
        try {
            read_table_from_buffer(build({kByteArray, codec, 1}, {p}), o);
            ADD_FAILURE() << "read without error";
        } catch (const ParquetError& e) {
            EXPECT_NE(std::string(e.what()).find("size or stream mismatch"), std::string::npos) << e.what();
        }
    }
}

TEST(ReadBudget, FooterCountsAreCheckedBeforeStructsAreBuilt) {
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    // One row group listing 100,000 empty column chunks for the schema's one column.
    Bytes chunks = cat({{0x19}, list_of(1, 12), {0x19}, list_of(100'000, 12), Bytes(100'000, 0x00), {0x26, 0x00, 0x00}});
    // 100,000 empty row groups.
    Bytes groups = cat({{0x19}, list_of(100'000, 12), Bytes(100'000, 0x00)});
    // No row groups, then 100,000 empty key-value pairs.
    Bytes pairs = cat({{0x19}, list_of(0, 12), {0x19}, list_of(100'000, 12), Bytes(100'000, 0x00)});
    // A schema of 100,000 empty elements, no rows, no row groups.
    Bytes schema = cat({{0x15, 0x02, 0x19}, list_of(100'000, 12), Bytes(100'000, 0x00), {0x16, 0x00, 0x19}, list_of(0, 12)});
    const Case cases[] = {
        {"chunks_past_the_schema", file_with_row_groups(chunks),
         "row group lists 100000 column chunks for 1 leaf columns"},
        // Lists longer than their bytes can hold at the fewest bytes an element takes.
        {"empty_row_groups", file_with_row_groups(groups), "list longer than the data"},
        {"empty_key_values", file_with_row_groups(pairs), "list longer than the data"},
        {"empty_schema_elements", file_with_footer(schema), "list longer than the data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            read_schema_from_buffer(c.file);
            ADD_FAILURE() << "read without error";
        } catch (const ParquetError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Repeats b `times` times.
Bytes repeat(const Bytes& b, size_t times) {
    Bytes out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A column chunk with its metadata (type INT32, codec, values, sizes, data page offset) and
// `lists` (its fields 2 and 3).
Bytes chunk_with(const Bytes& lists) {
    return cat({{0x3c, 0x15, 0x02}, lists, {0x15, 0x00, 0x16, 0x00, 0x26, 0x00, 0x26, 0x00, 0x00, 0x00}});
}

// `groups` row groups of no rows, each with one chunk of empty lists.
Bytes empty_row_groups(size_t groups) {
    const Bytes group = cat({{0x19}, list_of(1, 12), chunk_with(cat({{0x19}, list_of(0, 5), {0x19}, list_of(0, 8)})),
                             {0x26, 0x00, 0x00}});
    return cat({{0x19}, list_of(groups, 12), repeat(group, groups)});
}

// The footer of a whole file.
std::pair<const uint8_t*, size_t> footer_of(const Bytes& file) {
    uint32_t len = 0;
    std::memcpy(&len, file.data() + file.size() - 8, 4);
    return {file.data() + file.size() - 8 - len, len};
}

// A footer is charged what it decodes to before it is decoded: 4,000 row groups of one chunk
// each, a footer of 80 kB, would pass the budget decoded and are refused; 1,000 of them
// fit, and are decoded (their chunks, which point at no data, are then found malformed).
TEST(ReadBudget, AFooterThatWouldPassTheBudgetDecodedIsRefusedBeforeItIsDecoded) {
    ReadOptions o;
    o.budget_bytes = kTestBudget;
    const Bytes many = file_with_row_groups(empty_row_groups(4'000));
    const auto [footer, length] = footer_of(many);
    try {
        read_table_from_buffer(many, o);
        ADD_FAILURE() << "read without error";
    } catch (const ParquetError& e) {
        EXPECT_EQ(std::string(e.what()), "Parquet file exceeds the read budget of " + std::to_string(kTestBudget) +
                                             " bytes: its footer of " + std::to_string(length) + " bytes as decoded");
    }
    try {
        read_table_from_buffer(file_with_row_groups(empty_row_groups(1'000)), o);
        ADD_FAILURE() << "read without error";
    } catch (const ParquetError& e) {
        EXPECT_NE(std::string(e.what()).find("column chunk lies outside the file's data"), std::string::npos)
            << e.what();
    }
}

// A footer's texts count at their length: 700 kB of key-value metadata, beside 10,000 rows,
// read within 1 MiB. A footer that gives a field twice is charged for both while it is
// decoded and settled to the one decoding keeps: the 700 kB that a second, empty key-value
// list replaces leave room for 50,000 rows.
TEST(ReadBudget, AFooterIsChargedWhatItDecodesTo) {
    auto file = [](size_t rows) {
        ColumnTable t;
        t.columns.push_back(Column::of_int64("x", std::vector<int64_t>(rows, 7)));
        WriteOptions w;
        w.metadata = {{"note", std::string(700'000, 'n')}};
        return std::pair{t, write_table_to_buffer(t, w)};
    };
    ReadOptions o;
    o.budget_bytes = kTestBudget;
    const auto [noted, noted_file] = file(10'000);
    EXPECT_EQ(read_table_from_buffer(noted_file, o), noted);

    auto [table, replaced] = file(50'000);
    // Field 5 once more (its id written out), an empty list of structs, before the stop.
    uint32_t len = 0;
    std::memcpy(&len, replaced.data() + replaced.size() - 8, 4);
    replaced.insert(replaced.end() - 9, {0x09, 0x0a, 0x0c});
    len += 3;
    std::memcpy(replaced.data() + replaced.size() - 8, &len, 4);
    EXPECT_TRUE(read_schema_from_buffer(replaced).metadata.empty());
    EXPECT_EQ(read_table_from_buffer(replaced, o), table);
}

// Every copy of a column's name that a read holds is charged: 500 columns of 200-byte names
// hold each name four times at once (the decoded footer's schema element and column chunk,
// the reader's plan of the column and the column it builds), at least 400,000 bytes more at
// the read's peak than names short enough to live inside their strings.
TEST(ReadBudget, EveryCopyOfAColumnsNameIsCharged) {
    auto peak_with_names_of = [](size_t length) {
        ColumnTable t;
        for (int c = 0; c < 500; ++c) {
            std::string name = "c" + std::to_string(c);
            name.resize(std::max(length, name.size()), 'n');
            t.columns.push_back(Column::of_doubles(name, std::vector<double>(2'000, c)));
        }
        const Bytes file = write_table_to_buffer(t);
        lib::MemoryBudget whole(size_t{1} << 30, "the test's budget", "files");
        lib::MemoryShare share(whole, size_t{1} << 30, "the file", "its limit");
        ReadOptions o;
        o.shared_budget = &share;
        EXPECT_EQ(read_table_from_buffer(file, o).columns.size(), 500u);
        return whole.peak();
    };
    EXPECT_GE(peak_with_names_of(200), peak_with_names_of(1) + 4 * 500 * 200);
}

// What a footer is counted at before it is decoded is what decoding keeps, for footers of
// every structure: empty schema elements, row groups of one encrypted chunk, chunks with long
// lists of empty path parts or encodings, empty key-value pairs, names long enough to live on
// the heap, and the footers our writer makes (statistics, key-values, many row groups). A
// field given twice is counted each time: decoding holds both for a moment.
TEST(ReadBudget, AFooterIsCountedAtWhatItDecodesTo) {
    const size_t n = 20'000;
    // One required INT32 leaf under the root, then `rest` from field 3 on.
    auto with_schema = [](const Bytes& elements, size_t count, const Bytes& rest) {
        return cat({{0x15, 0x02, 0x19}, list_of(count, 12), elements, rest, {0x00}});
    };
    const Bytes leaf_schema = {0x48, 0x01, 'r', 0x15, 0x02, 0x00, 0x15, 0x02, 0x25, 0x00, 0x18, 0x01, 'x', 0x00};
    const Bytes no_groups = {0x16, 0x00, 0x19, 0x0c};
    const std::string long_name(40, 'n');
    const Bytes long_text = cat({varint(long_name.size()), Bytes(long_name.begin(), long_name.end())});
    const Bytes no_lists = cat({{0x19}, list_of(0, 5), {0x19}, list_of(0, 8)});
    ColumnTable t;
    std::vector<std::string> texts;
    for (int i = 0; i < 3'000; ++i) texts.push_back("a value long enough for the heap " + std::to_string(i));
    t.columns.push_back(Column::of_strings("a column name long enough for the heap", texts));
    t.columns.push_back(Column::of_int64("i", std::vector<int64_t>(3'000, 5)));
    t.columns.push_back(Column::of_timestamps("t", std::vector<int64_t>(3'000, 1'000'000)));
    WriteOptions w;
    w.row_group_rows = 100;
    w.metadata = {{"a key long enough for the heap", "a value long enough for the heap"}, {"k", "v"}};
    w.created_by = "a writer whose name lives on the heap";
    const Bytes written = write_table_to_buffer(t, w);
    const auto [written_footer, written_length] = footer_of(written);
    const std::vector<std::pair<const char*, Bytes>> footers = {
        {"empty_schema_elements", with_schema(repeat({0x48, 0x00, 0x00}, n), n, no_groups)},
        {"long_schema_names", with_schema(repeat(cat({{0x48}, long_text, {0x00}}), n), n, no_groups)},
        {"encrypted_chunks",
         with_schema(leaf_schema, 2,
                     cat({{0x16, 0x00, 0x19}, list_of(n, 12),
                          repeat(cat({{0x19}, list_of(1, 12), {0x8c, 0x00, 0x00}, {0x26, 0x02, 0x00}}), n)}))},
        {"chunks_with_file_paths",
         with_schema(leaf_schema, 2,
                     cat({{0x16, 0x00, 0x19}, list_of(n, 12),
                          repeat(cat({{0x19}, list_of(1, 12), {0x18}, long_text, {0x8c, 0x00, 0x00}, {0x26, 0x02, 0x00}}),
                                 n)}))},
        {"empty_path_parts",
         with_schema(leaf_schema, 2,
                     cat({{0x16, 0x00, 0x19}, list_of(1, 12), {0x19}, list_of(1, 12),
                          chunk_with(cat({{0x19}, list_of(0, 5), {0x19}, list_of(n, 8), Bytes(n, 0x00)})),
                          {0x26, 0x02, 0x00}}))},
        {"encodings",
         with_schema(leaf_schema, 2,
                     cat({{0x16, 0x00, 0x19}, list_of(1, 12), {0x19}, list_of(1, 12),
                          chunk_with(cat({{0x19}, list_of(n, 5), Bytes(n, 0x00), {0x19}, list_of(0, 8)})),
                          {0x26, 0x02, 0x00}}))},
        {"empty_key_values",
         with_schema(leaf_schema, 2, cat({{0x16, 0x00, 0x19, 0x0c, 0x19}, list_of(n, 12), repeat({0x18, 0x00, 0x00}, n)}))},
        {"long_key_values",
         with_schema(leaf_schema, 2,
                     cat({{0x16, 0x00, 0x19, 0x0c, 0x19}, list_of(n, 12),
                          repeat(cat({{0x18}, long_text, {0x18}, long_text, {0x00}}), n)}))},
        {"written", Bytes(written_footer, written_footer + written_length)},
    };
    for (const auto& [name, footer] : footers) {
        SCOPED_TRACE(name);
        const FileMetaData md = parse_file_metadata(footer.data(), footer.size());
        EXPECT_GT(metadata_bytes(md), 2 * footer.size());  // each is decoded to much more than it takes
        EXPECT_EQ(decoded_metadata_bytes(footer.data(), footer.size()), metadata_bytes(md));
    }
    // Given twice: the schema, the key-values, a chunk's metadata, its encodings, its
    // statistics, a row group's chunks (of a schema of two leaves).
    const Bytes two_leaves = {0x48, 0x01, 'r', 0x15, 0x04, 0x00, 0x15, 0x02, 0x25, 0x00, 0x18, 0x01, 'x', 0x00,
                              0x15, 0x02, 0x25, 0x00, 0x18, 0x01, 'y', 0x00};
    const Bytes stats = cat({{0x18}, long_text, {0x18}, long_text, {0x00}});
    auto chunk_of = [&](const Bytes& meta_tail) {
        return cat({{0x3c, 0x15, 0x02}, no_lists, {0x15, 0x00, 0x16, 0x00, 0x26, 0x00, 0x26, 0x00}, meta_tail, {0x00, 0x00}});
    };
    const Bytes chunk = chunk_with(no_lists);
    const std::vector<std::pair<const char*, Bytes>> twice = {
        {"schema", with_schema(leaf_schema, 2, cat({no_groups, {0x09, 0x04}, list_of(2, 12), leaf_schema}))},
        {"key_values", with_schema(leaf_schema, 2,
                                   cat({no_groups, {0x19}, list_of(1, 12), {0x18}, long_text, {0x00},
                                        {0x09, 0x0a}, list_of(1, 12), {0x18}, long_text, {0x00}}))},
        {"chunk_metadata",
         with_schema(leaf_schema, 2,
                     cat({{0x16, 0x00, 0x19}, list_of(1, 12), {0x19}, list_of(1, 12), Bytes(chunk.begin(), chunk.end() - 1),
                          {0x0c, 0x06}, Bytes(chunk.begin() + 1, chunk.end()), {0x26, 0x02, 0x00}}))},
        {"encodings",
         with_schema(leaf_schema, 2,
                     cat({{0x16, 0x00, 0x19}, list_of(1, 12), {0x19}, list_of(1, 12),
                          chunk_with(cat({{0x19}, list_of(40, 5), Bytes(40, 0x00), {0x09, 0x04}, list_of(40, 5),
                                          Bytes(40, 0x00), {0x19}, list_of(0, 8)})),
                          {0x26, 0x02, 0x00}}))},
        {"statistics",
         with_schema(leaf_schema, 2,
                     cat({{0x16, 0x00, 0x19}, list_of(1, 12), {0x19}, list_of(1, 12),
                          chunk_of(cat({{0x0c, 0x18}, stats, {0x0c, 0x18}, stats})), {0x26, 0x02, 0x00}}))},
        {"row_group_chunks",
         with_schema(two_leaves, 3,
                     cat({{0x16, 0x00, 0x19}, list_of(1, 12), {0x19}, list_of(1, 12), chunk, {0x09, 0x02},
                          list_of(1, 12), chunk, {0x26, 0x02, 0x00}}))},
    };
    for (const auto& [name, footer] : twice) {
        SCOPED_TRACE(name);
        const FileMetaData md = parse_file_metadata(footer.data(), footer.size());
        EXPECT_GT(decoded_metadata_bytes(footer.data(), footer.size()), metadata_bytes(md));
    }
}

TEST(ReadBudget, RowCountsThatWrapAreRefused) {
    // 2^63-1 + 2^63-1 + 3 is 1 modulo 2^64.
    const int64_t most = std::numeric_limits<int64_t>::max();
    Bytes f = build({kInt32, kUncompressed, 3}, {data_page(3, kPlain, le<int32_t>({1, 2, 3}))}, {most, most, 3});
    try {
        read_table_from_buffer(f);
        ADD_FAILURE() << "read without error";
    } catch (const ParquetError& e) {
        EXPECT_NE(std::string(e.what()).find("more than 2^63 rows"), std::string::npos) << e.what();
    }
}

TEST(ReadBudget, DecompressionGrowsWithTheStreamNotTheHeader) {
    // 64 kB of noise, compressed, then cut to 100 bytes, under a header claiming 64 MiB:
    // the output buffer must follow the bytes the stream really yields, or the claim be
    // refused by what the input can expand to.
    std::mt19937 rng(5);
    Bytes noise(64 << 10);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    for (int32_t codec : {kZstd, kBrotli, kSnappy}) {
        SCOPED_TRACE(codec_name(codec));
        Bytes stream;
        compression::compress(codec, noise.data(), noise.size(), stream, 1);
        // Snappy states its size first (64 KiB: 3 bytes): make it claim 64 MiB.
        if (codec == kSnappy) stream = cat({varint(size_t{64} << 20), Bytes(stream.begin() + 3, stream.end())});
        stream.resize(100);
        std::vector<uint8_t> out;
        EXPECT_THROW(compression::decompress(codec, stream.data(), stream.size(), out, size_t{64} << 20, "x"),
                     ParquetError);
        EXPECT_LT(out.capacity(), size_t{1} << 20);
    }
}

TEST(RleHybrid, EncodeDecodeRoundTrip) {
    std::mt19937 rng(3);
    struct Case {
        const char* name;
        int bw;
        std::vector<uint32_t> values;
    };
    std::vector<Case> cases = {
        {"empty", 1, {}},
        {"one", 1, {1}},
        {"long_run", 3, std::vector<uint32_t>(1000, 5)},
        {"alternating_odd_length", 1, {}},
        {"runs_between_literals", 4, {}},
        {"wide_values", 32, {0xffffffffu, 0, 0x80000000u, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1}},
        {"random_17_bits", 17, {}},
    };
    for (int i = 0; i < 1001; ++i) cases[3].values.push_back(i % 2);
    for (int r = 0; r < 50; ++r)
        for (int k = 0, len = static_cast<int>(rng() % 20); k < len; ++k) cases[4].values.push_back(r % 3 ? rng() % 16 : r % 16);
    for (int i = 0; i < 777; ++i) cases[6].values.push_back(rng() & 0x1ffff);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes enc;
        encoding::rle_encode(c.values.data(), c.values.size(), c.bw, enc);
        std::vector<uint32_t> dec(c.values.size());
        encoding::RleDecoder(enc.data(), enc.size(), c.bw).decode(dec.data(), dec.size());
        EXPECT_EQ(dec, c.values);
        // One value more than was written must be refused, not invented.
        std::vector<uint32_t> extra(c.values.size() + 9);
        EXPECT_THROW(encoding::RleDecoder(enc.data(), enc.size(), c.bw).decode(extra.data(), extra.size()), ParquetError);
    }
}

}  // namespace
}  // namespace quillon::lib::parquet
