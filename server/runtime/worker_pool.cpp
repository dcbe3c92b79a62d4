// SPDX-License-Identifier: Apache-2.0
#include "server/runtime/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace tidewhirl {

unsigned usable_cpu_count() noexcept {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return std::max(1, CPU_COUNT(&cpus));
}

WorkerPool::WorkerPool(unsigned workers) {
    workers_.reserve(std::max(1u, workers));
    for (unsigned i = 0; i < std::max(1u, workers); ++i) workers_.push_back(std::make_unique<Worker>());
}

WorkerPool::~WorkerPool() {
    stop();
    // Pending work on one context may hold the last reference to an object
    // bound to another (the hub's pacing signal lives on the first, the
    // server's state in every connection, a subscriber handed over by the
    // front on the way to its worker): every context drops its pending work
    // while all of them are still whole, then they go.
    for_each_context([](Worker& worker) { worker.io.shutdown(); });
    front_.reset();
    for (auto& worker : workers_) worker.reset();
}

std::size_t WorkerPool::next_worker() noexcept {
    const std::size_t worker = next_;
    next_ = (next_ + 1) % workers_.size();
    return worker;
}

void WorkerPool::run() {
    std::size_t index = 0;
    for_each_context([&index](Worker& worker) {
        worker.thread = std::thread([&io = worker.io] { io.run(); });
        // Named for top -H and perf: the front, then the workers in order.
        const std::string name = index == 0 ? "tw-front" : fmt::format("tw-worker-{}", index - 1);
        ::pthread_setname_np(worker.thread.native_handle(), name.c_str());
        ++index;
    });
}

void WorkerPool::stop() {
    for_each_context([](Worker& worker) {
        worker.work.reset();
        worker.io.stop();
    });
    for_each_context([](Worker& worker) {
        if (worker.thread.joinable()) worker.thread.join();
    });
}

}  // namespace tidewhirl
