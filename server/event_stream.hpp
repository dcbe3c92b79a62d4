#pragma once

#include "core/event_hub.hpp"
#include "server/outbound_event.hpp"

namespace tidewhirl {

// The event hub as the server uses it: shared events with their wire forms.
using EventHubT = EventHub<SharedEvent>;
using EventSender = EventHubT::Sender;
using EventReceiver = EventHubT::Receiver;

}  // namespace tidewhirl
