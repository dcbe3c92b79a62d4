// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/event/hub.hpp"

namespace tidewhirl {

// One group's slice of the event hub: the events from base() to end(), taken
// from the hub in sequence and shared with the other groups, kept for as
// long as one of the group's subscribers still needs them. Knows nothing of
// sockets; the group says what to keep.
//
// The window holds a hub receiver only while it is open (the group has
// subscribers), so that an idle group holds nothing back in the hub.
class EventWindow {
public:
    // `on_published` runs when the hub, found empty by take(), has more
    // that `interest` wants (everything if it is null; it must outlive the
    // window).
    EventWindow(boost::asio::io_context& io, EventTap hub, std::function<void()> on_published,
                const WakeInterest* interest = nullptr);

    // Opens the window at the next event the hub publishes; does nothing if
    // it is open.
    void open();
    // Lets go of the hub and of every event.
    void close() noexcept;
    bool is_open() const noexcept { return receiver_ != nullptr; }

    // What take() stopped at: more to take, the hub empty and waited for,
    // the hub empty and left to the caller to come back to, or closed.
    enum class Intake { more, waiting, drained, closed };

    // Takes what the hub holds, up to `limit` events. `on_event(sequence)`
    // runs for each as it enters the window. When the group fell behind the
    // hub and lost events, `on_loss(resumes_at)` runs while the window still
    // ends where the loss began, then the window starts again at
    // `resumes_at`. Once the hub is empty, waits for it to publish; or, with
    // `come_back` and events taken by this call, does not (drained): the
    // caller takes again at a time of its choosing, which a busy stream's
    // next event would otherwise wake it for first.
    template <class OnEvent, class OnLoss>
    Intake take(std::size_t limit, OnEvent&& on_event, OnLoss&& on_loss, bool come_back = false);

    // Whether the window has taken all it could for now: the hub is empty or
    // closed, or the window is not open.
    bool caught_up() const noexcept { return !receiver_ || waiting_ || drained_ || closed_; }
    bool hub_closed() const noexcept { return closed_; }

    std::uint64_t base() const noexcept { return base_; }
    std::uint64_t end() const noexcept { return base_ + events_.size(); }
    const SharedEvent& at(std::uint64_t sequence) const noexcept { return events_[sequence - base_]; }
    std::size_t capacity() const noexcept { return capacity_; }

    // The first event a subscriber joining now is given: the one after the
    // newest published, which the window may not have taken yet.
    std::uint64_t start_of_newcomer() const noexcept;

    // Below this position a subscriber has lost events: they are out of the
    // window, out of the hub, or more than the capacity behind the newest.
    std::uint64_t lag_floor() const noexcept;

    // Forgets the events before `keep_from`, and never keeps more than the
    // capacity behind the newest.
    void trim(std::uint64_t keep_from) noexcept;

private:
    void wait_for_publish();
    void on_notified(std::uint64_t generation, const boost::system::error_code& ec);

    boost::asio::io_context& io_;
    EventTap hub_;
    std::function<void()> on_published_;
    const WakeInterest* interest_;
    std::unique_ptr<EventReceiver> receiver_;
    std::uint64_t generation_ = 0;  // of the receiver, so that a stale wake-up is told apart
    std::size_t capacity_ = 0;
    std::uint64_t hub_oldest_ = 0;  // below it the hub has let events go
    bool waiting_ = false;
    bool drained_ = false;  // the last take() found the hub empty and did not wait
    bool closed_ = false;

    std::deque<SharedEvent> events_;  // from base_ on
    std::uint64_t base_ = 0;
    std::vector<SharedEvent> taken_;  // scratch of take()
};

template <class OnEvent, class OnLoss>
EventWindow::Intake EventWindow::take(std::size_t limit, OnEvent&& on_event, OnLoss&& on_loss, bool come_back) {
    if (!receiver_ || waiting_) return Intake::waiting;
    drained_ = false;
    for (std::size_t taken = 0; taken < limit;) {
        taken_.clear();
        const bool park = !come_back || taken == 0;
        const SharedEventHub::Received r = park ? receiver_->try_receive_many_or_park(taken_, limit - taken)
                                                : receiver_->try_receive_many(taken_, limit - taken);
        hub_oldest_ = r.oldest;
        switch (r.status) {
            case ReceiveStatus::value:
                taken += taken_.size();
                for (auto& event : taken_) {
                    events_.push_back(std::move(event));
                    on_event(end() - 1);
                }
                continue;
            case ReceiveStatus::lagged: {
                const std::uint64_t resumes_at = receiver_->position();
                on_loss(resumes_at);
                events_.clear();
                base_ = resumes_at;
                continue;
            }
            case ReceiveStatus::closed: closed_ = true; return Intake::closed;
            case ReceiveStatus::empty:
                if (!park) {
                    drained_ = true;
                    return Intake::drained;
                }
                wait_for_publish();
                return Intake::waiting;
        }
    }
    taken_.clear();
    return Intake::more;
}

}  // namespace tidewhirl
