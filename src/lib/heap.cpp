#include "lib/heap.hpp"

#include <malloc.h>

namespace quillon::lib {

void keep_freed_heap() {
    constexpr int MMAP_THRESHOLD = 32 * 1024 * 1024;  // glibc's ceiling for its adaptive threshold
    mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
    mallopt(M_TRIM_THRESHOLD, 2 * MMAP_THRESHOLD);
}

}  // namespace quillon::lib
