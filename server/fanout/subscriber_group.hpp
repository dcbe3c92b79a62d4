// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/event/hub.hpp"
#include "server/fanout/event_window.hpp"
#include "server/fanout/outbox.hpp"
#include "server/fanout/subscriber_connection.hpp"
#include "server/fanout/subscription_index.hpp"
#include "server/runtime/batched_post.hpp"
#include "server/runtime/memory_return.hpp"
#include "server/runtime/timings.hpp"
#include "server/runtime/worker_pool.hpp"

namespace tidewhirl {

// A gathered write takes at most this much of the backlog at once.
inline constexpr std::size_t MAX_BATCH_EVENTS = 64;
inline constexpr std::size_t MAX_BATCH_BYTES = 256 * 1024;

// A group takes the hub's events at most once a turn interval: what is
// published sooner after a turn waits for the next one, so that a busy
// stream goes out several events to a write and a thread wakes a few hundred
// times a second rather than once an event. The first event after a quiet
// spell goes at once. The interval grows with the writes the last turns of
// every group of the server made: a turn's cost is mostly one system call
// per write, so a large audience waits longer and gathers more events into
// each write, while a small one keeps its latency short. It follows the
// whole audience, not the share of it one thread serves, so that a message
// costs the same whether the audience is spread over 2 fan-out threads or
// 16: more cores serve more subscribers, not shorter intervals. A write of
// a few events costs about 8 µs; at 12 µs a write, two groups sharing an
// audience each spend about a third of their thread writing.
inline constexpr std::chrono::microseconds MIN_TURN_INTERVAL{500};
inline constexpr std::chrono::microseconds MAX_TURN_INTERVAL{12'000};
inline constexpr std::chrono::microseconds TURN_INTERVAL_PER_WRITE{12};
// When turns are as cheap as they get (the shortest interval: few writes),
// an event that comes this close to the end of the interval goes at once:
// waiting out the rest would wake the thread a second time for it, which
// costs more than the little it would gather.
inline constexpr std::chrono::microseconds TURN_SLACK = MIN_TURN_INTERVAL / 4;

constexpr std::chrono::microseconds turn_interval(std::size_t writes_last_turns) {
    if (writes_last_turns >= static_cast<std::size_t>(MAX_TURN_INTERVAL / TURN_INTERVAL_PER_WRITE))
        return MAX_TURN_INTERVAL;
    return std::max(MIN_TURN_INTERVAL, TURN_INTERVAL_PER_WRITE * static_cast<std::int64_t>(writes_last_turns));
}

// The writes the last turn of every group made, summed over the server:
// each group reports its own, from its own thread, when it asks for a turn
// and when a turn ends.
class ServerWrites {
public:
    // Replaces what a group reported before, kept in `reported`, by `writes`.
    // An unchanged count writes nothing: a group asks for a turn on every
    // wake-up, and the total's cache line is shared by every thread.
    void report(std::size_t& reported, std::size_t writes) noexcept {
        if (writes == reported) return;
        if (writes > reported) total_.fetch_add(writes - reported, std::memory_order_relaxed);
        else total_.fetch_sub(reported - writes, std::memory_order_relaxed);
        reported = writes;
    }
    std::size_t total() const noexcept { return total_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> total_{0};
};

constexpr std::chrono::microseconds turn_slack(std::chrono::microseconds interval) {
    return interval == MIN_TURN_INTERVAL ? TURN_SLACK : std::chrono::microseconds{0};
}

// The subscribers served by one worker thread, and the scheduling of their
// writes. The group is one receiver of the event hub: its event window takes
// what the hub holds, and the group routes each event through its
// subscription index to the subscribers that want it, so that an event
// costs one lock and one wake-up per group, and work only for the
// subscribers it goes to. A group is woken only for the events its
// subscriptions are filed under (and, now and then, to take the others it
// slept through): a narrow audience spread over many threads wakes only the
// threads its events go to. Unfiltered subscribers, who get everything, keep
// just their position in the window; the others get the events routed to
// them queued in their outbox. Writes are non-blocking and gathered; only a
// subscriber whose socket is full waits for it.
//
// Every member function runs on the group's own thread.
class SubscriberGroup {
public:
    SubscriberGroup(boost::asio::io_context& io, Timings timings, EventTap hub, ServerWrites& server_writes);
    SubscriberGroup(const SubscriberGroup&) = delete;
    SubscriberGroup& operator=(const SubscriberGroup&) = delete;
    // Drops the remaining subscribers silently: at shutdown nothing is sent,
    // counted or logged.
    ~SubscriberGroup();

    // Serves an admitted subscriber, whose socket runs on this group's
    // thread, from now on: it gets every event published from now on that
    // its subscription wants, until it lags, a send fails or the hub closes;
    // then its connection is closed, and the reason counted and logged.
    void add(SubscriberSocket socket, Subscription subscription, AdmissionPlace place);

private:
    using Subscriber = SubscriberConnection;
    using Clock = std::chrono::steady_clock;
    using Index = Subscriber::Index;

    // Entry points: a hub wake-up or the turn it waits for, a socket ready,
    // the sweep.
    void on_published();
    void on_turn_due(const boost::system::error_code& ec);
    void on_writable(Subscriber& sub, const boost::system::error_code& ec);
    void on_readable(Subscriber& sub, const boost::system::error_code& ec);
    void on_sweep(const boost::system::error_code& ec);

    void request_turn();
    void schedule_turn(Clock::time_point at);
    void pump();
    EventWindow::Intake take_events(bool come_back);
    void route(std::uint64_t sequence);
    void serve_this_turn(Subscriber& sub);
    void lose_events(std::uint64_t resumes_at);
    void serve_all();
    void serve(Subscriber& sub);
    struct Gathered {
        std::optional<std::string> failure;  // the compression error that stopped it
    };
    Gathered gather(Subscriber& sub);
    void after_write(Subscriber& sub, Outbox::Outcome outcome, const boost::system::error_code& ec);
    void sweep(Subscriber& sub);
    void notice_hang_ups();
    void hung_up(Subscriber& sub);
    void ping(Subscriber& sub);

    // Ending a stream: lag() and fail() log why and end(); end() takes the
    // subscriber out of the index and starts its connection's ending;
    // release() closes it. All may be called again, to no effect.
    void lag(Subscriber& sub, std::uint64_t missed);
    void fail(Subscriber& sub, std::string_view message);
    void end(Subscriber& sub, EndReason reason);
    void release(Subscriber& sub);
    void await(Subscriber& sub, Subscriber::Next next);
    void wait_writable(Subscriber& sub);
    void wait_readable(Subscriber& sub);
    template <class Handler>
    void arm_wait(Subscriber& sub, SubscriberSocket::Waitable::wait_type type, Handler handler);
    template <class Step>
    void guarded(Subscriber& sub, Step&& step);

    void list_if_blocked(Subscriber& sub);
    void lag_blocked_behind_floor();
    void trim_window();
    void tidy();
    void flush_counters();
    void schedule_sweep();

    // The first event a subscriber still needs.
    std::uint64_t position_of(const Subscriber& sub) const noexcept;

    boost::asio::io_context& io_;
    const Timings timings_;
    boost::asio::steady_timer sweep_timer_;
    boost::asio::steady_timer turn_timer_;
    Clock::time_point now_;
    Clock::time_point last_turn_{};
    bool turn_due_ = false;     // turn_timer_ runs
    bool stream_busy_ = false;  // the hub's last wake-up came before the turn was due
    std::size_t writes_last_turn_ = 0;
    ServerWrites& server_writes_;
    std::size_t writes_reported_ = 0;   // this group's share of server_writes_
    WakeInterest wake_interest_;        // what the group's subscriptions are filed under
    bool wake_interest_stale_ = false;  // still marks keys of subscriptions gone since
    EventWindow window_;
    bool pump_posted_ = false;

    std::vector<std::unique_ptr<Subscriber>> subscribers_;
    Index index_;
    std::vector<Subscriber*> routed_;   // filtered subscribers given events this turn
    std::vector<Subscriber*> blocked_;  // waiting for their sockets
    std::vector<Subscriber*> leaving_;  // ended, still in the index
    bool removals_ = false;

    std::vector<pollfd> hang_up_watch_;  // scratch of notice_hang_ups
    std::vector<Subscriber*> watched_;
    Batch batch_;        // one gathered write, refilled for each
    SendTally sent_[2];  // [compress], added to the shared counters once per turn
    MemoryReturn memory_return_;
};

// The subscriber groups, one per worker thread, so that the fan-out of an
// event runs on every core at once: upgraded connections are handed to them
// in turn. The first shares its thread with the translator link.
class SubscriberGroups {
public:
    SubscriberGroups(WorkerPool& pool, const Timings& timings, const EventTap& hub);

    // The group for the next subscriber, in turn, and the way onto its
    // thread. Called on the front thread alone.
    struct Turn {
        SubscriberGroup& group;
        BatchedPost& handover;
    };
    Turn next() noexcept;

private:
    struct Member {
        std::unique_ptr<SubscriberGroup> group;
        std::unique_ptr<BatchedPost> handover;
    };
    WorkerPool& pool_;
    ServerWrites server_writes_;  // before the groups, which report to it
    std::vector<Member> groups_;
};

}  // namespace tidewhirl
