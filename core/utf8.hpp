// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tidewhirl::utf8 {

// What the bytes at a position hold: `length` is the size of the well-formed
// sequence there (1 for ASCII), or 0 when it is malformed, overlong, a
// surrogate, above U+10FFFF or cut off; `prefix` is how many bytes at least
// begin a well-formed sequence (1 or more), the span one U+FFFD replaces.
struct Sequence {
    std::uint8_t length;
    std::uint8_t prefix;
};

// The one place that decides what well-formed UTF-8 is (RFC 3629). Inline:
// the JSON reader calls it for every non-ASCII character it scans.
inline Sequence read_sequence(const char* p, const char* end) noexcept {
    const auto b0 = static_cast<unsigned char>(*p);
    if (b0 < 0x80) return {1, 1};
    std::uint8_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1};
    }
    for (std::uint8_t k = 1; k <= need; ++k) {
        if (end - p <= k) return {0, k};
        const auto b = static_cast<unsigned char>(p[k]);
        if (b < lo || b > hi) return {0, k};
        lo = 0x80;
        hi = 0xBF;
    }
    return {static_cast<std::uint8_t>(need + 1), static_cast<std::uint8_t>(need + 1)};
}

// Length of the well-formed sequence at p (p < end), or 0.
inline std::size_t sequence_length(const char* p, const char* end) noexcept { return read_sequence(p, end).length; }

// Length of the longest well-formed prefix of `bytes`: the offset of the
// first bad sequence, or bytes.size().
std::size_t valid_prefix_length(std::string_view bytes) noexcept;

inline bool is_valid(std::string_view bytes) noexcept { return valid_prefix_length(bytes) == bytes.size(); }

// Replaces each maximal invalid subsequence with U+FFFD, as the WHATWG
// "UTF-8 decode" does.
std::string replace_invalid(std::string_view bytes);

// The first / last code point of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> decode_first(std::string_view text) noexcept;
std::pair<char32_t, std::size_t> decode_last(std::string_view text) noexcept;

}  // namespace tidewhirl::utf8
