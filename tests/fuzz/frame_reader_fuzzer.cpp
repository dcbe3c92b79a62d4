// SPDX-License-Identifier: Apache-2.0
// BufferedFrameReader over an in-memory stream that hands out the fuzz input
// in chunks whose sizes come from the input itself. Each outcome is compared
// with a plain model of the framing rules, the stream position is checked
// after every frame (never more than one buffer ahead), and no single
// allocation made while reading may exceed MAX_FRAME_BYTES plus a string's
// terminator.
//
// Input layout: byte 0 holds the number of chunk-size bytes in its low four
// bits and, in bit 7, whether the stream ends with a connection reset rather
// than end of file; then the chunk sizes (each byte + 1, used in turn; none
// means every read gets all it asks for); the rest is the stream.

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/frame_reader.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace tidewhirl;
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Largest single allocation seen while `watching` is set. Sanitizer malloc
// hooks are process-wide, hence the two atomics.
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest_allocation{0};

void on_malloc(const volatile void*, std::size_t size) {
    if (!watching.load(std::memory_order_relaxed)) return;
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}
void on_free(const volatile void*) {}

// An AsyncReadStream over a byte string: each read gets at most the next
// chunk size, completes through the executor like a socket read, and the
// end of the data reads as `end` (eof or a reset).
class ChunkedStream {
public:
    using executor_type = asio::io_context::executor_type;

    ChunkedStream(executor_type executor, std::string_view data, std::vector<std::size_t> chunks, error_code end)
        : executor_(executor), data_(data), chunks_(std::move(chunks)), end_(end) {}

    executor_type get_executor() { return executor_; }
    std::size_t position() const { return position_; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& target) {
                error_code ec;
                std::size_t n = 0;
                if (asio::buffer_size(target) == 0) {
                } else if (position_ == data_.size()) {
                    ec = end_;
                } else {
                    n = asio::buffer_copy(target, asio::buffer(data_.substr(position_, next_chunk())));
                    position_ += n;
                }
                auto executor = asio::get_associated_executor(handler, executor_);
                asio::post(executor, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
            },
            token, buffers);
    }

private:
    std::size_t next_chunk() {
        if (chunks_.empty()) return std::string_view::npos;
        return chunks_[next_++ % chunks_.size()];
    }

    executor_type executor_;
    std::string_view data_;
    std::vector<std::size_t> chunks_;
    error_code end_;
    std::size_t position_ = 0;
    std::size_t next_ = 0;
};

// What the reader must give, frame by frame, for the whole stream.
struct Expected {
    std::vector<std::string_view> bodies;
    std::string last;          // "eof" or "error:<message>"
    std::size_t position = 0;  // stream position after the last outcome
};

Expected model(std::string_view stream, error_code end) {
    const std::string end_error = "error:" + end.message();
    Expected expected;
    std::size_t at = 0;
    for (;;) {
        if (stream.size() - at < 4) {
            expected.last = end ? end_error : "eof";
            expected.position = stream.size();
            return expected;
        }
        const auto byte = [&](std::size_t k) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(stream[at + k]));
        };
        const std::uint32_t length = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
        at += 4;
        if (length > MAX_FRAME_BYTES) {
            expected.last = fmt::format("error:frame {} bytes exceeds MAX_FRAME_BYTES={}", length, MAX_FRAME_BYTES);
            expected.position = at;
            return expected;
        }
        if (stream.size() - at < length) {
            expected.last = end ? end_error : "error:early eof";
            expected.position = stream.size();
            return expected;
        }
        expected.bodies.push_back(stream.substr(at, length));
        at += length;
    }
}

struct Observed {
    std::vector<std::string> bodies;
    std::vector<std::size_t> positions;  // stream position after each body
    std::string last;
    std::size_t position = 0;
};

asio::awaitable<void> read_all(ChunkedStream& stream, Observed& observed) {
    BufferedFrameReader reader(stream);
    for (;;) {
        FrameOutcome outcome = co_await reader.read();
        if (auto* body = std::get_if<FrameBody>(&outcome)) {
            observed.bodies.push_back(std::move(body->bytes));
            observed.positions.push_back(stream.position());
            continue;
        }
        observed.last = std::holds_alternative<EndOfStream>(outcome) ? std::string("eof")
                                                                     : "error:" + std::get<Error>(outcome).message;
        observed.position = stream.position();
        co_return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input = fuzz::as_text(data, size);
    const std::size_t chunk_count = std::min<std::size_t>(data[0] & 0x0F, size - 1);
    const error_code end = (data[0] & 0x80) != 0 ? error_code(asio::error::connection_reset)
                                                 : error_code(asio::error::eof);
    std::vector<std::size_t> chunks;
    for (std::size_t k = 0; k < chunk_count; ++k) chunks.push_back(std::size_t{data[1 + k]} + 1);
    const std::string_view stream_bytes = input.substr(1 + chunk_count);

    const Expected expected = model(stream_bytes, end == asio::error::eof ? error_code{} : end);

    Observed observed;
    {
        asio::io_context io;
        ChunkedStream stream(io.get_executor(), stream_bytes, std::move(chunks), end);
        std::exception_ptr failure;
        largest_allocation.store(0);
        watching.store(true);
        asio::co_spawn(io, read_all(stream, observed), [&failure](std::exception_ptr e) { failure = e; });
        io.run();
        watching.store(false);
        if (failure) fuzz::fail("the frame reader threw");
    }

    // std::string asks for one byte more than its length.
    const std::size_t limit = std::size_t{MAX_FRAME_BYTES} + 1;
    if (largest_allocation.load() > limit)
        fuzz::fail("allocation above MAX_FRAME_BYTES", std::to_string(largest_allocation.load()));

    fuzz::check(observed.bodies.size() == expected.bodies.size(), "number of bodies differs",
                std::to_string(observed.bodies.size()), std::to_string(expected.bodies.size()));
    // The reader may hold up to one buffer of what follows a frame.
    const auto within_one_buffer = [](std::size_t position, std::size_t at_least) {
        return position >= at_least && position - at_least <= BufferedFrameReader<ChunkedStream>::CHUNK;
    };
    std::size_t consumed = 0;
    for (std::size_t k = 0; k < expected.bodies.size(); ++k) {
        fuzz::check(observed.bodies[k] == expected.bodies[k], "body differs from the stream's bytes");
        consumed += 4 + expected.bodies[k].size();
        fuzz::check(within_one_buffer(observed.positions[k], consumed), "read more than one buffer past a frame",
                    std::to_string(observed.positions[k]), std::to_string(consumed));
    }
    fuzz::check(observed.last == expected.last, "final outcome differs", observed.last, expected.last);
    fuzz::check(within_one_buffer(observed.position, expected.position),
                "stream position after the final outcome is not within one buffer of the model's",
                std::to_string(observed.position), std::to_string(expected.position));
    return 0;
}
