// SPDX-License-Identifier: Apache-2.0
#include "bench/fanout/wire.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace tidewhirl::fanout {
namespace {

// Reads WebSocket frame headers, HTTP handshakes and translator lengths out of byte buffers, and
// sorts latencies into fixed buckets. The frame and handshake parsers work on whatever has arrived
// so far: they return nothing until a header is complete, so the caller can retry with more bytes,
// and then give the header's size, which is where the following data starts. Both handshake
// parsers share one header walk and a case-blind name match. In the histogram, bucket_of places a
// value and bucket_upper turns a bucket back into a value, so the two must change together.
constexpr std::string_view TIME_KEY = "\"time_us\":";
constexpr std::string_view BLANK_LINE = "\r\n\r\n";

bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: tolower is undefined for a negative char other than EOF.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Calls `visit(name, value)` for each header line between the first line
// and the blank line of `head`.
template <class Visit>
void for_each_header(std::string_view head, Visit visit) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
        pos += 2;
        const std::size_t end = head.find("\r\n", pos);
        // A line without its own CRLF ends the walk unvisited, so `head` must keep the CRLF of its
        // last header.
        if (end == std::string_view::npos || end == pos) return;
        const std::string_view line = head.substr(pos, end - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) visit(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        pos = end;
    }
}

}  // namespace

std::optional<FrameHeader> parse_frame_header(std::string_view bytes) noexcept {
    if (bytes.size() < 2) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    const auto b1 = static_cast<std::uint8_t>(bytes[1]);
    FrameHeader header;
    header.fin = (b0 & 0x80) != 0;
    // Keeps the low four bits; the three reserved bits above them are dropped.
    header.opcode = b0 & 0x0F;
    header.masked = (b1 & 0x80) != 0;
    const std::uint8_t short_length = b1 & 0x7F;
    std::size_t extended = 0;
    if (short_length == 126) extended = 2;
    if (short_length == 127) extended = 8;
    // A mask adds its four key bytes after any extended length, so the bytes 82 85 announce a
    // header of 2 + 0 + 4 = 6.
    header.header_size = 2 + extended + (header.masked ? 4 : 0);
    if (bytes.size() < header.header_size) return std::nullopt;
    if (extended == 0) {
        header.payload_size = short_length;
    } else {
        // Extended lengths are big-endian: 7E 01 00 as the last three bytes of an unmasked header
        // give 256.
        for (std::size_t i = 0; i < extended; ++i)
            header.payload_size = (header.payload_size << 8) | static_cast<std::uint8_t>(bytes[2 + i]);
    }
    return header;
}

void raise_fd_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // A process may raise its soft limit up to the hard one without privileges. This is best
    // effort, as failure is not reported.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // Clearing the number keeps a later reset or the destructor from closing it again, when it may
    // already belong to another file.
    fd_ = -1;
}

std::optional<std::int64_t> find_time_us(std::string_view json) noexcept {
    const std::size_t key = json.find(TIME_KEY);
    if (key == std::string_view::npos) return std::nullopt;
    const char* first = json.data() + key + TIME_KEY.size();
    const char* last = json.data() + json.size();
    std::int64_t value = 0;
    // from_chars takes a minus sign but skips no spaces, so a space after the colon gives nothing,
    // as does a number too large for 64 bits.
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc{} || end == first) return std::nullopt;
    return value;
}

std::string upgrade_request(std::string_view host, std::string_view target) {
    return fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
        target, host, CLIENT_KEY);
}

