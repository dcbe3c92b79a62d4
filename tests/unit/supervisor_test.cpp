// SPDX-License-Identifier: Apache-2.0
#include "server/app/supervisor.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tidewhirl {
namespace {

namespace asio = boost::asio;

// Runs small coroutines under a Supervisor and checks what wait() reports about the first one to
// end. One helper finishes with a given result after a delay, and another builds on it to throw
// instead. first_outcome starts the tasks, runs the io_context on a second thread and blocks in
// wait() on the test's own thread, then stops the context and joins.
asio::awaitable<Result<void>> after(std::chrono::milliseconds delay, Result<void> result) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // With the error redirected here, an interrupted wait does not throw, so the task still ends
    // with the given result.
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return result;
}

asio::awaitable<Result<void>> panics(std::chrono::milliseconds delay, bool with_text) {
    co_await after(delay, {});
    if (with_text) throw std::runtime_error("boom");
    // An int is not a std::exception and carries no text, which leads to the panic message without
    // a quoted part.
    throw 42;
}

StopReason first_outcome(std::function<void(Supervisor&)> start_tasks) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    Supervisor supervisor(io);
    start_tasks(supervisor);
    std::thread worker([&] { io.run(); });
    StopReason outcome = supervisor.wait();
    // The work guard is still held and a slower task may be waiting, so without this stop run()
    // would not return and the join would hang.
    io.stop();
    worker.join();
    return outcome;
}

constexpr std::chrono::milliseconds soon{5}, later{2000};

TEST(Supervisor, TakesTheFirstTaskToEnd) {
    auto ok = first_outcome([](Supervisor& s) {
        // The slow task is started first, so the outcome depends on which ends first and not on
        // the order of starting.
        s.start("slow", after(later, {}));
        s.start("quick", after(soon, {}));
    });
    EXPECT_EQ(ok.kind, StopReason::Kind::task_ok);
    EXPECT_EQ(ok.task, "quick");

    auto failed = first_outcome([](Supervisor& s) {
        s.start("ws_server", after(soon, make_error("Address already in use")));
        s.start("metrics", after(later, {}));
    });
    EXPECT_EQ(failed.kind, StopReason::Kind::task_error);
    EXPECT_EQ(failed.task, "ws_server");
    EXPECT_EQ(failed.err, "Address already in use");
}

TEST(Supervisor, AnExceptionEscapingATaskIsItsPanic) {
    auto with_text = first_outcome([](Supervisor& s) {
        s.start("ipc_client", panics(soon, true));
        s.start("ws_server", after(later, {}));
    });
    EXPECT_EQ(with_text.kind, StopReason::Kind::task_panic);
    EXPECT_EQ(with_text.task, "ipc_client");
    EXPECT_EQ(with_text.err, "task 1 panicked with message \"boom\"");

    // The number in the message is the place in starting order, counted from 1: here the second
    // task throws, giving "task 2".
    auto without_text = first_outcome([](Supervisor& s) {
        s.start("ipc_client", after(later, {}));
        s.start("metrics", panics(soon, false));
    });
    EXPECT_EQ(without_text.err, "task 2 panicked");
}

}  // namespace
}  // namespace tidewhirl
