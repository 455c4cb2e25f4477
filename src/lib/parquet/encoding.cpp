/*
 * Decodes the packed number and string layouts of page data, and writes the one that mixes
 * repeated runs with bit-packed groups. Bit extraction is shared: RleDecoder and
 * delta_binary_decode both end in unpack_t. The string decoders build on the integer one, using
 * the byte count it returns to find where the next section starts. Counts, widths and lengths read
 * from a page are checked before they size a buffer or move a pointer, and a bad one ends in
 * corrupt, which throws ParquetError.
 */
#include "lib/parquet/encoding_internal.hpp"

#include <algorithm>
#include <cstring>

namespace quillon::lib::parquet::encoding {

namespace {

// Output of DELTA_BYTE_ARRAY can grow quadratically with shared prefixes; bound it.
constexpr size_t kMaxDecodedBytes = size_t{1} << 30;

// Reads 8 bytes at any alignment and takes those past the end as zero, so unpack_t can load near
// the end of a page without overrunning it. The shifts applied to the result count on a
// little-endian machine.
inline uint64_t load64(const uint8_t* src, size_t src_bytes, size_t at) {
    uint64_t v = 0;
    if (at + 8 <= src_bytes) {
        std::memcpy(&v, src + at, 8);
    } else if (at < src_bytes) {
        std::memcpy(&v, src + at, src_bytes - at);
    }
    return v;
}

// Extracts count values of bw bits each, beginning with value number first, lowest bits first.
// Values beyond src_bytes come out as zeros instead of an error, so callers check the length
// themselves.
template <class T>
void unpack_t(const uint8_t* src, size_t src_bytes, int bw, size_t first, size_t count, T* out) {
    if (bw == 0) {
        std::fill(out, out + count, T{0});
        return;
    }
    // A shift by 64 is undefined, so the full width gets its mask separately.
    const uint64_t mask = bw == 64 ? ~uint64_t{0} : (uint64_t{1} << bw) - 1;
    // With width 3 and first 5 this is bit 15: the load starts at byte 1 and shifts right by 7.
    size_t bit = first * static_cast<size_t>(bw);
    // Up to 7 bits are skipped in the first byte, and 7 + 56 is 63, so one 64-bit load holds the
    // whole value.
    if (bw <= 56) {
        for (size_t i = 0; i < count; ++i, bit += bw)
            out[i] = static_cast<T>((load64(src, src_bytes, bit >> 3) >> (bit & 7)) & mask);
        return;
    }
    // Wider values may need a ninth byte. At width 63 the second value starts at bit 63, so the
    // load at byte 7 gives 57 of its bits and hi supplies the rest.
    for (size_t i = 0; i < count; ++i, bit += bw) {
        uint64_t lo = load64(src, src_bytes, bit >> 3) >> (bit & 7);
        uint64_t hi = load64(src, src_bytes, (bit >> 3) + 8);
        // At a byte boundary lo is already complete, and the shift by 64 would be undefined.
        if (bit & 7) lo |= hi << (64 - (bit & 7));
        out[i] = static_cast<T>(lo & mask);
    }
}

struct Cursor {
    const uint8_t* p;
    const uint8_t* end;

