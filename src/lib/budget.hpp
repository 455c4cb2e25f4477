#pragma once
// Memory budgets for a job whose parts are built on several threads (the symbols of a local
// load). Each part is given room in the budget when it starts: its own limit when the budget
// has that much left, else what is left. It charges the bytes it is about to allocate against
// that room and gives them back once they are freed:
//
//     MemoryBudget run(1 << 30, "the memory budget of a local load (1024 MiB)", "symbols");
//     MemoryShare part(run, 256 << 20, "Local snapshot f.parquet", "the limit of one snapshot (256 MiB)");
//     part.charge(file_size, "its file");   // before reading it
//     ...                                    // build the table, free the file
//     part.settle(table_bytes);              // holds the table alone now
//     part.keep();                           // built: its room shrinks to what it holds
//
// A part never meets another part's charges: it is refused (MemoryBudgetError) only past its
// own limit, or past the room it was given, which is smaller only when the budget had less
// left. The caller decides when a part may start (room() tells what is left), so which parts
// fit depends on the order it starts them in, never on thread timing.
#include <cstddef>
#include <cstdint>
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

class MemoryShare;

class MemoryBudget {
public:
    // `name` says which budget a refusal met; `parts` names the job's parts in the plural;
    // `part_limit` is the most one part may take (no more than `limit`).
    MemoryBudget(std::size_t limit, std::string name, std::string parts, std::size_t part_limit = SIZE_MAX);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::size_t limit() const { return limit_; }
    std::size_t part_limit() const { return part_limit_; }
    const std::string& name() const { return name_; }
    // What is not given to any part as room.
    std::size_t room() const;
    // What the parts hold now, and the most they held at one time.
    std::size_t held() const;
    std::size_t peak() const;
    // The refusal of a part that was given no room at all ("SUBJECT not loaded: NAME is
    // spent, X held for N of its PARTS").
    std::string spent(std::string_view subject) const;

private:
    friend class MemoryShare;
    std::string spent_locked(std::string_view subject, const MemoryShare* asking) const;

    const std::size_t limit_;
    const std::size_t part_limit_;
    const std::string name_;
    const std::string parts_;
    mutable std::mutex mutex_;
    std::size_t given_ = 0;   // room given to parts
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
    std::size_t holders_ = 0;  // parts holding any bytes
};

// One part's share of a budget. Made and dropped on one thread, charged from one thread at a
// time. Dropped, it gives back its room and all it holds: a part that failed has freed what
// it built by then, and a kept part is dropped once its bytes are freed.
class MemoryShare {
public:
    // `subject` opens a refusal ("Local snapshot f.parquet"); `own_limit` names the part's
    // limit in it. The room is the smallest of `limit`, `room` and what `whole` has left.
    MemoryShare(MemoryBudget& whole, std::size_t limit, std::string subject, std::string own_limit,
                std::size_t room = SIZE_MAX);
    ~MemoryShare();
    MemoryShare(const MemoryShare&) = delete;
    MemoryShare& operator=(const MemoryShare&) = delete;

    // Counts `bytes` about to be held for `what` ("its 768 rows as mappings"); throws
    // MemoryBudgetError, counting nothing, when they pass the part's limit or its room.
    void charge(std::size_t bytes, std::string_view what);
    // What was freed: the share holds `held` bytes now (no more than it holds).
    void settle(std::size_t held);
    // The part is built: its room shrinks to what it holds, the rest goes back to the whole.
    void keep();

    std::size_t held() const { return held_; }
    std::size_t limit() const { return limit_; }
    std::size_t room() const { return room_; }

private:
    friend class MemoryBudget;
    MemoryBudget& whole_;
    const std::size_t limit_;
    const std::string subject_;
    const std::string own_limit_;
    std::size_t room_ = 0;
    std::size_t held_ = 0;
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
