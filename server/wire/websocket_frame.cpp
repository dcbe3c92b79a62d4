// SPDX-License-Identifier: Apache-2.0
#include "server/wire/websocket_frame.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

namespace tidewhirl::websocket {

namespace {

// Header bytes of one final frame with this payload size.
std::size_t frame_header_size(std::size_t payload_size) noexcept {
    // Must choose the same three ranges as append_frame_header, since make_frame reserves by this
    // figure: 125 gives 2, 126 gives 4, 65535 gives 4, 65536 gives 10.
    if (payload_size < 126) return 2;
    if (payload_size <= 0xFFFF) return 4;
    return 10;
}

}  // namespace

void append_frame_header(std::string& out, Opcode opcode, std::size_t payload_size) {
    out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));  // FIN set
    if (payload_size < 126) {
        // A length below 126 also leaves the top bit of this byte, the mask flag, clear.
        out.push_back(static_cast<char>(payload_size));
    } else if (payload_size <= 0xFFFF) {
        // 126 announces a 16-bit length, high byte first: a payload of 300 bytes gives 126, 0x01,
        // 0x2C.
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(payload_size >> 8));
        out.push_back(static_cast<char>(payload_size & 0xFF));
    } else {
        // 127 announces a 64-bit length, most significant byte first. Widening before the shift
        // keeps a shift by 56 defined even where size_t has 32 bits.
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(payload_size) >> shift) & 0xFF));
    }
}

std::string make_frame(Opcode opcode, std::string_view payload) {
    std::string frame;
    frame.reserve(frame_header_size(payload.size()) + payload.size());
    append_frame_header(frame, opcode, payload.size());
    frame.append(payload);
    return frame;
}

// Hashes the key followed directly by the fixed GUID with SHA-1, then encodes the 20-byte digest
// as 28 base64 characters.
std::string accept_key(std::string_view client_key) {
    // The key's form is not checked, so it is hashed whatever its length.
    namespace detail = boost::beast::detail;
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    detail::sha1_context ctx;
    detail::init(ctx);
    detail::update(ctx, client_key.data(), client_key.size());
    detail::update(ctx, guid.data(), guid.size());
    char digest[detail::sha1_context::digest_size];
    detail::finish(ctx, digest);
    std::string accept(detail::base64::encoded_size(sizeof(digest)), '\0');
    // encode writes into the presized string and returns the count written, which becomes the
    // final length.
    accept.resize(detail::base64::encode(accept.data(), digest, sizeof(digest)));
    return accept;
}

}  // namespace tidewhirl::websocket
