#include "core/event_decoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/json_text.hpp"

// A single streaming pass over the body: no document tree is built, so the
// first error in reading order is the one reported, and strings are copied
// straight from the body into the Event.

namespace tidewhirl {

namespace {

// Open arrays and objects allowed at once, the event's own object included.
constexpr int max_depth = 127;

// Contents of a validated string literal, without the quotes.
struct RawString {
    const char* begin;
    const char* end;
    bool escaped;
};

struct Number {
    enum class Kind { u64, i64, f64 };
    Kind kind;
    std::uint64_t u;
    std::int64_t i;
    double d;
    bool positive_overflow;  // integer literal above the u64 range
    const char* begin;
    const char* end;
};

inline bool is_ws(char c) noexcept {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline bool is_digit(char c) noexcept {
    return static_cast<unsigned char>(c - '0') < 10;
}

// Length of the well-formed UTF-8 sequence starting at p (first byte >= 0x80),
// or 0 when it is malformed, overlong, a surrogate, above U+10FFFF or cut off.
int utf8_sequence_length(const char* p, const char* end) noexcept {
    const auto b = [p](int i) { return static_cast<unsigned char>(p[i]); };
    const auto cont = [&b](int i) { return (b(i) & 0xC0) == 0x80; };
    const unsigned char c0 = b(0);
    const std::ptrdiff_t avail = end - p;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        return avail >= 2 && cont(1) ? 2 : 0;
    }
    if (c0 >= 0xE0 && c0 <= 0xEF) {
        if (avail < 3 || !cont(2)) {
            return 0;
        }
        const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
        return b(1) >= lo && b(1) <= hi ? 3 : 0;
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
        if (avail < 4 || !cont(2) || !cont(3)) {
            return 0;
        }
        const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
        return b(1) >= lo && b(1) <= hi ? 4 : 0;
    }
    return 0;
}

// Value of four hex digits, or -1.
int hex4(const char* p) noexcept {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = p[k];
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return -1;
        }
        v = v * 16 + d;
    }
    return v;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    char buf[4];
    std::size_t n;
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(buf, n);
}

// Appends the decoded text of an already validated string literal.
void append_unescaped(const RawString& s, std::string& out) {
    const char* p = s.begin;
    while (p != s.end) {
        const auto* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(s.end - p)));
        if (bs == nullptr) {
            out.append(p, s.end);
            return;
        }
        out.append(p, bs);
        p = bs + 2;
        switch (bs[1]) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto cp = static_cast<std::uint32_t>(hex4(bs + 2));
                p = bs + 6;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    const auto low = static_cast<std::uint32_t>(hex4(p + 2));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                }
                append_utf8(out, cp);
                break;
            }
            default: out.push_back(bs[1]); break;
        }
    }
}

// Next decoded byte of a string in output form (escapes limited to those
// append_escaped writes).
inline unsigned char next_output_byte(const char*& p) noexcept {
    if (*p != '\\') {
        return static_cast<unsigned char>(*p++);
    }
    const char e = p[1];
    p += 2;
    switch (e) {
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'u': p += 4; return static_cast<unsigned char>(hex4(p - 4));
        default: return static_cast<unsigned char>(e);
    }
}

// A member key inside the output text being built: offset and length of its
// contents, and whether they may hold escapes.
struct KeyRef {
    std::size_t off;
    std::uint32_t len;  // bodies are below 4 GiB (checked on entry)
    bool escaped;
};