    size_t remaining() const { return static_cast<size_t>(end - p); }
    uint64_t uvarint() {
        uint64_t v = 0;
        // Seven bits per byte, lowest group first, for at most ten bytes: 96 01 gives 22 + 128 =
        // 150.
        for (int shift = 0; shift < 64; shift += 7) {
            if (p >= end) corrupt("varint runs past the end of the page");
            uint8_t b = *p++;
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        corrupt("varint too long");
    }
    int64_t zigzag() {
        uint64_t v = uvarint();
        // The lowest bit holds the sign, so 0, 1, 2, 3 become 0, -1, 1, -2.
        return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
    }
};

// Each value must fit in bw bits: the packing below does not mask, so an extra bit would spill
// into the next value.
template <class T>
void rle_encode_t(const T* v, size_t n, int bw, std::vector<uint8_t>& out) {
    auto put_varint = [&](uint64_t x) {
        while (x >= 0x80) {
            out.push_back(static_cast<uint8_t>(x | 0x80));
            x >>= 7;
        }
        out.push_back(static_cast<uint8_t>(x));
    };
    auto run_length = [&](size_t at) {
        size_t j = at + 1;
        while (j < n && v[j] == v[at]) ++j;
        return j - at;
    };
    const size_t value_bytes = static_cast<size_t>((bw + 7) / 8);
    size_t i = 0;
    while (i < n) {
        size_t run = run_length(i);
        // Eight or more equal values become one run, whose header has a low bit of 0. Ten values
        // of 3 at width 2 are written as 14 03.
        if (run >= 8) {
            put_varint(static_cast<uint64_t>(run) << 1);
            uint32_t x = static_cast<uint32_t>(v[i]);
            for (size_t b = 0; b < value_bytes; ++b) out.push_back(static_cast<uint8_t>(x >> (8 * b)));
            i += run;
            continue;
        }
        // Literal groups of 8 until a long run starts on a group boundary.
        size_t k = i + 8;
        while (k < n && run_length(k) < 8) k += 8;
        // k may have stepped past n. Only the last group of the data can be partly filled: 13
        // values take 2 groups with 3 zeros of padding, so a reader has to know the real count.
        size_t count = std::min(k, n) - i;
        size_t groups = (count + 7) / 8;
        put_varint((static_cast<uint64_t>(groups) << 1) | 1);
        size_t start = out.size();
        // Eight values of bw bits fill exactly bw bytes, so the accumulator is empty after each
        // group.
        out.resize(start + groups * static_cast<size_t>(bw), 0);
        uint8_t* dst = out.data() + start;
        uint64_t acc = 0;
        int nbits = 0;
        size_t pos = 0;
        // The values 0 to 7 at width 3 pack into 88 C6 FA. At most 7 bits are left over when the
        // next value is added, so widths up to 32 fit in the accumulator.
        for (size_t j = 0; j < groups * 8; ++j) {
            uint64_t x = j < count ? static_cast<uint64_t>(v[i + j]) : 0;
            acc |= x << nbits;
            nbits += bw;
            while (nbits >= 8) {
                dst[pos++] = static_cast<uint8_t>(acc);
                acc >>= 8;
                nbits -= 8;
            }
        }
        i += count;
    }
}

}  // namespace

void corrupt(const std::string& what) { throw ParquetError("corrupt page: " + what); }

void unpack_bits(const uint8_t* src, size_t src_bytes, int bw, size_t first, size_t count, uint32_t* out) {
    unpack_t(src, src_bytes, bw, first, count, out);
}

RleDecoder::RleDecoder(const uint8_t* data, size_t size, int bit_width)
    : p_(data), end_(data + size), bw_(bit_width) {
    if (bw_ < 0 || bw_ > 32) corrupt("bit width " + std::to_string(bw_) + " out of range");
    // Shifting a 32-bit one by 32 is undefined, hence the separate case; width 0 gives a mask of
    // 0.
    mask_ = bw_ == 32 ? 0xffffffffu : (1u << bw_) - 1;
}

// Called when both the repeated and the packed run are used up. It reads one header and sets the
// matching counter. A header for zero values leaves both at zero, and decode_impl then asks for
// the next run.
void RleDecoder::next_run() {
    Cursor c{p_, end_};
    if (c.p >= c.end) corrupt("level or index data ends early");
    uint64_t header = c.uvarint();
    if (header & 1) {
        uint64_t groups = header >> 1;
        // Keeps the products with the bit width and with 8 well inside 64 bits.
        if (groups > (uint64_t{1} << 40)) corrupt("bit-packed run too long");
        uint64_t bytes = groups * static_cast<uint64_t>(bw_);
        // The final run may stop short of its declared groups; decode what is there.
        packed_bytes_ = static_cast<size_t>(std::min<uint64_t>(bytes, c.remaining()));
        packed_ = c.p;
        packed_pos_ = 0;
        // Width 0 takes no bytes, so its count comes from the header alone. Otherwise only whole
        // values present count: two groups of width 3 declare 16 values in 6 bytes, but with 4
        // bytes left 10 are decoded.
        packed_left_ = bw_ == 0 ? static_cast<size_t>(groups * 8)
                                : std::min<size_t>(static_cast<size_t>(groups * 8), packed_bytes_ * 8 / bw_);
        c.p += packed_bytes_;
    } else {
        size_t value_bytes = static_cast<size_t>((bw_ + 7) / 8);
        if (c.remaining() < value_bytes) corrupt("RLE run value truncated");
        uint32_t v = 0;
        for (size_t b = 0; b < value_bytes; ++b) v |= static_cast<uint32_t>(c.p[b]) << (8 * b);
        c.p += value_bytes;
        // The stored value is rounded up to whole bytes, so bits above the width are dropped.
        rle_value_ = v & mask_;
        rle_left_ = static_cast<size_t>(std::min<uint64_t>(header >> 1, SIZE_MAX / 2));
    }
    p_ = c.p;
}

// What is left of a run stays in the decoder, so a caller may fetch values in pieces of any size
// and a run may span several calls.
template <class T>
void RleDecoder::decode_impl(T* out, size_t n) {
    while (n > 0) {
        if (rle_left_) {
            size_t k = std::min(rle_left_, n);
            std::fill(out, out + k, static_cast<T>(rle_value_));
            out += k;
            n -= k;
            rle_left_ -= k;
        } else if (packed_left_) {
            size_t k = std::min(packed_left_, n);
            // Addressed by value number from the start of the run, because a position in the
            // middle may not fall on a byte boundary.
            unpack_t(packed_, packed_bytes_, bw_, packed_pos_, k, out);
            packed_pos_ += k;
            packed_left_ -= k;
            out += k;
            n -= k;
        } else {
            next_run();
        }
    }
}

// The template body is in this source file, so another output type needs its own line here.
template void RleDecoder::decode_impl<uint8_t>(uint8_t*, size_t);
template void RleDecoder::decode_impl<uint32_t>(uint32_t*, size_t);

void rle_encode(const uint8_t* values, size_t n, int bw, std::vector<uint8_t>& out) {
    rle_encode_t(values, n, bw, out);
}
void rle_encode(const uint32_t* values, size_t n, int bw, std::vector<uint8_t>& out) {
    rle_encode_t(values, n, bw, out);
}

// Appends the decoded values to out and returns the number of bytes read, which the string
// decoders use to find the data that follows.
size_t delta_binary_decode(const uint8_t* p, size_t n, size_t max_values, std::vector<int64_t>& out) {
    Cursor c{p, p + n};
    uint64_t block_size = c.uvarint();
    uint64_t miniblocks = c.uvarint();
    uint64_t total = c.uvarint();
    int64_t first = c.zigzag();
    // The size limit bounds the deltas buffer. A multiple of 32 values per miniblock makes its
    // packed size a whole number of bytes at any width.
    if (block_size == 0 || block_size % 128 != 0 || block_size > (1u << 20) || miniblocks == 0 ||
        block_size % miniblocks != 0 || (block_size / miniblocks) % 32 != 0)
        corrupt("bad DELTA_BINARY_PACKED block header");
    // Tested before the reserve, so a false count cannot ask for memory beyond the page's own
    // value count.
    if (total > max_values) corrupt("DELTA_BINARY_PACKED holds more values than the page");
    const size_t per_mb = static_cast<size_t>(block_size / miniblocks);
    size_t start = out.size();
    out.reserve(start + total);
    if (total == 0) return static_cast<size_t>(c.p - p);
    out.push_back(first);
    // Sums are kept unsigned, since signed overflow would be undefined.
    uint64_t last = static_cast<uint64_t>(first);
    std::vector<uint64_t> deltas(per_mb);
    while (out.size() - start < total) {
        uint64_t min_delta = static_cast<uint64_t>(c.zigzag());
        if (c.remaining() < miniblocks) corrupt("DELTA_BINARY_PACKED bit widths truncated");
        const uint8_t* widths = c.p;
        c.p += miniblocks;
        for (uint64_t m = 0; m < miniblocks && out.size() - start < total; ++m) {
            int w = widths[m];
            if (w > 64) corrupt("DELTA_BINARY_PACKED bit width over 64");
            // The last miniblock may hold fewer values than its full size and may be cut short.
            // With 32 values of width 5 it spans 20 bytes, but if 10 values are needed, their 50
            // bits in 7 bytes are enough.
            size_t need = std::min<size_t>(per_mb, total - (out.size() - start));
            size_t mb_bytes = per_mb * static_cast<size_t>(w) / 8;
            size_t avail = std::min(mb_bytes, c.remaining());
            if (need * static_cast<size_t>(w) > avail * 8) corrupt("DELTA_BINARY_PACKED data truncated");
            unpack_t(c.p, avail, w, 0, need, deltas.data());
            for (size_t i = 0; i < need; ++i) {
                // Each delta is stored as its excess over the block's smallest. After 7, with a
                // minimum of -2 and stored values 0 and 3, come 5 and 6.
                last += min_delta + deltas[i];  // wraps by design
                out.push_back(static_cast<int64_t>(last));
            }
            c.p += avail;
        }
    }
    return static_cast<size_t>(c.p - p);
}

void delta_length_decode(const uint8_t* p, size_t n, size_t count, ByteArrays& out) {
    std::vector<int64_t> lengths;
    size_t used = delta_binary_decode(p, n, count, lengths);
    if (lengths.size() != count) corrupt("DELTA_LENGTH_BYTE_ARRAY length count mismatch");
    const uint8_t* data = p + used;
    size_t left = n - used;
    out.reserve(out.size() + count, out.data.size() + left);
    for (int64_t len : lengths) {
        // The sign is tested before the cast. Comparing with what is left, which shrinks at each
        // step, also bounds the sum of the lengths without adding them up.
        if (len < 0 || static_cast<uint64_t>(len) > left) corrupt("DELTA_LENGTH_BYTE_ARRAY value past the end");
        out.push_back({reinterpret_cast<const char*>(data), static_cast<size_t>(len)});
        data += len;
        left -= static_cast<size_t>(len);
    }
}

void delta_byte_array_decode(const uint8_t* p, size_t n, size_t count, ByteArrays& out, memory::Budget& budget,
                             std::string_view column) {
    std::vector<int64_t> prefixes;
    size_t used = delta_binary_decode(p, n, count, prefixes);
    if (prefixes.size() != count) corrupt("DELTA_BYTE_ARRAY prefix count mismatch");
    ByteArrays suffixes;
    delta_length_decode(p + used, n - used, count, suffixes);
    // Lengths alone give the size of the values: it is checked, then reserved, before any is built.
    uint64_t produced = 0, last = 0;
    // For "apple" and "apply" the prefixes are 0 and 4 and the suffixes "apple" and "y", 10 bytes
    // in all. last starts at 0, so the first value cannot claim a prefix. The limit is tested at
    // each step, before the total could wrap.
    for (size_t i = 0; i < count; ++i) {
        int64_t pre = prefixes[i];
        if (pre < 0 || static_cast<uint64_t>(pre) > last) corrupt("DELTA_BYTE_ARRAY prefix longer than value");
        last = static_cast<uint64_t>(pre) + suffixes[i].size();
        produced += last;
        if (produced > kMaxDecodedBytes) corrupt("DELTA_BYTE_ARRAY expands too far");
    }
    budget.hold(produced, column, "DELTA_BYTE_ARRAY values");
    memory::grow_to(out.offsets, out.offsets.size() + count);
    memory::grow_to(out.data, out.data.size() + produced);
    // Kept as an offset because out.data may move when resized.
    size_t prev = out.data.size();  // where the previous value starts in out.data
    for (size_t i = 0; i < count; ++i) {
        const size_t pre = static_cast<size_t>(prefixes[i]), at = out.data.size();
        const std::string_view suffix = suffixes[i];
        out.data.resize(at + pre + suffix.size());
        // The prefix comes from the previous value, which ends where this one starts.
        if (pre) std::memcpy(out.data.data() + at, out.data.data() + prev, pre);
        if (!suffix.empty()) std::memcpy(out.data.data() + at + pre, suffix.data(), suffix.size());
        out.offsets.push_back(out.data.size());
        prev = at;
    }
}

// Byte j of every value is stored together in stream j. With width 4 and 8 bytes of input, value 0
// is made of input bytes 0, 2, 4 and 6.
void byte_stream_split_decode(const uint8_t* p, size_t n, size_t width, size_t count, uint8_t* out) {
    // Dividing n avoids an overflow that count * width could have.
    if (width == 0 || count > n / width) corrupt("BYTE_STREAM_SPLIT data shorter than its values");
    // Streams are spaced by the input size and not by count, so fewer values than the page holds
    // can be decoded.
    const size_t stride = n / width;
    for (size_t j = 0; j < width; ++j) {
        const uint8_t* stream = p + j * stride;
        for (size_t i = 0; i < count; ++i) out[i * width + j] = stream[i];
    }
}

}  // namespace quillon::lib::parquet::encoding
