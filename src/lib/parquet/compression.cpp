/*
 * Packs page bytes with one of six codecs and unpacks them again, turning codec failures into
 * ParquetError. When writing, compress appends to a vector, while compress_into fills a scratch
 * buffer that is reused between calls. When reading, check_declared_size weighs the claimed page
 * size against the input before output is allocated. After that, decompress_into fills a fixed
 * buffer, while decompress streams Zstandard, Brotli and gzip through a GrowingOutput and hands
 * the remaining codecs to decompress_into. A page is accepted only if its decoded size equals the
 * declared one.
 */
#include "lib/parquet/compression_internal.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <lz4.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/parquet/format_internal.hpp"
#include "lib/parquet/memory_internal.hpp"

namespace quillon::lib::parquet::compression {

namespace {

// Throws, so a function that owns a codec state has to release it before calling this.
[[noreturn]] void corrupt(int32_t codec, std::string_view column, const char* what) {
    throw ParquetError("corrupt " + format::codec_name(codec) + " page in column " + std::string(column) + ": " +
                       what);
}

void gzip_compress(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    z_stream s{};
    // Window bits of 31 are the largest window, 15, plus 16, which asks zlib for a gzip header and
    // trailer instead of its own.
    if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw ParquetError("gzip: deflateInit failed");
    size_t start = out.size();
    // With at least deflateBound bytes of room a single Z_FINISH call can complete the stream, so
    // any result but Z_STREAM_END below is a failure.
    size_t bound = deflateBound(&s, static_cast<uLong>(size)) + 32;
    out.resize(start + bound);
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(size);
    s.next_out = out.data() + start;
    s.avail_out = static_cast<uInt>(bound);
    int rc = deflate(&s, Z_FINISH);
    // Released before the result is tested, so the throw leaks nothing; total_out is a plain field
    // of s and can still be read.
    deflateEnd(&s);
    if (rc != Z_STREAM_END) throw ParquetError("gzip: deflate failed");
    out.resize(start + s.total_out);
}

void gzip_decompress(const uint8_t* data, size_t size, uint8_t* out, size_t out_size, std::string_view column) {
    z_stream s{};
    // 15 is the largest window, and adding 32 makes zlib detect a gzip or zlib header by itself.
    if (inflateInit2(&s, 15 + 32) != Z_OK) throw ParquetError("gzip: inflateInit failed");
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(size);
    s.next_out = out;
    s.avail_out = static_cast<uInt>(out_size);
    int rc = Z_OK;
    for (;;) {
        rc = inflate(&s, Z_FINISH);
        // Some writers concatenate gzip members; keep going while output space remains.
        if (rc == Z_STREAM_END && s.avail_in > 0 && s.avail_out > 0) {
            // The reset keeps the input and output positions, so the next member is read from
            // where this one ended and its bytes follow on in out.
            if (inflateReset(&s) != Z_OK) break;
            continue;
        }
        break;
    }
    // Taken from avail_out because inflateReset sets total_out back to zero, which would leave
    // only the last member's count.
    size_t produced = out_size - s.avail_out;
    inflateEnd(&s);
    if (rc != Z_STREAM_END || produced != out_size) corrupt(format::kGzip, column, "size or stream mismatch");
}

// Random doubles do not shrink under Snappy, yet cost its full compression time. A
// literal-only stream is valid Snappy and costs a copy.
bool snappy_looks_incompressible(const uint8_t* data, size_t size) {
    // Pages under 64 KiB skip the test, so the sample is at most a quarter of the page. The sample
    // has to save at least a sixteenth: 16384 bytes that come out as 15361 or more count as
    // incompressible.
    constexpr size_t kSample = 16 << 10;
    if (size < 4 * kSample) return false;
    std::string sample;
    snappy::Compress(reinterpret_cast<const char*>(data), kSample, &sample);
    return sample.size() > kSample - kSample / 16;
}

// Writes a Snappy stream by hand: first the uncompressed length as a varint, low seven bits first,
// then literals only. A size of 70000 starts with the bytes F0 A2 04.
void snappy_store(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    for (uint64_t v = size; ; v >>= 7) {
        if (v < 0x80) {
            out.push_back(static_cast<uint8_t>(v));
            break;
        }
        out.push_back(static_cast<uint8_t>(v | 0x80));
    }
    // Two length bytes hold at most 65535, which stands for 65536 bytes, so longer input is split.
    // For 70000 bytes the chunks are 65536 and 4464, each with 3 bytes in front, and the whole
    // stream takes 70009 bytes.
    for (size_t at = 0; at < size; at += 65536) {
        size_t len = std::min<size_t>(65536, size - at);
        // Literal tag 61: length-1 follows in two bytes.
        out.push_back(61 << 2);
        // The length goes low byte first: a chunk of 4464 stores 4463 as 6F 11.
        out.push_back(static_cast<uint8_t>((len - 1) & 0xff));
        out.push_back(static_cast<uint8_t>((len - 1) >> 8));
        out.insert(out.end(), data + at, data + at + len);
    }
}

}  // namespace

// Keep this list in step with decompress_into, whose default case returns without writing: it is
// this check that stops an unknown codec from passing as a decoded page.
void check_codec(int32_t codec, std::string_view column) {
    switch (codec) {
        case format::kUncompressed:
        case format::kSnappy:
        case format::kGzip:
        case format::kZstd:
        case format::kLz4Raw:
        case format::kBrotli: return;
        default:
            throw ParquetError("unsupported compression codec " + format::codec_name(codec) + " in column " +
                               std::string(column));
    }
}

// Most codecs here follow one pattern: grow out by the codec's worst case, compress at start, then
// trim to the real size. Bytes already in out stay in front. If a codec fails, out may be left at
// its grown length.
void compress(int32_t codec, const uint8_t* data, size_t size, std::vector<uint8_t>& out, int zstd_level) {
    size_t start = out.size();
    switch (codec) {
        case format::kUncompressed: out.insert(out.end(), data, data + size); return;
        case format::kSnappy: {
            if (snappy_looks_incompressible(data, size)) {
                snappy_store(data, size, out);
                return;
            }
            // RawCompress does no bounds check of its own on the output, so the full worst-case
            // size has to be there first.
            out.resize(start + snappy::MaxCompressedLength(size));
            size_t n = 0;
            snappy::RawCompress(reinterpret_cast<const char*>(data), size, reinterpret_cast<char*>(out.data() + start),
                                &n);
            out.resize(start + n);
            return;
        }
        case format::kZstd: {
            size_t bound = ZSTD_compressBound(size);
            out.resize(start + bound);
            size_t n = ZSTD_compress(out.data() + start, bound, data, size, zstd_level);
            if (ZSTD_isError(n)) throw ParquetError(std::string("zstd: ") + ZSTD_getErrorName(n));
            out.resize(start + n);
            return;
        }
        case format::kGzip: gzip_compress(data, size, out); return;
        case format::kLz4Raw: {
            // LZ4 takes its sizes as int and gives no bound above this limit, so the test comes
            // before the casts.
            if (size > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) throw ParquetError("lz4: page too large");
            const int bound = LZ4_compressBound(static_cast<int>(size));
            out.resize(start + static_cast<size_t>(bound));
            const int n = LZ4_compress_default(reinterpret_cast<const char*>(data),
                                               reinterpret_cast<char*>(out.data() + start), static_cast<int>(size), bound);
            // LZ4 reports failure as 0. For an empty page that result is let through and adds no
            // bytes.
            if (n <= 0 && size > 0) throw ParquetError("lz4: compression failed");
            out.resize(start + static_cast<size_t>(std::max(n, 0)));
            return;
        }
        case format::kBrotli: {
            // Goes in as the room available and comes back as the number of bytes written.
            size_t n = BrotliEncoderMaxCompressedSize(size);
            out.resize(start + n);
            if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, size, data, &n,
                                       out.data() + start))
                throw ParquetError("brotli: compression failed");
            out.resize(start + n);
            return;
        }
        default: throw ParquetError("cannot write compression codec " + format::codec_name(codec));
    }
}

