// SPDX-License-Identifier: Apache-2.0
#include "server/event/outbound_event.hpp"

#include "core/event_encoder.hpp"
#include "server/wire/compression.hpp"
#include "server/wire/websocket_frame.hpp"

namespace tidewhirl {

namespace {

// Room kept before the JSON for the largest frame header, so that the
// header is written in place once the JSON's length is known.
constexpr std::size_t HEADER_ROOM = 10;

}  // namespace

OutboundEvent::OutboundEvent(const Event& event, std::shared_ptr<EventLedger> ledger) : ledger_(std::move(ledger)) {
    const RoutingKeys keys = routing_keys(event);
    // Reserves the exact total, so the two appends need at most one allocation.
    keys_text_.reserve(keys.did.text.size() + (keys.collection ? keys.collection->text.size() : 0));
    keys_text_.append(keys.did.text);
    if (keys.collection) keys_text_.append(keys.collection->text);
    // Views are taken only after the last append, since growing the string could move its bytes.
    // With a 32-byte account, did covers bytes 0 to 31 and the collection starts at 32; the hashes
    // are carried over, not recomputed.
    const std::string_view stored = keys_text_;
    keys_ = {.kind = keys.kind, .did = {stored.substr(0, keys.did.text.size()), keys.did.hash}, .collection = {}};
    if (keys.collection) keys_.collection = HashedKey{stored.substr(keys.did.text.size()), keys.collection->hash};

    frame_.reserve(HEADER_ROOM + 512);
    frame_.resize(HEADER_ROOM);
    encode_event_to(event, frame_);
    const std::size_t json_size = frame_.size() - HEADER_ROOM;
    std::string header;
    websocket::append_frame_header(header, websocket::Opcode::text, json_size);
    json_offset_ = HEADER_ROOM;
    // The header is right-aligned against the JSON: a 4-byte header gives offset 6, fills bytes 6
    // to 9 and leaves the JSON at 10. Equal lengths in the replace mean nothing shifts.
    frame_offset_ = HEADER_ROOM - header.size();
    frame_.replace(frame_offset_, header.size(), header);
    // A large event's string grew by doubling: give the spare half back.
    if (frame_.capacity() > frame_.size() + frame_.size() / 4) frame_.shrink_to_fit();
    if (ledger_) {
        // Measured after any shrink, so the charge matches the capacity kept.
        charged_ = held_bytes();
        ledger_->charge(charged_);
    }
}

OutboundEvent::~OutboundEvent() {
    // charged_ also includes the compressed frame if one was made, so the refund equals all
    // charges.
    if (ledger_) ledger_->refund(charged_);
}

const OutboundEvent::BinaryFrame& OutboundEvent::binary_frame() const {
    // Concurrent first callers wait here for a single compression. A failure is kept as well:
    // later callers get the same error without a retry.
    std::call_once(compressed_once_, [this] {
        auto compressed = compress_event(json());
        if (!compressed) {
            binary_.frame = std::unexpected(compressed.error());
            return;
        }
        binary_.payload_size = compressed->size();
        binary_.frame = websocket::make_frame(websocket::Opcode::binary, *compressed);
        if (ledger_) {
            ledger_->charge(binary_.frame->capacity());
            charged_ += binary_.frame->capacity();
        }
    });
    return binary_;
}

}  // namespace tidewhirl
