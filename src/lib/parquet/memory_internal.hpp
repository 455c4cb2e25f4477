#pragma once

// Large buffers: fresh pages are costly to fault in one by one, so big outputs and the
// copies of input files ask for huge pages.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/budget.hpp"

namespace quillon::lib::parquet::memory {

// Hints the kernel to back the pages of [p, p+bytes) with huge pages where it can.
void advise_huge(const void* p, size_t bytes);

// A capacity of at least n elements of `size` bytes. A large block is grown to fill whole
// 2 MiB units with malloc's header: malloc then maps it alone and the kernel places such a
// mapping on a 2 MiB boundary, so huge pages cover all of it, ends included.
size_t huge_capacity(size_t n, size_t size);

template <class T>
void reserve_large(std::vector<T>& v, size_t n) {
    v.reserve(huge_capacity(n, sizeof(T)));
    advise_huge(v.data(), v.capacity() * sizeof(T));
}

// Makes room for `need` elements, growing geometrically so that appending page by page
// does not copy the column again for every page.
template <class T>
void grow_to(std::vector<T>& v, size_t need) {
    if (need > v.capacity()) reserve_large(v, std::max(need, v.capacity() + v.capacity() / 2));
}

// The read budget (kDefaultReadBudgetBytes) of one read: bytes held by what it builds, and
// page bytes it decompresses, each against the same limit. Charges come before the
// allocation they pay for, so a refusal costs nothing. With a share of a caller's budget,
// every new high of the bytes held is charged to it as well, first.
class Budget {
public:
    Budget(size_t limit, lib::MemoryShare* shared) : limit_(limit), shared_(shared) {}

    // Counts bytes about to be held; past the limit throws ParquetError naming the column
    // (cut, as other echoes are) and what the bytes were for.
    void hold(size_t bytes, std::string_view column, std::string_view what);
    // As hold, for count items of `each` bytes, without overflow.
    void hold(size_t count, size_t each, std::string_view column, std::string_view what);
    void release(size_t bytes) { held_ -= std::min(bytes, held_); }
    // Counts page bytes about to be decompressed.
    void expand(size_t bytes, std::string_view column);

private:
    [[noreturn]] void refuse(std::string_view column, std::string_view what) const;

    size_t limit_;
    lib::MemoryShare* shared_;
    size_t held_ = 0;
    size_t peak_ = 0;  // the most held so far, as charged to shared_
    size_t expanded_ = 0;
};

// A whole file read into memory. A file cut or changed while it is read (its size or its
// times differ after the read) is refused with a ParquetError naming it.
class FileBytes {
public:
    // The file's size is charged to `budget`, when given, before it is read.
    explicit FileBytes(const std::filesystem::path& path, lib::MemoryShare* budget = nullptr);

    std::span<const uint8_t> bytes() const { return {copy_.get(), size_}; }

private:
    std::unique_ptr<uint8_t[]> copy_;
    size_t size_ = 0;
};

}  // namespace quillon::lib::parquet::memory
