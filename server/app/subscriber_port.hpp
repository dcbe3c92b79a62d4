// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"
#include "server/http/session.hpp"

namespace tidewhirl {

class SubscriberGroups;

// GET /health: 200 "ok" while the translator link is up, else 503.
http::Answer health_handler(const http::Request& request);

// The subscriber service: binds `bind`, then serves /subscribe, /health and
// /metrics for the rest of the process's life. Returns only a bind error.
// Requests are served on `front`, subscribers by `groups`.
boost::asio::awaitable<Result<void>> run_subscriber_port(std::string bind, std::uint64_t max_subscribers,
                                                         SubscriberGroups& groups, boost::asio::io_context& front);

}  // namespace tidewhirl
