// SPDX-License-Identifier: Apache-2.0
// The shared text primitives: UTF-8 checks, JSON string escaping in its
// styles, comma lists, ASCII case folding, hex and decimal digits and UTC
// timestamps.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ascii.hpp"
#include "core/comma_list.hpp"
#include "core/decimal.hpp"
#include "core/hex.hpp"
#include "core/json_text.hpp"
#include "core/utc_time.hpp"
#include "core/utf8.hpp"

namespace tidewhirl {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// The table tests here send each row through the function under test and name the failing row or
// value, so a new edge case needs just one more row. Small helpers turn interfaces based on
// callbacks and buffers into plain values that can be compared. This constant is U+FFFD in UTF-8,
// which both the UTF-8 and the JSON tests expect in place of bad bytes.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

// valid_prefix counts bytes, not code points. It equals the size of `bytes` exactly when the whole
// text is valid, and the is_valid check relies on that.
struct Utf8Case {
    std::string_view name;
    std::string_view bytes;
    std::size_t valid_prefix;
    std::string replaced;
};

TEST(Utf8, ValidPrefixAndReplacement) {
    const std::string r(fffd);
    // A sequence that starts correctly but is cut off becomes one replacement: E2 82 at the end
    // gives one. A byte that cannot continue what came before is replaced on its own: A0 may not
    // follow ED, so ED A0 80 gives three. After E2, the "(" is kept because it is valid by itself.
    const Utf8Case cases[] = {
        {"empty", ""sv, 0, ""},
        {"ascii", "abc"sv, 3, "abc"},
        {"two_three_four_bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv, 9, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"highest_code_point", "\xF4\x8F\xBF\xBF"sv, 4, "\xF4\x8F\xBF\xBF"},
        {"overlong_two", "a\xC0\xAF"sv, 1, "a" + r + r},
        {"overlong_three", "\xE0\x80\xAF"sv, 0, r + r + r},
        {"overlong_four", "\xF0\x8F\xBF\xBF"sv, 0, r + r + r + r},
        {"surrogate", "ab\xED\xA0\x80"sv, 2, "ab" + r + r + r},
        {"above_u10ffff", "\xF4\x90\x80\x80"sv, 0, r + r + r + r},
        {"lead_f5", "\xF5\x80"sv, 0, r + r},
        {"lone_continuation", "\x80z"sv, 0, r + "z"},
        {"cut_off_three", "x\xE2\x82"sv, 1, "x" + r},
        {"cut_off_four_then_ascii",
         "\xF0\x9F\x98"
         "A"sv,
         0, r + "A"},
        {"bad_second_byte", "\xE2(\xA1"sv, 0, r + "(" + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::valid_prefix_length(c.bytes), c.valid_prefix);
        EXPECT_EQ(utf8::is_valid(c.bytes), c.valid_prefix == c.bytes.size());
        EXPECT_EQ(utf8::replace_invalid(c.bytes), c.replaced);
    }
}

struct EscapeCase {
    std::string_view name;
    json::EscapeStyle style;
    std::string text;
    std::string escaped;
};

TEST(JsonEscape, EachStyleWritesItsOwnForms) {
    using Controls = json::EscapeStyle::Controls;
    constexpr json::EscapeStyle replacing{.replace_invalid_utf8 = true};
    constexpr json::EscapeStyle braced{.controls = Controls::braced};
    constexpr json::EscapeStyle braced_nul{.controls = Controls::braced, .nul_as_zero = true};
    const std::string r(fffd);
    // Twenty plain bytes put the bad byte at offset 20 and the quote at 21, so both must still be
    // found after a long run that is copied unchanged.
    const std::string long_run(20, 'x');
    // The s suffix matters where a text holds \0: a plain literal would end there. Replacement
    // here is per byte, unlike utf8::replace_invalid: the cut-off E2 82 gives two marks, not one.
    // Styles without replace_invalid_utf8 pass bad bytes through as they are.
    const EscapeCase cases[] = {
        {"output_quotes", json::output_form, "a\"b\\c/"s, R"(a\"b\\c/)"},
        {"output_controls", json::output_form, "\b\f\n\r\t\x01\x1f\0"s, R"(\b\f\n\r\t\u0001\u001f\u0000)"},
        {"output_keeps_del_and_high_bytes", json::output_form, "\x7f\xC3\xA9\xFF\xE2\x82"s, "\x7f\xC3\xA9\xFF\xE2\x82"},
        {"replacing_controls", replacing, "\b\f\x01\0\x7f"s,
         R"(\b\f\u0001\u0000)"
         "\x7f"},
        {"replacing_keeps_valid", replacing, "\xC3\xA9\xF0\x9F\x98\x80"s, "\xC3\xA9\xF0\x9F\x98\x80"},
        {"replacing_one_per_byte", replacing, "a\xE2\x82z"s, "a" + r + r + "z"},
        {"replacing_surrogate", replacing, "\xED\xA0\x80"s, r + r + r},
        {"replacing_past_a_block", replacing, long_run + "\xFF\"", long_run + r + "\\\""},
        {"braced_short_forms", braced, "\"\\\n\r\t"s, R"(\"\\\n\r\t)"},
        {"braced_controls_and_del", braced, "\b\f\x01\x1f\x7f\0"s, R"(\u{8}\u{c}\u{1}\u{1f}\u{7f}\u{0})"},
        {"braced_keeps_high_bytes", braced, "\xC3\xA9\xFF"s, "\xC3\xA9\xFF"},
        {"braced_nul_as_zero", braced_nul, "\0a\x01"s, R"(\0a\u{1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text already in the string must survive, since append_escaped adds to its output
        // rather than replacing it.
        std::string out = "<";
        json::append_escaped(out, c.text, c.style);
        EXPECT_EQ(out, "<" + c.escaped);
    }
}

// The result is a view into the same text; a text of spaces alone becomes empty. Tabs and other
// white space stay.
std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// The items are views into `list`, so its text must outlive them. The visitor returns true each
// time, so the walk goes to the end.
std::vector<std::string_view> items_of(std::string_view list, bool trimmed, char separator = ',') {
    std::vector<std::string_view> items;
    const auto keep = [&](std::string_view item) {
        items.push_back(item);
        return true;
    };
    if (trimmed) for_each_item(list, trim_spaces, keep, separator);
    else for_each_item(list, untrimmed, keep, separator);
    return items;
}

TEST(CommaList, ItemsBetweenSeparators) {
    using Items = std::vector<std::string_view>;
    EXPECT_EQ(items_of("", false), Items{});
    EXPECT_EQ(items_of("a", false), Items{"a"});
    // A separator at the very end adds no empty item, but the next line shows that leading and
    // doubled ones do.
    EXPECT_EQ(items_of("a,", false), Items{"a"});
    EXPECT_EQ(items_of(",a,,b", false), (Items{"", "a", "", "b"}));
    EXPECT_EQ(items_of(" a , b ,", false), (Items{" a ", " b "}));
    // The space after the last comma makes a piece that is not empty until it is trimmed, so it
    // counts as an item and comes out as "".
    EXPECT_EQ(items_of(" a , b , ", true), (Items{"a", "b", ""}));
    EXPECT_EQ(items_of("k=1&&x", false, '&'), (Items{"k=1", "", "x"}));
}

TEST(CommaList, StopsWhenTheVisitorSaysSo) {
    std::vector<std::string_view> seen;
    const bool finished = for_each_item("a,stop,b", untrimmed, [&](std::string_view item) {
        seen.push_back(item);
        return item != "stop";
    });
    // The item that made the visitor return false has already been seen, so "stop" is recorded and
    // "b" is not visited.
    EXPECT_FALSE(finished);
    EXPECT_EQ(seen, (std::vector<std::string_view>{"a", "stop"}));
    EXPECT_TRUE(for_each_item("a,b", untrimmed, [](std::string_view) { return true; }));
}

TEST(Ascii, FoldsTheCaseOfAsciiLettersAlone) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"chunked", "CHUNKED", true},    {"WebSocket", "websocket", true}, {"", "", true},
        {"chunked", "chunke", false},    {"@[\\]^", "`{|}~", false},  // one bit apart, not letters
        {"\xC3\x89", "\xC3\xA9", false},                              // UTF-8 capital and small E acute
        {"a-b", "A_B", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The bytes of the accented letter stay as they are, and so do "@" and "[", the direct
    // neighbours of A and Z.
    EXPECT_EQ(ascii::lowered("Keep-Alive, UPGRADE \xC3\x89@Z["), "keep-alive, upgrade \xC3\x89@z[");
}

TEST(Hex, DigitValuesInEitherCase) {
    // The refused characters sit just outside the three accepted ranges: "/" and ":" around 0-9,
    // "@" and "G" around A-F, "`" and "g" around a-f. The byte C1 is "A" with its top bit set, so
    // it catches a lookup that ignores that bit.
    const std::pair<char, int> cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},    {'/', -1},
        {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {'\xC1', -1},
    };
    for (const auto& [c, value] : cases) EXPECT_EQ(hex_digit_value(c), value) << c;
}

TEST(Decimal, LowDigitsZeroPadded) {
    struct Case {
        std::uint64_t value;
        int width;
        std::string_view text;
    };
    // A value wider than the width loses its high digits: 2024 at width 2 gives "24".
    const Case cases[] = {{0, 4, "0000"}, {7, 3, "007"}, {123456, 6, "123456"}, {2024, 2, "24"}};
    for (const auto& c : cases) {
        char text[8] = {};
        // The returned pointer is one past the last digit, and the length is taken from it rather
        // than from a terminator.
        const char* end = write_padded_decimal(c.value, c.width, text);
        EXPECT_EQ(std::string_view(text, static_cast<std::size_t>(end - text)), c.text) << c.value;
    }
}

std::optional<std::string> utc_text(std::int64_t seconds) {
    char text[utc_seconds_chars];
    if (!write_utc_seconds(std::chrono::sys_seconds(std::chrono::seconds(seconds)), text)) return std::nullopt;
    // The text fills the whole buffer with no terminator, so the length has to be given.
    return std::string(text, sizeof text);
}

TEST(UtcTime, CalendarDatesToTheSecond) {
    EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00");
    // Times before 1970 must round down to the earlier day, not toward zero.
    EXPECT_EQ(utc_text(-1), "1969-12-31T23:59:59");
    EXPECT_EQ(utc_text(1709210096), "2024-02-29T12:34:56");
    // 951868800 is 1 March 2000. That year divides by 400 and so has a 29 February; 2100, in the
    // next check, does not.
    EXPECT_EQ(utc_text(951868800 - 1), "2000-02-29T23:59:59");
    EXPECT_EQ(utc_text(4107542400 - 1), "2100-02-28T23:59:59");
    EXPECT_EQ(utc_text(253402300799), "9999-12-31T23:59:59");
    EXPECT_EQ(utc_text(-62167219200), "0000-01-01T00:00:00");
    // One second past either end of the years 0000 to 9999 is refused, as the year would no longer
    // fit four digits.
    EXPECT_EQ(utc_text(253402300800), std::nullopt);
    EXPECT_EQ(utc_text(-62167219200 - 1), std::nullopt);
}

}  // namespace
}  // namespace tidewhirl
