// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

namespace tidewhirl {

// Gives freed memory back to the system after subscribers leave. What a
// burst of large subscriptions freed lies scattered between blocks still in
// use, where the allocator never returns it by itself; a trim does, at a
// cost that grows with the heap, so it is done at quiet moments only and
// only once enough has been freed to matter.
class MemoryReturn {
public:
    // Subscribers gone since the last trim after which one is worth it.
    static constexpr std::size_t DEPARTURES_WORTH_A_TRIM = 64;

    void note_departure() noexcept { ++departures_; }

    // Trims when many left since the last trim, or when `idle` (nothing
    // left to serve) and any did.
    void at_quiet_moment(bool idle) noexcept;

private:
    std::size_t departures_ = 0;
};

}  // namespace tidewhirl
