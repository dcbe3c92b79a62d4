// SPDX-License-Identifier: Apache-2.0
#include "core/event_encoder.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/json_text.hpp"

namespace tidewhirl {
namespace {

// Fixes did and time_us so that the expected strings can share one literal prefix. No payload is
// set here, and kind does not imply one: a test has to fill in commit, account or identity itself.
Event base_event(EventKind kind) {
    Event e;
    e.did = "did:twl:abc";
    e.time_us = 1700000000123456;
    e.kind = kind;
    return e;
}

TEST(EncodeEvent, EventWithoutPayload) {
    // The kind says account but no account payload is set, so the object ends after "kind". An
    // unset payload leaves out its key rather than writing null or an empty object.
    EXPECT_EQ(encode_event(base_event(EventKind::account)),
              R"({"did":"did:twl:abc","time_us":1700000000123456,"kind":"account"})");
}

TEST(EncodeEvent, IdentityWithoutHandleOmitsIt) {
    Event e = base_event(EventKind::identity);
    e.identity = Identity{.seq = 42, .did = "did:twl:abc", .time = "2024-01-01T00:00:00Z", .handle = std::nullopt};
    EXPECT_EQ(encode_event(e), R"({"did":"did:twl:abc","time_us":1700000000123456,"kind":"identity",)"
                               R"("identity":{"seq":42,"did":"did:twl:abc","time":"2024-01-01T00:00:00Z"}})");
}

TEST(EncodeEvent, AllPayloadsInDeclarationOrder) {
    Event e = base_event(EventKind::commit);
    // The minimum is the hard case for printing, as its magnitude does not fit in a signed 64-bit
    // integer and so cannot be had by plain negation.
    e.time_us = std::numeric_limits<std::int64_t>::min();
    // The record is JSON text already and goes out as it stands. Were it treated like the other
    // strings, the array and its quotes would arrive escaped inside a string.
    e.commit = Commit{.rev = "3l",
                      .operation = Operation::delete_,
                      .collection = "app.tide.feed.like",
                      .rkey = "3k",
                      .cid = "bafyrei",
                      .record = JsonText{R"({"a":[1,2.5,"x"]})"}};
    // Payloads are written for what is set, not for what kind names: this event is a commit yet
    // carries three. Their order in the text is commit, account, identity, however they were
    // assigned.
    e.account = Account{.seq = std::numeric_limits<std::int64_t>::max(),
                        .did = "d",
                        .time = "t",
                        .active = false,
                        .status = "deactivated"};
    e.identity = Identity{.seq = -1, .did = "d", .time = "t", .handle = "alice.test"};
    EXPECT_EQ(encode_event(e),
              R"({"did":"did:twl:abc","time_us":-9223372036854775808,"kind":"commit",)"
              R"("commit":{"rev":"3l","operation":"delete","collection":"app.tide.feed.like","rkey":"3k",)"
              R"("cid":"bafyrei","record":{"a":[1,2.5,"x"]}},)"
              R"("account":{"seq":9223372036854775807,"did":"d","time":"t","active":false,"status":"deactivated"},)"
              R"("identity":{"seq":-1,"did":"d","time":"t","handle":"alice.test"}})");
}

TEST(EncodeEvent, CommitOptionalsOmittedAndActiveTrue) {
    Event e = base_event(EventKind::account);
    // A commit payload under kind account is still written, and both unset optionals vanish with
    // their keys, so the object closes right after "rkey".
    e.commit = Commit{.rev = "r",
                      .operation = Operation::update,
                      .collection = "c",
                      .rkey = "k",
                      .cid = std::nullopt,
                      .record = std::nullopt};
    e.account = Account{.seq = 0, .did = "d", .time = "t", .active = true, .status = std::nullopt};
    EXPECT_EQ(encode_event(e), R"({"did":"did:twl:abc","time_us":1700000000123456,"kind":"account",)"
                               R"("commit":{"rev":"r","operation":"update","collection":"c","rkey":"k"},)"
                               R"("account":{"seq":0,"did":"d","time":"t","active":true}})");
}

TEST(EncodeEvent, StringEscapes) {
    Event e = base_event(EventKind::commit);
    std::string all_controls;
    for (int c = 0; c < 0x20; ++c) {
        all_controls.push_back(static_cast<char>(c));
    }
    e.did = all_controls;
    // Quote and backslash are escaped, but the slash is not. The collection holds 0x7F and a
    // two-byte and a four-byte UTF-8 character, all of which pass through unchanged.
    e.commit = Commit{.rev = "q\"b\\s/",
                      .operation = Operation::create,
                      .collection = "\x7F\xC3\xA9\xF0\x9F\x98\x80",
                      .rkey = "long run of plain text before a \"quote\" and after it",
                      .cid = {},
                      .record = {}};
    EXPECT_EQ(encode_event(e),
              R"({"did":"\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
              R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f",)"
              R"("time_us":1700000000123456,"kind":"commit","commit":{"rev":"q\"b\\s/","operation":"create",)"
              "\"collection\":\"\x7F\xC3\xA9\xF0\x9F\x98\x80\","
              R"("rkey":"long run of plain text before a \"quote\" and after it"}})");
}

