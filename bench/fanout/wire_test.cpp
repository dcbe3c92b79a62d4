// SPDX-License-Identifier: Apache-2.0
#include "bench/fanout/wire.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/wire/websocket_frame.hpp"

namespace tidewhirl::fanout {
namespace {

// Checks the wire helpers on in-memory bytes, with no socket involved. Frame headers written by
// the server's own append_frame_header are read back, so the client parser and the server encoder
// are held to the same format, while masked frames, answers and lengths come from literal bytes.
// The histogram is checked twice: bucket by bucket for order and width, then against exact
// quantiles of a sorted sample. Each test builds its own data and can run alone.
TEST(FrameHeader, RoundTripsEveryLengthForm) {
    // The sizes sit on both sides of each change of form: up to 125 fits the second byte, 126 to
    // 65535 takes two more bytes, and 65536 upwards takes eight.
    for (const std::size_t size : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535},
                                   std::size_t{65536}, std::size_t{5'000'000}}) {
        std::string bytes;
        websocket::append_frame_header(bytes, websocket::Opcode::text, size);
        const auto header = parse_frame_header(bytes);
        ASSERT_TRUE(header) << size;
        EXPECT_EQ(header->payload_size, size);
        EXPECT_EQ(header->header_size, bytes.size());
        EXPECT_EQ(header->opcode, 0x1);
        EXPECT_TRUE(header->fin);
        EXPECT_FALSE(header->masked);
        // Any shorter prefix is incomplete.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) EXPECT_FALSE(parse_frame_header(bytes.substr(0, cut)));
    }
}

TEST(FrameHeader, MaskedFrameCountsTheMaskAndFlagsIt) {
    // 0x82 is the final flag with opcode 2, and 0x85 is the mask flag with length 5. Only the
    // header is present, as the parser does not wait for the payload.
    const std::string bytes{"\x82\x85\x01\x02\x03\x04", 6};
    const auto header = parse_frame_header(bytes);
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->masked);
    EXPECT_EQ(header->opcode, 0x2);
    EXPECT_EQ(header->header_size, 6u);
    EXPECT_EQ(header->payload_size, 5u);
    EXPECT_FALSE(parse_frame_header(bytes.substr(0, 5)));
}

TEST(TimeUs, FindsTheFirstMember) {
    EXPECT_EQ(find_time_us(R"({"did":"d","time_us":1717200104079893,"kind":"commit"})"), 1717200104079893);
    EXPECT_EQ(find_time_us(R"({"time_us":-5})"), -5);
    // The search ignores nesting, so the inner 1 wins by coming first in the text.
    EXPECT_EQ(find_time_us(R"({"a":{"time_us":1},"time_us":2})"), 1);
    EXPECT_FALSE(find_time_us(R"({"did":"d"})"));
    EXPECT_FALSE(find_time_us(R"({"time_us":"x"})"));
    // The text ends right at the colon, which leaves from_chars an empty range.
    EXPECT_FALSE(find_time_us(R"({"time_us":)"));
}

TEST(Upgrade, AcceptsOnly101WithTheRightAcceptKey) {
    // Lower-case header names exercise the case-blind match, and the frame after the blank line
    // shows that header_bytes stops in front of it.
    const std::string good =
        "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
        "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n\x81\x02hi";
    const auto answer = parse_upgrade_answer(good);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 101);
    EXPECT_TRUE(answer->accept_ok);
    EXPECT_EQ(good.substr(answer->header_bytes), "\x81\x02hi");

    // Keeps the last header's CRLF but not the second one, so the blank line is still incomplete.
    EXPECT_FALSE(parse_upgrade_answer(good.substr(0, good.find("\r\n\r\n") + 2)));

    const auto wrong_key = parse_upgrade_answer("HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: nope\r\n\r\n");
    ASSERT_TRUE(wrong_key);
    EXPECT_FALSE(wrong_key->accept_ok);

    const auto busy = parse_upgrade_answer("HTTP/1.1 503 Service Unavailable\r\ncontent-length: 3\r\n\r\nbusy");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_FALSE(busy->accept_ok);

    // The blank line is there, so an answer comes back, but its status stays 0 without the
    // HTTP/1.1 prefix.
    const auto garbage = parse_upgrade_answer("SSH-2.0\r\n\r\n");
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->status, 0);
}

