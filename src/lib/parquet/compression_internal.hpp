#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace quillon::lib::parquet::compression {

// No page may expand past this, whatever its header claims.
inline constexpr size_t kMaxPageBytes = size_t{1} << 29;

// Appends the compressed form of [data, data+size) to out (codec as in the footer).
void compress(int32_t codec, const uint8_t* data, size_t size, std::vector<uint8_t>& out, int zstd_level);

// Compresses into scratch (grown as needed, never shrunk) and returns the compressed size.
size_t compress_into(int32_t codec, const uint8_t* data, size_t size, std::vector<uint8_t>& scratch, int zstd_level);

// Decompresses into out (resized to exactly out_size); throws ParquetError naming `column`
// when the codec is not supported or the stream does not produce exactly that size. The
// declared size is checked against what the input can expand to before allocating, and
// `on_grow` is told each size `out` is about to grow to (never past out_size + 1), so the
// caller can count it or refuse it by throwing.
void decompress(int32_t codec, const uint8_t* data, size_t size, std::vector<uint8_t>& out, size_t out_size,
                std::string_view column, const std::function<void(size_t)>& on_grow = {});

// As decompress, into a buffer of exactly out_size bytes.
void decompress_into(int32_t codec, const uint8_t* data, size_t size, uint8_t* out, size_t out_size,
                     std::string_view column);

// Throws unless out_size is a size the input can honestly expand to (and the codec is known).
void check_declared_size(int32_t codec, const uint8_t* data, size_t size, size_t out_size, std::string_view column);

// Throws unless the codec is one this reader can decompress.
void check_codec(int32_t codec, std::string_view column);

}  // namespace quillon::lib::parquet::compression
