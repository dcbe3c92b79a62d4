// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace tidewhirl {

// Work handed to one context from other threads, run there in batches: the
// first item of a batch posts one handler, which runs every item queued by
// the time it starts. A burst of hand-overs, a reconnect storm's, wakes the
// context's thread once rather than once per item.
//
// The posted handler refers to the queue: the queue must outlive the
// context's running, though not its pending handlers, which may be
// dropped unrun after it. Items still queued when the queue goes are
// destroyed unrun.
class BatchedPost {
public:
    using Item = std::move_only_function<void()>;

    explicit BatchedPost(boost::asio::io_context& io) : io_(io) {}
    BatchedPost(const BatchedPost&) = delete;
    BatchedPost& operator=(const BatchedPost&) = delete;

    boost::asio::io_context& context() noexcept { return io_; }

    // Any thread.
    void post(Item item);

private:
    void run_batch();

    boost::asio::io_context& io_;
    std::mutex mutex_;
    std::vector<Item> queued_;   // guarded by mutex_
    bool batch_posted_ = false;  // guarded by mutex_
};

}  // namespace tidewhirl
