// SPDX-License-Identifier: Apache-2.0
#include "server/app/metrics_port.hpp"

#include "server/http/listener.hpp"
#include "server/observe/logging.hpp"
#include "server/observe/metrics_exposition.hpp"

namespace tidewhirl {

namespace asio = boost::asio;

// Nothing of the request is read: Accept included, the answer is always the
// text exposition.
http::Answer metrics_handler(const http::Request&) {
    MetricsAnswer answer = metrics_answer();
    return {http::text_response(answer.status, answer.content_type, std::move(answer.body)), {}};
}

asio::awaitable<Result<void>> run_metrics_port(std::string bind, asio::io_context& front) {
    http::Router router;
    router.get("/metrics", metrics_handler);

    auto acceptor = co_await bind_listener(bind);
    if (!acceptor) co_return std::unexpected(acceptor.error());
    TW_INFO(log::target_server, "metrics endpoint listening", log::text("bind", bind));
    co_await accept_loop(*acceptor, router, front);
    co_return Result<void>{};
}

}  // namespace tidewhirl
