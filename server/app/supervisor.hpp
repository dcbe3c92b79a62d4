// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/error.hpp"

namespace tidewhirl {

// Why the server stops: the first of its tasks to end (how, and which), or
// SIGINT; what ended the supervisor's wait.
struct StopReason {
    enum class Kind { task_ok, task_error, task_panic, sigint };
    Kind kind = Kind::sigint;
    std::string task;  // the task's name, unless SIGINT
    std::string err;   // the error message, or the description of a panic
};

// Starts long-running tasks on an io_context and waits, on the calling
// thread, for the first of them to end or for SIGINT.
class Supervisor {
public:
    explicit Supervisor(boost::asio::io_context& io) : io_(io) {}

    // Starts the task at once, on the supervisor's context or on `on`; it
    // runs concurrently from here on.
    void start(std::string name, boost::asio::awaitable<Result<void>> task);
    void start(std::string name, boost::asio::awaitable<Result<void>> task, boost::asio::io_context& on);

    // Begins the wait: SIGINT is intercepted from here on. Call before the
    // worker threads run, so that no task's first log line can come before
    // the interception.
    void watch_sigint();

    // Blocks until the first outcome.
    StopReason wait();

private:
    void record(StopReason outcome);

    boost::asio::io_context& io_;
    std::optional<boost::asio::signal_set> signals_;
    std::uint64_t next_task_id_ = 1;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<StopReason> first_;
};

// Writes the log line for what ended the wait.
void log_outcome(const StopReason& outcome);

}  // namespace tidewhirl
