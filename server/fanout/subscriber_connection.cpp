// SPDX-License-Identifier: Apache-2.0
#include "server/fanout/subscriber_connection.hpp"

#include "server/observe/logging.hpp"
#include "server/observe/metrics.hpp"

namespace tidewhirl {

// Runs the ending of a subscriber's stream as a non-blocking state machine whose state lives in
// the outbox. Each step tries its socket work at once and returns what to wait for; the group arms
// that wait and calls back with the result. The steps share `since`, against which overdue()
// measures how long the present wait has lasted.
ConnectedShare::ConnectedShare() { metrics::subscribers_connected().add(1); }

void ConnectedShare::give_back() noexcept {
    // The exchange clears held_ as it reads it, so the destructor running after release(), or on a
    // moved-from share, subtracts nothing.
    if (std::exchange(held_, false)) metrics::subscribers_connected().sub(1);
}

SubscriberConnection::SubscriberConnection(SubscriberSocket socket, AdmissionPlace place_, bool compress_,
                                           bool unfiltered_, std::uint64_t start_, Clock::time_point now)
    : outbox(std::move(socket)), place(std::move(place_)), start(start_), position(start_), since(now),
      compress(compress_), unfiltered(unfiltered_) {}

SubscriberConnection::Next SubscriberConnection::end(EndReason reason_, Clock::time_point now) {
    reason = reason_;
    failure.reset();
    // Starts the close_timeout clock. close() leaves it alone while blocked, so the frame in
    // flight and the Close frame share one limit: of 5 s, a frame that drains in 3 s leaves 2 s.
    since = now;
    // A Close frame written into the middle of another frame would be read as that frame's
    // payload.
    if (outbox.finish_frame_in_flight()) return Next::writable;
    return close(now);
}

// The Close frame, with an empty payload; its outcome is not reported.
// What the client sent during the stream was never read: it goes first.
SubscriberConnection::Next SubscriberConnection::close(Clock::time_point now) {
    boost::system::error_code ec;
    const auto outcome = outbox.close(ec);
    if (outcome == Outbox::Outcome::failed) return Next::release;
    if (outcome == Outbox::Outcome::blocked) return Next::writable;
    // The linger limit counts from here, not from end().
    since = now;
    if (outbox.discard_input()) return Next::release;
    return Next::readable;
}

SubscriberConnection::Next SubscriberConnection::on_writable_while_ending(boost::system::error_code ec, SendTally& sent,
                                                                          Clock::time_point now) {
    switch (outbox.state()) {
        case Outbox::State::finishing: {
            const auto outcome = ec ? Outbox::Outcome::failed : outbox.resume(sent, ec);
            if (outcome == Outbox::Outcome::blocked) return Next::writable;
            if (outcome == Outbox::Outcome::failed) return Next::release;
            return close(now);
        }
        case Outbox::State::closing:
            if (ec) return Next::release;
            return close(now);
        // A wait can complete after release() has closed the outbox; there is nothing left to do
        // then.
        default: return Next::nothing;
    }
}

// What the client still sends once the Close frame is out is read and
// thrown away until it closes.
SubscriberConnection::Next SubscriberConnection::on_readable_while_lingering(const boost::system::error_code& ec) {
    if (ec || outbox.state() != Outbox::State::lingering) return Next::nothing;
    if (outbox.discard_input()) return Next::release;
    return Next::readable;
}

SubscriberConnection::Overdue SubscriberConnection::overdue(Clock::time_point now,
                                                            const Timings& timings) const noexcept {
    const auto waited = now - since;
    switch (outbox.state()) {
        // A resume that blocks again does not renew `since`, so the limit covers the whole
        // gathered write, however slowly it trickles out.
        case Outbox::State::blocked: return waited >= timings.send_timeout ? Overdue::write : Overdue::nothing;
        case Outbox::State::finishing:
        case Outbox::State::closing: return waited >= timings.close_timeout ? Overdue::ending : Overdue::nothing;
        case Outbox::State::lingering: return waited >= timings.linger ? Overdue::ending : Overdue::nothing;
        case Outbox::State::streaming: return waited >= timings.keepalive_idle ? Overdue::keepalive : Overdue::nothing;
        case Outbox::State::closed: return Overdue::nothing;
    }
    return Overdue::nothing;
}

bool SubscriberConnection::release() {
    if (closed()) return false;
    // Streams come here through end(); should one not, it is still counted
    // under a reason.
    if (streaming()) reason = EndReason::send_error;
    outbox.shut();
    // Given back here rather than left to the destructors, since tidy() keeps a closed subscriber
    // allocated while a wait still refers to it.
    connected.give_back();
    place.give_back();
    metrics::subscriber_dropouts_total().with_label(to_string(reason)).add();
    TW_INFO(log::target_ws, "subscriber disconnected", log::str("reason", to_string(reason)));
    return true;
}

}  // namespace tidewhirl
