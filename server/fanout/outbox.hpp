// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "server/event/outbound_event.hpp"
#include "server/fanout/subscriber_socket.hpp"

namespace tidewhirl {

// Messages completely written, for the send counters.
struct SendTally {
    std::uint64_t messages = 0;
    std::uint64_t payload_bytes = 0;
};

// Frames gathered for one write, in order. Each frame points into an event
// of the group's window (or is a control frame with no owner).
struct Batch {
    struct Frame {
        std::string_view bytes;
        std::uint64_t payload = 0;           // counted once the frame is written
        const SharedEvent* owner = nullptr;  // null for control frames, which are not counted
    };
    std::vector<Frame> frames;
    std::vector<boost::asio::const_buffer> buffers;
    std::size_t bytes = 0;

    void add(std::string_view frame, std::uint64_t payload, const SharedEvent* owner) {
        frames.push_back({frame, payload, owner});
        buffers.emplace_back(frame.data(), frame.size());
        bytes += frame.size();
    }
    void clear() {
        frames.clear();
        buffers.clear();
        bytes = 0;
    }
    bool empty() const noexcept { return frames.empty(); }
};

// One subscriber's connection as the server writes to it: the events it
// still has to send, the frames its socket has not taken yet (the tail), and
// the way a stream ends: the frame in flight is finished, the Close frame
// written, the sending side shut, and what the client still sends is read
// and thrown away until it closes, so that the kernel ends the connection
// with a FIN rather than a reset. Writes never block.
class Outbox {
public:
    enum class State : std::uint8_t {
        streaming,  // writes go straight to the socket
        blocked,    // the socket is full: the tail waits for room
        finishing,  // ending: the frame in flight is written before the Close
        closing,    // writing the Close frame
        lingering,  // Close sent, sending side shut: discarding what the client sends
        closed,     // the connection is closed
    };
    enum class Outcome : std::uint8_t { written, blocked, failed };

    explicit Outbox(SubscriberSocket socket) : socket_(std::move(socket)) {}

    State state() const noexcept { return state_; }
    SubscriberSocket& socket() noexcept { return socket_; }

    // Events routed to this subscriber and not yet taken into a write, by
    // their window sequence numbers, in order. The group bounds how many.
    void queue(std::uint64_t sequence);
    bool has_queued() const noexcept { return queued_head_ < queued_.size(); }
    std::size_t queued_count() const noexcept { return queued_.size() - queued_head_; }
    std::uint64_t front_queued() const noexcept { return queued_[queued_head_]; }
    void pop_queued() noexcept;
    void clear_queued() noexcept;

    // Writes the batch, as much as the socket takes now; the messages
    // completely written are added to `sent`. On blocked, the rest stays in
    // the tail, holding its events, and resume() goes on once the socket
    // has room.
    Outcome write(const Batch& batch, SendTally& sent, boost::system::error_code& ec);
    Outcome resume(SendTally& sent, boost::system::error_code& ec);

    // Ending. Keeps of the tail only a frame partly written, which must be
    // finished before anything else can follow it; true when there is one.
    bool finish_frame_in_flight();
    // Writes the Close frame (after the tail, if any); once it is out, shuts
    // the sending side and starts lingering. Returns blocked while it waits
    // for room, failed when the connection is beyond use.
    Outcome close(boost::system::error_code& ec);
    // Lingering: reads and discards what has arrived, up to a turn's worth.
    // True when the connection should now be closed: the client closed or
    // failed.
    bool discard_input();

    // Closes the connection; outstanding waits complete with an error.
    void shut();

private:
    struct TailFrame {
        boost::asio::const_buffer rest;
        std::uint64_t payload = 0;
        SharedEvent owner;
        bool counted = false;
        bool started = false;
    };
    Outcome write_tail(SendTally& sent, boost::system::error_code& ec);
    void start_lingering();

    SubscriberSocket socket_;
    std::vector<std::uint64_t> queued_;
    std::size_t queued_head_ = 0;
    std::vector<TailFrame> tail_;
    State state_ = State::streaming;
};

}  // namespace tidewhirl
