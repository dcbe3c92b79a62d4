#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

// A bounded broadcast of immutable values with one ring of slots shared by
// every receiver. Publishing never waits: a receiver that falls more than the
// capacity behind loses the oldest values and is told how many it missed.
// Only receivers that are parked waiting get woken, each through a one-slot
// notification channel of its own.
namespace tidewhirl {

inline constexpr std::size_t HUB_MIN_CAPACITY = 1024;

// max(requested, 1024) rounded up to a power of two.
constexpr std::size_t hub_capacity(std::uint64_t requested) noexcept {
    return std::bit_ceil(static_cast<std::size_t>(std::max<std::uint64_t>(requested, HUB_MIN_CAPACITY)));
}

enum class ReceiveStatus { value, empty, lagged, closed };

template <class T>
class EventHub {
    struct Waiter;
    struct State;

public:
    class Receiver;

    struct Received {
        ReceiveStatus status = ReceiveStatus::empty;
        T value{};
        std::uint64_t missed = 0;  // for ReceiveStatus::lagged
    };

    // A sending end. Copies share the hub; the hub closes for its receivers
    // when the last sender is gone.
    class Sender {
    public:
        explicit Sender(std::uint64_t requested_capacity)
            : state_(std::make_shared<State>(hub_capacity(requested_capacity))) {}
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

        // Stores the value for every current receiver and wakes the waiting
        // ones. With no receiver the value is dropped.
        void publish(T value) { state_->publish(std::move(value), true); }

        // Stores the value without waking anyone yet: a publisher that knows
        // more values follow at once stores them all, then calls
        // wake_waiting, so each waiting receiver wakes once for the burst.
        void publish_quietly(T value) { state_->publish(std::move(value), false); }

        // Wakes every waiting receiver without publishing; they find nothing
        // new and may use the occasion (idle keep-alives).
        void wake_waiting() const { state_->wake_waiting(); }

        // A receiver positioned after the newest published value.
        Receiver subscribe(const boost::asio::any_io_executor& executor) const {
            return Receiver(state_, executor);
        }

        std::size_t capacity() const noexcept { return state_->capacity(); }
        std::size_t receiver_count() const { return state_->receiver_count(); }

        // Sequence number the next published value will get: a receiver
        // created now starts there.
        std::uint64_t next_sequence() const { return state_->next_sequence(); }

        // How many values the furthest-behind receiver has yet to take
        // (at most the capacity, lost values aside); 0 with no receiver.
        std::uint64_t largest_backlog() const { return state_->largest_backlog(); }

    private:
        void add_sender() {
            if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
        }
        void release() {
            if (state_ && state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->close();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) = delete;  // the hub's waiting list points at it
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver() { state_->detach(*this); }

        // The next value, a lag or closed notice, or empty without waiting.
        Received try_receive() { return state_->try_receive(*this, false); }

        // The next outcome; suspends until there is one.
        boost::asio::awaitable<Received> receive() {
            for (;;) {
                Received r = state_->try_receive(*this, true);
                if (r.status != ReceiveStatus::empty) co_return r;
                co_await wait_notified();
            }
        }

        // Parks until woken by a publish, a wake_waiting call or the close.
        // try_receive_or_park must have returned empty just before.
        boost::asio::awaitable<void> wait_notified() {
            boost::system::error_code ec;
            co_await waiter_.channel.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }

        // Like try_receive, but on empty registers as waiting so that the
        // next publish wakes wait_notified.
        Received try_receive_or_park() { return state_->try_receive(*this, true); }

        // Appends up to `max` waiting values to `out` under one lock; the
        // status is value when any were taken. On empty the receiver parks,
        // as with try_receive_or_park.
        Received try_receive_many_or_park(std::vector<T>& out, std::size_t max) {
            return state_->try_receive_many(*this, out, max);
        }

        // Callback form of wait_notified: the handler gets an error_code,
        // operation_aborted if the receiver goes first.
        template <class Handler>
        void async_wait_notified(Handler&& handler) {
            waiter_.channel.async_receive(std::forward<Handler>(handler));
        }

        // Sequence number of the next value this receiver takes; values are
        // numbered from 0 in publishing order. For the owner's thread only.
        std::uint64_t position() const noexcept { return next_; }

        // How many values are published but not yet taken by this receiver.
        std::uint64_t backlog() const { return state_->backlog(*this); }

    private:
        friend class Sender;
        friend struct State;
        Receiver(std::shared_ptr<State> state, const boost::asio::any_io_executor& executor)
            : state_(std::move(state)), waiter_(executor) {
            state_->attach(*this);
        }

        std::shared_ptr<State> state_;
        std::uint64_t next_ = 0;  // sequence number of the next value to take
        Receiver* prev_ = nullptr;  // every receiver of the hub, for largest_backlog
        Receiver* next_receiver_ = nullptr;
        Waiter waiter_;
    };

private:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
        Channel channel;
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
        bool parked = false;
    };

