// SPDX-License-Identifier: Apache-2.0
#include "server/runtime/batched_post.hpp"

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

namespace tidewhirl {

BatchedPost::~BatchedPost() { destroy(newest_.exchange(nullptr, std::memory_order_acquire)); }

void BatchedPost::post(Item item) {
    auto* node = new Node{std::move(item)};
    // Once pushed the node is the handler's: what it was pushed onto is
    // kept here.
    Node* before = newest_.load(std::memory_order_relaxed);
    do {
        node->next = before;
    } while (!newest_.compare_exchange_weak(before, node, std::memory_order_release, std::memory_order_relaxed));
    if (before == nullptr) boost::asio::post(io_, [this] { run_batch(); });
}

void BatchedPost::run_batch() {
    // Taken whole, then put oldest first; the next item posted finds the
    // list empty and posts the next batch.
    Node* newest = newest_.exchange(nullptr, std::memory_order_acquire);
    Node* oldest = nullptr;
    while (newest) oldest = std::exchange(newest, std::exchange(newest->next, oldest));
    // Should an item throw, the rest go unrun.
    struct Rest {
        Node*& list;
        ~Rest() { destroy(list); }
    } rest{oldest};
    while (oldest) {
        const std::unique_ptr<Node> node(std::exchange(oldest, oldest->next));
        node->item();
    }
}

void BatchedPost::destroy(Node* list) noexcept {
    while (list) delete std::exchange(list, list->next);
}

}  // namespace tidewhirl
