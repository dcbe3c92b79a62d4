// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include <boost/beast/core/tcp_stream.hpp>

#include "server/subscribe/admission.hpp"
#include "server/fanout/subscription.hpp"

namespace tidewhirl {

// A gathered write takes at most this much of the backlog at once.
inline constexpr std::size_t MAX_BATCH_EVENTS = 64;
inline constexpr std::size_t MAX_BATCH_BYTES = 256 * 1024;

// What admission hands to the stream.
struct SubscriberStart {
    Subscription subscription;
    std::shared_ptr<const ServerState> state;
    AdmissionPlace place{};  // given back when the stream ends
};

// Starts serving one admitted subscriber on the upgraded connection: it is
// counted and logged, then handed to the subscriber group of the thread that
// runs the connection, which streams events to it until it lags, a send
// fails or the hub closes, and then closes the connection, counts and logs
// the reason.
void run_subscriber(boost::beast::tcp_stream stream, SubscriberStart start);

}  // namespace tidewhirl
