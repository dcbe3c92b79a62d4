// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace tidewhirl {

// Writes the `width` low decimal digits of v, zero-padded, at `out` and
// returns the end: the fixed-width fields of timestamps.
constexpr char* write_padded_decimal(std::uint64_t v, int width, char* out) noexcept {
    for (int i = width - 1; i >= 0; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
    return out + width;
}

}  // namespace tidewhirl
