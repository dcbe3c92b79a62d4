// SPDX-License-Identifier: Apache-2.0
#include "server/app/run_server.hpp"

#include <cstdio>
#include <memory>
#include <variant>

#include "server/app/cli.hpp"
#include "server/app/config.hpp"
#include "server/app/metrics_port.hpp"
#include "server/app/subscriber_port.hpp"
#include "server/app/supervisor.hpp"
#include "server/event/hub.hpp"
#include "server/fanout/subscriber_group.hpp"
#include "server/observe/logging.hpp"
#include "server/observe/metrics.hpp"
#include "server/runtime/worker_pool.hpp"
#include "server/translator/translator_link.hpp"
#include "server/wire/compression.hpp"

namespace tidewhirl {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<void>> forever(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return Result<void>{};
}

}  // namespace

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
    // Writes the log lines on a thread of its own, so that a standard output
    // that does not keep up never holds up a worker; at return it writes
    // what is left, waiting for the sink only briefly.
    log::Writer log_writer;
    const Server& server = config->server;
    TW_INFO(log::target_server, "tidewhirl-server starting", log::text("ipc", server.ipc_socket_path),
            log::text("ws_bind", server.ws_bind), log::flag("dict_available", dict_available()));

    auto timings = Timings::from_environment();
    if (!timings) {
        std::fputs(format_error_report(timings.error()).c_str(), stderr);
        return 1;
    }
    WorkerPool pool(usable_cpu_count());
    auto hub_sender = std::make_unique<EventSender>(server.per_subscriber_buffer, HUB_MAX_BYTES,
                                                    pool.main().get_executor());
    SubscriberGroups groups(pool, *timings, hub_sender->tap());

    // Down until the link connects, as the exposition says from the start:
    // requests are answered on the front thread, maybe before the link's
    // first attempt runs.
    metrics::translator_connected().set(0);
    Supervisor supervisor(pool.main());
    supervisor.start("ipc_client", forever(run_translator_link(server.ipc_socket_path, *hub_sender, *timings)));
    supervisor.start("ws_server", run_subscriber_port(server.ws_bind, server.max_subscribers, groups, pool.front()),
                     pool.front());
    supervisor.start("metrics", run_metrics_port(server.metrics.bind, pool.front()), pool.front());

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
