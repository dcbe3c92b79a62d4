// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/event.hpp"

namespace tidewhirl {

// Reads one frame body in the translator's input form. A refusal is one line
// of text: "{message} at line {line} column {column}".
Result<Event> decode_event(std::string_view body);

}  // namespace tidewhirl