// Byte-wise comparison of two keys by their decoded text.
// Taken by value: 16 bytes travel in registers.
int compare_keys(const std::string& out, KeyRef a, KeyRef b) noexcept {
    const char* pa = out.data() + a.off;
    const char* pb = out.data() + b.off;
    if (!a.escaped && !b.escaped) {
        // Keys are short and usually differ early: a plain loop beats a call.
        const std::size_t n = std::min(a.len, b.len);
        for (std::size_t i = 0; i < n; ++i) {
            if (pa[i] != pb[i]) {
                return static_cast<unsigned char>(pa[i]) < static_cast<unsigned char>(pb[i]) ? -1 : 1;
            }
        }
        return a.len < b.len ? -1 : (a.len > b.len ? 1 : 0);
    }
    const char* const ea = pa + a.len;
    const char* const eb = pb + b.len;
    while (pa != ea && pb != eb) {
        const unsigned char ca = next_output_byte(pa);
        const unsigned char cb = next_output_byte(pb);
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    return pa == ea ? (pb == eb ? 0 : -1) : 1;
}

// End (one past the closing quote) of the output-form string starting at i.
std::size_t skip_output_string(const std::string& out, std::size_t i) noexcept {
    const char* const base = out.data();
    const char* p = base + i + 1;
    const char* const end = base + out.size();
    for (;;) {
        // Output strings hold no raw control characters, so this stops only
        // at a quote or a backslash.
        p = json::find_escape(p, end);
        if (*p == '"') {
            return static_cast<std::size_t>(p - base) + 1;
        }
        p += 2;
    }
}

// End of the output-form value starting at i (output form has no whitespace).
std::size_t skip_output_value(const std::string& out, std::size_t i) noexcept {
    int depth = 0;
    do {
        const char c = out[i];
        if (c == '"') {
            i = skip_output_string(out, i);
        } else if (c == '{' || c == '[') {
            ++depth;
            ++i;
        } else if (c == '}' || c == ']') {
            --depth;
            ++i;
        } else if (depth > 0) {
            ++i;
        } else {
            while (i < out.size() && out[i] != ',' && out[i] != '}' && out[i] != ']') {
                ++i;
            }
        }
    } while (depth > 0);
    return i;
}

// Open-container kinds for skipping values of unknown depth without recursion.
class BitStack {
public:
    bool empty() const noexcept { return size_ == 0; }
    bool top() const noexcept { return get(size_ - 1); }
    void pop() noexcept { --size_; }
    void push(bool bit) {
        const std::size_t word = size_ / 64;
        if (word >= inline_words && more_.size() <= word - inline_words) {
            more_.push_back(0);
        }
        std::uint64_t& w = word < inline_words ? inline_[word] : more_[word - inline_words];
        const std::uint64_t mask = std::uint64_t{1} << (size_ % 64);
        w = bit ? (w | mask) : (w & ~mask);
        ++size_;
    }

private:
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

// Index of `key` in `names`, or names.size().
template <std::size_t N>
std::size_t find_field(const std::array<std::string_view, N>& names, std::string_view key) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        const std::string_view name = names[i];
        // The length and first byte rule out nearly every other name.
        if (key.size() == name.size() && !key.empty() && key[0] == name[0] &&
            std::memcmp(key.data() + 1, name.data() + 1, key.size() - 1) == 0) {
            return i;
        }
    }
    return N;
}

template <class R>
struct Fields;
template <class E>
struct Variants;

class Decoder {
public:
    explicit Decoder(std::string_view body)
        : begin_(body.data()), p_(body.data()), end_(body.data() + body.size()) {}

    std::expected<Event, DecodeError> run();

    // Value readers: called with p_ on the first byte of the value (or at
    // the end); on success p_ is just past the value.
    bool read_string(std::string& out);
    bool read_opt_string(std::optional<std::string>& out);
    bool read_i64(std::int64_t& out);
    bool read_bool(bool& out);
    bool read_record(std::optional<JsonText>& out);
    template <class E>
    bool read_enum(E& out);
    template <class R>
    bool read_struct(R& rec);
    template <class R>
    bool read_opt_struct(std::optional<R>& rec);

private:
    // Errors: the first one wins; every reader returns false right after.
    bool fail(const char* at, std::string message);
    bool fail_eof_value() { return fail(end_, "EOF while parsing a value"); }
    bool fail_invalid_type(std::string_view expected);
    DecodeError error() const;

    void skip_ws() noexcept {
        while (p_ != end_ && is_ws(*p_)) {
            ++p_;
        }
    }
    bool at(char c) const noexcept { return p_ != end_ && *p_ == c; }
    bool open_container();
    bool expect_colon();
    bool after_member(bool& done);
    bool after_element(bool& done);

