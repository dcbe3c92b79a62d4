// SPDX-License-Identifier: Apache-2.0
// Subscriber groups on several worker threads, fed through the hub and
// reached through run_subscriber over real TCP connections: every subscriber
// gets every event published after it joined, in order, whichever group
// serves it, and a client that stops reading lags out on its own.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "server/observe/metrics.hpp"
#include "tests/unit/subscriber_group_fixture.hpp"

namespace tidewhirl::testing {
namespace {

// The turn interval follows the writes of every group's last turn: each
// group's new report replaces its own old one, whatever the order.
TEST(ServerWrites, HoldTheLastReportOfEachGroup) {
    ServerWrites writes;
    std::size_t first = 0, second = 0;
    writes.report(first, 40);
    writes.report(second, 60);
    EXPECT_EQ(writes.total(), 100u);
    writes.report(first, 10);
    EXPECT_EQ(writes.total(), 70u);
    writes.report(second, 0);
    writes.report(second, 0);
    EXPECT_EQ(writes.total(), 10u);
    writes.report(first, 0);
    EXPECT_EQ(writes.total(), 0u);
}

TEST_F(SubscriberGroupsTest, EverySubscriberOfEveryGroupGetsEveryEventInOrder) {
    constexpr int subscribers = 6;
    constexpr std::int64_t events = 20'000;
    Readers readers;
    for (int i = 0; i < subscribers; ++i) readers.start(connect_subscriber());
    // Probe events until each subscriber has been given one, so that all of
    // them are in their groups before the numbered run starts.
    hear_probes(readers);
    // In steps well inside the hub's capacity, so that no client, however
    // its thread is scheduled, falls far enough behind to lag.
    constexpr std::int64_t step = 256;
    for (std::int64_t n = 0; n < events; ++n) {
        publish(numbered_event(n));
        if ((n + 1) % step != 0 && n + 1 != events) continue;
        ASSERT_TRUE(wait_until([&] { return readers.all_reached(n); })) << "event " << n;
    }

    const auto& readings = readers.finish();
    for (int i = 0; i < subscribers; ++i) {
        auto numbers = readings[i].numbers;
        std::erase(numbers, PROBE);
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(events)) << "subscriber " << i;
        for (std::int64_t n = 0; n < events; ++n) ASSERT_EQ(numbers[n], n) << "subscriber " << i;
    }
}

TEST_F(SubscriberGroupsTest, AClientThatStopsReadingLagsOutAloneAndGetsAClose) {
    auto& lagged = metrics::subscriber_dropouts_total().with_label("lagged");
    const auto lagged_before = lagged.get();
    const int reader_fd = connect_subscriber();
    const int stuck_fd = connect_subscriber(4096);

    Readers readers;
    readers.start(reader_fd);
    hear_probes(readers, {stuck_fd});
    // Far more than the hub's capacity of 1 KiB events, which the stuck
    // client's small buffers cannot hold: its write waits while the others
    // go on, and once it reads again it finds it has lagged.
    constexpr std::int64_t events = 6'000;
    for (std::int64_t n = 0; n < events; ++n) {
        publish(numbered_event(n, 1000));
        if ((n + 1) % 256 == 0) {
            ASSERT_TRUE(wait_until([&] { return readers.all_reached(n); })) << "event " << n;
        }
    }

    const Reading stuck = read_stream(stuck_fd);
    EXPECT_TRUE(stuck.closed);
    EXPECT_LT(std::count_if(stuck.numbers.begin(), stuck.numbers.end(), [](auto n) { return n != PROBE; }),
              events - 1024);
    ASSERT_TRUE(wait_until([&] { return lagged.get() != lagged_before; }, 10s));
    EXPECT_EQ(lagged.get(), lagged_before + 1);

    ASSERT_TRUE(wait_until([&] { return readers.all_reached(events - 1); }));
    auto numbers = readers.finish().front().numbers;
    std::erase(numbers, PROBE);
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(events));
    for (std::int64_t n = 0; n < events; ++n) ASSERT_EQ(numbers[n], n);
}

