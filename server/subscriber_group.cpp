#include "server/subscriber_group.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include "server/logging.hpp"
#include "server/metrics.hpp"
#include "server/websocket_frame.hpp"

namespace tidewhirl {

namespace asio = boost::asio;

namespace {

// How often the group looks at write and close deadlines and idle streams.
constexpr std::chrono::seconds DEADLINE_TICK{1};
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

}  // namespace

SharedFilter FilterInterner::intern(FilterSet set) {
    std::size_t key = set.size();
    for (const auto& entry : set) key += std::hash<std::string_view>{}(entry);  // independent of order
    auto& same_key = sets_[key];
    for (const auto& known : same_key)
        if (*known == set) return known;
    same_key.push_back(std::make_shared<const FilterSet>(std::move(set)));
    return same_key.back();
}

void FilterInterner::forget_unused() {
    for (auto it = sets_.begin(); it != sets_.end();) {
        std::erase_if(it->second, [](const SharedFilter& known) { return known.use_count() == 1; });
        it = it->second.empty() ? sets_.erase(it) : std::next(it);
    }
}

// Frames accepted by a subscriber's write but not yet all taken by its
// socket. It owns the events whose bytes it points into.
struct SubscriberGroup::PendingWrite {
    std::vector<SharedEvent> events;
    std::vector<asio::const_buffer> buffers;  // what is left to write
    std::uint64_t frames = 0;                 // counted once all is written
    std::uint64_t payload_bytes = 0;
};

struct SubscriberGroup::Subscriber {
    enum class State : std::uint8_t {
        ready,       // nothing in flight
        writing,     // waiting for room in the socket
        cancelling,  // ending: waiting for the cancelled write wait
        closing,     // writing the Close frame
        released,    // gone; removed at the end of the turn
    };

    Subscriber(SubscriberSocket s, SharedFilter collections, SharedFilter dids, bool compress_,
               std::uint64_t position, Clock::time_point now)
        : socket(std::move(s)),
          wanted_collections(std::move(collections)),
          wanted_dids(std::move(dids)),
          next(position),
          since(now),
          compress(compress_) {}

