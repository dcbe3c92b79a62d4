#include "server/stream/subscriber_group.hpp"

#include <poll.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include "server/observe/logging.hpp"
#include "server/observe/metrics.hpp"
#include "server/stream/websocket_frame.hpp"

namespace tidewhirl {

namespace asio = boost::asio;

namespace {

// Values taken from the hub per turn before the subscribers are served.
constexpr std::size_t MAX_PULL = 4096;

// The two counters of one label value, resolved once.
struct SendCounters {
    metrics::Counter& events;
    metrics::Counter& bytes;
};

const SendCounters& send_counters(bool compressed) {
    if (compressed) {
        static const SendCounters counters{metrics::events_sent_total().with_label("true"),
                                           metrics::bytes_sent_total().with_label("true")};
        return counters;
    }
    static const SendCounters counters{metrics::events_sent_total().with_label("false"),
                                       metrics::bytes_sent_total().with_label("false")};
    return counters;
}

// Removes `item` from a list that keeps each item's place in `slot`.
template <class T>
void swap_remove(std::vector<T*>& list, T& item, std::size_t T::*slot) {
    T* last = list.back();
    list[item.*slot] = last;
    last->*slot = item.*slot;
    list.pop_back();
}

}  // namespace

struct SubscriberGroup::Subscriber {
    Subscriber(SubscriberSocket socket, std::uint64_t start_, Clock::time_point now)
        : outbox(std::move(socket)), start(start_), position(start_), since(now) {}

    bool streaming() const noexcept {
        return outbox.state() == Outbox::State::streaming || outbox.state() == Outbox::State::blocked;
    }
    bool follows_window() const noexcept { return entry->subscription.unfiltered(); }
    // A filtered subscriber with nothing queued or in flight: up to date
    // with whatever the group has taken.
    bool idle_filtered() const noexcept {
        return !follows_window() && !outbox.has_queued() && outbox.state() == Outbox::State::streaming;
    }
    bool compress() const noexcept { return entry->subscription.compress(); }

