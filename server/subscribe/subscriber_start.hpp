// SPDX-License-Identifier: Apache-2.0
#pragma once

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

// Starts serving one admitted subscriber on the upgraded connection: it is
// counted and logged, then handed to `group`, the group of the worker whose
// thread runs the connection.
void run_subscriber(http::Stream stream, SubscriberGroup& group, SubscriberStart start);

}  // namespace tidewhirl
