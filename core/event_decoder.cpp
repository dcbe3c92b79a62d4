// SPDX-License-Identifier: Apache-2.0
#include "core/event_decoder.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/json_reader.hpp"

// The records are read field by field in one pass over the body; strings go
// straight from the body into the Event.

namespace tidewhirl {

namespace {

using json::Number;
using json::RawString;

// Index of `key` in `names`, or N.
template <std::size_t N>
std::size_t find_field(const std::array<std::string_view, N>& names, std::string_view key) noexcept {
    // A linear scan does for lists of at most six names. Callers recognise an unknown key by a
    // result equal to names.size().
    for (std::size_t i = 0; i < N; ++i) {
        const std::string_view name = names[i];
        if (key == name) {
            return i;
        }
    }
    return N;
}

// Per record: the name used in messages, the fields in declaration order
// (required ones first) and how each is read.
template <class R>
struct Fields;

// Recursive descent over one body: read_struct picks a form, Fields<R>::read maps a field number
// to a reader, and that reader may call read_struct again for a nested record. A reader that
// returns false has left its message in in_, so callers must stop at once and pass the false up to
// run(), which turns it into an Error.
class Decoder {
public:
    explicit Decoder(std::string_view body) noexcept : in_(body) {}

    Result<Event> run();

    // Field readers: called with the cursor on the first byte of the value
    // (or at the end); on success the cursor is just past the value.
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
    template <class R>
    bool read_struct_object(R& rec);
    template <class R>
    bool read_struct_array(R& rec);
    template <class E>
    bool read_enum_object(E& out);
    template <class E>
    bool match_variant(const RawString& s, E& out);