// Rejects sizes the input cannot honestly expand to, before anything is allocated.
void check_declared_size(int32_t codec, const uint8_t* data, size_t size, size_t out_size, std::string_view column) {
    // Runs first, so an unknown codec is reported as unsupported and not as a size mismatch.
    check_codec(codec, column);
    if (out_size > kMaxPageBytes) corrupt(codec, column, "page too large");
    switch (codec) {
        case format::kUncompressed:
            if (size != out_size) corrupt(codec, column, "compressed and uncompressed sizes differ");
            return;
        case format::kSnappy: {
            // 64 bytes from 3 is a ratio of about 21.3, rounded up to 22. The 64 added to the
            // input size is slack for small pages: 100 input bytes may claim up to 3629 bytes,
            // while 3630 is refused.
            size_t n = 0;
            // Its header states any size; a copy of at most 64 bytes takes at least 3.
            if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(data), size, &n) || n != out_size ||
                out_size / 22 > size + 64)
                corrupt(codec, column, "size mismatch");
            return;
        }
        case format::kZstd: {
            // A frame may leave its content size out. Then only the ratio is tested here, and the
            // exact size is settled once the stream is decoded. The ratio of 32768 is 128 KiB
            // divided by 4.
            unsigned long long declared = ZSTD_getFrameContentSize(data, size);
            if (declared == ZSTD_CONTENTSIZE_ERROR) corrupt(codec, column, "bad frame header");
            // A block of at least 4 bytes yields at most 128 KiB, whatever the frame states.
            if ((declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != out_size) || out_size / 32768 > size + 64)
                corrupt(codec, column, "size mismatch");
            return;
        }
        case format::kGzip:
            // Deflate cannot expand more than about 1032:1.
            if (out_size / 1032 > size + 64) corrupt(codec, column, "size mismatch");
            return;
        case format::kLz4Raw:
            // An LZ4 block cannot expand more than about 255:1.
            if (out_size / 255 > size + 64) corrupt(codec, column, "size mismatch");
            return;
        default: return;  // Brotli has no useful bound: its output is grown as it arrives
    }
}

