#include "core/event_hub.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace tidewhirl {
namespace {

namespace asio = boost::asio;
using Hub = EventHub<int>;

TEST(EventHub, CapacityIsAtLeast1024RoundedUpToAPowerOfTwo) {
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {0, 1024}, {1, 1024}, {1000, 1024}, {1024, 1024}, {1025, 2048}, {5000, 8192}, {1'048'576, 1'048'576}};
    for (auto [requested, expected] : cases) EXPECT_EQ(hub_capacity(requested), expected) << requested;
    EXPECT_EQ(Hub::Sender(1025).capacity(), 2048u);
}

TEST(EventHub, ValuesPublishedWithoutReceiversReachNobody) {
    asio::io_context io;
    Hub::Sender sender(0);
    sender.publish(1);
    sender.publish(2);
    Hub::Receiver rx = sender.subscribe(io.get_executor());
    EXPECT_EQ(rx.try_receive().status, ReceiveStatus::empty);
    sender.publish(3);
    auto r = rx.try_receive();
    ASSERT_EQ(r.status, ReceiveStatus::value);
    EXPECT_EQ(r.value, 3);
    EXPECT_EQ(rx.try_receive().status, ReceiveStatus::empty);
}

TEST(EventHub, EachReceiverGetsEveryValueInOrder) {
    asio::io_context io;
    Hub::Sender sender(0);
    Hub::Receiver a = sender.subscribe(io.get_executor());
    sender.publish(10);
    Hub::Receiver b = sender.subscribe(io.get_executor());  // starts after 10
    sender.publish(11);
    sender.publish(12);
    for (int expected : {10, 11, 12}) EXPECT_EQ(a.try_receive().value, expected);
    for (int expected : {11, 12}) EXPECT_EQ(b.try_receive().value, expected);
    EXPECT_EQ(a.try_receive().status, ReceiveStatus::empty);
    EXPECT_EQ(b.try_receive().status, ReceiveStatus::empty);
}

TEST(EventHub, FallingMoreThanTheCapacityBehindGivesOneLagNoticeWithTheExactCount) {
    asio::io_context io;
    Hub::Sender sender(0);
    Hub::Receiver rx = sender.subscribe(io.get_executor());
    const int capacity = static_cast<int>(sender.capacity());
    for (int i = 0; i < capacity; ++i) sender.publish(i);
    EXPECT_EQ(rx.backlog(), static_cast<std::uint64_t>(capacity));
    EXPECT_EQ(rx.try_receive().value, 0);  // exactly the capacity behind is not a lag
    for (int i = capacity; i < capacity + 6; ++i) sender.publish(i);
    // capacity + 5 unread, one more than fits: the five oldest are lost.
    auto lag = rx.try_receive();
    ASSERT_EQ(lag.status, ReceiveStatus::lagged);
    EXPECT_EQ(lag.missed, 5u);
    EXPECT_EQ(rx.try_receive().value, 6);  // the oldest value still held
}

TEST(EventHub, ClosesForReceiversOnceTheLastSenderIsGoneAndTheBacklogIsRead) {
    asio::io_context io;
    std::optional<Hub::Sender> sender(std::in_place, 0);
    Hub::Receiver rx = sender->subscribe(io.get_executor());
    std::optional<Hub::Sender> copy = *sender;
    sender->publish(7);
    sender.reset();
    EXPECT_EQ(rx.try_receive().value, 7);
    EXPECT_EQ(rx.try_receive().status, ReceiveStatus::empty);  // a copy still lives
    copy.reset();
    EXPECT_EQ(rx.try_receive().status, ReceiveStatus::closed);
}

TEST(EventHub, ReceiveWaitsUntilPublishOrClose) {
    asio::io_context io;
    std::optional<Hub::Sender> sender(std::in_place, 0);
    std::vector<int> got;
    bool closed = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        Hub::Receiver rx = sender->subscribe(co_await asio::this_coro::executor);
        for (;;) {
            auto r = co_await rx.receive();
            if (r.status == ReceiveStatus::closed) { closed = true; co_return; }
            got.push_back(r.value);
        }
    }, asio::detached);
    io.run_for(std::chrono::milliseconds(10));  // parked, nothing yet
    EXPECT_TRUE(got.empty());
    sender->publish(1);
    sender->publish(2);
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    sender.reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(closed);
}

TEST(EventHub, WakeWaitingWakesParkedReceiversWithoutAValue) {
    asio::io_context io;
    Hub::Sender sender(0);
    Hub::Receiver rx = sender.subscribe(io.get_executor());
    int wakeups = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        EXPECT_EQ(rx.try_receive_or_park().status, ReceiveStatus::empty);
        co_await rx.wait_notified();
        ++wakeups;
    }, asio::detached);
    io.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(wakeups, 0);
    sender.wake_waiting();
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(wakeups, 1);
}

