#pragma once
// Heap settings for a process that builds and drops chain tables of a few megabytes again
// and again (every scan, every tool call).

namespace quillon::lib {

// Keeps up to 64 MB of freed heap for reuse and serves blocks up to 32 MB from the heap.
// By default glibc hands the freed top of the heap back to the kernel as soon as it passes
// 128 KB, so every table after the first is faulted in page by page again (about a third
// of building one). These are the values glibc's own adaptive thresholds settle at once a
// large block has been freed; fixing them at start-up makes that the case from the first table.
void keep_freed_heap();

}  // namespace quillon::lib
