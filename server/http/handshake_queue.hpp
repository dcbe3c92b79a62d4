// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "server/http/session.hpp"

namespace tidewhirl::http {

// Whether the head in `first_bytes` asks to upgrade the connection. Read
// from the bytes alone, before any parsing: it only sets the order in
// which requests are served, never how.
bool asks_to_upgrade(std::string_view first_bytes);

// A connection the front has read from: held by no context, or still in
// the front's. Taking it out of the front's context costs a system call,
// put off until the connection is served.
struct JoinedSocket {
    Stream::socket_type socket;
    DetachedSocket::Tcp protocol;
};
using ReadSocket = std::variant<DetachedSocket, JoinedSocket>;

// The order in which the front serves what connections have sent first.
// In a reconnect storm thousands of WebSocket handshakes come at once, and
// each costs the front far more than accepting and reading it; a health
// check or a scrape that came behind them would wait for all of them, long
// enough for a load balancer to give up on the server. So a request that
// does not ask to upgrade is served at once, and handshakes wait here, in
// the order they came, served a few at a time between the front's other
// work. The memory held is bounded: beyond MAX_HELD_BYTES, handshakes too
// are served at once, as they come.
class HandshakeQueue : public std::enable_shared_from_this<HandshakeQueue> {
public:
    static constexpr std::size_t MAX_HELD_BYTES = 16 * 1024 * 1024;
    // Handshakes served in one turn of the front's context.
    static constexpr std::size_t HANDSHAKES_PER_TURN = 8;

    HandshakeQueue(const Router& router, Stream::executor_type executor);
    HandshakeQueue(const HandshakeQueue&) = delete;
    HandshakeQueue& operator=(const HandshakeQueue&) = delete;

    // Serves what `socket` has sent so far, now or in its turn.
    void serve(ReadSocket socket, std::string_view first_bytes, std::chrono::steady_clock::time_point deadline);

    std::size_t waiting() const noexcept { return waiting_.size(); }

private:
    struct Waiting {
        ReadSocket socket;
        std::string first_bytes;
        std::chrono::steady_clock::time_point deadline;
    };

    static std::size_t held_size(std::string_view first_bytes) noexcept;
    void serve_now(ReadSocket socket, std::string_view first_bytes, std::chrono::steady_clock::time_point deadline);
    void serve_a_turn();

    const Router& router_;
    Stream::executor_type executor_;
    std::deque<Waiting> waiting_;
    std::size_t held_bytes_ = 0;
    bool turn_posted_ = false;
};

}  // namespace tidewhirl::http
