// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "core/wake_interest.hpp"

// A bounded broadcast of immutable values with one ring of slots shared by
// every receiver. Publishing never waits: a receiver that falls behind the
// oldest value still held loses what it missed and is told how many. Values
// are held up to the capacity in number and up to a budget in bytes,
// whichever is reached first. Only receivers that are parked waiting get
// woken, each through a one-slot notification channel of its own.
//
// Where the hub knows its values' keys (KeysOf), a receiver may say which
// it wants to be woken for (a WakeInterest): parked, it sleeps through the
// values it does not want, and is woken for the first it wants, or once it
// is a quarter of the capacity or of the byte budget behind, or once the
// bytes alive pass half the budget, or when it holds the publisher's pacing
// back, so that it takes what it skipped long before it could lose any.
namespace tidewhirl {

inline constexpr std::size_t HUB_MIN_CAPACITY = 1024;

// max(requested, 1024) rounded up to a power of two.
constexpr std::size_t hub_capacity(std::uint64_t requested) noexcept {
    return std::bit_ceil(static_cast<std::size_t>(std::max<std::uint64_t>(requested, HUB_MIN_CAPACITY)));
}

enum class ReceiveStatus { value, empty, lagged, closed };

// The bytes a value keeps alive while the hub holds it; values of no size by
// default.
struct NoBytes {
    template <class T>
    std::size_t operator()(const T&) const noexcept {
        return 0;
    }
};

// Values with no keys: every parked receiver is woken for every value.
struct NoWakeKeys {};

template <class T, class SizeOf = NoBytes, class KeysOf = NoWakeKeys>
class EventHub {
    struct Waiter;
    struct State;
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

public:
    class Receiver;
    class Tap;

    struct Received {
        ReceiveStatus status = ReceiveStatus::empty;
        std::uint64_t missed = 0;  // for ReceiveStatus::lagged
        std::uint64_t oldest = 0;  // sequence number of the oldest value the hub still holds
    };

    // A sending end. Copies share the hub; the hub closes for its receivers
    // when the last sender is gone.
    class Sender {
    public:
        Sender(std::uint64_t requested_capacity, std::size_t max_bytes, const boost::asio::any_io_executor& executor,
               SizeOf size_of = {})
            : state_(
                  std::make_shared<State>(hub_capacity(requested_capacity), max_bytes, executor, std::move(size_of))) {}
        Sender(const Sender& other) : state_(other.state_) { add_sender(); }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(const Sender& other) {
            Sender copy(other);
            std::swap(state_, copy.state_);
            return *this;
        }
        Sender& operator=(Sender&& other) noexcept {
            Sender moved(std::move(other));
            std::swap(state_, moved.state_);
            return *this;
        }
        ~Sender() { release(); }

        // Stores the value for every current receiver without waking anyone
        // yet: a publisher stores a burst, then calls wake_waiting, so that
        // each waiting receiver wakes once for the burst. With no receiver
        // the value is dropped.
        void publish_quietly(T value) { state_->publish(std::move(value)); }

        // Wakes every parked receiver.
        void wake_waiting() const { state_->wake_waiting(); }

        // A receiver positioned after the newest published value; it is
        // woken through `executor`, for what `interest` wants if it is
        // given (it must outlive the receiver).
        Receiver subscribe(const boost::asio::any_io_executor& executor, const WakeInterest* interest = nullptr) const {
            return Receiver(state_, executor, interest);
        }

        // A way for the receiving side to subscribe that does not keep the
        // hub open: it closes when its last Sender goes.
        Tap tap() const { return Tap(state_); }

        std::size_t capacity() const noexcept { return state_->capacity(); }
        const SizeOf& measure() const noexcept { return state_->size_of; }
        std::size_t receiver_count() const { return state_->receiver_count(); }

        // Sequence number the next published value will get: a receiver
        // created now starts there.
        std::uint64_t next_sequence() const { return state_->next_sequence(); }

        // Pacing: true when some receiver has more than `limit` values, or
        // more than half the byte budget, left to take; the pace signal is
        // then armed, and async_wait_room completes once every receiver is
        // back within both (or has gone). A stale signal can wake a waiter
        // early, so check again. Receivers left behind do not count.
        bool ahead_by_more_than(std::uint64_t limit) const { return state_->arm_pace(limit); }

        // Stops pacing for the receivers now past the mark of the last
        // ahead_by_more_than, until each is back within it: one that takes
        // nothing no longer holds the publisher back, and the others still
        // do.
        void leave_behind() const { state_->leave_behind(); }
        template <class Handler>
        auto async_wait_room(Handler&& handler) const {
            return state_->pace.async_receive(std::forward<Handler>(handler));
        }

    private:
        void add_sender() {
            if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
        }
        void release() {
            if (state_ && state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->close();
        }
        std::shared_ptr<State> state_;
    };

    class Tap {
    public:
        Receiver subscribe(const boost::asio::any_io_executor& executor, const WakeInterest* interest = nullptr) const {
            return Receiver(state_, executor, interest);
        }
        std::size_t capacity() const noexcept { return state_->capacity(); }
        std::uint64_t next_sequence() const { return state_->next_sequence(); }