    Outbox outbox;
    AdmissionPlace place;  // under max_subscribers until the stream ends
    const Index::Entry* entry = nullptr;
    std::size_t index_slot = 0;  // kept by the index
    std::size_t list_slot = 0;   // in subscribers_
    std::size_t blocked_slot = 0;
    std::uint64_t start;     // the first event published after it subscribed
    std::uint64_t position;  // the first event not yet taken into a write
    Clock::time_point since;  // last completed write; start of a wait while blocked or ending
    std::unique_ptr<std::string> failure;  // to end with once the tail is written
    std::string_view reason;  // set when the stream ends
    unsigned waits = 0;       // socket waits outstanding
    bool write_waiting = false;
    bool read_waiting = false;
    bool routed = false;      // listed in routed_ this turn
    bool in_index = true;
    bool released = false;
};

SubscriberGroup::SubscriberGroup(asio::io_context& io, Timings timings)
    : io_(io), timings_(timings), sweep_timer_(io) {
    schedule_sweep();
}

SubscriberGroup::~SubscriberGroup() = default;

void SubscriberGroup::add(SubscriberSocket socket, SubscriberStart start) {
    if (!hub_) {
        hub_.reset(new EventReceiver(start.state->hub_sender.subscribe(io_.get_executor())));
        ++hub_generation_;
        hub_capacity_ = start.state->hub_sender.capacity();
        hub_waiting_ = hub_closed_ = false;
        window_.clear();
        window_base_ = hub_oldest_ = hub_->position();
    }
    // After the newest published event, which the group may not have taken
    // yet.
    const std::uint64_t first = std::max(start.state->hub_sender.next_sequence(), window_end());
    now_ = Clock::now();
    auto owned = std::make_unique<Subscriber>(std::move(socket), first, now_);
    Subscriber& sub = *owned;
    sub.place = std::move(start.place);
    sub.list_slot = subscribers_.size();
    subscribers_.push_back(std::move(owned));
    sub.entry = &index_.add(std::move(start.subscription), &sub);
    pump();
}

void SubscriberGroup::on_published(std::uint64_t generation, const boost::system::error_code& ec) {
    if (generation != hub_generation_) return;  // a receiver released since
    hub_waiting_ = false;
    if (ec) return;
    now_ = Clock::now();
    pump();
}

// One turn: take what the hub holds, routing each event to those who want
// it, serve them, then forget the events nobody needs any more.
void SubscriberGroup::pump() {
    pull();
    serve_all();
    trim_window();
    tidy();
    if (hub_ && !hub_waiting_ && !hub_closed_ && !pump_posted_) {
        // The hub still held more than one turn takes: come back after
        // letting the other work of this thread run.
        pump_posted_ = true;
        asio::post(io_, [this] {
            pump_posted_ = false;
            now_ = Clock::now();
            pump();
        });
    }
}

void SubscriberGroup::pull() {
    if (!hub_ || hub_waiting_) return;
    // Half the capacity at most, so that a subscriber served every turn is
    // never a capacity behind.
    const std::size_t limit = std::min(MAX_PULL, hub_capacity_ / 2);
    for (std::size_t taken = 0; taken < limit;) {
        pulled_.clear();
        const EventHubT::Received r = hub_->try_receive_many_or_park(pulled_, limit - taken);
        hub_oldest_ = r.oldest;
        switch (r.status) {
        case ReceiveStatus::value:
            taken += pulled_.size();
            for (auto& event : pulled_) {
                window_.push_back(std::move(event));
                route(window_end() - 1);
            }
            continue;
        case ReceiveStatus::lagged:
            lose_window();
            continue;
        case ReceiveStatus::closed:
            hub_closed_ = true;
            for (auto& sub : subscribers_) serve_this_turn(*sub);
            return;
        case ReceiveStatus::empty:
            hub_waiting_ = true;
            hub_->async_wait_notified([this, generation = hub_generation_](const boost::system::error_code& ec) {
                on_published(generation, ec);
            });
            return;
        }
    }
    pulled_.clear();
}

// Queues the event for the filtered subscribers that want it; the
// unfiltered ones find it in the window.
void SubscriberGroup::route(std::uint64_t sequence) {
    const OutboundEvent& event = *window_.back();
    index_.route_filtered(event.keys(), [this, sequence](Subscriber* sub) {
        if (sequence < sub->start || !sub->streaming()) return;
        if (sub->idle_filtered()) sub->position = sequence;
        sub->outbox.queue(sequence);
        serve_this_turn(*sub);
    });
}

// Lists a subscriber that can write now for this turn's serve_all, once.
void SubscriberGroup::serve_this_turn(Subscriber& sub) {
    if (sub.routed || sub.outbox.state() != Outbox::State::streaming) return;
    sub.routed = true;
    routed_.push_back(&sub);
}

// This thread fell behind the hub and lost events: every stream then has a
// gap, and lags when it gets there.
void SubscriberGroup::lose_window() {
    const std::uint64_t lost_from = window_end();
    window_.clear();
    window_base_ = hub_->position();
    for (auto& sub : subscribers_) {
        // An idle filtered subscriber had everything up to here.
        if (sub->idle_filtered()) sub->position = lost_from;
        serve_this_turn(*sub);
    }
}

void SubscriberGroup::serve_all() {
    for (Index::Entry* entry : index_.unfiltered())
        for (Subscriber* sub : entry->members)
            if (sub->outbox.state() == Outbox::State::streaming) guarded(*sub, [&] { serve(*sub); });
    for (Subscriber* sub : routed_) {
        sub->routed = false;
        if (sub->outbox.state() == Outbox::State::streaming) guarded(*sub, [&] { serve(*sub); });
    }
    routed_.clear();
}

std::uint64_t SubscriberGroup::lag_floor() const noexcept {
    const std::uint64_t end = window_end();
    return std::max({window_base_, hub_oldest_, end > hub_capacity_ ? end - hub_capacity_ : 0});
}

std::uint64_t SubscriberGroup::position_of(const Subscriber& sub) const noexcept {
    if (sub.idle_filtered()) return std::max(sub.position, window_end());
    return sub.position;
}

// Writes what is waiting for this subscriber, a gathered write at a time,
// until it is served to the end or its socket is full.
void SubscriberGroup::serve(Subscriber& sub) {
    while (sub.outbox.state() == Outbox::State::streaming) {
        if (const std::uint64_t floor = lag_floor(); position_of(sub) < floor) {
            TW_WARN(log::target_ws, "subscriber lagged — slow client", log::uint("lag", floor - position_of(sub)));
            return end(sub, "lagged");
        }
        if (sub.failure) {
            const auto failure = std::move(sub.failure);
            return fail(sub, *failure);
        }
        Gathered gathered = gather(sub);
        if (batch_.empty()) {
            if (gathered.failure) return fail(sub, *gathered.failure);
            if (hub_closed_) end(sub, "upstream_closed");
            return;
        }
        if (gathered.failure) sub.failure = std::make_unique<std::string>(std::move(*gathered.failure));
        boost::system::error_code ec;
        after_write(sub, sub.outbox.write(batch_, sent_[sub.compress()], ec), ec);
    }
}

// Fills batch_ with the frames of the events waiting for the subscriber, up
// to one write's worth, and moves its position past them. Stops at an event
// whose compressed form cannot be made.
SubscriberGroup::Gathered SubscriberGroup::gather(Subscriber& sub) {
    batch_.clear();
    Gathered gathered;
    const bool follows = sub.follows_window();
    auto take = [&](std::uint64_t sequence) {
        const SharedEvent& event = window_[sequence - window_base_];
        if (sub.compress()) {
            const auto& binary = event->binary_frame();
            if (!binary.frame) {
                gathered.failure = binary.frame.error().message;
                return false;
            }
            batch_.add(*binary.frame, binary.payload_size, &event);
        } else {
            batch_.add(event->text_frame(), event->json().size(), &event);
        }
        return true;
    };
    auto room = [&] { return batch_.frames.size() < MAX_BATCH_EVENTS && batch_.bytes < MAX_BATCH_BYTES; };
    if (follows) {
        const std::uint64_t end = window_end();
        while (sub.position < end && room()) {
            const bool taken = take(sub.position);
            ++sub.position;
            if (!taken) break;
        }
        return gathered;
    }
    while (sub.outbox.has_queued() && room()) {
        const std::uint64_t sequence = sub.outbox.front_queued();
        sub.outbox.pop_queued();
        sub.position = sequence + 1;
        if (!take(sequence)) break;
    }
    if (!sub.outbox.has_queued()) sub.position = window_end();
    return gathered;
}

void SubscriberGroup::after_write(Subscriber& sub, Outbox::Outcome outcome, const boost::system::error_code& ec) {
    switch (outcome) {
    case Outbox::Outcome::written:
        sub.since = now_;
        return;
    case Outbox::Outcome::blocked:
        sub.since = now_;
        set_blocked(sub, true);
        wait_writable(sub);
        return;
    case Outbox::Outcome::failed:
        return fail(sub, ec.message());
    }
}

void SubscriberGroup::set_blocked(Subscriber& sub, bool blocked) {
    if (blocked) {
        sub.blocked_slot = blocked_.size();
        blocked_.push_back(&sub);
    } else {
        swap_remove(blocked_, sub, &Subscriber::blocked_slot);
    }
}

void SubscriberGroup::wait_writable(Subscriber& sub) {
    if (sub.write_waiting) return;
    sub.write_waiting = true;
    ++sub.waits;
    sub.outbox.socket().async_wait(SubscriberSocket::wait_write,
                                   [this, &sub](const boost::system::error_code& ec) { on_writable(sub, ec); });
}

void SubscriberGroup::wait_readable(Subscriber& sub) {
    if (sub.read_waiting) return;
    sub.read_waiting = true;
    ++sub.waits;
    sub.outbox.socket().async_wait(SubscriberSocket::wait_read,
                                   [this, &sub](const boost::system::error_code& ec) { on_readable(sub, ec); });
}

// Runs one step of a subscriber's stream; a failure it throws (such as an
// allocation failing) ends that subscriber, not the thread.
template <class Step>
void SubscriberGroup::guarded(Subscriber& sub, Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        if (sub.streaming()) fail(sub, e.what());
        else if (!sub.released) release(sub);
    }
}

