#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/event_stream.hpp"
#include "server/subscriber.hpp"
#include "server/worker_pool.hpp"

namespace tidewhirl {

using SubscriberSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
using SharedFilter = std::shared_ptr<const FilterSet>;

// One copy of each distinct filter set: subscribers asking for the same
// thing share it, which keeps it in cache while a turn checks every
// subscriber against an event.
class FilterInterner {
public:
    SharedFilter intern(FilterSet set);
    // Drops the sets no subscriber holds any more.
    void forget_unused();

private:
    std::unordered_map<std::size_t, std::vector<SharedFilter>> sets_;  // by a hash of the content
};

// The subscribers served by one worker thread. The group is one receiver of
// the event hub: it takes what the hub holds into a window of its own, and
// each subscriber keeps only its position in that window, so that an event
// costs one lock and one wake-up per group, not per subscriber. Writes are
// non-blocking and gathered; only a subscriber whose socket is full waits for
// it, and only that subscriber keeps its unsent frames.
//
// Every member function runs on the group's own thread.
class SubscriberGroup {
public:
    explicit SubscriberGroup(boost::asio::io_context& io);
    SubscriberGroup(const SubscriberGroup&) = delete;
    SubscriberGroup& operator=(const SubscriberGroup&) = delete;
    // Drops the remaining subscribers silently: at shutdown nothing is sent,
    // counted or logged.
    ~SubscriberGroup();

    boost::asio::io_context& context() noexcept { return io_; }

    // Serves an admitted subscriber from now on; see run_subscriber.
    void add(SubscriberSocket socket, SubscriberStart start);

    std::size_t size() const noexcept { return subscribers_.size(); }

private:
    struct Subscriber;
    struct PendingWrite;
    using Clock = std::chrono::steady_clock;

    // Entry points: a hub wake-up, a socket that became writable, the tick.
    void on_published(std::uint64_t generation, const boost::system::error_code& ec);
    void on_writable(Subscriber& sub, const boost::system::error_code& ec);
    void on_tick(const boost::system::error_code& ec);
    void pump();
    void finish_turn();
    void flush_counters();

    void pull();
    void wait_for_hub();
    struct Gathered {
        std::uint64_t payload_bytes = 0;
        std::optional<std::string> failure;  // the compression error that stopped it
    };
    void serve(Subscriber& sub);
    Gathered gather(Subscriber& sub);
    bool write(Subscriber& sub, std::uint64_t frames, std::uint64_t payload_bytes,
               std::unique_ptr<PendingWrite> resumed);
    void wait_writable(Subscriber& sub);
    void end(Subscriber& sub, std::string_view reason);
    void fail(Subscriber& sub, std::string_view message);
    void start_close(Subscriber& sub);
    void release(Subscriber& sub);
    static std::uint64_t still_needed_from(const Subscriber& sub, std::uint64_t others) noexcept;
    void trim_window(std::uint64_t keep_from);
    void schedule_tick();

    std::uint64_t window_end() const noexcept { return window_base_ + window_.size(); }
    // Below this position a subscriber has lost events.
    std::uint64_t lag_floor() const noexcept;

    boost::asio::io_context& io_;
    boost::asio::steady_timer tick_;
    std::vector<std::unique_ptr<Subscriber>> subscribers_;

    // The group's hub receiver exists while the group has subscribers, so an
    // idle group holds nothing back in the hub.
    std::unique_ptr<EventReceiver> hub_;
    std::uint64_t hub_generation_ = 0;
    std::size_t hub_capacity_ = 0;
    bool hub_waiting_ = false;
    bool hub_closed_ = false;
    bool pump_posted_ = false;

    // Events from window_base_ on, each shared with the other groups.
    std::deque<SharedEvent> window_;
    std::uint64_t window_base_ = 0;
    std::vector<SharedEvent> pulled_;

    // Scratch for one gathered write.
    std::vector<boost::asio::const_buffer> buffers_;
    std::vector<const SharedEvent*> batch_events_;

    // Sends counted in this turn, added to the shared counters once per turn.
    struct Sent {
        std::uint64_t events = 0;
        std::uint64_t bytes = 0;
    };
    Sent sent_[2];  // [compress]
    FilterInterner filters_;
    bool removals_ = false;
    Clock::time_point now_;
};

// The subscriber groups, one per worker thread, so that the fan-out of an
// event runs on every core at once. The first shares its thread with the
// translator client.
class SubscriberGroups {
public:
    explicit SubscriberGroups(WorkerPool& pool);

    // The group for the next subscriber, in turn.
    SubscriberGroup& next() noexcept;

private:
    std::vector<std::unique_ptr<SubscriberGroup>> groups_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace tidewhirl
