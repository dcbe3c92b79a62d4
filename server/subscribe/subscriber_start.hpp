// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "server/fanout/admission_place.hpp"
#include "server/fanout/subscriber_group.hpp"
#include "server/fanout/subscription.hpp"
#include "server/http/session.hpp"

namespace tidewhirl {

// What admission hands to the stream.
struct SubscriberStart {
    Subscription subscription;
    AdmissionPlace place{};  // given back when the stream ends
};

// Hands an admitted subscriber's connection from the front to the next
// subscriber group in turn. On the group's thread, the connection is given
// its handshake answer, `response_head`, then counted, logged and served.
// A connection that goes before its answer is written is neither counted
// nor logged, and its place goes back with `start`.
void run_subscriber(http::DetachedSocket socket, std::string response_head, SubscriberGroups& groups,
                    SubscriberStart start);

}  // namespace tidewhirl
