// SPDX-License-Identifier: Apache-2.0
// The subscriber port while every fan-out thread is busy: requests are
// answered on the front thread all the same, and an upgrade is answered by
// the worker that serves it, once that worker is free.
#include "server/app/subscriber_port.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/event/hub.hpp"
#include "server/fanout/subscriber_group.hpp"
#include "server/runtime/timings.hpp"
#include "server/runtime/worker_pool.hpp"

namespace tidewhirl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A port nothing listens on now, for the server to bind.
std::uint16_t free_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    return ntohs(address.sin_port);
}

class Client {
public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const sockaddr_in address{
            .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
        // The listener is bound on the front thread, shortly after it starts.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
            ::close(fd_);
            fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "could not connect";
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { ::close(fd_); }

    void send(std::string_view bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

    // What arrives within `patience`, up to the end of the response head.
    std::string read_head(std::chrono::milliseconds patience) {
        std::string head;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (head.find("\r\n\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
            if (left <= 0ms || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) break;
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        return head;
    }

private:
    int fd_;
};

constexpr std::string_view HEALTH = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::string_view UPGRADE =
    "GET /subscribe HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

TEST(SubscriberPort, AnswersWhileEveryWorkerIsBusyAndUpgradesOnceTheWorkerIsFree) {
    WorkerPool pool(2);
    EventSender hub(16, HUB_MAX_BYTES, pool.main().get_executor());
    SubscriberGroups groups(pool, Timings{}, hub.tap());
    const std::uint16_t port = free_port();
    asio::co_spawn(pool.front(), run_subscriber_port(fmt::format("127.0.0.1:{}", port), 10, groups, pool.front()),
                   asio::detached);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (std::size_t worker = 0; worker < pool.size(); ++worker)
        asio::post(pool.at(worker), [released] { released.wait(); });
    pool.run();

    Client health(port);
    health.send(HEALTH);
    EXPECT_TRUE(health.read_head(10s).starts_with("HTTP/1.1 503 Service Unavailable\r\n"))
        << "no answer while the workers are busy";

    Client subscriber(port);
    subscriber.send(UPGRADE);
    // Admitted on the front, answered by its worker: not before that worker
    // is free, so that no event published after the client sees its 101 is
    // missed.
    EXPECT_EQ(subscriber.read_head(300ms), "");
    release.set_value();
    const std::string head = subscriber.read_head(10s);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    pool.stop();
}

}  // namespace
}  // namespace tidewhirl
