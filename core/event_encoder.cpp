// SPDX-License-Identifier: Apache-2.0
#include "core/event_encoder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/json_text.hpp"

// The output form is laid out once, by emit(), over two sinks: a counter that
// sizes the buffer exactly, then a writer that fills it with no further
// capacity checks.

namespace tidewhirl {

namespace {

// Turns an event into JSON text by running the same emit() templates twice. The first pass adds up
// lengths and sets one bit for each string that needs escaping; the second stores bytes through a
// bare pointer and uses up those bits in the same order. Both passes must therefore see an
// unchanged event and make identical calls. The payloads that are present are nested inside the
// outer object, and the result is appended to whatever the caller's string already holds.
std::size_t decimal_digits(std::uint64_t v) noexcept {
    std::size_t n = 1;
    for (; v >= 10000; v /= 10000) {
        n += 4;
    }
    // The loop leaves v below 10000, so three comparisons finish the count: 1234567 becomes 123
    // with n at 5, and two more make 7. Zero counts as one digit.
    return n + (v >= 10) + (v >= 100) + (v >= 1000);
}

std::uint64_t magnitude(std::int64_t v) noexcept {
    // Negating in unsigned arithmetic keeps INT64_MIN defined: it gives 9223372036854775808, which
    // int64_t cannot hold.
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Writes the n decimal digits of v ending at `end`, two at a time.
void write_digits(std::uint64_t v, char* end) noexcept {
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    // 12345 stores 45, then 23, and leaves 1 for the single-digit branch.
    while (v >= 100) {
        end -= 2;
        std::memcpy(end, pairs + (v % 100) * 2, 2);
        v /= 100;
    }
    if (v >= 10) {
        std::memcpy(end - 2, pairs + v * 2, 2);
    } else {
        end[-1] = static_cast<char>('0' + v);
    }
}

// Sizes the output. It also notes which strings need escaping (in emit
// order), so the writer copies the others without scanning them again.
class Counter {
public:
    template <std::size_t N>
    void text(const char (&)[N]) noexcept {
        // N includes the literal's terminating zero, which is not output.
        size_ += N - 1;
    }
    void raw(std::string_view text) noexcept { size_ += text.size(); }
    void string(std::string_view text) noexcept {
        const std::size_t n = json::escaped_length(text);
        // Bit k belongs to the k-th string. A length that differs from the source length means
        // something has to be escaped.
        escapes_ |= static_cast<std::uint32_t>(n != text.size()) << strings_++;
        size_ += n + 2;
    }
    void integer(std::int64_t value) noexcept { size_ += (value < 0) + decimal_digits(magnitude(value)); }
    std::size_t size() const noexcept { return size_; }
    std::uint32_t escapes() const noexcept { return escapes_; }

private:
    std::size_t size_ = 0;
    std::uint32_t escapes_ = 0;  // an event has far fewer than 32 strings
    unsigned strings_ = 0;
};

// Needs a buffer with room for the Counter's total, and the escape bits gathered from the same
// event.
class Writer {
public:
    Writer(char* out, std::uint32_t escapes) noexcept : w_(out), escapes_(escapes) {}
    template <std::size_t N>
    void text(const char (&literal)[N]) noexcept {
        std::memcpy(w_, literal, N - 1);
        w_ += N - 1;
    }
    void raw(std::string_view text) noexcept {
        std::memcpy(w_, text.data(), text.size());
        w_ += text.size();
    }
    void string(std::string_view text) noexcept {
        *w_++ = '"';
        if ((escapes_ & 1) != 0) {
            w_ = json::write_escaped(text, w_);
        } else {
            raw(text);
        }
        // Shifts for unescaped strings too; otherwise later strings would read the wrong bit.
        escapes_ >>= 1;
        *w_++ = '"';
    }
    void integer(std::int64_t value) noexcept {
        if (value < 0) {
            *w_++ = '-';
        }
        const std::uint64_t m = magnitude(value);
        // The cursor moves first because write_digits fills backwards from the end it is given.
        w_ += decimal_digits(m);
        write_digits(m, w_);
    }

private:
    char* w_;
    std::uint32_t escapes_;
};

template <class Out>
void emit(Out& o, const Commit& c) {
    o.text("{\"rev\":");
    o.string(c.rev);
    o.text(",\"operation\":\"");
    // Written without escaping, between quotes that belong to the neighbouring literals.
    o.raw(to_string(c.operation));
    o.text("\",\"collection\":");
    o.string(c.collection);
    o.text(",\"rkey\":");
    o.string(c.rkey);
    // An absent optional leaves out the whole member instead of writing null.
    if (c.cid) {
        o.text(",\"cid\":");
        o.string(*c.cid);
    }
    if (c.record) {
        // Already in output form.
        o.text(",\"record\":");
        o.raw(c.record->text);
    }
    o.text("}");
}

// The members that account and identity payloads begin with.
template <class Out>
void emit_seq_did_time(Out& o, std::int64_t seq, const std::string& did, const std::string& time) {
    o.text("{\"seq\":");
    o.integer(seq);
    o.text(",\"did\":");
    o.string(did);
    o.text(",\"time\":");
    o.string(time);
}

template <class Out>
void emit(Out& o, const Account& a) {
    emit_seq_did_time(o, a.seq, a.did, a.time);
    if (a.active) {
        o.text(",\"active\":true");
    } else {
        o.text(",\"active\":false");
    }
    if (a.status) {
        o.text(",\"status\":");
        o.string(*a.status);
    }
    o.text("}");
}

template <class Out>
void emit(Out& o, const Identity& i) {
    emit_seq_did_time(o, i.seq, i.did, i.time);
    if (i.handle) {
        o.text(",\"handle\":");
        o.string(*i.handle);
    }
    o.text("}");
}

template <class Out>
void emit(Out& o, const Event& e) {
    o.text("{\"did\":");
    o.string(e.did);
    o.text(",\"time_us\":");
    o.integer(e.time_us);
    o.text(",\"kind\":\"");
    o.raw(to_string(e.kind));
    o.text("\"");
    if (e.commit) {
        o.text(",\"commit\":");
        emit(o, *e.commit);
    }
    if (e.account) {
        o.text(",\"account\":");
        emit(o, *e.account);
    }
    if (e.identity) {
        o.text(",\"identity\":");
        emit(o, *e.identity);
    }
    o.text("}");
}

}  // namespace

void encode_event_to(const Event& event, std::string& out) {
    Counter counter;
    emit(counter, event);
    const std::size_t old_size = out.size();
    // Exact size, so one allocation, and never below 128 bytes.
    out.reserve(std::max<std::size_t>(128, old_size + counter.size()));
    // The first old_size characters are kept and the new ones are not zero-filled, so the writer
    // must fill all of them. The returned n becomes the string's length.
    out.resize_and_overwrite(old_size + counter.size(), [&](char* buf, std::size_t n) {
        Writer writer(buf + old_size, counter.escapes());
        emit(writer, event);
        return n;
    });
}

std::string encode_event(const Event& event) {
    std::string out;
    encode_event_to(event, out);
    return out;
}

}  // namespace tidewhirl
