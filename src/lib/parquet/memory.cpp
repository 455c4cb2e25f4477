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

FileBytes::FileBytes(const std::filesystem::path& path, lib::MemoryShare* budget) {
    // Non-blocking, so that a FIFO under a snapshot's name fails here instead of hanging.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw ParquetError("cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw ParquetError("cannot read " + path.string() + ": " + std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ParquetError("cannot read " + path.string() + ": not a regular file");
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // Mapped pages are faulted in at once (MAP_POPULATE), so they are held like a copy.
    if (budget) {
        try {
            budget->charge(size, "its file");
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    if (size > 0) {
        void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (m != MAP_FAILED) {
            map_ = m;
            data_ = static_cast<const uint8_t*>(m);
            size_ = size;
        }
    }
    if (!map_) {
        // Read from the descriptor already checked, never by the name again.
        copy_.resize(size);
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::read(fd, copy_.data() + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int err = n < 0 ? errno : EIO;
                ::close(fd);
                throw ParquetError("cannot read " + path.string() + ": " + std::strerror(err));
            }
            got += static_cast<size_t>(n);
        }
        data_ = copy_.data();
        size_ = copy_.size();
    }
    ::close(fd);
}

FileBytes::~FileBytes() {
    if (map_) ::munmap(map_, size_);
}

}  // namespace quillon::lib::parquet::memory
