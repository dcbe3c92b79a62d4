// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/fanout/admission_place.hpp"
#include "server/fanout/subscriber_group.hpp"
#include "server/fanout/subscription.hpp"
#include "server/http/session.hpp"

namespace tidewhirl {

// Route state of the subscriber service, shared by every request and
// subscriber.
struct ServerState {
    // Places taken by admitted upgrades, streams that have not ended included.
    AdmissionPlaces places;
};

struct SubscribeQuery {
    std::optional<std::string> wanted_collections;
    std::optional<std::string> wanted_dids;
    std::optional<std::int64_t> cursor;  // validated, then ignored: there is no replay, streams start live
    std::optional<bool> compress;
    std::optional<bool> require_hello;  // validated, then ignored: the stream never waits for the client
};

// Decodes a raw query string by the application/x-www-form-urlencoded rules.
// The error text follows "Failed to deserialize query string: ".
Result<SubscribeQuery> decode_subscribe_query(std::string_view raw_query);

// Comma-separated entries, trimmed of Unicode white space, empty ones dropped.
FilterSet parse_list(const std::optional<std::string>& value);

// Answers GET /subscribe: one of the refusals, or 101 with the action that
// starts the subscriber stream on the upgraded connection, served by one
// of `groups` in turn.
http::Answer subscribe_handler(const http::Request& request, const std::shared_ptr<const ServerState>& state,
                               SubscriberGroups& groups);

}  // namespace tidewhirl
