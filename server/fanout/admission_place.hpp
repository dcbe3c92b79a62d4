// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace tidewhirl {

// One admitted subscriber's place under max_subscribers. Move-only; the
// place is given back when the token is destroyed or by give_back(), so an
// upgrade that fails on any path frees what it took. A default-constructed
// token holds no place.
class AdmissionPlace {
public:
    AdmissionPlace() = default;
    AdmissionPlace(AdmissionPlace&& other) noexcept = default;
    AdmissionPlace& operator=(AdmissionPlace&& other) noexcept;
    AdmissionPlace(const AdmissionPlace&) = delete;
    AdmissionPlace& operator=(const AdmissionPlace&) = delete;
    ~AdmissionPlace() { give_back(); }

    // Frees the place now; later calls, and the destructor, do nothing.
    void give_back() noexcept;

private:
    friend class AdmissionPlaces;
    explicit AdmissionPlace(std::shared_ptr<std::atomic<std::uint64_t>> taken) : taken_(std::move(taken)) {}

    // Shared with the AdmissionPlaces that issued it, so a token may outlive it.
    std::shared_ptr<std::atomic<std::uint64_t>> taken_;
};

// The count of places taken by admitted upgrades, against a fixed limit.
// Taking is one compare-and-swap loop, so concurrent upgrades never take
// more than `limit` places between them.
class AdmissionPlaces {
public:
    explicit AdmissionPlaces(std::uint64_t limit);

    // A place, or nothing when all `limit` places are taken.
    std::optional<AdmissionPlace> try_take() const;
    std::uint64_t taken() const noexcept { return taken_->load(std::memory_order_relaxed); }
    std::uint64_t limit() const noexcept { return limit_; }

private:
    std::uint64_t limit_;
    std::shared_ptr<std::atomic<std::uint64_t>> taken_;
};

}  // namespace tidewhirl
