// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "server/http/session.hpp"

namespace tidewhirl::http {

// Serves a connection just accepted, on `io`. Its first bytes are read
// with a plain receive, and a request whole in them that a handler takes
// over never joins `io` at all. Until those bytes come the connection holds
// only its socket and a timer, not the buffers and task of a request being
// read: in a reconnect storm the front accepts thousands of connections
// whose requests have not come yet. A connection that sends nothing within
// REQUEST_TIMEOUT is closed; its first request must be whole by the same
// deadline.
void serve_accepted(DetachedSocket socket, const Router& router, boost::asio::io_context& io);

}  // namespace tidewhirl::http
