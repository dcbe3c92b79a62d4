// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

#include "core/event_hub.hpp"
#include "server/event/outbound_event.hpp"

namespace tidewhirl {

// The event hub as the server uses it: shared events with their wire forms,
// held up to the capacity in number and up to HUB_MAX_BYTES in all. Past the
// byte budget the oldest events go, and a subscriber still behind them lags
// as it does at the capacity.
inline constexpr std::size_t HUB_MAX_BYTES = std::size_t{512} << 20;

// An event is known to the hub's receivers by its account and its
// collection, the keys subscriptions are filed under.
struct EventWakeKeys {
    WakeKeys operator()(const SharedEvent& event) const noexcept {
        WakeKeys wake;
        if (!event) return wake;
        const RoutingKeys& keys = event->keys();
        wake.hashes[wake.count++] = keys.did.hash;
        if (keys.collection) wake.hashes[wake.count++] = keys.collection->hash;
        return wake;
    }
};

using SharedEventHub = EventHub<SharedEvent, EventBytes, EventWakeKeys>;
using EventSender = SharedEventHub::Sender;
using EventReceiver = SharedEventHub::Receiver;
using EventTap = SharedEventHub::Tap;

}  // namespace tidewhirl
