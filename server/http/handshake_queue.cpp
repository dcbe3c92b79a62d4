// SPDX-License-Identifier: Apache-2.0
#include "server/http/handshake_queue.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/asio/post.hpp>

namespace tidewhirl::http {

namespace {

// Answers connections whose first bytes have been read, making those that ask to upgrade wait
// their turn. The rest are served at once; upgrades are queued and served in order of arrival, at
// most HANDSHAKES_PER_TURN in each turn posted to the executor. At most one turn is pending, which
// turn_posted_ records, and held_bytes_ tracks what the queue holds.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// A joined socket must first be released from its context; if that fails the result is empty and
// serve_now drops the connection unanswered.
std::optional<DetachedSocket> detach(ReadSocket& socket) {
    if (auto* detached = std::get_if<DetachedSocket>(&socket)) return std::move(*detached);
    auto& joined = std::get<JoinedSocket>(socket);
    boost::system::error_code ec;
    const int descriptor = joined.socket.release(ec);
    if (ec) return std::nullopt;
    return DetachedSocket(joined.protocol, descriptor);
}

}  // namespace

// What a waiting handshake holds, its place in the queue counted: many
// short requests must not hold much more than the bound says.
std::size_t HandshakeQueue::held_size(std::string_view first_bytes) noexcept {
    return first_bytes.size() + sizeof(Waiting);
}

bool asks_to_upgrade(std::string_view first_bytes) {
    const auto head_end = first_bytes.find("\r\n\r\n");
    // Without a blank line, head_end is npos and all the bytes are searched.
    std::string_view head = first_bytes.substr(0, head_end);
    // Header lines only: the request line is skipped.
    for (auto line_end = head.find("\r\n"); line_end != std::string_view::npos; line_end = head.find("\r\n")) {
        // In "GET / HTTP/1.1\r\nUpgrade: x" line_end is 14, so 16 characters go and "Upgrade: x"
        // is tested.
        head.remove_prefix(line_end + 2);
        if (starts_with_ignoring_case(head, "upgrade:")) return true;
    }
    return false;
}

HandshakeQueue::HandshakeQueue(const Router& router, Stream::executor_type executor)
    : router_(router), executor_(std::move(executor)) {}

void HandshakeQueue::serve(ReadSocket socket, std::string_view first_bytes,
                           std::chrono::steady_clock::time_point deadline) {
    const std::size_t held = held_size(first_bytes);
    // An upgrade that would exceed the bound is not refused but served now, ahead of those
    // waiting.
    if (!asks_to_upgrade(first_bytes) || held_bytes_ + held > MAX_HELD_BYTES) {
        serve_now(std::move(socket), first_bytes, deadline);
        return;
    }
    held_bytes_ += held;
    // The bytes are copied because the turn runs after this call has returned, when the caller's
    // view may no longer hold.
    waiting_.push_back(Waiting{std::move(socket), std::string(first_bytes), deadline});
    if (turn_posted_) return;
    turn_posted_ = true;
    // The captured shared pointer keeps the queue alive until the turn has run.
    boost::asio::post(executor_, [self = shared_from_this()] { self->serve_a_turn(); });
}

void HandshakeQueue::serve_now(ReadSocket socket, std::string_view first_bytes,
                               std::chrono::steady_clock::time_point deadline) {
    auto detached = detach(socket);
    if (detached) serve_from_first_bytes(std::move(*detached), first_bytes, router_, executor_, deadline);
}

// The rest wait for the next turn, behind whatever the front has come to
// do meanwhile: connections to accept and read, requests to answer.
void HandshakeQueue::serve_a_turn() {
    for (std::size_t served = 0; served < HANDSHAKES_PER_TURN && !waiting_.empty(); ++served) {
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        // Takes off what serve added: the copy is as long as the view it was made from.
        held_bytes_ -= held_size(next.first_bytes);
        serve_now(std::move(next.socket), next.first_bytes, next.deadline);
    }
    if (waiting_.empty()) {
        // Cleared only once the queue is empty, so that the next serve posts a turn; until then
        // each turn posts its successor.
        turn_posted_ = false;
        return;
    }
    boost::asio::post(executor_, [self = shared_from_this()] { self->serve_a_turn(); });
}

}  // namespace tidewhirl::http