// Escapes at every offset, across the scanner's 16- and 8-byte blocks;
// non-ASCII bytes next to them stay raw.
TEST(EncodeEvent, EscapesAtEveryOffset) {
    // Forty offsets put the first escape at each position of two full 16-byte blocks and into a
    // third.
    for (std::size_t before = 0; before < 40; ++before) {
        Event e = base_event(EventKind::account);
        e.did = std::string(before, 'a') + "\x01\xC3\xA9\"" + std::string(before % 7, 'b');
        const std::string expected = "{\"did\":\"" + std::string(before, 'a') + "\\u0001\xC3\xA9\\\"" +
                                     std::string(before % 7, 'b') +
                                     "\",\"time_us\":1700000000123456,\"kind\":\"account\"}";
        EXPECT_EQ(encode_event(e), expected);
    }
}

// Integers of every width and sign; the last string alone needs escaping.
TEST(EncodeEvent, IntegersOfEveryWidth) {
    for (std::int64_t power = 1;; power *= 10) {
        // Both sides of each change in digit count are tried: for 1000 these are 999, 1000, 1007,
        // -1000 and -999. None is the minimum of the type, so negating v for seq below cannot
        // overflow.
        for (const std::int64_t v : {power - 1, power, power + 7, -power, -(power - 1)}) {
            Event e = base_event(EventKind::identity);
            e.time_us = v;
            e.identity = Identity{.seq = -v, .did = "d", .time = "t", .handle = "a\tb"};
            EXPECT_EQ(encode_event(e), R"({"did":"did:twl:abc","time_us":)" + std::to_string(v) +
                                           R"(,"kind":"identity","identity":{"seq":)" + std::to_string(-v) +
                                           R"(,"did":"d","time":"t","handle":"a\tb"}})");
        }
        // The loop has no condition of its own and must stop before the multiplication overflows.
        // The last power is 10^18, which exceeds the limit of 922337203685477580 and is checked
        // only after its values were tested.
        if (power > std::numeric_limits<std::int64_t>::max() / 10) {
            break;
        }
    }
}

TEST(EncodeEvent, AppendsToExistingBuffer) {
    std::string out = "prefix:";
    const Event e = base_event(EventKind::account);
    // encode_event_to must append and leave earlier content alone, so that one buffer can collect
    // several pieces of text.
    encode_event_to(e, out);
    EXPECT_EQ(out, "prefix:" + encode_event(e));
}

TEST(EncodeEvent, EnumNames) {
    EXPECT_EQ(to_string(EventKind::commit), "commit");
    EXPECT_EQ(to_string(EventKind::identity), "identity");
    EXPECT_EQ(to_string(EventKind::account), "account");
    EXPECT_EQ(to_string(Operation::create), "create");
    EXPECT_EQ(to_string(Operation::update), "update");
    // The enumerator has a trailing underscore because delete is a C++ keyword; the name on the
    // wire has none.
    EXPECT_EQ(to_string(Operation::delete_), "delete");
}

std::string format(double v) {
    char buf[json::max_double_chars];
    // The result of format_double marks how much of buf was filled, so the text needs no
    // terminator. The buffer has to be max_double_chars long to take the longest text.
    return std::string(buf, json::format_double(v, buf));
}

TEST(FormatDouble, LayoutByDecimalExponent) {
    // Plain digits run from 0.00001 up to 1e15, and beyond either end an exponent is used. Whole
    // numbers in plain layout keep ".0". Near 1234567890123456.7 doubles lie 0.25 apart, so the
    // stored value ends in .75 and prints as .8.
    const std::pair<double, const char*> cases[] = {
        {1.5, "1.5"},
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1234567890123456.7, "1234567890123456.8"},
        {0.1, "0.1"},
        {0.00001, "0.00001"},
        {0.000012, "0.000012"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e300, "1e300"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {123456789012345678901.0, "1.2345678901234568e20"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {-std::numeric_limits<double>::min(), "-2.2250738585072014e-308"},
    };
    for (const auto& [value, text] : cases) {
        // Comparing text rather than numbers is what tells -0.0 from 0.0, since the two doubles
        // are equal.
        EXPECT_EQ(format(value), text) << value;
    }
}

// The text always reads back as the same double and shows '.' or 'e'.
TEST(FormatDouble, ReadsBack) {
    // Starts among the subnormals and grows by 1.7 with the sign flipping at each step, which
    // takes the magnitude to about 1e140 over 2000 steps.
    double v = 1e-320;
    for (int i = 0; i < 2000; ++i, v *= -1.7) {
        const std::string text = format(v);
        // If parsing fails, back keeps this zero. As v is never zero, the comparison below then
        // fails without a separate check of the result of from_chars.
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(back, v) << text;
        EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
        if (!std::isfinite(v * 1.7)) {
            break;
        }
    }
}

}  // namespace
}  // namespace tidewhirl
