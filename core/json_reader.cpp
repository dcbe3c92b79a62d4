// SPDX-License-Identifier: Apache-2.0
#include "core/json_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>

#include <fmt/format.h>

#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace tidewhirl::json {

namespace {

// Parses JSON through a cursor that moves forward over the input, and either hands scalars to the
// caller, skips values, or rewrites them compactly with object keys sorted and repeated keys
// dropped. Scanning validates a token and records its raw range; the decoding and writing steps
// rely on that and check nothing again. A syntax error stores a position and a message and returns
// false, which callers pass straight up. Rewritten text gathers in out_, where an object may
// reorder the tail it has just written, so inner objects are finished before outer ones.
bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

// Value of four hex digits, or -1.
int hex4(const char* p) noexcept {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
        const int d = hex_digit_value(p[k]);
        // Four digits give at most 65535, so -1 cannot be mistaken for a value.
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// True when the 8 bytes of v (in memory order) are all ASCII digits.
bool eight_digits(std::uint64_t v) noexcept {
    // Adding 0x46 sets the top bit of a byte from 0x3A up, and subtracting 0x30 sets it for one
    // below 0x30. A carry or borrow into a neighbour can start only at a non-digit, and the lowest
    // non-digit already flags itself, so the test stays exact.
    return (((v + 0x4646464646464646ULL) | (v - 0x3030303030303030ULL)) & 0x8080808080808080ULL) == 0;
}

// Value of 8 ASCII digits loaded little-endian (first digit in the low byte).
std::uint64_t eight_digits_value(std::uint64_t v) noexcept {
    v -= 0x3030303030303030ULL;
    // Joins neighbouring digits, leaving a two-digit number in every other byte: "12345678" holds
    // 12, 34, 56 and 78 in bytes 0, 2, 4 and 6.
    v = v * 10 + (v >> 8);
    const std::uint64_t mask = 0x000000FF000000FFULL;
    const std::uint64_t mul1 = 100 + (1000000ULL << 32);
    const std::uint64_t mul2 = 1 + (10000ULL << 32);
    // Each product collects its weighted pairs in the upper 32 bits: 12 * 1000000 + 56 * 100 from
    // the first, 34 * 10000 + 78 from the second, 12345678 together.
    return (((v & mask) * mul1) + (((v >> 16) & mask) * mul2)) >> 32;
}

// Writes cp as UTF-8 and returns the end.
char* write_utf8(std::uint32_t cp, char* out) noexcept {
    // The caller provides room for up to four bytes. U+00E9 takes the second branch and becomes C3
    // A9.
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// The code point of a checked \u escape at p (a surrogate pair taking two),
// advancing p past it.
std::uint32_t read_unicode_escape(const char*& p) noexcept {
    auto cp = static_cast<std::uint32_t>(hex4(p + 2));
    p += 6;
    if (cp >= 0xD800 && cp < 0xDC00) {
        const auto low = static_cast<std::uint32_t>(hex4(p + 2));
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
    }
    return cp;
}

// The byte a checked one-letter escape stands for.
char simple_escape(char e) noexcept {
    switch (e) {
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return e;  // '"', '\\', '/'
    }
}

// Next decoded byte of a string in output form (whose only escapes are
// those write_escape produces).
unsigned char next_output_byte(const char*& p) noexcept {
    if (*p != '\\') {
        return static_cast<unsigned char>(*p++);
    }
    const char e = p[1];
    if (e == 'u') {
        p += 6;
        return static_cast<unsigned char>(hex4(p - 4));
    }
    p += 2;
    return static_cast<unsigned char>(simple_escape(e));
}

// End (one past the closing quote) of the output-form string at p.
const char* skip_output_string(const char* p, const char* end) noexcept {
    // Starts on the opening quote. The string must be closed before `end`, because the byte that
    // find_escape stops at is read without a bounds check.
    for (++p;;) {
        // Output strings hold no raw control characters, so this stops only
        // at a quote or a backslash.
        p = find_escape(p, end);
        if (*p == '"') {
            return p + 1;
        }
        p += 2;
    }
}

// End of the output-form value at p (output form has no whitespace).
const char* skip_output_value(const char* p, const char* end) noexcept {
    int depth = 0;
    do {
        const char c = *p;
        if (c == '"') {
            // Strings are passed as a whole, since brackets inside them must not change the depth.
            p = skip_output_string(p, end);
        } else if (c == '{' || c == '[') {
            ++depth;
            ++p;
        } else if (c == '}' || c == ']') {
            --depth;
            ++p;
        } else if (depth > 0) {
            ++p;
        } else {
            // A bare scalar has no closing mark of its own, so it runs to the separator or bracket
            // of the container around it.
            while (p != end && *p != ',' && *p != '}' && *p != ']') {
                ++p;
            }
        }
    } while (depth > 0);
    return p;
}

// Open-container kinds for skipping values of any depth without recursion.
class BitStack {
public:
    bool empty() const noexcept { return size_ == 0; }
    // Needs a non-empty stack, as size_ - 1 would wrap at zero.
    bool top() const noexcept { return get(size_ - 1); }
    void pop() noexcept { --size_; }
    void push(bool bit) {
        const std::size_t word = size_ / 64;
        // pop() never shrinks more_, so a word may still be there from an earlier, deeper nesting
        // and is then reused.
        if (word >= inline_words && more_.size() <= word - inline_words) {
            more_.push_back(0);
        }
        std::uint64_t& w = word < inline_words ? inline_[word] : more_[word - inline_words];
        const std::uint64_t mask = std::uint64_t{1} << (size_ % 64);
        // Writes zeros explicitly too, because pop() leaves old bits behind.
        w = bit ? (w | mask) : (w & ~mask);
        ++size_;
    }

private:
    // Covers 256 levels before the vector is needed.
    static constexpr std::size_t inline_words = 4;
    bool get(std::size_t i) const noexcept {
        const std::size_t word = i / 64;
        const std::uint64_t w = word < inline_words ? inline_[word] : more_[word - inline_words];
        return (w >> (i % 64)) & 1;
    }
    std::uint64_t inline_[inline_words]{};
    std::vector<std::uint64_t> more_;
    std::size_t size_ = 0;
};

}  // namespace

// ---- OutputBuffer ------------------------------------------------------------

void OutputBuffer::grow(std::size_t n) {
    const std::size_t used = size();
    // Doubling keeps repeated growth cheap; used + n covers a single request larger than that.
    const std::size_t capacity = std::max(2 * static_cast<std::size_t>(cap_ - begin_), used + n);
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    // The copy must come before heap_ is replaced, since begin_ may point into the block that the
    // assignment frees. Pointers taken into the buffer earlier are stale afterwards, which is why
    // members are remembered by offset.
    std::memcpy(bigger.get(), begin_, used);
    heap_ = std::move(bigger);
    begin_ = heap_.get();
    cur_ = begin_ + used;
    cap_ = begin_ + capacity;
}

// ---- errors -------------------------------------------------------------------

bool Reader::fail(const char* at, std::string_view message) {
    error_at_ = at;
    error_message_.assign(message);
    return false;
}

// Needs a byte at the cursor. A scalar is consumed first, so a malformed one reports its own
// syntax error instead of the type mismatch. For an object or array just the opening bracket is
// taken and the contents stay unread.
bool Reader::fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (*p_) {
        case '"': {
            RawString s;
            if (!scan_string(s)) {
                return false;
            }
            found = "string \"";
            append_escaped(found, string_text(s));
            found.push_back('"');
            break;
        }
        case 't':
        case 'f': {
            const bool value = *p_ == 't';
            if (!scan_literal(value ? "true" : "false")) {
                return false;
            }
            found = value ? "boolean `true`" : "boolean `false`";
            break;
        }
        case 'n':
            if (!scan_literal("null")) {
                return false;
            }
            found = "unit value";
            break;
        case '{':
            ++p_;
            found = "map";
            break;
        case '[':
            ++p_;
            found = "sequence";
            break;
        default: {
            if (*p_ != '-' && !is_digit(*p_)) {
                return fail_next("expected value");
            }
            Number n;
            if (!scan_number(n)) {
                return false;
            }
            if (n.kind == Number::Kind::f64) {
                char buf[max_double_chars];
                found = fmt::format("floating point `{}`", std::string_view(buf, format_double(n.d, buf)));
            } else {
                found = fmt::format("integer `{}`", std::string_view(n.begin, n.end));
            }
        }
    }
    return fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

std::string Reader::error_text() const {
    const auto off = static_cast<std::size_t>(error_at_ - begin_);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < off; ++i) {
        if (begin_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("{} at line {} column {}", error_message_, line, off - line_start);
}

// ---- structure -------------------------------------------------------------------

bool Reader::expect_colon_slow() {
    skip_ws();
    if (p_ == end_) {
        return fail(end_, "EOF while parsing an object");
    }
    if (*p_ != ':') {
        return fail_next("expected `:`");
    }
    ++p_;
    // Leaves the cursor at the start of the value, so value readers need not skip whitespace
    // themselves.
    skip_ws();
    return true;
}

// On success `done` tells whether the closing bracket was consumed or the cursor now stands at the
// next item. On failure its value means nothing.
bool Reader::after_item_slow(char close, bool& done) {
    const bool object = close == '}';
    skip_ws();
    if (p_ == end_) {
        return fail(end_, object ? "EOF while parsing an object" : "EOF while parsing a list");
    }
    if (*p_ == close) {
        ++p_;
        done = true;
        return true;
    }
    if (*p_ != ',') {
        return fail_next(object ? "expected `,` or `}`" : "expected `,` or `]`");
    }
    ++p_;
    skip_ws();
    // A bracket right after the comma, as in `[1,]`, has to be caught here, before the caller
    // tries to read another item.
    if (at(close)) {
        return fail_next("trailing comma");
    }
    done = false;
    return true;
}

// ---- scalars ---------------------------------------------------------------------

// Continues a string at q, the first byte that is not plain ASCII text.
bool Reader::scan_string_rest(RawString& s, const char* q) {
    // The cursor is still on the opening quote. It moves only once the closing quote is found,
    // while q runs ahead.
    s.begin = p_ + 1;
    s.escaped = false;
    for (;;) {
        if (q == end_) {
            return fail(end_, "EOF while parsing a string");
        }
        const auto c = static_cast<unsigned char>(*q);
        if (c == '"') {
            // The range leaves out both quotes and points into the input, with escapes still
            // undecoded.
            s.end = q;
            p_ = q + 1;
            return true;
        }
        if (c == '\\') {
            s.escaped = true;
            if (!scan_escape(q)) {
                return false;
            }
        } else if (c >= 0x80) {
            // A multi-byte character is validated and passed as a unit; a length of 0 marks a
            // malformed one.
            const std::size_t n = utf8::sequence_length(q, end_);
            if (n == 0) {
                return fail(q + 1, "invalid UTF-8 in string");
            }
            q += n;
        } else {
            return fail(q + 1, "control character in string");
        }
        q = find_string_special(q, end_);
    }
}

// q on a backslash; moves past the escape.
bool Reader::scan_escape(const char*& q) {
    if (end_ - q < 2) {
        return fail(end_, "EOF while parsing a string");
    }
    switch (q[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': q += 2; return true;
        case 'u': break;
        default: return fail(q + 2, "invalid escape");
    }
    if (end_ - q < 6) {
        return fail(end_, "EOF while parsing a string");
    }
    const int cp = hex4(q + 2);
    if (cp < 0) {
        return fail(q + 6, "invalid \\u escape");
    }
    q += 6;
    // A low half may appear only directly after a high half, and that case is consumed as a pair
    // below.
    if (cp >= 0xDC00 && cp < 0xE000) {
        return fail(q, "lone surrogate in string");
    }
    if (cp >= 0xD800 && cp < 0xDC00) {
        if (end_ - q < 6 || q[0] != '\\' || q[1] != 'u') {
            return fail(q, "lone surrogate in string");
        }
        const int low = hex4(q + 2);
        // The -1 from hex4 is below 0xDC00 as well, so bad hex digits in the second half are
        // reported as a lone surrogate.
        if (low < 0xDC00 || low >= 0xE000) {
            return fail(q + 6, "lone surrogate in string");
        }
        q += 6;
    }
    return true;
}

bool Reader::try_key(std::string_view name) noexcept {
    const std::size_t n = name.size();
    // The length test comes first so that both quote positions lie inside the input. False records
    // no error and leaves the cursor in place. A key spelled with escapes does not match here even
    // if it decodes to the same name.
    if (static_cast<std::size_t>(end_ - p_) < n + 2 || p_[0] != '"' || p_[n + 1] != '"') {
        return false;
    }
    // Field names are a few bytes long: cheaper inline than a memcmp call.
    for (std::size_t i = 0; i < n; ++i) {
        if (p_[i + 1] != name[i]) {
            return false;
        }
    }
    p_ += n + 2;
    return true;
}

bool Reader::scan_key(RawString& s) {
    if (p_ == end_) {
        return fail(end_, "EOF while parsing an object");
    }
    if (*p_ != '"') {
        return fail_next("key must be a string");
    }
    return scan_string(s);
}

// Without escapes the view points into the input. Otherwise it points into scratch_, which the
// next escaped string overwrites, so use or copy it before then.
std::string_view Reader::string_text(const RawString& s) {
    if (!s.escaped) {
        return {s.begin, static_cast<std::size_t>(s.end - s.begin)};
    }
    scratch_.clear();
    append_text(s, scratch_);
    return scratch_;
}

void Reader::append_text(const RawString& s, std::string& out) {
    const char* p = s.begin;
    while (p != s.end) {
        // Jumps from one backslash to the next, so the text between them is copied in whole runs.
        const auto* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(s.end - p)));
        if (bs == nullptr) {
            out.append(p, s.end);
            return;
        }
        out.append(p, bs);
        p = bs;
        if (bs[1] == 'u') {
            char buf[4];
            // read_unicode_escape moves p past the escape, or past both halves of a pair, so this
            // branch needs no step of its own.
            out.append(buf, write_utf8(read_unicode_escape(p), buf));
        } else {
            out.push_back(simple_escape(bs[1]));
            p += 2;
        }
    }
}

bool Reader::scan_literal(std::string_view word) {
    for (const char c : word) {
        if (p_ == end_) {
            return fail_eof_value();
        }
        // The cursor advances before the comparison result is used, so the error position lies
        // just past the wrong letter: 4 for "trux". What follows a complete word is left to the
        // next check.
        if (*p_++ != c) {
            return fail_here("invalid literal");
        }
    }
    return true;
}

// The common case in one pass: an integer literal of at most 18 digits (so
// no overflow check is needed), not followed by a fraction or an exponent.
// Leaves the cursor alone when the literal is anything else.
bool Reader::scan_small_integer(Number& n) noexcept {
    const char* p = p_;
    const bool negative = *p == '-';
    p += negative;
    const char* const digits = p;
    // 18 digits stay below 2^63, so neither the sum nor its negation can overflow.
    const char* const limit = digits + std::min<std::ptrdiff_t>(end_ - digits, 18);
    std::uint64_t mag = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Time stamps have 16 digits: two blocks of eight.
        while (limit - p >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            if (!eight_digits(v)) {
                break;
            }
            // 1234567812345678 becomes 12345678 * 100000000 + 12345678 in two rounds.
            mag = mag * 100000000 + eight_digits_value(v);
            p += 8;
        }
    }
    for (; p != limit && is_digit(*p); ++p) {
        mag = mag * 10 + static_cast<unsigned>(*p - '0');
    }
    const auto count = p - digits;
    // Declines an empty digit run, a leading zero and -0. The full scanner then decides whether
    // they are errors or need another kind.
    if (count == 0 || (count > 1 && *digits == '0') || (negative && mag == 0)) {
        return false;
    }
    // The digit test catches a 19th digit, where the loop stopped at the limit and not at the end
    // of the number.
    if (p != end_ && (is_digit(*p) || *p == '.' || *p == 'e' || *p == 'E')) {
        return false;
    }
    n.begin = p_;
    n.end = p;
    n.above_u64 = false;
    if (negative) {
        n.kind = Number::Kind::i64;
        n.i = -static_cast<std::int64_t>(mag);
    } else {
        n.kind = Number::Kind::u64;
        n.u = mag;
    }
    p_ = p;
    return true;
}

// Checks the number grammar at the cursor and moves past it.
bool Reader::scan_number_text(bool& is_integer) {
    const char* p = p_;
    if (*p == '-') {
        ++p;
    }
    if (p == end_) {
        return fail_eof_value();
    }
    if (*p == '0') {
        // A leading zero stands alone: for `012` the number ends after the 0 and the cursor is
        // left on the 1.
        ++p;
    } else if (is_digit(*p)) {
        while (++p != end_ && is_digit(*p)) {
        }
    } else {
        return fail(p + 1, "invalid number");
    }
    is_integer = true;
    if (p != end_ && *p == '.') {
        is_integer = false;
        if (++p == end_ || !is_digit(*p)) {
            return fail(p == end_ ? end_ : p + 1, "invalid number");
        }
        while (++p != end_ && is_digit(*p)) {
        }
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
        is_integer = false;
        if (++p != end_ && (*p == '+' || *p == '-')) {
            ++p;
        }
        if (p == end_ || !is_digit(*p)) {
            return fail(p == end_ ? end_ : p + 1, "invalid number");
        }
        while (++p != end_ && is_digit(*p)) {
        }
    }
    // The cursor moves only after the whole literal has passed, so an error leaves it at the start
    // of the number.
    p_ = p;
    return true;
}

bool Reader::scan_number(Number& n) {
    if (scan_small_integer(n)) {
        return true;
    }
    n.begin = p_;
    bool is_integer = false;
    if (!scan_number_text(is_integer)) {
        return false;
    }
    n.end = p_;
    n.above_u64 = false;
    if (is_integer) {
        const bool negative = *n.begin == '-';
        std::uint64_t mag = 0;
        bool overflow = false;
        for (const char* p = n.begin + negative; p != n.end; ++p) {
            // Both builtins store the wrapped result and report overflow, and the flag stays set,
            // so a later step cannot hide an earlier overflow.
            overflow |= __builtin_mul_overflow(mag, 10U, &mag);
            overflow |= __builtin_add_overflow(mag, static_cast<unsigned>(*p - '0'), &mag);
        }
        constexpr std::uint64_t i64_limit = std::uint64_t{1} << 63;
        if (!overflow && !negative) {
            n.kind = Number::Kind::u64;
            n.u = mag;
            return true;
        }
        // "-0" is a double, like every literal outside both integer ranges.
        if (!overflow && mag != 0 && mag <= i64_limit) {
            n.kind = Number::Kind::i64;
            // Wrapping subtraction also covers a magnitude of exactly 2^63, which becomes
            // INT64_MIN.
            n.i = static_cast<std::int64_t>(0 - mag);
            return true;
        }
        // Marks a non-negative integer literal from 18446744073709551616 up, whose stored value is
        // then a double and may have lost digits.
        n.above_u64 = overflow && !negative;
    }
    n.kind = Number::Kind::f64;
    return to_double(n);
}

bool Reader::to_double(Number& n) {
    // from_chars rounds correctly and takes the JSON grammar checked above.
    const auto res = std::from_chars(n.begin, n.end, n.d);
    if (res.ec == std::errc{}) {
        return true;
    }
    // Out of range: an overflow is refused, an underflow reads as zero. The
    // decimal exponent of the leading significant digit tells them apart.
    const char* p = n.begin + (*n.begin == '-');
    const char* digits_end = p;
    while (digits_end != n.end && (is_digit(*digits_end) || *digits_end == '.')) {
        ++digits_end;
    }
    const char* dot = std::find(p, digits_end, '.');
    const char* first = std::find_if(p, digits_end, [](char c) { return c != '0' && c != '.'; });
    // 12.5 gives 2 and 0.05 gives -2. With the exponent added below, 1e400 reaches 401 and is
    // refused, while 0.001e-400 reaches -403 and reads as zero.
    long long magnitude = first < dot ? dot - first : -(first - dot);
    if (digits_end != n.end) {
        const char* q = digits_end + 1;
        const bool negative_exp = *q == '-';
        q += (*q == '-' || *q == '+');
        long long e = 0;
        // Stopping once e reaches 100000 keeps it from overflowing, however many digits the
        // exponent has.
        for (; q != n.end && e < 100000; ++q) {
            e = e * 10 + (*q - '0');
        }
        magnitude += negative_exp ? -e : e;
    }
    if (magnitude > 0) {
        return fail(n.end, "number out of range");
    }
    // The sign survives an underflow.
    n.d = *n.begin == '-' ? -0.0 : 0.0;
    return true;
}

// ---- skipping --------------------------------------------------------------------

bool Reader::skip_value() {
    BitStack open;  // true: object, false: array
    for (;;) {
        // Each round of the outer loop starts where a value must begin.
        if (p_ == end_) {
            return fail_eof_value();
        }
        if (*p_ == '{' || *p_ == '[') {
            const bool object = *p_ == '{';
            ++p_;
            skip_ws();
            // An empty container is complete at once and goes on to the closing loop like a
            // scalar. A non-empty one is pushed, and for an object the first key is consumed so
            // that the next round again meets a value.
            if (!at(object ? '}' : ']')) {
                open.push(object);
                if (object && !skip_key()) {
                    return false;
                }
                continue;
            }
            ++p_;
        } else if (!skip_scalar()) {
            return false;
        }
        // Close what ends here, up to the next element or member.
        for (;;) {
            if (open.empty()) {
                return true;
            }
            bool done = false;
            // One value can end several containers: in `{"a":[1]}` the 1 is followed by the end of
            // the array, then of the object, and the empty stack returns true.
            if (open.top() ? !after_member(done) : !after_element(done)) {
                return false;
            }
            if (!done) {
                break;
            }
            open.pop();
        }
        // After a comma inside an object, the next key must be passed before its value.
        if (open.top() && !skip_key()) {
            return false;
        }
    }
}

// A member name and its colon, inside a skipped object.
bool Reader::skip_key() {
    RawString s;
    return scan_key(s) && expect_colon();
}

bool Reader::skip_scalar() {
    switch (*p_) {
        case '"': {
            RawString s;
            return scan_string(s);
        }
        case 't': return scan_literal("true");
        case 'f': return scan_literal("false");
        case 'n': return scan_literal("null");
        default: {
            if (*p_ != '-' && !is_digit(*p_)) {
                return fail_next("expected value");
            }
            bool is_integer = false;
            // Only the grammar is checked, so a skipped 1e999 is accepted although reading it as a
            // double would fail.
            return scan_number_text(is_integer);
        }
    }
}

// ---- values in output form -----------------------------------------------------

bool Reader::read_value(std::string& out) {
    out_.clear();
    if (!write_value()) {
        return false;
    }
    // Reached only on success, so a failed read leaves `out` unchanged.
    out.assign(out_.data(), out_.size());
    return true;
}

// Output is never longer than the literal: each escape form shrinks or
// keeps its length when rewritten.
// Inlined into both callers: it runs for every string and key of a record.
[[gnu::always_inline]] inline void Reader::write_string(const RawString& s) {
    const auto len = static_cast<std::size_t>(s.end - s.begin);
    // One reservation covers the text and both quotes, so the loop below can write without growing
    // the buffer.
    out_.reserve(len + 2);
    out_.put('"');
    const char* p = s.begin;
    while (s.escaped && p != s.end) {
        const auto* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(s.end - p)));
        if (bs == nullptr) {
            break;
        }
        out_.put(p, static_cast<std::size_t>(bs - p));
        p = bs;
        if (bs[1] == 'u') {
            const std::uint32_t cp = read_unicode_escape(p);
            const bool escape = cp < 0x20 || cp == '"' || cp == '\\';
            char* w = out_.cursor();
            out_.advance_to(escape ? write_escape(static_cast<unsigned char>(cp), w) : write_utf8(cp, w));
        } else if (bs[1] == '/') {
            out_.put('/');
            p += 2;
        } else {
            // \" \\ \b \f \n \r \t are already in output form.
            out_.put(bs, 2);
            p += 2;
        }
    }
    out_.put(p, static_cast<std::size_t>(s.end - p));
    out_.put('"');
}

