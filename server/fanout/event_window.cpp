// SPDX-License-Identifier: Apache-2.0
#include "server/fanout/event_window.hpp"

#include <algorithm>
#include <utility>

namespace tidewhirl {

EventWindow::EventWindow(boost::asio::io_context& io, EventTap hub, std::function<void()> on_published,
                         const WakeInterest* interest)
    : io_(io), hub_(std::move(hub)), on_published_(std::move(on_published)), interest_(interest),
      capacity_(hub_.capacity()) {}

void EventWindow::open() {
    if (receiver_) return;
    // Guaranteed elision: a receiver is not movable.
    receiver_.reset(new EventReceiver(hub_.subscribe(io_.get_executor(), interest_)));
    ++generation_;
    waiting_ = drained_ = closed_ = false;
    events_.clear();
    base_ = hub_oldest_ = receiver_->position();
}

void EventWindow::close() noexcept {
    if (!receiver_) return;
    receiver_.reset();
    ++generation_;
    events_.clear();
    waiting_ = drained_ = false;
}

void EventWindow::wait_for_publish() {
    waiting_ = true;
    receiver_->async_wait_notified(
        [this, generation = generation_](const boost::system::error_code& ec) { on_notified(generation, ec); });
}

void EventWindow::on_notified(std::uint64_t generation, const boost::system::error_code& ec) {
    if (generation != generation_) return;  // a receiver let go of since
    // Cleared before the callback, because take() returns at once while it is set.
    waiting_ = false;
    if (!ec) on_published_();
}

std::uint64_t EventWindow::start_of_newcomer() const noexcept { return std::max(hub_.next_sequence(), end()); }

std::uint64_t EventWindow::lag_floor() const noexcept {
    const std::uint64_t newest_end = end();
    // With base_ 100, hub_oldest_ 90, end 1300 and capacity 1000, the floor is 300; the comparison
    // stops the unsigned subtraction from wrapping.
    return std::max({base_, hub_oldest_, newest_end > capacity_ ? newest_end - capacity_ : 0});
}

void EventWindow::trim(std::uint64_t keep_from) noexcept {
    keep_from = std::max(keep_from, lag_floor());
    // Dropping an event raises base_ by one, so end() stays put.
    while (base_ < keep_from && !events_.empty()) {
        events_.pop_front();
        ++base_;
    }
}

}  // namespace tidewhirl
