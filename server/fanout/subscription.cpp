// SPDX-License-Identifier: Apache-2.0
#include "server/fanout/subscription.hpp"

#include <algorithm>
#include <utility>

namespace tidewhirl {

// Builds sorted string sets and tests events against them. Both ways of filling a set end in hold,
// which needs its input sorted and distinct, because find is a binary search and equality compares
// the entries in order. A subscription passes an event only if its account filter and its
// collection filter both let it through.
FilterSet::FilterSet(std::vector<std::string_view> entries) {
    std::ranges::sort(entries);
    const auto repeated = std::ranges::unique(entries);
    entries.erase(repeated.begin(), repeated.end());
    hold(entries);
}

// The views are rebuilt over a new buffer; copied as they are, they would point into the other
// set's text.
FilterSet::FilterSet(const FilterSet& other) { hold(other.entries_); }

FilterSet& FilterSet::operator=(FilterSet other) noexcept {
    text_ = std::move(other.text_);
    entries_ = std::move(other.entries_);
    return *this;
}

// Copies the sorted, distinct entries into one buffer of their exact size.
void FilterSet::hold(const std::vector<std::string_view>& sorted) {
    std::size_t bytes = 0;
    for (std::string_view entry : sorted) bytes += entry.size();
    text_ = std::make_unique_for_overwrite<char[]>(bytes);
    entries_.clear();
    entries_.reserve(sorted.size());
    char* at = text_.get();
    for (std::string_view entry : sorted) {
        // For "ab" and "c" the buffer has 3 bytes, with views at offset 0, length 2, and offset 2,
        // length 1.
        entries_.emplace_back(at, entry.size());
        at = std::ranges::copy(entry, at).out;
    }
}

FilterSet::const_iterator FilterSet::find(std::string_view entry) const noexcept {
    const auto at = std::ranges::lower_bound(entries_, entry);
    return at != entries_.end() && *at == entry ? at : entries_.end();
}

Subscription::Subscription(FilterSet wanted_collections, FilterSet wanted_dids, bool compress)
    : wanted_collections_(std::move(wanted_collections)), wanted_dids_(std::move(wanted_dids)), compress_(compress) {}

bool Subscription::wants_collection_of(const RoutingKeys& event) const {
    if (wanted_collections_.empty()) return true;
    // An event without a collection fails here, since the filter names at least one.
    return event.collection && wanted_collections_.contains(*event.collection);
}

bool Subscription::matches(const RoutingKeys& event) const {
    if (!wanted_dids_.empty() && !wanted_dids_.contains(event.did)) return false;
    return wants_collection_of(event);
}

}  // namespace tidewhirl