    private:
        friend class Sender;
        explicit Tap(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) = delete;  // the hub's lists point at it
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver() { state_->detach(*this); }

        // Appends up to `max` waiting values to `out` under one lock; the
        // status is value when any were taken. On empty the receiver parks,
        // so that the next wake_waiting wakes async_wait_notified.
        Received try_receive_many_or_park(std::vector<T>& out, std::size_t max) {
            return state_->take(*this, out, max, true);
        }
        // The same without parking: on empty nothing will wake the receiver.
        Received try_receive_many(std::vector<T>& out, std::size_t max) { return state_->take(*this, out, max, false); }

        // Completes when woken after parking; the handler gets an
        // error_code, operation_aborted if the receiver goes first.
        template <class Handler>
        void async_wait_notified(Handler&& handler) {
            waiter_.channel.async_receive(std::forward<Handler>(handler));
        }

        // Sequence number of the next value this receiver takes; values are
        // numbered from 0 in publishing order. For the owner's thread only.
        std::uint64_t position() const noexcept { return next_; }

    private:
        friend class Sender;
        friend class Tap;
        friend struct State;
        Receiver(std::shared_ptr<State> state, const boost::asio::any_io_executor& executor,
                 const WakeInterest* interest)
            : state_(std::move(state)), waiter_(executor, *this, interest) {
            state_->attach(*this);
        }

        std::shared_ptr<State> state_;
        std::uint64_t next_ = 0;    // sequence number of the next value to take
        bool left_behind_ = false;  // not paced for; see Sender::leave_behind
        Receiver* prev_ = nullptr;  // every receiver of the hub, for pacing
        Receiver* next_receiver_ = nullptr;
        Waiter waiter_;
    };

private:
    struct Waiter {
        Waiter(const boost::asio::any_io_executor& executor, Receiver& receiver, const WakeInterest* wanted_keys)
            : channel(executor, 1), owner(receiver), interest(wanted_keys) {}
        Channel channel;
        Receiver& owner;
        const WakeInterest* interest;  // null: woken for every value
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
        bool parked = false;
        bool wanted = false;  // parked, and something it wants came since
    };
    static constexpr bool KNOWS_KEYS = !std::is_same_v<KeysOf, NoWakeKeys>;

    struct State {
        State(std::size_t cap, std::size_t bytes_budget, const boost::asio::any_io_executor& executor, SizeOf measure)
            : slots(cap), published_before(cap), mask(cap - 1), max_bytes(bytes_budget), size_of(std::move(measure)),
              pace(executor, 1) {}

        std::size_t capacity() const noexcept { return slots.size(); }

        std::size_t receiver_count() const {
            std::lock_guard lock(mutex);
            return receivers;
        }

        std::uint64_t next_sequence() const {
            std::lock_guard lock(mutex);
            return tail;
        }

        void attach(Receiver& rx) {
            std::lock_guard lock(mutex);
            rx.next_ = tail;
            rx.next_receiver_ = receiver_head;
            if (receiver_head) receiver_head->prev_ = &rx;
            receiver_head = &rx;
            ++receivers;
        }

        void detach(Receiver& rx) {
            std::lock_guard lock(mutex);
            if (rx.prev_) rx.prev_->next_receiver_ = rx.next_receiver_;
            else receiver_head = rx.next_receiver_;
            if (rx.next_receiver_) rx.next_receiver_->prev_ = rx.prev_;
            unpark(rx.waiter_);
            if (--receivers == 0) {
                // Nobody can read the stored values any more: release them.
                while (head < tail) drop_oldest();
            }
            signal_pace_if_within();
        }

        void publish(T value) {
            std::lock_guard lock(mutex);
            if (receivers == 0) return;
            if (tail - head == slots.size()) drop_oldest();
            const std::size_t size = size_of(value);
            bytes += size;
            published_before[tail & mask] = published_bytes;
            published_bytes += size;
            slots[tail & mask] = std::move(value);
            if constexpr (KNOWS_KEYS) note_wanted(slots[tail & mask]);
            ++tail;
            // Past the byte budget the oldest go, the newest always stays.
            while (over_budget() && tail - head > 1) drop_oldest();
        }

        void note_wanted(const T& value) {
            std::optional<WakeKeys> keys;
            for (Waiter* w = parked_head; w; w = w->next) {
                if (w->wanted) continue;
                if (!keys) keys = keys_of(value);
                w->wanted = w->interest->wants(*keys);
            }
        }

        // The bytes of the values held, or, where the measure knows it, of
        // every value alive: those the receivers still hold count too.
        std::size_t held_bytes() const {
            if constexpr (requires { size_of.held_in_all(); }) return size_of.held_in_all();
            else return bytes;
        }
        bool over_budget() const { return held_bytes() > max_bytes; }

        void drop_oldest() {
            T& oldest = slots[head & mask];
            bytes -= size_of(oldest);
            oldest = T{};
            ++head;
        }