namespace {

// Output of a streaming codec goes into `out`, grown as bytes arrive (doubling, at most one
// byte past out_size so that a stream running long is seen): a header claiming a large page
// costs nothing until the stream delivers it.
class GrowingOutput {
public:
    // Old contents of out are dropped. The first buffer is four times the input, at least 64 KiB,
    // and never above the cap. For 10000 input bytes and a declared 1000000, it grows through
    // 65536, 131072, 262144 and 524288 to 1000001.
    GrowingOutput(std::vector<uint8_t>& out, size_t in_size, size_t out_size,
                  const std::function<void(size_t)>& on_grow)
        : out_(out), cap_(out_size + 1), on_grow_(on_grow) {
        out_.clear();
        grow(std::max<size_t>(in_size * 4, 64 << 10));
    }
    // Ask again after each grow, which may move the buffer.
    uint8_t* next() { return out_.data() + produced_; }
    // Until finish runs, the size of out_ is the space made available, and produced_ tells how
    // much of it holds data.
    size_t room() const { return out_.size() - produced_; }
    void wrote(size_t n) { produced_ += n; }
    size_t produced() const { return produced_; }
    // False once the buffer holds out_size + 1 bytes.
    bool grow() {
        // A full buffer at the cap means the stream gave more than the declared size, so the
        // decoders stop here and the page is rejected.
        if (out_.size() >= cap_) return false;
        grow(out_.size() * 2);
        return true;
    }
    // Cuts off the unused tail, including the spare byte past the declared size.
    void finish() { out_.resize(produced_); }

private:
    void grow(size_t n) {
        n = std::min(n, cap_);
        // Told before the memory is taken, so a callback that throws refuses the growth while the
        // buffer is still as it was.
        if (on_grow_) on_grow_(n);
        memory::grow_to(out_, n);
        out_.resize(n);
    }
    std::vector<uint8_t>& out_;
    size_t cap_;
    // Held by reference, so the function must outlive this object; in decompress it is the
    // caller's argument and does.
    const std::function<void(size_t)>& on_grow_;
    size_t produced_ = 0;
};

// Feeds the whole input through one context, frame after frame, and leaves the comparison with the
// declared size to decompress.
void zstd_stream(const uint8_t* data, size_t size, GrowingOutput& out, std::string_view column) {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    if (!ctx) throw ParquetError("zstd: out of memory");
    ZSTD_inBuffer in{data, size, 0};
    // Starts non-zero so that the loop is entered even before a frame has reported anything.
    size_t ret = 1;
    // ret 0: a frame ended and is flushed; more input is a further frame.
    while (in.pos < in.size || ret != 0) {
        // Leaving here means the output ran one byte over. Either ret is still non-zero and fails
        // below, or decompress sees that produced is not the declared size.
        if (out.room() == 0 && !out.grow()) break;
        ZSTD_outBuffer o{out.next(), out.room(), 0};
        const size_t before_in = in.pos;
        ret = ZSTD_decompressStream(ctx, &o, &in);
        out.wrote(o.pos);
        // No bytes read and none written although room is left means the input stopped inside a
        // frame; without this test the loop would spin forever. With no room left, lack of
        // progress is normal and the next pass grows the buffer.
        if (ZSTD_isError(ret) || (o.pos == 0 && in.pos == before_in && out.room() != 0)) {
            ZSTD_freeDCtx(ctx);
            corrupt(format::kZstd, column, "size or stream mismatch");
        }
    }
    ZSTD_freeDCtx(ctx);
    if (ret != 0) corrupt(format::kZstd, column, "size or stream mismatch");
}

void brotli_stream(const uint8_t* data, size_t size, GrowingOutput& out, std::string_view column) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) throw ParquetError("brotli: out of memory");
    size_t avail_in = size;
    const uint8_t* next_in = data;
    // A starting value that lets the loop run. All input is offered at once, so a later request
    // for more input means a truncated stream: it ends the loop and fails below.
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        if (out.room() == 0 && !out.grow()) break;
        size_t avail_out = out.room();
        uint8_t* next_out = out.next();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // The decoder lowers avail_out as it writes, so the difference from the room before the
        // call is what it produced.
        out.wrote(out.room() - avail_out);
    }
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) corrupt(format::kBrotli, column, "size or stream mismatch");
}

