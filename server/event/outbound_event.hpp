// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/event.hpp"
#include "server/event/routing_keys.hpp"

namespace tidewhirl {

// The bytes held by every event alive, wherever it is held: in the hub, in a
// group's window, in the unsent frames of a blocked subscriber; compressed
// copies included. Shared by the events and the hub, whose byte budget it is
// measured against.
class EventLedger {
public:
    void charge(std::size_t bytes) noexcept { held_.fetch_add(bytes, std::memory_order_relaxed); }
    void refund(std::size_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }
    std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> held_{0};
};

// One event as the subscribers get it, made once and shared read-only by
// every subscriber: its routing keys, hashed once, and its wire forms (the
// JSON text framed as a WebSocket text message and, when a compressing
// subscriber first needs it, the zstd frame framed as a binary message).
// The decoded event itself is not kept.
class OutboundEvent {
public:
    // Charges what it holds to `ledger`, if any, until it is destroyed.
    explicit OutboundEvent(const Event& event, std::shared_ptr<EventLedger> ledger = nullptr);
    OutboundEvent(const OutboundEvent&) = delete;
    OutboundEvent& operator=(const OutboundEvent&) = delete;
    ~OutboundEvent();

    const RoutingKeys& keys() const noexcept { return keys_; }

    // The whole text frame, and the JSON payload inside it.
    std::string_view text_frame() const noexcept { return std::string_view(frame_).substr(frame_offset_); }
    std::string_view json() const noexcept { return std::string_view(frame_).substr(json_offset_); }

    struct BinaryFrame {
        Result<std::string> frame;  // header and compressed payload
        std::size_t payload_size = 0;
    };
    // Compresses on first use; every later caller gets the same bytes.
    const BinaryFrame& binary_frame() const;

    // What this event keeps allocated, the compressed form aside.
    std::size_t held_bytes() const noexcept { return sizeof(*this) + frame_.capacity() + keys_text_.capacity(); }

private:
    std::shared_ptr<EventLedger> ledger_;
    mutable std::size_t charged_ = 0;  // to the ledger, compressed form included
    std::string keys_text_;            // the account, then the collection
    RoutingKeys keys_;                 // points into keys_text_
    std::string frame_;                // spare room, then the text frame from frame_offset_
    std::size_t frame_offset_ = 0;
    std::size_t json_offset_ = 0;
    mutable std::once_flag compressed_once_;
    mutable BinaryFrame binary_;
};

using SharedEvent = std::shared_ptr<const OutboundEvent>;

// The hub's measure of an event, and of all events alive: the hub keeps the
// ledger's total within its byte budget.
struct EventBytes {
    std::shared_ptr<EventLedger> ledger = std::make_shared<EventLedger>();

    std::size_t operator()(const SharedEvent& event) const noexcept { return event ? event->held_bytes() : 0; }
    std::size_t held_in_all() const noexcept { return ledger->held(); }
};

}  // namespace tidewhirl
