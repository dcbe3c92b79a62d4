// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

namespace tidewhirl {

// Calls `visit` with each item of `list`, in order, as `trim` returns it, until
// `visit` returns false; returns false when it stopped early. Items are the
// runs between `separator`s: an empty list has none, a separator at the very
// end adds none, and any other empty run is an (empty) item.
template <class Trim, class Visit>
constexpr bool for_each_item(std::string_view list, Trim trim, Visit visit, char separator = ',') {
    while (!list.empty()) {
        const auto at = list.find(separator);
        if (!visit(trim(list.substr(0, at)))) return false;
        list = at == std::string_view::npos ? std::string_view{} : list.substr(at + 1);
    }
    return true;
}

// For lists whose items are taken as they are.
inline constexpr auto untrimmed = [](std::string_view item) { return item; };

}  // namespace tidewhirl
