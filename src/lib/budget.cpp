/*
 * Keeps the books for memory handed out to the parts of a job. A share reserves its room in the
 * budget's given_ when it is constructed, moves held_ up and down inside that room, and gives both
 * back in its destructor. The budget's counters change only under its mutex. For each share held_
 * <= room_ <= limit_ holds, which keeps the unsigned subtractions from wrapping.
 */
#include "lib/budget.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillon::lib {

namespace {

std::string amount(std::size_t bytes) {
    if (bytes < (1 << 20)) return std::to_string(bytes) + " bytes";
    return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

}  // namespace

MemoryBudget::MemoryBudget(std::size_t limit, std::string name, std::string parts, std::size_t part_limit)
    : limit_(limit), part_limit_(std::min(part_limit, limit)), name_(std::move(name)), parts_(std::move(parts)) {}

std::size_t MemoryBudget::room() const {
    std::lock_guard lock(mutex_);
    return limit_ - given_;
}

std::size_t MemoryBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t MemoryBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

std::string MemoryBudget::spent(std::string_view subject) const {
    std::lock_guard lock(mutex_);
    return spent_locked(subject, nullptr);
}

std::string MemoryBudget::spent_locked(std::string_view subject, const MemoryShare* asking) const {
    // What the others hold: the part refused is not one of them.
    const bool counted = asking && asking->held_ > 0;
    return fmt::format("{} not loaded: {} is spent, {} held for {} of its {}", subject, name_,
                       amount(held_ - (asking ? asking->held_ : 0)), holders_ - (counted ? 1 : 0), parts_);
}

MemoryShare::MemoryShare(MemoryBudget& whole, std::size_t limit, std::string subject, std::string own_limit,
                         std::size_t room)
    : whole_(whole), limit_(limit), subject_(std::move(subject)), own_limit_(std::move(own_limit)) {
    std::lock_guard lock(whole_.mutex_);
    // With a limit of 1024 MiB, 900 given and a share limit of 256, the room is 124 MiB. Measuring
    // and reserving under one lock keeps two new shares from taking the same bytes.
    room_ = std::min({limit_, room, whole_.limit_ - whole_.given_});
    whole_.given_ += room_;
}

MemoryShare::~MemoryShare() {
    std::lock_guard lock(whole_.mutex_);
    whole_.given_ -= room_;
    whole_.held_ -= held_;
    if (held_ > 0) --whole_.holders_;
}

void MemoryShare::charge(std::size_t bytes, std::string_view what) {
    // Subtracting instead of adding keeps a huge request from wrapping around and passing the
    // test.
    if (bytes > limit_ - held_) {
        const std::string total = bytes > SIZE_MAX - held_ ? "more than " + std::to_string(SIZE_MAX)
                                                           : std::to_string(held_ + bytes);
        throw MemoryBudgetError(fmt::format("{} exceeds {}: {} would take it to {} bytes", subject_, own_limit_, what,
                                            total),
                                false);
    }
    std::lock_guard lock(whole_.mutex_);
    if (bytes > room_ - held_) {
        // spent() would lock the non-recursive mutex a second time, hence spent_locked. Nothing
        // has been counted yet, so a refusal leaves the books unchanged.
        throw MemoryBudgetError(fmt::format("{}, and {} would need {} bytes more", whole_.spent_locked(subject_, this),
                                            what, bytes),
                                true);
    }
    if (held_ == 0 && bytes > 0) ++whole_.holders_;
    held_ += bytes;
    whole_.held_ += bytes;
    whole_.peak_ = std::max(whole_.peak_, whole_.held_);
}

void MemoryShare::settle(std::size_t held) {
    // Past this test held_ is above zero, so this share is counted in holders_ and may be taken
    // out when it drops to 0.
    if (held >= held_) return;
    std::lock_guard lock(whole_.mutex_);
    whole_.held_ -= held_ - held;
    if (held == 0) --whole_.holders_;
    held_ = held;
}

void MemoryShare::keep() {
    std::lock_guard lock(whole_.mutex_);
    // From here on a charge fits only into bytes that settle has freed.
    whole_.given_ -= room_ - held_;
    room_ = held_;
}

}  // namespace quillon::lib
