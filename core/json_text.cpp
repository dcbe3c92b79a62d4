#include "core/json_text.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace tidewhirl::json {

namespace {

inline bool needs_escape(unsigned char c) noexcept {
    return c < 0x20 || c == '"' || c == '\\';
}

// First byte in [p, end) that needs escaping, or end.
const char* find_escape(const char* p, const char* end) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            if (const std::uint64_t m = escape_mask(v)) {
                return p + (std::countr_zero(m) >> 3);
            }
            p += 8;
        }
    }
    while (p != end && !needs_escape(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p;
}

void append_escape_of(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '"': out.append("\\\"", 2); return;
        case '\\': out.append("\\\\", 2); return;
        case '\b': out.append("\\b", 2); return;
        case '\t': out.append("\\t", 2); return;
        case '\n': out.append("\\n", 2); return;
        case '\f': out.append("\\f", 2); return;
        case '\r': out.append("\\r", 2); return;
        default: {
            const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(u, 6);
        }
    }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    for (;;) {
        const char* hit = find_escape(p, end);
        out.append(p, static_cast<std::size_t>(hit - p));
        if (hit == end) {
            return;
        }
        append_escape_of(out, static_cast<unsigned char>(*hit));
        p = hit + 1;
    }
}

bool needs_no_escape(std::string_view text) noexcept {
    return find_escape(text.data(), text.data() + text.size()) == text.data() + text.size();
}

char* format_double(double value, char* out) noexcept {
    // Shortest round-trip digits in scientific form, "-D.DDDe+XX", then laid
    // out again: value = 0.DIGITS x 10^k with k = XX + 1.
    char sci[max_double_chars];
    const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* p = sci;
    const char* const end = res.ptr;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    char digits[20];
    int n = 0;
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') {
            digits[n++] = *p;
        }
    }
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
    const int k = exp10 + 1;

    if (k > 0 && k <= 16) {
        if (n <= k) {
            std::memcpy(out, digits, static_cast<std::size_t>(n));
            out += n;
            std::memset(out, '0', static_cast<std::size_t>(k - n));
            out += k - n;
            *out++ = '.';
            *out++ = '0';
        } else {
            std::memcpy(out, digits, static_cast<std::size_t>(k));
            out += k;
            *out++ = '.';
            std::memcpy(out, digits + k, static_cast<std::size_t>(n - k));
            out += n - k;
        }
        return out;
    }
    if (k > -5 && k <= 0) {
        *out++ = '0';
        *out++ = '.';
        std::memset(out, '0', static_cast<std::size_t>(-k));
        out += -k;
        std::memcpy(out, digits, static_cast<std::size_t>(n));
        return out + n;
    }
    *out++ = digits[0];
    if (n > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, static_cast<std::size_t>(n - 1));
        out += n - 1;
    }
    *out++ = 'e';
    return std::to_chars(out, out + 8, k - 1).ptr;
}

}  // namespace tidewhirl::json