    bool scan_string(RawString& s);
    bool scan_escape(const char*& p);
    bool scan_literal(std::string_view word);
    bool scan_number(Number& n);
    bool scan_number_text(bool& is_integer);
    bool to_double(Number& n);
    bool scan_key(RawString& s);
    bool read_key(std::string_view& key);
    std::string_view string_text(const RawString& s);

    bool skip_value();
    bool skip_key();
    bool skip_scalar();

    bool write_value(std::string& out);
    bool write_array(std::string& out);
    bool write_object(std::string& out);
    void write_string(std::string& out, const RawString& s);
    void sort_members(std::string& out, std::size_t start);

    template <class R>
    bool read_struct_object(R& rec);
    template <class R>
    bool read_struct_array(R& rec);
    template <class E>
    bool read_enum_object(E& out);
    template <class E>
    bool match_variant(const RawString& s, E& out);

    const char* const begin_;
    const char* p_;
    const char* const end_;
    int depth_ = 0;

    const char* error_at_ = nullptr;
    std::string error_message_;

    // Reused scratch space; allocated only when escapes or unsorted record
    // objects occur.
    std::string scratch_;
    std::string sort_buffer_;
    struct Member {
        KeyRef key;
        std::size_t begin;
        std::size_t end;
    };
    std::vector<Member> members_;
};

template <>
struct Fields<Event> {
    static constexpr std::string_view type = "struct Event";
    static constexpr std::array<std::string_view, 6> names{"did", "time_us", "kind", "commit", "account", "identity"};
    static constexpr std::size_t required = 3;
    static bool read(Decoder& d, Event& e, std::size_t field) {
        switch (field) {
            case 0: return d.read_string(e.did);
            case 1: return d.read_i64(e.time_us);
            case 2: return d.read_enum(e.kind);
            case 3: return d.read_opt_struct(e.commit);
            case 4: return d.read_opt_struct(e.account);
            default: return d.read_opt_struct(e.identity);
        }
    }
};

template <>
struct Fields<Commit> {
    static constexpr std::string_view type = "struct Commit";
    static constexpr std::array<std::string_view, 6> names{"rev", "operation", "collection", "rkey", "cid", "record"};
    static constexpr std::size_t required = 4;
    static bool read(Decoder& d, Commit& c, std::size_t field) {
        switch (field) {
            case 0: return d.read_string(c.rev);
            case 1: return d.read_enum(c.operation);
            case 2: return d.read_string(c.collection);
            case 3: return d.read_string(c.rkey);
            case 4: return d.read_opt_string(c.cid);
            default: return d.read_record(c.record);
        }
    }
};

template <>
struct Fields<Account> {
    static constexpr std::string_view type = "struct Account";
    static constexpr std::array<std::string_view, 5> names{"seq", "did", "time", "active", "status"};
    static constexpr std::size_t required = 4;
    static bool read(Decoder& d, Account& a, std::size_t field) {
        switch (field) {
            case 0: return d.read_i64(a.seq);
            case 1: return d.read_string(a.did);
            case 2: return d.read_string(a.time);
            case 3: return d.read_bool(a.active);
            default: return d.read_opt_string(a.status);
        }
    }
};

template <>
struct Fields<Identity> {
    static constexpr std::string_view type = "struct Identity";
    static constexpr std::array<std::string_view, 4> names{"seq", "did", "time", "handle"};
    static constexpr std::size_t required = 3;
    static bool read(Decoder& d, Identity& i, std::size_t field) {
        switch (field) {
            case 0: return d.read_i64(i.seq);
            case 1: return d.read_string(i.did);
            case 2: return d.read_string(i.time);
            default: return d.read_opt_string(i.handle);
        }
    }
};

template <>
struct Variants<EventKind> {
    static constexpr std::array<std::string_view, 3> names{"commit", "identity", "account"};
    static constexpr std::string_view expected = "one of `commit`, `identity`, `account`";
};

template <>
struct Variants<Operation> {
    static constexpr std::array<std::string_view, 3> names{"create", "update", "delete"};
    static constexpr std::string_view expected = "one of `create`, `update`, `delete`";
};

// ---- errors ---------------------------------------------------------------

bool Decoder::fail(const char* at, std::string message) {
    error_at_ = at;
    error_message_ = std::move(message);
    return false;
}

