// SPDX-License-Identifier: Apache-2.0
#include "server/fanout/subscription.hpp"

#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tidewhirl {
namespace {

// Entries that are prefixes of one another, bytes above 0x7F, the empty
// string and repeats: membership must be exact against a plain set, also in a
// copy or a move of the filter once its original is gone.
TEST(Subscription, FilterSetMembershipIsExactInItsCopiesAndMoves) {
    // The fixed seed makes every run draw the same sequence with a given standard library, so a
    // failing round can be repeated.
    std::mt19937 rng(5);
    const std::vector<std::string> alphabet{"", "a", "ab", "abc", "b", "\xC3\xA9", "\xFF", "did:plc:", "z"};
    auto random_entry = [&] {
        std::string entry;
        // Zero parts leave the entry empty, so the empty string turns up often; "a" and "b" joined
        // also collide with the ready-made "ab".
        for (int parts = std::uniform_int_distribution<int>(0, 3)(rng); parts > 0; --parts)
            entry += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
        return entry;
    };
    for (int round = 0; round < 200; ++round) {
        // A size of zero is drawn too, which covers a filter built from no entries.
        std::vector<std::string> named(std::uniform_int_distribution<std::size_t>(0, 12)(rng));
        for (auto& entry : named) entry = random_entry();
        const std::set<std::string> plain(named.begin(), named.end());
        // Two separate originals are needed, since moving from one shared object would spoil it
        // for the copy.
        auto copied = std::make_unique<FilterSet>(named), moved_from = std::make_unique<FilterSet>(named);
        FilterSet copy = *copied;
        FilterSet moved = std::move(*moved_from);
        // The originals go before any look-up: a copy or move that still pointed into their
        // storage would read freed memory.
        copied.reset();
        moved_from.reset();
        for (const FilterSet* set : {&copy, &moved}) {
            // Iteration has to give the order of std::set without repeats. Strings compare by
            // unsigned bytes, so "\xFF" sorts after "z".
            ASSERT_EQ(std::vector<std::string>(set->begin(), set->end()), std::vector(plain.begin(), plain.end()));
            for (int probe = 0; probe < 20; ++probe) {
                const std::string candidate = random_entry();
                // Candidates come from the same small alphabet as the entries, so both hits and
                // near misses are probed.
                EXPECT_EQ(set->contains(candidate), plain.contains(candidate)) << candidate;
            }
        }
    }
}

// Kind and commit are set independently, so a test can build a commit event without a commit body
// or an identity event that carries one. Without a collection, e.commit keeps its default.
Event event_of(EventKind kind, std::string did, std::optional<std::string> collection) {
    Event e;
    e.did = std::move(did);
    e.kind = kind;
    if (collection) e.commit = Commit{"rev", Operation::create, *collection, "rkey", std::nullopt, std::nullopt};
    return e;
}

TEST(Subscription, FiltersByAccountThenCollectionAndByKind) {
    // An empty filter places no restriction, so `none` matches any collection or account.
    const FilterSet none, posts{"app.post"}, alice{"did:alice"};
    const Event commit = event_of(EventKind::commit, "did:alice", "app.post");
    const Event other_collection = event_of(EventKind::commit, "did:alice", "app.like");
    const Event bare_commit = event_of(EventKind::commit, "did:alice", std::nullopt);
    const Event identity = event_of(EventKind::identity, "did:alice", std::nullopt);
    const Event identity_with_commit = event_of(EventKind::identity, "did:alice", "app.post");
    const Event bob = event_of(EventKind::commit, "did:bob", "app.post");
    auto matches = [](const Event& event, const FilterSet& collections, const FilterSet& dids) {
        return Subscription(collections, dids, false).matches(routing_keys(event));
    };

    EXPECT_TRUE(matches(commit, none, none));
    EXPECT_TRUE(matches(commit, posts, alice));
    EXPECT_FALSE(matches(other_collection, posts, none));
    EXPECT_TRUE(matches(bare_commit, none, alice));
    // With no commit body there is no collection to compare, so a collection filter rejects the
    // event, while the empty filter above lets it through.
    EXPECT_FALSE(matches(bare_commit, posts, none));
    EXPECT_TRUE(matches(identity, none, alice));
    // The account matches, yet a collection filter still shuts out an event that is not a commit.
    EXPECT_FALSE(matches(identity, posts, alice));
    EXPECT_FALSE(matches(identity_with_commit, posts, none));  // kind decides
    EXPECT_FALSE(matches(bob, posts, alice));
    // "did:alice" is a prefix of "did:alicex"; accounts must match whole.
    EXPECT_FALSE(matches(event_of(EventKind::commit, "did:alicex", "app.post"), none, alice));
}

}  // namespace
}  // namespace tidewhirl
