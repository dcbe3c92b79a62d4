#include "core/utf8.hpp"

namespace tidewhirl::utf8 {

namespace {

// Length of the valid sequence starting at s[i], or 0 when the bytes there
// do not start a valid sequence. `maximal` receives the length of the
// maximal prefix of a valid sequence (at least 1) for replacement.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& maximal) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    maximal = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char b = byte(i + k);
        if (b < lo || b > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
        maximal = k + 1;
    }
    return need + 1;
}

}  // namespace

bool is_valid(std::string_view bytes) noexcept {
    std::size_t maximal = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = valid_sequence(bytes, i, maximal);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string replace_invalid(std::string_view bytes) {
    if (is_valid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t maximal = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = valid_sequence(bytes, i, maximal);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            i += maximal;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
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
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    return {decode_first(text.substr(start)).first, text.size() - start};
}

}  // namespace tidewhirl::utf8