// Reads the offending value far enough to describe it; a syntax error met
// on the way is reported instead, being earlier in reading order.
bool Decoder::fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (*p_) {
        case '"': {
            RawString s;
            if (!scan_string(s)) {
                return false;
            }
            found = "string \"";
            json::append_escaped(found, string_text(s));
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
        case '{': ++p_; found = "map"; break;
        case '[': ++p_; found = "sequence"; break;
        default: {
            if (*p_ != '-' && !is_digit(*p_)) {
                return fail(p_ + 1, "expected value");
            }
            Number n;
            if (!scan_number(n)) {
                return false;
            }
            if (n.kind == Number::Kind::f64) {
                char buf[json::max_double_chars];
                found = fmt::format("floating point `{}`", std::string_view(buf, json::format_double(n.d, buf)));
            } else {
                found = fmt::format("integer `{}`", std::string_view(n.begin, n.end));
            }
        }
    }
    return fail(p_, fmt::format("invalid type: {}, expected {}", found, expected));
}

DecodeError Decoder::error() const {
    const std::size_t off = static_cast<std::size_t>(error_at_ - begin_);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < off; ++i) {
        if (begin_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return DecodeError{fmt::format("{} at line {} column {}", error_message_, line, off - line_start)};
}

// ---- lexical pieces ---------------------------------------------------------

bool Decoder::open_container() {
    ++p_;
    if (++depth_ > max_depth) {
        return fail(p_, "recursion limit exceeded");
    }
    return true;
}

bool Decoder::expect_colon() {
    skip_ws();
    if (p_ == end_) {
        return fail(end_, "EOF while parsing an object");
    }
    if (*p_ != ':') {
        return fail(p_ + 1, "expected `:`");
    }
    ++p_;
    skip_ws();
    return true;
}

// After a member value: consumes ',' (and the whitespace after it) or '}'.
bool Decoder::after_member(bool& done) {
    skip_ws();
    if (p_ == end_) {
        return fail(end_, "EOF while parsing an object");
    }
    if (*p_ == '}') {
        ++p_;
        done = true;
        return true;
    }
    if (*p_ != ',') {
        return fail(p_ + 1, "expected `,` or `}`");
    }
    ++p_;
    skip_ws();
    if (at('}')) {
        return fail(p_ + 1, "trailing comma");
    }
    done = false;
    return true;
}

// After an array element: consumes ',' (and the whitespace after it) or ']'.
bool Decoder::after_element(bool& done) {
    skip_ws();
    if (p_ == end_) {
        return fail(end_, "EOF while parsing a list");
    }
    if (*p_ == ']') {
        ++p_;
        done = true;
        return true;
    }
    if (*p_ != ',') {
        return fail(p_ + 1, "expected `,` or `]`");
    }
    ++p_;
    skip_ws();
    if (at(']')) {
        return fail(p_ + 1, "trailing comma");
    }
    done = false;
    return true;
}

// p_ on the opening quote. Checks escapes, control characters and UTF-8.
bool Decoder::scan_string(RawString& s) {
    const char* p = p_ + 1;
    s.begin = p;
    s.escaped = false;
    for (;;) {
        p = json::find_string_special(p, end_);
        if (p == end_) {
            return fail(end_, "EOF while parsing a string");
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            s.end = p;
            p_ = p + 1;
            return true;
        }
        if (c == '\\') {
            s.escaped = true;
            if (!scan_escape(p)) {
                return false;
            }
        } else if (c >= 0x80) {
            const int n = utf8_sequence_length(p, end_);
            if (n == 0) {
                return fail(p + 1, "invalid UTF-8 in string");
            }
            p += n;
        } else {
            return fail(p + 1, "control character in string");
        }
    }
}

// p on a backslash; moves past the escape.
bool Decoder::scan_escape(const char*& p) {
    if (end_ - p < 2) {
        return fail(end_, "EOF while parsing a string");
    }
    switch (p[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': p += 2; return true;
        case 'u': break;
        default: return fail(p + 2, "invalid escape");
    }
    if (end_ - p < 6) {
        return fail(end_, "EOF while parsing a string");
    }
    const int cp = hex4(p + 2);
    if (cp < 0) {
        return fail(p + 6, "invalid \\u escape");
    }
    p += 6;
    if (cp >= 0xDC00 && cp < 0xE000) {
        return fail(p, "lone surrogate in string");
    }
    if (cp >= 0xD800 && cp < 0xDC00) {
        if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u') {
            return fail(p, "lone surrogate in string");
        }
        const int low = hex4(p + 2);
        if (low < 0xDC00 || low >= 0xE000) {
            return fail(p + 6, "lone surrogate in string");
        }
        p += 6;
    }
    return true;
}

bool Decoder::scan_literal(std::string_view word) {
    for (const char c : word) {
        if (p_ == end_) {
            return fail_eof_value();
        }
        if (*p_++ != c) {
            return fail(p_, "invalid literal");
        }
    }
    return true;
}

// Checks the number grammar at p_ and moves past it.
bool Decoder::scan_number_text(bool& is_integer) {
    const char* p = p_;
    if (*p == '-') {
        ++p;
    }
    if (p == end_) {
        return fail_eof_value();
    }
    if (*p == '0') {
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
    p_ = p;
    return true;
}

bool Decoder::scan_number(Number& n) {
    n.begin = p_;
    bool is_integer = false;
    if (!scan_number_text(is_integer)) {
        return false;
    }
    n.end = p_;
    n.positive_overflow = false;
    if (is_integer) {
        const bool negative = *n.begin == '-';
        std::uint64_t mag = 0;
        bool overflow = false;
        for (const char* p = n.begin + negative; p != n.end; ++p) {
            overflow |= __builtin_mul_overflow(mag, 10, &mag);
            overflow |= __builtin_add_overflow(mag, static_cast<unsigned>(*p - '0'), &mag);
        }
        constexpr std::uint64_t i64_limit = std::uint64_t{1} << 63;
        if (!overflow && !negative) {
            n.kind = Number::Kind::u64;
            n.u = mag;
            return true;
        }
        if (!overflow && mag != 0 && mag <= i64_limit) {
            n.kind = Number::Kind::i64;
            n.i = static_cast<std::int64_t>(0 - mag);
            return true;
        }
        n.positive_overflow = overflow && !negative;
    }
    n.kind = Number::Kind::f64;
    return to_double(n);
}

bool Decoder::to_double(Number& n) {
    const auto res = std::from_chars(n.begin, n.end, n.d);
    if (res.ec == std::errc{}) {
        return true;
    }
    // Out of range: an overflow is refused; an underflow reads as zero. The
    // decimal exponent of the leading significant digit tells them apart.
    const char* p = n.begin + (*n.begin == '-');
    long long magnitude = 0;
    const char* digits_end = p;
    while (digits_end != n.end && (is_digit(*digits_end) || *digits_end == '.')) {
        ++digits_end;
    }
    const char* dot = std::find(p, digits_end, '.');
    const char* first = std::find_if(p, digits_end, [](char c) { return c != '0' && c != '.'; });
    magnitude = first < dot ? dot - first : -(first - dot);
    if (digits_end != n.end) {
        long long e = 0;
        const char* q = digits_end + 1;
        const bool negative_exp = *q == '-';
        q += (*q == '-' || *q == '+');
        for (; q != n.end && e < 100000; ++q) {
            e = e * 10 + (*q - '0');
        }
        magnitude += negative_exp ? -e : e;
    }
    if (magnitude > 0) {
        return fail(n.end, "number out of range");
    }
    n.d = *n.begin == '-' ? -0.0 : 0.0;
    return true;
}

std::string_view Decoder::string_text(const RawString& s) {
    if (!s.escaped) {
        return {s.begin, static_cast<std::size_t>(s.end - s.begin)};
    }
    scratch_.clear();
    append_unescaped(s, scratch_);
    return scratch_;
}

// p_ on a byte that should open a member name.
bool Decoder::scan_key(RawString& s) {
    if (p_ == end_) {
        return fail(end_, "EOF while parsing an object");
    }
    if (*p_ != '"') {
        return fail(p_ + 1, "key must be a string");
    }
    return scan_string(s);
}

bool Decoder::read_key(std::string_view& key) {
    RawString s;
    if (!scan_key(s)) {
        return false;
    }
    key = string_text(s);
    return true;
}

// ---- skipping unknown members ------------------------------------------------

// Validates and skips one value of any depth, iteratively.
bool Decoder::skip_value() {
    BitStack open;  // true: object, false: array
    for (;;) {
        if (p_ == end_) {
            return fail_eof_value();
        }
        if (*p_ == '{' || *p_ == '[') {
            const bool object = *p_ == '{';
            ++p_;
            skip_ws();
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
            if (open.top() ? !after_member(done) : !after_element(done)) {
                return false;
            }
            if (!done) {
                break;
            }
            open.pop();
        }
        if (open.top() && !skip_key()) {
            return false;
        }
    }
}

// A member name and its colon, inside a skipped object.
bool Decoder::skip_key() {
    std::string_view key;
    return read_key(key) && expect_colon();
}

bool Decoder::skip_scalar() {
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
                return fail(p_ + 1, "expected value");
            }
            bool is_integer = false;
            return scan_number_text(is_integer);
        }
    }
}

