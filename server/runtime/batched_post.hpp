// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace tidewhirl {

// Work handed to one context from other threads, run there in batches: the
// item that finds the queue empty posts one handler, which runs every item
// queued by the time it starts, in the order they came. A burst of
// hand-overs, a reconnect storm's, wakes the context's thread once rather
// than once per item. Posting takes no lock: items are pushed onto an
// atomic list, which the handler takes whole.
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
    ~BatchedPost();

    boost::asio::io_context& context() noexcept { return io_; }

    // Any thread.
    void post(Item item);

private:
    struct Node {
        Item item;
        Node* next = nullptr;
    };

    void run_batch();
    static void destroy(Node* list) noexcept;

    boost::asio::io_context& io_;
    std::atomic<Node*> newest_{nullptr};  // the queued items, newest first
};

}  // namespace tidewhirl
