// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <string_view>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/string_hash.hpp"
#include "server/fanout/small_list.hpp"

namespace tidewhirl {

// The distinct keys (accounts, or collections) named by the subscriptions
// of one index: one record per key, its text in the same allocation, held
// by reference count, with what is filed under it. Thousands of
// subscriptions naming a busy account then cost its text once, and each of
// them a pointer.
template <class Filed>
class KeyTable {
public:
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

    KeyTable() = default;
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;
    ~KeyTable() {
        for (Key* key : keys_) destroy(key);
    }

    // The record of `text`, made if there is none, with one holder more.
    Key* acquire(std::string_view text) {
        auto it = keys_.find(text);
        if (it == keys_.end()) {
            Key* key = make(text);
            try {
                it = keys_.insert(key).first;
            } catch (...) {
                destroy(key);
                throw;
            }
        }
        ++(*it)->holders_;
        return *it;
    }

    // One holder fewer; the last one takes the record with it.
    void release(Key* key) noexcept {
        if (--key->holders_ != 0) return;
        keys_.erase(key);
        destroy(key);
    }

    // The record of a key, or null when nothing holds it.
    const Key* find(const HashedKey& key) const noexcept {
        const auto it = keys_.find(key);
        return it == keys_.end() ? nullptr : *it;
    }

    std::size_t size() const noexcept { return keys_.size(); }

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

    // Records are found by their text, by a view or an event's hashed key.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(const Key* key) const noexcept { return StringHash{}(key->text()); }
        std::size_t operator()(std::string_view text) const noexcept { return StringHash{}(text); }
        std::size_t operator()(const HashedKey& key) const noexcept { return key.hash; }
    };
    struct Equal {
        using is_transparent = void;
        static std::string_view text_of(const Key* key) noexcept { return key->text(); }
        static std::string_view text_of(std::string_view text) noexcept { return text; }
        static std::string_view text_of(const HashedKey& key) noexcept { return key.text; }
        bool operator()(const auto& a, const auto& b) const noexcept { return text_of(a) == text_of(b); }
    };

    boost::unordered_flat_set<Key*, Hash, Equal> keys_;
};

}  // namespace tidewhirl