void SubscriberGroup::on_writable(Subscriber& sub, const boost::system::error_code& ec) {
    --sub.waits;
    sub.write_waiting = false;
    now_ = Clock::now();
    guarded(sub, [&] {
        boost::system::error_code write_ec = ec;
        switch (sub.outbox.state()) {
        case Outbox::State::blocked: {
            const auto outcome = write_ec ? Outbox::Outcome::failed : sub.outbox.resume(sent_[sub.compress()], write_ec);
            if (outcome == Outbox::Outcome::blocked) return wait_writable(sub);
            set_blocked(sub, false);
            if (outcome == Outbox::Outcome::failed) return fail(sub, write_ec.message());
            sub.since = now_;
            serve(sub);
            break;
        }
        case Outbox::State::finishing: {
            const auto outcome = write_ec ? Outbox::Outcome::failed : sub.outbox.resume(sent_[sub.compress()], write_ec);
            if (outcome == Outbox::Outcome::blocked) return wait_writable(sub);
            if (outcome == Outbox::Outcome::failed) return release(sub);
            close(sub);
            break;
        }
        case Outbox::State::closing:
            if (write_ec) return release(sub);
            close(sub);
            break;
        default:
            break;
        }
    });
    tidy();
}

// What the client still sends once the Close frame is out is read and
// thrown away until it closes; while streaming nothing it sends is read.
void SubscriberGroup::on_readable(Subscriber& sub, const boost::system::error_code& ec) {
    --sub.waits;
    sub.read_waiting = false;
    now_ = Clock::now();
    guarded(sub, [&] {
        if (ec || sub.released || sub.outbox.state() != Outbox::State::lingering) return;
        if (sub.outbox.discard_input()) return release(sub);
        wait_readable(sub);
    });
    tidy();
}

