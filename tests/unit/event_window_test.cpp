// SPDX-License-Identifier: Apache-2.0
// A group's event window on its own, fed by a real hub on one context: it
// takes events in sequence, keeps what it is told to keep within the hub's
// capacity, reports a loss before it lets the lost events go, and wakes its
// group when the hub publishes.
#include "server/fanout/event_window.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tidewhirl {
namespace {

SharedEvent event_by(std::string did) {
    Event event;
    event.did = std::move(did);
    event.time_us = 1;
    event.kind = EventKind::identity;
    return std::make_shared<const OutboundEvent>(event);
}

class EventWindowTest : public ::testing::Test {
protected:
    void publish(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) hub_.publish_quietly(event_by("did:plc:" + std::to_string(i)));
        hub_.wake_waiting();
        io_.restart();
        io_.poll();  // the wake-up, if the window waits
    }

    // Takes up to `limit`, noting the sequences taken and the losses seen.
    EventWindow::Intake take(std::size_t limit = 1u << 20) {
        return window_.take(
            limit, [this](std::uint64_t sequence) { taken_.push_back(sequence); },
            [this](std::uint64_t resumes_at) {
                losses_.push_back({window_.end(), resumes_at});
            });
    }

    struct Loss {
        std::uint64_t window_end;  // when the loss was reported
        std::uint64_t resumes_at;
    };

    boost::asio::io_context io_;
    EventSender hub_{0, HUB_MAX_BYTES, io_.get_executor()};
    int wake_ups_ = 0;
    EventWindow window_{io_, hub_.tap(), [this] { ++wake_ups_; }};
    std::vector<std::uint64_t> taken_;
    std::vector<Loss> losses_;
};

TEST_F(EventWindowTest, TakesEventsInSequenceAndWaitsOnceTheHubIsEmpty) {
    window_.open();
    publish(10);
    EXPECT_EQ(take(4), EventWindow::Intake::more);
    EXPECT_EQ(take(), EventWindow::Intake::waiting);
    EXPECT_EQ(taken_, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(window_.base(), 0u);
    EXPECT_EQ(window_.end(), 10u);
    EXPECT_EQ(window_.at(3)->keys().did.text, "did:plc:3");
    EXPECT_TRUE(window_.caught_up());

    // The group is woken once for a burst, and takes again.
    publish(3);
    EXPECT_EQ(wake_ups_, 1);
    EXPECT_FALSE(window_.caught_up());
    EXPECT_EQ(take(), EventWindow::Intake::waiting);
    EXPECT_EQ(window_.end(), 13u);
    EXPECT_EQ(window_.start_of_newcomer(), 13u);
}

TEST_F(EventWindowTest, KeepsWhatItIsToldWithinTheCapacityBehindTheNewest) {
    window_.open();
    const std::size_t capacity = window_.capacity();
    publish(100);
    take();
    window_.trim(40);
    EXPECT_EQ(window_.base(), 40u);
    window_.trim(10);  // what is gone stays gone
    EXPECT_EQ(window_.base(), 40u);

    // Kept from 40 on, but past the capacity behind the newest it goes all
    // the same: a subscriber that far behind has lagged.
    for (std::size_t published = 100; published < capacity + 60; published += capacity / 4) {
        publish(capacity / 4);
        take();
    }
    window_.trim(40);
    EXPECT_EQ(window_.lag_floor(), window_.end() - capacity);
    EXPECT_EQ(window_.base(), window_.lag_floor());
}

TEST_F(EventWindowTest, ReportsALossWhileTheWindowStillEndsWhereItBegan) {
    window_.open();
    publish(5);
    take();
    // The hub overruns a window that takes nothing for more than its
    // capacity.
    publish(window_.capacity() + 10);
    take();
    ASSERT_EQ(losses_.size(), 1u);
    EXPECT_EQ(losses_[0].window_end, 5u);
    EXPECT_GT(losses_[0].resumes_at, 5u);
    EXPECT_EQ(window_.base(), losses_[0].resumes_at);
    EXPECT_EQ(window_.end(), 5 + window_.capacity() + 10);
    EXPECT_EQ(taken_.back(), window_.end() - 1);
}

TEST_F(EventWindowTest, AClosedWindowHoldsNothingAndIgnoresAStaleWakeUp) {
    window_.open();
    publish(2);
    take();
    window_.close();
    EXPECT_FALSE(window_.is_open());
    EXPECT_EQ(window_.end(), window_.base());
    publish(2);
    EXPECT_EQ(wake_ups_, 0);  // the wait belonged to the receiver let go of
    EXPECT_EQ(hub_.receiver_count(), 0u);
}

TEST_F(EventWindowTest, SaysWhenTheHubHasClosed) {
    window_.open();
    {
        EventSender last = std::move(hub_);
        last.publish_quietly(event_by("did:plc:last"));
    }  // the last sender goes
    EXPECT_EQ(take(), EventWindow::Intake::closed);
    EXPECT_TRUE(window_.hub_closed());
    EXPECT_EQ(taken_.size(), 1u);  // what was published before is still taken
}

}  // namespace
}  // namespace tidewhirl
