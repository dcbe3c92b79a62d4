// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Pieces of the output form shared by the encoder and the decoder (which
// writes `record` values and error texts in the same form).
namespace tidewhirl::json {

namespace detail {

inline constexpr std::uint64_t ones = 0x0101010101010101ULL;
inline constexpr std::uint64_t highs = 0x8080808080808080ULL;

// Bit 7 set in each byte of `v` that is '"', '\\' or below 0x20. Only the
// lowest set bit is exact (borrows may flag bytes above a true hit), which is
// all a scan for the first such byte needs.
inline std::uint64_t escape_mask(std::uint64_t v) noexcept {
    const std::uint64_t q = v ^ (ones * '"');
    const std::uint64_t b = v ^ (ones * '\\');
    const std::uint64_t lt = (v - ones * 0x20) & ~v;
    const std::uint64_t hq = (q - ones) & ~q;
    const std::uint64_t hb = (b - ones) & ~b;
    return (lt | hq | hb) & highs;
}

inline bool needs_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

// Scans in blocks of 16 (SSE2) and 8 (SWAR) bytes, then byte by byte.
// `non_ascii` adds bytes >= 0x80 to the bytes looked for.
template <bool non_ascii>
inline const char* find_special(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed compare: bytes >= 0x80 count as below 0x20 too.
        const __m128i low = _mm_cmplt_epi8(v, space);
        const __m128i qb = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(qb, low)));
        if constexpr (!non_ascii) {
            mask &= ~static_cast<unsigned>(_mm_movemask_epi8(v));
        }
        if (mask != 0) {
            return p + std::countr_zero(mask);
        }
        p += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            const std::uint64_t m = escape_mask(v) | (non_ascii ? (v & highs) : 0);
            if (m != 0) {
                return p + (std::countr_zero(m) >> 3);
            }
            p += 8;
        }
    }
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (needs_escape(c) || (non_ascii && c >= 0x80)) {
            break;
        }
    }
    return p;
}

}  // namespace detail

// First byte in [p, end) that needs escaping in the output form ('"', '\\',
// or below 0x20), or end.
inline const char* find_escape(const char* p, const char* end) noexcept { return detail::find_special<false>(p, end); }

// First byte in [p, end) that ends a plain run inside a JSON string literal:
// '"', '\\', below 0x20, or a non-ASCII byte; or end.
inline const char* find_string_special(const char* p, const char* end) noexcept {
    return detail::find_special<true>(p, end);
}

// Longest text format_double can produce ("-2.2250738585072014e-308").
inline constexpr std::size_t max_double_chars = 32;

// Shortest text that reads back as `value`, always with a '.' or an 'e':
// 1.5, 100.0, 1e16, 0.00001, 1e-6, -0.0. Writes at most max_double_chars
// bytes at `out` and returns the end. `value` must be finite.
char* format_double(double value, char* out) noexcept;

// Writes the escape of c, which is '"', '\\' or below 0x20 (at most 6
// bytes), and returns the end.
char* write_escape(unsigned char c, char* out) noexcept;

// The output form in two passes, for writers that size their buffer first.
// Length of `text` once escaped in the output form, quotes excluded.
std::size_t escaped_length(std::string_view text) noexcept;

// Writes `text` escaped (no quotes) at `out`, which has room for
// escaped_length(text) bytes, and returns the end.
char* write_escaped(std::string_view text, char* out) noexcept;

// How append_escaped writes a string. Every style escapes '"' and '\\' and
// writes \n, \r and \t; the rest differs by caller.
struct EscapeStyle {
    enum class Controls : std::uint8_t {
        // JSON: \b and \f too, other control characters as \u001f; DEL
        // unchanged.
        json,
        // Message text: other control characters and DEL as \u{1f}.
        braced,
    };
    Controls controls = Controls::json;
    // NUL as \0 (braced only), which reads better in a log line.
    bool nul_as_zero = false;
    // Each byte outside a well-formed UTF-8 sequence becomes U+FFFD, so that
    // the result is valid JSON whatever the input; otherwise bytes of 0x80
    // and above are copied unchanged.
    bool replace_invalid_utf8 = false;
};

// The output form: subscribers' events and the decoder's error texts.
inline constexpr EscapeStyle output_form{};

// Appends `text` escaped in `style`, without surrounding quotes.
void append_escaped(std::string& out, std::string_view text, EscapeStyle style = output_form);

}  // namespace tidewhirl::json
