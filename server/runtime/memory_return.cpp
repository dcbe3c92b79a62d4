// SPDX-License-Identifier: Apache-2.0
#include "server/runtime/memory_return.hpp"

#include <malloc.h>

namespace tidewhirl {

void MemoryReturn::at_quiet_moment(bool idle) noexcept {
    if (departures_ == 0 || (!idle && departures_ < DEPARTURES_WORTH_A_TRIM)) return;
    departures_ = 0;
    ::malloc_trim(0);
}

}  // namespace tidewhirl
