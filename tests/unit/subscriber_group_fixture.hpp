// SPDX-License-Identifier: Apache-2.0
// Subscriber groups on several worker threads over real TCP connections,
// fed through the hub, with client readers that record what they get.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/event/outbound_event.hpp"
#include "server/fanout/subscriber_group.hpp"
#include "server/subscribe/subscriber_start.hpp"
#include "tests/unit/wait_until.hpp"

namespace tidewhirl::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr std::int64_t PROBE = -1;  // time_us of the events that only find out who is listening

inline SharedEvent numbered_event(std::int64_t number, std::size_t record_bytes = 40) {
    Event event;
    event.did = "did:web:alice.example.test";
    event.time_us = number;
    event.kind = EventKind::commit;
    event.commit = Commit{.rev = "3k2a",
                          .operation = Operation::create,
                          .collection = "test.example.note",
                          .rkey = "r" + std::to_string(number),
                          .cid = std::nullopt,
                          .record = JsonText{"{\"text\":\"" + std::string(record_bytes, 'x') + "\"}"}};
    return std::make_shared<const OutboundEvent>(event);
}

inline int checked(int result) {
    if (result < 0) throw std::system_error(errno, std::generic_category());
    return result;
}

// What one client read: the time_us of each message, and whether the stream
// ended with a Close frame.
struct Reading {
    std::vector<std::int64_t> numbers;
    bool closed = false;
};

inline constexpr std::int64_t NOTHING_YET = -2;

