// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/wake_interest.hpp"
#include "server/fanout/key_table.hpp"
#include "server/fanout/small_list.hpp"
#include "server/fanout/subscription.hpp"

namespace tidewhirl {

// From what an event carries to who wants it. Identical subscriptions are
// interned: one entry holds the filter and every member that asked for it.
// An entry is filed under all its accounts, or else all its collections,
// or else it is the unfiltered one. One that names both is filed under its
// accounts and checked against its collections: an account writes a tiny
// share of a public stream where a popular collection carries a large one,
// so the events of its collections it does not want never reach it. Routing
// an event is then one lookup by account and one by collection, plus the
// work per recipient, however many subscriptions there are.
//
// Each distinct account and collection is held once, in the index's key
// tables, and an entry names its keys by 4-byte id: the texts a subscription
// was made of are not kept.
//
// A Member is a pointer to something with a `std::uint32_t index_slot` the
// index keeps up to date, so that removal costs no search.
template <class Member>
class SubscriptionIndex {
public:
    class Entry;

private:
    using Keys = KeyTable<const Entry*>;
    using KeyId = typename Keys::Id;

public:
    SubscriptionIndex() = default;
    SubscriptionIndex(const SubscriptionIndex&) = delete;
    SubscriptionIndex& operator=(const SubscriptionIndex&) = delete;
    ~SubscriptionIndex() {
        for (Entry* entry : entries_) destroy(entry);  // the key tables free their records themselves
    }

    // One distinct filter and its members. Allocated with the ids of its
    // keys after it: the accounts, then the collections, each part sorted.
    class Entry {
    public:
        std::span<const Member> members() const noexcept { return members_; }

    private:
        friend class SubscriptionIndex;
        Entry(std::uint32_t accounts, std::uint32_t collections) noexcept
            : account_count_(accounts), collection_count_(collections) {}

        std::span<const KeyId> accounts() const noexcept { return {keys(), account_count_}; }
        std::span<const KeyId> collections() const noexcept { return {keys() + account_count_, collection_count_}; }
        const KeyId* keys() const noexcept { return reinterpret_cast<const KeyId*>(this + 1); }

        // The collection half of Subscription::matches: `collection` is the
        // id of the event's collection, NONE when it has none or no entry
        // names it.
        bool wants_collection(KeyId collection) const noexcept {
            if (collection_count_ == 0) return true;
            const auto names = collections();
            return collection != Keys::NONE && std::ranges::find(names, collection) != names.end();
        }

        SmallList<Member> members_;
        std::uint32_t account_count_;
        std::uint32_t collection_count_;
    };

    // Files `member` under `subscription`; the returned entry lives while it
    // has members.
    const Entry& add(const Subscription& subscription, Member member) {
        Entry& entry = intern(subscription);
        try {
            entry.members_.push_back(member);
        } catch (...) {
            if (entry.members_.empty()) forget(entry);
            throw;
        }
        member->index_slot = entry.members_.size() - 1;
        return entry;
    }

    void remove(const Entry& filed, Member member) {
        Entry& entry = const_cast<Entry&>(filed);
        auto& members = entry.members_;
        const auto slot = static_cast<std::uint32_t>(member->index_slot);
        members.remove_at(slot);
        if (slot < members.size()) members[slot]->index_slot = slot;
        if (members.empty()) forget(entry);
    }

    // Calls deliver(member) for every filtered member whose subscription
    // matches the event, each once. The members of unfiltered() want every
    // event and are not called.
    template <class Deliver>
    void route_filtered(const RoutingKeys& event, Deliver&& deliver) const {
        const KeyId collection = event.collection ? collections_.find(*event.collection) : Keys::NONE;
        if (const KeyId account = accounts_.find(event.did); account != Keys::NONE)
            for (const Entry* entry : accounts_.at(account).filed())
                if (entry->wants_collection(collection))
                    for (Member m : entry->members()) deliver(m);
        if (collection != Keys::NONE)
            for (const Entry* entry : collections_.at(collection).filed())
                for (Member m : entry->members()) deliver(m);
    }

    // Marks on `interest` what `subscription` is filed under once added: its
    // accounts, else its collections, else everything (as filed_under()).
    static void mark_filing(const Subscription& subscription, WakeInterest& interest) {
        if (subscription.unfiltered()) return interest.want_everything();
        const FilterSet& keys = subscription.wanted_dids().empty() ? subscription.wanted_collections()
                                                                   : subscription.wanted_dids();
        for (std::string_view key : keys) interest.want(StringHash{}(key));
    }

    // Marks on `interest` what the index routes by: every key an entry is
    // filed under (the accounts, and the collections of entries naming no
    // account), and everything when there is the unfiltered entry.
    void mark_filed_keys(WakeInterest& interest) const {
        if (unfiltered_) interest.want_everything();
        auto mark_filed = [&](const typename Keys::Key& key) {
            if (!key.filed().empty()) interest.want(StringHash{}(key.text()));
        };
        accounts_.for_each(mark_filed);
        collections_.for_each(mark_filed);
    }

    // The members whose subscription is unfiltered.
    std::span<const Member> unfiltered() const noexcept {
        return unfiltered_ ? unfiltered_->members() : std::span<const Member>{};
    }

