/*
 * Turns the bytes of a Parquet file into a table of flat columns, decoding the selected leaves one
 * column at a time. read_table_from_buffer opens the footer, tests whether the claimed row count
 * is plausible, charges and reserves the columns, then gives each column a ChunkReader that walks
 * its chunks in row group order. Within a chunk, a page passes from header to decompression to
 * levels to values, which land in storage of the physical type; finish_column converts them
 * afterwards. One memory::Budget runs through the whole path, and one Scratch carries buffers from
 * column to column. A dictionary page must come before the pages that index it, and levels before
 * the values they place.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "lib/parquet/compression_internal.hpp"
#include "lib/parquet/encoding_internal.hpp"
#include "lib/parquet/memory_internal.hpp"
#include "lib/parquet/parquet.hpp"
#include "lib/parquet/reader_internal.hpp"

namespace quillon::lib::parquet {

namespace {

using namespace format;
using detail::LeafPlan;

// Does not return, so code after a failed-check call may rely on the checked condition: later
// subtractions and pointer steps in this reader depend on that.
[[noreturn]] void corrupt(const std::string& column, const std::string& what) {
    throw ParquetError("malformed Parquet file: column " + column + ": " + what);
}

// Serves two cases: an encoding the decoder has no branch for, and a known one that does not apply
// to the column's physical type, such as DELTA_BINARY_PACKED on a float column.
[[noreturn]] void unsupported_encoding(const std::string& column, int32_t enc) {
    throw ParquetError("unsupported encoding " + encoding_name(enc) + " in column " + column);
}

// The Julian day number of 1970-01-01. Day 2440589 is therefore one day after the epoch, or
// 86,400,000,000 microseconds.
constexpr int64_t kJulianEpoch = 2440588;
constexpr int64_t kMicrosPerDay = 86'400'000'000;

// Legacy INT96 times (nanoseconds of the day, then a Julian day) in microseconds since 1970:
// nanoseconds since 1970 would hold only the years 1677 to 2262, and writers store days
// such as 0001-01-01 and 9999-12-31. The nanoseconds are signed and added to the day, as
// other readers take them (so a value past a day rolls into the next one), and floored to
// microseconds. Nothing a day count of 32 bits means lies past what microseconds hold but
// for corrupt data; nullopt then.
std::optional<int64_t> int96_to_micros(const uint8_t* p) {
    // The 12 bytes can start at any address, so they are copied out rather than read through a
    // cast pointer. They are taken in host byte order, which presumes a little-endian machine.
    int64_t nanos;
    int32_t julian;
    std::memcpy(&nanos, p, 8);
    std::memcpy(&julian, p + 8, 4);
    // C++ division truncates toward zero, so a negative remainder takes one more off to get the
    // floor: -1 ns gives 0 - 1 = -1 us, while -1000 ns has no remainder and stays -1 us.
    const int64_t micros = nanos / 1000 - (nanos % 1000 < 0);
    int64_t day_us = 0;
    int64_t us = 0;
    // The subtraction is done in 64 bits and cannot overflow for a 32-bit day. The product can: a
    // day count of two billion times 86.4 billion is far past what int64 holds.
    if (__builtin_mul_overflow(julian - kJulianEpoch, kMicrosPerDay, &day_us) ||
        __builtin_add_overflow(day_us, micros, &us)) {
        return std::nullopt;
    }
    return us;
}

// Dictionary indices are decoded this many at a time, into a buffer that stays in cache.
constexpr size_t kIndexBatch = 4096;

// Buffers shared by the columns of one read, so each is allocated (and faulted in) once.
struct Scratch {
    std::vector<uint8_t> page;  // decompressed page
    // A high-water mark. The buffer is kept for later pages and columns, so its charge stays too,
    // and just growth beyond this mark is charged again.
    size_t page_held = 0;       // bytes of `page` counted in the budget
    std::vector<uint32_t> indices = std::vector<uint32_t>(kIndexBatch);
    // Holds the end offsets of one batch of strings in decode_bytes, so it must be at least as
    // long as an index batch.
    std::vector<uint64_t> offsets = std::vector<uint64_t>(kIndexBatch);
};

// Yields f(i) at position i; lets vector::insert construct generated values in place.
template <class T, class F>
struct Generated {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = T;

    // A pointer rather than a reference, so that the iterator can be default-constructed and
    // assigned, as the random access iterator concept demands. The callable must outlive the
    // iterator.
    const F* f = nullptr;
    size_t i = 0;

    // Returns by value: no element exists to refer to, the value is computed at the moment of the
    // read.
    T operator*() const { return (*f)(i); }
    T operator[](difference_type d) const { return (*f)(i + static_cast<size_t>(d)); }
    Generated& operator++() {
        ++i;
        return *this;
    }
    Generated operator++(int) { return {f, i++}; }
    Generated& operator--() {
        --i;
        return *this;
    }
    Generated operator--(int) { return {f, i--}; }
    Generated& operator+=(difference_type d) {
        i += static_cast<size_t>(d);
        return *this;
    }
    Generated& operator-=(difference_type d) {
        i -= static_cast<size_t>(d);
        return *this;
    }
    Generated operator+(difference_type d) const { return {f, i + static_cast<size_t>(d)}; }
    friend Generated operator+(difference_type d, const Generated& g) { return g + d; }
    Generated operator-(difference_type d) const { return {f, i - static_cast<size_t>(d)}; }
    difference_type operator-(const Generated& o) const { return static_cast<difference_type>(i - o.i); }
    bool operator==(const Generated& o) const { return i == o.i; }
    auto operator<=>(const Generated& o) const { return i <=> o.i; }
};

// Appends n values, value i being f(i), constructing them in place: resize() would first
// zero-fill memory that is overwritten at once.
template <class T, class F>
void append_n(std::vector<T>& v, size_t n, const F& f) {
    using It = Generated<T, F>;
    // With random access, insert can take the length from the iterator distance before it builds
    // anything. Dropping one of Generated's operators fails here rather than deep inside the
    // library.
    static_assert(std::random_access_iterator<It>);
    // Growing first means the insert below finds its room ready. It may move v's storage, so f
    // must not hold pointers into v.
    memory::grow_to(v, v.size() + n);
    v.insert(v.end(), It{&f, 0}, It{&f, n});
}

// Decodes the column chunks of one leaf column, row group after row group, into `out`,
// whose storage is the physical one (i64 for INT96, bytes for (fixed) byte arrays).
class ChunkReader {
public:
    ChunkReader(const detail::OpenedFile& f, const LeafPlan& leaf, Column& out, Scratch& scratch,
                memory::Budget& budget)
        : f_(f), leaf_(leaf), out_(out), page_(scratch.page), scratch_(scratch), budget_(budget) {}
    // Gives back the dictionary's charge in the same terms read_dictionary took it: the byte size
    // of the fixed values, or the string bytes plus 8 for each string. A change to one side must
    // be made to the other.
    ~ChunkReader() { budget_.release(dict_fixed_.size() + dict_bytes_.data.size() + 8 * dict_bytes_.size()); }
    // A copy would release the same dictionary charge a second time when destroyed.
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // Appends exactly `rows` rows to the column or throws. It may be called once per row group,
    // and the dictionary of one chunk does not carry over to the next.
    void read(const ColumnMetaData& m, size_t rows);

private:
    void read_dictionary(const PageHeader& h, const uint8_t* data, size_t size);
    void read_data(size_t n, const uint8_t* levels_data, size_t levels_size, int32_t levels_encoding, bool v2,
                   int32_t encoding, const uint8_t* values, size_t values_size);
    // Leaves one 0 or 1 byte per row in levels_ and returns how many bytes of p the levels took
    // up, which is where the values of a v1 page begin.
    size_t decode_levels(size_t n, const uint8_t* p, size_t size, int32_t encoding, bool v2);
    template <class T>
    void decode_fixed(int32_t enc, const uint8_t* p, size_t size, size_t count, T* dst);
    void decode_bytes(int32_t enc, const uint8_t* p, size_t size, size_t count, ByteArrays& dst);
    template <class T>
    void place_fixed(std::vector<T>& storage, int32_t enc, const uint8_t* p, size_t size, size_t n, size_t valid);
    template <class Sink>
    void for_each_index_batch(const uint8_t* p, size_t size, size_t count, Sink&& sink);
    void read_plain_direct(const uint8_t* body, size_t csize, size_t usize, size_t n);
    const uint8_t* decompress(const uint8_t* data, size_t size, size_t out_size);

    const detail::OpenedFile& f_;
    const LeafPlan& leaf_;
    Column& out_;
    int32_t codec_ = 0;

    bool have_dict_ = false;
    // The bound that for_each_index_batch checks indices against before handing them on.
    size_t dict_count_ = 0;
    // Untyped bytes, because the element type follows the leaf's physical type. INT96 entries are
    // already converted to 8-byte microseconds, so a lookup is a plain copy.
    std::vector<uint8_t> dict_fixed_;  // dictionary values in storage form
    ByteArrays dict_bytes_;

    std::vector<uint8_t>& page_;  // decompressed page, reused across columns
    Scratch& scratch_;
    memory::Budget& budget_;
    // Describes the current page. place_fixed and read_data read it when the page has nulls, so
    // decode_levels must have run for that same page.
    std::vector<uint8_t> levels_;
    ByteArrays spread_;  // non-null values of a page with nulls
};

// Width in the column's storage, not in the file: a boolean is one bit on disk and a byte here, an
// INT96 is 12 bytes on disk and 8 here. Zero marks the byte array types, which have no fixed width
// here.
size_t storage_width(int32_t physical) {
    switch (physical) {
        case kBoolean: return 1;
        case kInt32:
        case kFloat: return 4;
        case kInt64:
        case kInt96:
        case kDouble: return 8;
        default: return 0;
    }
}

// The result points either into the file itself or into the shared page buffer. In the second case
// the next call overwrites it, so a page must be fully decoded before another is decompressed.
const uint8_t* ChunkReader::decompress(const uint8_t* data, size_t size, size_t out_size) {
    if (codec_ == kUncompressed) {
        // With no codec the data is handed back in place, and callers go on to use out_size as its
        // length. A larger declared size would make them read past the page.
        if (size != out_size) corrupt(leaf_.name, "compressed and uncompressed page sizes differ");
        return data;
    }
    compression::check_declared_size(codec_, data, size, out_size, leaf_.name);
    // Counts decompressed bytes, a tally apart from memory held: reusing the page buffer costs no
    // new memory, yet each page adds its size here.
    budget_.expand(out_size, leaf_.name);
    // The buffer is counted as it grows: a stream running past the page's size is cut off
    // by the codec, and whatever it grows to is held.
    const std::function<void(size_t)> on_grow = [this](size_t bytes) {
        // Charges the difference alone. If one page grows the buffer to 1 MB and a later one to 3
        // MB, the charges are 1 MB and then 2 MB; a smaller page afterwards costs nothing.
        if (bytes <= scratch_.page_held) return;
        budget_.hold(bytes - scratch_.page_held, leaf_.name, "decompressed page");
        scratch_.page_held = bytes;
    };
    compression::decompress(codec_, data, size, page_, out_size, leaf_.name, on_grow);
    return page_.data();
}

// Requires usize to be n times the value width, which read() tests before calling: the codec
// writes usize bytes straight into the n elements added here. It skips the page buffer and the
// copy out of it.
void ChunkReader::read_plain_direct(const uint8_t* body, size_t csize, size_t usize, size_t n) {
    // The column's own storage was counted before it was reserved.
    compression::check_declared_size(codec_, body, csize, usize, leaf_.name);
    budget_.expand(usize, leaf_.name);
    auto into = [&](auto& storage) {
        size_t base = storage.size();
        storage.resize(base + n);
        compression::decompress_into(codec_, body, csize, reinterpret_cast<uint8_t*>(storage.data() + base), usize,
                                     leaf_.name);
    };
    switch (leaf_.physical) {
        case kInt32: into(out_.i32); break;
        case kInt64: into(out_.i64); break;
        case kFloat: into(out_.f32); break;
        case kDouble: into(out_.f64); break;
        // Booleans, INT96 and byte arrays differ between file and storage, so they cannot be
        // decompressed in place and must take the general path.
        default: corrupt(leaf_.name, "unexpected physical type");
    }
}

void ChunkReader::read(const ColumnMetaData& m, size_t rows) {
    codec_ = m.codec;
    compression::check_codec(codec_, leaf_.name);
    // Forgets the previous chunk's dictionary, so that a page with indices but no dictionary of
    // its own is refused instead of being read with stale values.
    have_dict_ = false;
    dict_count_ = 0;
    // The dictionary page sits ahead of the data pages, so the chunk starts at the smaller offset.
    // A dictionary offset of zero, or one not before the data, is ignored.
    int64_t start = m.data_page_offset;
    if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < start)
        start = *m.dictionary_page_offset;
    int64_t len = m.total_compressed_size;
    // The first 4 bytes are the file's magic number. The test of start against the footer precedes
    // the subtraction, which would otherwise wrap to a huge length and let the chunk through.
    if (start < 4 || len < 0 || static_cast<uint64_t>(start) > f_.footer_start ||
        static_cast<uint64_t>(len) > f_.footer_start - static_cast<uint64_t>(start))
        corrupt(leaf_.name, "column chunk lies outside the file's data");
    // Such writers do not reliably list the dictionary encoding either, so pad every chunk.
    if (f_.short_dictionary_chunks)
        len += std::min<int64_t>(100, static_cast<int64_t>(f_.footer_start) - start - len);
    // The length, padding included, has been kept within the footer's start, so both pointers stay
    // inside the file's bytes.
    const uint8_t* p = f_.bytes.data() + start;
    const uint8_t* end = p + len;

    // The column may already hold rows of earlier groups. The loop below stops on this row count
    // and not on the end of the bytes, so padding after the last page is not parsed as a header.
    const size_t target = out_.size() + rows;
    while (out_.size() < target) {
        if (p >= end) corrupt(leaf_.name, "column chunk ends before all of its rows");
        size_t hlen = 0;
        PageHeader h = parse_page_header(p, static_cast<size_t>(end - p), hlen);
        p += hlen;
        // A negative compressed size would become an enormous size_t here and fail the bounds
        // check that follows.
        const size_t csize = static_cast<size_t>(h.compressed_page_size);
        const size_t usize = static_cast<size_t>(h.uncompressed_page_size);
        if (csize > static_cast<size_t>(end - p)) corrupt(leaf_.name, "page runs past the end of the column chunk");
        const uint8_t* body = p;
        // Steps past the page before its body is looked at, so the early `continue` and the
        // ignored page kinds also move on to the next header.
        p += csize;
        const size_t left = target - out_.size();
        if (h.type == kDictionaryPage) {
            if (!h.dictionary_page) corrupt(leaf_.name, "dictionary page without its header");
            if (have_dict_) corrupt(leaf_.name, "second dictionary page in a column chunk");
            read_dictionary(h, decompress(body, csize, usize), usize);
        } else if (h.type == kDataPage) {
            if (!h.data_page) corrupt(leaf_.name, "data page without its header");
            const DataPageHeader& d = *h.data_page;
            // Each data page may use up no more than the rows still wanted, which keeps the column
            // from outgrowing what was reserved and from slipping out of line with the others.
            if (d.num_values < 0 || static_cast<size_t>(d.num_values) > left)
                corrupt(leaf_.name, "data page holds more values than the row group has rows");
            const size_t width = storage_width(leaf_.physical);
            const size_t n = static_cast<size_t>(d.num_values);
            // A required column has no levels in its page, so 1000 INT64 values with usize 8000
            // qualify. On a size mismatch the general path decides. Uncompressed pages also go
            // that way, since their values can be appended directly from the file.
            if (!leaf_.optional && d.encoding == kPlain && codec_ != kUncompressed && width != 0 &&
                leaf_.physical != kBoolean && leaf_.physical != kInt96 && usize == n * width) {
                // The page is exactly the values: decompress straight into the column.
                read_plain_direct(body, csize, usize, n);
                continue;
            }
            // In a v1 page levels and values are compressed as one stream. The values pointer is
            // passed as null because read_data can locate them just after the levels.
            const uint8_t* data = decompress(body, csize, usize);
            read_data(static_cast<size_t>(d.num_values), data, usize, d.definition_level_encoding, false, d.encoding,
                      nullptr, 0);
        } else if (h.type == kDataPageV2) {
            if (!h.data_page_v2) corrupt(leaf_.name, "data page v2 without its header");
            const DataPageHeaderV2& d = *h.data_page_v2;
            if (d.num_values < 0 || static_cast<size_t>(d.num_values) > left)
                corrupt(leaf_.name, "data page holds more values than the row group has rows");
            // Both lengths are tested against the smaller of the two page sizes, so neither
            // subtraction below can wrap.
            if (d.definition_levels_byte_length < 0 || d.repetition_levels_byte_length < 0 ||
                static_cast<size_t>(d.definition_levels_byte_length) +
                        static_cast<size_t>(d.repetition_levels_byte_length) >
                    std::min(csize, usize))
                corrupt(leaf_.name, "level lengths exceed the page");
            const size_t rep = static_cast<size_t>(d.repetition_levels_byte_length);
            const size_t def = static_cast<size_t>(d.definition_levels_byte_length);
            // In a v2 page the levels stand uncompressed before the values. With csize 500, usize
            // 900 and 20 bytes of definition levels, 480 bytes are decompressed into 880.
            const uint8_t* vals = body + rep + def;
            const size_t vsize_c = csize - rep - def, vsize_u = usize - rep - def;
            // A page of nulls only may carry no value bytes at all, not even an empty
            // compressed stream; its levels alone say what it holds.
            if (d.is_compressed && !(vsize_c == 0 && vsize_u == 0)) vals = decompress(vals, vsize_c, vsize_u);
            else if (vsize_c != vsize_u) corrupt(leaf_.name, "uncompressed page sizes differ");
            // Repetition levels are stepped over, since the columns read here are flat. v2
            // definition levels are RLE by definition, hence the fixed encoding.
            read_data(static_cast<size_t>(d.num_values), body + rep, def, kRle, true, d.encoding, vals, vsize_u);
        }
        // Index pages and unknown page kinds carry nothing we need.
    }
}

// Expands the dictionary once into storage form, so that data pages need no more than an array
// lookup for each index.
void ChunkReader::read_dictionary(const PageHeader& h, const uint8_t* data, size_t size) {
    const DictionaryPageHeader& d = *h.dictionary_page;
    // Older writers label these pages PLAIN_DICTIONARY though the values inside are laid out as
    // PLAIN, so both labels are decoded the same way.
    if (d.encoding != kPlain && d.encoding != kPlainDictionary)
        throw ParquetError("unsupported dictionary encoding " + encoding_name(d.encoding) + " in column " +
                           leaf_.name);
    if (d.num_values < 0) corrupt(leaf_.name, "negative dictionary size");
    const size_t n = static_cast<size_t>(d.num_values);
    dict_count_ = n;
    if (leaf_.physical == kByteArray || leaf_.physical == kFixedLenByteArray) {
        // The release must come before the clear, because the sizes being cleared are the record
        // of what was charged.
        budget_.release(dict_bytes_.data.size() + 8 * dict_bytes_.size());
        dict_bytes_.clear();
        // A variable-length value takes at least its 4-byte length, so a 100-byte page can hold 25
        // at most. Checking first keeps a false count from being charged, and dividing the size
        // avoids overflow in a multiplication.
        if (n > size / (leaf_.physical == kFixedLenByteArray ? static_cast<size_t>(leaf_.type_length) : 4))
            corrupt(leaf_.name, "dictionary page shorter than its values");
        // Pays for the offsets alone. The string bytes are charged inside decode_bytes once their
        // total is known.
        budget_.hold(n, 8, leaf_.name, "dictionary");
        decode_bytes(kPlain, data, size, n, dict_bytes_);
    } else {
        const size_t w = storage_width(leaf_.physical);
        // INT96 is measured by its 12 bytes on disk although w is 8: a page of 120 bytes holds 10
        // values, which take 80 bytes once converted.
        if (leaf_.physical != kBoolean && n > size / (leaf_.physical == kInt96 ? 12 : w))
            corrupt(leaf_.name, "dictionary page shorter than its values");
        if (leaf_.physical == kBoolean && n > size * 8) corrupt(leaf_.name, "dictionary page shorter than its values");
        budget_.release(dict_fixed_.size());
        dict_fixed_.clear();
        budget_.hold(n, w, leaf_.name, "dictionary");
        dict_fixed_.resize(n * w);
        switch (leaf_.physical) {
            case kBoolean: decode_fixed(kPlain, data, size, n, dict_fixed_.data()); break;
            case kInt32: decode_fixed(kPlain, data, size, n, reinterpret_cast<int32_t*>(dict_fixed_.data())); break;
            case kFloat: decode_fixed(kPlain, data, size, n, reinterpret_cast<float*>(dict_fixed_.data())); break;
            case kDouble: decode_fixed(kPlain, data, size, n, reinterpret_cast<double*>(dict_fixed_.data())); break;
            // INT64 and INT96 both land here. decode_fixed looks at the physical type itself and
            // converts the latter to microseconds.
            default: decode_fixed(kPlain, data, size, n, reinterpret_cast<int64_t*>(dict_fixed_.data())); break;
        }
    }
    have_dict_ = true;
}

// Flat columns have a maximum definition level of 1, so levels are one bit wide: 0 is null, 1 is a
// value.
size_t ChunkReader::decode_levels(size_t n, const uint8_t* p, size_t size, int32_t encoding, bool v2) {
    levels_.resize(n);
    // The v2 header states the length of the levels, so the data carries no length prefix and the
    // whole span is used.
    if (v2) {
        encoding::RleDecoder(p, size, 1).decode(levels_.data(), n);
        return size;
    }
    if (encoding == kRle) {
        // Guarantees that the 4-byte length can be read and that `size - 4` below does not wrap.
        if (size < 4) corrupt(leaf_.name, "definition levels truncated");
        uint32_t len;
        std::memcpy(&len, p, 4);
        if (len > size - 4) corrupt(leaf_.name, "definition levels run past the page");
        encoding::RleDecoder(p + 4, len, 1).decode(levels_.data(), n);
        return 4 + len;
    }
    if (encoding == kBitPacked) {  // legacy: most significant bit first
        size_t bytes = (n + 7) / 8;
        if (bytes > size) corrupt(leaf_.name, "definition levels truncated");
        // The byte 0xA0, 10100000 in binary, marks rows 0 and 2 as present. PLAIN booleans run the
        // other way, from the least significant bit.
        for (size_t i = 0; i < n; ++i) levels_[i] = (p[i / 8] >> (7 - i % 8)) & 1;
        return bytes;
    }
    throw ParquetError("unsupported definition level encoding " + encoding_name(encoding) + " in column " +
                       leaf_.name);
}

// Calls sink(indices, k) for successive batches of the page's `count` dictionary indices.
template <class Sink>
void ChunkReader::for_each_index_batch(const uint8_t* p, size_t size, size_t count, Sink&& sink) {
    if (!have_dict_) corrupt(leaf_.name, "dictionary-encoded page without a dictionary");
    if (size < 1) corrupt(leaf_.name, "dictionary indices truncated");
    // The page's values open with one byte giving the bit width; the RLE runs start after it.
    // Indices are 32 bits here, hence the limit.
    int bw = p[0];
    if (bw > 32) corrupt(leaf_.name, "dictionary index bit width over 32");
    encoding::RleDecoder decoder(p + 1, size - 1, bw);
    uint32_t* idx = scratch_.indices.data();
    for (size_t done = 0; done < count;) {
        size_t k = std::min(kIndexBatch, count - done);
        decoder.decode(idx, k);
        // Gathers the result of the whole batch instead of branching on each index, which keeps
        // the usual case a simple loop.
        uint32_t bad = 0;
        for (size_t j = 0; j < k; ++j) bad |= static_cast<uint32_t>(idx[j] >= dict_count_);
        if (bad) {
            // A stream cut short further on is reported first, as it always was.
            for (done += k; done < count; done += k) {
                k = std::min(kIndexBatch, count - done);
                decoder.decode(idx, k);
            }
            corrupt(leaf_.name, "dictionary index out of range");
        }
        sink(static_cast<const uint32_t*>(idx), k);
        done += k;
    }
}

// Writes exactly `count` values at dst, which must have room for them. It fills both data pages
// and the dictionary itself, and T must be the storage type of the leaf.
template <class T>
void ChunkReader::decode_fixed(int32_t enc, const uint8_t* p, size_t size, size_t count, T* dst) {
    const int32_t phys = leaf_.physical;
    switch (enc) {
        case kPlain:
            if (phys == kBoolean) {
                if (count > size * 8) corrupt(leaf_.name, "boolean values truncated");
                // Packed from the least significant bit: a first byte of 0x05 gives true, false,
                // true, then five times false.
                for (size_t i = 0; i < count; ++i) dst[i] = static_cast<T>((p[i >> 3] >> (i & 7)) & 1);
            } else if (phys == kInt96) {
                if (count > size / 12) corrupt(leaf_.name, "INT96 values truncated");
                for (size_t i = 0; i < count; ++i) {
                    const std::optional<int64_t> us = int96_to_micros(p + 12 * i);
                    if (!us) corrupt(leaf_.name, "INT96 time out of range");
                    dst[i] = static_cast<T>(*us);
                }
            } else {
                if (count > size / sizeof(T)) corrupt(leaf_.name, "values truncated");
                // An empty page may come with a null pointer, which memcpy does not accept even
                // for zero bytes.
                if (count) std::memcpy(dst, p, count * sizeof(T));
            }
            return;
        case kPlainDictionary:
        case kRleDictionary: {
            // The cast matches what read_dictionary stored, because both pick the type from
            // leaf_.physical.
            const T* dict = reinterpret_cast<const T*>(dict_fixed_.data());
            for_each_index_batch(p, size, count, [&](const uint32_t* idx, size_t k) {
                for (size_t i = 0; i < k; ++i) dst[i] = dict[idx[i]];
                // dst is captured by reference and advanced, so the next batch continues where
                // this one ended.
                dst += k;
            });
            return;
        }
        case kRle: {
            // RLE as a value encoding is taken for booleans alone: a 4-byte length followed by
            // runs one bit wide.
            if (phys != kBoolean) unsupported_encoding(leaf_.name, enc);
            if (size < 4) corrupt(leaf_.name, "boolean RLE data truncated");
            uint32_t len;
            std::memcpy(&len, p, 4);
            if (len > size - 4) corrupt(leaf_.name, "boolean RLE data truncated");
            std::vector<uint8_t> bits(count);
            encoding::RleDecoder(p + 4, len, 1).decode(bits.data(), count);
            for (size_t i = 0; i < count; ++i) dst[i] = static_cast<T>(bits[i]);
            return;
        }
        case kDeltaBinaryPacked: {
            if (phys != kInt32 && phys != kInt64) unsupported_encoding(leaf_.name, enc);
            std::vector<int64_t> v;
            encoding::delta_binary_decode(p, size, count, v);
            // The copy below indexes v up to count, so a stream that yields fewer values has to be
            // refused first.
            if (v.size() != count) corrupt(leaf_.name, "DELTA_BINARY_PACKED value count differs from the page");
            // Values are decoded in 64 bits whatever the column; for INT32 the cast keeps the low
            // 32 bits.
            for (size_t i = 0; i < count; ++i) dst[i] = static_cast<T>(v[i]);
            return;
        }
        case kByteStreamSplit:
            // The decoder writes straight into storage, which works just where a value has the
            // same width in file and column. Booleans and INT96 do not.
            if (phys == kBoolean || phys == kInt96) unsupported_encoding(leaf_.name, enc);
            encoding::byte_stream_split_decode(p, size, sizeof(T), count, reinterpret_cast<uint8_t*>(dst));
            return;
        default: unsupported_encoding(leaf_.name, enc);
    }
}

// Appends `count` values to dst and charges their bytes. dst may be the column, the dictionary or
// the temporary spread_, and may already hold earlier values.
void ChunkReader::decode_bytes(int32_t enc, const uint8_t* p, size_t size, size_t count, ByteArrays& dst) {
    const bool fixed = leaf_.physical == kFixedLenByteArray;
    // Has meaning for fixed-length columns alone; the branches that use it test `fixed` first.
    const size_t flen = static_cast<size_t>(leaf_.type_length);
    // Encodings whose values are no longer than the page are counted once decoded; the
    // expanding ones (dictionary, DELTA_BYTE_ARRAY) before anything is copied.
    const size_t before = dst.data.size();
    // Charges what was added since entry, so the bytes of earlier pages already in dst are not
    // counted twice.
    auto count_decoded = [&] { budget_.hold(dst.data.size() - before, leaf_.name, "values"); };
    switch (enc) {
        case kPlain: {
            if (fixed) {
                if (count > size / flen) corrupt(leaf_.name, "values truncated");
                memory::grow_to(dst.offsets, dst.offsets.size() + count);
                memory::grow_to(dst.data, dst.data.size() + count * flen);
                for (size_t i = 0; i < count; ++i)
                    dst.push_back({reinterpret_cast<const char*>(p + i * flen), flen});
                count_decoded();
                return;
            }
            // With this bound the product 4 * count below cannot exceed size, so the subtraction
            // does not wrap.
            if (count > size / 4) corrupt(leaf_.name, "values truncated");
            memory::grow_to(dst.offsets, dst.offsets.size() + count);
            // What remains of the page after the length prefixes is an upper bound for the string
            // bytes: three strings in a 27-byte page take 27 - 12 = 15 at most.
            memory::grow_to(dst.data, dst.data.size() + size - 4 * count);
            const uint8_t* q = p;
            const uint8_t* end = p + size;
            for (size_t i = 0; i < count; ++i) {
                // The count check above covers the prefixes as a total, but long strings can use
                // up the page early, so the room is tested again at each value.
                if (end - q < 4) corrupt(leaf_.name, "values truncated");
                uint32_t len;
                std::memcpy(&len, q, 4);
                q += 4;
                // Compares with the bytes left instead of forming q + len, which could point far
                // outside the buffer.
                if (len > static_cast<size_t>(end - q)) corrupt(leaf_.name, "value runs past the page");
                dst.push_back({reinterpret_cast<const char*>(q), len});
                q += len;
            }
            count_decoded();
            return;
        }
        case kPlainDictionary:
        case kRleDictionary: {
            // String i spans doff[i] to doff[i + 1]. The pointers hold through both passes because
            // dst is a different object: dictionary pages are decoded as PLAIN and do not reach
            // this branch.
            const uint64_t* doff = dict_bytes_.offsets.data();
            const char* dchars = dict_bytes_.data.data();
            uint64_t* ends = scratch_.offsets.data();
            // A first pass sizes the bytes so they are reserved once, not regrown by copies.
            uint64_t total = 0;
            // This pass also range-checks the whole page, so a bad index fails before memory is
            // charged or reserved for the copies.
            for_each_index_batch(p, size, count, [&](const uint32_t* idx, size_t k) {
                for (size_t j = 0; j < k; ++j) total += doff[idx[j] + 1] - doff[idx[j]];
            });
            // Each row holds its own copy of its dictionary string.
            budget_.hold(total, leaf_.name, "dictionary strings copied into rows");
            memory::grow_to(dst.offsets, dst.offsets.size() + count);
            memory::grow_to(dst.data, dst.data.size() + total);
            for_each_index_batch(p, size, count, [&](const uint32_t* idx, size_t k) {
                // Value ends first, then the bytes copied in one go into their final place.
                uint64_t end = dst.data.size();
                // With 10 bytes already in dst and strings of length 3, 0 and 2, the ends become
                // 13, 13 and 15. Each start is the end before it, so starts need no storage.
                for (size_t j = 0; j < k; ++j) ends[j] = end += doff[idx[j] + 1] - doff[idx[j]];
                uint64_t at = dst.data.size();
                memory::grow_to(dst.data, end);
                dst.data.resize(end);
                char* out = dst.data.data();
                for (size_t j = 0; j < k; ++j) {
                    // Skipping empty strings saves a call and also avoids passing memcpy a null
                    // pointer when the dictionary has no string bytes.
                    if (ends[j] != at) std::memcpy(out + at, dchars + doff[idx[j]], ends[j] - at);
                    at = ends[j];
                }
                dst.offsets.insert(dst.offsets.end(), ends, ends + k);
            });
            return;
        }
        case kDeltaLengthByteArray:
            if (fixed) unsupported_encoding(leaf_.name, enc);
            encoding::delta_length_decode(p, size, count, dst);
            count_decoded();
            return;
        case kDeltaByteArray: {
            // Values before this index came from earlier pages, so the length check below starts
            // here.
            size_t first = dst.size();
            encoding::delta_byte_array_decode(p, size, count, dst, budget_, leaf_.name);
            if (fixed)
                for (size_t i = first; i < dst.size(); ++i)
                    if (dst[i].size() != flen) corrupt(leaf_.name, "fixed-length value of the wrong length");
            return;
        }
        case kByteStreamSplit: {
            if (!fixed) unsupported_encoding(leaf_.name, enc);
            if (count > size / flen) corrupt(leaf_.name, "values truncated");
            // The encoding scatters the bytes of a value across the page, so values are put
            // together in a temporary buffer before they can be appended as strings.
            std::vector<uint8_t> tmp(count * flen);
            encoding::byte_stream_split_decode(p, size, flen, count, tmp.data());
            for (size_t i = 0; i < count; ++i) dst.push_back({reinterpret_cast<const char*>(tmp.data() + i * flen), flen});
            count_decoded();
            return;
        }
        default: unsupported_encoding(leaf_.name, enc);
    }
}

// Decodes `valid` values into the tail of storage and spreads them over n rows.
template <class T>
void ChunkReader::place_fixed(std::vector<T>& storage, int32_t enc, const uint8_t* p, size_t size, size_t n,
                              size_t valid) {
    // The two shortcuts below serve pages without nulls and append values directly. The rest go
    // through a zero-filled tail, which leaves room to open gaps for the nulls.
    const int32_t phys = leaf_.physical;
    if (valid == n && (enc == kPlainDictionary || enc == kRleDictionary)) {
        const T* dict = reinterpret_cast<const T*>(dict_fixed_.data());
        // Grows for the whole page at once, so the per-batch appends below do not each enlarge the
        // storage.
        memory::grow_to(storage, storage.size() + n);
        for_each_index_batch(p, size, n, [&](const uint32_t* idx, size_t k) {
            // Both idx and i restart at 0 with each batch, so i indexes the batch and not the
            // page.
            append_n(storage, k, [&](size_t i) { return dict[idx[i]]; });
        });
        return;
    }
    if (valid == n && enc == kPlain && phys != kBoolean && phys != kInt96) {
        if (n > size / sizeof(T)) corrupt(leaf_.name, "values truncated");
        memory::grow_to(storage, storage.size() + n);
        // Values may follow levels of odd length or start anywhere in the file, so alignment is
        // tested for each page. When it fits, insert can copy the range as a block.
        if (reinterpret_cast<uintptr_t>(p) % alignof(T) == 0) {
            const T* v = reinterpret_cast<const T*>(p);
            storage.insert(storage.end(), v, v + n);
            return;
        }
        // The unaligned case reads each value through memcpy, since dereferencing a misaligned T
        // pointer is undefined.
        append_n(storage, n, [&](size_t i) {
            T v;
            std::memcpy(&v, p + i * sizeof(T), sizeof(T));
            return v;
        });
        return;
    }
    size_t base = storage.size();
    storage.resize(base + n);
    T* dst = storage.data() + base;
    // Packs the non-null values at the front of the n new slots; valid is at most n, so they fit.
    decode_fixed(enc, p, size, valid, dst);
    if (valid == n) return;
    // Walk backwards so each value moves at most once and never over an unread one.
    size_t j = valid;
    for (size_t i = n; i-- > 0;) {
        if (levels_[i]) dst[i] = dst[--j];
        else dst[i] = T{};
    }
}

// Takes the levels off first, which gives the number of values actually stored, then sends the
// values to the storage of the physical type. For a v1 page `data` is the whole page; for v2 it is
// the levels alone.
void ChunkReader::read_data(size_t n, const uint8_t* data, size_t size, int32_t level_encoding, bool v2,
                            int32_t encoding, const uint8_t* values, size_t values_size) {
    size_t valid = n;
    if (leaf_.optional) {
        size_t used = decode_levels(n, data, size, level_encoding, v2);
        if (!v2) {
            values = data + used;
            values_size = size - used;
        }
        // Nulls take up no space among the values, so a page of 10 rows with 3 nulls encodes 7
        // values. Decoding n instead would run past the data.
        valid = static_cast<size_t>(std::count(levels_.begin(), levels_.begin() + n, uint8_t{1}));
        // The levels serve directly as validity bytes: 1 present, 0 null.
        out_.valid.insert(out_.valid.end(), levels_.begin(), levels_.begin() + n);
    } else if (!v2) {
        values = data;
        values_size = size;
    }
    if (values_size && !values) corrupt(leaf_.name, "page without values");
    switch (leaf_.physical) {
        case kBoolean: place_fixed(out_.bools, encoding, values, values_size, n, valid); return;
        case kInt32: place_fixed(out_.i32, encoding, values, values_size, n, valid); return;
        case kInt64:
        // INT96 shares the i64 storage because it is turned into microseconds while decoding.
        case kInt96: place_fixed(out_.i64, encoding, values, values_size, n, valid); return;
        case kFloat: place_fixed(out_.f32, encoding, values, values_size, n, valid); return;
        case kDouble: place_fixed(out_.f64, encoding, values, values_size, n, valid); return;
        default: break;
    }
    // Without nulls the strings go straight into the column and spread_ is not touched.
    if (valid == n) {
        decode_bytes(encoding, values, values_size, n, out_.bytes);
        return;
    }
    spread_.clear();
    decode_bytes(encoding, values, values_size, valid, spread_);
    // decode_bytes has already charged these bytes once, and that charge stays for the copy made
    // into the column. This second one covers spread_ while both exist: 1 MB of strings holds 2 MB
    // here and 1 MB after the release.
    budget_.hold(spread_.data.size(), leaf_.name, "values");
    size_t j = 0;
    // A null row still appends an empty string, so row i keeps offset i; j moves on for present
    // rows alone.
    for (size_t i = 0; i < n; ++i) out_.bytes.push_back(levels_[i] ? spread_[j++] : std::string_view{});
    budget_.release(spread_.data.size());
}

double decimal_from_bytes(std::string_view b, double scale) {
    // Null rows were stored as empty strings and become 0.0; the validity bytes are what marks
    // them null.
    if (b.empty()) return 0.0;
    // Big-endian two's complement of any length.
    bool negative = static_cast<uint8_t>(b[0]) & 0x80;
    // For a negative number the inverted bytes are summed and one is added at the end. FF 38
    // inverts to 00 C7, which is 199, so the result is -200, or -2.0 with a scale of 100. Working
    // in double takes values of any length, rounded to its precision.
    double v = 0;
    for (unsigned char c : b) v = v * 256.0 + static_cast<double>(negative ? static_cast<uint8_t>(~c) : c);
    if (negative) v = -(v + 1);
    return v / scale;
}

void finish_column(const LeafPlan& leaf, Column& c) {
    if (leaf.convert == detail::Convert::Uint32ToInt64) {
        c.i64.resize(c.i32.size());
        // The bits were stored as signed, so they are reinterpreted before widening: a stored -1
        // becomes 4294967295.
        for (size_t i = 0; i < c.i32.size(); ++i) c.i64[i] = static_cast<uint32_t>(c.i32[i]);
        // Emptied so that the values are held once, in the presented storage; row_bytes budgets
        // for both, as they coexist during the loop.
        c.i32 = {};
    } else if (leaf.convert == detail::Convert::DecimalToDouble) {
        // A stored 12345 with a decimal scale of 2 is divided by 100 and reads as 123.45. Null
        // rows hold zero and stay zero.
        const double scale = std::pow(10.0, leaf.type.scale);
        switch (leaf.physical) {
            case kInt32:
                c.f64.resize(c.i32.size());
                for (size_t i = 0; i < c.i32.size(); ++i) c.f64[i] = c.i32[i] / scale;
                c.i32 = {};
                break;
            case kInt64:
                c.f64.resize(c.i64.size());
                for (size_t i = 0; i < c.i64.size(); ++i) c.f64[i] = static_cast<double>(c.i64[i]) / scale;
                c.i64 = {};
                break;
            default:
                c.f64.resize(c.bytes.size());
                for (size_t i = 0; i < c.bytes.size(); ++i) c.f64[i] = decimal_from_bytes(c.bytes[i], scale);
                c.bytes.clear();
                break;
        }
    }
    // An empty validity vector means no nulls. A nullable column that turned out to have none is
    // brought to the same form as a required one.
    if (std::find(c.valid.begin(), c.valid.end(), uint8_t{0}) == c.valid.end()) c.valid = {};
}

// Bytes one row of a column holds: its storage, validity byte, string offset, and the
// presented value when finish_column converts it.
size_t row_bytes(const LeafPlan& leaf) {
    // A nullable INT32 decimal comes to 4 bytes stored, 1 for validity and 8 for the converted
    // double, so 13 a row.
    size_t n = storage_width(leaf.physical);
    if (n == 0) n = sizeof(uint64_t);  // (fixed) byte arrays: the offset; the bytes come as decoded
    if (leaf.optional) n += 1;
    if (leaf.convert != detail::Convert::None) n += sizeof(int64_t);
    return n;
}

}  // namespace

size_t table_bytes(const ColumnTable& table) {
    size_t n = 0;
    for (const Column& c : table.columns) {
        n += c.valid.size() + c.bools.size() + sizeof(int32_t) * c.i32.size() + sizeof(int64_t) * c.i64.size() +
             sizeof(float) * c.f32.size() + sizeof(double) * c.f64.size();
        // Counts one offset per string, not the extra boundary offset, so a column with no strings
        // adds nothing.
        if (c.bytes.size() != 0) n += c.bytes.data.size() + sizeof(uint64_t) * c.bytes.size();
    }
    return n;
}

ColumnTable read_table_from_buffer(std::span<const uint8_t> file, const ReadOptions& options) {
    memory::Budget budget(options.budget_bytes, options.shared_budget);
    detail::OpenedFile f = detail::open_file(file, &budget);
    // Points into f.leaves, so f must stay alive and unchanged until the columns are read. A name
    // requested twice gives two columns, read and charged separately.
    std::vector<const LeafPlan*> selected;
    if (options.columns.empty()) {
        for (const LeafPlan& leaf : f.leaves) selected.push_back(&leaf);
    } else {
        for (const std::string& name : options.columns) {
            auto it = std::find_if(f.leaves.begin(), f.leaves.end(), [&](const LeafPlan& l) { return l.name == name; });
            if (it == f.leaves.end()) throw ParquetError("no column named " + name + " in the file");
            selected.push_back(&*it);
        }
    }
    // Unsupported columns that were not selected do not stop the read. This runs before pages are
    // touched, so a refusal costs no decoding.
    for (const LeafPlan* leaf : selected)
        if (!leaf->unsupported.empty()) throw ParquetError(leaf->unsupported);

    uint64_t total_rows = 0;
    for (const RowGroup& g : f.md.row_groups) {
        // Each group's count is non-negative (open_file), yet their sum may still wrap.
        if (__builtin_add_overflow(total_rows, static_cast<uint64_t>(g.num_rows), &total_rows) ||
            total_rows > static_cast<uint64_t>(INT64_MAX))
            throw ParquetError("malformed Parquet file: row groups declare more than 2^63 rows in all");
    }
    // Rows are materialised, so a tiny file must not be able to claim billions of them.
    uint64_t cells = 0;
    // Allows 16,777,216 cells plus 1024 for each byte of the file: a 1 MiB file may claim about
    // 1.09 billion cells, or some 109 million rows of ten columns. Counting at least one column
    // keeps the limit working when none is selected.
    if (total_rows > (uint64_t{1} << 40) ||
        __builtin_mul_overflow(total_rows, std::max<uint64_t>(1, selected.size()), &cells) ||
        cells > (uint64_t{16} << 20) + uint64_t{file.size()} * 1024)
        throw ParquetError("malformed Parquet file: " + std::to_string(total_rows) +
                           " rows is implausible for a file of " + std::to_string(file.size()) + " bytes");
    // Every column's fixed storage is counted before any is reserved; string bytes are
    // counted as pages are decoded.
    budget.hold(selected.size(), sizeof(Column), "", "columns");
    // A nullable INT64 column takes 9 bytes a row, so a million rows charge 9,000,000 bytes, plus
    // a million times cell_bytes when the caller sets it.
    for (const LeafPlan* leaf : selected)
        budget.hold(static_cast<size_t>(total_rows), row_bytes(*leaf) + options.cell_bytes, leaf->name,
                    options.cell_bytes ? "rows, as read and as table cells" : "rows");

    ColumnTable table;
    // Sized once and not resized again, because each ChunkReader keeps a reference to its column.
    table.columns.resize(selected.size());
    // Every column's storage is reserved before any is filled: blocks that malloc places
    // side by side then make one advised range, which huge pages cover across the seams.
    for (size_t ci = 0; ci < selected.size(); ++ci) {
        const LeafPlan& leaf = *selected[ci];
        Column& c = table.columns[ci];
        c.name = leaf.name;
        c.nullable = leaf.optional;
        // Decode in the physical storage; finish_column converts to the presented type.
        switch (leaf.physical) {
            case kBoolean: c.type = ColumnType::of(Kind::Boolean); memory::reserve_large(c.bools, total_rows); break;
            case kInt32: c.type = ColumnType::of(Kind::Int32); memory::reserve_large(c.i32, total_rows); break;
            case kInt64:
            case kInt96: c.type = ColumnType::of(Kind::Int64); memory::reserve_large(c.i64, total_rows); break;
            case kFloat: c.type = ColumnType::of(Kind::Float); memory::reserve_large(c.f32, total_rows); break;
            case kDouble: c.type = ColumnType::of(Kind::Double); memory::reserve_large(c.f64, total_rows); break;
            // n strings need n + 1 offsets to bound them. Their bytes are not reserved here, since
            // the total is not known until pages are decoded.
            default: c.type = ColumnType::of(Kind::Binary); memory::reserve_large(c.bytes.offsets, total_rows + 1); break;
        }
        if (leaf.optional) memory::reserve_large(c.valid, total_rows);
    }
    Scratch scratch;
    for (size_t ci = 0; ci < selected.size(); ++ci) {
        const LeafPlan& leaf = *selected[ci];
        Column& c = table.columns[ci];
        // Made anew for each column, so its dictionary charge is released at the end of the
        // iteration, before the next column builds its own.
        ChunkReader reader(f, leaf, c, scratch, budget);
        // Groups are read in file order for each column, which is what keeps row i the same row
        // across columns.
        for (const RowGroup& g : f.md.row_groups) reader.read(*g.columns[leaf.chunk_index].meta, static_cast<size_t>(g.num_rows));
        finish_column(leaf, c);
        // Replaces the physical type set for decoding, and must wait until finish_column has moved
        // the values into the presented storage.
        c.type = leaf.type;
    }
    return table;
}

ColumnTable read_table(const std::filesystem::path& path, const ReadOptions& options) {
    // Must outlive the read, which works on a span of these bytes. It stands outside the try
    // block, so its own errors do not pass through the handler that adds the path.
    memory::FileBytes file(path, options.shared_budget);
    try {
        return read_table_from_buffer(file.bytes(), options);
    } catch (const ParquetError& e) {
        // Rebuilds the error with the path in front. Exceptions that are not a ParquetError pass
        // through unchanged.
        throw ParquetError(path.string() + ": " + e.what());
    }
}

}  // namespace quillon::lib::parquet
