// SPDX-License-Identifier: Apache-2.0
#include "core/frame_reader.hpp"

#include <fmt/format.h>

namespace tidewhirl {

// Assembles a header's bytes into a length, lowest byte first, so 00 01 00 00 gives 256, and turns
// a length over the limit into an error.
std::uint32_t frame_length(const std::array<unsigned char, 4>& header) noexcept {
    return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
           static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

std::optional<Error> check_frame_length(std::uint32_t length) {
    // A length equal to the limit is still accepted.
    if (length <= MAX_FRAME_BYTES) return std::nullopt;
    return Error(fmt::format("frame {} bytes exceeds MAX_FRAME_BYTES={}", length, MAX_FRAME_BYTES));
}

}  // namespace tidewhirl