TEST(Upgrade, RequestRoundTrip) {
    const std::string request = upgrade_request("127.0.0.1:8080", "/subscribe?compress=true");
    // The extra bytes must not be counted in header_bytes.
    const auto parsed = parse_upgrade_request(request + "extra");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->method, "GET");
    EXPECT_EQ(parsed->target, "/subscribe?compress=true");
    EXPECT_EQ(parsed->key, CLIENT_KEY);
    EXPECT_EQ(parsed->header_bytes, request.size());
    EXPECT_FALSE(parse_upgrade_request(request.substr(0, request.size() - 1)));
}

TEST(TranslatorLength, LittleEndian) {
    EXPECT_EQ(read_le32("\x10\x00\x00\x00"), 16u);
    // 0x40 in the third byte is 64 * 65536, which equals MAX_TRANSLATOR_BODY.
    EXPECT_EQ(read_le32("\x00\x00\x40\x00"), 4194304u);
    // Bytes of 0xff would show a sign extension where char is signed.
    EXPECT_EQ(read_le32("\xff\xff\xff\xff"), 0xFFFFFFFFu);
}

TEST(Histogram, BucketsAreOrderedAndTight) {
    std::size_t previous = 0;
    // Tries every value up to 1000, then grows by a seventh each time to reach millions in few
    // steps.
    for (std::uint64_t v = 0; v < 5'000'000; v = v < 1000 ? v + 1 : v + v / 7) {
        const std::size_t b = LatencyHistogram::bucket_of(v);
        EXPECT_GE(b, previous);
        previous = b;
        const std::uint64_t upper = LatencyHistogram::bucket_upper(b);
        EXPECT_GE(upper, v);
        // A bucket of width 2^s starts at 64 * 2^s or higher, so its edge lies less than 1/64,
        // about 1.56 %, above any value in it.
        EXPECT_LE(static_cast<double>(upper - v), 0.016 * static_cast<double>(v) + 1.0) << v;
        if (b > 0) {
            // The bucket before must end below v; otherwise two buckets would overlap.
            EXPECT_LT(LatencyHistogram::bucket_upper(b - 1), v) << v;
        }
    }
    EXPECT_EQ(LatencyHistogram::bucket_upper(LatencyHistogram::bucket_of(UINT64_MAX)), UINT64_MAX);
}

TEST(Histogram, QuantilesMatchASortedSample) {
    // The fixed seed makes a failure repeatable.
    std::mt19937_64 rng(7);
    std::lognormal_distribution<double> dist(6.0, 1.5);
    std::vector<std::int64_t> values;
    LatencyHistogram left, right;
    for (int i = 0; i < 100'000; ++i) {
        const auto v = static_cast<std::int64_t>(dist(rng));
        values.push_back(v);
        (i % 2 ? left : right).record(v);
    }
    left.merge(right);
    std::sort(values.begin(), values.end());
    ASSERT_EQ(left.count(), values.size());
    EXPECT_EQ(left.max(), static_cast<std::uint64_t>(values.back()));
    for (const double q : {0.5, 0.9, 0.99, 0.999}) {
        // Uses the same ceiling rank as quantile: for q = 0.5 of 100,000 values that is the
        // 50,000th, at index 49,999.
        const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
        const auto exact = static_cast<double>(values[rank - 1]);
        const auto approx = static_cast<double>(left.quantile(q));
        // quantile answers with a bucket's upper edge, so it may exceed the exact value by the
        // bucket's width but never fall below it.
        EXPECT_GE(approx, exact) << q;
        EXPECT_LE(approx, exact * 1.02 + 1) << q;
    }
    EXPECT_EQ(left.quantile(1.0), left.max());
}

TEST(Histogram, EmptyAndNegative) {
    LatencyHistogram h;
    EXPECT_EQ(h.quantile(0.5), 0u);
    // A negative latency still counts as a sample, recorded as 0.
    h.record(-40);
    EXPECT_EQ(h.count(), 1u);
    EXPECT_EQ(h.max(), 0u);
    EXPECT_EQ(h.quantile(0.99), 0u);
}

}  // namespace
}  // namespace tidewhirl::fanout