    SubscriberSocket socket;
    SharedFilter wanted_collections;
    SharedFilter wanted_dids;
    std::unique_ptr<PendingWrite> pending;
    std::uint64_t next;       // hub sequence number of the next event to look at
    Clock::time_point since;  // last completed write; start of a wait while writing or closing
    std::string_view reason;  // set when the stream ends
    State state = State::ready;
    bool compress;
};

SubscriberGroup::SubscriberGroup(asio::io_context& io) : io_(io), tick_(io) { schedule_tick(); }

SubscriberGroup::~SubscriberGroup() = default;

void SubscriberGroup::add(SubscriberSocket socket, SubscriberStart start) {
    if (!hub_) {
        hub_.reset(new EventReceiver(start.state->hub_sender.subscribe(io_.get_executor())));
        ++hub_generation_;
        hub_capacity_ = start.state->hub_sender.capacity();
        hub_waiting_ = hub_closed_ = false;
        window_.clear();
        window_base_ = hub_->position();
    }
    // Positioned after the newest published event, which the group may not
    // have taken yet.
    const std::uint64_t position = std::max(start.state->hub_sender.next_sequence(), window_end());
    start.state.reset();
    now_ = Clock::now();
    auto collections = filters_.intern(std::move(start.wanted_collections));
    auto dids = filters_.intern(std::move(start.wanted_dids));
    subscribers_.push_back(std::make_unique<Subscriber>(std::move(socket), std::move(collections), std::move(dids),
                                                        start.compress, position, now_));
    pump();
}

void SubscriberGroup::on_published(std::uint64_t generation, const boost::system::error_code& ec) {
    if (generation != hub_generation_) return;  // a receiver released since
    hub_waiting_ = false;
    if (ec) return;
    now_ = Clock::now();
    pump();
}

// One turn: take what the hub holds, serve every subscriber that is not
// waiting for its socket, then forget the events nobody needs any more.
void SubscriberGroup::pump() {
    pull();
    std::uint64_t keep_from = window_end();
    for (std::size_t i = 0; i < subscribers_.size(); ++i) {
        Subscriber& sub = *subscribers_[i];
        if (sub.state == Subscriber::State::ready) serve(sub);
        keep_from = still_needed_from(sub, keep_from);
    }
    trim_window(keep_from);
    finish_turn();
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
    for (std::size_t taken = 0; taken < MAX_PULL;) {
        pulled_.clear();
        EventHubT::Received r = hub_->try_receive_many_or_park(pulled_, MAX_PULL - taken);
        switch (r.status) {
        case ReceiveStatus::value:
            taken += pulled_.size();
            for (auto& event : pulled_) window_.push_back(std::move(event));
            continue;
        case ReceiveStatus::lagged:
            // This thread fell more than the hub's capacity behind: the
            // subscribers still before the gap have lost events.
            window_.clear();
            window_base_ = hub_->position();
            continue;
        case ReceiveStatus::closed:
            hub_closed_ = true;
            return;
        case ReceiveStatus::empty:
            wait_for_hub();
            return;
        }
    }
    pulled_.clear();
}

void SubscriberGroup::wait_for_hub() {
    hub_waiting_ = true;
    hub_->async_wait_notified(
        [this, generation = hub_generation_](const boost::system::error_code& ec) { on_published(generation, ec); });
}

std::uint64_t SubscriberGroup::lag_floor() const noexcept {
    const std::uint64_t end = window_end();
    return std::max(window_base_, end > hub_capacity_ ? end - hub_capacity_ : 0);
}

// Writes what the window holds for this subscriber, a gathered write at a
// time, until it is served to the end or its socket is full.
void SubscriberGroup::serve(Subscriber& sub) {
    for (;;) {
        if (const std::uint64_t floor = lag_floor(); sub.next < floor) {
            TW_WARN(log::target_ws, "subscriber lagged — slow client", log::uint("lag", floor - sub.next));
            return end(sub, "lagged");
        }
        if (sub.next >= window_end()) {
            if (hub_closed_) end(sub, "upstream_closed");
            return;
        }
        Gathered gathered = gather(sub);
        if (!batch_events_.empty() && !write(sub, batch_events_.size(), gathered.payload_bytes, nullptr))
            return;  // waiting for room, or failed
        if (gathered.failure) return fail(sub, *gathered.failure);
    }
}

// Puts in buffers_ (and batch_events_) the frames of the events the
// subscriber wants from its position on, up to one write's worth, and moves
// its position past them. Stops at an event whose compressed form cannot be
// made.
SubscriberGroup::Gathered SubscriberGroup::gather(Subscriber& sub) {
    buffers_.clear();
    batch_events_.clear();
    Gathered gathered;
    std::size_t frame_bytes = 0;
    const std::uint64_t end_position = window_end();
    for (; sub.next < end_position && batch_events_.size() < MAX_BATCH_EVENTS && frame_bytes < MAX_BATCH_BYTES;
         ++sub.next) {
        const SharedEvent& event = window_[sub.next - window_base_];
        if (!event_matches(event->event(), *sub.wanted_collections, *sub.wanted_dids)) continue;
        std::string_view frame;
        if (sub.compress) {
            const auto& binary = event->binary_frame();
            if (!binary.frame) {
                gathered.failure = binary.frame.error().message;
                ++sub.next;
                break;
            }
            frame = *binary.frame;
            gathered.payload_bytes += binary.payload_size;
        } else {
            frame = event->text_frame();
            gathered.payload_bytes += event->json().size();
        }
        buffers_.emplace_back(frame.data(), frame.size());
        batch_events_.push_back(&event);
        frame_bytes += frame.size();
    }
    return gathered;
}

// Writes buffers_, the frames of a batch. When the socket takes only part,
// the rest waits in sub.pending with the events it points into: those of
// batch_events_, or of `resumed` when it is a pending write taken up again.
// True when all was written; frames are counted then.
bool SubscriberGroup::write(Subscriber& sub, std::uint64_t frames, std::uint64_t payload_bytes,
                            std::unique_ptr<PendingWrite> resumed) {
    boost::system::error_code ec;
    // One frame, the usual case while a subscriber keeps up, goes by send(2),
    // which costs the kernel less than sendmsg(2).
    std::size_t written = buffers_.size() == 1 ? sub.socket.write_some(buffers_.front(), ec)
                                               : sub.socket.write_some(buffers_, ec);
    if (ec == asio::error::would_block) {
        ec.clear();
        written = 0;
    }
    if (ec) {
        fail(sub, ec.message());
        return false;
    }
    if (written == asio::buffer_size(buffers_)) {
        Sent& sent = sent_[sub.compress];
        sent.events += frames;
        sent.bytes += payload_bytes;
        sub.since = now_;
        return true;
    }

    auto pending = resumed ? std::move(resumed) : std::make_unique<PendingWrite>();
    if (pending->events.empty()) {
        pending->events.reserve(batch_events_.size());
        for (const SharedEvent* event : batch_events_) pending->events.push_back(*event);
    }
    pending->frames = frames;
    pending->payload_bytes = payload_bytes;
    pending->buffers.clear();
    for (const auto& b : buffers_) {
        if (written >= b.size()) {
            written -= b.size();
            continue;
        }
        pending->buffers.push_back(b + written);
        written = 0;
    }
    sub.pending = std::move(pending);
    sub.state = Subscriber::State::writing;
    sub.since = now_;
    wait_writable(sub);
    return false;
}

void SubscriberGroup::wait_writable(Subscriber& sub) {
    sub.socket.async_wait(SubscriberSocket::wait_write,
                          [this, &sub](const boost::system::error_code& ec) { on_writable(sub, ec); });
}

void SubscriberGroup::on_writable(Subscriber& sub, const boost::system::error_code& ec) {
    now_ = Clock::now();
    switch (sub.state) {
    case Subscriber::State::writing: {
        if (ec) {
            fail(sub, ec.message());
            break;
        }
        auto pending = std::move(sub.pending);
        buffers_.swap(pending->buffers);
        batch_events_.clear();
        sub.state = Subscriber::State::ready;
        const auto frames = pending->frames;
        const auto payload_bytes = pending->payload_bytes;
        if (write(sub, frames, payload_bytes, std::move(pending))) serve(sub);
        break;
    }
    case Subscriber::State::cancelling:
        sub.pending.reset();
        start_close(sub);
        break;
    case Subscriber::State::closing: {
        if (ec) {
            release(sub);
            break;
        }
        boost::system::error_code write_ec;
        auto& rest = sub.pending->buffers.front();
        const std::size_t written = sub.socket.write_some(asio::buffer(rest), write_ec);
        rest += written;
        if (rest.size() == 0 || (write_ec && write_ec != asio::error::would_block)) release(sub);
        else wait_writable(sub);
        break;
    }
    case Subscriber::State::ready:
    case Subscriber::State::released:
        break;
    }
    // The window and the list of subscribers are tidied by the next turn or
    // tick, which look at every subscriber anyway.
    flush_counters();
}

void SubscriberGroup::fail(Subscriber& sub, std::string_view message) {
    TW_DEBUG(log::target_ws, "subscriber send failed, closing", log::text("err", message));
    end(sub, "send_error");
}

// Leaves the stream for good; a write still waiting for room is cancelled
// first.
void SubscriberGroup::end(Subscriber& sub, std::string_view reason) {
    sub.reason = reason;
    if (sub.state == Subscriber::State::writing) {
        sub.state = Subscriber::State::cancelling;
        boost::system::error_code ignored;
        sub.socket.cancel(ignored);
        return;
    }
    sub.pending.reset();
    start_close(sub);
}

// The Close frame, with an empty payload; its outcome is not reported, and
// it is given CLOSE_TIMEOUT.
void SubscriberGroup::start_close(Subscriber& sub) {
    sub.state = Subscriber::State::closing;
    sub.since = now_;
    boost::system::error_code ec;
    const std::size_t written = sub.socket.write_some(asio::buffer(websocket::close_frame), ec);
    if (written == websocket::close_frame.size() || (ec && ec != asio::error::would_block)) return release(sub);
    sub.pending = std::make_unique<PendingWrite>();
    sub.pending->buffers.push_back(asio::buffer(websocket::close_frame) + written);
    wait_writable(sub);
}

void SubscriberGroup::release(Subscriber& sub) {
    boost::system::error_code ignored;
    sub.socket.shutdown(SubscriberSocket::shutdown_both, ignored);
    sub.socket.close(ignored);
    sub.pending.reset();
    sub.state = Subscriber::State::released;
    removals_ = true;

    metrics::subscribers_connected().sub(1);
    metrics::subscriber_dropouts_total().with_label(sub.reason).add();
    TW_INFO(log::target_ws, "subscriber disconnected", log::str("reason", sub.reason));
}

// The first window position still needed, given this subscriber and what
// the others before it need: a stream that is ending needs nothing more.
std::uint64_t SubscriberGroup::still_needed_from(const Subscriber& sub, std::uint64_t others) noexcept {
    const bool streaming = sub.state == Subscriber::State::ready || sub.state == Subscriber::State::writing;
    return streaming ? std::min(others, sub.next) : others;
}

// Forgets the events before `keep_from`, which the turn that calls it found
// by looking at every subscriber, and never keeps more than the hub's
// capacity behind the newest.
void SubscriberGroup::trim_window(std::uint64_t keep_from) {
    keep_from = std::max(keep_from, lag_floor());
    while (window_base_ < keep_from && !window_.empty()) {
        window_.pop_front();
        ++window_base_;
    }
}

// Adds the sends counted since the last call to the shared counters.
void SubscriberGroup::flush_counters() {
    for (bool compressed : {false, true}) {
        Sent& sent = sent_[compressed];
        if (sent.events == 0) continue;
        const SendCounters& counters = send_counters(compressed);
        counters.events.add(sent.events);
        counters.bytes.add(sent.bytes);
        sent = {};
    }
}

// Counts the turn's sends and drops the released subscribers; the last one
// out releases the hub receiver.
void SubscriberGroup::finish_turn() {
    flush_counters();
    if (!removals_) return;
    removals_ = false;
    std::erase_if(subscribers_, [](const auto& sub) { return sub->state == Subscriber::State::released; });
    filters_.forget_unused();
    if (subscribers_.empty() && hub_) {
        hub_.reset();
        ++hub_generation_;
        window_.clear();
        hub_waiting_ = false;
    }
}

void SubscriberGroup::schedule_tick() {
    tick_.expires_after(DEADLINE_TICK);
    tick_.async_wait([this](const boost::system::error_code& ec) { on_tick(ec); });
}

// Ends writes that took more than SEND_TIMEOUT, gives up Close frames after
// CLOSE_TIMEOUT, and pings streams that wrote nothing for KEEPALIVE_IDLE, so
// that a vanished or stalled client frees its place.
void SubscriberGroup::on_tick(const boost::system::error_code& ec) {
    if (ec) return;
    now_ = Clock::now();
    std::uint64_t keep_from = window_end();
    for (std::size_t i = 0; i < subscribers_.size(); ++i) {
        Subscriber& sub = *subscribers_[i];
        const auto waited = now_ - sub.since;
        switch (sub.state) {
        case Subscriber::State::writing:
            if (waited >= SEND_TIMEOUT) fail(sub, make_error_code(boost::beast::error::timeout).message());
            break;
        case Subscriber::State::closing:
            if (waited >= CLOSE_TIMEOUT) {
                boost::system::error_code ignored;
                sub.socket.cancel(ignored);
            }
            break;
        case Subscriber::State::ready:
            if (waited >= KEEPALIVE_IDLE) {
                buffers_.assign(1, asio::buffer(websocket::ping_frame));
                batch_events_.clear();
                write(sub, 0, 0, nullptr);
            }
            break;
        case Subscriber::State::cancelling:
        case Subscriber::State::released:
            break;
        }
        keep_from = still_needed_from(sub, keep_from);
    }
    trim_window(keep_from);
    finish_turn();
    schedule_tick();
}

SubscriberGroups::SubscriberGroups(WorkerPool& pool) {
    for (std::size_t i = 0; i < pool.size(); ++i) groups_.push_back(std::make_unique<SubscriberGroup>(pool.at(i)));
}

SubscriberGroup& SubscriberGroups::next() noexcept {
    return *groups_[next_.fetch_add(1, std::memory_order_relaxed) % groups_.size()];
}

}  // namespace tidewhirl
