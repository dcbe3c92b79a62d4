// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"

namespace tidewhirl {

inline constexpr std::uint32_t MAX_FRAME_BYTES = 4 * 1024 * 1024;

struct FrameBody {
    std::string bytes;
};
struct EndOfStream {};

// A frame, the clean end of the stream between frames, or the error that
// ends the stream ("early eof" inside a frame).
using FrameOutcome = std::variant<FrameBody, EndOfStream, Error>;

// The length announced by a frame header, little-endian.
std::uint32_t frame_length(const std::array<unsigned char, 4>& header) noexcept;

// The refusal of a length above MAX_FRAME_BYTES, or nothing when it fits.
std::optional<Error> check_frame_length(std::uint32_t length);

// Takes frames (4-byte little-endian length, then the body) off the stream
// through a buffer of its own, so that a burst of small frames costs one read,
// and whether the whole next frame has already arrived is answered from
// memory. The length is checked before the body is allocated; a frame larger
// than the buffer is read straight into its body. There is no time limit.
template <class AsyncReadStream>
class BufferedFrameReader {
public:
    static constexpr std::size_t CHUNK = 64 * 1024;

    explicit BufferedFrameReader(AsyncReadStream& stream) : stream_(stream), buffer_(CHUNK) {}

    // Whether read() can complete without waiting for the stream.
    bool frame_ready() const noexcept {
        if (buffered() < 4) return false;
        const std::uint32_t length = buffered_length();
        return length > MAX_FRAME_BYTES || buffered() - 4 >= length;
    }

    boost::asio::awaitable<FrameOutcome> read() {
        namespace asio = boost::asio;
        boost::system::error_code ec;
        while (buffered() < 4) {
            if (!co_await fill(ec))
                co_return ec == asio::error::eof ? FrameOutcome{EndOfStream{}} : Error(ec.message());
        }
        const std::uint32_t length = buffered_length();
        if (auto refusal = check_frame_length(length)) co_return std::move(*refusal);
        begin_ += 4;

        FrameBody body;
        if (buffered() < length && length > buffer_.size()) {
            // Too large for the buffer: what is here, then the rest in place.
            body.bytes.resize(length);
            const std::size_t have = buffered();
            std::copy_n(buffer_.data() + begin_, have, body.bytes.data());
            begin_ = end_ = 0;
            co_await asio::async_read(stream_, asio::buffer(body.bytes.data() + have, length - have),
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::eof) co_return Error("early eof");
            if (ec) co_return Error(ec.message());
            co_return body;
        }
        while (buffered() < length) {
            if (!co_await fill(ec)) co_return Error(ec == asio::error::eof ? std::string("early eof") : ec.message());
        }
        body.bytes.assign(buffer_.data() + begin_, length);
        begin_ += length;
        co_return body;
    }

private:
    std::size_t buffered() const noexcept { return end_ - begin_; }
    std::uint32_t buffered_length() const noexcept {
        std::array<unsigned char, 4> header{};
        std::copy_n(buffer_.data() + begin_, 4, header.data());
        return frame_length(header);
    }

    // Reads what the stream has, at least one byte; false on error or end.
    boost::asio::awaitable<bool> fill(boost::system::error_code& ec) {
        namespace asio = boost::asio;
        if (begin_ > 0) {
            std::copy(buffer_.data() + begin_, buffer_.data() + end_, buffer_.data());
            end_ -= begin_;
            begin_ = 0;
        }
        const std::size_t n = co_await stream_.async_read_some(
            asio::buffer(buffer_.data() + end_, buffer_.size() - end_), asio::redirect_error(asio::use_awaitable, ec));
        end_ += n;
        co_return !ec;
    }

    AsyncReadStream& stream_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
    std::size_t end_ = 0;
};

}  // namespace tidewhirl