// ---- `record`: any JSON value, written in output form while reading ----------

bool Decoder::read_record(std::optional<JsonText>& out) {
    if (at('n')) {
        out.reset();
        return scan_literal("null");
    }
    std::string& text = out.emplace().text;
    // The record is usually the last thing in the body, so the rest of the
    // body bounds its output size closely; keep the guess modest otherwise.
    const auto rest = static_cast<std::size_t>(end_ - p_);
    text.reserve(std::min<std::size_t>(rest, 64 * 1024));
    if (!write_value(text)) {
        return false;
    }
    if (text.capacity() > 2 * text.size() + 256) {
        text.shrink_to_fit();
    }
    return true;
}

bool Decoder::write_value(std::string& out) {
    if (p_ == end_) {
        return fail_eof_value();
    }
    switch (*p_) {
        case '{': return write_object(out);
        case '[': return write_array(out);
        case '"': {
            RawString s;
            if (!scan_string(s)) {
                return false;
            }
            write_string(out, s);
            return true;
        }
        case 't': out.append("true", 4); return scan_literal("true");
        case 'f': out.append("false", 5); return scan_literal("false");
        case 'n': out.append("null", 4); return scan_literal("null");
        default: break;
    }
    if (*p_ != '-' && !is_digit(*p_)) {
        return fail(p_ + 1, "expected value");
    }
    Number n;
    if (!scan_number(n)) {
        return false;
    }
    if (n.kind == Number::Kind::f64) {
        char buf[json::max_double_chars];
        out.append(buf, json::format_double(n.d, buf));
    } else {
        // An integer literal is already in output form.
        out.append(n.begin, n.end);
    }
    return true;
}

