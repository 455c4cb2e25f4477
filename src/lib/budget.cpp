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

MemoryBudget::MemoryBudget(std::size_t limit, std::string name, std::string parts)
    : limit_(limit), name_(std::move(name)), parts_(std::move(parts)) {}

std::size_t MemoryBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t MemoryBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

void MemoryBudget::enter(bool alone) {
    std::unique_lock lock(mutex_);
    if (alone) {
        ++queued_alone_;
        changed_.wait(lock, [&] { return building_ == 0 && !alone_; });
        --queued_alone_;
        alone_ = true;
    } else {
        // Parts waiting to be built alone go first, or new parts could keep them waiting.
        changed_.wait(lock, [&] { return queued_alone_ == 0 && !alone_; });
    }
    ++building_;
}

void MemoryBudget::acquire(MemoryShare& share, std::size_t bytes, std::string_view what) {
    std::lock_guard lock(mutex_);
    if (bytes > limit_ - held_) {
        // Others may give back what they are building: this part is built again alone.
        if (building_ > 1) throw MemoryShareRetry();
        throw MemoryBudgetError(fmt::format("{} not loaded: {} is spent, {} held for {} of its {}, and {} would "
                                            "need {} bytes more",
                                            share.subject_, name_, amount(held_), holders_, parts_, what, bytes),
                                true);
    }
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    if (share.held_ == 0 && bytes > 0) ++holders_;
    share.held_ += bytes;
}

void MemoryBudget::release(MemoryShare& share, std::size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    held_ -= bytes;
    share.held_ -= bytes;
    if (share.held_ == 0) --holders_;
}

void MemoryBudget::leave(bool alone) {
    {
        std::lock_guard lock(mutex_);
        --building_;
        if (alone) alone_ = false;
    }
    changed_.notify_all();
}

MemoryShare::MemoryShare(MemoryBudget& whole, std::size_t limit, std::string subject, std::string own_limit,
                         bool alone)
    : whole_(whole), limit_(limit), subject_(std::move(subject)), own_limit_(std::move(own_limit)), alone_(alone) {
    whole_.enter(alone_);
}

MemoryShare::~MemoryShare() {
    if (!building_) return;
    whole_.release(*this, held_);
    whole_.leave(alone_);
}

void MemoryShare::charge(std::size_t bytes, std::string_view what) {
    if (bytes > limit_ - held_) {
        const std::string total = bytes > SIZE_MAX - held_ ? "more than " + std::to_string(SIZE_MAX)
                                                           : std::to_string(held_ + bytes);
        throw MemoryBudgetError(fmt::format("{} exceeds {}: {} would take it to {} bytes", subject_, own_limit_, what,
                                            total),
                                false);
    }
    whole_.acquire(*this, bytes, what);
}

void MemoryShare::settle(std::size_t held) {
    if (held < held_) whole_.release(*this, held_ - held);
}

void MemoryShare::keep() {
    if (!building_) return;
    building_ = false;
    whole_.leave(alone_);
}

}  // namespace quillon::lib
