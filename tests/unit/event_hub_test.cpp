// SPDX-License-Identifier: Apache-2.0
#include "core/event_hub.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace tidewhirl {
namespace {

namespace asio = boost::asio;
using Hub = EventHub<int>;

// Values that weigh what they say, for the byte budget.
struct ValueIsBytes {
    // Expects v not to be negative, as a negative int would turn into a huge weight.
    std::size_t operator()(int v) const noexcept { return static_cast<std::size_t>(v); }
};
using WeighedHub = EventHub<int, ValueIsBytes>;

// All bits set, the largest size_t, so that only the value count limits what a hub holds.
constexpr std::size_t NO_BYTE_LIMIT = ~std::size_t{0};

// Makes a single call, so after a lag it returns nothing and a second take is needed for the
// values. Finding nothing also parks the receiver, which matters to the tests that count wake-ups.
std::vector<int> take(Hub::Receiver& rx, Hub::Received* outcome = nullptr, std::size_t max = 1'000'000) {
    std::vector<int> out;
    auto r = rx.try_receive_many_or_park(out, max);
    if (outcome) *outcome = r;
    return out;
}

// Runs what is ready, again and again as the test goes on.
void settle(asio::io_context& io) {
    // An io_context that has run out of work is stopped, and poll would then return at once
    // without running anything. Since poll does not block, a test can also check that a handler
    // has not run.
    io.restart();
    io.poll();
}

TEST(EventHub, CapacityIsAtLeast1024RoundedUpToAPowerOfTwo) {
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {0, 1024}, {1, 1024}, {1000, 1024}, {1024, 1024}, {1025, 2048}, {5000, 8192}, {1'048'576, 1'048'576}};
    for (auto [requested, expected] : cases) EXPECT_EQ(hub_capacity(requested), expected) << requested;
    asio::io_context io;
    // The constructor applies the same rounding as hub_capacity, so 1025 gives 2048 slots.
    EXPECT_EQ(Hub::Sender(1025, NO_BYTE_LIMIT, io.get_executor()).capacity(), 2048u);
}

TEST(EventHub, AReceiverTakesInOrderWhatWasPublishedAfterItJoined) {
    asio::io_context io;
    Hub::Sender sender(0, NO_BYTE_LIMIT, io.get_executor());
    sender.publish_quietly(1);  // nobody listening: dropped
    Hub::Receiver a = sender.subscribe(io.get_executor());
    // A new receiver starts at the sequence number of the next publish, which is why the 1 sent
    // before it joined is not seen and is not counted as missed.
    EXPECT_EQ(a.position(), sender.next_sequence());
    sender.publish_quietly(10);
    Hub::Receiver b = sender.subscribe(io.get_executor());
    sender.publish_quietly(11);
    sender.publish_quietly(12);

    Hub::Received r;
    // The limit of 2 leaves 12 in the hub for the next take. The two receivers keep separate
    // positions, so b still gets 11 and 12 afterwards.
    EXPECT_EQ(take(a, &r, 2), (std::vector<int>{10, 11}));
    EXPECT_EQ(r.status, ReceiveStatus::value);
    EXPECT_EQ(take(a), std::vector<int>{12});
    EXPECT_EQ(take(b), (std::vector<int>{11, 12}));
    EXPECT_TRUE(take(a, &r).empty());
    EXPECT_EQ(r.status, ReceiveStatus::empty);
}

TEST(EventHub, AParkedReceiverIsWokenOnceForABurst) {
    asio::io_context io;
    Hub::Sender sender(0, NO_BYTE_LIMIT, io.get_executor());
    Hub::Receiver rx = sender.subscribe(io.get_executor());
    EXPECT_TRUE(take(rx).empty());  // parks
    int wakes = 0;
    // Adds one only when the wait ends without an error, so a cancelled wait does not pass for a
    // wake-up.
    rx.async_wait_notified([&](const boost::system::error_code& ec) { wakes += !ec; });
    sender.publish_quietly(1);
    sender.publish_quietly(2);
    settle(io);
    EXPECT_EQ(wakes, 0) << "a quiet publish wakes nobody";
    sender.wake_waiting();
    sender.wake_waiting();  // not parked any more: no second wake-up
    settle(io);
    EXPECT_EQ(wakes, 1);
    // The wake-up carries no values. Both were in the hub all along, and one take after it
    // collects the whole burst.
    EXPECT_EQ(take(rx), (std::vector<int>{1, 2}));
}

