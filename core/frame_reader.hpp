#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tidewhirl {

inline constexpr std::uint32_t MAX_FRAME_BYTES = 4 * 1024 * 1024;

struct FrameBody {
    std::string bytes;
};
struct EndOfStream {};
struct FrameError {
    std::string message;
};

using FrameOutcome = std::variant<FrameBody, EndOfStream, FrameError>;

// The length announced by a frame header, little-endian.
std::uint32_t frame_length(const std::array<unsigned char, 4>& header) noexcept;

// The refusal of a length above MAX_FRAME_BYTES, or nothing when it fits.
std::optional<FrameError> check_frame_length(std::uint32_t length);

// Takes exactly one frame (4-byte little-endian length, then the body) off
// the stream. Reads nothing past the frame (no read-ahead buffer), checks the
// length before allocating, and has no time limit.
template <class AsyncReadStream>
boost::asio::awaitable<FrameOutcome> read_frame(AsyncReadStream& stream) {
    namespace asio = boost::asio;
    std::array<unsigned char, 4> header{};
    boost::system::error_code ec;
    co_await asio::async_read(stream, asio::buffer(header),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return EndOfStream{};
    if (ec) co_return FrameError{ec.message()};

    const std::uint32_t length = frame_length(header);
    if (auto refusal = check_frame_length(length)) co_return std::move(*refusal);

    FrameBody body;
    body.bytes.resize(length);
    if (length != 0) {
        co_await asio::async_read(stream, asio::buffer(body.bytes),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) co_return FrameError{"early eof"};
        if (ec) co_return FrameError{ec.message()};
    }
    co_return body;
}

}  // namespace tidewhirl