        // Wakes the parked receivers with something to take that they want,
        // or that must take what they skipped.
        void wake_waiting() {
            std::lock_guard lock(mutex);
            // Past half the budget in all the oldest may soon go, whoever
            // holds the bytes: then every receiver with something to take
            // takes what it slept through at once.
            const bool crowded = held_bytes() > max_bytes / 2;
            for (Waiter* w = parked_head; w;) {
                Waiter* next = w->next;
                if (closed || w->wanted || far_behind(w->owner, crowded)) wake(*w);
                w = next;
            }
        }

        void wake(Waiter& w) {
            unpark(w);
            w.channel.try_send(boost::system::error_code{});
        }

        // Already past what the hub holds, or with something to take while
        // `crowded`, or a quarter of the capacity or of the byte budget behind.
        bool far_behind(const Receiver& rx, bool crowded) const {
            if (rx.next_ < head) return true;
            if (rx.next_ == tail) return false;
            return crowded || tail - rx.next_ >= slots.size() / 4 ||
                   published_bytes - published_before[rx.next_ & mask] >= max_bytes / 4;
        }

        void close() {
            {
                std::lock_guard lock(mutex);
                closed = true;
            }
            wake_waiting();
        }

        // Hands up to `max` waiting values to `out`, or reports the lag, the
        // close or (parking the receiver) that nothing is waiting.
        Received take(Receiver& rx, std::vector<T>& out, std::size_t max, bool park_if_empty) {
            std::lock_guard lock(mutex);
            Received r;
            if (rx.next_ < head) {
                r.status = ReceiveStatus::lagged;
                r.missed = head - rx.next_;
                rx.next_ = head;
            } else if (rx.next_ < tail) {
                r.status = ReceiveStatus::value;
                const std::uint64_t end = rx.next_ + std::min<std::uint64_t>(tail - rx.next_, max);
                for (; rx.next_ < end; ++rx.next_) out.push_back(slots[rx.next_ & mask]);
                if (rx.left_behind_ && within_mark(rx)) rx.left_behind_ = false;
                signal_pace_if_within();
            } else if (closed) {
                r.status = ReceiveStatus::closed;
            } else if (park_if_empty) {
                park(rx.waiter_);
            }
            r.oldest = head;
            return r;
        }

        bool arm_pace(std::uint64_t limit) {
            std::lock_guard lock(mutex);
            pace_limit = limit;
            if (all_within_mark()) return false;
            pace_armed = true;
            // One that sleeps through what it does not want must not hold the
            // publisher back for it.
            for (Waiter* w = parked_head; w;) {
                Waiter* next = w->next;
                if (!w->owner.left_behind_ && !within_mark(w->owner)) wake(*w);
                w = next;
            }
            return true;
        }

        void leave_behind() {
            std::lock_guard lock(mutex);
            for (Receiver* rx = receiver_head; rx; rx = rx->next_receiver_)
                if (!within_mark(*rx)) rx->left_behind_ = true;
            signal_pace_if_within();
        }

        // With the mutex held, as the rest below.
        bool within_mark(const Receiver& rx) const {
            const std::uint64_t from = std::max(rx.next_, head);
            if (from == tail) return true;
            const std::size_t backlog_bytes = published_bytes - published_before[from & mask];
            return tail - from <= pace_limit && backlog_bytes <= max_bytes / 2;
        }

        bool all_within_mark() const {
            for (const Receiver* rx = receiver_head; rx; rx = rx->next_receiver_)
                if (!rx->left_behind_ && !within_mark(*rx)) return false;
            return true;
        }

        void signal_pace_if_within() {
            if (!pace_armed || !all_within_mark()) return;
            pace_armed = false;
            pace.try_send(boost::system::error_code{});
        }

        // Waiting list: intrusive, so parking and waking never allocate.
        void park(Waiter& w) {
            if (w.parked) return;
            w.parked = true;
            w.wanted = !KNOWS_KEYS || !w.interest;
            w.prev = nullptr;
            w.next = parked_head;
            if (parked_head) parked_head->prev = &w;
            parked_head = &w;
        }

        void unpark(Waiter& w) {
            if (!w.parked) return;
            if (w.prev) w.prev->next = w.next;
            else parked_head = w.next;
            if (w.next) w.next->prev = w.prev;
            w.parked = false;
            w.prev = w.next = nullptr;
        }

        mutable std::mutex mutex;
        std::vector<T> slots;
        std::vector<std::size_t> published_before;  // published_bytes when each slot's value came
        const std::size_t mask;
        const std::size_t max_bytes;
        [[no_unique_address]] SizeOf size_of;
        [[no_unique_address]] KeysOf keys_of;
        std::uint64_t head = 0;           // sequence number of the oldest value held
        std::uint64_t tail = 0;           // sequence number of the next value published
        std::size_t bytes = 0;            // held by the values from head to tail
        std::size_t published_bytes = 0;  // by every value ever published (wraps harmlessly)
        std::size_t receivers = 0;
        bool closed = false;
        bool pace_armed = false;
        std::uint64_t pace_limit = 0;
        Channel pace;
        Waiter* parked_head = nullptr;
        Receiver* receiver_head = nullptr;
        std::atomic<std::size_t> senders{1};
    };
};

}  // namespace tidewhirl
