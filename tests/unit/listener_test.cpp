// SPDX-License-Identifier: Apache-2.0
// What a bound listener gives every connection it accepts.
#include "server/http/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tidewhirl {
namespace {

namespace asio = boost::asio;

Result<Tcp::acceptor> bound(asio::io_context& io, std::string_view address) {
    std::optional<Result<Tcp::acceptor>> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await bind_listener(address); }, asio::detached);
    io.run();
    return std::move(result).value();
}

// Subscribers are started without a setsockopt(2) each: they rely on
// accepted connections inheriting the listener's TCP_NODELAY.
TEST(Listener, AcceptedConnectionsHaveNagleOff) {
    asio::io_context io;
    auto acceptor = bound(io, "127.0.0.1:0");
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

// A host made ready for reconnect storms has net.core.somaxconn raised
// beyond SOMAXCONN; the listener takes all of it. The limit is set in a
// network namespace of the test's own, which takes root.
TEST(Listener, BacklogIsAllTheHostAllows) {
    constexpr unsigned host_limit = 6000;  // above SOMAXCONN (4096)
    std::string skipped;
    std::optional<unsigned> backlog;
    std::thread([&] {
        // Only this thread moves to the new namespace, and /proc/sys/net
        // shows the namespace of the thread that opens it.
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = std::string("no network namespace of its own: ") + std::strerror(errno);
            return;
        }
        std::ofstream("/proc/sys/net/core/somaxconn") << host_limit << std::flush;
        unsigned limit_set = 0;
        std::ifstream("/proc/sys/net/core/somaxconn") >> limit_set;
        if (limit_set != host_limit) {
            skipped = "net.core.somaxconn cannot be set in the test's network namespace";
            return;
        }
        asio::io_context io;
        // Loopback is down in a new namespace; the wildcard address binds.
        auto acceptor = bound(io, "0.0.0.0:0");
        if (!acceptor) return;
        tcp_info info{};
        socklen_t length = sizeof info;
        // For a listener, TCP_INFO gives its backlog as tcpi_sacked.
        if (::getsockopt(acceptor->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0)
            backlog = info.tcpi_sacked;
    }).join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    EXPECT_EQ(backlog, host_limit);
}

}  // namespace
}  // namespace tidewhirl
