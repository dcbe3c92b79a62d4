#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/beast/core/tcp_stream.hpp>

#include "core/event.hpp"
#include "server/subscribe.hpp"

namespace tidewhirl {

// Bounds on a subscriber's waits, so that a vanished or stalled client frees
// its place under max_subscribers.
inline constexpr std::chrono::seconds SEND_TIMEOUT{30};    // one gathered write
inline constexpr std::chrono::seconds KEEPALIVE_IDLE{30};  // idle time before a ping
inline constexpr std::chrono::seconds CLOSE_TIMEOUT{5};    // the final Close frame
// A gathered write takes at most this much of the backlog at once.
inline constexpr std::size_t MAX_BATCH_EVENTS = 64;
inline constexpr std::size_t MAX_BATCH_BYTES = 256 * 1024;

// What admission hands to the stream.
struct SubscriberStart {
    FilterSet wanted_collections;
    FilterSet wanted_dids;
    bool compress = false;
    std::shared_ptr<const ServerState> state;
    AdmissionPlace place{};  // given back when the stream ends
};

// Whether an event goes to a subscriber with these filters.
bool event_matches(const Event& event, const FilterSet& wanted_collections, const FilterSet& wanted_dids);

// Starts serving one admitted subscriber on the upgraded connection: it is
// counted and logged, then handed to the subscriber group of its thread,
// which streams events to it until it lags, a send fails or the hub closes,
// and then closes the connection, counts and logs the reason.
void run_subscriber(boost::beast::tcp_stream stream, SubscriberStart start);

}  // namespace tidewhirl
