// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tidewhirl {

// The CPUs this thread may run on (its affinity mask, as taskset, cpusets
// and systemd's CPUAffinity= set it), at least 1: a worker per CPU of the
// machine would put several on each CPU the process is confined to.
unsigned usable_cpu_count() noexcept;

// One io_context per worker thread, and one more for the front: accepting,
// HTTP requests and WebSocket handshakes run on a thread of their own, so
// that a busy fan-out never holds them up. The translator link lives on the
// first worker;
// upgraded connections are spread over all of them, so that each
// subscriber, and each subscriber group, is served by one thread and needs
// no locking of its own.
class WorkerPool {
public:
    explicit WorkerPool(unsigned workers);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    std::size_t size() const noexcept { return workers_.size(); }
    boost::asio::io_context& at(std::size_t index) noexcept { return workers_[index]->io; }
    boost::asio::io_context& main() noexcept { return at(0); }
    boost::asio::io_context& front() noexcept { return front_->io; }

    // The worker for the next subscriber, in turn: its context runs the
    // connection and its subscriber group serves the stream. Called on the
    // front thread alone.
    std::size_t next_worker() noexcept;

    // Starts one thread per context.
    void run();

    // Stops every context and joins the threads. Pending work is left for
    // the destructor, which drops it without running it.
    void stop();

private:
    // A context whose services can be shut down apart from being destroyed.
    struct Context : boost::asio::io_context {
        using io_context::io_context;
        using execution_context::shutdown;
    };
    struct Worker {
        Context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(
            io);
        std::thread thread;
    };
    template <class Visit>
    void for_each_context(Visit&& visit) {
        if (front_) visit(*front_);
        for (auto& worker : workers_)
            if (worker) visit(*worker);
    }

    std::unique_ptr<Worker> front_ = std::make_unique<Worker>();
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t next_ = 0;
};

}  // namespace tidewhirl