bool Reader::write_value() {
    if (p_ == end_) {
        return fail_eof_value();
    }
    switch (*p_) {
        case '{': return write_object();
        case '[': return write_array();
        case '"': {
            RawString s;
            if (!scan_string(s)) {
                return false;
            }
            write_string(s);
            return true;
        }
        case 't':
            out_.reserve(4);
            // Writing before the word is checked does no harm: if the scan fails, read_value
            // returns without copying the buffer.
            out_.put("true", 4);
            return scan_literal("true");
        case 'f':
            out_.reserve(5);
            out_.put("false", 5);
            return scan_literal("false");
        case 'n':
            out_.reserve(4);
            out_.put("null", 4);
            return scan_literal("null");
        default: break;
    }
    if (*p_ != '-' && !is_digit(*p_)) {
        return fail_next("expected value");
    }
    Number n;
    if (!scan_number(n)) {
        return false;
    }
    write_number(n);
    return true;
}

void Reader::write_number(const Number& n) {
    if (n.kind != Number::Kind::f64) {
        // An integer literal is already in output form.
        const auto len = static_cast<std::size_t>(n.end - n.begin);
        out_.reserve(len);
        out_.put(n.begin, len);
        return;
    }
    out_.reserve(max_double_chars);
    // Written straight into the reserved space. Besides fractions and exponents, -0 and integers
    // beyond the 64-bit ranges come this way and may change their spelling.
    out_.advance_to(format_double(n.d, out_.cursor()));
}

