// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "core/event.hpp"

namespace tidewhirl {

// The subscribers' compact output form, UTF-8 JSON without a trailing newline.
std::string encode_event(const Event& event);

// Appends the output form to `out` (used by callers that frame the text).
void encode_event_to(const Event& event, std::string& out);

}  // namespace tidewhirl
