// SPDX-License-Identifier: Apache-2.0
#include "server/fanout/admission_place.hpp"

namespace tidewhirl {

// Counts admitted places in one shared atomic: try_take() raises it while below the limit, and a
// token lowers it once, when given back, overwritten or destroyed.
AdmissionPlace& AdmissionPlace::operator=(AdmissionPlace&& other) noexcept {
    if (this != &other) {
        give_back();
        taken_ = std::move(other.taken_);
    }
    return *this;
}

void AdmissionPlace::give_back() noexcept {
    if (!taken_) return;
    taken_->fetch_sub(1, std::memory_order_acq_rel);
    // An empty pointer marks the place as returned, so a second call cannot subtract again.
    taken_.reset();
}

AdmissionPlaces::AdmissionPlaces(std::uint64_t limit)
    : limit_(limit), taken_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::optional<AdmissionPlace> AdmissionPlaces::try_take() const {
    std::uint64_t taken = taken_->load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads `taken`, so the limit is checked against the fresh count.
        if (taken >= limit_) return std::nullopt;
    } while (!taken_->compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    return AdmissionPlace(taken_);
}

}  // namespace tidewhirl
