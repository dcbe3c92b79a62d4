// Cost of publishing into the hub and of taking values out, with 1, 100 and
// 10,000 receivers. Receivers here are not parked, so publishing stores
// without waking; BM_PublishWakingParked measures the wake-up of parked ones.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "core/event_hub.hpp"

namespace {

using tidewhirl::EventHub;
using tidewhirl::ReceiveStatus;
using Hub = EventHub<std::shared_ptr<const int>>;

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
    Hub::Sender sender(0);
    auto receivers = subscribe(sender, io, static_cast<int>(state.range(0)));
    auto value = std::make_shared<const int>(1);
    for (auto _ : state) sender.publish(value);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publish)->Arg(1)->Arg(100)->Arg(10'000);

// One value published, then taken by every receiver: reported per receive.
void BM_ReceiveEach(benchmark::State& state) {
    boost::asio::io_context io;
    Hub::Sender sender(0);
    auto receivers = subscribe(sender, io, static_cast<int>(state.range(0)));
    auto value = std::make_shared<const int>(1);
    for (auto _ : state) {
        sender.publish(value);
        for (auto& rx : receivers) {
            auto r = rx->try_receive();
            benchmark::DoNotOptimize(r.status);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReceiveEach)->Arg(1)->Arg(100)->Arg(10'000);

// A burst of values taken by one receiver under one lock, as a subscriber
// group takes them: reported per value.
void BM_ReceiveBurst(benchmark::State& state) {
    boost::asio::io_context io;
    Hub::Sender sender(0);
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

// Publishing to receivers that are all parked: each is woken through its
// notification channel (the completions run on the io_context).
void BM_PublishWakingParked(benchmark::State& state) {
    boost::asio::io_context io;
    Hub::Sender sender(0);
    auto receivers = subscribe(sender, io, static_cast<int>(state.range(0)));
    auto value = std::make_shared<const int>(1);
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& rx : receivers) {
            while (rx->try_receive_or_park().status != ReceiveStatus::empty) {
            }
        }
        state.ResumeTiming();
        sender.publish(value);
        state.PauseTiming();
        io.poll();  // the notifications were buffered in the channels
        io.restart();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PublishWakingParked)->Arg(1)->Arg(100)->Arg(10'000);

}  // namespace

BENCHMARK_MAIN();
