// SPDX-License-Identifier: Apache-2.0
// Raw query strings through decode_subscribe_query, and the decoded lists
// through parse_list. Decoded texts must be valid UTF-8; list entries must
// be what splitting at "," and trimming Unicode white space gives (checked
// against a separate, byte-level reading of the same rule).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "server/subscribe/admission.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace tidewhirl;

namespace {

// The White_Space code points, UTF-8 encoded.
constexpr std::array<std::string_view, 25> white_space{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Compares whole encoded code points, not single bytes. In valid UTF-8 a match at the front
// therefore cannot be part of another character.
bool starts_with_white_space(std::string_view s) {
    for (auto w : white_space)
        if (s.starts_with(w)) return true;
    return false;
}
// Each multi-byte entry begins with a lead byte, so in valid UTF-8 a matching suffix is one whole
// character too.
bool ends_with_white_space(std::string_view s) {
    for (auto w : white_space)
        if (s.ends_with(w)) return true;
    return false;
}

// Peels off one code point per round, first from the front and then from the back. Text made only
// of white space shrinks to an empty view, which matches no entry, so both loops end.
std::string_view trim(std::string_view s) {
    while (starts_with_white_space(s))
        for (auto w : white_space)
            if (s.starts_with(w)) {
                s.remove_prefix(w.size());
                // The view has changed, so the outer loop tests it again from the first entry.
                break;
            }
    while (ends_with_white_space(s))
        for (auto w : white_space)
            if (s.ends_with(w)) {
                s.remove_suffix(w.size());
                break;
            }
    return s;
}

// The model that parse_list is compared with: "a,, b,a" gives {"a", "b"}, as empty pieces are
// skipped and the set merges repeats. Entries are copied into strings, so the result does not
// depend on the lifetime of the value.
std::set<std::string, std::less<>> reference_list(std::string_view value) {
    std::set<std::string, std::less<>> entries;
    for (;;) {
        const auto comma = value.find(',');
        // Without a comma, find gives npos and substr takes all that is left, so the last piece is
        // handled before the return below.
        const std::string_view entry = trim(value.substr(0, comma));
        if (!entry.empty()) entries.emplace(entry);
        if (comma == std::string_view::npos) return entries;
        value.remove_prefix(comma + 1);
    }
}

// Expects a present value to be valid UTF-8; both uses in the fuzz entry point check that first.
void check_list(const std::optional<std::string>& value) {
    const FilterSet set = parse_list(value);
    if (!value) {
        fuzz::check(set.empty(), "an absent list gave entries");
        return;
    }
    // These checks name the exact rule an entry breaks, before the comparison below, which can
    // only say that the sets differ.
    for (std::string_view entry : set) {
        fuzz::check(!entry.empty(), "empty list entry", *value);
        fuzz::check(!starts_with_white_space(entry) && !ends_with_white_space(entry), "untrimmed list entry", entry);
        fuzz::check(fuzz::is_valid_utf8(entry), "list entry is not valid UTF-8", entry);
    }
    const auto reference = reference_list(*value);
    // Copying into an ordered set makes the comparison independent of the order in which FilterSet
    // yields its entries.
    fuzz::check(std::set<std::string, std::less<>>(set.begin(), set.end()) == reference,
                "list entries differ from splitting and trimming", *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw = fuzz::as_text(data, size);
    const auto query = decode_subscribe_query(raw);
    if (!query) {
        fuzz::check(!query.error().message.empty(), "empty decoding error");
        return 0;
    }
    // Walks pointers to the two optionals, so neither is copied; an absent one skips the UTF-8
    // check but still goes through check_list.
    for (const auto* text : {&query->wanted_collections, &query->wanted_dids}) {
        if (*text) fuzz::check(fuzz::is_valid_utf8(**text), "decoded text is not valid UTF-8", **text);
        check_list(*text);
    }
    // The list rule on its own, for text the query decoding would not make.
    if (fuzz::is_valid_utf8(raw)) check_list(std::string(raw));
    return 0;
}