void Decoder::write_string(std::string& out, const RawString& s) {
    out.push_back('"');
    if (s.escaped) {
        json::append_escaped(out, string_text(s));
    } else {
        // Without escapes the literal holds nothing that needs one.
        out.append(s.begin, s.end);
    }
    out.push_back('"');
}

bool Decoder::write_array(std::string& out) {
    if (!open_container()) {
        return false;
    }
    out.push_back('[');
    skip_ws();
    bool done = at(']');
    if (done) {
        ++p_;
    }
    while (!done) {
        if (!write_value(out) || !after_element(done)) {
            return false;
        }
        if (!done) {
            out.push_back(',');
        }
    }
    out.push_back(']');
    --depth_;
    return true;
}

// Members are written in input order; an object whose keys did not come
// strictly ascending is re-ordered (and de-duplicated) once it is closed.
bool Decoder::write_object(std::string& out) {
    if (!open_container()) {
        return false;
    }
    const std::size_t start = out.size();
    out.push_back('{');
    skip_ws();
    bool done = at('}');
    if (done) {
        ++p_;
    }
    bool ordered = true;
    KeyRef prev{0, 0, false};
    for (bool first = true; !done; first = false) {
        RawString s;
        if (!scan_key(s)) {
            return false;
        }
        const std::size_t open = out.size();
        write_string(out, s);
        const KeyRef key{open + 1, static_cast<std::uint32_t>(out.size() - open - 2), s.escaped};
        if (!expect_colon()) {
            return false;
        }
        if (!first && ordered && compare_keys(out, prev, key) >= 0) {
            ordered = false;
        }
        prev = key;
        out.push_back(':');
        if (!write_value(out) || !after_member(done)) {
            return false;
        }
        if (!done) {
            out.push_back(',');
        }
    }
    out.push_back('}');
    --depth_;
    if (!ordered) {
        sort_members(out, start);
    }
    return true;
}

