// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace tidewhirl {

// A string with its hash, computed once so that every lookup of it (one per
// index, one per subscriber checked) reuses it.
struct HashedKey {
    std::string_view text;
    std::size_t hash = 0;

    static HashedKey of(std::string_view text) noexcept { return {text, std::hash<std::string_view>{}(text)}; }
    friend bool operator==(const HashedKey& key, std::string_view entry) noexcept { return key.text == entry; }
};

// Hash for sets and maps of strings, searchable by string_view or by a
// HashedKey without allocating or hashing again.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    std::size_t operator()(const HashedKey& key) const noexcept { return key.hash; }
};

}  // namespace tidewhirl
