#include "lib/parquet/memory_internal.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/parquet/reader_internal.hpp"
#include "lib/text.hpp"

namespace quillon::lib::parquet::memory {

namespace {
constexpr size_t kHuge = size_t{2} << 20;
// glibc keeps 16 bytes before a block and counts 8 more when sizing its own mapping.
constexpr size_t kMallocOverhead = 32;
#ifdef MADV_COLLAPSE
constexpr int kCollapse = MADV_COLLAPSE;
#else
constexpr int kCollapse = 25;  // Linux 6.1; older headers lack the name
#endif
}  // namespace

size_t huge_capacity(size_t n, size_t size) {
    if (size == 0 || n > SIZE_MAX / size / 2) return n;
    const size_t bytes = n * size;
    // From half a huge page up, one huge fault is cheaper than the small ones it replaces.
    if (bytes < kHuge / 2) return n;
    // One unit more than needed: the data then ends at least a huge page before malloc's
    // next header, so its last 2 MiB stays untouched and eligible for a huge page.
    const size_t units = (bytes + kMallocOverhead + kHuge - 1) / kHuge + 1;
    return (units * kHuge - kMallocOverhead) / size;
}

void advise_huge(const void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (!p || bytes + kMallocOverhead < kHuge) return;
    // Whole pages: the first one also holds malloc's header, and it is the 2 MiB boundary
    // when the block has a mapping of its own.
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t begin = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    // malloc has already written its header into the first 2 MiB, and a partly present
    // 2 MiB is filled by 512 small faults rather than one huge one. Collapsing it now costs
    // about one huge fault; kernels without MADV_COLLAPSE refuse, which is harmless.
    madvise(reinterpret_cast<void*>(begin & ~(kHuge - 1)), kHuge, kCollapse);
#else
    (void)p;
    (void)bytes;
#endif
}

void Budget::refuse(std::string_view column, std::string_view what) const {
    std::string where = column.empty() ? std::string() : "column " + lib::echo_cut(column) + ": ";
    throw ParquetError("Parquet file exceeds the read budget of " + std::to_string(limit_) + " bytes: " + where +
                       std::string(what));
}

void Budget::hold(size_t bytes, std::string_view column, std::string_view what) {
    if (shared_ && bytes > peak_ - held_) {
        const size_t more = bytes > SIZE_MAX - held_ ? SIZE_MAX : held_ + bytes - peak_;
        shared_->charge(more, column.empty() ? std::string(what)
                                             : "column " + lib::echo_cut(column) + " (" + std::string(what) + ")");
        peak_ += more;
    }
    if (bytes > limit_ - held_) refuse(column, what);
    held_ += bytes;
}

void Budget::hold(size_t count, size_t each, std::string_view column, std::string_view what) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, each, &bytes)) bytes = SIZE_MAX;
    hold(bytes, column, what);
}

void Budget::expand(size_t bytes, std::string_view column) {
    if (bytes > limit_ - expanded_) refuse(column, "decompressed pages");
    expanded_ += bytes;
}

namespace {

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

FileBytes::FileBytes(const std::filesystem::path& path, lib::MemoryShare* budget) {
    // Non-blocking, so that a FIFO under a snapshot's name fails here instead of hanging.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw ParquetError("cannot open " + path.string() + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat before {};
    if (::fstat(fd, &before) != 0) throw ParquetError("cannot read " + path.string() + ": " + std::strerror(errno));
    if (!S_ISREG(before.st_mode)) throw ParquetError("cannot read " + path.string() + ": not a regular file");
    const size_t size = static_cast<size_t>(before.st_size);
    if (budget) budget->charge(size, "its file");
    // Read from the descriptor already checked, never by the name again, and never mapped: a
    // file another program cuts while it is mapped faults on the pages past its new end and
    // ends the whole process, where a read only comes up short.
    const size_t room = huge_capacity(size, 1);
    copy_ = std::make_unique_for_overwrite<uint8_t[]>(room);
    advise_huge(copy_.get(), room);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, copy_.get() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ParquetError("cannot read " + path.string() + ": " + std::strerror(errno));
        if (n == 0)
            throw ParquetError("cannot read " + path.string() + ": the file was cut while it was read (" +
                               std::to_string(got) + " of " + std::to_string(size) + " bytes)");
        got += static_cast<size_t>(n);
    }
    // A file rewritten in place may keep its size; its times tell.
    struct stat after {};
    if (::fstat(fd, &after) != 0) throw ParquetError("cannot read " + path.string() + ": " + std::strerror(errno));
    if (!same_file_state(before, after))
        throw ParquetError("cannot read " + path.string() + ": the file changed while it was read");
    size_ = size;
}

}  // namespace quillon::lib::parquet::memory
