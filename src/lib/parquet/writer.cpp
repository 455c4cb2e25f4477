/*
 * Encodes a ColumnTable as Parquet bytes, kept whole in memory or streamed to a path. Both public
 * entry points run write_impl, which checks every column, then walks the row groups and gives each
 * column of each group a fresh ChunkWriter. That writer picks dictionary or PLAIN encoding,
 * appends its pages to the shared byte vector and returns the offsets, sizes and statistics that
 * the footer needs. File positions are the bytes already flushed plus the vector's current size,
 * so the vector may be emptied only between chunks. The footer goes last, since it describes
 * everything before it.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <type_traits>

#include "lib/parquet/compression_internal.hpp"
#include "lib/parquet/encoding_internal.hpp"
#include "lib/parquet/format_internal.hpp"
#include "lib/parquet/memory_internal.hpp"
#include "lib/parquet/parquet.hpp"

namespace quillon::lib::parquet {

namespace {

using namespace format;

int32_t codec_of(Compression c) {
    switch (c) {
        case Compression::Uncompressed: return kUncompressed;
        case Compression::Snappy: return kSnappy;
        case Compression::Zstd: return kZstd;
        case Compression::Gzip: return kGzip;
    }
    // Reached only by a value outside the enumerators, which is then written uncompressed.
    return kUncompressed;
}

// Maps a column to its leaf in the schema. The physical type chosen here is later handed to
// ChunkWriter, so the two must agree on how values are stored. write_impl calls it for all columns
// before appending any byte, which is why an unsupported kind never gets as far as a page.
SchemaElement schema_for(const Column& c, bool optional) {
    SchemaElement e;
    e.name = c.name;
    e.repetition = optional ? kOptional : kRequired;
    switch (c.type.kind) {
        case Kind::Boolean: e.type = kBoolean; break;
        case Kind::Int32: e.type = kInt32; break;
        case Kind::Int64: e.type = kInt64; break;
        case Kind::Float: e.type = kFloat; break;
        case Kind::Double: e.type = kDouble; break;
        case Kind::String:
            e.type = kByteArray;
            e.converted_type = kCtUtf8;
            e.logical.kind = kLtString;
            break;
        case Kind::Binary: e.type = kByteArray; break;
        case Kind::FixedBinary:
            if (c.type.fixed_length <= 0) throw ParquetError("column " + c.name + ": fixed_length must be positive");
            e.type = kFixedLenByteArray;
            e.type_length = c.type.fixed_length;
            break;
        case Kind::Timestamp:
            // The unit lives only in the annotations; the stored 64-bit values are written
            // unconverted. Nanoseconds have no legacy annotation, so they get the logical type
            // alone.
            e.type = kInt64;
            e.logical.kind = kLtTimestamp;
            e.logical.unit = c.type.unit;
            e.logical.utc_adjusted = c.type.utc_adjusted;
            // The legacy annotations mean UTC instants; local times carry the logical type only.
            if (c.type.utc_adjusted && c.type.unit != TimeUnit::Nanos)
                e.converted_type = c.type.unit == TimeUnit::Millis ? kCtTimestampMillis : kCtTimestampMicros;
            break;
        case Kind::Date:
            e.type = kInt32;
            e.converted_type = kCtDate;
            e.logical.kind = kLtDate;
            break;
        case Kind::Decimal: throw ParquetError("unsupported column kind decimal for writing in column " + c.name);
    }
    return e;
}

// Open-addressing hash of values to dictionary indices. Gives up (returns false) once the
// dictionary outgrows its byte budget or the column looks too distinct to gain from it.
class DictBuilder {
public:
    // The slot count must stay a power of two, because mask_ and shift_ are derived from it;
    // doubling from 1024 keeps that true.
    explicit DictBuilder(size_t byte_budget) : budget_(byte_budget) { resize(1024); }

    // Looks a value up and adds it if new. add_entry must append exactly one entry to the caller's
    // dictionary, so that the entry's position equals the index given out, and equals(d) compares
    // the value with entry d. Only new values are charged against the budget. When it returns
    // false, index is not set and nothing was added, and the callers abandon the dictionary.
    template <class Key, class Eq>
    bool insert(uint64_t hash, size_t value_bytes, Key&& add_entry, Eq&& equals, uint32_t& index) {
        size_t slot = slot_of(hash);
        for (;;) {
            // Slots hold index + 1, so 0 can mean empty. The probe ends because at most half of
            // the slots are ever in use.
            uint32_t s = slots_[slot];
            if (s == 0) break;
            // The stored 64-bit hash is compared first, so the costlier equals runs only when the
            // full hashes match.
            if (hashes_[slot] == hash && equals(s - 1)) {
                index = s - 1;
                return true;
            }
            slot = (slot + 1) & mask_;
        }
        bytes_ += value_bytes;
        if (bytes_ > budget_) return false;
        index = count_++;
        add_entry();
        // The entry has to be stored before the table grows, since resize moves entries and would
        // make slot stale.
        slots_[slot] = index + 1;
        hashes_[slot] = hash;
        // Keeps the load at one half or less: with 1024 slots, the 513th entry gives 1026 > 1024
        // and doubles the table.
        if (count_ * 2 > slots_.size()) resize(slots_.size() * 2);
        return true;
    }
    uint32_t size() const { return count_; }

private:
    // Multiplies and keeps the top bits, so that keys which are plain small numbers still spread
    // out. With 1024 slots shift_ is 54, which leaves 10 bits, a slot from 0 to 1023.
    size_t slot_of(uint64_t h) const { return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> shift_) & mask_; }
    // Rebuilds the table from the stored hashes without looking at the values. Entries are already
    // distinct, so finding a free slot is enough. mask_ and shift_ must be updated before slot_of
    // is used below. The constructor's call finds no old slots and only allocates.
    void resize(size_t n) {
        std::vector<uint32_t> old_slots = std::move(slots_);
        std::vector<uint64_t> old_hashes = std::move(hashes_);
        slots_.assign(n, 0);
        hashes_.assign(n, 0);
        mask_ = n - 1;
        shift_ = 64 - std::countr_zero(n);
        for (size_t i = 0; i < old_slots.size(); ++i) {
            if (!old_slots[i]) continue;
            size_t slot = slot_of(old_hashes[i]);
            while (slots_[slot]) slot = (slot + 1) & mask_;
            slots_[slot] = old_slots[i];
            hashes_[slot] = old_hashes[i];
        }
    }

    size_t budget_;
    size_t bytes_ = 0;
    uint32_t count_ = 0;
    std::vector<uint32_t> slots_;
    std::vector<uint64_t> hashes_;
    size_t mask_ = 0;
    int shift_ = 0;
};

// Hashes eight bytes at a time, with the last 0 to 7 bytes zero-padded into one more word.
// Starting from the length keeps "a" apart from "a" followed by a zero byte, whose padded words
// are the same. The result is used only for lookups in memory and never reaches the file.
uint64_t hash_bytes(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, s.data() + i, s.size() - i);
    h = (h ^ tail) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
}

// True means drop the dictionary. It can be true only when seen is a power of two from 4096 up, so
// early repeats or bursts do not decide. At 4096 values, 2048 distinct ones keep the dictionary
// and 2049 end it.
bool worth_giving_up(size_t seen, uint32_t distinct) {
    // A mostly distinct column costs more as a dictionary than as PLAIN.
    return seen >= 4096 && (seen & (seen - 1)) == 0 && distinct * 2 > seen;
}

// Everything a column chunk writes into the file.
class ChunkWriter {
public:
    // base is the file offset of file[0] (earlier bytes may already be flushed).
    ChunkWriter(std::vector<uint8_t>& file, size_t base, const WriteOptions& opt, const Column& col, size_t r0,
                size_t r1, bool optional, int32_t physical)
        : file_(file), base_(base), opt_(opt), col_(col), r0_(r0), rows_(r1 - r0), optional_(optional), physical_(physical) {
        codec_ = codec_of(opt.compression);
        // Turns the mask for this chunk's rows into definition levels. Any nonzero mask byte
        // becomes exactly 1, because count_valid counts ones and the levels are encoded one bit
        // wide.
        if (!col.valid.empty()) {
            levels_.resize(rows_);
            const uint8_t* v = col.valid.data() + r0;
            size_t nn = 0;
            for (size_t i = 0; i < rows_; ++i) {
                levels_[i] = v[i] != 0;
                nn += levels_[i];
            }
            non_null_ = nn;
            // A chunk without nulls takes the same short paths as a column without a mask, though
            // optional_ still makes its pages carry levels.
            if (nn == rows_) levels_.clear();
        } else {
            non_null_ = rows_;
        }
    }

    ColumnChunk write();

private:
    template <class T>
    void write_fixed(const T* values);
    void write_bools();
    void write_bytes();

    // Emits one page; `body` holds the def levels (data pages) and values, uncompressed.
    void emit(int32_t page_type, int32_t encoding, int32_t num_values);
    // Takes its bytes from anywhere but file_ itself, whose storage may move when the header is
    // appended ahead of the payload.
    void emit_from(const uint8_t* body, size_t size, int32_t page_type, int32_t encoding, int32_t num_values);
    void begin_data_page(size_t a, size_t b);
    template <class F>
    void paginate(size_t rows_per_page_hint, F&& write_values);
    // Row numbers here and in count_valid are relative to the chunk, not to the table.
    bool valid_at(size_t i) const { return levels_.empty() || levels_[i]; }
    size_t count_valid(size_t a, size_t b) const {
        if (levels_.empty()) return b - a;
        return static_cast<size_t>(std::count(levels_.begin() + a, levels_.begin() + b, uint8_t{1}));
    }

    // Holds only the bytes not yet flushed. base_ is a copy, so file_ must not be flushed while
    // this writer is producing pages.
    std::vector<uint8_t>& file_;
    size_t base_;
    const WriteOptions& opt_;
    const Column& col_;
    size_t r0_, rows_;
    bool optional_;
    int32_t physical_;
    int32_t codec_;
    size_t non_null_ = 0;
    std::vector<uint8_t> levels_;  // empty when every row is valid
    // Both are reused from page to page. packed_ can be longer than the current page, so its size
    // says nothing about the compressed length.
    std::vector<uint8_t> body_, packed_;
    // Both totals include the page headers, which are never compressed.
    int64_t uncompressed_ = 0, compressed_ = 0;
    // May hold duplicates until write() sorts and trims it.
    std::vector<int32_t> encodings_;
    std::optional<int64_t> dict_offset_;
    // Offset of the first data page only; -1 until that page is emitted.
    int64_t data_offset_ = -1;
    Statistics stats_;
};

void ChunkWriter::emit(int32_t page_type, int32_t encoding, int32_t num_values) {
    emit_from(body_.data(), body_.size(), page_type, encoding, num_values);
}

void ChunkWriter::emit_from(const uint8_t* body, size_t body_size, int32_t page_type, int32_t encoding,
                            int32_t num_values) {
    // packed_ keeps its size between pages so it is not zero-filled again each time.
    size_t packed_size = body_size;
    const uint8_t* payload = body;
    // The length comes from the return value, and payload is taken after the call because
    // compressing may reallocate packed_.
    if (codec_ != kUncompressed) {
        packed_size = compression::compress_into(codec_, body, body_size, packed_, opt_.zstd_level);
        payload = packed_.data();
    }
    PageHeader h;
    h.type = page_type;
    // The header stores both sizes as signed 32-bit numbers, so they are checked before the casts
    // below.
    if (body_size > INT32_MAX || packed_size > INT32_MAX) throw ParquetError("page too large");
    h.uncompressed_page_size = static_cast<int32_t>(body_size);
    h.compressed_page_size = static_cast<int32_t>(packed_size);
    // Offsets are recorded before the header is appended, since they must point at the header and
    // not at the payload.
    if (page_type == kDictionaryPage) {
        h.dictionary_page = DictionaryPageHeader{num_values, kPlain};
        dict_offset_ = static_cast<int64_t>(base_ + file_.size());
    } else {
        h.data_page = DataPageHeader{num_values, encoding, kRle, kRle};
        if (data_offset_ < 0) data_offset_ = static_cast<int64_t>(base_ + file_.size());
    }
    size_t start = file_.size();
    serialize_page_header(h, file_);
    size_t header_len = file_.size() - start;
    file_.insert(file_.end(), payload, payload + packed_size);
    uncompressed_ += static_cast<int64_t>(header_len + body_size);
    compressed_ += static_cast<int64_t>(header_len + packed_size);
    if (std::find(encodings_.begin(), encodings_.end(), encoding) == encodings_.end())
        encodings_.push_back(encoding);
}

// Starts body_ afresh, so it must run before the page's values are appended. Required columns get
// no levels at all; optional ones get a four-byte length followed by the levels.
void ChunkWriter::begin_data_page(size_t a, size_t b) {
    body_.clear();
    if (!optional_) return;
    // Room for the length, filled in once the levels are written.
    body_.resize(4);
    if (levels_.empty()) {
        // With no nulls, one repeated run covers the page: the count shifted left by one as a
        // varint, where the low bit 0 marks a repeated run, then the level 1. For 1000 rows that
        // is 2000, written as D0 0F, then 01.
        uint64_t run = (b - a) << 1;
        while (run >= 0x80) {
            body_.push_back(static_cast<uint8_t>(run | 0x80));
            run >>= 7;
        }
        body_.push_back(static_cast<uint8_t>(run));
        body_.push_back(1);
    } else {
        encoding::rle_encode(levels_.data() + a, b - a, 1, body_);
    }
    // The length leaves out its own four bytes; the 1000-row run above stores 3.
    uint32_t len = static_cast<uint32_t>(body_.size() - 4);
    std::memcpy(body_.data(), &len, 4);
    // Added for each page; write() removes the repeats.
    encodings_.push_back(kRle);
}

// Splits the chunk's rows into pages; write_values(a, b, va, vb) appends the values of
// rows [a, b), which are non-null values [va, vb), to body_.
template <class F>
void ChunkWriter::paginate(size_t rows_per_page, F&& write_values) {
    // Callers divide a byte budget by a value size, which can give 0, and a step of 0 would never
    // end the loop.
    rows_per_page = std::max<size_t>(1, rows_per_page);
    // Pages store only non-null values, so their position is tracked apart from the row. With
    // levels 1,0,1,1 and two rows a page, the first page takes values [0, 1) and the second [1,
    // 3).
    size_t va = 0;
    for (size_t a = 0; a < rows_; a += rows_per_page) {
        size_t b = std::min(rows_, a + rows_per_page);
        size_t vb = va + count_valid(a, b);
        begin_data_page(a, b);
        int32_t enc = write_values(a, b, va, vb);
        // The page's count is its rows, nulls included, not the number of values stored.
        emit(kDataPage, enc, static_cast<int32_t>(b - a));
        va = vb;
    }
}

template <class T>
std::string plain_bytes(T v) {
    std::string s(sizeof(T), '\0');
    std::memcpy(s.data(), &v, sizeof(T));
    return s;
}

template <class T>
void ChunkWriter::write_fixed(const T* all) {
    // Gather the non-null values contiguously (no copy when there are no nulls).
    std::vector<T> packed_values;
    // all points at the table's first row, so the chunk starts r0_ further on.
    const T* vals = all + r0_;
    if (!levels_.empty()) {
        packed_values.reserve(non_null_);
        for (size_t i = 0; i < rows_; ++i)
            if (levels_[i]) packed_values.push_back(vals[i]);
        // From here on vals is indexed by non-null value, no longer by row.
        vals = packed_values.data();
    }
    const size_t n = non_null_;

    // Statistics; NaN never becomes a bound.
    bool have = false;
    // With no values, or with NaN alone, have stays false and the bounds are left out.
    T lo{}, hi{};
    for (size_t i = 0; i < n; ++i) {
        T v = vals[i];
        if constexpr (std::is_floating_point_v<T>) {
            // Comparisons with NaN are false, so one taken first would never be replaced as a
            // bound.
            if (std::isnan(v)) continue;
        }
        if (!have) {
            lo = hi = v;
            have = true;
        } else {
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    }
    if constexpr (std::is_floating_point_v<T>) {
        // -0.0 and +0.0 compare equal; widen so either sign is covered.
        if (have && lo == T(0)) lo = -T(0);
        if (have && hi == T(0)) hi = T(0);
    }
    if (have) {
        stats_.min_value = plain_bytes(lo);
        stats_.max_value = plain_bytes(hi);
    }

    // Dictionary attempt.
    std::vector<uint32_t> indices;
    std::vector<T> dict;
    bool use_dict = opt_.dictionary && n > 0;
    if (use_dict) {
        // Grown as we go: most distinct columns give up after a few thousand values.
        indices.reserve(std::min<size_t>(n, 8192));
        DictBuilder b(opt_.dictionary_page_bytes);
        for (size_t i = 0; i < n && use_dict; ++i) {
            T v = vals[i];
            // Values are matched by their bits, with narrower types zero-extended. +0.0 and -0.0
            // therefore get separate entries, so the sign survives, and NaNs with equal bits share
            // one.
            uint64_t key = 0;
            std::memcpy(&key, &v, sizeof(T));
            uint32_t idx = 0;
            use_dict = b.insert(
                key, sizeof(T), [&] { dict.push_back(v); },
                [&](uint32_t d) { return std::memcmp(&dict[d], &v, sizeof(T)) == 0; }, idx);
            // After a refused insert this pushes a meaningless 0, which does no harm because the
            // indices are ignored once use_dict is false.
            indices.push_back(idx);
            if (use_dict && worth_giving_up(i + 1, b.size())) use_dict = false;
        }
    }

    if (use_dict) {
        body_.assign(reinterpret_cast<const uint8_t*>(dict.data()),
                     reinterpret_cast<const uint8_t*>(dict.data() + dict.size()));
        emit(kDictionaryPage, kPlain, static_cast<int32_t>(dict.size()));
        // The highest index sets the width. A single entry has highest index 0, and the width is
        // still kept at 1 or more because it divides the page budget below. At width 3, a budget
        // of 1000 bytes gives 8000 / 3 = 2666 rows a page.
        int bw = std::max(1, encoding::bit_width(dict.size() - 1));
        paginate(opt_.data_page_bytes * 8 / static_cast<size_t>(bw), [&](size_t, size_t, size_t va, size_t vb) {
            // The width goes in a byte of its own ahead of the encoded indices, after any levels.
            body_.push_back(static_cast<uint8_t>(bw));
            encoding::rle_encode(indices.data() + va, vb - va, bw, body_);
            return kRleDictionary;
        });
    } else {
        // A required column has no mask, so n equals the row count and the page needs neither
        // levels nor gathered values.
        if (!optional_) {
            // Required PLAIN pages are the values themselves: compress from the source.
            const size_t per_page = std::max<size_t>(1, opt_.data_page_bytes / sizeof(T));
            for (size_t a = 0; a < n; a += per_page) {
                size_t b = std::min(n, a + per_page);
                emit_from(reinterpret_cast<const uint8_t*>(vals + a), (b - a) * sizeof(T), kDataPage, kPlain,
                          static_cast<int32_t>(b - a));
            }
            return;
        }
        // The row limit is set as if no row were null, so pages with nulls come out smaller than
        // the budget.
        paginate(opt_.data_page_bytes / sizeof(T), [&](size_t, size_t, size_t va, size_t vb) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(vals + va);
            body_.insert(body_.end(), p, p + (vb - va) * sizeof(T));
            return kPlain;
        });
    }
}

// Booleans never try a dictionary; they are packed eight to a byte.
void ChunkWriter::write_bools() {
    const uint8_t* vals = col_.bools.data() + r0_;
    std::vector<uint8_t> bits;  // non-null values as 0/1
    bits.reserve(non_null_);
    for (size_t i = 0; i < rows_; ++i)
        if (valid_at(i)) bits.push_back(vals[i] != 0);
    if (!bits.empty()) {
        bool any_true = std::find(bits.begin(), bits.end(), 1) != bits.end();
        bool any_false = std::find(bits.begin(), bits.end(), 0) != bits.end();
        // false sorts below true, so a mixed chunk has bounds 0 and 1, while an all-true chunk has
        // 1 for both.
        stats_.min_value = std::string(1, any_false ? '\0' : '\1');
        stats_.max_value = std::string(1, any_true ? '\1' : '\0');
    }
    paginate(opt_.data_page_bytes * 8, [&](size_t, size_t, size_t va, size_t vb) {
        // body_ may already hold levels, so the bits start after them. Counting from va gives each
        // page a fresh byte, filled from its lowest bit: 1,0,1 becomes 0x05.
        size_t start = body_.size();
        body_.resize(start + (vb - va + 7) / 8, 0);
        for (size_t i = va; i < vb; ++i)
            body_[start + (i - va) / 8] |= static_cast<uint8_t>(bits[i] << ((i - va) % 8));
        return kPlain;
    });
}

void ChunkWriter::write_bytes() {
    const ByteArrays& src = col_.bytes;
    const bool fixed = physical_ == kFixedLenByteArray;
    const size_t flen = static_cast<size_t>(col_.type.fixed_length);
    // Row numbers here count from the start of the table. They fit 32 bits because write_impl
    // refuses larger tables.
    std::vector<uint32_t> rows;  // source row of each non-null value
    rows.reserve(non_null_);
    for (size_t i = 0; i < rows_; ++i)
        if (valid_at(i)) rows.push_back(static_cast<uint32_t>(r0_ + i));
    const size_t n = rows.size();

    size_t total_bytes = 0;
    // Views into the source, so following the bounds copies nothing. string_view compares bytes as
    // unsigned, which puts non-ASCII text after ASCII.
    std::string_view lo, hi;
    for (size_t i = 0; i < n; ++i) {
        std::string_view v = src[rows[i]];
        // Checked for the whole chunk before its first page is emitted, so a bad length leaves no
        // partial chunk in file_.
        if (fixed && v.size() != flen)
            throw ParquetError("column " + col_.name + ": value of " + std::to_string(v.size()) +
                               " bytes in a fixed_length " + std::to_string(flen) + " column");
        total_bytes += v.size();
        if (i == 0 || v < lo) lo = v;
        if (i == 0 || v > hi) hi = v;
    }
    // Long bounds would bloat the footer; readers treat absent bounds as unknown.
    if (n > 0 && lo.size() <= 64 && hi.size() <= 64) {
        stats_.min_value = std::string(lo);
        stats_.max_value = std::string(hi);
    }

    std::vector<uint32_t> indices;
    ByteArrays dict;
    bool use_dict = opt_.dictionary && n > 0;
    if (use_dict) {
        indices.reserve(std::min<size_t>(n, 8192));
        DictBuilder b(opt_.dictionary_page_bytes);
        for (size_t i = 0; i < n && use_dict; ++i) {
            std::string_view v = src[rows[i]];
            uint32_t idx = 0;
            // The budget is charged what the entry takes in the dictionary page, including the
            // four-byte length that only variable-length values carry.
            use_dict = b.insert(
                hash_bytes(v), v.size() + (fixed ? 0 : 4), [&] { dict.push_back(v); },
                [&](uint32_t d) { return dict[d] == v; }, idx);
            indices.push_back(idx);
            if (use_dict && worth_giving_up(i + 1, b.size())) use_dict = false;
        }
    }

    // Serves both the dictionary page and PLAIN data pages, which store values alike. Fixed-length
    // values have no length in front, as the schema gives it.
    auto append_plain = [&](std::string_view v) {
        if (!fixed) {
            uint32_t len = static_cast<uint32_t>(v.size());
            const uint8_t* l = reinterpret_cast<const uint8_t*>(&len);
            body_.insert(body_.end(), l, l + 4);
        }
        body_.insert(body_.end(), v.begin(), v.end());
    };

    if (use_dict) {
        body_.clear();
        for (size_t i = 0; i < dict.size(); ++i) append_plain(dict[i]);
        emit(kDictionaryPage, kPlain, static_cast<int32_t>(dict.size()));
        int bw = std::max(1, encoding::bit_width(dict.size() - 1));
        paginate(opt_.data_page_bytes * 8 / static_cast<size_t>(bw), [&](size_t, size_t, size_t va, size_t vb) {
            body_.push_back(static_cast<uint8_t>(bw));
            encoding::rle_encode(indices.data() + va, vb - va, bw, body_);
            return kRleDictionary;
        });
        return;
    }
    // Pages are cut by average size, so one with unusually long values can exceed the budget. For
    // 100 values of 1600 bytes in all, the average is 16 + 4 = 20, and a budget of 1000 gives 50
    // rows a page. An all-null chunk uses 8 to avoid dividing by zero.
    size_t avg = n ? total_bytes / n + (fixed ? 0 : 4) : 8;
    paginate(opt_.data_page_bytes / std::max<size_t>(avg, 1), [&](size_t, size_t, size_t va, size_t vb) {
        for (size_t i = va; i < vb; ++i) append_plain(src[rows[i]]);
        return kPlain;
    });
}

// Emits the pages first, because offsets, sizes and encodings are collected while they are
// written, then copies them into the metadata. Those totals accumulate in the members, so it is to
// be called once per writer.
ColumnChunk ChunkWriter::write() {
    stats_.null_count = static_cast<int64_t>(rows_ - non_null_);
    switch (col_.type.kind) {
        case Kind::Boolean: write_bools(); break;
        case Kind::Int32:
        case Kind::Date: write_fixed(col_.i32.data()); break;
        case Kind::Int64:
        case Kind::Timestamp: write_fixed(col_.i64.data()); break;
        case Kind::Float: write_fixed(col_.f32.data()); break;
        case Kind::Double: write_fixed(col_.f64.data()); break;
        case Kind::String:
        case Kind::Binary:
        case Kind::FixedBinary: write_bytes(); break;
        case Kind::Decimal: break;  // refused by schema_for
    }
    ColumnChunk cc;
    // The chunk begins at its dictionary page if it has one, otherwise at its first data page.
    cc.file_offset = dict_offset_.value_or(data_offset_);
    ColumnMetaData m;
    m.type = physical_;
    // unique drops only neighbouring repeats, so the list is sorted first. Two dictionary-encoded
    // pages of an optional column collect PLAIN, RLE, RLE_DICTIONARY, RLE, which become three
    // entries.
    std::sort(encodings_.begin(), encodings_.end());
    encodings_.erase(std::unique(encodings_.begin(), encodings_.end()), encodings_.end());
    m.encodings = encodings_;
    m.path = {col_.name};
    m.codec = codec_;
    m.num_values = static_cast<int64_t>(rows_);
    m.total_uncompressed_size = uncompressed_;
    m.total_compressed_size = compressed_;
    m.data_page_offset = data_offset_;
    m.dictionary_page_offset = dict_offset_;
    m.statistics = stats_;
    cc.meta = std::make_unique<ColumnMetaData>(std::move(m));
    return cc;
}

}  // namespace

namespace {

// Writes the file into `file`; with `out`, bytes are flushed there after every column
// chunk so that memory stays at one chunk.
void write_impl(const ColumnTable& table, const WriteOptions& options, std::vector<uint8_t>& file,
                std::ostream* out) {
    const size_t rows = table.num_rows();
    FileMetaData md;
    md.version = 1;
    md.created_by = options.created_by;
    md.key_value = options.metadata;
    md.num_rows = static_cast<int64_t>(rows);
    md.num_leaf_columns = table.columns.size();
    // The root comes first in the schema list, so column i is found at schema[i + 1].
    SchemaElement root;
    root.name = "schema";
    root.num_children = static_cast<int32_t>(table.columns.size());
    md.schema.push_back(root);
    std::vector<bool> optional;
    for (const Column& c : table.columns) {
        if (c.size() != rows)
            throw ParquetError("column " + c.name + " has " + std::to_string(c.size()) + " rows, expected " +
                               std::to_string(rows));
        if (!c.valid.empty() && c.valid.size() != rows)
            throw ParquetError("column " + c.name + ": validity mask length differs from its row count");
        if (c.type.kind == Kind::FixedBinary && c.type.fixed_length <= 0)
            throw ParquetError("column " + c.name + ": fixed_length must be positive");
        // A mask makes the column optional even if it is not marked nullable, and a nullable
        // column without a mask still writes levels.
        optional.push_back(c.nullable || !c.valid.empty());
        md.schema.push_back(schema_for(c, optional.back()));
    }
    if (rows > UINT32_MAX) throw ParquetError("too many rows for one file");
    // A row group size of 0 would keep the loop below from advancing.
    if (options.row_group_rows == 0 || options.data_page_bytes == 0)
        throw ParquetError("row_group_rows and data_page_bytes must be positive");

    // Bytes already handed to out. base + file.size() is the current position in the finished
    // file; without out, base stays 0.
    size_t base = 0;
    auto flush = [&] {
        if (!out || file.empty()) return;
        out->write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        if (!*out) throw ParquetError("failed writing the file");
        base += file.size();
        // Clearing keeps the capacity, so the next chunk reuses the same memory.
        file.clear();
    };
    // Reserved, untouched capacity costs nothing; growing by copies would.
    size_t estimate = 1 << 16;
    for (const Column& c : table.columns) {
        // Only a size hint; the vector still grows if it falls short. When streaming, the largest
        // single column counts, because the buffer is emptied after each chunk. In memory, all
        // columns add up.
        size_t one = std::min(rows, options.row_group_rows) * 9 + c.bytes.data.size() + (1 << 12);
        estimate = out ? std::max(estimate, one) : estimate + one + c.bytes.data.size() / 8;
    }
    memory::reserve_large(file, estimate);
    file.insert(file.end(), {'P', 'A', 'R', '1'});
    // An empty table has no row groups; its file is just the two magic markers with the footer and
    // its length between them.
    for (size_t r0 = 0; r0 < rows; r0 += options.row_group_rows) {
        size_t r1 = std::min(rows, r0 + options.row_group_rows);
        RowGroup g;
        g.num_rows = static_cast<int64_t>(r1 - r0);
        g.file_offset = static_cast<int64_t>(base + file.size());
        int64_t total_uncompressed = 0, total_compressed = 0;
        for (size_t ci = 0; ci < table.columns.size(); ++ci) {
            const Column& c = table.columns[ci];
            // A new writer per chunk starts with clean offsets, totals and encodings, and takes
            // the current base.
            ChunkWriter w(file, base, options, c, r0, r1, optional[ci], *md.schema[ci + 1].type);
            g.columns.push_back(w.write());
            total_uncompressed += g.columns.back().meta->total_uncompressed_size;
            total_compressed += g.columns.back().meta->total_compressed_size;
            // Runs only after write() has returned, since the writer's offsets rely on base and
            // file growing without a reset.
            flush();
        }
        g.total_byte_size = total_uncompressed;
        g.total_compressed_size = total_compressed;
        md.row_groups.push_back(std::move(g));
    }
    // An index into file, not a file position, as earlier bytes may be flushed; it serves only to
    // measure the footer.
    size_t footer_start = file.size();
    serialize_file_metadata(md, file);
    // The length follows the footer because readers start at the end: magic, then length, then
    // back to the metadata.
    uint32_t footer_len = static_cast<uint32_t>(file.size() - footer_start);
    const uint8_t* l = reinterpret_cast<const uint8_t*>(&footer_len);
    file.insert(file.end(), l, l + 4);
    file.insert(file.end(), {'P', 'A', 'R', '1'});
    flush();
}

}  // namespace

std::vector<uint8_t> write_table_to_buffer(const ColumnTable& table, const WriteOptions& options) {
    std::vector<uint8_t> file;
    write_impl(table, options, file, nullptr);
    return file;
}

// Streams through a buffer that is emptied after each chunk. If write_impl throws, whatever was
// flushed by then stays at path.
void write_table(const ColumnTable& table, const std::filesystem::path& path, const WriteOptions& options) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw ParquetError("cannot open " + path.string() + " for writing");
    std::vector<uint8_t> buffer;
    write_impl(table, options, buffer, &out);
    // Closing pushes out what the stream still buffers, so a full disk may show up only here; the
    // state is therefore checked after it.
    out.close();
    if (!out) throw ParquetError("failed writing " + path.string());
}

}  // namespace quillon::lib::parquet
