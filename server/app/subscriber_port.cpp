// SPDX-License-Identifier: Apache-2.0
#include "server/app/subscriber_port.hpp"

#include <memory>

#include "server/app/metrics_port.hpp"
#include "server/fanout/subscriber_group.hpp"
#include "server/http/listener.hpp"
#include "server/observe/logging.hpp"
#include "server/observe/metrics.hpp"
#include "server/subscribe/admission.hpp"

namespace tidewhirl {

namespace asio = boost::asio;

// Reads the translator_connected gauge, which run_server sets to 0 before the listeners start, so
// the answer is 503 until the gauge becomes 1.
http::Answer health_handler(const http::Request&) {
    constexpr std::string_view content_type = "text/plain; charset=utf-8";
    if (metrics::translator_connected().get() == 1) return {http::text_response(200, content_type, "ok"), {}};
    return {http::text_response(503, content_type, "translator disconnected"), {}};
}

asio::awaitable<Result<void>> run_subscriber_port(std::string bind, std::uint64_t max_subscribers,
                                                  SubscriberGroups& groups, asio::io_context& front) {
    // One state for the whole port: the route's closure shares ownership, so each /subscribe
    // request is handed the same admission places.
    auto state = std::make_shared<const ServerState>(ServerState{AdmissionPlaces(max_subscribers)});
    http::Router router;
    // groups is held by reference and must outlive every request served here.
    router.get("/subscribe",
               [state, &groups](const http::Request& request) { return subscribe_handler(request, state, groups); });
    router.get("/health", health_handler);
    router.get("/metrics", metrics_handler);

    auto acceptor = co_await bind_listener(bind);
    // Ends the task with the bind error, which the supervisor records as task_error and which
    // stops the server.
    if (!acceptor) co_return std::unexpected(acceptor.error());
    TW_INFO(log::target_ws, "WS server listening", log::text("bind", bind));

    // The acceptor and router live in this coroutine's frame, which stays alive while the loop is
    // awaited.
    co_await accept_loop(*acceptor, router, front);
    co_return Result<void>{};
}

}  // namespace tidewhirl
