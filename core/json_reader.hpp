// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"

// A streaming JSON reader over one body: tokens are checked and consumed in
// reading order, with no document tree, so the first error met is the one
// reported. The event decoder drives it field by field.
namespace tidewhirl::json {

// Open arrays and objects allowed at once (values being skipped excepted).
inline constexpr int max_depth = 127;

// Contents of a checked string literal, without the quotes.
struct RawString {
    const char* begin;
    const char* end;
    bool escaped;  // holds at least one backslash escape
};

struct Number {
    enum class Kind { u64, i64, f64 };
    Kind kind;
    std::uint64_t u;
    std::int64_t i;
    double d;
    bool above_u64;  // a positive integer literal too large for u64
    const char* begin;
    const char* end;
};

// Growable byte buffer whose writes need no per-byte capacity check: callers
// reserve() first, then put(). Values of a few KiB never touch the heap.
class OutputBuffer {
public:
    OutputBuffer() = default;
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    const char* data() const noexcept { return begin_; }
    std::size_t size() const noexcept { return static_cast<std::size_t>(cur_ - begin_); }
    void clear() noexcept { cur_ = begin_; }
    void truncate(std::size_t n) noexcept { cur_ = begin_ + n; }

    void reserve(std::size_t n) {
        if (static_cast<std::size_t>(cap_ - cur_) < n) {
            grow(n);
        }
    }
    void put(char c) noexcept { *cur_++ = c; }
    void put(const char* p, std::size_t n) noexcept {
        std::memcpy(cur_, p, n);
        cur_ += n;
    }
    // Direct writing after reserve(): write at cursor(), then advance_to().
    char* cursor() noexcept { return cur_; }
    void advance_to(char* p) noexcept { cur_ = p; }

private:
    void grow(std::size_t n);

    static constexpr std::size_t inline_size = 8192;
    std::unique_ptr<char[]> heap_;
    char* begin_ = inline_;
    char* cur_ = inline_;
    char* cap_ = inline_ + inline_size;
    char inline_[inline_size];
};

class Reader {
public:
    explicit Reader(std::string_view text) noexcept
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // ---- position -----------------------------------------------------------
    bool at_end() const noexcept { return p_ == end_; }
    bool at(char c) const noexcept { return p_ != end_ && *p_ == c; }
    char peek() const noexcept { return *p_; }  // not at_end()
    void consume() noexcept { ++p_; }           // not at_end()
    void skip_ws() noexcept {
        while (p_ != end_ && is_ws(*p_)) {
            ++p_;
        }
    }

    // ---- errors: the first one wins; every reader returns false after it ----
    // Kept out of line and cold so that the hot paths stay free of string
    // construction.
    [[gnu::cold, gnu::noinline]] bool fail(const char* at, std::string_view message);
    bool fail_here(std::string_view message) { return fail(p_, message); }
    bool fail_next(std::string_view message) { return fail(p_ + 1, message); }
    bool fail_eof_value() { return fail(end_, "EOF while parsing a value"); }
    // "invalid type: {found}, expected {expected}", the value at the cursor
    // being read far enough to describe it.
    [[gnu::cold, gnu::noinline]] bool fail_invalid_type(std::string_view expected);
    // "{message} at line {line} column {column}".
    std::string error_text() const;

    // ---- structure ------------------------------------------------------------
    // On '{' or '['; consumes it and counts one more open level.
    bool open_container() {
        ++p_;
        return ++depth_ <= max_depth || fail_here("recursion limit exceeded");
    }
    void close_container() noexcept { --depth_; }

    // ':' between a member name and its value, with the whitespace around it.
    bool expect_colon() {
        if (p_ != end_ && *p_ == ':') {
            ++p_;
            skip_ws();
            return true;
        }
        return expect_colon_slow();
    }
    // After a member value: ',' (and whitespace) with done = false, or '}'
    // with done = true. The same for elements and ']'.
    bool after_member(bool& done) { return after_item<'}'>(done); }
    bool after_element(bool& done) { return after_item<']'>(done); }

    // ---- scalars --------------------------------------------------------------
    // On '"'. Checks escapes, control characters and UTF-8.
    bool scan_string(RawString& s) {
        const char* q = find_string_special(p_ + 1, end_);
        if (q != end_ && *q == '"') {
            s = RawString{p_ + 1, q, false};
            p_ = q + 1;
            return true;
        }
        return scan_string_rest(s, q);
    }
    // A member name: fails unless the cursor is on a string.
    bool scan_key(RawString& s);
    // Consumes the member name `name` if it is next, written without escapes.
    bool try_key(std::string_view name) noexcept;
    // Decoded text; for escaped strings a view of scratch space that the next
    // call reuses.
    std::string_view string_text(const RawString& s);
    static void append_text(const RawString& s, std::string& out);

    bool scan_literal(std::string_view word);
    // On '-' or a digit.
    bool scan_number(Number& n);

    // ---- whole values -------------------------------------------------------------
    // Checks and skips one value of any depth, without recursion.
    bool skip_value();
    // Reads one value of any type into `out` in output form: compact, object
    // members in byte-wise key order with repeated keys keeping the last value,
    // strings re-escaped, numbers as integers or shortest doubles.
    bool read_value(std::string& out);

private:
    static bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    template <char close>
    bool after_item(bool& done) {
        if (p_ != end_) {
            // Compact input: a comma straight followed by the next item.
            if (*p_ == ',' && p_ + 1 != end_ && !is_ws(p_[1]) && p_[1] != close) {
                ++p_;
                done = false;
                return true;
            }
            if (*p_ == close) {
                ++p_;
                done = true;
                return true;
            }
        }
        return after_item_slow(close, done);
    }
    bool after_item_slow(char close, bool& done);
    bool expect_colon_slow();
    bool scan_string_rest(RawString& s, const char* q);
    bool scan_escape(const char*& q);
    bool scan_small_integer(Number& n) noexcept;
    bool scan_number_text(bool& is_integer);
    bool to_double(Number& n);
    bool skip_key();
    bool skip_scalar();

    struct KeyRef {
        std::size_t off;
        std::uint32_t len;  // bodies are below 4 GiB (checked by the caller)
        bool escaped;
    };
    struct Member {
        KeyRef key;
        std::size_t begin;
        std::size_t end;
    };
    static int compare_keys(const char* base, KeyRef a, KeyRef b) noexcept;
    bool write_value();
    bool write_array();
    bool write_object();
    void write_string(const RawString& s);
    void write_number(const Number& n);
    void sort_members(std::size_t start);

    const char* const begin_;
    const char* p_;
    const char* const end_;
    int depth_ = 0;

    const char* error_at_ = nullptr;
    std::string error_message_;

    // Scratch space, reused across one body; the heap is touched only for
    // escaped names or for record objects whose keys come out of order.
    std::string scratch_;
    std::vector<Member> members_;
    std::string sort_buffer_;
    OutputBuffer out_;
};

}  // namespace tidewhirl::json