    struct State {
        explicit State(std::size_t cap) : slots(cap), mask(cap - 1) {}

        std::size_t capacity() const noexcept { return slots.size(); }

        std::size_t receiver_count() const {
            std::lock_guard lock(mutex);
            return receivers;
        }

        std::uint64_t next_sequence() const {
            std::lock_guard lock(mutex);
            return tail;
        }

        std::uint64_t largest_backlog() const {
            std::lock_guard lock(mutex);
            std::uint64_t largest = 0;
            for (const Receiver* rx = receiver_head; rx; rx = rx->next_receiver_)
                largest = std::max(largest, std::min<std::uint64_t>(tail - rx->next_, slots.size()));
            return largest;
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
                std::fill(slots.begin(), slots.end(), T{});
            }
        }

        void publish(T value, bool wake) {
            std::lock_guard lock(mutex);
            if (receivers == 0) return;
            slots[tail & mask] = std::move(value);
            ++tail;
            if (wake) wake_parked();
        }

        void wake_waiting() {
            std::lock_guard lock(mutex);
            wake_parked();
        }

        void close() {
            std::lock_guard lock(mutex);
            closed = true;
            wake_parked();
        }

        std::uint64_t backlog(const Receiver& rx) const {
            std::lock_guard lock(mutex);
            return tail - rx.next_;
        }

        Received try_receive(Receiver& rx, bool park_if_empty) {
            T value{};
            Received r = take(rx, 1, park_if_empty, [&value](const T& v) { value = v; });
            r.value = std::move(value);
            return r;
        }

        Received try_receive_many(Receiver& rx, std::vector<T>& out, std::size_t max) {
            return take(rx, max, true, [&out](const T& v) { out.push_back(v); });
        }

        // Hands up to `max` waiting values to `sink`, or reports the lag, the
        // close or (parking the receiver if asked) that nothing is waiting.
        template <class Sink>
        Received take(Receiver& rx, std::size_t max, bool park_if_empty, Sink&& sink) {
            std::lock_guard lock(mutex);
            Received r;
            const std::uint64_t behind = tail - rx.next_;
            if (behind > slots.size()) {
                r.status = ReceiveStatus::lagged;
                r.missed = behind - slots.size();
                rx.next_ = tail - slots.size();
            } else if (behind > 0) {
                r.status = ReceiveStatus::value;
                const std::uint64_t end = rx.next_ + std::min<std::uint64_t>(behind, max);
                for (; rx.next_ < end; ++rx.next_) sink(slots[rx.next_ & mask]);
            } else if (closed) {
                r.status = ReceiveStatus::closed;
            } else if (park_if_empty) {
                park(rx.waiter_);
            }
            return r;
        }

        // Waiting list: intrusive, so parking and waking never allocate.
        void park(Waiter& w) {
            if (w.parked) return;
            w.parked = true;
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

        // Called with the mutex held, so a receiver cannot go away meanwhile.
        void wake_parked() {
            Waiter* w = parked_head;
            parked_head = nullptr;
            while (w) {
                Waiter* next = w->next;
                w->parked = false;
                w->prev = w->next = nullptr;
                w->channel.try_send(boost::system::error_code{});
                w = next;
            }
        }

        mutable std::mutex mutex;
        std::vector<T> slots;
        const std::size_t mask;
        std::uint64_t tail = 0;  // sequence number of the next value published
        std::size_t receivers = 0;
        bool closed = false;
        Waiter* parked_head = nullptr;
        Receiver* receiver_head = nullptr;
        std::atomic<std::size_t> senders{1};
    };
};

}  // namespace tidewhirl
