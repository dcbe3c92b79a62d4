#include "server/app/supervisor.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "core/event_hub.hpp"
#include "server/app/cli.hpp"
#include "server/stream/compression.hpp"
#include "server/app/config.hpp"
#include "server/stream/hub.hpp"
#include "server/translator/translator_link.hpp"
#include "server/observe/logging.hpp"
#include "server/app/metrics_port.hpp"
#include "server/stream/subscriber_group.hpp"
#include "server/runtime/worker_pool.hpp"
#include "server/app/subscriber_port.hpp"

namespace tidewhirl {

namespace asio = boost::asio;

namespace {

// An exception escaping a task is that task's panic: contained, reported on
// standard error, and described for the supervisor's log line.
std::string describe_panic(std::uint64_t id, const std::string& name, std::exception_ptr error) {
    std::optional<std::string> text;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    if (!text) {
        std::fprintf(stderr, "task %llu (%s) panicked\n", static_cast<unsigned long long>(id), name.c_str());
        return fmt::format("task {} panicked", id);
    }
    std::fprintf(stderr, "task %llu (%s) panicked: %s\n", static_cast<unsigned long long>(id), name.c_str(), text->c_str());
    return fmt::format("task {} panicked with message \"{}\"", id, *text);
}

unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

asio::awaitable<Result<void>> forever(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return Result<void>{};
}

}  // namespace

void Supervisor::start(std::string name, asio::awaitable<Result<void>> task) {
    const std::uint64_t id = next_task_id_++;
    asio::co_spawn(io_, std::move(task), [this, id, name](std::exception_ptr error, Result<void> result) {
        if (error) return record({Outcome::Kind::task_panic, name, describe_panic(id, name, error)});
        if (!result) return record({Outcome::Kind::task_error, name, result.error().message});
        record({Outcome::Kind::task_ok, name, {}});
    });
}

void Supervisor::record(Outcome outcome) {
    std::lock_guard lock(mutex_);
    if (first_) return;  // only the first is ever taken
    first_ = std::move(outcome);
    ready_.notify_all();
}

void Supervisor::watch_sigint() {
    signals_.emplace(io_);
    boost::system::error_code ec;
    signals_->add(SIGINT, ec);
    if (ec) return record({Outcome::Kind::sigint, {}, {}});  // as if it had arrived
    signals_->async_wait([this](const boost::system::error_code& error, int) {
        if (!error) record({Outcome::Kind::sigint, {}, {}});
    });
}

Outcome Supervisor::wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return first_.has_value(); });
    return *first_;
}

void log_outcome(const Outcome& outcome) {
    using Kind = Outcome::Kind;
    switch (outcome.kind) {
    case Kind::task_ok:
        TW_INFO(log::target_server, "task returned Ok", log::str("task", outcome.task));
        break;
    case Kind::task_error:
        TW_ERROR(log::target_server, "task exited with error", log::str("task", outcome.task), log::text("err", outcome.err));
        break;
    case Kind::task_panic:
        TW_ERROR(log::target_server, "task panicked or was cancelled", log::str("task", outcome.task),
                 log::text("err", outcome.err));
        break;
    case Kind::sigint:
        TW_INFO(log::target_server, "SIGINT received, shutting down");
        break;
    }
}

int run_server(int argc, const char* const* argv) {
    auto parsed = parse_args(argc, argv);
    if (auto* status = std::get_if<int>(&parsed)) return *status;
    const auto& args = std::get<Args>(parsed);

    auto config = load_config(args.config);
    if (!config) {
        std::fputs(format_error_report(config.error()).c_str(), stderr);
        return 1;
    }
    if (!log::install({config->logging.level, config->logging.format})) {
        std::fputs("Unable to install global subscriber\n", stderr);
        return 1;
    }
    const Server& server = config->server;
    TW_INFO(log::target_server, "tidewhirl-server starting", log::text("ipc", server.ipc_socket_path),
            log::text("ws_bind", server.ws_bind), log::flag("dict_available", dict_available()));

    auto timings = Timings::from_environment();
    if (!timings) {
        std::fputs(format_error_report(timings.error()).c_str(), stderr);
        return 1;
    }
    WorkerPool pool(worker_count());
    std::optional<EventSender> hub_sender(std::in_place, server.per_subscriber_buffer, HUB_MAX_BYTES,
                                          pool.main().get_executor());
    SubscriberGroups groups(pool, *timings);

    Supervisor supervisor(pool.main());
    supervisor.start("ipc_client", forever(run_ipc_client(server.ipc_socket_path, *hub_sender, *timings)));
    supervisor.start("ws_server", run_ws_server(server.ws_bind, *hub_sender, server.max_subscribers, pool, groups));
    supervisor.start("metrics", run_metrics_listener(server.metrics.bind, pool));

    supervisor.watch_sigint();
    pool.run();

    log_outcome(supervisor.wait());

    // Shutdown: the remaining tasks are abandoned where they stand. The
    // subscribers go with their groups, then the tasks' frames, sockets and
    // pending work with the contexts, silently.
    hub_sender.reset();
    pool.stop();
    return 0;
}

}  // namespace tidewhirl
