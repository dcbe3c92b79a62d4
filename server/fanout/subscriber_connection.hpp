// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "server/observe/metrics.hpp"
#include "server/fanout/admission_place.hpp"
#include "server/fanout/outbox.hpp"
#include "server/fanout/subscription_index.hpp"

namespace tidewhirl {

// One subscriber's share of the connected gauge: raised when made, lowered
// once, by give_back() when the stream ends or when the share is destroyed.
class ConnectedShare {
public:
    ConnectedShare() { metrics::subscribers_connected().add(1); }
    ConnectedShare(ConnectedShare&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    ConnectedShare& operator=(ConnectedShare&&) = delete;
    ~ConnectedShare() { give_back(); }

    void give_back() noexcept {
        if (std::exchange(held_, false)) metrics::subscribers_connected().sub(1);
    }

private:
    bool held_ = true;
};

// Everything the server holds for one subscriber, owned by its group: the
// connection with what is left to send (the Outbox, whose state is the
// stream's state), the place under max_subscribers, the share of the
// connected gauge and the way back to the subscription index. It is freed
// by the group once it is closed and no socket wait refers to it.
struct SubscriberConnection {
    using Clock = std::chrono::steady_clock;
    using Index = SubscriptionIndex<SubscriberConnection*>;
    static constexpr std::size_t NOT_LISTED = ~std::size_t{0};

    // Socket waits that may be outstanding, as bits of `waits`.
    enum Wait : std::uint8_t { write_wait = 1, read_wait = 2 };

    SubscriberConnection(SubscriberSocket socket, AdmissionPlace place_, ConnectedShare share, bool compress_,
                         bool unfiltered_, std::uint64_t start_, Clock::time_point now)
        : outbox(std::move(socket)), place(std::move(place_)), connected(std::move(share)), compress(compress_),
          unfiltered(unfiltered_), start(start_), position(start_), since(now) {}

    // Events still go to it: it has not begun to end.
    bool streaming() const noexcept {
        return outbox.state() == Outbox::State::streaming || outbox.state() == Outbox::State::blocked;
    }
    bool closed() const noexcept { return outbox.state() == Outbox::State::closed; }

    Outbox outbox;
    AdmissionPlace place;     // under max_subscribers until the stream ends
    ConnectedShare connected;
    const Index::Entry* entry = nullptr;  // its subscription's, while it is filed in the index
    const bool compress;      // copied from the subscription, which may go first
    const bool unfiltered;    // takes every event from the window rather than a queue
    std::size_t index_slot = 0;  // kept by the index
    std::size_t list_slot = 0;   // in the group's list of subscribers
    std::size_t blocked_slot = NOT_LISTED;  // in the group's list of blocked subscribers
    std::uint64_t start;      // the first event published after it subscribed
    std::uint64_t position;   // unfiltered: the first event not yet taken into a write
    Clock::time_point since;  // last completed write; start of a wait while blocked or ending
    std::unique_ptr<std::string> failure;  // to end with once the frames before it are written
    std::string_view reason;  // set when the stream ends
    std::uint8_t waits = 0;   // Wait bits
    bool routed = false;      // listed for this turn's serving
};

}  // namespace tidewhirl
