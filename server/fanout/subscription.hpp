// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "server/event/routing_keys.hpp"

namespace tidewhirl {

// A set of strings compared byte for byte, held as one buffer of their
// texts and a sorted array of views into it: a filter naming thousands of
// accounts costs little more than the text of its request, where a hash set
// would cost a node and a string allocation for each.
class FilterSet {
public:
    using const_iterator = std::vector<std::string_view>::const_iterator;

    FilterSet() = default;
    // From entries in any order; repeated ones are kept once.
    FilterSet(std::initializer_list<std::string_view> entries) : FilterSet(std::vector(entries)) {}
    explicit FilterSet(std::vector<std::string_view> entries);
    template <std::ranges::input_range Entries>
        requires std::convertible_to<std::ranges::range_reference_t<Entries>, std::string_view>
    explicit FilterSet(const Entries& entries)
        : FilterSet(std::vector<std::string_view>(std::ranges::begin(entries), std::ranges::end(entries))) {}

    FilterSet(const FilterSet& other);
    FilterSet(FilterSet&&) noexcept = default;
    FilterSet& operator=(FilterSet other) noexcept;
    ~FilterSet() = default;

    bool contains(std::string_view entry) const noexcept { return find(entry) != end(); }
    bool contains(const HashedKey& key) const noexcept { return contains(key.text); }
    // The entry equal to `entry`, viewed where this set holds it.
    const_iterator find(std::string_view entry) const noexcept;

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

    friend bool operator==(const FilterSet& a, const FilterSet& b) noexcept { return a.entries_ == b.entries_; }

private:
    void hold(const std::vector<std::string_view>& sorted);

    std::unique_ptr<char[]> text_;           // the entries end to end; moving the set leaves them in place
    std::vector<std::string_view> entries_;  // into text_, in byte order
};

// What a subscriber asked for: the collections and accounts it wants (empty
// meaning all) and whether its messages are compressed.
class Subscription {
public:
    Subscription() = default;
    Subscription(FilterSet wanted_collections, FilterSet wanted_dids, bool compress);

    // Whether an event goes to this subscriber. A subscriber that names a
    // collection gets commit events only; the kind decides, not which
    // payloads an event carries.
    bool matches(const RoutingKeys& event) const;

    const FilterSet& wanted_collections() const noexcept { return wanted_collections_; }
    const FilterSet& wanted_dids() const noexcept { return wanted_dids_; }
    bool compress() const noexcept { return compress_; }
    bool unfiltered() const noexcept { return wanted_collections_.empty() && wanted_dids_.empty(); }

    bool operator==(const Subscription& other) const = default;

private:
    // The collection half of matches.
    bool wants_collection_of(const RoutingKeys& event) const;

    FilterSet wanted_collections_;
    FilterSet wanted_dids_;
    bool compress_ = false;
};

}  // namespace tidewhirl
