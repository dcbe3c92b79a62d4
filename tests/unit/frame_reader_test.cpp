// SPDX-License-Identifier: Apache-2.0
#include "core/frame_reader.hpp"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

namespace tidewhirl {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// Builds the four bytes by shift and mask rather than copying the integer, so the order is the
// same on a host of either endianness: 16 becomes 10 00 00 00 in hex.
std::string le32(std::uint32_t n) {
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}
std::string frame(const std::string& body) { return le32(static_cast<std::uint32_t>(body.size())) + body; }

// Every outcome until the end or an error.
asio::awaitable<void> collect(Socket& reader, std::vector<std::string>& outcomes) {
    // One reader serves the whole stream, since a single read may bring in bytes of later frames,
    // and those stay in its buffer for the next call.
    BufferedFrameReader buffered(reader);
    for (;;) {
        FrameOutcome outcome = co_await buffered.read();
        if (auto* body = std::get_if<FrameBody>(&outcome)) {
            outcomes.push_back("body:" + body->bytes);
            continue;
        }
        if (std::holds_alternative<EndOfStream>(outcome)) outcomes.push_back("eof");
        else outcomes.push_back("error:" + std::get<Error>(outcome).message);
        co_return;
    }
}

// Writes the chunks one write() each from another thread, then closes, and
// returns every outcome the reader gave until the end or an error, rendered
// as "body:<bytes>", "eof" or "error:<message>".
std::vector<std::string> read_all(const std::vector<std::string>& chunks) {
    asio::io_context io;
    Socket reader(io), writer(io);
    asio::local::connect_pair(reader, writer);
    // The writes block once the socket's buffer is full, as with a body of MAX_FRAME_BYTES, so
    // they need a thread of their own while this one runs the reader.
    std::thread feeder([&] {
        for (const auto& chunk : chunks) {
            // write() may accept only part of a chunk, so the rest is offered again from where it
            // stopped.
            std::size_t done = 0;
            while (done < chunk.size()) {
                auto n = ::write(writer.native_handle(), chunk.data() + done, chunk.size() - done);
                if (n <= 0) return;
                done += static_cast<std::size_t>(n);
            }
            // A stream socket keeps no write boundaries; the pause gives the reader a chance to
            // see this chunk before the next one joins it.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        boost::system::error_code ec;
        // Ends the stream for the reader, which otherwise would wait for more and keep io.run()
        // from returning. The error_code overload keeps an exception from escaping the thread.
        writer.shutdown(Socket::shutdown_send, ec);
    });
    std::vector<std::string> outcomes;
    // The coroutine holds references to these locals, which is sound because io.run() returns only
    // after it has finished.
    asio::co_spawn(io, collect(reader, outcomes), asio::detached);
    io.run();
    feeder.join();
    return outcomes;
}

std::vector<std::string> one_byte_chunks(const std::string& bytes) {
    std::vector<std::string> chunks;
    for (char c : bytes) chunks.emplace_back(1, c);
    return chunks;
}

TEST(FrameReader, AssemblesFramesWhateverTheWriteBoundaries) {
    const std::string two = frame("{\"a\":1}") + frame("second body");
    using V = std::vector<std::string>;
    const V expected{"body:{\"a\":1}", "body:second body", "eof"};
    EXPECT_EQ(read_all({two}), expected);                 // both in one burst
    EXPECT_EQ(read_all(one_byte_chunks(two)), expected);  // one byte per read
    // The first frame is 11 bytes, so the cuts at 2 and 9 fall inside its length and inside its
    // body; the last chunk holds its final two bytes and the whole second frame.
    EXPECT_EQ(read_all({two.substr(0, 2), two.substr(2, 7), two.substr(9)}), expected);
}

TEST(FrameReader, EndOfStreamBetweenFramesOrInsideALengthIsClean) {
    using V = std::vector<std::string>;
    EXPECT_EQ(read_all({}), (V{"eof"}));
    EXPECT_EQ(read_all({frame("x")}), (V{"body:x", "eof"}));
    EXPECT_EQ(read_all({frame("x") + le32(16).substr(0, 2)}), (V{"body:x", "eof"}));
    EXPECT_EQ(read_all({std::string(3, '\x10')}), (V{"eof"}));
}

TEST(FrameReader, EndOfStreamInsideABodyIsEarlyEof) {
    // The length promises 16 bytes and 10 arrive: once a length is complete, a missing body is an
    // error and not an end.
    EXPECT_EQ(read_all({le32(16) + "only ten b"}), (std::vector<std::string>{"error:early eof"}));
}

TEST(FrameReader, AnEmptyBodyIsAFrame) {
    EXPECT_EQ(read_all({frame("") + frame("next")}), (std::vector<std::string>{"body:", "body:next", "eof"}));
}

TEST(FrameReader, LengthLimitIsInclusiveAndCheckedBeforeTheBody) {
    const std::string max_body(MAX_FRAME_BYTES, 'x');
    auto outcomes = read_all({frame(max_body)});
    ASSERT_EQ(outcomes.size(), 2u);
    // The 5 is the "body:" prefix that collect() puts before the bytes.
    EXPECT_EQ(outcomes[0].size(), 5 + max_body.size());
    EXPECT_EQ(outcomes[1], "eof");

    // Only the length is sent: the refusal must not wait for a body.
    EXPECT_EQ(read_all({le32(MAX_FRAME_BYTES + 1)}),
              (std::vector<std::string>{"error:frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304"}));
}

TEST(FrameReader, ABodyLargerThanTheReadBufferArrivesWhole) {
    const std::string large(3 * BufferedFrameReader<Socket>::CHUNK + 17, 'y');
    const std::string bytes = frame("a") + frame(large) + frame("b");
    const std::vector<std::string> expected{"body:a", "body:" + large, "body:b", "eof"};
    EXPECT_EQ(read_all({bytes}), expected);
    // The first cut, at 9, comes right after the large body's length (5 bytes of frame "a", then
    // 4); the second falls 70,000 bytes into that body.
    EXPECT_EQ(read_all({bytes.substr(0, 9), bytes.substr(9, 70'000), bytes.substr(70'009)}), expected);
}

asio::awaitable<void> note_readiness(Socket& reader, std::vector<bool>& ready) {
    BufferedFrameReader buffered(reader);
    ready.push_back(buffered.frame_ready());  // nothing read yet
    co_await buffered.read();
    ready.push_back(buffered.frame_ready());  // "two" came with it
    co_await buffered.read();
    ready.push_back(buffered.frame_ready());  // "three" is cut short
}

TEST(BufferedFrameReader, KnowsFromMemoryWhetherTheNextFrameIsWhole) {
    asio::io_context io;
    Socket reader(io), writer(io);
    asio::local::connect_pair(reader, writer);
    const std::string bytes = frame("one") + frame("two") + le32(5) + "th";
    // These 20 bytes fit in the socket's buffer, so they can be written before the reader starts,
    // without a thread. The writer stays open, so a third read would never finish.
    ASSERT_EQ(::write(writer.native_handle(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::vector<bool> ready;
    asio::co_spawn(io, note_readiness(reader, ready), asio::detached);
    io.run();
    EXPECT_EQ(ready, (std::vector<bool>{false, true, false}));
}

TEST(FrameReader, LengthIsLittleEndian) {
    EXPECT_EQ(frame_length({0x10, 0, 0, 0}), 16u);
    // The third byte counts 65,536s: 0x40 is 64 of them, 4,194,304.
    EXPECT_EQ(frame_length({0, 0, 0x40, 0}), 4194304u);
    EXPECT_EQ(frame_length({1, 0, 0x40, 0}), 4194305u);
    // The result is true for a length that is refused, so the limit itself gives false.
    EXPECT_FALSE(check_frame_length(4194304));
    EXPECT_TRUE(check_frame_length(4194305));
}

}  // namespace
}  // namespace tidewhirl
