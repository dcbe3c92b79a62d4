// SPDX-License-Identifier: Apache-2.0
#include "core/json_text.hpp"

#include <charconv>
#include <cstring>

#include "core/utf8.hpp"

namespace tidewhirl::json {

// Turns text into escaped string contents and doubles into short decimal text. The escapers share
// one loop: find the next byte that can't be copied as it is, copy the run before it in one go,
// write that byte's escape and carry on after it. The functions taking an out pointer do no bounds
// checks and return the new end, so the caller must provide the room first; escaped_length gives
// the exact size write_escaped needs. append_escaped grows its string instead and adds a braced
// style and UTF-8 replacement.
char* write_escape(unsigned char c, char* out) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    *out++ = '\\';
    switch (c) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '\b': *out++ = 'b'; break;
        case '\t': *out++ = 't'; break;
        case '\n': *out++ = 'n'; break;
        case '\f': *out++ = 'f'; break;
        case '\r': *out++ = 'r'; break;
        default:
            std::memcpy(out, "u00", 3);
            out[3] = hex[c >> 4];
            out[4] = hex[c & 0xF];
            out += 5;
    }
    return out;
}

std::size_t escaped_length(std::string_view text) noexcept {
    const char* p = text.data();
    const char* const end = p + text.size();
    std::size_t n = text.size();
    while ((p = find_escape(p, end)) != end) {
        switch (*p++) {
            case '"':
            case '\\':
            case '\b':
            case '\t':
            case '\n':
            case '\f':
            case '\r': n += 1; break;
            default: n += 5; break;
        }
    }
    return n;
}

char* write_escaped(std::string_view text, char* out) noexcept {
    const char* p = text.data();
    const char* const end = p + text.size();
    for (;;) {
        const char* hit = find_escape(p, end);
        std::memcpy(out, p, static_cast<std::size_t>(hit - p));
        out += hit - p;
        if (hit == end) {
            return out;
        }
        out = write_escape(static_cast<unsigned char>(*hit), out);
        p = hit + 1;
    }
}

namespace {

// First byte in [p, end) that `style` does not copy as it is, or end.
const char* find_special(const char* p, const char* end, EscapeStyle style) noexcept {
    if (style.controls == EscapeStyle::Controls::json) {
        return style.replace_invalid_utf8 ? find_string_special(p, end) : find_escape(p, end);
    }
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // Stopping at every byte from 0x80 up, valid or not, leaves the UTF-8 check to
        // append_escaped.
        if (detail::needs_escape(c) || c == 0x7F || (style.replace_invalid_utf8 && c >= 0x80)) break;
    }
    return p;
}

// Writes the braced escape of c, which is '"', '\\', DEL or below 0x20.
void append_braced_escape(std::string& out, unsigned char c, bool nul_as_zero) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    if (c == 0 && nul_as_zero) {
        out += "\\0";
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u{";
    if (c >= 0x10) out += hex[c >> 4];
    out += hex[c & 0xF];
    out += '}';
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, EscapeStyle style) {
    const char* p = text.data();
    const char* const end = p + text.size();
    for (;;) {
        const char* hit = find_special(p, end, style);
        out.append(p, static_cast<std::size_t>(hit - p));
        if (hit == end) {
            return;
        }
        const auto c = static_cast<unsigned char>(*hit);
        p = hit + 1;
        if (c >= 0x80) {
            // Only reached when invalid UTF-8 is replaced.
            const std::size_t n = utf8::sequence_length(hit, end);
            // p is already one past hit, so a bad byte yields one U+FFFD and scanning resumes at
            // the very next byte.
            if (n == 0) {
                out.append("\xEF\xBF\xBD");
            } else {
                out.append(hit, n);
                p = hit + n;
            }
        } else if (style.controls == EscapeStyle::Controls::braced) {
            append_braced_escape(out, c, style.nul_as_zero);
        } else {
            char buf[6];
            out.append(buf, write_escape(c, buf));
        }
    }
}

// Needs a finite value, since the parsing below relies on digits followed by an exponent. Zero
// gives the digit 0 with k = 1 and comes out as 0.0, keeping its sign.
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
    // Shortest round-trip output has at most 17 significant digits.
    char digits[20];
    int n = 0;
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') {
            digits[n++] = *p;
        }
    }
    int exp10 = 0;
    // from_chars accepts a minus sign but no plus, so a plus is stepped over.
    std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
    const int k = exp10 + 1;

    if (k > 0 && k <= 16) {
        // No digits are left for the fraction, so zeros fill up to the point and ".0" keeps the
        // text recognisable as a double: 1500 has digits 15 and k = 4, giving 1500.0.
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
    // Here -k zeros follow the point: 0.00012 has digits 12 and k = -3, giving 0.00012. The
    // smallest k allowed, -4, still writes 0.00001 in full.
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
    // k - 1 is the scientific exponent again, now without plus sign or padding: 1e16 and 1e-6, not
    // 1e+16 and 1e-06.
    return std::to_chars(out, out + 8, k - 1).ptr;
}

}  // namespace tidewhirl::json
