// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Server-to-client WebSocket frames are unmasked, so one framed message can be
// written as-is to every connection.
namespace tidewhirl::websocket {

enum class Opcode : std::uint8_t { text = 0x1, binary = 0x2, close = 0x8, ping = 0x9 };

// Appends the header of one final (unfragmented) frame with this payload size.
void append_frame_header(std::string& out, Opcode opcode, std::size_t payload_size);

// Header and payload in one buffer.
std::string make_frame(Opcode opcode, std::string_view payload);

// A Close frame with an empty payload, and a Ping with none.
inline constexpr std::string_view close_frame{"\x88\x00", 2};
inline constexpr std::string_view ping_frame{"\x89\x00", 2};

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view client_key);

}  // namespace tidewhirl::websocket