    // Distinct subscriptions and keys held, for checking that entries are
    // interned and forgotten.
    std::size_t subscription_count_for_test() const noexcept { return entries_.size(); }
    std::size_t key_count_for_test() const noexcept { return accounts_.size() + collections_.size(); }

private:
    // The keys of a subscription being added, held until an entry takes
    // them over.
    class HeldKeys {
    public:
        HeldKeys(Keys& accounts, Keys& collections) : accounts_(accounts), collections_(collections) {}
        HeldKeys(const HeldKeys&) = delete;
        HeldKeys& operator=(const HeldKeys&) = delete;
        ~HeldKeys() {
            for (std::size_t i = 0; i < keys_.size(); ++i)
                (i < account_count_ ? accounts_ : collections_).release(keys_[i]);
        }

        void acquire(const FilterSet& accounts, const FilterSet& collections) {
            keys_.reserve(accounts.size() + collections.size());
            for (std::string_view account : accounts) {
                keys_.push_back(accounts_.acquire(account));
                ++account_count_;
            }
            for (std::string_view collection : collections) keys_.push_back(collections_.acquire(collection));
            std::sort(keys_.begin(), keys_.begin() + account_count_);
            std::sort(keys_.begin() + account_count_, keys_.end());
        }

        std::span<const KeyId> accounts() const noexcept { return {keys_.data(), account_count_}; }
        std::span<const KeyId> collections() const noexcept {
            return std::span<const KeyId>(keys_).subspan(account_count_);
        }
        void hand_over() noexcept { keys_.clear(); }

    private:
        Keys& accounts_;
        Keys& collections_;
        std::vector<KeyId> keys_;  // the accounts, then the collections
        std::size_t account_count_ = 0;
    };

    // What identifies an entry: its keys.
    struct Shape {
        std::span<const KeyId> accounts;
        std::span<const KeyId> collections;
    };
    static Shape shape_of(const Entry* entry) noexcept { return {entry->accounts(), entry->collections()}; }
    static Shape shape_of(const Shape& shape) noexcept { return shape; }
    struct ShapeHash {
        using is_transparent = void;
        std::size_t operator()(const auto& of) const noexcept {
            const Shape shape = shape_of(of);
            std::size_t seed = shape.accounts.size();
            for (KeyId key : shape.accounts) boost::hash_combine(seed, key);
            for (KeyId key : shape.collections) boost::hash_combine(seed, key);
            return seed;
        }
    };
    struct ShapeEqual {
        using is_transparent = void;
        bool operator()(const auto& a, const auto& b) const noexcept {
            const Shape x = shape_of(a), y = shape_of(b);
            return std::ranges::equal(x.accounts, y.accounts) && std::ranges::equal(x.collections, y.collections);
        }
    };

    Entry& intern(const Subscription& subscription) {
        HeldKeys held(accounts_, collections_);
        held.acquire(subscription.wanted_dids(), subscription.wanted_collections());
        const Shape shape{held.accounts(), held.collections()};
        if (auto it = entries_.find(shape); it != entries_.end()) return **it;  // held lets its keys go
        Entry* entry = make(shape);
        try {
            entries_.insert(entry);
        } catch (...) {
            destroy(entry);
            throw;
        }
        held.hand_over();
        try {
            file(*entry);
        } catch (...) {
            drop(*entry);
            throw;
        }
        return *entry;
    }

    // Allocates an entry with room for its keys after it.
    static Entry* make(const Shape& shape) {
        static_assert(alignof(Entry) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ && sizeof(Entry) % alignof(KeyId) == 0);
        const std::size_t count = shape.accounts.size() + shape.collections.size();
        void* at = ::operator new(sizeof(Entry) + count * sizeof(KeyId));
        Entry* entry = new (at) Entry(static_cast<std::uint32_t>(shape.accounts.size()),
                                      static_cast<std::uint32_t>(shape.collections.size()));
        KeyId* keys = reinterpret_cast<KeyId*>(entry + 1);
        keys = std::ranges::copy(shape.accounts, keys).out;
        std::ranges::copy(shape.collections, keys);
        return entry;
    }

    static void destroy(Entry* entry) noexcept {
        entry->~Entry();
        ::operator delete(static_cast<void*>(entry));
    }

    // The keys an entry is filed under, and their table: its accounts, or
    // else its collections; none for the unfiltered one (as mark_filing()).
    struct Filing {
        std::span<const KeyId> keys;
        const Keys& table;
    };
    Filing filed_under(const Entry& entry) const noexcept {
        if (entry.account_count_ != 0) return {entry.accounts(), accounts_};
        return {entry.collections(), collections_};
    }

    // Files an entry under its keys, or under none should this fail.
    void file(Entry& entry) {
        const auto [keys, table] = filed_under(entry);
        std::size_t done = 0;
        try {
            for (; done < keys.size(); ++done) table.at(keys[done]).file(&entry);
        } catch (...) {
            while (done-- > 0) table.at(keys[done]).unfile(&entry);
            throw;
        }
        if (keys.empty()) unfiltered_ = &entry;
    }

    void forget(Entry& entry) noexcept {
        if (&entry == unfiltered_) unfiltered_ = nullptr;
        const auto [keys, table] = filed_under(entry);
        for (KeyId key : keys) table.at(key).unfile(&entry);
        drop(entry);
    }

    // Frees an entry no key files any more, letting its keys go.
    void drop(Entry& entry) noexcept {
        for (KeyId key : entry.accounts()) accounts_.release(key);
        for (KeyId key : entry.collections()) collections_.release(key);
        entries_.erase(&entry);
        destroy(&entry);
    }

    Keys accounts_;
    Keys collections_;
    boost::unordered_flat_set<Entry*, ShapeHash, ShapeEqual> entries_;
    Entry* unfiltered_ = nullptr;
};

}  // namespace tidewhirl
