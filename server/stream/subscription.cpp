/*
 * Reduces an event to the keys that subscriptions are tested against, and gives each subscription
 * a content hash under which SubscriptionIndex looks for an equal one.
 */
#include "server/stream/subscription.hpp"

#include <utility>

namespace tidewhirl {

RoutingKeys routing_keys(const Event& event) noexcept {
    RoutingKeys keys{.kind = event.kind, .did = HashedKey::of(event.did), .collection = std::nullopt};
    // Without a commit body the collection stays null, which passes only subscriptions that name
    // no collections.
    if (event.kind == EventKind::commit && event.commit) keys.collection = HashedKey::of(event.commit->collection);
    return keys;
}

namespace {

std::size_t content_hash(const FilterSet& set) noexcept {
    std::size_t sum = set.size();
    for (const auto& entry : set) sum += StringHash{}(entry);  // independent of order
    return sum;
}

}  // namespace

// The hash reads the members because the parameters are already moved from, so both sets must be
// declared before hash_.
Subscription::Subscription(FilterSet wanted_collections, FilterSet wanted_dids, bool compress)
    : wanted_collections_(std::move(wanted_collections)),
      wanted_dids_(std::move(wanted_dids)),
      compress_(compress),
      hash_(content_hash(wanted_collections_) * 31 + content_hash(wanted_dids_) * 7 + compress) {}

bool Subscription::wants_collection_of(const RoutingKeys& event) const {
    if (wanted_collections_.empty()) return true;
    return event.collection && wanted_collections_.contains(*event.collection);
}

bool Subscription::matches(const RoutingKeys& event) const {
    // An empty set accepts every account; otherwise both filters must pass.
    if (!wanted_dids_.empty() && !wanted_dids_.contains(event.did)) return false;
    return wants_collection_of(event);
}

}  // namespace tidewhirl
