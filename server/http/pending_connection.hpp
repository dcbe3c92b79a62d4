// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "server/http/session.hpp"

namespace tidewhirl::http {

// Serves an accepted connection once its first bytes come. Until then it
// holds only its socket and a timer, not the buffers and tasks of a request
// being read: in a reconnect storm the front accepts thousands of
// connections whose requests have not come yet. A connection that sends
// nothing within REQUEST_TIMEOUT is closed; its first request must be
// whole by the same deadline.
void serve_when_readable(Stream::socket_type socket, const Router& router);

}  // namespace tidewhirl::http
