// SPDX-License-Identifier: Apache-2.0
#include "server/event/routing_keys.hpp"

namespace tidewhirl {

// Hashes the account and, only for a commit event that carries its commit, the collection;
// otherwise `collection` stays empty.
RoutingKeys routing_keys(const Event& event) noexcept {
    RoutingKeys keys{.kind = event.kind, .did = HashedKey::of(event.did), .collection = std::nullopt};
    if (event.kind == EventKind::commit && event.commit) keys.collection = HashedKey::of(event.commit->collection);
    return keys;
}

}  // namespace tidewhirl
