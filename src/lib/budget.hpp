#pragma once
// Memory budgets for a job whose parts are built on several threads (the symbols of a local
// load). A part charges the bytes it is about to allocate and gives them back once they are
// freed, so the budget counts what is held at one time, never more than its limit:
//
//     MemoryBudget run(1 << 30, "the memory budget of a local load (1024 MiB)", "symbols");
//     MemoryShare part(run, 256 << 20, "Local snapshot f.parquet", "the limit of one snapshot (256 MiB)");
//     part.charge(file_size, "its file");   // before reading it
//     ...                                    // build the table, free the file
//     part.settle(table_bytes);              // holds the table alone now
//     part.keep();                           // built: its bytes stay charged to the run
//
// A part that would pass its own limit is refused at once (MemoryBudgetError). One that does
// not fit in what the run has left while other parts are being built throws
// MemoryShareRetry: the caller drops what it built and builds the part again with a share
// made `alone`, which waits until no other part is being built and keeps new ones out
// meanwhile. Only a part that does not fit alone is refused as the run's budget being spent,
// so which parts fit does not depend on thread timing.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/errors.hpp"

namespace quillon::lib {

// A charge refused: the part alone past its limit, or the job's budget spent.
struct MemoryBudgetError : ValueError {
    MemoryBudgetError(const std::string& message, bool whole_spent) : ValueError(message), whole_spent(whole_spent) {}
    bool whole_spent;
};

// A charge that does not fit while other parts are being built: build the part again alone.
struct MemoryShareRetry : std::exception {
    const char* what() const noexcept override { return "no room while other parts are built; build it alone"; }
};

class MemoryShare;

class MemoryBudget {
public:
    // `name` says which budget a refusal met; `parts` names the job's parts in the plural.
    MemoryBudget(std::size_t limit, std::string name, std::string parts);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::size_t limit() const { return limit_; }
    const std::string& name() const { return name_; }
    std::size_t held() const;
    // The most it held at one time.
    std::size_t peak() const;

private:
    friend class MemoryShare;
    void enter(bool alone);
    void acquire(MemoryShare& share, std::size_t bytes, std::string_view what);
    void release(MemoryShare& share, std::size_t bytes);
    void leave(bool alone);

    const std::size_t limit_;
    const std::string name_;
    const std::string parts_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
    std::size_t holders_ = 0;      // parts holding any bytes
    std::size_t building_ = 0;     // parts not yet kept or dropped
    std::size_t queued_alone_ = 0;  // parts waiting to be built alone
    bool alone_ = false;           // a part is being built alone
};

// One part's share of a budget, used from one thread. Dropped without keep(), it gives back
// all it holds: a part that failed has freed what it built by then.
class MemoryShare {
public:
    // `subject` opens a refusal ("Local snapshot f.parquet"); `own_limit` names the part's
    // limit in it. An `alone` share waits until no other part is being built.
    MemoryShare(MemoryBudget& whole, std::size_t limit, std::string subject, std::string own_limit,
                bool alone = false);
    ~MemoryShare();
    MemoryShare(const MemoryShare&) = delete;
    MemoryShare& operator=(const MemoryShare&) = delete;

    // Counts `bytes` about to be held for `what` ("its 768 rows as mappings"); throws
    // MemoryBudgetError or MemoryShareRetry, counting nothing, when they do not fit.
    void charge(std::size_t bytes, std::string_view what);
    // What was freed: the share holds `held` bytes now (no more than it holds).
    void settle(std::size_t held);
    // The part is built: what it holds stays charged to the whole, and it no longer gives
    // anything back.
    void keep();

    std::size_t held() const { return held_; }
    std::size_t limit() const { return limit_; }

private:
    friend class MemoryBudget;
    MemoryBudget& whole_;
    const std::size_t limit_;
    const std::string subject_;
    const std::string own_limit_;
    std::size_t held_ = 0;
    const bool alone_;
    bool building_ = true;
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
