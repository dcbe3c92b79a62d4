// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tidewhirl {

// The keys a value of the event hub is known by, as hashes: those a
// receiver's interest is checked against.
struct WakeKeys {
    std::array<std::size_t, 2> hashes{};
    std::size_t count = 0;
};

// What a parked receiver of the event hub wants to be woken for: every
// value, or those carrying one of a set of keys, kept as a bitset of their
// hashes. Its owner writes it, from its own thread, and the publisher reads
// it while it publishes. A false match only wakes the receiver for nothing;
// a key its owner wants is marked before the owner asks the hub where the
// values it wants begin, and the hub's lock then makes the mark seen by
// every publish that follows.
class WakeInterest {
public:
    static constexpr int BITS_LOG2 = 16;
    static constexpr std::size_t BITS = std::size_t{1} << BITS_LOG2;

    void want_everything() noexcept { everything_.store(true, std::memory_order_relaxed); }
    void want(std::size_t key_hash) noexcept {
        const std::size_t bit = bit_of(key_hash);
        auto& word = words_[bit / 64];
        const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
        if ((word.load(std::memory_order_relaxed) & mask) == 0) word.fetch_or(mask, std::memory_order_relaxed);
    }

    bool wants(const WakeKeys& keys) const noexcept {
        if (everything_.load(std::memory_order_relaxed)) return true;
        for (std::size_t i = 0; i < keys.count; ++i) {
            const std::size_t bit = bit_of(keys.hashes[i]);
            if (words_[bit / 64].load(std::memory_order_relaxed) & (std::uint64_t{1} << (bit % 64))) return true;
        }
        return false;
    }

    // Forgets the keys no longer wanted: `mark(interest)` marks, with
    // want_everything and want on `interest`, exactly what is wanted now.
    // Each word goes from its old value straight to its new one, so that a
    // key wanted before and after is never seen unwanted.
    template <class Mark>
    void rebuild(Mark&& mark) {
        WakeInterest fresh;
        mark(fresh);
        // Every key is marked whether or not everything is wanted, so the
        // words go first.
        for (std::size_t i = 0; i < words_.size(); ++i)
            words_[i].store(fresh.words_[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
        everything_.store(fresh.everything_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }

private:
    static std::size_t bit_of(std::size_t hash) noexcept {
        // The top bits of a Fibonacci multiply: every bit of the hash counts.
        return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >> (64 - BITS_LOG2));
    }

    std::atomic<bool> everything_{false};
    std::array<std::atomic<std::uint64_t>, BITS / 64> words_{};
};

}  // namespace tidewhirl