void gzip_stream(const uint8_t* data, size_t size, GrowingOutput& out, size_t out_size, std::string_view column) {
    z_stream s{};
    if (inflateInit2(&s, 15 + 32) != Z_OK) throw ParquetError("gzip: inflateInit failed");
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    for (;;) {
        // If the buffer cannot grow, rc is still Z_OK from the last call, and the test after the
        // loop rejects the stream as too long.
        if (out.room() == 0 && !out.grow()) break;
        // zlib counts in uInt, so the room offered per call is limited to keep the cast in range.
        const uInt room = static_cast<uInt>(std::min<size_t>(out.room(), uInt{1} << 30));
        s.next_out = out.next();
        s.avail_out = room;
        // Z_NO_FLUSH because the output arrives in pieces: Z_OK with a full buffer only means
        // another pass is needed. gzip_decompress has its whole buffer up front and uses Z_FINISH.
        rc = inflate(&s, Z_NO_FLUSH);
        out.wrote(room - s.avail_out);
        // Some writers concatenate gzip members; keep going while output is still owed.
        if (rc == Z_STREAM_END && s.avail_in > 0 && out.produced() < out_size) {
            if (inflateReset(&s) != Z_OK) break;
            continue;
        }
        // Z_BUF_ERROR with room left: the input ended mid-stream.
        if (rc != Z_OK) break;
    }
    inflateEnd(&s);
    if (rc != Z_STREAM_END) corrupt(format::kGzip, column, "size or stream mismatch");
}

}  // namespace

