// SPDX-License-Identifier: Apache-2.0
// Work handed to a context in batches: one handler per batch, every item
// run once on the context's thread in the order each poster gave them, and
// items never run dropped with the queue.
#include "server/runtime/batched_post.hpp"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tidewhirl {
namespace {

TEST(BatchedPost, ABurstPostedBeforeTheContextRunsTakesOneHandler) {
    boost::asio::io_context io;
    BatchedPost queue(io);
    std::vector<int> ran;
    for (int i = 0; i < 100; ++i) queue.post([&ran, i] { ran.push_back(i); });

    EXPECT_EQ(io.run(), 1u);
    ASSERT_EQ(ran.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);

    // The next item after a batch has run starts a batch of its own.
    queue.post([&ran] { ran.push_back(100); });
    io.restart();
    EXPECT_EQ(io.run(), 1u);
    EXPECT_EQ(ran.back(), 100);
}

TEST(BatchedPost, ItemsFromManyThreadsRunOnceEachOnTheContextsThreadInTheirPostersOrder) {
    constexpr int POSTERS = 4;
    constexpr int ITEMS = 5000;
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    BatchedPost queue(io);
    std::vector<std::vector<int>> ran(POSTERS);  // touched by the context's thread alone
    std::thread::id context_thread;
    std::thread runner([&] {
        context_thread = std::this_thread::get_id();
        io.run();
    });
    bool off_thread = false;
    {
        std::vector<std::jthread> posters;
        for (int p = 0; p < POSTERS; ++p)
            posters.emplace_back([&, p] {
                for (int i = 0; i < ITEMS; ++i)
                    queue.post([&, p, i] {
                        if (std::this_thread::get_id() != context_thread) off_thread = true;
                        ran[static_cast<std::size_t>(p)].push_back(i);
                    });
            });
    }
    guard.reset();
    runner.join();

    EXPECT_FALSE(off_thread);
    for (const auto& items : ran) {
        ASSERT_EQ(items.size(), static_cast<std::size_t>(ITEMS));
        for (int i = 0; i < ITEMS; ++i) ASSERT_EQ(items[static_cast<std::size_t>(i)], i);
    }
}

TEST(BatchedPost, ItemsStillQueuedGoUnrunWithTheQueue) {
    boost::asio::io_context io;
    auto held = std::make_shared<int>(0);
    bool ran = false;
    {
        BatchedPost queue(io);
        queue.post([held, &ran] { ran = true; });
        EXPECT_EQ(held.use_count(), 2);
    }
    EXPECT_EQ(held.use_count(), 1);
    // The handler the queue posted is dropped unrun with the context.
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tidewhirl