TEST_F(SubscriberGroupsTest, StalledClientsThatResetLeaveAloneAndTheOthersGoOn) {
    auto& send_errors = metrics::subscriber_dropouts_total().with_label("send_error");
    const auto send_errors_before = send_errors.get();
    Readers readers;
    readers.start(connect_subscriber());
    const int stuck_plain = connect_subscriber(4096);
    const int stuck_filtered = connect_subscriber(4096, wanting_alice());
    hear_probes(readers, {stuck_plain, stuck_filtered});
    // Large events fill the stuck clients' small buffers: their writes wait
    // for room when the clients reset.
    publish_run(readers, 0, 59, 100'000);
    std::this_thread::sleep_for(1s);
    reset(stuck_plain);
    reset(stuck_filtered);
    forget_client(stuck_plain);
    forget_client(stuck_filtered);

    publish_run(readers, 60, 199);
    ASSERT_TRUE(wait_until([&] { return send_errors.get() == send_errors_before + 2; }));
    auto numbers = readers.finish().front().numbers;
    std::erase(numbers, PROBE);
    ASSERT_EQ(numbers.size(), 200u);
    for (std::int64_t n = 0; n < 200; ++n) ASSERT_EQ(numbers[n], n);
}

TEST_F(SubscriberGroupsTest, AHalfClosedClientThatStillReadsKeepsItsStream) {
    Readers readers;
    const int half_closed = connect_subscriber();
    readers.start(half_closed);
    hear_probes(readers);
    ::shutdown(half_closed, SHUT_WR);
    // Across more than one look for hung-up clients.
    publish_run(readers, 0, 99);
    std::this_thread::sleep_for(1500ms);
    publish_run(readers, 100, 199);
    const auto& reading = readers.finish().front();
    EXPECT_FALSE(reading.closed);
    auto numbers = reading.numbers;
    std::erase(numbers, PROBE);
    ASSERT_EQ(numbers.size(), 200u);
}

// An ending stream that cannot write its Close is given up quickly; the
// send limit stays long.
class QuickCloseTest : public SubscriberGroupsTest {
protected:
    QuickCloseTest()
        : SubscriberGroupsTest(Timings{
              .send_timeout = 30s, .keepalive_idle = 30s, .close_timeout = 500ms, .linger = 500ms, .sweep = 50ms}) {}
};

// Short enough to watch a stalled client's stream end at the send limit.
class ShortLimitsTest : public SubscriberGroupsTest {
protected:
    ShortLimitsTest()
        : SubscriberGroupsTest(Timings{
              .send_timeout = 300ms, .keepalive_idle = 30s, .close_timeout = 500ms, .linger = 500ms, .sweep = 50ms}) {}
};

TEST_F(QuickCloseTest, AFilteredClientThatStopsReadingLagsOnceItIsTheHubCapacityBehind) {
    auto& lagged = metrics::subscriber_dropouts_total().with_label("lagged");
    const auto lagged_before = lagged.get();
    Readers readers;
    readers.start(connect_subscriber());
    const int stuck = connect_subscriber(4096, wanting_alice());
    hear_probes(readers, {stuck});
    // Three times the capacity, every one wanted by the stuck client: it
    // lags while it reads nothing, rather than queue them all until its send
    // limit.
    publish_run(readers, 0, 3 * 1024, 1000);
    EXPECT_TRUE(wait_until([&] { return lagged.get() == lagged_before + 1; }, 5s));
}

// A stream that ends while a frame is partly written finishes that frame,
// then the Close, after its subscription has left the index.
TEST_F(ShortLimitsTest, AStreamEndedMidFrameFinishesItAfterItsSubscriptionIsGone) {
    auto& send_errors = metrics::subscriber_dropouts_total().with_label("send_error");
    const auto send_errors_before = send_errors.get();
    Readers readers;
    readers.start(connect_subscriber());
    const int stuck = connect_subscriber(4096, wanting_alice());
    hear_probes(readers, {stuck});
    publish_run(readers, 0, 19, 100'000);
    // Past the send limit it is ending, its frame in flight unfinished; then
    // it reads again, within the time given to finish.
    std::this_thread::sleep_for(350ms);
    const Reading reading = read_stream(stuck);
    EXPECT_TRUE(reading.closed);
    EXPECT_TRUE(wait_until([&] { return send_errors.get() == send_errors_before + 1; }, 5s));
}

}  // namespace
}  // namespace tidewhirl::testing
