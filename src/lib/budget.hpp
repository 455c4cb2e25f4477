#pragma once
// A memory budget for one job whose parts are built on several threads (the files of a
// local load): each part charges the bytes it is about to allocate, and the first charge
// that would pass the limit is refused, so that part fails before it holds more.
#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

namespace quillon::lib {

class MemoryBudget {
public:
    // `name` says which budget a refusal met, e.g. "the memory budget of a local load (256 MiB)".
    MemoryBudget(std::size_t limit, std::string name) : limit_(limit), name_(std::move(name)) {}
    // A share of `whole` for one part of its job: what it charges is charged to the whole,
    // and give_back() returns it, for a part that failed and freed what it had built.
    explicit MemoryBudget(MemoryBudget& whole) : limit_(whole.limit_), name_(whole.name_), whole_(&whole) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Counts bytes about to be held; false, counting nothing, when they do not fit. Bytes
    // once charged stay charged: what a job built and freed again counts as well.
    bool try_charge(std::size_t bytes) {
        if (whole_) {
            if (!whole_->try_charge(bytes)) return false;
            charged_.fetch_add(bytes, std::memory_order_relaxed);
            return true;
        }
        std::size_t now = charged_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ - now) return false;
        } while (!charged_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
        return true;
    }
    // A share: returns all it charged to the whole. Only once what it paid for is freed.
    void give_back() {
        if (whole_) whole_->release(charged_.exchange(0, std::memory_order_relaxed));
    }
    std::size_t limit() const { return limit_; }
    std::size_t charged() const { return charged_.load(std::memory_order_relaxed); }
    const std::string& name() const { return name_; }

private:
    void release(std::size_t bytes) {
        charged_.fetch_sub(bytes, std::memory_order_relaxed);
        if (whole_) whole_->release(bytes);
    }

    const std::size_t limit_;
    const std::string name_;
    MemoryBudget* const whole_ = nullptr;
    std::atomic<std::size_t> charged_{0};
};

// The heap bytes malloc takes for a block of n bytes (glibc on 64 bits: an 8-byte header,
// 16-byte steps, 32 bytes at least).
constexpr std::size_t heap_block_bytes(std::size_t n) {
    if (n == 0) return 0;
    if (n > (std::size_t{1} << 62)) return n;  // no such block is ever granted
    const std::size_t chunk = (n + 8 + 15) & ~std::size_t{15};
    return chunk < 32 ? 32 : chunk;
}

// The heap bytes of a std::string of `length` characters: none while it fits inside the
// string itself (libstdc++ keeps up to 15 there).
constexpr std::size_t text_heap_bytes(std::size_t length) { return length > 15 ? heap_block_bytes(length + 1) : 0; }

}  // namespace quillon::lib
