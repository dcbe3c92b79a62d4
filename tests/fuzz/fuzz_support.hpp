// SPDX-License-Identifier: Apache-2.0
#pragma once

// Checks shared by the fuzz targets. A failed check prints what differed and
// aborts, which libFuzzer reports as a crash with the input saved.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tidewhirl::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view first = {}, std::string_view second = {}) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!first.empty()) std::fprintf(stderr, "  first:  %.*s\n", static_cast<int>(first.size()), first.data());
    if (!second.empty()) std::fprintf(stderr, "  second: %.*s\n", static_cast<int>(second.size()), second.data());
    std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view first = {}, std::string_view second = {}) {
    if (!ok) fail(what, first, second);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Strict UTF-8 (RFC 3629): no overlongs, no surrogates, nothing above
// U+10FFFF. Written independently of the project's validators on purpose.
inline bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        if (byte(i + 1) < low || byte(i + 1) > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if ((byte(i + k) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

}  // namespace tidewhirl::fuzz
