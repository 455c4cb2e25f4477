/*
 * Reads Parquet files through the library and checks the results in three ways: values against a
 * table of gold aggregates, refusals against expected error text, and damaged copies against the
 * rule that only ParquetError may escape. For the values, a FileGold row picks a file and its
 * columns, read_table decodes it, and check_column folds each column into aggregates in one pass
 * before comparing. The refusal tests pass when the read throws and the message contains the given
 * text. The damage test works on bytes in memory, so the corpus on disk is never changed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lib/parquet/parquet.hpp"

// Files of the public Parquet test corpus, checked against values an independent reader
// (DuckDB) returns: per column the non-null count, min, max, a row-weighted sum
// (sum of (row+1)*value, so order and placement matter) and the row-weighted sum of nulls.

namespace quillon::lib::parquet {
namespace {

const std::filesystem::path kCorpus = QUILLON_PARQUET_TESTING_DIR;

// Uses istreambuf_iterator because it copies raw bytes, where istream_iterator would skip
// whitespace. A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Expected values stay as text so that one struct serves integers, floats and bytes; check_column
// picks the conversion from the column's kind.
struct ColumnGold {
    const char* name;
    long long count;
    const char* min;  // integers as text, floats as text, bytes as upper-case hex
    const char* max;
    // For byte columns the summed value is the length: an 8-byte date string in two rows gives 1*8
    // + 2*8 = 24. For booleans it is 0 or 1, so the sum adds up the row numbers of the true
    // values.
    const char* weighted_sum;
    long long null_rows;  // sum of (row+1) over null rows
};

struct FileGold {
    const char* file;
    std::vector<std::string> columns;  // empty: all
    long long rows;
    // One entry per column read, in the order the table returns them, since the test pairs the two
    // lists by index.
    std::vector<ColumnGold> gold;
};

// Row order shows in the sums: ids rising from 0 to 7 would give 168, but alltypes_plain expects
// 96. Float sums are taken after widening to double, so 1.1 in row 2 gives 2.200000047683716.
// datapage_v2 lists its columns because reading the whole file is refused over column e. Min and
// max stay empty where they are not compared, as for booleans and columns holding only nulls.
const FileGold kGold[] = {
    {"alltypes_dictionary.parquet", {}, 2,
     {{"id", 2, "0", "1", "2", 0},
      {"bool_col", 2, "", "", "1", 0},
      {"tinyint_col", 2, "0", "1", "2", 0},
      {"smallint_col", 2, "0", "1", "2", 0},
      {"int_col", 2, "0", "1", "2", 0},
      {"bigint_col", 2, "0", "10", "20", 0},
      {"float_col", 2, "0.0", "1.1", "2.200000047683716", 0},
      {"double_col", 2, "0.0", "10.1", "20.2", 0},
      {"date_string_col", 2, "30312F30312F3039", "30312F30312F3039", "24", 0},
      {"string_col", 2, "30", "31", "3", 0},
      {"timestamp_col", 2, "1230768000000000", "1230768060000000", "3692304120000000", 0}}},
    {"alltypes_plain.parquet", {}, 8,
     {{"id", 8, "0", "7", "96", 0},
      {"bool_col", 8, "", "", "16", 0},
      {"tinyint_col", 8, "0", "1", "20", 0},
      {"smallint_col", 8, "0", "1", "20", 0},
      {"int_col", 8, "0", "1", "20", 0},
      {"bigint_col", 8, "0", "10", "200", 0},
      {"float_col", 8, "0.0", "1.1", "22.000000476837158", 0},
      {"double_col", 8, "0.0", "10.1", "202.0", 0},
      {"date_string_col", 8, "30312F30312F3039", "30342F30312F3039", "288", 0},
      {"string_col", 8, "30", "31", "36", 0},
      {"timestamp_col", 8, "1230768000000000", "1238544060000000", "44406836400000000", 0}}},
    {"alltypes_plain.snappy.parquet", {}, 2,
     {{"id", 2, "6", "7", "20", 0},
      {"bool_col", 2, "", "", "1", 0},
      {"tinyint_col", 2, "0", "1", "2", 0},
      {"smallint_col", 2, "0", "1", "2", 0},
      {"int_col", 2, "0", "1", "2", 0},
      {"bigint_col", 2, "0", "10", "20", 0},
      {"float_col", 2, "0.0", "1.1", "2.200000047683716", 0},
      {"double_col", 2, "0.0", "10.1", "20.2", 0},
      {"date_string_col", 2, "30342F30312F3039", "30342F30312F3039", "24", 0},
      {"string_col", 2, "30", "31", "3", 0},
      {"timestamp_col", 2, "1238544000000000", "1238544060000000", "3715632120000000", 0}}},
    {"binary.parquet", {}, 12,
     {{"foo", 12, "00", "0B", "78", 0}}},
    {"datapage_v2.snappy.parquet", {"a", "b", "c", "d"}, 5,
     {{"a", 4, "616263", "616263", "33", 4},
      {"b", 5, "1", "5", "55", 0},
      {"c", 5, "2.0", "5.0", "50.0", 0},
      {"d", 5, "", "", "11", 0}}},
    {"dict-page-offset-zero.parquet", {}, 39,
     {{"l_partkey", 39, "1552", "1552", "1210560", 0}}},
    {"int32_with_null_pages.parquet", {}, 1000,
     {{"int32_field", 725, "-2136906554", "2145722375", "-655846513968", 92306}}},
    {"nation.dict-malformed.parquet", {}, 25,
     {{"nation_key", 25, "0", "24", "5200", 0},
      {"name", 25, "414C4745524941", "564945544E414D", "2483", 0},
      {"region_key", 25, "0", "4", "696", 0},
      {"comment_col", 25, "20686167676C652E206361726566756C6C792066696E616C206465706F736974732064657465637420736C796C792061676169", "792066696E616C207061636B616765732E20736C6F7720666F7865732063616A6F6C6520717569636B6C792E20717569636B6C792073696C656E7420706C6174656C657473206272656163682069726F6E6963206163636F756E74732E20756E757375616C2070696E746F206265", "24782", 0}}},
    {"plain-dict-uncompressed-checksum.parquet", {}, 1000,
     {{"long_field", 1000, "0", "0", "0", 0},
      {"binary_field", 1000, "61363535666430652D393934392D343035392D626361652D666436613030326134363532", "61363535666430652D393934392D343035392D626361652D666436613030326134363532", "18018000", 0}}},
    {"rle-dict-snappy-checksum.parquet", {}, 1000,
     {{"long_field", 1000, "0", "0", "0", 0},
      {"binary_field", 1000, "63393565323633612D663564342D343031662D383130372D356361373134366131663938", "63393565323633612D663564342D343031662D383130372D356361373134366131663938", "18018000", 0}}},
    {"single_nan.parquet", {}, 1,
     {{"mycol", 0, "", "", "", 1}}}
};

// Iterating as unsigned char keeps c >> 4 within 0 to 15; a negative char would index outside the
// digits. The byte 0x2F becomes "2F".
std::string hex_upper(std::string_view s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Builds the digits from the lowest up, putting each in front: 120 yields 0, 2, 1 and reads "120".
// Zero needs its own return because the loop would leave an empty string.
std::string to_text(__int128 v) {
    if (v == 0) return "0";
    bool neg = v < 0;
    // Negating after the cast to unsigned also works for the smallest __int128, whose positive
    // counterpart does not fit the signed type.
    unsigned __int128 u = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string s;
    while (u) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    return neg ? "-" + s : s;
}

// Brings timestamps to microseconds, the unit of the gold values, whatever unit the column has.
// Nanoseconds are truncated toward zero, so 1999 becomes 1 and -1999 becomes -1.
int64_t to_micros(const Column& c, int64_t v) {
    switch (c.type.unit) {
        case TimeUnit::Millis: return v * 1000;
        case TimeUnit::Micros: return v;
        case TimeUnit::Nanos: return v / 1000;
    }
    return v;
}

// The tolerance is relative, with a floor of 1e-9 for expected values below 1 in magnitude. For
// 202.0 the result may differ by about 2e-7, which leaves room for rounding in the sum.
void expect_close(const char* want, double got) {
    double w = std::strtod(want, nullptr);
    EXPECT_NEAR(got, w, 1e-9 * std::max(1.0, std::fabs(w))) << "want " << want;
}

void check_column(const Column& c, const ColumnGold& g) {
    SCOPED_TRACE(std::string("column ") + g.name);
    long long count = 0, null_rows = 0;
    __int128 wsum = 0;
    double fsum = 0;
    // Makes the first non-null value seed both min and max. Without it the initial zeros would
    // count as data, and ids 6 and 7 would report a minimum of 0.
    bool first = true;
    __int128 imin = 0, imax = 0;
    double dmin = 0, dmax = 0;
    // These views do not own their bytes and are read after the loop, so the column's storage must
    // stay unchanged until then.
    std::string_view bmin, bmax;
    for (size_t i = 0; i < c.size(); ++i) {
        // Widened to 128 bits so that the products below are too; a large 64-bit value times a row
        // number could overflow int64.
        const __int128 w = static_cast<__int128>(i) + 1;
        if (c.is_null(i)) {
            null_rows += static_cast<long long>(w);
            // Nulls still use up a row number, so later values keep their true position. With
            // "abc" in rows 1, 2, 3 and 5 and a null in row 4, the sum is (1+2+3+5)*3 = 33.
            continue;
        }
        ++count;
        __int128 iv = 0;
        double dv = 0;
        std::string_view bv;
        // This switch loads the value into iv, dv or bv, and the next one aggregates it. Keep the
        // two in step: their defaults differ, so a kind named in neither would be read as bytes
        // here but summed as the integer 0 there.
        switch (c.type.kind) {
            case Kind::Boolean: wsum += w * c.bools[i]; break;
            case Kind::Int32:
            case Kind::Date: iv = c.i32[i]; break;
            case Kind::Int64: iv = c.i64[i]; break;
            case Kind::Timestamp: iv = to_micros(c, c.i64[i]); break;
            case Kind::Float: dv = c.f32[i]; break;
            case Kind::Double:
            case Kind::Decimal: dv = c.f64[i]; break;
            default: bv = c.bytes[i]; break;
        }
        switch (c.type.kind) {
            case Kind::Boolean: break;
            case Kind::Float:
            case Kind::Double:
            case Kind::Decimal:
                fsum += static_cast<double>(w) * dv;
                dmin = first || dv < dmin ? dv : dmin;
                dmax = first || dv > dmax ? dv : dmax;
                break;
            case Kind::String:
            case Kind::Binary:
            case Kind::FixedBinary:
                wsum += w * static_cast<__int128>(bv.size());
                // string_view compares chars as unsigned, so bytes from 0x80 up sort above ASCII.
                bmin = first || bv < bmin ? bv : bmin;
                bmax = first || bv > bmax ? bv : bmax;
                break;
            default:
                wsum += w * iv;
                imin = first || iv < imin ? iv : imin;
                imax = first || iv > imax ? iv : imax;
                break;
        }
        first = false;
    }
    EXPECT_EQ(count, g.count);
    EXPECT_EQ(null_rows, g.null_rows);
    // With no values, min and max still hold their initial values, which must not be compared with
    // the empty gold strings.
    if (count == 0) return;
    switch (c.type.kind) {
        case Kind::Boolean: EXPECT_EQ(to_text(wsum), g.weighted_sum); break;
        case Kind::Float:
            // Narrowing back to float allows an exact comparison: dmin came from a float, and
            // strtof gives the float nearest to the text. As doubles, 1.1f and 1.1 differ by about
            // 2.4e-8, more than expect_close would accept.
            EXPECT_EQ(static_cast<float>(dmin), std::strtof(g.min, nullptr));
            EXPECT_EQ(static_cast<float>(dmax), std::strtof(g.max, nullptr));
            expect_close(g.weighted_sum, fsum);
            break;
        case Kind::Double:
        case Kind::Decimal:
            expect_close(g.min, dmin);
            expect_close(g.max, dmax);
            expect_close(g.weighted_sum, fsum);
            break;
        case Kind::String:
        case Kind::Binary:
        case Kind::FixedBinary:
            EXPECT_EQ(hex_upper(bmin), g.min);
            EXPECT_EQ(hex_upper(bmax), g.max);
            EXPECT_EQ(to_text(wsum), g.weighted_sum);
            break;
        default:
            EXPECT_EQ(to_text(imin), g.min);
            EXPECT_EQ(to_text(imax), g.max);
            EXPECT_EQ(to_text(wsum), g.weighted_sum);
            break;
    }
}

// Shown by gtest (and in ctest's list) in place of the object's bytes.
void PrintTo(const FileGold& g, std::ostream* os) { *os << g.file; }

class CorpusValues : public ::testing::TestWithParam<FileGold> {};

TEST_P(CorpusValues, MatchIndependentReader) {
    const FileGold& g = GetParam();
    ReadOptions o;
    o.columns = g.columns;
    ColumnTable t = read_table(kCorpus / "data" / g.file, o);
    // Must be an ASSERT: the loop indexes both lists by the gold's size, so carrying on with fewer
    // columns would read past the end.
    ASSERT_EQ(t.columns.size(), g.gold.size());
    EXPECT_EQ(static_cast<long long>(t.num_rows()), g.rows);
    for (size_t i = 0; i < g.gold.size(); ++i) {
        EXPECT_EQ(t.columns[i].name, g.gold[i].name);
        EXPECT_EQ(static_cast<long long>(t.columns[i].size()), g.rows);
        check_column(t.columns[i], g.gold[i]);
    }
}

// gtest accepts only letters, digits and underscores in parameter names, so "binary.parquet"
// becomes "binary_parquet". The results must also be unique, so two files in kGold may not differ
// in punctuation alone.
std::string file_test_name(const std::string& file) {
    std::string n;
    for (char c : file) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Data, CorpusValues, ::testing::ValuesIn(kGold),
                         [](const auto& info) { return file_test_name(info.param.file); });

// Checks types and single values, which the aggregates do not pin down. The suite name does not
// clash with the parameterized tests, as those run under Data/CorpusValues.
TEST(CorpusValues, PresentedTypes) {
    // Legacy INT96 is a local timestamp, read in microseconds; un-annotated byte arrays are binary.
    ColumnTable t = read_table(kCorpus / "data" / "alltypes_plain.parquet");
    EXPECT_TRUE(t.at("timestamp_col").type == ColumnType::timestamp(TimeUnit::Micros, false));
    EXPECT_EQ(t.at("timestamp_col").i64[0], 1235865600000000);  // 2009-03-01T00:00:00
    EXPECT_EQ(t.at("string_col").type.kind, Kind::Binary);
    EXPECT_EQ(t.at("float_col").f32[1], 1.1f);
    ColumnTable v2 = read_table(kCorpus / "data" / "datapage_v2.snappy.parquet", {{"a", "d"}});
    EXPECT_EQ(v2.at("a").type.kind, Kind::String);
    EXPECT_EQ(v2.at("a").bytes[0], "abc");
    EXPECT_TRUE(v2.at("a").is_null(3));
    // Booleans are held one byte per value. True in rows 1, 2, 3 and 5 agrees with the gold sum of
    // 11 for this column.
    EXPECT_EQ(v2.at("d").bools, (std::vector<uint8_t>{1, 1, 1, 0, 1}));
}

// Unlike FileGold, the path here includes the data or bad_data directory.
struct Refusal {
    const char* file;
    const char* message;  // must appear in the error text
};

TEST(CorpusRefusals, UnsupportedFeaturesAreNamed) {
    const Refusal cases[] = {
        {"data/datapage_v2.snappy.parquet", "unsupported nested column e"},
        {"data/nested_lists.snappy.parquet", "unsupported nested column a"},
        {"data/nulls.snappy.parquet", "unsupported nested column b_struct"},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.file);
        try {
            read_table(kCorpus / r.file);
            // Reached only if the read returns. The failure is non-fatal, so the remaining files
            // are still tried.
            ADD_FAILURE() << "read without error";
        } catch (const ParquetError& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

// Entries that expect "unsupported nested column" pin the refusal of the column's shape, not a
// report of damage.
TEST(CorpusRefusals, BadFilesEndInAClearError) {
    const Refusal cases[] = {
        {"bad_data/ARROW-GH-41317.parquet", "unsupported nested column"},
        {"bad_data/ARROW-GH-41321.parquet", "unsupported nested column"},
        {"bad_data/ARROW-GH-45185.parquet", "unsupported nested column x"},
        {"bad_data/ARROW-GH-47662.parquet", "malformed Parquet file: column flba_field"},
        {"bad_data/ARROW-RS-GH-6229-DICTHEADER.parquet", "malformed Parquet file"},
        {"bad_data/ARROW-RS-GH-6229-LEVELS.parquet", "unsupported nested column outer"},
        {"bad_data/PARQUET-1481.parquet", "invalid physical type -7"},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.file);
        try {
            read_table(kCorpus / r.file);
            ADD_FAILURE() << "read without error";
        } catch (const ParquetError& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

// Every corpus file, cut short and with flipped bytes: the reader either succeeds or
// throws ParquetError. Anything else (another exception, a sanitizer report) fails.
TEST(CorpusDamage, TruncatedAndMutatedFilesFailCleanly) {
    // The fixed seed repeats the same number sequence on every run. The draws below use a plain
    // modulo because the standard leaves the results of its distribution classes to the
    // implementation.
    std::mt19937 rng(20240611);
    size_t attempts = 0, refused = 0;
    // Counts one attempt and at most one refusal per buffer. The schema is read only when the
    // table read did not throw.
    auto attempt = [&](std::span<const uint8_t> bytes) {
        ++attempts;
        try {
            read_table_from_buffer(bytes);
            read_schema_from_buffer(bytes);
        } catch (const ParquetError&) {
            ++refused;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected exception type: " << e.what();
        }
    };
    for (const char* dir : {"data", "bad_data"}) {
        for (const auto& entry : std::filesystem::directory_iterator(kCorpus / dir)) {
            SCOPED_TRACE(entry.path().filename().string());
            const std::vector<uint8_t> file = slurp(entry.path());
            // The step keeps this to at most 97 cuts per file: 970 bytes give a step of 11 and 89
            // cuts. The added 1 keeps the loop moving for files under 97 bytes. The first cut is
            // an empty buffer, and the full length is never reached.
            for (size_t cut = 0; cut < file.size(); cut += 1 + file.size() / 97) attempt({file.data(), cut});
            for (int i = 0; i < 150; ++i) {
                // A fresh copy each round keeps damage from piling up across rounds.
                std::vector<uint8_t> m = file;
                int flips = 1 + static_cast<int>(rng() % 4);
                // Flips a single bit of a random byte. Flips in one round may hit the same bit and
                // cancel out, so a mutated copy can equal the original and read without error.
                for (int k = 0; k < flips; ++k) m[rng() % m.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                attempt(m);
            }
        }
    }
    // Guards against a test that passes without testing much: more than a quarter of the attempts
    // must be refused. It also fails when both directories are empty, since 0 is not greater than
    // 0.
    EXPECT_GT(refused, attempts / 4);
}

}  // namespace
}  // namespace quillon::lib::parquet
