// SPDX-License-Identifier: Apache-2.0
#include "core/utf8.hpp"

namespace tidewhirl::utf8 {

// Checks, repairs and decodes UTF-8 text. The check and the repair both step by the same sequence
// rule from the header, so they agree on what is malformed, and the repair runs the check first to
// copy well-formed input whole. The two decoders check no byte patterns and need non-empty, valid
// text.
std::size_t valid_prefix_length(std::string_view bytes) noexcept {
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    for (const char* p = begin; p != end;) {
        const std::size_t n = sequence_length(p, end);
        if (n == 0) return static_cast<std::size_t>(p - begin);
        p += n;
    }
    return bytes.size();
}

std::string replace_invalid(std::string_view bytes) {
    if (is_valid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    const char* const end = bytes.data() + bytes.size();
    for (const char* p = bytes.data(); p != end;) {
        const Sequence seq = read_sequence(p, end);
        if (seq.length == 0) {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(p, seq.length);
        }
        // A bad sequence still has a prefix of at least 1, so the loop moves on; E2 82 followed by
        // 'A' gives one U+FFFD, then 'A'.
        p += seq.prefix;
    }
    return out;
}

std::pair<char32_t, std::size_t> decode_first(std::string_view text) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[k])); };
    const char32_t b0 = b(0);
    if (b0 < 0x80 || text.size() < 2) return {b0, 1};
    if (b0 < 0xE0) return {(b0 & 0x1F) << 6 | (b(1) & 0x3F), 2};
    if (b0 < 0xF0 && text.size() >= 3) return {(b0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
    if (text.size() >= 4) return {(b0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F), 4};
    return {b0, 1};
}

std::pair<char32_t, std::size_t> decode_last(std::string_view text) noexcept {
    // Steps back over at most three continuation bytes to the lead byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    return {decode_first(text.substr(start)).first, text.size() - start};
}

}  // namespace tidewhirl::utf8
