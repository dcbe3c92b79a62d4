// SPDX-License-Identifier: Apache-2.0
// The key table's own costs: a key acquired for the first time makes its
// record and, amortized, nothing else, however many keys the table holds
// (a client may name tens of thousands of distinct accounts).
#include "server/fanout/key_table.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Counts every allocation of this test program.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* at = std::malloc(size == 0 ? 1 : size)) return at;
    throw std::bad_alloc();
}
void operator delete(void* at) noexcept { std::free(at); }
void operator delete(void* at, std::size_t) noexcept { std::free(at); }

namespace tidewhirl {
namespace {

TEST(KeyTable, NewKeysCostTheirRecordAndAmortizedNothingMore) {
    constexpr std::size_t KEYS = 50'000;
    std::vector<std::string> texts;
    texts.reserve(KEYS);
    for (std::size_t i = 0; i < KEYS; ++i) texts.push_back("did:plc:" + std::to_string(1'000'000'000'000 + i));

    KeyTable<int> table;
    std::vector<KeyTable<int>::Id> ids;
    ids.reserve(KEYS);
    const std::size_t before = allocations.load();
    for (const auto& text : texts) ids.push_back(table.acquire(text));
    const std::size_t made = allocations.load() - before;
    EXPECT_EQ(table.size(), KEYS);
    // One record each, and the tables' geometric growth: a few dozen more.
    EXPECT_LT(made, KEYS + 200) << "allocations for " << KEYS << " new keys";

    // Released ids are reused: a second round makes only the records.
    for (const auto id : ids) table.release(id);
    const std::size_t again = allocations.load();
    for (const auto& text : texts) table.acquire(text);
    EXPECT_LT(allocations.load() - again, KEYS + 200);
}

}  // namespace
}  // namespace tidewhirl
