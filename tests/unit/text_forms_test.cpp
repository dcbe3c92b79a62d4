// The shared text primitives: UTF-8 checks.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace tidewhirl {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view fffd = "\xEF\xBF\xBD";

struct Utf8Case {
    std::string_view name;
    std::string_view bytes;
    std::size_t valid_prefix;
    std::string replaced;
};

TEST(Utf8, ValidPrefixAndReplacement) {
    const std::string r(fffd);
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
        {"cut_off_four_then_ascii", "\xF0\x9F\x98" "A"sv, 0, r + "A"},
        {"bad_second_byte", "\xE2(\xA1"sv, 0, r + "(" + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::valid_prefix_length(c.bytes), c.valid_prefix);
        EXPECT_EQ(utf8::is_valid(c.bytes), c.valid_prefix == c.bytes.size());
        EXPECT_EQ(utf8::replace_invalid(c.bytes), c.replaced);
    }
}

}  // namespace
}  // namespace tidewhirl
