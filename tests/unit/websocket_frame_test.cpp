// SPDX-License-Identifier: Apache-2.0
#include "server/wire/websocket_frame.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tidewhirl {
namespace {

// Checks frame headers on both sides of the length limits; expected strings carry explicit sizes
// because they contain NUL bytes.
TEST(WebSocketFrame, HeadersUseTheShortestLengthForm) {
    EXPECT_EQ(websocket::make_frame(websocket::Opcode::text, "hi"), std::string("\x81\x02hi", 4));
    // 126 no longer fits the short form, so 7e announces a two-byte length, high byte first.
    const std::string mid(126, 'x');
    EXPECT_EQ(websocket::make_frame(websocket::Opcode::binary, mid).substr(0, 4), std::string("\x82\x7e\x00\x7e", 4));
    // 70000 is 0x11170, too big for two bytes, so 7f announces eight.
    const std::string big(70000, 'x');
    EXPECT_EQ(websocket::make_frame(websocket::Opcode::text, big).substr(0, 10),
              std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
}

}  // namespace
}  // namespace tidewhirl
