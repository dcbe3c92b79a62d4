#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/stream/subscription.hpp"

namespace tidewhirl {

// From what an event carries to who wants it. Identical subscriptions are
// interned: one entry holds the subscription and every member that asked for
// it. An entry is filed under all its accounts, or else all its collections,
// or else with the unfiltered ones; one that names both accounts and
// collections is filed under the smaller of the two sets and checked against
// the other. Routing an event is then one lookup by account and one by
// collection, plus the work per recipient, however many subscriptions there
// are.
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

    // Calls deliver(member) for every member whose subscription matches the
    // event, each once.
    template <class Deliver>
    void route(const RoutingKeys& event, Deliver&& deliver) const {
        for (const Entry* entry : unfiltered_)
            for (Member m : entry->members) deliver(m);
        route_filtered(event, deliver);
    }

    // The same for the filtered members only.
    template <class Deliver>
    void route_filtered(const RoutingKeys& event, Deliver&& deliver) const {
        if (auto it = by_did_.find(event.did); it != by_did_.end())
            for (const Entry* entry : it->second)
                if (entry->subscription.wants_collection_of(event))
                    for (Member m : entry->members) deliver(m);
        if (!event.collection) return;
        if (auto it = by_collection_.find(*event.collection); it != by_collection_.end())
            for (const Entry* entry : it->second)
                if (entry->subscription.matches(event))
                    for (Member m : entry->members) deliver(m);
    }

    // The entries of unfiltered subscriptions.
    const std::vector<Entry*>& unfiltered() const noexcept { return unfiltered_; }

    std::size_t subscription_count() const noexcept { return entry_count_; }

private:
    using Filed = std::unordered_map<std::string, std::vector<Entry*>, StringHash, std::equal_to<>>;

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
        if (!dids.empty() && (collections.empty() || dids.size() <= collections.size())) return &by_did_;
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
        for (const auto& key : keys_of(entry.subscription, filed)) (*filed)[key].push_back(&entry);
    }

    void forget(Entry& entry) {
        if (Filed* filed = filing(entry.subscription)) {
            for (const auto& key : keys_of(entry.subscription, filed)) {
                auto it = filed->find(std::string_view(key));
                std::erase(it->second, &entry);
                if (it->second.empty()) filed->erase(it);
            }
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

    std::unordered_map<std::size_t, std::vector<std::unique_ptr<Entry>>> entries_;  // by content hash
    std::vector<Entry*> unfiltered_;
    Filed by_did_;
    Filed by_collection_;
    std::size_t entry_count_ = 0;
};

}  // namespace tidewhirl