// Values known by one key each, their own value as its hash.
struct ValueIsKey {
    WakeKeys operator()(int v) const noexcept { return {{static_cast<std::size_t>(v)}, 1}; }
};
using KeyedHub = EventHub<int, NoBytes, ValueIsKey>;

// A receiver of a keyed hub that counts its wake-ups, parked.
template <class KeyedHub>
struct Sleeper {
    Sleeper(typename KeyedHub::Sender& sender, asio::io_context& io, const WakeInterest& interest)
        : rx(sender.subscribe(io.get_executor(), &interest)) {
        park();
    }
    void park() {
        std::vector<int> out;
        EXPECT_EQ(rx.try_receive_many_or_park(out, 1'000'000).status, ReceiveStatus::empty);
        rx.async_wait_notified([this](const boost::system::error_code& ec) { wakes += !ec; });
    }
    std::vector<int> take_all() {
        std::vector<int> out;
        rx.try_receive_many_or_park(out, 1'000'000);
        return out;
    }
    typename KeyedHub::Receiver rx;
    int wakes = 0;
};

TEST(EventHub, AReceiverSleepsThroughWhatItDoesNotWantAndThenTakesEverythingInOrder) {
    asio::io_context io;
    KeyedHub::Sender sender(0, NO_BYTE_LIMIT, io.get_executor());
    WakeInterest wants_7;
    wants_7.want(7);
    Sleeper<KeyedHub> sleeper(sender, io, wants_7);
    WakeInterest all;
    all.want_everything();
    Sleeper<KeyedHub> everything(sender, io, all);
    KeyedHub::Receiver plain = sender.subscribe(io.get_executor());  // no interest: woken for all
    std::vector<int> out;
    plain.try_receive_many_or_park(out, 10);
    int plain_wakes = 0;
    plain.async_wait_notified([&](const boost::system::error_code& ec) { plain_wakes += !ec; });

    for (int v : {1, 2, 3}) sender.publish_quietly(v);
    sender.wake_waiting();
    settle(io);
    EXPECT_EQ(sleeper.wakes, 0);
    EXPECT_EQ(everything.wakes, 1);
    EXPECT_EQ(plain_wakes, 1);

    sender.publish_quietly(7);
    sender.publish_quietly(4);
    sender.wake_waiting();
    settle(io);
    EXPECT_EQ(sleeper.wakes, 1);
    EXPECT_EQ(sleeper.take_all(), (std::vector<int>{1, 2, 3, 7, 4})) << "what it slept through is still its to take";
}

