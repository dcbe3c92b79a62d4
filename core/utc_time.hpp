// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>

namespace tidewhirl {

// Length of "2024-05-01T12:34:56".
inline constexpr std::size_t utc_seconds_chars = 19;

// Writes `time` as "YYYY-MM-DDTHH:MM:SS" (UTC, RFC 3339 without fraction or
// offset) at `out`, which has room for utc_seconds_chars bytes. Returns false,
// having written nothing, for a year outside 0 to 9999.
bool write_utc_seconds(std::chrono::sys_seconds time, char* out) noexcept;

}  // namespace tidewhirl
