// SPDX-License-Identifier: Apache-2.0
#include "server/app/supervisor.hpp"

#include <csignal>
#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "server/observe/logging.hpp"

namespace tidewhirl {

namespace asio = boost::asio;

namespace {

// An exception escaping a task is that task's panic: contained, reported on
// standard error, and described for the supervisor's log line.
std::string describe_panic(std::uint64_t id, const std::string& name, std::exception_ptr error) {
    // Stays empty for an exception not derived from std::exception, which keeps that case apart
    // from an exception whose message is empty.
    std::optional<std::string> text;
    try {
        // An exception_ptr can't be inspected directly; rethrowing it lets the handlers below
        // select by type.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    if (!text) {
        std::fprintf(stderr, "task %llu (%s) panicked\n", static_cast<unsigned long long>(id), name.c_str());
        return fmt::format("task {} panicked", id);
    }
    std::fprintf(stderr, "task %llu (%s) panicked: %s\n", static_cast<unsigned long long>(id), name.c_str(),
                 text->c_str());
    return fmt::format("task {} panicked with message \"{}\"", id, *text);
}

}  // namespace

void Supervisor::start(std::string name, asio::awaitable<Result<void>> task) {
    start(std::move(name), std::move(task), io_);
}

void Supervisor::start(std::string name, asio::awaitable<Result<void>> task, asio::io_context& on) {
    // Taken without the lock, so calls to start must not overlap; run_server makes its three
    // calls, ids 1 to 3, before the pool runs.
    const std::uint64_t id = next_task_id_++;
    // Runs when the task ends and captures this, so the supervisor must outlive the handler. The
    // exception is tested first: with one set, result is only default-constructed and would read
    // as success.
    asio::co_spawn(on, std::move(task), [this, id, name](std::exception_ptr error, Result<void> result) {
        if (error) return record({StopReason::Kind::task_panic, name, describe_panic(id, name, error)});
        if (!result) return record({StopReason::Kind::task_error, name, result.error().message});
        record({StopReason::Kind::task_ok, name, {}});
    });
}

// Tasks on different contexts may finish at the same time, so the lock decides which outcome is
// first.
void Supervisor::record(StopReason outcome) {
    std::lock_guard lock(mutex_);
    if (first_) return;  // only the first is ever taken
    first_ = std::move(outcome);
    ready_.notify_all();
}

void Supervisor::watch_sigint() {
    signals_.emplace(io_);
    boost::system::error_code ec;
    signals_->add(SIGINT, ec);
    if (ec) return record({StopReason::Kind::sigint, {}, {}});  // as if it had arrived
    // A wait that is cancelled completes with an error and must not count as SIGINT.
    signals_->async_wait([this](const boost::system::error_code& error, int) {
        if (!error) record({StopReason::Kind::sigint, {}, {}});
    });
}

StopReason Supervisor::wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers an outcome recorded before this call, whose notification is already
    // gone, as well as spurious wake-ups.
    ready_.wait(lock, [this] { return first_.has_value(); });
    // Copied, not moved out, so first_ stays whole and later outcomes are still ignored.
    return *first_;
}

void log_outcome(const StopReason& outcome) {
    using Kind = StopReason::Kind;
    // A task that returns normally and SIGINT are logged at info level, a task's error or panic at
    // error level.
    switch (outcome.kind) {
        case Kind::task_ok: TW_INFO(log::target_server, "task returned Ok", log::str("task", outcome.task)); break;
        case Kind::task_error:
            TW_ERROR(log::target_server, "task exited with error", log::str("task", outcome.task),
                     log::text("err", outcome.err));
            break;
        case Kind::task_panic:
            TW_ERROR(log::target_server, "task panicked or was cancelled", log::str("task", outcome.task),
                     log::text("err", outcome.err));
            break;
        case Kind::sigint: TW_INFO(log::target_server, "SIGINT received, shutting down"); break;
    }
}

}  // namespace tidewhirl
