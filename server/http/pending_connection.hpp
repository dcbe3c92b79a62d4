// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include "server/http/handshake_queue.hpp"

namespace tidewhirl::http {

// Serves a connection just accepted, on `io`. Its first bytes are read
// with a plain receive, and a request whole in them that a handler takes
// over never joins `io` at all. Until those bytes come the connection holds
// only its socket and a timer, not the buffers and task of a request being
// read: in a reconnect storm the front accepts thousands of connections
// whose requests have not come yet. A connection that sends nothing within
// REQUEST_TIMEOUT is closed; its first request must be whole by the same
// deadline. What it sends first is served through `queue`, in its order.
void serve_accepted(DetachedSocket socket, const std::shared_ptr<HandshakeQueue>& queue, boost::asio::io_context& io);

}  // namespace tidewhirl::http
