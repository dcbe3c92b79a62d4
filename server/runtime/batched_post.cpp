// SPDX-License-Identifier: Apache-2.0
#include "server/runtime/batched_post.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace tidewhirl {

void BatchedPost::post(Item item) {
    bool first_of_batch = false;
    {
        const std::lock_guard lock(mutex_);
        queued_.push_back(std::move(item));
        first_of_batch = !std::exchange(batch_posted_, true);
    }
    if (first_of_batch) boost::asio::post(io_, [this] { run_batch(); });
}

void BatchedPost::run_batch() {
    std::vector<Item> batch;
    {
        const std::lock_guard lock(mutex_);
        batch.swap(queued_);
        batch_posted_ = false;
    }
    for (Item& item : batch) item();
}

}  // namespace tidewhirl