    json::Reader in_;
};

// A field's position in names is its number everywhere: the case in read, the bit in the object
// form's seen mask and the place in the array form. Names and cases must therefore change
// together. The default case serves the last name; both callers check the number against
// names.size() first.
template <>
struct Fields<Event> {
    static constexpr std::string_view type = "struct Event";
    static constexpr std::array<std::string_view, 6> names{"did", "time_us", "kind", "commit", "account", "identity"};
    // Counts names from the front: did, time_us and kind must be present, the three payloads may
    // be absent. The payloads are read independently of kind, so users of an Event test the
    // optional itself.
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

// "one of `create`, `update`, `delete`": the choices an unknown variant
// name is told about.
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
    std::string text = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
        text += i == 0 ? "`" : ", `";
        text += names[i];
        text += '`';
    }
    return text;
}

bool Decoder::read_string(std::string& out) {
    if (in_.at_end()) {
        return in_.fail_eof_value();
    }
    if (in_.peek() != '"') {
        return in_.fail_invalid_type("a string");
    }
    RawString s;
    if (!in_.scan_string(s)) {
        return false;
    }
    // An escaped string has to be decoded piece by piece, and append_text adds to what is there,
    // hence the clear. Without escapes the bytes are copied in one go.
    if (s.escaped) {
        out.clear();
        json::Reader::append_text(s, out);
    } else {
        out.assign(s.begin, s.end);
    }
    return true;
}

bool Decoder::read_opt_string(std::optional<std::string>& out) {
    // No string starts with n, so one byte decides. A null leaves the optional empty, just as an
    // absent field does.
    if (in_.at('n')) {
        out.reset();
        return in_.scan_literal("null");
    }
    return read_string(out.emplace());
}

bool Decoder::read_i64(std::int64_t& out) {
    if (in_.at_end()) {
        return in_.fail_eof_value();
    }
    const char c = in_.peek();
    if (c != '-' && (c < '0' || c > '9')) {
        return in_.fail_invalid_type("i64");
    }
    Number n;
    if (!in_.scan_number(n)) {
        return false;
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // 9223372036854775807 passes and 9223372036854775808 is refused. Testing above_u64 before the
    // f64 kind means that such a number is reported as an integer, with its digits as they stand
    // in the body.
    if ((n.kind == Number::Kind::u64 && n.u > max) || n.above_u64) {
        return in_.fail_here(
            fmt::format("invalid value: integer `{}`, expected i64", std::string_view(n.begin, n.end)));
    }
    // A number of this kind is refused even if its value is whole; it is not rounded or converted.
    // The message shows the double as format_double writes it, not the body's own digits.
    if (n.kind == Number::Kind::f64) {
        char buf[json::max_double_chars];
        return in_.fail_here(fmt::format("invalid type: floating point `{}`, expected i64",
                                         std::string_view(buf, json::format_double(n.d, buf))));
    }
    // The range check above makes the cast from u64 lossless; what remains is taken from the
    // signed member.
    out = n.kind == Number::Kind::u64 ? static_cast<std::int64_t>(n.u) : n.i;
    return true;
}

bool Decoder::read_bool(bool& out) {
    if (in_.at_end()) {
        return in_.fail_eof_value();
    }
    if (in_.peek() == 't' || in_.peek() == 'f') {
        // The first letter settles the value and scan_literal then checks the whole word. With
        // "trux", out is already true when the scan fails, which does no harm because run() drops
        // the event on failure.
        out = in_.peek() == 't';
        return in_.scan_literal(out ? "true" : "false");
    }
    return in_.fail_invalid_type("a boolean");
}

// A record may be any JSON value, kept as text. A top-level null is the exception: it empties the
// optional instead of storing the text "null".
bool Decoder::read_record(std::optional<JsonText>& out) {
    if (in_.at('n')) {
        out.reset();
        return in_.scan_literal("null");
    }
    return in_.read_value(out.emplace().text);
}

// The cast relies on names being listed in enumerator order from zero: "update" matches at index
// 1, which is Operation::update. An unknown name is escaped again before it goes into the message.
template <class E>
bool Decoder::match_variant(const RawString& s, E& out) {
    const std::string_view text = in_.string_text(s);
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (text == names[i]) {
            out = static_cast<E>(i);
            return true;
        }
    }
    std::string shown;
    json::append_escaped(shown, text);
    return in_.fail_here(fmt::format("unknown variant `{}`, expected {}", shown, one_of(names)));
}

// Accepts a plain string or the one-member object form; both end in match_variant, so they accept
// the same names.
template <class E>
bool Decoder::read_enum(E& out) {
    if (in_.at_end()) {
        return in_.fail_eof_value();
    }
    if (in_.peek() == '{') {
        return read_enum_object(out);
    }
    if (in_.peek() != '"') {
        return in_.fail_invalid_type("variant identifier");
    }
    RawString s;
    return in_.scan_string(s) && match_variant(s, out);
}

// The one-member form: {"commit":null}.
template <class E>
bool Decoder::read_enum_object(E& out) {
    if (!in_.open_container()) {
        return false;
    }
    in_.skip_ws();
    if (in_.at('}')) {
        return in_.fail_next("expected variant name");
    }
    RawString s;
    if (!in_.scan_key(s) || !match_variant(s, out) || !in_.expect_colon()) {
        return false;
    }
    if (in_.at_end()) {
        return in_.fail_eof_value();
    }
    if (in_.peek() != 'n') {
        return in_.fail_invalid_type("unit value");
    }
    if (!in_.scan_literal("null")) {
        return false;
    }
    in_.skip_ws();
    if (in_.at_end()) {
        return in_.fail_here("EOF while parsing an object");
    }
    // A second member is refused here: in {"commit":null,"x":1} the cursor stands on the comma.
    if (!in_.at('}')) {
        return in_.fail_next("expected `}`");
    }
    in_.consume();
    in_.close_container();
    return true;
}

// The record is built in place inside the optional. A failure can leave it half filled, but then
// the whole event is discarded.
template <class R>
bool Decoder::read_opt_struct(std::optional<R>& rec) {
    if (in_.at('n')) {
        rec.reset();
        return in_.scan_literal("null");
    }
    return read_struct(rec.emplace());
}

// A record may be an object, matched by name, or an array, matched by position. The first byte
// decides.
template <class R>
bool Decoder::read_struct(R& rec) {
    if (in_.at_end()) {
        return in_.fail_eof_value();
    }
    if (in_.peek() == '{') {
        return read_struct_object(rec);
    }
    if (in_.peek() == '[') {
        return read_struct_array(rec);
    }
    return in_.fail_invalid_type(Fields<R>::type);
}

template <class R>
bool Decoder::read_struct_object(R& rec) {
    using F = Fields<R>;
    if (!in_.open_container()) {
        return false;
    }
    in_.skip_ws();
    bool done = in_.at('}');
    if (done) {
        in_.consume();
    }
    std::uint32_t seen = 0;
    std::size_t expected = 0;
    while (!done) {
        // Members usually come in declaration order: try the next name first.
        std::size_t field = expected;
        // A failed try_key must leave the cursor on the key, since scan_key then reads the same
        // one. For an Event with did, kind, time_us: did matches at once; kind misses time_us and
        // is found at 2; time_us then misses commit and is found at 1.
        if (field >= F::names.size() || !in_.try_key(F::names[field])) {
            RawString s;
            if (!in_.scan_key(s)) {
                return false;
            }
            field = find_field(F::names, in_.string_text(s));
        }
        // After an unknown key this is past the end of names, so the next key goes straight to the
        // search, and a known one puts the guess back on track.
        expected = field + 1;
        const bool known = field < F::names.size();
        // A repeated field is refused even when both values are equal.
        if (known && (seen & (1U << field)) != 0) {
            return in_.fail_here(fmt::format("duplicate field `{}`", F::names[field]));
        }
        // Unknown keys set no bit, so they may repeat. One bit per field fits easily: no record
        // here has more than six.
        seen |= known ? 1U << field : 0U;
        if (!in_.expect_colon()) {
            return false;
        }
        // The value of an unknown key is skipped, not refused, so added fields do not break
        // decoding. after_member sets done at the end of the object.
        if (!(known ? F::read(*this, rec, field) : in_.skip_value()) || !in_.after_member(done)) {
            return false;
        }
    }
    in_.close_container();
    // Runs in declaration order and names the first gap: {"did":"a"} leaves seen at 1, so the
    // message is about time_us. Optional fields are not checked.
    for (std::size_t field = 0; field < F::required; ++field) {
        if ((seen & (1U << field)) == 0) {
            return in_.fail_here(fmt::format("missing field `{}`", F::names[field]));
        }
    }
    return true;
}

// Here even optional fields need their place, with null for none: an Account of four elements is
// an invalid length, since it has five names.
template <class R>
bool Decoder::read_struct_array(R& rec) {
    using F = Fields<R>;
    if (!in_.open_container()) {
        return false;
    }
    in_.skip_ws();
    bool done = in_.at(']');
    if (done) {
        in_.consume();
    }
    std::size_t count = 0;
    while (!done) {
        // Tested before the read, so a surplus element never reaches F::read with a number beyond
        // the names.
        if (count == F::names.size()) {
            return in_.fail_here(
                fmt::format("trailing elements, expected {} with {} elements", F::type, F::names.size()));
        }
        if (!F::read(*this, rec, count) || !in_.after_element(done)) {
            return false;
        }
        ++count;
    }
    in_.close_container();
    if (count < F::names.size()) {
        return in_.fail_here(
            fmt::format("invalid length {}, expected {} with {} elements", count, F::type, F::names.size()));
    }
    return true;
}

Result<Event> Decoder::run() {
    Event event;
    in_.skip_ws();
    if (!read_struct(event)) {
        return make_error(in_.error_text());
    }
    in_.skip_ws();
    // The body must hold one value and nothing but whitespace around it. fail_next is called for
    // the message it records; its result is not needed.
    if (!in_.at_end()) {
        in_.fail_next("trailing characters");
        return make_error(in_.error_text());
    }
    return event;
}

}  // namespace

Result<Event> decode_event(std::string_view body) {
    // Offsets inside the reader are 32-bit; frames are far smaller.
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
        // Refused before a reader exists, so the position in the message is written out by hand.
        return make_error("body too large at line 1 column 0");
    }
    return Decoder(body).run();
}

}  // namespace tidewhirl
