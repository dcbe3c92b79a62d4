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

using SharedEventHub = EventHub<SharedEvent, EventBytes>;
using EventSender = SharedEventHub::Sender;
using EventReceiver = SharedEventHub::Receiver;
// The former name, until the subscriber group uses the one above.
using EventHubT = SharedEventHub;

}  // namespace tidewhirl