bool Reader::write_array() {
    // Nested containers recurse through write_value, and open_container can refuse to go deeper.
    if (!open_container()) {
        return false;
    }
    out_.reserve(2);
    out_.put('[');
    skip_ws();
    bool done = at(']');
    if (done) {
        ++p_;
        out_.put(']');
    }
    while (!done) {
        if (!write_value() || !after_element(done)) {
            return false;
        }
        out_.reserve(1);
        // after_element has just set `done`, which decides between the separator and the closing
        // bracket.
        out_.put(done ? ']' : ',');
    }
    close_container();
    return true;
}

// Members are written in input order; an object whose keys do not come
// strictly ascending is re-ordered (and de-duplicated) once it is closed.
bool Reader::write_object() {
    if (!open_container()) {
        return false;
    }
    // Kept as an offset because the buffer may move while the members are written.
    const std::size_t start = out_.size();
    out_.reserve(2);
    out_.put('{');
    skip_ws();
    bool done = at('}');
    if (done) {
        ++p_;
        out_.put('}');
    }
    bool ordered = true;
    KeyRef prev{0, 0, false};
    for (bool first = true; !done; first = false) {
        RawString s;
        if (!scan_key(s) || !expect_colon()) {
            return false;
        }
        const std::size_t open = out_.size();
        write_string(s);
        // The range leaves out the quotes. The flag describes the input spelling, so it can be set
        // for a key that has no escape left in the output; that merely selects the slower
        // comparison.
        const KeyRef key{open + 1, static_cast<std::uint32_t>(out_.size() - open - 2), s.escaped};
        // Equal keys count as unordered too, since duplicates are removed by the same rewrite.
        // After the first break no further keys are compared.
        if (!first && ordered && compare_keys(out_.data(), prev, key) >= 0) {
            ordered = false;
        }
        prev = key;
        out_.reserve(1);
        out_.put(':');
        if (!write_value() || !after_member(done)) {
            return false;
        }
        out_.reserve(1);
        out_.put(done ? '}' : ',');
    }
    close_container();
    if (!ordered) {
        sort_members(start);
    }
    return true;
}

