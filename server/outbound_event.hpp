#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/event.hpp"

namespace tidewhirl {

// One decoded event together with its wire forms, computed at most once and
// shared read-only by every subscriber: the JSON text framed as a WebSocket
// text message, and (when a compressing subscriber first needs it) the zstd
// frame framed as a binary message.
class OutboundEvent {
public:
    explicit OutboundEvent(Event event);

    const Event& event() const noexcept { return event_; }

    // The whole text frame, and the JSON payload inside it.
    std::string_view text_frame() const noexcept { return text_frame_; }
    std::string_view json() const noexcept { return std::string_view(text_frame_).substr(json_offset_); }

    struct BinaryFrame {
        Result<std::string> frame;  // header and compressed payload
        std::size_t payload_size = 0;
    };
    // Compresses on first use; every later caller gets the same bytes.
    const BinaryFrame& binary_frame() const;

private:
    Event event_;
    std::string text_frame_;
    std::size_t json_offset_ = 0;
    mutable std::once_flag compressed_once_;
    mutable BinaryFrame binary_;
};

using SharedEvent = std::shared_ptr<const OutboundEvent>;

}  // namespace tidewhirl
