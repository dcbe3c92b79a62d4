// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/fanout/subscription.hpp"

namespace tidewhirl {

// From what an event carries to who wants it. Identical subscriptions are
// interned: one entry holds the subscription and every member that asked for
// it. An entry is filed under all its accounts, or else all its collections,
// or else with the unfiltered ones. One that names both is filed under its
// accounts and checked against its collections: an account writes a tiny
// share of a public stream where a popular collection carries a large one,
// so the events of its collections it does not want never reach it. Routing
// an event is then one lookup by account and one by collection, plus the
// work per recipient, however many subscriptions there are.
//
// A key of the index is a view into the filter of one of the entries filed
// under it, so that the index keeps no copy of its own: an account named by
// one subscription alone costs its text once, in that subscription.
//
// A Member is a pointer to something with a `std::size_t index_slot` the
// index keeps up to date, so that removal costs no search.
template <class Member>
class SubscriptionIndex {
public:
    struct Entry {
        explicit Entry(Subscription s) : subscription(std::move(s)) {}
        const Subscription subscription;
        std::vector<Member> members;
        std::size_t slot = 0;  // in the list it is filed with, when unfiltered
    };

    // Files `member` under `subscription`; the returned entry lives while it
    // has members.
    const Entry& add(Subscription subscription, Member member) {
        Entry& entry = intern(std::move(subscription));
        member->index_slot = entry.members.size();
        entry.members.push_back(member);
        return entry;
    }

    void remove(const Entry& filed, Member member) {
        Entry& entry = const_cast<Entry&>(filed);
        auto& members = entry.members;
        const std::size_t slot = member->index_slot;
        members[slot] = members.back();
        members[slot]->index_slot = slot;
        members.pop_back();
        if (members.empty()) forget(entry);
    }

    // Calls deliver(member) for every filtered member whose subscription
    // matches the event, each once. The members of unfiltered() want every
    // event and are not called.
    template <class Deliver>
    void route_filtered(const RoutingKeys& event, Deliver&& deliver) const {
        if (auto it = by_did_.find(event.did); it != by_did_.end())
            it->second.for_each([&](const Entry* entry) {
                if (entry->subscription.wants_collection_of(event))
                    for (Member m : entry->members) deliver(m);
            });
        if (!event.collection) return;
        if (auto it = by_collection_.find(*event.collection); it != by_collection_.end())
            it->second.for_each([&](const Entry* entry) {
                if (entry->subscription.matches(event))
                    for (Member m : entry->members) deliver(m);
            });
    }

    // The entries of unfiltered subscriptions.
    const std::vector<Entry*>& unfiltered() const noexcept { return unfiltered_; }

    // Distinct subscriptions held, for checking that entries are interned
    // and forgotten.
    std::size_t subscription_count_for_test() const noexcept { return entry_count_; }

private:
    // The entries filed under one key. Most keys have one, held without a
    // vector of its own.
    class Filing {
    public:
        bool empty() const noexcept { return first_ == nullptr; }
        const Entry* any() const noexcept { return first_; }

        void add(Entry* entry) {
            if (first_) more_.push_back(entry);
            else first_ = entry;
        }

        void remove(const Entry* entry) {
            if (first_ != entry) {
                std::erase(more_, entry);
                return;
            }
            first_ = more_.empty() ? nullptr : more_.back();
            if (!more_.empty()) more_.pop_back();
        }

        template <class Visit>
        void for_each(Visit&& visit) const {
            if (!first_) return;
            visit(first_);
            for (const Entry* entry : more_) visit(entry);
        }

    private:
        Entry* first_ = nullptr;
        std::vector<Entry*> more_;
    };
    using Filed = std::unordered_map<std::string_view, Filing, StringHash, std::equal_to<>>;

    Entry& intern(Subscription subscription) {
        auto& same_hash = entries_[subscription.hash()];
        for (const auto& known : same_hash)
            if (known->subscription == subscription) return *known;
        same_hash.push_back(std::make_unique<Entry>(std::move(subscription)));
        ++entry_count_;
        Entry& entry = *same_hash.back();
        file(entry);
        return entry;
    }

    // Where an entry is filed: under its accounts, under its collections, or
    // (null) with the unfiltered ones.
    Filed* filing(const Subscription& s) {
        const auto& dids = s.wanted_dids();
        const auto& collections = s.wanted_collections();
        if (!dids.empty()) return &by_did_;
        if (!collections.empty()) return &by_collection_;
        return nullptr;
    }

    const FilterSet& keys_of(const Subscription& s, const Filed* filed) const {
        return filed == &by_did_ ? s.wanted_dids() : s.wanted_collections();
    }

    void file(Entry& entry) {
        Filed* filed = filing(entry.subscription);
        if (!filed) {
            entry.slot = unfiltered_.size();
            unfiltered_.push_back(&entry);
            return;
        }
        for (std::string_view key : keys_of(entry.subscription, filed)) (*filed)[key].add(&entry);
    }

    void forget(Entry& entry) {
        if (Filed* filed = filing(entry.subscription)) {
            for (std::string_view key : keys_of(entry.subscription, filed)) unfile(*filed, key, entry);
            shrink_if_sparse(*filed);
        } else {
            unfiltered_[entry.slot] = unfiltered_.back();
            unfiltered_[entry.slot]->slot = entry.slot;
            unfiltered_.pop_back();
        }
        auto it = entries_.find(entry.subscription.hash());
        std::erase_if(it->second, [&entry](const auto& known) { return known.get() == &entry; });
        if (it->second.empty()) entries_.erase(it);
        --entry_count_;
    }

    // Takes the entry from under `key`, a view into its own filter. A key
    // that stays, viewed in that filter, is viewed in another's instead.
    void unfile(Filed& filed, std::string_view key, const Entry& entry) {
        auto it = filed.find(key);
        it->second.remove(&entry);
        if (it->second.empty()) {
            filed.erase(it);
            return;
        }
        if (it->first.data() != key.data()) return;
        const Subscription& other = it->second.any()->subscription;
        const std::string_view held = *keys_of(other, &filed).find(key);
        auto node = filed.extract(it);
        node.key() = held;
        filed.insert(std::move(node));
    }

    // Buckets are not given back as keys leave; after a burst of large
    // filters the array would stay at its peak.
    static void shrink_if_sparse(Filed& filed) {
        constexpr std::size_t SPARSE = 8;
        if (filed.bucket_count() > 64 && filed.size() * SPARSE < filed.bucket_count()) filed.rehash(0);
    }

    std::unordered_map<std::size_t, std::vector<std::unique_ptr<Entry>>> entries_;  // by content hash
    std::vector<Entry*> unfiltered_;
    Filed by_did_;
    Filed by_collection_;
    std::size_t entry_count_ = 0;
};

}  // namespace tidewhirl
