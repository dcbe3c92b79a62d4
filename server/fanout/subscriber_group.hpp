// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/runtime/memory_return.hpp"
#include "server/runtime/timings.hpp"
#include "server/runtime/worker_pool.hpp"
#include "server/event/hub.hpp"
#include "server/fanout/outbox.hpp"
#include "server/fanout/subscriber_connection.hpp"
#include "server/subscribe/subscriber_start.hpp"
#include "server/fanout/subscription_index.hpp"

namespace tidewhirl {

// The subscribers served by one worker thread. The group is one receiver of
// the event hub: it takes what the hub holds into a window of its own and
// routes each event through its subscription index to the subscribers that
// want it, so that an event costs one lock and one wake-up per group, and
// work only for the subscribers it goes to. Unfiltered subscribers, who get
// everything, keep just their position in the window; the others get the
// events routed to them queued in their outbox. Writes are non-blocking and
// gathered; only a subscriber whose socket is full waits for it.
//
// Every member function runs on the group's own thread.
class SubscriberGroup {
public:
    SubscriberGroup(boost::asio::io_context& io, Timings timings);
    SubscriberGroup(const SubscriberGroup&) = delete;
    SubscriberGroup& operator=(const SubscriberGroup&) = delete;
    // Drops the remaining subscribers silently: at shutdown nothing is sent,
    // counted or logged.
    ~SubscriberGroup();

    boost::asio::io_context& context() noexcept { return io_; }

    // Serves an admitted subscriber from now on; see run_subscriber.
    void add(SubscriberSocket socket, SubscriberStart start, ConnectedShare share);

    std::size_t size() const noexcept { return subscribers_.size(); }

private:
    using Subscriber = SubscriberConnection;
    using Clock = std::chrono::steady_clock;
    using Index = Subscriber::Index;

    // Entry points: a hub wake-up, a socket ready, the sweep.
    void on_published(std::uint64_t generation, const boost::system::error_code& ec);
    void on_writable(Subscriber& sub, const boost::system::error_code& ec);
    void on_readable(Subscriber& sub, const boost::system::error_code& ec);
    void on_sweep(const boost::system::error_code& ec);

    void pump();
    void pull();
    void route(std::uint64_t sequence);
    void serve_this_turn(Subscriber& sub);
    void lose_window();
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

    // The one way out of a stream: end() begins the ending (the frame in
    // flight, the Close, the linger) and release() closes the connection,
    // counts and logs; both may be called again, to no effect.
    void lag(Subscriber& sub, std::uint64_t missed);
    void fail(Subscriber& sub, std::string_view message);
    void end(Subscriber& sub, std::string_view reason);
    void close(Subscriber& sub);
    void release(Subscriber& sub);
    void wait_writable(Subscriber& sub);
    void wait_readable(Subscriber& sub);
    template <class Step>
    void guarded(Subscriber& sub, Step&& step);

    void list_if_blocked(Subscriber& sub);
    void lag_blocked_behind_floor();
    void trim_window();
    void tidy();
    void flush_counters();
    void schedule_sweep();

    std::uint64_t window_end() const noexcept { return window_base_ + window_.size(); }
    // Below this position a subscriber has lost events.
    std::uint64_t lag_floor() const noexcept;
    // The first event a subscriber still needs.
    std::uint64_t position_of(const Subscriber& sub) const noexcept;

    boost::asio::io_context& io_;
    const Timings timings_;
    boost::asio::steady_timer sweep_timer_;
    Clock::time_point now_;

    std::vector<std::unique_ptr<Subscriber>> subscribers_;
    Index index_;
    std::vector<Subscriber*> routed_;    // filtered subscribers given events this turn
    std::vector<Subscriber*> blocked_;   // waiting for their sockets
    std::vector<Subscriber*> leaving_;   // ended, still in the index
    bool removals_ = false;

    // The group's hub receiver exists while the group has subscribers, so an
    // idle group holds nothing back in the hub.
    std::unique_ptr<EventReceiver> hub_;
    std::uint64_t hub_generation_ = 0;
    std::size_t hub_capacity_ = 0;
    std::uint64_t hub_oldest_ = 0;  // below it the hub has let events go
    bool hub_waiting_ = false;
    bool hub_closed_ = false;
    bool pump_posted_ = false;

    // Events from window_base_ on, each shared with the other groups.
    std::deque<SharedEvent> window_;
    std::uint64_t window_base_ = 0;
    std::vector<SharedEvent> pulled_;

    std::vector<pollfd> hang_up_watch_;  // scratch of notice_hang_ups
    std::vector<Subscriber*> watched_;
    Batch batch_;      // one gathered write, refilled for each
    SendTally sent_[2];  // [compress], added to the shared counters once per turn
    MemoryReturn memory_return_;
};

// The subscriber groups, one per worker thread, so that the fan-out of an
// event runs on every core at once. The first shares its thread with the
// translator client.
class SubscriberGroups {
public:
    SubscriberGroups(WorkerPool& pool, const Timings& timings);

    // The group of the thread that runs `io`.
    SubscriberGroup& of(const boost::asio::execution_context& io) noexcept;

private:
    std::vector<std::unique_ptr<SubscriberGroup>> groups_;
};

}  // namespace tidewhirl