TEST(EventHub, ASleepingReceiverIsWokenAQuarterOfTheCapacityBehindWhenPacedAndAtTheClose) {
    asio::io_context io;
    auto sender = std::make_unique<KeyedHub::Sender>(0, NO_BYTE_LIMIT, io.get_executor());
    WakeInterest wants_nothing;
    Sleeper<KeyedHub> sleeper(*sender, io, wants_nothing);
    const int quarter = static_cast<int>(sender->capacity() / 4);
    for (int v = 0; v < quarter - 1; ++v) sender->publish_quietly(v + 100'000);
    sender->wake_waiting();
    settle(io);
    EXPECT_EQ(sleeper.wakes, 0);
    sender->publish_quietly(1);
    sender->wake_waiting();
    settle(io);
    EXPECT_EQ(sleeper.wakes, 1) << "a quarter of the capacity behind";
    EXPECT_EQ(sleeper.take_all().size(), static_cast<std::size_t>(quarter));

    sleeper.park();
    for (int v = 0; v < 10; ++v) sender->publish_quietly(v + 100'000);
    EXPECT_TRUE(sender->ahead_by_more_than(4));
    settle(io);
    EXPECT_EQ(sleeper.wakes, 2) << "it must not hold the publisher back";
    sleeper.take_all();
    EXPECT_FALSE(sender->ahead_by_more_than(4));

    sleeper.park();
    sender.reset();
    settle(io);
    EXPECT_EQ(sleeper.wakes, 3) << "woken to find the hub closed";
}

// Bytes held by others than the hub, as the server's events are.
struct HeldElsewhere {
    std::shared_ptr<std::size_t> alive = std::make_shared<std::size_t>(0);
    std::size_t operator()(int) const noexcept { return 0; }
    std::size_t held_in_all() const noexcept { return *alive; }
};

TEST(EventHub, EverySleepingReceiverIsWokenOnceTheBytesAliveAreOverHalfTheBudget) {
    asio::io_context io;
    using PressedHub = EventHub<int, HeldElsewhere, ValueIsKey>;
    PressedHub::Sender sender(0, 1000, io.get_executor());
    WakeInterest wants_nothing;
    Sleeper<PressedHub> sleeper(sender, io, wants_nothing);
    sender.publish_quietly(1);
    *sender.measure().alive = 500;
    sender.wake_waiting();
    settle(io);
    EXPECT_EQ(sleeper.wakes, 0);
    *sender.measure().alive = 501;
    sender.wake_waiting();
    settle(io);
    EXPECT_EQ(sleeper.wakes, 1) << "the oldest may soon go: it takes what it slept through first";
    EXPECT_EQ(sleeper.take_all(), std::vector<int>{1});
}

TEST(WakeInterest, ARebuildForgetsWhatIsNoLongerWantedAndKeepsTheRest) {
    auto wants = [](const WakeInterest& interest, std::size_t key) { return interest.wants(WakeKeys{{key}, 1}); };
    WakeInterest interest;
    for (std::size_t key : {11u, 12u, 13u}) interest.want(key);
    interest.want_everything();
    EXPECT_TRUE(wants(interest, 99));
    interest.rebuild([](WakeInterest& fresh) { fresh.want(12); });
    EXPECT_FALSE(wants(interest, 99));
    EXPECT_FALSE(wants(interest, 11));
    EXPECT_TRUE(wants(interest, 12));
    EXPECT_FALSE(wants(interest, 13));
    EXPECT_TRUE(interest.wants(WakeKeys{{11, 12}, 2})) << "any of an event's keys";
    EXPECT_FALSE(interest.wants(WakeKeys{})) << "an event with no key is wanted only with everything";
}

TEST(EventHub, AReceiverMoreThanTheCapacityBehindLosesTheOldestAndIsToldHowMany) {
    asio::io_context io;
    Hub::Sender sender(0, NO_BYTE_LIMIT, io.get_executor());
    Hub::Receiver rx = sender.subscribe(io.get_executor());
    const int capacity = static_cast<int>(sender.capacity());
    for (int i = 0; i < capacity; ++i) sender.publish_quietly(i);
    // The receiver is at 0 and the hub holds 0 to 1023, so nothing has been overwritten yet.
    // Taking one value moves it to 1.
    EXPECT_EQ(take(rx, nullptr, 1), std::vector<int>{0});  // exactly the capacity behind is not a lag
    // Seven more values leave 7 to 1030 in the hub. The receiver still wants 1, so it has missed 1
    // to 6, six values.
    for (int i = capacity; i < capacity + 7; ++i) sender.publish_quietly(i);
    Hub::Received r;
    // A lagged call hands over no values: it only reports the loss and moves the receiver to the
    // oldest value held, where the next take begins.
    EXPECT_TRUE(take(rx, &r).empty());
    EXPECT_EQ(r.status, ReceiveStatus::lagged);
    EXPECT_EQ(r.missed, 6u);
    EXPECT_EQ(r.oldest, 7u);
    EXPECT_EQ(take(rx, nullptr, 1), std::vector<int>{7});  // the oldest value still held
}

TEST(EventHub, PastTheByteBudgetTheOldestGoButTheNewestStays) {
    asio::io_context io;
    WeighedHub::Sender sender(0, 100, io.get_executor());
    WeighedHub::Receiver rx = sender.subscribe(io.get_executor());
    // Dropping one value of 40 brings 120 down to 80, within the budget of 100, so the other two
    // stay.
    for (int v : {40, 40, 40}) sender.publish_quietly(v);  // 120 bytes: the first goes
    std::vector<int> out;
    auto r = rx.try_receive_many_or_park(out, 10);
    EXPECT_EQ(r.status, ReceiveStatus::lagged);
    EXPECT_EQ(r.missed, 1u);
    // The lagged call before this left out empty, so the two values found in it come from this
    // second call alone.
    EXPECT_EQ(rx.try_receive_many_or_park(out, 10).status, ReceiveStatus::value);
    EXPECT_EQ(out, (std::vector<int>{40, 40}));
    // Both values of 40 make way, but they had been read already, so the receiver sees no lag. The
    // newest value is kept even when it alone exceeds the budget, or it could never be delivered.
    sender.publish_quietly(500);  // larger than the budget on its own
    out.clear();
    r = rx.try_receive_many_or_park(out, 10);
    EXPECT_EQ(r.status, ReceiveStatus::value);
    EXPECT_EQ(out, std::vector<int>{500});
}

// Values that charge a ledger of every value alive, the hub's or not, until
// their last copy goes, as the server's events do.
struct Charge {
    std::size_t bytes;
    // Shared with the measure, so the counter still exists when a value outlives the hub.
    std::shared_ptr<std::size_t> alive;
    // Only the subtraction happens here; whoever makes a Charge has to add its bytes first. Values
    // are passed around as shared_ptr, so this runs once, when the last holder lets go.
    ~Charge() { *alive -= bytes; }
};
using Charged = std::shared_ptr<const Charge>;
// Gives the hub two figures: the weight of one value, and through held_in_all the total still
// alive anywhere. Copies of the measure share the same counter.
struct LedgeredBytes {
    std::shared_ptr<std::size_t> alive = std::make_shared<std::size_t>(0);
    std::size_t operator()(const Charged& value) const noexcept { return value ? value->bytes : 0; }
    std::size_t held_in_all() const noexcept { return *alive; }
};

TEST(EventHub, ValuesHeldOutsideTheHubCountAgainstItsBudget) {
    for (const bool held_outside : {false, true}) {
        asio::io_context io;
        using LedgeredHub = EventHub<Charged, LedgeredBytes>;
        LedgeredHub::Sender sender(0, 1000, io.get_executor());
        LedgeredHub::Receiver rx(sender.subscribe(io.get_executor()));
        // Adds the bytes before the value exists, to pair with the subtraction in the destructor
        // of Charge.
        auto charged = [&](std::size_t bytes) {
            *sender.measure().alive += bytes;
            return std::make_shared<const Charge>(bytes, sender.measure().alive);
        };
        Charged first = charged(200);
        sender.publish_quietly(first);
        // Without this copy the hub is the last holder, so dropping the value there really frees
        // its 200 bytes.
        if (!held_outside) first.reset();
        for (int i = 0; i < 3; ++i) sender.publish_quietly(charged(200));
        // The total is 200 + 600 + 300. If dropping the first frees it, 900 are left and that is
        // enough. If the test still holds it, the total stays at 1100 until the second goes as
        // well.
        sender.publish_quietly(charged(300));  // 1100 bytes alive
        // The first goes either way; held by a receiver, it still counts, so
        // the second goes too.
        std::vector<Charged> out;
        const auto r = rx.try_receive_many_or_park(out, 10);
        EXPECT_EQ(r.status, ReceiveStatus::lagged);
        EXPECT_EQ(r.missed, held_outside ? 2u : 1u);
    }
}

TEST(EventHub, TheHubClosesWhenTheLastSenderGoesAndItsValuesAreTaken) {
    asio::io_context io;
    // Kept in an optional so that each sender can be destroyed at a chosen point of the test.
    std::optional<Hub::Sender> sender(std::in_place, 0, NO_BYTE_LIMIT, io.get_executor());
    Hub::Receiver rx = sender->subscribe(io.get_executor());
    std::optional<Hub::Sender> copy = *sender;
    sender->publish_quietly(7);
    sender.reset();
    Hub::Received r;
    // The first sender is gone, but the 7 it published is still delivered.
    EXPECT_EQ(take(rx), std::vector<int>{7});
    take(rx, &r);
    EXPECT_EQ(r.status, ReceiveStatus::empty) << "a copy still lives";
    copy.reset();
    take(rx, &r);
    EXPECT_EQ(r.status, ReceiveStatus::closed);
}

TEST(EventHub, PacingWaitsUntilTheSlowestReceiverIsBackWithinTheLimit) {
    asio::io_context io;
    Hub::Sender sender(0, NO_BYTE_LIMIT, io.get_executor());
    std::unique_ptr<Hub::Receiver> fast(new Hub::Receiver(sender.subscribe(io.get_executor())));
    std::unique_ptr<Hub::Receiver> slow(new Hub::Receiver(sender.subscribe(io.get_executor())));
    // The comparison is strict: with nothing published, the publisher is 0 ahead, which is not
    // more than 0.
    EXPECT_FALSE(sender.ahead_by_more_than(0));
    for (int i = 0; i < 10; ++i) sender.publish_quietly(i);
    take(*fast);
    // The check comes before the wait, since async_wait_room takes no limit itself and goes by
    // this 4. The fast receiver is up to date, so the 10 values are those the slow one still has
    // to take.
    ASSERT_TRUE(sender.ahead_by_more_than(4));
    int signals = 0;
    sender.async_wait_room([&](const boost::system::error_code& ec) { signals += !ec; });
    settle(io);
    EXPECT_EQ(signals, 0);
    take(*slow, nullptr, 3);  // 7 behind: still too far
    settle(io);
    EXPECT_EQ(signals, 0);
    take(*slow, nullptr, 3);  // 4 behind
    settle(io);
    EXPECT_EQ(signals, 1);

    // The slow receiver is 4 behind, which is more than 3, so there is something to wait for
    // again.
    ASSERT_TRUE(sender.ahead_by_more_than(3));
    sender.async_wait_room([&](const boost::system::error_code& ec) { signals += !ec; });
    slow.reset();  // a receiver that goes no longer holds the publisher back
    settle(io);
    EXPECT_EQ(signals, 2);
}

TEST(EventHub, PacingCountsBytesAsWellAsValues) {
    asio::io_context io;
    WeighedHub::Sender sender(0, 1000, io.get_executor());
    WeighedHub::Receiver rx(sender.subscribe(io.get_executor()));
    // The limit of 512 values is far off throughout this test, so it is the bytes that decide,
    // against half of the budget of 1000.
    for (int i = 0; i < 4; ++i) sender.publish_quietly(100);
    EXPECT_FALSE(sender.ahead_by_more_than(512)) << "400 bytes are within half the budget";
    sender.publish_quietly(200);
    EXPECT_TRUE(sender.ahead_by_more_than(512)) << "600 bytes are not, in five values";
    std::vector<int> out;
    // Takes two values of 100, which leaves 400 bytes in three values, back under 500.
    rx.try_receive_many_or_park(out, 2);
    EXPECT_FALSE(sender.ahead_by_more_than(512));
}

TEST(EventHub, AReceiverLeftBehindNoLongerPacesButTheOthersStillDo) {
    asio::io_context io;
    Hub::Sender sender(0, NO_BYTE_LIMIT, io.get_executor());
    Hub::Receiver stalled(sender.subscribe(io.get_executor()));
    Hub::Receiver live(sender.subscribe(io.get_executor()));
    for (int i = 0; i < 10; ++i) sender.publish_quietly(i);
    take(live);
    ASSERT_TRUE(sender.ahead_by_more_than(4));
    int signals = 0;
    sender.async_wait_room([&](const boost::system::error_code& ec) { signals += !ec; });
    // Stops counting receivers beyond the mark. The live one has taken everything, so nobody holds
    // the publisher back and the pending wait completes.
    sender.leave_behind();
    settle(io);
    EXPECT_EQ(signals, 1) << "the publisher goes on without the stalled receiver";
    EXPECT_FALSE(sender.ahead_by_more_than(4));

    for (int i = 0; i < 10; ++i) sender.publish_quietly(i);
    EXPECT_TRUE(sender.ahead_by_more_than(4)) << "the live receiver still paces";
    take(live);
    // Catching up is what makes the stalled receiver count again; without this take the last check
    // would find only the live one, which is up to date.
    take(stalled);  // back within the mark: paced for again
    for (int i = 0; i < 10; ++i) sender.publish_quietly(i);
    take(live);
    // The live receiver is at 0 behind here, so only the formerly stalled one, 10 behind, can make
    // this true.
    EXPECT_TRUE(sender.ahead_by_more_than(4));
}

// A receiver driven as the server drives one: batches taken under the lock,
// a callback wait when there is nothing.
class Reader {
public:
    // Subscribes at construction, so values published before run is first called are still owed to
    // this reader. The callback returns false to end the reading.
    Reader(Hub::Sender& sender, const asio::any_io_executor& executor,
           std::function<bool(const Hub::Received&, const std::vector<int>&)> on_take)
        : rx_(sender.subscribe(executor)), on_take_(std::move(on_take)) {}

    // Takes batches until the hub is empty, then registers a wait and returns, so an idle reader
    // occupies no thread. The wait handler calls run again, which means one chain of calls at a
    // time per reader.
    void run() {
        for (;;) {
            // Cleared each round so that a lag or a close is not passed on together with the
            // values of the batch before.
            batch_.clear();
            const auto r = rx_.try_receive_many_or_park(batch_, 64);
            if (r.status == ReceiveStatus::empty) {
                rx_.async_wait_notified([this](const boost::system::error_code& ec) {
                    // After an error the handler does not touch the reader, which may have been
                    // destroyed by then.
                    if (!ec) run();
                });
                return;
            }
            // Returns at once on false, without registering a wait or touching a member, because
            // the callback may have arranged for this reader to be destroyed.
            if (!on_take_(r, batch_)) return;
        }
    }

private:
    Hub::Receiver rx_;
    std::function<bool(const Hub::Received&, const std::vector<int>&)> on_take_;
    std::vector<int> batch_;
};

// One publisher thread against receivers on a two-thread io_context: each
// receiver sees strictly consecutive values, and what it saw plus what it
// was told it missed accounts for every value published after it joined.
TEST(EventHub, ConcurrentPublishAndReceiveLoseNothingUnaccounted) {
    constexpr int receivers = 50;
    constexpr int values = 20000;
    asio::io_context io(2);
    std::optional<Hub::Sender> sender(std::in_place, 0, NO_BYTE_LIMIT, io.get_executor());
    std::atomic<int> failures{0};
    std::atomic<long> accounted{0};
    std::vector<std::unique_ptr<Reader>> readers;
    // Plain ints are enough: entry i is used only by the callback of reader i, and that never runs
    // twice at once. The vector is not resized later, so the references into it hold.
    std::vector<int> expected(receivers, 0);
    // Readers subscribe before the publisher thread starts, so each one has to account for the
    // values from 0 on.
    for (int i = 0; i < receivers; ++i) {
        readers.push_back(std::make_unique<Reader>(*sender, io.get_executor(),
                                                   [&, i](const Hub::Received& r, const std::vector<int>& batch) {
                                                       int& next = expected[i];
                                                       if (r.status == ReceiveStatus::closed) {
                                                           // Closing may be reported only after the last value
                                                           // was taken or counted as missed, so next must have
                                                           // reached 20000.
                                                           if (next != values) failures.fetch_add(1);
                                                           return false;
                                                       }
                                                       if (r.status == ReceiveStatus::lagged) {
                                                           // Skips exactly the number reported. With next at
                                                           // 100 and 36 missed, the following batch must begin
                                                           // at 136, so a wrong count shows up as a failure
                                                           // there.
                                                           next += static_cast<int>(r.missed);
                                                           accounted.fetch_add(static_cast<long>(r.missed));
                                                           return true;
                                                       }
                                                       for (int v : batch) {
                                                           if (v != next) failures.fetch_add(1);
                                                           // Continues from the value seen, so one gap is
                                                           // counted once and not again for each value after
                                                           // it.
                                                           next = v + 1;
                                                       }
                                                       accounted.fetch_add(static_cast<long>(batch.size()));
                                                       return true;
                                                   }));
    }
    // Posted before the threads start, so that run finds work and does not return at once. The
    // lambda refers to the vector's element, so readers must not change from here on.
    for (auto& reader : readers) asio::post(io, [&reader] { reader->run(); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back([&] { io.run(); });
    std::thread publisher([&] {
        for (int v = 0; v < values; ++v) {
            sender->publish_quietly(v);
            // Wakes once per 16 values, leaving readers to park and be woken many times during the
            // run.
            if (v % 16 == 15) sender->wake_waiting();
        }
        // Covers a tail shorter than 16 values, should the count change.
        sender->wake_waiting();
        // Dropping the last sender closes the hub, which ends the readers. Without it they would
        // stay parked, their waits would keep the io_context busy and the joins below would not
        // return.
        sender.reset();
    });
    publisher.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(accounted.load(), static_cast<long>(receivers) * values);
}

// Several publisher threads, and receivers that join, read a while and
// leave again: each receiver sees every publisher's values in the order that
// publisher sent them, and the hub ends with no receiver.
TEST(EventHub, ReceiversJoiningAndLeavingUnderSeveralPublishersSeeEachPublisherInOrder) {
    constexpr int publishers = 3;
    constexpr int receivers = 100;
    asio::io_context io(2);
    Hub::Sender sender(0, NO_BYTE_LIMIT, io.get_executor());
    std::atomic<int> failures{0};
    std::atomic<int> finished{0};
    // State of one receiver slot. The fields last and taken belong to the current visit and are
    // reset by join, while rounds counts visits across both.
    struct Round {
        std::unique_ptr<Reader> reader;
        int last[publishers] = {-1, -1, -1};
        int taken = 0;
        int rounds = 0;
    };
    std::vector<Round> rounds(receivers);
    // A named std::function, so that the handler for leaving can call it again. It and the rounds
    // vector are captured by reference and must outlive the io threads.
    std::function<void(int)> join = [&](int i) {
        Round& round = rounds[i];
        round.taken = 0;
        std::fill(std::begin(round.last), std::end(round.last), -1);
        round.reader = std::make_unique<Reader>(sender, io.get_executor(),
                                                [&, i](const Hub::Received& r, const std::vector<int>& batch) {
                                                    Round& own = rounds[i];
                                                    for (int v : batch) {  // a lag skips ahead, in order
                                                        // Undoes the packing done by the publishers: 14 is
                                                        // publisher 2 and sequence 4. Only an increase is
                                                        // required, as a lag may leave gaps.
                                                        const int publisher = v % publishers, seq = v / publishers;
                                                        if (seq <= own.last[publisher]) failures.fetch_add(1);
                                                        own.last[publisher] = seq;
                                                        ++own.taken;
                                                    }
                                                    // Receiver 0 leaves after about 50 values and
                                                    // receiver 99 after about 743, so departures are
                                                    // spread over the run while others are still
                                                    // reading.
                                                    if (r.status == ReceiveStatus::closed || own.taken < 50 + 7 * i)
                                                        return r.status != ReceiveStatus::closed;
                                                    // Leave (from outside the reader's own call) and maybe join again.
                                                    asio::post(io, [&, i] {
                                                        rounds[i].reader.reset();
                                                        // The first visit brings the count to 1 and joins
                                                        // again, the second to 2 and finishes. The reader is
                                                        // reset before finished goes up, so once that
                                                        // reaches 100 no receiver is left.
                                                        if (++rounds[i].rounds < 2) join(i);
                                                        else finished.fetch_add(1);
                                                    });
                                                    return false;
                                                });
        asio::post(io, [&round] { round.reader->run(); });
    };
    for (int i = 0; i < receivers; ++i) asio::post(io, [&, i] { join(i); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back([&] { io.run(); });
    std::vector<std::thread> publishing;
    for (int p = 0; p < publishers; ++p) {
        publishing.emplace_back([&, p, copy = sender]() mutable {
            // Publishes for as long as receivers are still coming and going. The cap ends the loop
            // if they get stuck, and keeps the largest packed value at 299999999, well within int.
            for (int v = 0; finished.load() < receivers && v < 100'000'000; ++v) {
                copy.publish_quietly(v * publishers + p);
                if (v % 8 == 0) copy.wake_waiting();
            }
        });
    }
    for (auto& t : publishing) t.join();
    sender.wake_waiting();
    // Publishing is over, so the io threads are told to leave even if handlers are still pending.
    io.stop();
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(finished.load(), receivers);
    EXPECT_EQ(sender.receiver_count(), 0u);
}

}  // namespace
}  // namespace tidewhirl
