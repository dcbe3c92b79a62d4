// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Throughput and delivery latency of the subscriber client.
namespace tidewhirl::tail {

// The event's `time_us`, read without parsing the whole message.
std::optional<std::int64_t> find_time_us(std::string_view json) noexcept;

// Latencies in microseconds, exact below 2048 and within 0.1% above.
class LatencyHistogram {
public:
    LatencyHistogram();

    void add(std::int64_t micros) noexcept;
    void clear() noexcept;
    std::uint64_t count() const noexcept { return count_; }
    std::int64_t max() const noexcept { return max_; }
    // The smallest recorded value (to the histogram's precision) that at
    // least `quantile` of the values do not exceed.
    std::int64_t percentile(double quantile) const noexcept;

private:
    std::vector<std::uint64_t> buckets_;
    std::uint64_t count_ = 0;
    std::int64_t max_ = 0;
};

// Messages, bytes and latencies per reporting interval and in all.
class Stats {
public:
    // `time_us` values this close to the local clock are taken as send times.
    static constexpr std::int64_t SEND_TIME_WINDOW_US = 5 * 60 * 1'000'000LL;

    void on_message(std::size_t wire_bytes, std::string_view json, std::int64_t now_us) noexcept;

    // One line for the interval of `seconds` just ended; starts the next.
    std::string interval_line(double seconds);
    // One line for the whole run of `seconds`.
    std::string summary_line(double seconds) const;

private:
    struct Window {
        std::uint64_t messages = 0;
        std::uint64_t bytes = 0;
        LatencyHistogram latency;
    };
    static std::string describe(const Window& window, double seconds);

    Window interval_;
    Window total_;
};

}  // namespace tidewhirl::tail
