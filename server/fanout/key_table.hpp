// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/string_hash.hpp"
#include "server/fanout/small_list.hpp"

namespace tidewhirl {

// The distinct keys (accounts, or collections) named by the subscriptions
// of one index: one record per key, its text in the same allocation, held
// by reference count, with what is filed under it. A key is named by a
// 4-byte id, so thousands of subscriptions naming a busy account cost its
// text once, and each of them 4 bytes.
template <class Filed>
class KeyTable {
public:
    using Id = std::uint32_t;
    static constexpr Id NONE = ~Id{0};

    class Key {
    public:
        std::string_view text() const noexcept { return {reinterpret_cast<const char*>(this + 1), length_}; }
        std::span<const Filed> filed() const noexcept { return filed_; }
        void file(Filed item) { filed_.push_back(item); }
        void unfile(Filed item) noexcept { filed_.remove(item); }

    private:
        friend class KeyTable;
        explicit Key(std::uint32_t length) noexcept : length_(length) {}

        SmallList<Filed> filed_;
        std::uint32_t length_;
        std::uint32_t holders_ = 0;
        // the text follows
    };

    KeyTable() : ids_(0, Hash{&by_id_}, Equal{&by_id_}) {}
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;
    ~KeyTable() {
        for (Key* key : by_id_)
            if (key) destroy(key);
    }

    Key& at(Id id) const noexcept { return *by_id_[id]; }

    // The id of `text`, its record made if there is none, with one holder
    // more.
    Id acquire(std::string_view text) {
        auto it = ids_.find(text);
        if (it == ids_.end()) {
            const Id id = free_id();
            by_id_[id] = make(text);
            try {
                it = ids_.insert(id).first;
            } catch (...) {
                forget_id(id);
                throw;
            }
        }
        ++at(*it).holders_;
        return *it;
    }

    // One holder fewer; the last one takes the record with it, and the
    // last key of the table the room the table grew to: a burst of large
    // subscriptions leaves nothing behind once they are gone.
    void release(Id id) noexcept {
        if (--at(id).holders_ != 0) return;
        ids_.erase(id);
        forget_id(id);
        if (ids_.empty()) free_storage();
    }

    // The id of a key, or NONE when nothing holds it.
    Id find(const HashedKey& key) const noexcept {
        const auto it = ids_.find(key);
        return it == ids_.end() ? NONE : *it;
    }

    std::size_t size() const noexcept { return ids_.size(); }

    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const Key* key : by_id_)
            if (key) visit(*key);
    }

private:
    static Key* make(std::string_view text) {
        static_assert(alignof(Key) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        void* at = ::operator new(sizeof(Key) + text.size());
        Key* key = new (at) Key(static_cast<std::uint32_t>(text.size()));
        text.copy(reinterpret_cast<char*>(key + 1), text.size());
        return key;
    }

    static void destroy(Key* key) noexcept {
        key->~Key();
        ::operator delete(static_cast<void*>(key));
    }

    // An unused slot of by_id_, reserved; the record is set by the caller.
    Id free_id() {
        if (!free_ids_.empty()) {
            const Id id = free_ids_.back();
            free_ids_.pop_back();
            return id;
        }
        // Room for every id to come back, so that forget_id() cannot fail;
        // grown as by_id_ is, not one id at a time.
        if (free_ids_.capacity() <= by_id_.size())
            free_ids_.reserve(std::max(2 * free_ids_.capacity(), by_id_.size() + 1));
        by_id_.push_back(nullptr);
        return static_cast<Id>(by_id_.size() - 1);
    }

    void free_storage() noexcept {
        decltype(ids_)(0, ids_.hash_function(), ids_.key_eq()).swap(ids_);
        Records().swap(by_id_);
        std::vector<Id>().swap(free_ids_);
    }

    void forget_id(Id id) noexcept {
        destroy(by_id_[id]);
        by_id_[id] = nullptr;
        free_ids_.push_back(id);
    }

    // Ids are found by their key's text, by a view or an event's hashed key.
    using Records = std::vector<Key*>;
    struct Hash {
        using is_transparent = void;
        const Records* records;
        std::size_t operator()(Id id) const noexcept { return StringHash{}((*records)[id]->text()); }
        std::size_t operator()(std::string_view text) const noexcept { return StringHash{}(text); }
        std::size_t operator()(const HashedKey& key) const noexcept { return key.hash; }
    };
    struct Equal {
        using is_transparent = void;
        const Records* records;
        std::string_view text_of(Id id) const noexcept { return (*records)[id]->text(); }
        static std::string_view text_of(std::string_view text) noexcept { return text; }
        static std::string_view text_of(const HashedKey& key) noexcept { return key.text; }
        bool operator()(const auto& a, const auto& b) const noexcept { return text_of(a) == text_of(b); }
    };

    Records by_id_;  // null where an id is free
    std::vector<Id> free_ids_;
    boost::unordered_flat_set<Id, Hash, Equal> ids_;
};

}  // namespace tidewhirl
