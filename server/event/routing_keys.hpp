// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>

#include "core/event.hpp"
#include "core/string_hash.hpp"

namespace tidewhirl {

// What a subscription is matched against: the kind, the account, and the
// collection of a commit event that carries its commit.
struct RoutingKeys {
    EventKind kind{};
    HashedKey did;
    std::optional<HashedKey> collection;
};

// The keys of a decoded event; they point into it.
RoutingKeys routing_keys(const Event& event) noexcept;

}  // namespace tidewhirl