std::optional<UpgradeAnswer> parse_upgrade_answer(std::string_view received) {
    const std::size_t blank = received.find(BLANK_LINE);
    if (blank == std::string_view::npos) return std::nullopt;
    // The extra 2 keeps the CRLF that ends the last header line; for_each_header would skip that
    // line without it.
    const std::string_view head = received.substr(0, blank + 2);
    UpgradeAnswer answer;
    answer.header_bytes = blank + BLANK_LINE.size();
    // "HTTP/1.1 101 Switching Protocols"
    if (head.starts_with("HTTP/1.1 ") && head.size() >= 12) {
        int status = 0;
        // Reads exactly three digits after the nine characters of "HTTP/1.1 ". The check on `end`
        // leaves the status at 0 for a shorter number such as "20 ".
        const auto [end, ec] = std::from_chars(head.data() + 9, head.data() + 12, status);
        if (ec == std::errc{} && end == head.data() + 12) answer.status = status;
    }
    for_each_header(head, [&](std::string_view name, std::string_view value) {
        // The name ignores case but the value does not, since base64 is case-sensitive. If the
        // header is repeated, the last one decides.
        if (iequals(name, "Sec-WebSocket-Accept")) answer.accept_ok = value == EXPECTED_ACCEPT;
    });
    return answer;
}

std::optional<UpgradeRequest> parse_upgrade_request(std::string_view received) {
    const std::size_t blank = received.find(BLANK_LINE);
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view head = received.substr(0, blank + 2);
    UpgradeRequest request;
    request.header_bytes = blank + BLANK_LINE.size();
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
        request.method = std::string(line.substr(0, space));
        const std::size_t next = line.find(' ', space + 1);
        // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is 6 - 3 - 1 = 2
        // characters from 4. With no second space, npos takes the rest of the line.
        request.target = std::string(line.substr(space + 1, next == std::string_view::npos ? next : next - space - 1));
    }
    for_each_header(head, [&](std::string_view name, std::string_view value) {
        if (iequals(name, "Sec-WebSocket-Key")) request.key = std::string(value);
    });
    return request;
}

// The caller must supply four readable bytes; no length is checked here.
std::uint32_t read_le32(const char* bytes) noexcept {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    return value;
}

std::size_t LatencyHistogram::bucket_of(std::uint64_t value) noexcept {
    if (value < LINEAR) return static_cast<std::size_t>(value);
    const unsigned msb = 63 - static_cast<unsigned>(std::countl_zero(value));
    // Above the linear range each power of two is split into HALF buckets. For 300 the top bit is
    // 8, so shift is 2, top is 75 and the bucket is 128 + 64 + 11 = 203, which holds 300 to 303.
    // Here msb is at least 7, so shift is at least 1.
    const unsigned shift = msb - (SUB_BITS - 1);
    const std::uint64_t top = value >> shift;  // in [HALF, LINEAR)
    return LINEAR + (shift - 1) * HALF + static_cast<std::size_t>(top - HALF);
}

std::uint64_t LatencyHistogram::bucket_upper(std::size_t bucket) noexcept {
    if (bucket < LINEAR) return bucket;
    const std::size_t k = bucket - LINEAR;
    const unsigned shift = static_cast<unsigned>(k / HALF) + 1;
    const std::uint64_t top = k % HALF + HALF;
    // The last bucket's edge would be 2^64 - 1, and computing it needs 2^64, which does not fit,
    // so it is returned directly.
    if (shift + SUB_BITS >= 64 && top + 1 == LINEAR) return UINT64_MAX;
    return ((top + 1) << shift) - 1;
}

void LatencyHistogram::record(std::int64_t micros) noexcept {
    const std::uint64_t value = micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
    ++counts_[bucket_of(value)];
    ++count_;
    max_ = std::max(max_, value);
}

void LatencyHistogram::merge(const LatencyHistogram& other) noexcept {
    // Bucket edges are the same in every histogram, so adding counts gives the same result as
    // recording all values into one.
    for (std::size_t i = 0; i < BUCKETS; ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
}

std::uint64_t LatencyHistogram::quantile(double q) const noexcept {
    if (count_ == 0) return 0;
    const double wanted = std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(count_));
    // Ranks start at 1. A rank of 0 would be met by bucket 0 even when that is empty, and q = 0
    // would then always give 0.
    const std::uint64_t rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < BUCKETS; ++i) {
        seen += counts_[i];
        // A lone 300 has the bucket edge 303; the cap at max_ brings the answer back to 300.
        if (seen >= rank) return std::min(bucket_upper(i), max_);
    }
    return max_;
}

}  // namespace tidewhirl::fanout