// Rewrites the object at out[start..] with its members in key order, a
// repeated key keeping its last value.
void Decoder::sort_members(std::string& out, std::size_t start) {
    members_.clear();
    const std::size_t close = out.size() - 1;
    for (std::size_t i = start + 1; i < close;) {
        const std::size_t key_end = skip_output_string(out, i);
        const std::size_t value_end = skip_output_value(out, key_end + 1);
        const auto len = static_cast<std::uint32_t>(key_end - i - 2);
        const bool escaped = std::memchr(out.data() + i + 1, '\\', len) != nullptr;
        members_.push_back(Member{KeyRef{i + 1, len, escaped}, i, value_end});
        i = value_end + 1;
    }
    std::stable_sort(members_.begin(), members_.end(),
                     [&out](const Member& a, const Member& b) { return compare_keys(out, a.key, b.key) < 0; });
    sort_buffer_.assign(1, '{');
    for (std::size_t k = 0; k < members_.size(); ++k) {
        if (k + 1 < members_.size() && compare_keys(out, members_[k].key, members_[k + 1].key) == 0) {
            continue;
        }
        if (sort_buffer_.size() > 1) {
            sort_buffer_.push_back(',');
        }
        sort_buffer_.append(out, members_[k].begin, members_[k].end - members_[k].begin);
    }
    sort_buffer_.push_back('}');
    out.replace(start, out.size() - start, sort_buffer_);
}

// ---- the records -----------------------------------------------------------

bool Decoder::read_string(std::string& out) {
    if (p_ == end_) {
        return fail_eof_value();
    }
    if (*p_ != '"') {
        return fail_invalid_type("a string");
    }
    RawString s;
    if (!scan_string(s)) {
        return false;
    }
    if (s.escaped) {
        out.clear();
        append_unescaped(s, out);
    } else {
        out.assign(s.begin, s.end);
    }
    return true;
}

bool Decoder::read_opt_string(std::optional<std::string>& out) {
    if (at('n')) {
        out.reset();
        return scan_literal("null");
    }
    return read_string(out.emplace());
}

bool Decoder::read_i64(std::int64_t& out) {
    if (p_ == end_) {
        return fail_eof_value();
    }
    if (*p_ != '-' && !is_digit(*p_)) {
        return fail_invalid_type("i64");
    }
    Number n;
    if (!scan_number(n)) {
        return false;
    }
    const bool above = n.kind == Number::Kind::u64 && n.u > std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    if (above || n.positive_overflow) {
        return fail(p_, fmt::format("invalid value: integer `{}`, expected i64", std::string_view(n.begin, n.end)));
    }
    if (n.kind == Number::Kind::f64) {
        char buf[json::max_double_chars];
        return fail(p_, fmt::format("invalid type: floating point `{}`, expected i64",
                                    std::string_view(buf, json::format_double(n.d, buf))));
    }
    out = n.kind == Number::Kind::u64 ? static_cast<std::int64_t>(n.u) : n.i;
    return true;
}

bool Decoder::read_bool(bool& out) {
    if (p_ == end_) {
        return fail_eof_value();
    }
    if (*p_ == 't' || *p_ == 'f') {
        out = *p_ == 't';
        return scan_literal(out ? "true" : "false");
    }
    return fail_invalid_type("a boolean");
}

template <class E>
bool Decoder::match_variant(const RawString& s, E& out) {
    const std::string_view text = string_text(s);
    const auto& names = Variants<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (text == names[i]) {
            out = static_cast<E>(i);
            return true;
        }
    }
    std::string shown;
    json::append_escaped(shown, text);
    return fail(p_, fmt::format("unknown variant `{}`, expected {}", shown, Variants<E>::expected));
}

