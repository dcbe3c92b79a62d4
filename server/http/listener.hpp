// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <limits>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "server/http/session.hpp"

namespace tidewhirl {

using Tcp = boost::asio::ip::tcp;

// The largest backlog the host allows: when every client reconnects at
// once, connections wait in the accept queue rather than have their SYNs
// dropped and resent seconds later. listen(2) cuts a larger backlog to
// net.core.somaxconn, so asking for the most an int holds takes all the
// host gives, also where it has been raised beyond SOMAXCONN (4096) for
// such storms; asking for SOMAXCONN would cap it there.
inline constexpr int LISTEN_BACKLOG = std::numeric_limits<int>::max();

// Binds the first address that binds, with SO_REUSEADDR and LISTEN_BACKLOG.
boost::asio::awaitable<Result<Tcp::acceptor>> bind_listener(std::string_view text);

// Accepts for ever, serving each connection in a task of its own on `io`.
boost::asio::awaitable<void> accept_loop(Tcp::acceptor& acceptor, const http::Router& router,
                                         boost::asio::io_context& io);

}  // namespace tidewhirl
