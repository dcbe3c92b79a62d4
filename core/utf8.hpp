#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tidewhirl::utf8 {

bool is_valid(std::string_view bytes) noexcept;

// Replaces each maximal invalid subsequence with U+FFFD, as the WHATWG
// "UTF-8 decode" does.
std::string replace_invalid(std::string_view bytes);

// The first / last code point of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> decode_first(std::string_view text) noexcept;
std::pair<char32_t, std::size_t> decode_last(std::string_view text) noexcept;

}  // namespace tidewhirl::utf8
