// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace tidewhirl {

// The value of one hex digit, either case, or -1 for any other byte.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace tidewhirl
