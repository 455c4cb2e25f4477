#pragma once

// Value and level encodings shared by the reader and the writer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/parquet/memory_internal.hpp"
#include "lib/parquet/table.hpp"

namespace quillon::lib::parquet::encoding {

[[noreturn]] void corrupt(const std::string& what);

inline int bit_width(uint64_t max_value) {
    int w = 0;
    while (max_value) {
        ++w;
        max_value >>= 1;
    }
    return w;
}

// RLE / bit-packed hybrid stream (levels and dictionary indices), bit widths 0..32.
class RleDecoder {
public:
    RleDecoder(const uint8_t* data, size_t size, int bit_width);

    // Decodes exactly n values; throws when the stream ends first.
    void decode(uint8_t* out, size_t n) { decode_impl(out, n); }
    void decode(uint32_t* out, size_t n) { decode_impl(out, n); }

private:
    template <class T>
    void decode_impl(T* out, size_t n);
    void next_run();

    const uint8_t* p_;
    const uint8_t* end_;
    int bw_;
    uint32_t mask_;
    size_t rle_left_ = 0;
    uint32_t rle_value_ = 0;
    const uint8_t* packed_ = nullptr;
    size_t packed_bytes_ = 0;
    size_t packed_pos_ = 0;
    size_t packed_left_ = 0;
};

// Reads `count` values of `bw` bits (LSB first) starting at value index `first`.
void unpack_bits(const uint8_t* src, size_t src_bytes, int bw, size_t first, size_t count, uint32_t* out);

// Appends the hybrid encoding of values (each < 2^bw) to out.
void rle_encode(const uint8_t* values, size_t n, int bw, std::vector<uint8_t>& out);
void rle_encode(const uint32_t* values, size_t n, int bw, std::vector<uint8_t>& out);

// DELTA_BINARY_PACKED: decodes every value of the stream (at most max_values of them)
// into out and returns the bytes consumed.
size_t delta_binary_decode(const uint8_t* p, size_t n, size_t max_values, std::vector<int64_t>& out);

// DELTA_LENGTH_BYTE_ARRAY / DELTA_BYTE_ARRAY: append count values to out. Shared prefixes
// let DELTA_BYTE_ARRAY values outgrow the page: their bytes are held in the budget (for
// `column`) before any is built.
void delta_length_decode(const uint8_t* p, size_t n, size_t count, ByteArrays& out);
void delta_byte_array_decode(const uint8_t* p, size_t n, size_t count, ByteArrays& out, memory::Budget& budget,
                             std::string_view column);

// BYTE_STREAM_SPLIT: count values of `width` bytes each, written contiguously to out.
void byte_stream_split_decode(const uint8_t* p, size_t n, size_t width, size_t count, uint8_t* out);

}  // namespace quillon::lib::parquet::encoding