// Byte-wise comparison of two keys by their decoded text.
int Reader::compare_keys(const char* base, KeyRef a, KeyRef b) noexcept {
    const char* pa = base + a.off;
    const char* pb = base + b.off;
    if (!a.escaped && !b.escaped) {
        // Keys are short and usually differ early: a plain loop beats a call.
        const std::size_t n = std::min(a.len, b.len);
        for (std::size_t i = 0; i < n; ++i) {
            if (pa[i] != pb[i]) {
                // Compared as unsigned, so that bytes from 0x80 up sort after ASCII.
                return static_cast<unsigned char>(pa[i]) < static_cast<unsigned char>(pb[i]) ? -1 : 1;
            }
        }
        // With an equal prefix the shorter key comes first: "ab" before "abc".
        return a.len < b.len ? -1 : (a.len > b.len ? 1 : 0);
    }
    const char* const ea = pa + a.len;
    const char* const eb = pb + b.len;
    while (pa != ea && pb != eb) {
        // Escapes are decoded while comparing; otherwise a newline would sort by its backslash,
        // 0x5C, and not as 0x0A.
        const unsigned char ca = next_output_byte(pa);
        const unsigned char cb = next_output_byte(pb);
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    return pa == ea ? (pb == eb ? 0 : -1) : 1;
}

// Rewrites the object at out_[start..] with its members in key order, a
// repeated key keeping its last value.
void Reader::sort_members(std::size_t start) {
    const char* const base = out_.data();
    const char* const close = base + out_.size() - 1;
    // Nested objects have finished their own sort by now, so one shared list and buffer serve
    // every level.
    members_.clear();
    for (const char* p = base + start + 1; p < close;) {
        const char* key_end = skip_output_string(p, close);
        // The + 1 steps over the colon; likewise the step at the end of the loop passes the comma
        // and reaches the next key's quote.
        const char* value_end = skip_output_value(key_end + 1, close);
        const auto len = static_cast<std::uint32_t>(key_end - p - 2);
        const bool escaped = std::memchr(p + 1, '\\', len) != nullptr;
        members_.push_back(Member{KeyRef{static_cast<std::size_t>(p + 1 - base), len, escaped},
                                  static_cast<std::size_t>(p - base), static_cast<std::size_t>(value_end - base)});
        p = value_end + 1;
    }
    // Stability keeps equal keys in input order, so the last of a run is the one that came last in
    // the input.
    std::stable_sort(members_.begin(), members_.end(),
                     [base](const Member& a, const Member& b) { return compare_keys(base, a.key, b.key) < 0; });
    sort_buffer_.assign(1, '{');
    for (std::size_t k = 0; k < members_.size(); ++k) {
        // Skips all but the last of a run: `{"b":1,"a":2,"b":3}` becomes `{"a":2,"b":3}`.
        if (k + 1 < members_.size() && compare_keys(base, members_[k].key, members_[k + 1].key) == 0) {
            continue;
        }
        // More than the opening brace means a member is already there. Testing k instead would put
        // a comma first when the first entry was skipped.
        if (sort_buffer_.size() > 1) {
            sort_buffer_.push_back(',');
        }
        sort_buffer_.append(base + members_[k].begin, members_[k].end - members_[k].begin);
    }
    sort_buffer_.push_back('}');
    // The members are read from out_ up to this point, so the old text can be dropped only now.
    // The new text is never longer than the old, so it fits in the space just released.
    out_.truncate(start);
    out_.put(sort_buffer_.data(), sort_buffer_.size());
}

}  // namespace tidewhirl::json
