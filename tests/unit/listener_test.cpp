// SPDX-License-Identifier: Apache-2.0
// What a bound listener gives every connection it accepts.
#include "server/http/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tidewhirl {
namespace {

namespace asio = boost::asio;

// Subscribers are started without a setsockopt(2) each: they rely on
// accepted connections inheriting the listener's TCP_NODELAY.
TEST(Listener, AcceptedConnectionsHaveNagleOff) {
    asio::io_context io;
    std::optional<Result<Tcp::acceptor>> bound;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { bound = co_await bind_listener("127.0.0.1:0"); }, asio::detached);
    io.run();
    ASSERT_TRUE(bound.has_value());
    auto& acceptor = *bound;
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().message;

    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto endpoint = acceptor->local_endpoint();
    const sockaddr_in address{.sin_family = AF_INET,
                              .sin_port = htons(endpoint.port()),
                              .sin_addr = {htonl(INADDR_LOOPBACK)},
                              .sin_zero = {}};
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept(acceptor->native_handle(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    int nodelay = 0;
    socklen_t length = sizeof nodelay;
    ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
    EXPECT_NE(nodelay, 0);
    ::close(accepted);
    ::close(client);
}

}  // namespace
}  // namespace tidewhirl
