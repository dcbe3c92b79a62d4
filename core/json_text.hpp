#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Pieces of the output form shared by the encoder and the decoder (which
// writes `record` values and error texts in the same form).
namespace tidewhirl::json {

inline constexpr std::uint64_t swar_ones = 0x0101010101010101ULL;
inline constexpr std::uint64_t swar_highs = 0x8080808080808080ULL;

// Bit 7 set in each byte of `v` that is '"', '\\' or below 0x20. Only the
// lowest set bit is exact (borrows may flag bytes above a true hit), which is
// all a scanner looking for the first such byte needs.
inline std::uint64_t escape_mask(std::uint64_t v) noexcept {
    const std::uint64_t q = v ^ (swar_ones * '"');
    const std::uint64_t b = v ^ (swar_ones * '\\');
    const std::uint64_t lt = (v - swar_ones * 0x20) & ~v;
    const std::uint64_t hq = (q - swar_ones) & ~q;
    const std::uint64_t hb = (b - swar_ones) & ~b;
    return (lt | hq | hb) & swar_highs;
}

// Longest text format_double can produce ("-2.2250738585072014e-308").
inline constexpr std::size_t max_double_chars = 32;

// Shortest text that reads back as `value`, always with a '.' or an 'e':
// 1.5, 100.0, 1e16, 0.00001, 1e-6, -0.0. Writes at most max_double_chars
// bytes at `out` and returns the end. `value` must be finite.
char* format_double(double value, char* out) noexcept;

// Appends `text` with '"', '\\' and control characters escaped; everything
// else (UTF-8, '/', DEL) is copied unchanged. No surrounding quotes.
void append_escaped(std::string& out, std::string_view text);

// True when `text` holds no byte that append_escaped would change.
bool needs_no_escape(std::string_view text) noexcept;

}  // namespace tidewhirl::json