// Ends the streams whose clients have hung up, found without reading a
// byte: one poll(2) over the group's connections, rather than a wait
// outstanding on each of them, which would cost every subscriber memory.
void SubscriberGroup::notice_hang_ups() {
    hang_up_watch_.clear();
    watched_.clear();
    for (auto& sub : subscribers_) {
        const auto state = sub->outbox.state();
        if (state == Outbox::State::lingering || state == Outbox::State::closed) continue;
        hang_up_watch_.push_back({.fd = sub->outbox.socket().native_handle(), .events = POLLRDHUP, .revents = 0});
        watched_.push_back(sub.get());
    }
    if (hang_up_watch_.empty() || ::poll(hang_up_watch_.data(), hang_up_watch_.size(), 0) <= 0) return;
    for (std::size_t i = 0; i < hang_up_watch_.size(); ++i) {
        if ((hang_up_watch_[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
        Subscriber& sub = *watched_[i];
        guarded(sub, [&] {
            if (sub.streaming()) fail(sub, "connection closed by peer");
            else release(sub);  // gone while its stream was ending
        });
    }
}

void SubscriberGroup::fail(Subscriber& sub, std::string_view message) {
    TW_DEBUG(log::target_ws, "subscriber send failed, closing", log::text("err", message));
    end(sub, "send_error");
}

// Leaves the stream for good: a frame partly written is finished first, then
// the Close frame follows.
void SubscriberGroup::end(Subscriber& sub, std::string_view reason) {
    sub.reason = reason;
    sub.failure.reset();
    if (sub.in_index) {
        leaving_.push_back(&sub);
        removals_ = true;
    }
    if (sub.outbox.state() == Outbox::State::blocked) set_blocked(sub, false);
    sub.since = now_;
    if (sub.outbox.finish_frame_in_flight()) return wait_writable(sub);
    close(sub);
}

// The Close frame, with an empty payload; its outcome is not reported, and
// it is given timings_.close_timeout. Then the connection lingers until the
// client closes, at most timings_.linger.
void SubscriberGroup::close(Subscriber& sub) {
    boost::system::error_code ec;
    const auto outcome = sub.outbox.close(ec);
    if (outcome == Outbox::Outcome::failed) return release(sub);
    if (outcome == Outbox::Outcome::blocked) return wait_writable(sub);
    sub.since = now_;
    // What the client sent during the stream was never read.
    if (sub.outbox.discard_input()) return release(sub);
    wait_readable(sub);
}

void SubscriberGroup::release(Subscriber& sub) {
    if (sub.released) return;
    sub.outbox.shut();
    sub.released = true;
    removals_ = true;
    if (sub.in_index && std::find(leaving_.begin(), leaving_.end(), &sub) == leaving_.end()) leaving_.push_back(&sub);

    metrics::subscribers_connected().sub(1);
    sub.place.give_back();
    metrics::subscriber_dropouts_total().with_label(sub.reason).add();
    TW_INFO(log::target_ws, "subscriber disconnected", log::str("reason", sub.reason));
}

// Forgets the events before the first one still needed, and never keeps
// more than the hub's capacity behind the newest.
void SubscriberGroup::trim_window() {
    std::uint64_t keep_from = window_end();
    for (Index::Entry* entry : index_.unfiltered())
        for (const Subscriber* sub : entry->members)
            if (sub->streaming()) keep_from = std::min(keep_from, sub->position);
    for (const Subscriber* sub : blocked_)
        if (sub->outbox.has_queued()) keep_from = std::min(keep_from, sub->outbox.front_queued());
    keep_from = std::max(keep_from, lag_floor());
    while (window_base_ < keep_from && !window_.empty()) {
        window_.pop_front();
        ++window_base_;
    }
}

// Adds the sends counted since the last call to the shared counters.
void SubscriberGroup::flush_counters() {
    for (bool compressed : {false, true}) {
        SendTally& sent = sent_[compressed];
        if (sent.messages == 0) continue;
        const SendCounters& counters = send_counters(compressed);
        counters.events.add(sent.messages);
        counters.bytes.add(sent.payload_bytes);
        sent = {};
    }
}

// Counts the sends, takes the ended streams out of the index and drops the
// closed subscribers no wait refers to any more; the last one out releases
// the hub receiver.
void SubscriberGroup::tidy() {
    flush_counters();
    if (!removals_) return;
    removals_ = false;
    for (Subscriber* sub : leaving_) {
        index_.remove(*sub->entry, sub);
        sub->in_index = false;
    }
    leaving_.clear();
    for (std::size_t i = subscribers_.size(); i-- > 0;) {
        Subscriber& sub = *subscribers_[i];
        if (!sub.released) continue;
        if (sub.waits > 0) {
            removals_ = true;  // again once its waits are back
            continue;
        }
        auto last = std::move(subscribers_.back());
        subscribers_.pop_back();
        if (last.get() != &sub) {
            last->list_slot = i;
            subscribers_[i] = std::move(last);
        }
    }
    if (subscribers_.empty() && hub_) {
        hub_.reset();
        ++hub_generation_;
        window_.clear();
        hub_waiting_ = false;
    }
}

void SubscriberGroup::schedule_sweep() {
    sweep_timer_.expires_after(timings_.sweep);
    sweep_timer_.async_wait([this](const boost::system::error_code& ec) { on_sweep(ec); });
}

// Ends the streams of clients that hung up and writes that took more than
// the send limit, gives up endings that take too long, and pings streams
// that wrote nothing for the keep-alive time, so that a vanished or stalled
// client frees its place.
void SubscriberGroup::on_sweep(const boost::system::error_code& ec) {
    if (ec) return;
    now_ = Clock::now();
    notice_hang_ups();
    for (std::size_t i = 0; i < subscribers_.size(); ++i) {
        Subscriber& sub = *subscribers_[i];
        guarded(sub, [&] { sweep(sub); });
    }
    trim_window();
    tidy();
    schedule_sweep();
}

void SubscriberGroup::sweep(Subscriber& sub) {
    const auto waited = now_ - sub.since;
    switch (sub.outbox.state()) {
    case Outbox::State::blocked:
        if (waited >= timings_.send_timeout) fail(sub, make_error_code(boost::beast::error::timeout).message());
        break;
    case Outbox::State::finishing:
    case Outbox::State::closing:
        if (waited >= timings_.close_timeout) release(sub);
        break;
    case Outbox::State::lingering:
        if (waited >= timings_.linger) release(sub);
        break;
    case Outbox::State::streaming:
        if (waited >= timings_.keepalive_idle) {
            batch_.clear();
            batch_.add(websocket::ping_frame, 0, nullptr);
            boost::system::error_code write_ec;
            after_write(sub, sub.outbox.write(batch_, sent_[sub.compress()], write_ec), write_ec);
        }
        break;
    case Outbox::State::closed:
        break;
    }
}

SubscriberGroups::SubscriberGroups(WorkerPool& pool, const Timings& timings) {
    for (std::size_t i = 0; i < pool.size(); ++i)
        groups_.push_back(std::make_unique<SubscriberGroup>(pool.at(i), timings));
}

SubscriberGroup& SubscriberGroups::of(const asio::execution_context& io) noexcept {
    for (auto& group : groups_)
        if (&static_cast<const asio::execution_context&>(group->context()) == &io) return *group;
    return *groups_.front();
}

}  // namespace tidewhirl
