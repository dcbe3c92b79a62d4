// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tidewhirl {

inline constexpr int COMPRESSION_LEVEL = 3;

// The event dictionary compiled into the program, or nothing in a build
// without it. Decided at build time.
std::optional<std::span<const unsigned char>> event_dictionary() noexcept;

bool dict_available() noexcept;

// One complete, independent zstd frame of `json` made with the event
// dictionary at level 3: the dictionary ID in the header, no checksum, no
// content size. The same input always gives the same bytes.
Result<std::string> compress_event(std::string_view json);

}  // namespace tidewhirl
