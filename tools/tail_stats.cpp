// SPDX-License-Identifier: Apache-2.0
#include "tools/tail_stats.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace tidewhirl::tail {
namespace {

// Counts messages, bytes and delivery latency in two windows, one for the current interval and one
// for the whole run, and renders either as text. Each message goes through on_message, which pulls
// the send time out of the raw JSON and files the latency in both windows. Latencies land in a
// fixed array of buckets, so memory and percentile cost don't grow with the number of messages.
// Nothing here locks, so calls on one Stats object must not overlap.
constexpr std::string_view TIME_MEMBER = "\"time_us\":";

// Values below EXACT get a bucket each; above, each power of two is split
// into SUB buckets. Values are capped at 2^40 us (about 12 days).
constexpr int SUB_BITS = 10;
constexpr std::uint64_t SUB = 1ULL << SUB_BITS;
constexpr std::uint64_t EXACT = 2 * SUB;
constexpr int MAX_BITS = 40;
constexpr std::size_t BUCKETS = EXACT + (MAX_BITS - SUB_BITS - 1) * SUB;

// For 5000, bit_width is 13, so shift is 2 and 5000 >> 2 is 1250; the index is 2048 + 1024 + 226 =
// 3298, shared by 5000 to 5003. The largest capped value lands in the last bucket, so the index
// stays in range.
std::size_t bucket_of(std::uint64_t value) noexcept {
    value = std::min<std::uint64_t>(value, (std::uint64_t{1} << MAX_BITS) - 1);
    if (value < EXACT) return static_cast<std::size_t>(value);
    const int shift = std::bit_width(value) - SUB_BITS - 1;  // value >> shift is in [SUB, 2*SUB)
    return static_cast<std::size_t>(EXACT + static_cast<std::uint64_t>(shift - 1) * SUB + ((value >> shift) - SUB));
}

// Inverse of bucket_of: 3298 gives above = 1250 and shift = 2, so (1024 + 226) << 2 = 5000.
std::int64_t lowest_in(std::size_t bucket) noexcept {
    if (bucket < EXACT) return static_cast<std::int64_t>(bucket);
    const auto above = bucket - EXACT;
    const auto shift = above / SUB + 1;
    return static_cast<std::int64_t>((SUB + above % SUB) << shift);
}

std::string millis(std::int64_t micros) { return fmt::format("{:.3f} ms", static_cast<double>(micros) / 1000.0); }

}  // namespace

std::optional<std::int64_t> find_time_us(std::string_view json) noexcept {
    // `did` comes first and a string cannot hold an unescaped quote, so the
    // first match is the member itself.
    const auto at = json.find(TIME_MEMBER);
    if (at == std::string_view::npos) return std::nullopt;
    const char* first = json.data() + at + TIME_MEMBER.size();
    const char* last = json.data() + json.size();
    while (first != last && (*first == ' ' || *first == '\t' || *first == '\n' || *first == '\r')) ++first;
    std::int64_t value = 0;
    // from_chars doesn't skip white space, hence the loop above. It stops at the first character
    // after the digits, and a missing or overflowing number yields nullopt.
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc{}) return std::nullopt;
    return value;
}

LatencyHistogram::LatencyHistogram() : buckets_(BUCKETS, 0) {}

void LatencyHistogram::add(std::int64_t micros) noexcept {
    // Clock skew can make a latency negative; it counts as 0, since a direct cast would wrap to a
    // huge value.
    const auto value = static_cast<std::uint64_t>(std::max<std::int64_t>(micros, 0));
    ++buckets_[bucket_of(value)];
    ++count_;
    max_ = std::max(max_, static_cast<std::int64_t>(value));
}

void LatencyHistogram::clear() noexcept {
    std::fill(buckets_.begin(), buckets_.end(), 0);
    count_ = 0;
    max_ = 0;
}

std::int64_t LatencyHistogram::percentile(double quantile) const noexcept {
    if (count_ == 0) return 0;
    // The rank is 1-based: the median of 3 values is ceil(1.5) = 2, the second smallest. The floor
    // of 1 stops quantile 0 from matching an empty first bucket.
    const auto rank = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(quantile * static_cast<double>(count_))));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        seen += buckets_[i];
        if (seen >= rank) return std::min(lowest_in(i), max_);
    }
    return max_;
}

void Stats::on_message(std::size_t wire_bytes, std::string_view json, std::int64_t now_us) noexcept {
    for (Window* window : {&interval_, &total_}) {
        ++window->messages;
        window->bytes += wire_bytes;
    }
    const auto sent = find_time_us(json);
    if (!sent) return;
    const std::int64_t latency = now_us - *sent;
    // The message stays in the counts above; only its latency is left out.
    if (latency < -SEND_TIME_WINDOW_US || latency > SEND_TIME_WINDOW_US) return;
    interval_.latency.add(latency);
    total_.latency.add(latency);
}

std::string Stats::interval_line(double seconds) {
    // Must run before the reset, which leaves total_ alone.
    auto line = describe(interval_, seconds);
    interval_.messages = 0;
    interval_.bytes = 0;
    interval_.latency.clear();
    return line;
}

std::string Stats::summary_line(double seconds) const {
    return fmt::format("total {} messages, {} bytes in {:.3f} s: {}", total_.messages, total_.bytes, seconds,
                       describe(total_, seconds));
}

std::string Stats::describe(const Window& window, double seconds) {
    // A zero or negative duration counts as one second, which avoids dividing by zero.
    const double span = seconds > 0 ? seconds : 1.0;
    auto line = fmt::format("{:.0f} msg/s, {:.0f} B/s", static_cast<double>(window.messages) / span,
                            static_cast<double>(window.bytes) / span);
    const auto& latency = window.latency;
    if (latency.count() == 0) return line + ", latency n/a";
    return line + fmt::format(", latency p50 {}, p99 {}, max {}", millis(latency.percentile(0.50)),
                              millis(latency.percentile(0.99)), millis(latency.max()));
}

}  // namespace tidewhirl::tail
