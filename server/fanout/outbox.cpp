// SPDX-License-Identifier: Apache-2.0
#include "server/fanout/outbox.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "server/runtime/timings.hpp"
#include "server/wire/websocket_frame.hpp"

namespace tidewhirl {

namespace asio = boost::asio;

namespace {

// What one wake-up of a lingering connection reads and throws away at most.
constexpr std::size_t LINGER_READ_PER_TURN = 256 * 1024;

// A drained queue keeps this much room for the next events; a larger one,
// left by a burst, goes back.
constexpr std::size_t KEPT_QUEUE_ROOM = 64;

// One frame as the count of written messages sees it.
struct FrameCount {
    std::size_t bytes = 0;
    bool counted = false;  // control frames are not
    std::uint64_t payload = 0;
};

// Takes from `written` the leading frames it covers completely, adding the
// counted ones to `sent`, and returns how many it covers; what remains in
// `written` is the part of the next frame already out.
template <class Frames, class Count>
std::size_t take_written_frames(const Frames& frames, Count count, std::size_t& written, SendTally& sent) {
    std::size_t done = 0;
    for (; done < frames.size(); ++done) {
        const FrameCount frame = count(frames[done]);
        if (written < frame.bytes) break;
        written -= frame.bytes;
        if (frame.counted) {
            ++sent.messages;
            sent.payload_bytes += frame.payload;
        }
    }
    return done;
}

// Buffers one write takes at most; the rest waits for the next.
constexpr std::size_t MAX_WRITE_BUFFERS = 64;

// Writes what the socket takes now, never waiting. The call goes to the
// kernel directly: asio's own writes would first switch the descriptor to
// non-blocking mode, one more system call per subscriber it starts.
std::size_t send_some(int descriptor, std::span<const asio::const_buffer> buffers, boost::system::error_code& ec) {
    std::array<iovec, MAX_WRITE_BUFFERS> vectors;
    const std::size_t count = std::min(buffers.size(), vectors.size());
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    for (;;) {
        // One buffer, the usual case while a subscriber keeps up, goes by
        // send(2), which costs the kernel less than sendmsg(2).
        const ssize_t sent = count == 1 ? ::send(descriptor, vectors[0].iov_base, vectors[0].iov_len,
                                                 MSG_DONTWAIT | MSG_NOSIGNAL)
                                        : ::sendmsg(descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        ec.assign(errno, boost::system::system_category());
        return 0;
    }
}

}  // namespace

void Outbox::queue(std::uint64_t sequence) {
    // Drop what was taken from the front once it is half the queue, so a
    // queue that never quite drains stays as long as what it holds.
    if (queued_head_ > 0 && queued_head_ * 2 >= queued_.size()) {
        queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(queued_head_));
        queued_head_ = 0;
    }
    queued_.push_back(sequence);
}

void Outbox::pop_queued() noexcept {
    if (++queued_head_ == queued_.size()) clear_queued();
}

void Outbox::clear_queued() noexcept {
    if (queued_.capacity() > KEPT_QUEUE_ROOM) {
        std::vector<std::uint64_t>().swap(queued_);
    } else {
        queued_.clear();
    }
    queued_head_ = 0;
}

Outbox::Outcome Outbox::write(const Batch& batch, SendTally& sent, boost::system::error_code& ec) {
    std::size_t written = send_some(socket_.native_handle(), batch.buffers, ec);
    // Whatever was completely written counts, even when the write failed.
    const auto count = [](const Batch::Frame& frame) {
        return FrameCount{frame.bytes.size(), frame.owner != nullptr, frame.payload};
    };
    std::size_t i = take_written_frames(batch.frames, count, written, sent);
    if (ec) return Outcome::failed;
    if (i == batch.frames.size()) return Outcome::written;

    tail_.reserve(batch.frames.size() - i);
    for (; i < batch.frames.size(); ++i) {
        const auto& frame = batch.frames[i];
        TailFrame& kept = tail_.emplace_back();
        kept.rest = asio::buffer(frame.bytes.data(), frame.bytes.size()) + written;
        kept.payload = frame.payload;
        kept.counted = frame.owner != nullptr;
        if (frame.owner) kept.owner = *frame.owner;
        kept.started = written > 0;
        written = 0;
    }
    state_ = State::blocked;
    return Outcome::blocked;
}

Outbox::Outcome Outbox::resume(SendTally& sent, boost::system::error_code& ec) {
    const Outcome outcome = write_tail(sent, ec);
    if (outcome == Outcome::written && state_ == State::blocked) state_ = State::streaming;
    return outcome;
}

// Writes what the tail holds, counting each message once its last byte is
// out; the frames written leave the tail.
Outbox::Outcome Outbox::write_tail(SendTally& sent, boost::system::error_code& ec) {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(tail_.size());
    for (const auto& frame : tail_) buffers.push_back(frame.rest);
    std::size_t written = send_some(socket_.native_handle(), buffers, ec);
    const auto count = [](const TailFrame& frame) {
        return FrameCount{frame.rest.size(), frame.counted, frame.payload};
    };
    const std::size_t done = take_written_frames(tail_, count, written, sent);
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(done));
    if (!tail_.empty() && written > 0) {
        tail_.front().rest += written;
        tail_.front().started = true;
    }
    if (ec) return Outcome::failed;
    return tail_.empty() ? Outcome::written : Outcome::blocked;
}

bool Outbox::finish_frame_in_flight() {
    clear_queued();
    if (!tail_.empty() && tail_.front().started) tail_.resize(1);
    else tail_.clear();
    state_ = State::finishing;
    return !tail_.empty();
}

Outbox::Outcome Outbox::close(boost::system::error_code& ec) {
    if (state_ != State::closing) {
        // The frame in flight, if any, has just been finished: the Close
        // frame follows it.
        state_ = State::closing;
        tail_.clear();
        TailFrame& frame = tail_.emplace_back();
        frame.rest = asio::buffer(websocket::close_frame);
    }
    SendTally ignored;
    const Outcome outcome = write_tail(ignored, ec);
    if (outcome == Outcome::written) start_lingering();
    return outcome;
}

void Outbox::start_lingering() {
    state_ = State::lingering;
    socket_.shutdown_send();
}

bool Outbox::discard_input() {
    std::array<char, 16 * 1024> sink;
    // A turn's worth at most, so a client that floods shares the thread;
    // the linger time, not an amount, bounds the whole.
    for (std::size_t discarded = 0; discarded < LINGER_READ_PER_TURN;) {
        const ssize_t n = ::recv(socket_.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
        if (n > 0) {
            discarded += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    return false;
}

void Outbox::shut() {
    socket_.close();
    clear_queued();
    tail_.clear();
    state_ = State::closed;
}

}  // namespace tidewhirl
