// SPDX-License-Identifier: Apache-2.0
#include <benchmark/benchmark.h>

#include "server/observe/metrics.hpp"
#include "server/observe/metrics_exposition.hpp"

namespace {

using namespace tidewhirl::metrics;

// The per-message path of a subscriber stream: select by label, then add.
void BM_CounterWithLabelAdd(benchmark::State& state) {
    auto& family = events_sent_total();
    for (auto _ : state) family.with_label("false").add();
    benchmark::DoNotOptimize(family.with_label("false").get());
}
BENCHMARK(BM_CounterWithLabelAdd)->ThreadRange(1, 2);

// The same through the accessor, as callers write it.
void BM_AccessorWithLabelAdd(benchmark::State& state) {
    for (auto _ : state) bytes_sent_total().with_label("true").add(512);
}
BENCHMARK(BM_AccessorWithLabelAdd);

// The label is looked up once, before the loop, so the loop times the add alone; set beside
// BM_CounterWithLabelAdd, the difference is the cost of with_label.
void BM_CachedCounterAdd(benchmark::State& state) {
    Counter& counter = events_sent_total().with_label("true");
    for (auto _ : state) counter.add();
    benchmark::DoNotOptimize(counter.get());
}
BENCHMARK(BM_CachedCounterAdd)->ThreadRange(1, 2);

// The gauge is set to a fixed value while the others are added to, so repeated calls make the
// numbers grow: a counter given 12 per call reads 108 after nine, one digit longer in the rendered
// text.
void use_all_six() {
    translator_connected().set(1);
    subscribers_connected().add(3);
    for (const char* outcome : {"opened", "rejected_capacity"}) subscribers_total().with_label(outcome).add(12);
    for (const char* reason : {"upstream_closed", "lagged", "send_error"}) {
        subscriber_dropouts_total().with_label(reason).add(4);
    }
    for (const char* compressed : {"true", "false"}) {
        events_sent_total().with_label(compressed).add(1000);
        bytes_sent_total().with_label(compressed).add(123456);
    }
}

// The metrics are filled before the loop, outside the timed part. The library may call this
// function several times while it settles on an iteration count, and each call adds to the same
// metrics.
void BM_GatherAndRender(benchmark::State& state) {
    use_all_six();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto answer = tidewhirl::metrics_answer();
        bytes = answer.body.size();
        benchmark::DoNotOptimize(answer);
    }
    // Size of the last body rendered, shown beside the time.
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GatherAndRender);

}  // namespace

BENCHMARK_MAIN();
