// SPDX-License-Identifier: Apache-2.0
#include "server/fanout/subscriber_group.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include "server/observe/logging.hpp"
#include "server/observe/metrics.hpp"
#include "server/wire/websocket_frame.hpp"

namespace tidewhirl {

namespace asio = boost::asio;

namespace {

// Events taken from the hub per turn before the subscribers are served.
constexpr std::size_t MAX_TAKEN_PER_TURN = 4096;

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

// Whether a client that shut its sending side left anything unread.
bool sent_before_shutting(SubscriberConnection& sub) {
    char first = 0;
    return ::recv(sub.outbox.socket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

}  // namespace

SubscriberGroup::SubscriberGroup(asio::io_context& io, Timings timings, EventTap hub, ServerWrites& server_writes)
    : io_(io), timings_(timings), sweep_timer_(io), turn_timer_(io), server_writes_(server_writes),
      window_(
          io, std::move(hub), [this] { on_published(); }, &wake_interest_) {
    schedule_sweep();
}

SubscriberGroup::~SubscriberGroup() { server_writes_.report(writes_reported_, 0); }

void SubscriberGroup::add(SubscriberSocket socket, Subscription subscription, AdmissionPlace place) {
    window_.open();
    // Before the newcomer's start is read from the hub, so that the hub
    // wakes the group for every event from there on that it wants.
    Index::mark_filing(subscription, wake_interest_);
    now_ = Clock::now();
    auto owned = std::make_unique<Subscriber>(std::move(socket), std::move(place), subscription.compress(),
                                              subscription.unfiltered(), window_.start_of_newcomer(), now_);
    Subscriber& sub = *owned;
    subscribers_.push_back(std::move(owned));
    sub.entry = &index_.add(subscription, &sub);
    // The newcomer wants only what is published from now on, which the next
    // turn brings: subscribers arriving by the thousand do not each make a
    // turn of their own.
    request_turn();
}

void SubscriberGroup::on_published() {
    now_ = Clock::now();
    request_turn();
    // Woken before the turn was due, the group would be woken twice a turn,
    // by the hub and by the timer: while the stream is that busy, and turns
    // deliver, a turn that takes events does not wait for the hub, and the
    // next comes by the timer alone.
    stream_busy_ = turn_due_;
}

void SubscriberGroup::request_turn() {
    if (turn_due_) return;
    // This group's writes since its last turn began count as they are made,
    // those its sockets' room let through between turns included: a group
    // whose clients take its writes slowly turns less often.
    server_writes_.report(writes_reported_, writes_last_turn_);
    const auto interval = turn_interval(server_writes_.total());
    if (const auto next_turn = last_turn_ + interval; now_ + turn_slack(interval) < next_turn)
        return schedule_turn(next_turn);
    pump();
}

void SubscriberGroup::schedule_turn(Clock::time_point at) {
    turn_due_ = true;
    turn_timer_.expires_at(at);
    turn_timer_.async_wait([this](const boost::system::error_code& ec) { on_turn_due(ec); });
}

void SubscriberGroup::on_turn_due(const boost::system::error_code& ec) {
    if (ec) return;
    turn_due_ = false;
    now_ = Clock::now();
    pump();
}

// One turn: take what the hub holds, routing each event to those who want
// it, serve them, then forget the events nobody needs any more.
void SubscriberGroup::pump() {
    // A group that sleeps through the events it does not want would take
    // them all if it came back by the timer: it does so only while its
    // turns write.
    const bool come_back = stream_busy_ && writes_last_turn_ > 0;
    last_turn_ = now_;
    writes_last_turn_ = 0;
    const auto intake = take_events(come_back);
    serve_all();
    trim_window();
    tidy();
    server_writes_.report(writes_reported_, writes_last_turn_);
    // The hub was left unwaited for: the next turn is the timer's, and one
    // that finds nothing waits for the hub again.
    if (intake == EventWindow::Intake::drained && !turn_due_)
        schedule_turn(last_turn_ + turn_interval(server_writes_.total()));
    if (!window_.caught_up() && !pump_posted_) {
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

EventWindow::Intake SubscriberGroup::take_events(bool come_back) {
    // Half the capacity at most, so that a subscriber served every turn is
    // never a capacity behind.
    const std::size_t limit = std::min(MAX_TAKEN_PER_TURN, window_.capacity() / 2);
    const auto intake = window_.take(
        limit, [this](std::uint64_t sequence) { route(sequence); },
        [this](std::uint64_t resumes_at) { lose_events(resumes_at); }, come_back);
    if (intake == EventWindow::Intake::closed)
        for (auto& sub : subscribers_) serve_this_turn(*sub);
    return intake;
}

// Queues the event for the filtered subscribers that want it; the
// unfiltered ones find it in the window. A queue holds at most the hub's
// capacity: a subscriber that far behind has lagged, whether it reads or
// not.
void SubscriberGroup::route(std::uint64_t sequence) {
    const OutboundEvent& event = *window_.at(sequence);
    index_.route_filtered(event.keys(), [this, sequence](Subscriber* sub) {
        if (sequence < sub->start || !sub->streaming()) return;
        if (sub->outbox.queued_count() >= window_.capacity()) return lag(*sub, sequence - sub->outbox.front_queued());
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

// This thread fell behind the hub and lost events it never saw: every
// stream that was there when they came has a gap, whatever its filter, and
// lags now. The window still ends where the loss began.
void SubscriberGroup::lose_events(std::uint64_t resumes_at) {
    for (auto& owned : subscribers_) {
        Subscriber& sub = *owned;
        if (!sub.streaming()) continue;
        const std::uint64_t needed = std::max(position_of(sub), sub.start);
        if (needed < resumes_at) guarded(sub, [&] { lag(sub, resumes_at - needed); });
    }
}

void SubscriberGroup::serve_all() {
    for (Subscriber* sub : index_.unfiltered())
        if (sub->outbox.state() == Outbox::State::streaming) guarded(*sub, [&] { serve(*sub); });
    for (Subscriber* sub : routed_) {
        sub->routed = false;
        if (sub->outbox.state() == Outbox::State::streaming) guarded(*sub, [&] { serve(*sub); });
    }
    routed_.clear();
}

// A filtered subscriber with nothing queued has been given everything the
// group has routed, which is the whole window: lose_events is where a
// group that skipped events makes its subscribers lag.
std::uint64_t SubscriberGroup::position_of(const Subscriber& sub) const noexcept {
    if (sub.unfiltered) return sub.position;
    return sub.outbox.has_queued() ? sub.outbox.front_queued() : window_.end();
}

// Writes what is waiting for this subscriber, a gathered write at a time,
// until it is served to the end or its socket is full.
void SubscriberGroup::serve(Subscriber& sub) {
    while (sub.outbox.state() == Outbox::State::streaming) {
        if (const std::uint64_t floor = window_.lag_floor(), position = position_of(sub); position < floor)
            return lag(sub, floor - position);
        if (sub.failure) {
            const auto failure = std::move(sub.failure);
            return fail(sub, *failure);
        }
        Gathered gathered = gather(sub);
        if (batch_.empty()) {
            if (gathered.failure) return fail(sub, *gathered.failure);
            if (window_.hub_closed()) end(sub, EndReason::upstream_closed);
            return;
        }
        if (gathered.failure) sub.failure = std::make_unique<std::string>(std::move(*gathered.failure));
        ++writes_last_turn_;
        boost::system::error_code ec;
        after_write(sub, sub.outbox.write(batch_, sent_[sub.compress], ec), ec);
    }
}

// Fills batch_ with the frames of the events waiting for the subscriber, up
// to one write's worth, and moves it past them. Stops at an event whose
// compressed form cannot be made.
SubscriberGroup::Gathered SubscriberGroup::gather(Subscriber& sub) {
    batch_.clear();
    Gathered gathered;
    auto take = [&](std::uint64_t sequence) {
        const SharedEvent& event = window_.at(sequence);
        if (sub.compress) {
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
    if (sub.unfiltered) {
        const std::uint64_t end = window_.end();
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
        if (!take(sequence)) break;
    }
    return gathered;
}

void SubscriberGroup::after_write(Subscriber& sub, Outbox::Outcome outcome, const boost::system::error_code& ec) {
    switch (outcome) {
        case Outbox::Outcome::written: sub.since = now_; return;
        case Outbox::Outcome::blocked:
            sub.since = now_;
            list_if_blocked(sub);
            wait_writable(sub);
            return;
        case Outbox::Outcome::failed: return fail(sub, ec.message());
    }
}

// Keeps blocked_ listing exactly the subscribers whose outbox is blocked;
// called after anything that may change that, as often as it likes.
void SubscriberGroup::list_if_blocked(Subscriber& sub) {
    const bool blocked = sub.outbox.state() == Outbox::State::blocked;
    const bool listed = sub.blocked_slot != Subscriber::NOT_LISTED;
    if (blocked == listed) return;
    if (blocked) {
        sub.blocked_slot = static_cast<std::uint32_t>(blocked_.size());
        blocked_.push_back(&sub);
        return;
    }
    Subscriber* last = blocked_.back();
    blocked_[sub.blocked_slot] = last;
    last->blocked_slot = sub.blocked_slot;
    blocked_.pop_back();
    sub.blocked_slot = Subscriber::NOT_LISTED;
}

// Arms the wait a step of the ending asked for.
void SubscriberGroup::await(Subscriber& sub, Subscriber::Next next) {
    switch (next) {
        case Subscriber::Next::writable: return wait_writable(sub);
        case Subscriber::Next::readable: return wait_readable(sub);
        case Subscriber::Next::release: return release(sub);
        case Subscriber::Next::nothing: return;
    }
}

void SubscriberGroup::wait_writable(Subscriber& sub) {
    if (sub.waits & Subscriber::write_wait) return;
    sub.waits |= Subscriber::write_wait;
    arm_wait(sub, SubscriberSocket::Waitable::wait_write,
             [this, &sub](const boost::system::error_code& ec) { on_writable(sub, ec); });
}

void SubscriberGroup::wait_readable(Subscriber& sub) {
    if (sub.waits & Subscriber::read_wait) return;
    sub.waits |= Subscriber::read_wait;
    arm_wait(sub, SubscriberSocket::Waitable::wait_read,
             [this, &sub](const boost::system::error_code& ec) { on_readable(sub, ec); });
}

// A socket that cannot be registered to wait completes its wait at once,
// with the error, as a wait that failed would.
template <class Handler>
void SubscriberGroup::arm_wait(Subscriber& sub, SubscriberSocket::Waitable::wait_type type, Handler handler) {
    boost::system::error_code ec;
    if (auto* socket = sub.outbox.socket().waitable(io_, ec)) return socket->async_wait(type, std::move(handler));
    asio::post(io_, [handler = std::move(handler), ec]() mutable { handler(ec); });
}

// Runs one step of a subscriber's stream; a failure it throws (such as an
// allocation failing) ends that subscriber, not the thread.
template <class Step>
void SubscriberGroup::guarded(Subscriber& sub, Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        if (sub.streaming()) fail(sub, e.what());
        else release(sub);
    }
}

void SubscriberGroup::on_writable(Subscriber& sub, const boost::system::error_code& ec) {
    sub.waits &= ~Subscriber::write_wait;
    now_ = Clock::now();
    guarded(sub, [&] {
        if (sub.outbox.state() != Outbox::State::blocked)
            return await(sub, sub.on_writable_while_ending(ec, sent_[sub.compress], now_));
        boost::system::error_code write_ec = ec;
        const auto outcome = write_ec ? Outbox::Outcome::failed : sub.outbox.resume(sent_[sub.compress], write_ec);
        if (outcome == Outbox::Outcome::blocked) return wait_writable(sub);
        if (outcome == Outbox::Outcome::failed) return fail(sub, write_ec.message());
        list_if_blocked(sub);
        sub.since = now_;
        serve(sub);
    });
    tidy();
}

// While streaming nothing the client sends is read; once the Close frame
// is out, it is read and thrown away until the client closes.
void SubscriberGroup::on_readable(Subscriber& sub, const boost::system::error_code& ec) {
    sub.waits &= ~Subscriber::read_wait;
    now_ = Clock::now();
    guarded(sub, [&] { await(sub, sub.on_readable_while_lingering(ec)); });
    tidy();
}

// Ends the streams whose clients have gone, found without reading a byte:
// one poll(2) over the group's connections, rather than a wait outstanding
// on each of them, which would cost every subscriber memory.
//
// A client that shut its sending side has gone if it sent anything first
// (a WebSocket client leaving sends its Close frame, then its FIN). One
// that sent nothing may still be reading: it keeps its stream, and is sent
// a Ping at each look, which a closed socket answers with a reset, seen at
// once or at the next look. So is a proxy that passed on its client's FIN
// and closed once that client was gone.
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
    std::size_t probed = 0;
    for (std::size_t i = 0; i < hang_up_watch_.size(); ++i) {
        const short seen = hang_up_watch_[i].revents;
        Subscriber& sub = *watched_[i];
        if (seen & (POLLHUP | POLLERR)) {
            hung_up(sub);
        } else if (seen & POLLRDHUP) {
            if (sent_before_shutting(sub)) {
                hung_up(sub);
                continue;
            }
            if (sub.outbox.state() != Outbox::State::streaming) continue;
            guarded(sub, [&] { ping(sub); });
            hang_up_watch_[probed] = {.fd = hang_up_watch_[i].fd, .events = 0, .revents = 0};
            watched_[probed++] = &sub;
        }
    }
    if (probed == 0 || ::poll(hang_up_watch_.data(), probed, 0) <= 0) return;
    for (std::size_t i = 0; i < probed; ++i)
        if (hang_up_watch_[i].revents & (POLLHUP | POLLERR)) hung_up(*watched_[i]);
}

void SubscriberGroup::hung_up(Subscriber& sub) {
    guarded(sub, [&] {
        if (sub.streaming()) fail(sub, "connection closed by peer");
        else release(sub);  // gone while its stream was ending
    });
}

void SubscriberGroup::ping(Subscriber& sub) {
    batch_.clear();
    batch_.add(websocket::ping_frame, 0, nullptr);
    boost::system::error_code ec;
    after_write(sub, sub.outbox.write(batch_, sent_[sub.compress], ec), ec);
}

void SubscriberGroup::lag(Subscriber& sub, std::uint64_t missed) {
    if (!sub.streaming()) return;
    TW_WARN(log::target_ws, "subscriber lagged — slow client", log::uint("lag", missed));
    end(sub, EndReason::lagged);
}

void SubscriberGroup::fail(Subscriber& sub, std::string_view message) {
    if (!sub.streaming()) return;
    TW_DEBUG(log::target_ws, "subscriber send failed, closing", log::text("err", message));
    end(sub, EndReason::send_error);
}

// Leaves the stream for good: the subscriber leaves the index and takes no
// more events, and its connection begins to end. The Close frame is given
// timings_.close_timeout; then the connection lingers until the client
// closes, at most timings_.linger.
void SubscriberGroup::end(Subscriber& sub, EndReason reason) {
    if (!sub.streaming()) return;
    if (sub.entry) {
        // Out of the index in tidy(), as this may run while it is walked.
        leaving_.push_back(&sub);
        removals_ = true;
    }
    const auto next = sub.end(reason, now_);
    list_if_blocked(sub);
    await(sub, next);
}

void SubscriberGroup::release(Subscriber& sub) {
    const bool was_streaming = sub.streaming();
    if (!sub.release()) return;
    if (was_streaming && sub.entry) leaving_.push_back(&sub);
    list_if_blocked(sub);
    removals_ = true;
}

// Blocked subscribers behind the floor have lagged; ended now, they stop
// holding events the others no longer need.
void SubscriberGroup::lag_blocked_behind_floor() {
    const std::uint64_t floor = window_.lag_floor();
    // From the back: ending one moves the last into its place.
    for (std::size_t i = blocked_.size(); i-- > 0;) {
        Subscriber& sub = *blocked_[i];
        if (const std::uint64_t position = position_of(sub); position < floor)
            guarded(sub, [&] { lag(sub, floor - position); });
    }
}

// Forgets the events before the first one still needed.
void SubscriberGroup::trim_window() {
    lag_blocked_behind_floor();
    std::uint64_t keep_from = window_.end();
    for (const Subscriber* sub : index_.unfiltered())
        if (sub->streaming()) keep_from = std::min(keep_from, sub->position);
    for (const Subscriber* sub : blocked_) keep_from = std::min(keep_from, position_of(*sub));
    window_.trim(keep_from);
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
        if (!sub->entry) continue;
        index_.remove(*sub->entry, sub);
        sub->entry = nullptr;
        wake_interest_stale_ = true;
    }
    leaving_.clear();
    for (std::size_t i = subscribers_.size(); i-- > 0;) {
        Subscriber& sub = *subscribers_[i];
        if (!sub.closed()) continue;
        if (sub.waits != 0) {
            removals_ = true;  // again once its waits are back
            continue;
        }
        memory_return_.note_departure();
        if (i + 1 != subscribers_.size()) subscribers_[i] = std::move(subscribers_.back());
        subscribers_.pop_back();
    }
    if (subscribers_.empty()) window_.close();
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
    if (wake_interest_stale_) {
        wake_interest_stale_ = false;
        wake_interest_.rebuild([this](WakeInterest& fresh) { index_.mark_filed_keys(fresh); });
    }
    memory_return_.at_quiet_moment(subscribers_.empty());
    schedule_sweep();
}

void SubscriberGroup::sweep(Subscriber& sub) {
    switch (sub.overdue(now_, timings_)) {
        case Subscriber::Overdue::write: return fail(sub, make_error_code(boost::beast::error::timeout).message());
        case Subscriber::Overdue::ending: return release(sub);
        case Subscriber::Overdue::keepalive: return ping(sub);
        case Subscriber::Overdue::nothing: return;
    }
}

SubscriberGroups::SubscriberGroups(WorkerPool& pool, const Timings& timings, const EventTap& hub) : pool_(pool) {
    for (std::size_t i = 0; i < pool.size(); ++i)
        groups_.push_back({std::make_unique<SubscriberGroup>(pool.at(i), timings, hub, server_writes_),
                           std::make_unique<BatchedPost>(pool.at(i))});
}

SubscriberGroups::Turn SubscriberGroups::next() noexcept {
    const Member& member = groups_[pool_.next_worker()];
    return {*member.group, *member.handover};
}

}  // namespace tidewhirl
