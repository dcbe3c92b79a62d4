// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Wire pieces shared by the fan-out load client and the reference server:
// WebSocket frame headers as a server sends them, the opening handshake
// seen from the client, the translator's length-prefixed frames, and a
// latency histogram that stays small whatever the message count.
namespace tidewhirl::fanout {

// A client always offers this key; its accept value is the RFC 6455 example.
inline constexpr std::string_view CLIENT_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view EXPECTED_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct FrameHeader {
    std::uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    std::size_t header_size = 0;
    std::uint64_t payload_size = 0;

    std::uint64_t frame_size() const noexcept { return header_size + payload_size; }
};

// The header at the start of `bytes`, or nothing while it is incomplete.
std::optional<FrameHeader> parse_frame_header(std::string_view bytes) noexcept;

// The value of the first "time_us" member in a JSON text; the top-level
// one comes first in every event form.
std::optional<std::int64_t> find_time_us(std::string_view json) noexcept;

std::string upgrade_request(std::string_view host, std::string_view target);

// Raises the open-file limit to its hard limit, for many connections.
void raise_fd_limit();

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept;

private:
    int fd_ = -1;
};

struct UpgradeAnswer {
    int status = 0;
    bool accept_ok = false;        // Sec-WebSocket-Accept matches CLIENT_KEY
    std::size_t header_bytes = 0;  // up to and including the blank line
};

// The answer's status line and headers, or nothing while the blank line has
// not arrived. A malformed status line gives status 0.
std::optional<UpgradeAnswer> parse_upgrade_answer(std::string_view received);

// A request head from a client: the target and the Sec-WebSocket-Key (empty
// when missing).
struct UpgradeRequest {
    std::string method;
    std::string target;
    std::string key;
    std::size_t header_bytes = 0;
};
std::optional<UpgradeRequest> parse_upgrade_request(std::string_view received);

// Translator framing: a 4-byte little-endian length, then the body.
inline constexpr std::size_t TRANSLATOR_LENGTH_BYTES = 4;
inline constexpr std::uint32_t MAX_TRANSLATOR_BODY = 4u * 1024 * 1024;
std::uint32_t read_le32(const char* bytes) noexcept;

// Latencies in microseconds, kept in log-linear buckets (about 1.6 %
// relative precision); values are clamped at 0.
class LatencyHistogram {
public:
    void record(std::int64_t micros) noexcept;
    void merge(const LatencyHistogram& other) noexcept;

    std::uint64_t count() const noexcept { return count_; }
    std::uint64_t max() const noexcept { return max_; }
    // The upper edge of the bucket holding the q-quantile (q in [0, 1]),
    // never above the largest value seen; 0 when empty.
    std::uint64_t quantile(double q) const noexcept;

    static std::size_t bucket_of(std::uint64_t value) noexcept;
    static std::uint64_t bucket_upper(std::size_t bucket) noexcept;

private:
    static constexpr unsigned SUB_BITS = 7;
    static constexpr std::size_t LINEAR = std::size_t{1} << SUB_BITS;  // exact below this
    static constexpr std::size_t HALF = LINEAR / 2;
    static constexpr std::size_t BUCKETS = LINEAR + (64 - SUB_BITS) * HALF;

    std::array<std::uint64_t, BUCKETS> counts_{};
    std::uint64_t count_ = 0;
    std::uint64_t max_ = 0;
};

}  // namespace tidewhirl::fanout
