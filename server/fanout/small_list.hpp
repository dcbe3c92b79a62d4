// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace tidewhirl {

// An unordered list of small values (pointers) in 16 bytes: one value is held
// in place, more in an array on the heap. Most lists of the subscription
// index hold one value, and a std::vector would cost 24 bytes and an
// allocation for each.
template <class T>
class SmallList {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(T*));

public:
    SmallList() = default;
    SmallList(const SmallList&) = delete;
    SmallList& operator=(const SmallList&) = delete;
    ~SmallList() {
        if (on_heap()) delete[] many_;
    }

    std::uint32_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const T* begin() const noexcept { return on_heap() ? many_ : &one_; }
    const T* end() const noexcept { return begin() + size_; }
    T& operator[](std::uint32_t at) noexcept { return (on_heap() ? many_ : &one_)[at]; }
    operator std::span<const T>() const noexcept { return {begin(), size_}; }

    void push_back(T value) {
        if (size_ == 0) {
            one_ = value;
        } else {
            if (size_ == capacity()) grow();
            many_[size_] = value;
        }
        ++size_;
    }

    // Takes out the value at `at`; the last one takes its place.
    void remove_at(std::uint32_t at) noexcept {
        T* values = on_heap() ? many_ : &one_;
        values[at] = values[--size_];
        if (size_ == 1 && on_heap()) {
            // Back in place: a list that shrinks to one keeps no array.
            const T last = many_[0];
            delete[] many_;
            capacity_ = 0;
            one_ = last;
        }
    }

    // Takes out one value equal to `value`, which the list holds.
    void remove(T value) noexcept {
        const T* at = std::find(begin(), end(), value);
        remove_at(static_cast<std::uint32_t>(at - begin()));
    }

private:
    bool on_heap() const noexcept { return capacity_ != 0; }
    std::uint32_t capacity() const noexcept { return on_heap() ? capacity_ : 1; }

    // By half again, rounded up to fill the block the allocator hands out
    // anyway (glibc's are 16-byte multiples less an 8-byte header: room for
    // 3, 5, 7, 11... pointers). Most lists stay short, where that matters.
    void grow() {
        const std::size_t wanted = std::max<std::size_t>(3, capacity_ + capacity_ / 2) * sizeof(T);
        const auto grown = static_cast<std::uint32_t>(((wanted + 8 + 15) / 16 * 16 - 8) / sizeof(T));
        T* values = new T[grown];
        std::copy(begin(), end(), values);
        if (on_heap()) delete[] many_;
        many_ = values;
        capacity_ = grown;
    }

    union {
        T one_{};
        T* many_;
    };
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;  // of many_; 0 while the values (one at most) are held in place
};

}  // namespace tidewhirl
