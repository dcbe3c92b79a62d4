// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>

#include "core/event.hpp"
#include "server/fanout/admission_place.hpp"
#include "server/fanout/outbox.hpp"
#include "server/fanout/subscription_index.hpp"
#include "server/runtime/timings.hpp"

namespace tidewhirl {

// One subscriber's share of the connected gauge: raised when made, lowered
// once, by give_back() when the stream ends or when the share is destroyed.
class ConnectedShare {
public:
    ConnectedShare();
    ConnectedShare(ConnectedShare&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    ConnectedShare& operator=(ConnectedShare&&) = delete;
    ~ConnectedShare() { give_back(); }

    void give_back() noexcept;

private:
    bool held_ = true;
};

// Why a stream ended, as counted and logged.
enum class EndReason : std::uint8_t { send_error, lagged, upstream_closed };

template <>
struct EnumNames<EndReason> {
    static constexpr std::array<std::string_view, 3> names{"send_error", "lagged", "upstream_closed"};
};

// Everything the server holds for one subscriber, owned by its group, and
// the steps of its stream's life: the connection with what is left to send
// (the Outbox, whose state is the stream's state), the place under
// max_subscribers, the share of the connected gauge and the way back to the
// subscription index.
//
// The ending runs end() → [the frame in flight] → close() → [the Close
// frame] → lingering → release(). Each step says what the connection waits
// for next; the group arms that wait and calls the next step when it comes.
// release() is the one way out: it closes, gives back the place and the
// share, counts and logs, once. The group frees the connection once it is
// closed and no wait refers to it.
class SubscriberConnection {
public:
    using Clock = std::chrono::steady_clock;
    using Index = SubscriptionIndex<SubscriberConnection*>;
    static constexpr std::uint32_t NOT_LISTED = ~std::uint32_t{0};

    // What a step of the ending waits for next.
    enum class Next : std::uint8_t { nothing, writable, readable, release };
    // Socket waits that may be outstanding, as bits of `waits`.
    enum Wait : std::uint8_t { write_wait = 1, read_wait = 2 };

    SubscriberConnection(SubscriberSocket socket, AdmissionPlace place, bool compress, bool unfiltered,
                         std::uint64_t start, Clock::time_point now);

    // Events still go to it: it has not begun to end.
    bool streaming() const noexcept {
        return outbox.state() == Outbox::State::streaming || outbox.state() == Outbox::State::blocked;
    }
    bool closed() const noexcept { return outbox.state() == Outbox::State::closed; }

    // Leaves the stream for good, counted under `reason`: a frame partly
    // written is finished first, then the Close frame follows. Only while
    // streaming.
    Next end(EndReason reason, Clock::time_point now);
    // Writes the Close frame, then lingers until the client closes.
    Next close(Clock::time_point now);
    // The socket has room again, or failed (`ec`), while the stream ends.
    Next on_writable_while_ending(boost::system::error_code ec, SendTally& sent, Clock::time_point now);
    // The client sent something, or its socket failed, while lingering.
    Next on_readable_while_lingering(const boost::system::error_code& ec);

    // What a sweep finds overdue.
    enum class Overdue : std::uint8_t { nothing, write, ending, keepalive };
    Overdue overdue(Clock::time_point now, const Timings& timings) const noexcept;

    // Closes the connection, gives back its place and its share of the
    // gauge, counts and logs the reason. False when it was already closed.
    bool release();

    // Held for every connected subscriber, so kept small: the slots are
    // 32 bits and the flags share one word.
    Outbox outbox;
    AdmissionPlace place;                     // under max_subscribers until the stream ends
    const Index::Entry* entry = nullptr;      // its subscription's, while it is filed in the index
    std::uint32_t index_slot = 0;             // kept by the index
    std::uint32_t blocked_slot = NOT_LISTED;  // in the group's list of blocked subscribers
    std::uint64_t start;                      // the first event published after it subscribed
    std::uint64_t position;                   // unfiltered: the first event not yet taken into a write
    Clock::time_point since;                  // last completed write; start of a wait while blocked or ending
    std::unique_ptr<std::string> failure;     // to end with once the frames before it are written
    ConnectedShare connected;
    const bool compress;                       // copied from the subscription, which may go first
    const bool unfiltered;                     // takes every event from the window rather than a queue
    EndReason reason = EndReason::send_error;  // set when the stream ends
    std::uint8_t waits = 0;                    // Wait bits
    bool routed = false;                       // listed for this turn's serving
};

}  // namespace tidewhirl
