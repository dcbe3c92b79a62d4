#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/event.hpp"

namespace tidewhirl {

// One line of text: "{message} at line {line} column {column}".
struct DecodeError {
    std::string text;
};

// Reads one frame body in the translator's input form.
std::expected<Event, DecodeError> decode_event(std::string_view body);

}  // namespace tidewhirl
