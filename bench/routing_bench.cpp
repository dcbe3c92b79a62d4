// SPDX-License-Identifier: Apache-2.0
// Cost of routing one event through a group's subscription index, as the
// number of subscriptions grows: 10,000, 100,000 and 1,000,000 subscriptions
// of a public stream's mix (1 in 200 unfiltered, 40 % naming one or two
// low-volume collections, the rest naming 1 to 50 accounts from the
// simulator's account pool), fed the simulator's own event mix. Reported per
// event, with the recipients per event beside it: the cost should follow the
// recipients, not the number of subscriptions. An event is routed as a
// subscriber group routes it: to the filtered subscribers through the index,
// while the unfiltered ones are counted as reached without it.
//
// BM_RouteCombined: every subscription names the busiest collection of the
// mix and two accounts. Such a subscription wants a few events, though its
// collection alone carries a large share of the stream: routing should cost
// what the recipients cost, flat in the number of subscriptions.
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/fanout/subscription_index.hpp"
#include "tools/sample_events.hpp"

namespace tidewhirl {
namespace {

struct Member {
    std::size_t index_slot = 0;
};

struct Audience {
    std::vector<Event> events;
    std::vector<RoutingKeys> keys;  // point into events
    SubscriptionIndex<Member*> index;
    std::vector<std::unique_ptr<Member>> members;
};

constexpr std::size_t EVENTS = 20'000;

// Which subscriptions the audience holds: a public stream's mix, or every
// one naming the busiest collection and two accounts.
enum class Mix { public_stream, combined };

std::unique_ptr<Audience> make_audience(std::size_t subscriptions, Mix mix) {
    auto audience = std::make_unique<Audience>();
    samples::SampleGenerator generator(1);
    std::map<std::string, std::size_t> collection_counts;
    std::vector<std::string> dids;
    for (std::size_t i = 0; i < EVENTS; ++i) {
        Event e = generator.next();
        if (e.commit) ++collection_counts[e.commit->collection];
        dids.push_back(e.did);
        audience->events.push_back(std::move(e));
    }
    for (const auto& e : audience->events) audience->keys.push_back(routing_keys(e));
    std::sort(dids.begin(), dids.end());
    dids.erase(std::unique(dids.begin(), dids.end()), dids.end());
    // Low-volume collections: each under 1 % of the events.
    std::vector<std::string> quiet;
    for (const auto& [collection, count] : collection_counts)
        if (count * 100 < EVENTS) quiet.push_back(collection);
    const std::string busiest = std::max_element(collection_counts.begin(), collection_counts.end(),
                                                 [](auto& a, auto& b) { return a.second < b.second; })
                                    ->first;

    std::mt19937_64 rng(7);
    auto below = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (std::size_t i = 0; i < subscriptions; ++i) {
        std::vector<std::string_view> collections, accounts;
        const std::size_t roll = below(1000);
        if (mix == Mix::combined) {
            collections.push_back(busiest);
            accounts = {dids[below(dids.size())], dids[below(dids.size())]};
        } else if (roll < 5) {
            // unfiltered
        } else if (roll < 405) {
            for (std::size_t n = 1 + below(2); n > 0; --n) collections.push_back(quiet[below(quiet.size())]);
        } else {
            for (std::size_t n = 1 + below(50); n > 0; --n) accounts.push_back(dids[below(dids.size())]);
        }
        auto member = std::make_unique<Member>();
        audience->index.add(Subscription(FilterSet(std::move(collections)), FilterSet(std::move(accounts)), false),
                            member.get());
        audience->members.push_back(std::move(member));
    }
    return audience;
}

void route_events(benchmark::State& state, Mix mix) {
    const auto audience = make_audience(static_cast<std::size_t>(state.range(0)), mix);
    std::size_t at = 0;
    std::uint64_t recipients = 0;
    const std::uint64_t unfiltered = audience->index.unfiltered().size();
    for (auto _ : state) {
        audience->index.route_filtered(audience->keys[at], [&recipients](Member*) { ++recipients; });
        recipients += unfiltered;
        if (++at == audience->keys.size()) at = 0;
    }
    benchmark::DoNotOptimize(recipients);
    state.SetItemsProcessed(state.iterations());
    state.counters["recipients_per_event"] = benchmark::Counter(static_cast<double>(recipients) /
                                                                static_cast<double>(state.iterations()));
    state.counters["subscriptions"] = static_cast<double>(audience->index.subscription_count_for_test());
}
void BM_RouteEvent(benchmark::State& state) { route_events(state, Mix::public_stream); }
void BM_RouteCombined(benchmark::State& state) { route_events(state, Mix::combined); }
BENCHMARK(BM_RouteEvent)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RouteCombined)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace tidewhirl

BENCHMARK_MAIN();
