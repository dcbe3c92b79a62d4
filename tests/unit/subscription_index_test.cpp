// SPDX-License-Identifier: Apache-2.0
// The subscription index against the plain predicate: random subscriptions
// (by collection, by account, both, none; shared and distinct) and random
// events of every kind must reach exactly the subscribers whose
// subscription matches, also while subscribers come and go. Recipients are
// found as a subscriber group finds them: the unfiltered entries' members,
// plus those route_filtered calls.
#include "server/fanout/subscription_index.hpp"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tidewhirl {
namespace {

struct Member {
    int id = 0;
    std::size_t index_slot = 0;
    Subscription subscription;
    const SubscriptionIndex<Member*>::Entry* entry = nullptr;
};

class Mix {
public:
    explicit Mix(unsigned seed) : rng_(seed) {}

    std::string did() { return "did:plc:" + std::to_string(pick(40)); }
    std::string collection() { return "app.c" + std::to_string(pick(12)); }

    FilterSet some(int most, std::string (Mix::*make)()) {
        std::vector<std::string> entries;
        for (int n = pick(most + 1); n > 0; --n) entries.push_back((this->*make)());
        return FilterSet(entries);
    }

    Subscription subscription() {
        switch (pick(5)) {
            case 0: return Subscription({}, {}, pick(2) == 1);
            case 1: return Subscription(some(3, &Mix::collection), {}, false);
            case 2: return Subscription({}, some(6, &Mix::did), pick(2) == 1);
            default: return Subscription(some(3, &Mix::collection), some(6, &Mix::did), false);
        }
    }

    Event event() {
        Event e;
        e.did = did();
        e.kind = static_cast<EventKind>(pick(3));
        // Any kind may carry a commit payload; only a commit's counts.
        if (pick(4) != 0) e.commit = Commit{"rev", Operation::create, collection(), "rkey", std::nullopt, std::nullopt};
        return e;
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

private:
    std::mt19937 rng_;
};

std::vector<int> routed(const SubscriptionIndex<Member*>& index, const Event& event) {
    std::vector<int> ids;
    for (const Member* m : index.unfiltered()) ids.push_back(m->id);
    index.route_filtered(routing_keys(event), [&](Member* m) { ids.push_back(m->id); });
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<int> expected(const std::vector<std::unique_ptr<Member>>& members, const Event& event) {
    std::vector<int> ids;
    for (const auto& m : members)
        if (m->subscription.matches(routing_keys(event))) ids.push_back(m->id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(SubscriptionIndex, RoutesExactlyWhereTheSubscriptionsMatchWhileSubscribersComeAndGo) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        Mix mix(seed);
        SubscriptionIndex<Member*> index;
        std::vector<std::unique_ptr<Member>> members;
        int next_id = 0;
        auto join = [&] {
            auto m = std::make_unique<Member>();
            m->id = next_id++;
            // Some subscribers ask for exactly what an earlier one asked for.
            m->subscription = !members.empty() && mix.pick(4) == 0
                                  ? members[static_cast<std::size_t>(mix.pick(static_cast<int>(members.size())))]
                                        ->subscription
                                  : mix.subscription();
            m->entry = &index.add(m->subscription, m.get());
            members.push_back(std::move(m));
        };
        for (int i = 0; i < 60; ++i) join();
        for (int step = 0; step < 400; ++step) {
            const Event event = mix.event();
            ASSERT_EQ(routed(index, event), expected(members, event)) << "seed " << seed << " step " << step;
            if (mix.pick(3) == 0 && !members.empty()) {
                const auto at = static_cast<std::size_t>(mix.pick(static_cast<int>(members.size())));
                index.remove(*members[at]->entry, members[at].get());
                members.erase(members.begin() + static_cast<std::ptrdiff_t>(at));
            }
            if (mix.pick(3) == 0) join();
        }
        for (auto& m : members) index.remove(*m->entry, m.get());
        EXPECT_EQ(index.subscription_count_for_test(), 0u);
        EXPECT_EQ(index.key_count_for_test(), 0u);
        EXPECT_TRUE(routed(index, mix.event()).empty());
    }
}

// Compression is the connection's business: it does not split an entry.
TEST(SubscriptionIndex, IdenticalFiltersShareOneEntry) {
    SubscriptionIndex<Member*> index;
    Member a, b, c, d;
    const auto& ea = index.add(Subscription(FilterSet{"app.post", "app.like"}, {}, false), &a);
    const auto& eb = index.add(Subscription(FilterSet{"app.like", "app.post"}, {}, true), &b);
    const auto& ec = index.add(Subscription(FilterSet{"app.post"}, {}, false), &c);
    const auto& ed = index.add(Subscription(FilterSet{"app.post", "app.like"}, FilterSet{"did:plc:1"}, false), &d);
    EXPECT_EQ(&ea, &eb);
    EXPECT_NE(&ea, &ec);
    EXPECT_NE(&ea, &ed);
    EXPECT_EQ(index.subscription_count_for_test(), 3u);
    EXPECT_EQ(index.key_count_for_test(), 3u);  // each account and collection once
    index.remove(ea, &a);
    index.remove(eb, &b);
    EXPECT_EQ(index.subscription_count_for_test(), 2u);
    EXPECT_EQ(index.key_count_for_test(), 3u);  // app.like is still named by d's filter
}

// Accounts and collections are held once for all the subscriptions naming
// them: whichever of those leave first, the others keep getting exactly
// the events for every key they name, and the last one out takes the key.
// Checked for every key of a small pool after each removal, in a random
// order, with filters that overlap heavily.
TEST(SubscriptionIndex, SharedKeysOutliveAnyOfTheSubscriptionsNamingThem) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        Mix mix(seed);
        SubscriptionIndex<Member*> index;
        std::vector<std::unique_ptr<Member>> members;
        for (int id = 0; id < 80; ++id) {
            auto m = std::make_unique<Member>();
            m->id = id;
            m->subscription = mix.subscription();
            m->entry = &index.add(m->subscription, m.get());
            members.push_back(std::move(m));
        }
        std::vector<Event> probes;  // one commit per account and collection pair, and one without a collection
        for (int d = 0; d < 40; ++d) {
            Event e;
            e.did = "did:plc:" + std::to_string(d);
            e.kind = EventKind::identity;
            probes.push_back(e);
            e.kind = EventKind::commit;
            for (int c = 0; c < 12; ++c) {
                e.commit = Commit{"rev",  Operation::create, "app.c" + std::to_string(c),
                                  "rkey", std::nullopt,      std::nullopt};
                probes.push_back(e);
            }
        }
        std::shuffle(members.begin(), members.end(), std::mt19937(seed));
        while (!members.empty()) {
            index.remove(*members.back()->entry, members.back().get());
            members.pop_back();
            for (const Event& event : probes)
                ASSERT_EQ(routed(index, event), expected(members, event))
                    << "seed " << seed << " with " << members.size() << " left, " << event.did;
        }
        EXPECT_EQ(index.subscription_count_for_test(), 0u);
        EXPECT_EQ(index.key_count_for_test(), 0u);
    }
}

}  // namespace
}  // namespace tidewhirl