template <class E>
bool Decoder::read_enum(E& out) {
    if (p_ == end_) {
        return fail_eof_value();
    }
    if (*p_ == '{') {
        return read_enum_object(out);
    }
    if (*p_ != '"') {
        return fail_invalid_type("variant identifier");
    }
    RawString s;
    return scan_string(s) && match_variant(s, out);
}

// The one-member form: {"commit":null}.
template <class E>
bool Decoder::read_enum_object(E& out) {
    if (!open_container()) {
        return false;
    }
    skip_ws();
    if (at('}')) {
        return fail(p_ + 1, "expected variant name");
    }
    if (p_ == end_) {
        return fail(end_, "EOF while parsing an object");
    }
    if (*p_ != '"') {
        return fail(p_ + 1, "key must be a string");
    }
    RawString s;
    if (!scan_string(s) || !match_variant(s, out) || !expect_colon()) {
        return false;
    }
    if (p_ == end_) {
        return fail_eof_value();
    }
    if (*p_ != 'n') {
        return fail_invalid_type("unit value");
    }
    if (!scan_literal("null")) {
        return false;
    }
    skip_ws();
    if (p_ == end_) {
        return fail(end_, "EOF while parsing an object");
    }
    if (*p_ != '}') {
        return fail(p_ + 1, "expected `}`");
    }
    ++p_;
    --depth_;
    return true;
}

template <class R>
bool Decoder::read_opt_struct(std::optional<R>& rec) {
    if (at('n')) {
        rec.reset();
        return scan_literal("null");
    }
    return read_struct(rec.emplace());
}

template <class R>
bool Decoder::read_struct(R& rec) {
    if (p_ == end_) {
        return fail_eof_value();
    }
    if (*p_ == '{') {
        return read_struct_object(rec);
    }
    if (*p_ == '[') {
        return read_struct_array(rec);
    }
    return fail_invalid_type(Fields<R>::type);
}

template <class R>
bool Decoder::read_struct_object(R& rec) {
    using F = Fields<R>;
    if (!open_container()) {
        return false;
    }
    skip_ws();
    bool done = at('}');
    if (done) {
        ++p_;
    }
    std::uint32_t seen = 0;
    while (!done) {
        std::string_view key;
        if (!read_key(key)) {
            return false;
        }
        const std::size_t field = find_field(F::names, key);
        const bool known = field < F::names.size();
        if (known && (seen & (1U << field)) != 0) {
            return fail(p_, fmt::format("duplicate field `{}`", F::names[field]));
        }
        seen |= known ? 1U << field : 0U;
        if (!expect_colon()) {
            return false;
        }
        if (!(known ? F::read(*this, rec, field) : skip_value()) || !after_member(done)) {
            return false;
        }
    }
    --depth_;
    for (std::size_t field = 0; field < F::required; ++field) {
        if ((seen & (1U << field)) == 0) {
            return fail(p_, fmt::format("missing field `{}`", F::names[field]));
        }
    }
    return true;
}

template <class R>
bool Decoder::read_struct_array(R& rec) {
    using F = Fields<R>;
    if (!open_container()) {
        return false;
    }
    skip_ws();
    bool done = at(']');
    if (done) {
        ++p_;
    }
    std::size_t count = 0;
    while (!done) {
        if (count == F::names.size()) {
            return fail(p_, fmt::format("trailing elements, expected {} with {} elements", F::type, F::names.size()));
        }
        if (!F::read(*this, rec, count) || !after_element(done)) {
            return false;
        }
        ++count;
    }
    --depth_;
    if (count < F::names.size()) {
        return fail(p_, fmt::format("invalid length {}, expected {} with {} elements", count, F::type, F::names.size()));
    }
    return true;
}

std::expected<Event, DecodeError> Decoder::run() {
    Event event;
    skip_ws();
    if (!read_struct(event)) {
        return std::unexpected(error());
    }
    skip_ws();
    if (p_ != end_) {
        fail(p_ + 1, "trailing characters");
        return std::unexpected(error());
    }
    return event;
}

}  // namespace

std::expected<Event, DecodeError> decode_event(std::string_view body) {
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(DecodeError{"body too large"});
    }
    return Decoder(body).run();
}

}  // namespace tidewhirl
