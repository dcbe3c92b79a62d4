// SPDX-License-Identifier: Apache-2.0
// Cost of the hub as the server uses it: a quiet publish (independent of the
// number of receivers), a burst taken by one receiver under one lock, and
// the wake-up of parked receivers.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "core/event_hub.hpp"

namespace {

using tidewhirl::EventHub;
using tidewhirl::ReceiveStatus;
using Hub = EventHub<std::shared_ptr<const int>>;
constexpr std::size_t NO_BYTE_LIMIT = ~std::size_t{0};

std::vector<std::unique_ptr<Hub::Receiver>> subscribe(Hub::Sender& sender, boost::asio::io_context& io, int n) {
    std::vector<std::unique_ptr<Hub::Receiver>> receivers;
    receivers.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        receivers.push_back(std::unique_ptr<Hub::Receiver>(new Hub::Receiver(sender.subscribe(io.get_executor()))));
    return receivers;
}

// Publishing one value: independent of the number of receivers.
void BM_Publish(benchmark::State& state) {
    boost::asio::io_context io;
    Hub::Sender sender(0, NO_BYTE_LIMIT, io.get_executor());
    auto receivers = subscribe(sender, io, static_cast<int>(state.range(0)));
    auto value = std::make_shared<const int>(1);
    for (auto _ : state) sender.publish_quietly(value);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publish)->Arg(1)->Arg(2)->Arg(16);

// A burst of values taken by one receiver under one lock, as a subscriber
// group takes them: reported per value.
void BM_ReceiveBurst(benchmark::State& state) {
    boost::asio::io_context io;
    Hub::Sender sender(0, NO_BYTE_LIMIT, io.get_executor());
    auto receivers = subscribe(sender, io, 1);
    auto value = std::make_shared<const int>(1);
    const auto burst = static_cast<std::size_t>(state.range(0));
    std::vector<std::shared_ptr<const int>> out;
    out.reserve(burst);
    for (auto _ : state) {
        for (std::size_t i = 0; i < burst; ++i) sender.publish_quietly(value);
        out.clear();
        auto r = receivers.front()->try_receive_many_or_park(out, burst);
        benchmark::DoNotOptimize(r.status);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReceiveBurst)->Arg(1)->Arg(64)->Arg(512);

// Waking receivers that are all parked: each through its notification
// channel (the completions run on the io_context).
void BM_WakeParked(benchmark::State& state) {
    boost::asio::io_context io;
    Hub::Sender sender(0, NO_BYTE_LIMIT, io.get_executor());
    auto receivers = subscribe(sender, io, static_cast<int>(state.range(0)));
    auto value = std::make_shared<const int>(1);
    std::vector<std::shared_ptr<const int>> out;
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& rx : receivers) {
            out.clear();
            while (rx->try_receive_many_or_park(out, 64).status != ReceiveStatus::empty) out.clear();
        }
        state.ResumeTiming();
        sender.publish_quietly(value);
        sender.wake_waiting();
        state.PauseTiming();
        io.restart();
        io.poll();  // the notifications were buffered in the channels
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WakeParked)->Arg(1)->Arg(2)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
