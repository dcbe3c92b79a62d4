// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"
#include "server/http/session.hpp"

namespace tidewhirl {

// GET /metrics on either listener: the Prometheus text exposition.
http::Answer metrics_handler(const http::Request& request);

// The separate metrics listener, serving /metrics alone, on `front`.
// Returns only a bind error.
boost::asio::awaitable<Result<void>> run_metrics_port(std::string bind, boost::asio::io_context& front);

}  // namespace tidewhirl