// Taking many values at once: a bounded run under one lock, the lag notice
// with the same count as one at a time, and parking when nothing is left,
// so that the callback wait is woken by the next publish.
TEST(EventHub, TakingManyAtOnceKeepsOrderLagAndWaking) {
    asio::io_context io;
    Hub::Sender sender(0);
    Hub::Receiver rx = sender.subscribe(io.get_executor());
    EXPECT_EQ(rx.position(), sender.next_sequence());
    for (int i = 0; i < 5; ++i) sender.publish(i);
    EXPECT_EQ(sender.largest_backlog(), 5u);

    std::vector<int> out;
    EXPECT_EQ(rx.try_receive_many_or_park(out, 3).status, ReceiveStatus::value);
    EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(rx.try_receive_many_or_park(out, 10).status, ReceiveStatus::value);
    EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(rx.position(), 5u);
    EXPECT_EQ(sender.largest_backlog(), 0u);

    const auto capacity = sender.capacity();
    for (std::size_t i = 0; i < capacity + 7; ++i) sender.publish(static_cast<int>(i));
    EXPECT_EQ(sender.largest_backlog(), capacity);
    auto lag = rx.try_receive_many_or_park(out, 10);
    ASSERT_EQ(lag.status, ReceiveStatus::lagged);
    EXPECT_EQ(lag.missed, 7u);
    out.clear();
    while (rx.try_receive_many_or_park(out, 100).status == ReceiveStatus::value) {
    }
    ASSERT_EQ(out.size(), capacity);
    EXPECT_EQ(out.front(), 7);

    int wakeups = 0;
    rx.async_wait_notified([&](const boost::system::error_code& ec) { wakeups += !ec; });
    io.poll();
    EXPECT_EQ(wakeups, 0);
    sender.publish(99);
    io.poll();
    EXPECT_EQ(wakeups, 1);
}

TEST(EventHub, LargestBacklogIsTheFurthestBehindReceiver) {
    asio::io_context io;
    Hub::Sender sender(0);
    EXPECT_EQ(sender.largest_backlog(), 0u);
    std::unique_ptr<Hub::Receiver> a(new Hub::Receiver(sender.subscribe(io.get_executor())));
    sender.publish(1);
    Hub::Receiver b = sender.subscribe(io.get_executor());
    sender.publish(2);
    EXPECT_EQ(sender.largest_backlog(), 2u);
    a->try_receive();
    a->try_receive();
    EXPECT_EQ(sender.largest_backlog(), 1u);
    b.try_receive();
    EXPECT_EQ(sender.largest_backlog(), 0u);
    sender.publish(3);
    a.reset();  // leaving removes it from the count
    EXPECT_EQ(sender.largest_backlog(), 1u);
}

// One publisher thread against receivers on a two-thread io_context: each
// receiver sees strictly consecutive values, and what it saw plus what it
// was told it missed accounts for every value published after it joined.
TEST(EventHub, ConcurrentPublishAndReceiveLoseNothingUnaccounted) {
    constexpr int receivers = 50;
    constexpr int values = 20000;
    asio::io_context io(2);
    std::optional<Hub::Sender> sender(std::in_place, 0);
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::atomic<long> accounted{0};
    for (int i = 0; i < receivers; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            Hub::Receiver rx = sender->subscribe(co_await asio::this_coro::executor);
            ready.fetch_add(1);
            int expected = 0;
            for (;;) {
                auto r = co_await rx.receive();
                if (r.status == ReceiveStatus::closed) break;
                if (r.status == ReceiveStatus::lagged) {
                    expected += static_cast<int>(r.missed);
                    accounted.fetch_add(static_cast<long>(r.missed));
                    continue;
                }
                if (r.value != expected) failures.fetch_add(1);
                expected = r.value + 1;
                accounted.fetch_add(1);
            }
            if (expected != values) failures.fetch_add(1);
        }, asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back([&] { io.run(); });
    while (ready.load() < receivers) std::this_thread::yield();
    std::thread publisher([&] {
        for (int v = 0; v < values; ++v) sender->publish(v);
        sender.reset();
    });
    publisher.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(accounted.load(), static_cast<long>(receivers) * values);
}

// Several publisher threads, and hundreds of receivers that join, read a
// while, leave and join again: each receiver sees every publisher's values in
// the order that publisher sent them.
TEST(EventHub, ReceiversJoiningAndLeavingUnderSeveralPublishersSeeEachPublisherInOrder) {
    constexpr int publishers = 3;
    constexpr int receivers = 200;
    asio::io_context io(2);
    Hub::Sender sender(0);
    std::atomic<int> failures{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < receivers; ++i) {
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            for (int round = 0; round < 2; ++round) {
                Hub::Receiver rx = sender.subscribe(co_await asio::this_coro::executor);
                int last[publishers] = {-1, -1, -1};
                for (int taken = 0; taken < 50 + 7 * i;) {
                    auto r = co_await rx.receive();
                    if (r.status != ReceiveStatus::value) continue;  // a lag skips ahead, in order
                    const int publisher = r.value % publishers, seq = r.value / publishers;
                    if (seq <= last[publisher]) failures.fetch_add(1);
                    last[publisher] = seq;
                    ++taken;
                }
            }
            finished.fetch_add(1);
        }, asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back([&] { io.run(); });
    // Publishing goes on until every receiver has had its fill.
    std::vector<std::thread> publishing;
    for (int p = 0; p < publishers; ++p) {
        publishing.emplace_back([&, p, copy = sender]() mutable {
            for (int v = 0; finished.load() < receivers && v < 100'000'000; ++v) copy.publish(v * publishers + p);
        });
    }
    for (auto& t : publishing) t.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sender.receiver_count(), 0u);
}

}  // namespace
}  // namespace tidewhirl
