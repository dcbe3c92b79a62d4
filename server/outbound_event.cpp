/*
 * Builds the text frame in the constructor and the compressed frame on the first binary_frame
 * call, whose outcome, a compression error included, is kept for later callers without a retry.
 */
#include "server/outbound_event.hpp"

#include "core/event_encoder.hpp"
#include "server/compression.hpp"
#include "server/websocket_frame.hpp"

namespace tidewhirl {

OutboundEvent::OutboundEvent(Event event) : event_(std::move(event)) {
    std::string json;
    json.reserve(512);
    encode_event_to(event_, json);
    // The header size is computed from the finished JSON's length; json() later skips that many
    // bytes to reach the payload.
    json_offset_ = websocket::frame_header_size(json.size());
    text_frame_.reserve(json_offset_ + json.size());
    websocket::append_frame_header(text_frame_, websocket::Opcode::text, json.size());
    text_frame_.append(json);
}

const OutboundEvent::BinaryFrame& OutboundEvent::binary_frame() const {
    std::call_once(compressed_once_, [this] {
        auto compressed = compress_event(json());
        if (!compressed) {
            binary_.frame = std::unexpected(compressed.error());
            return;
        }
        binary_.payload_size = compressed->size();
        binary_.frame = websocket::make_frame(websocket::Opcode::binary, *compressed);
    });
    return binary_;
}

}  // namespace tidewhirl