// Reads WebSocket frames from a blocking socket until the Close frame or EOF;
// `latest` follows the time_us of the last message read.
inline Reading read_stream(int fd, std::atomic<std::int64_t>* latest = nullptr) {
    Reading reading;
    std::string data;
    char chunk[65536];
    for (;;) {
        // Whole frames at the front of `data`.
        for (;;) {
            if (data.size() < 2) break;
            const auto opcode = static_cast<unsigned char>(data[0]) & 0x0f;
            std::size_t length = static_cast<unsigned char>(data[1]) & 0x7f;
            std::size_t header = 2;
            if (length == 126) {
                if (data.size() < 4) break;
                length = (std::size_t(static_cast<unsigned char>(data[2])) << 8) | static_cast<unsigned char>(data[3]);
                header = 4;
            } else if (length == 127) {
                if (data.size() < 10) break;
                length = 0;
                for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(data[i]);
                header = 10;
            }
            if (data.size() < header + length) break;
            const std::string payload = data.substr(header, length);
            data.erase(0, header + length);
            if (opcode == 0x8) {
                reading.closed = true;
                return reading;
            }
            if (opcode != 0x1) continue;  // a ping
            const auto at = payload.find("\"time_us\":");
            if (at == std::string::npos) {
                ADD_FAILURE() << payload;
                return reading;
            }
            reading.numbers.push_back(std::stoll(payload.substr(at + 10)));
            if (latest) *latest = reading.numbers.back();
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return reading;
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

// Client reader threads; at the end, or when a test fails early, their
// connections are shut down from this side so that they return.
class Readers {
public:
    void start(int fd) {
        fds_.push_back(fd);
        latest_.push_back(std::make_unique<std::atomic<std::int64_t>>(NOTHING_YET));
        readings_.emplace_back();
        threads_.emplace_back(
            [fd, reading = &readings_.back(), latest = latest_.back().get()] { *reading = read_stream(fd, latest); });
    }
    bool all_heard() const { return all_reached(PROBE); }
    std::int64_t latest(std::size_t reader) const { return latest_[reader]->load(); }
    bool all_reached(std::int64_t number) const {
        return std::all_of(latest_.begin(), latest_.end(), [number](const auto& l) { return l->load() >= number; });
    }
    // Joins the readers; what they read, in the order they were started.
    const std::deque<Reading>& finish() {
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
        return readings_;
    }
    ~Readers() { finish(); }

private:
    std::vector<int> fds_;
    std::vector<std::unique_ptr<std::atomic<std::int64_t>>> latest_;
    std::deque<Reading> readings_;  // stable addresses while threads write
    std::vector<std::thread> threads_;
};

// The account every numbered event is by.
inline Subscription wanting_alice() { return Subscription({}, {"did:web:alice.example.test"}, false); }

// Ends a connection with a reset, as a client that gives up on a stalled
// stream often does.
inline void reset(int fd) {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

inline bool has_bytes(int fd) {
    char first = 0;
    return ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

class SubscriberGroupsTest : public ::testing::Test {
protected:
    explicit SubscriberGroupsTest(Timings timings = {}) : groups_(pool_, timings, sender_.tap()) {
        listener_ = checked(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        checked(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address));
        checked(::listen(listener_, 16));
        socklen_t size = sizeof address_;
        checked(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &size));
        pool_.run();
    }

    ~SubscriberGroupsTest() override {
        pool_.stop();
        for (int fd : clients_) ::close(fd);
        ::close(listener_);
    }

    // A connected client; the server's end goes to run_subscriber on one of
    // the pool's threads, as an upgraded HTTP connection would. A non-zero
    // send_buffer makes the server's side of this connection fill quickly.
    int connect_subscriber(int send_buffer = 0, Subscription subscription = {}) {
        const int client = checked(::socket(AF_INET, SOCK_STREAM, 0));
        if (send_buffer > 0) checked(::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &send_buffer, sizeof send_buffer));
        const timeval patience{.tv_sec = 20, .tv_usec = 0};  // a stream that stalls fails the test
        checked(::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience));
        checked(::connect(client, reinterpret_cast<const sockaddr*>(&address_), sizeof address_));
        const int server_side = checked(::accept(listener_, nullptr, nullptr));
        if (send_buffer > 0)
            checked(::setsockopt(server_side, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer));
        clients_.push_back(client);
        // As the front hands an upgraded connection over: to the groups in turn.
        run_subscriber(http::DetachedSocket(asio::ip::tcp::v4(), server_side), {}, groups_,
                       SubscriberStart{std::move(subscription)});
        return client;
    }

    // Publishes as the translator client does: no further ahead of the
    // slowest group than half the hub's capacity.
    void publish(SharedEvent event) {
        while (sender().ahead_by_more_than(sender().capacity() / 2)) std::this_thread::sleep_for(100us);
        sender().publish_quietly(std::move(event));
        sender().wake_waiting();
    }

    EventSender& sender() { return sender_; }

    // Publishes probes until every reader and every client in `stuck` has
    // been given one: all of them are in their groups.
    void hear_probes(const Readers& readers, const std::vector<int>& stuck = {}) {
        ASSERT_TRUE(
            wait_until([&] { return readers.all_heard() && std::all_of(stuck.begin(), stuck.end(), has_bytes); }, 20s,
                       [&] { publish(numbered_event(PROBE)); }, 5ms));
    }

    // Publishes events first..last of `bytes` each, keeping the readers
    // within a few hundred events.
    void publish_run(const Readers& readers, std::int64_t first, std::int64_t last, std::size_t bytes = 40) {
        for (std::int64_t n = first; n <= last; ++n) {
            publish(numbered_event(n, bytes));
            if ((n + 1) % 128 == 0) {
                ASSERT_TRUE(wait_until([&] { return readers.all_reached(n); })) << "event " << n;
            }
        }
        ASSERT_TRUE(wait_until([&] { return readers.all_reached(last); }));
    }

    void forget_client(int fd) { std::replace(clients_.begin(), clients_.end(), fd, -1); }

    WorkerPool pool_{4};
    EventSender sender_{0, HUB_MAX_BYTES, pool_.main().get_executor()};
    SubscriberGroups groups_;
    int listener_ = -1;
    sockaddr_in address_{};
    std::vector<int> clients_;
};

}  // namespace tidewhirl::testing