// The returned size is the only measure of the result: scratch may be longer and hold bytes of an
// earlier page behind it.
size_t compress_into(int32_t codec, const uint8_t* data, size_t size, std::vector<uint8_t>& scratch,
                     int zstd_level) {
    switch (codec) {
        case format::kSnappy: {
            // Falls to the general path below, where compress makes the same test again and stores
            // the page as literals.
            if (snappy_looks_incompressible(data, size)) break;
            size_t bound = snappy::MaxCompressedLength(size);
            if (scratch.size() < bound) scratch.resize(bound);
            size_t n = 0;
            snappy::RawCompress(reinterpret_cast<const char*>(data), size, reinterpret_cast<char*>(scratch.data()), &n);
            return n;
        }
        case format::kZstd: {
            size_t bound = ZSTD_compressBound(size);
            if (scratch.size() < bound) scratch.resize(bound);
            size_t n = ZSTD_compress(scratch.data(), bound, data, size, zstd_level);
            if (ZSTD_isError(n)) throw ParquetError(std::string("zstd: ") + ZSTD_getErrorName(n));
            return n;
        }
        default: break;
    }
    // Codecs without a direct path go through a temporary vector, since compress appends and trims
    // while scratch must keep its length.
    std::vector<uint8_t> out;
    compress(codec, data, size, out, zstd_level);
    if (scratch.size() < out.size()) scratch.resize(out.size());
    std::memcpy(scratch.data(), out.data(), out.size());
    return out.size();
}

void decompress_into(int32_t codec, const uint8_t* data, size_t size, uint8_t* out, size_t out_size,
                     std::string_view column) {
    check_declared_size(codec, data, size, out_size, column);
    switch (codec) {
        case format::kUncompressed:
            // An empty page may come with null pointers, which memcpy does not allow even for zero
            // bytes.
            if (size) std::memcpy(out, data, size);
            return;
        case format::kSnappy:
            // RawUncompress writes as many bytes as the stream's header states.
            // check_declared_size has already matched that number to out_size, so the write stays
            // inside out.
            if (!snappy::RawUncompress(reinterpret_cast<const char*>(data), size, reinterpret_cast<char*>(out)))
                corrupt(codec, column, "bad stream");
            return;
        case format::kZstd: {
            size_t n = ZSTD_decompress(out, out_size, data, size);
            if (ZSTD_isError(n) || n != out_size) corrupt(codec, column, "size or stream mismatch");
            return;
        }
        case format::kGzip: gzip_decompress(data, size, out, out_size, column); return;
        case format::kLz4Raw: {
            // Both sizes are below kMaxPageBytes here, so they fit an int.
            const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(out),
                                              static_cast<int>(size), static_cast<int>(out_size));
            // A negative result is a malformed block. A smaller count than declared is refused
            // too, as the rest of out would be left unwritten.
            if (n < 0 || static_cast<size_t>(n) != out_size) corrupt(codec, column, "size or stream mismatch");
            return;
        }
        case format::kBrotli: {
            // Goes in as the capacity and comes back as the decoded size, hence the second
            // comparison.
            size_t n = out_size;
            if (BrotliDecoderDecompress(size, data, &n, out) != BROTLI_DECODER_RESULT_SUCCESS || n != out_size)
                corrupt(codec, column, "size or stream mismatch");
            return;
        }
        default: return;
    }
}

void decompress(int32_t codec, const uint8_t* data, size_t size, std::vector<uint8_t>& out, size_t out_size,
                std::string_view column, const std::function<void(size_t)>& on_grow) {
    check_declared_size(codec, data, size, out_size, column);
    // These three can leave the size unstated or claim far more than they deliver, so memory is
    // given out only as the stream fills it.
    if (codec == format::kZstd || codec == format::kBrotli || codec == format::kGzip) {
        GrowingOutput o(out, size, out_size, on_grow);
        if (codec == format::kZstd) zstd_stream(data, size, o, column);
        else if (codec == format::kBrotli) brotli_stream(data, size, o, column);
        else gzip_stream(data, size, o, out_size, column);
        // Catches a stream that ended cleanly but short, as well as one that reached the spare
        // byte.
        if (o.produced() != out_size) corrupt(codec, column, "size or stream mismatch");
        o.finish();
        return;
    }
    // Snappy and LZ4 state a size their input can honestly reach (checked above). The buffer
    // is reused page after page; sized for huge pages when large.
    if (on_grow) on_grow(out_size);
    // The callback has been told first, as in GrowingOutput. Uncompressed pages take this path
    // too, their two sizes being equal by now.
    memory::grow_to(out, out_size);
    out.resize(out_size);
    decompress_into(codec, data, size, out.data(), out_size, column);
}

}  // namespace quillon::lib::parquet::compression
