// SPDX-License-Identifier: Apache-2.0
#include "server/runtime/memory_return.hpp"

#include <malloc.h>

namespace tidewhirl {

namespace {

// Address and thread sanitizers replace malloc with their own allocator, and
// glibc's heap, never used, is not in a state a trim can walk: it faults.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool HEAP_IS_GLIBCS = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool HEAP_IS_GLIBCS = false;
#else
constexpr bool HEAP_IS_GLIBCS = true;
#endif
#else
constexpr bool HEAP_IS_GLIBCS = true;
#endif

}  // namespace

void MemoryReturn::at_quiet_moment(bool idle) noexcept {
    if (departures_ == 0 || (!idle && departures_ < DEPARTURES_WORTH_A_TRIM)) return;
    departures_ = 0;
    if constexpr (HEAP_IS_GLIBCS) ::malloc_trim(0);
}

}  // namespace tidewhirl
