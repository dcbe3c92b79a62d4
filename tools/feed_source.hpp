// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "tools/sample_events.hpp"

// The bodies the translator simulator writes and the framing around them.
namespace tidewhirl::feed {

// One frame body, with the place of its `time_us` digits when it can be
// restamped without encoding the event again.
struct BodyTemplate {
    std::string text;
    std::size_t time_pos = 0;
    std::size_t time_len = 0;  // 0: the body cannot be stamped

    bool stampable() const noexcept { return time_len != 0; }
};

// Where a stream's events come from: the sample generator (a lazily filled
// pool that repeats once full) or the lines of a JSON-lines file.
class EventSource {
public:
    static EventSource samples(std::uint64_t seed, std::size_t pool_size);

    // Lines are sent as they are, or re-encoded into the stampable output
    // form when `stampable` (lines that do not decode are kept as they are).
    static Result<EventSource> from_file(const std::string& path, bool loop, bool stampable);

    // The index-th body of a stream, or null past the end of a file that is
    // read once.
    const BodyTemplate* at(std::uint64_t index);

private:
    EventSource() = default;

    std::vector<BodyTemplate> bodies_;
    std::size_t capacity_ = 0;  // pool size; bodies_ grows up to it
    bool repeat_ = true;
    std::unique_ptr<samples::SampleGenerator> generator_;
};

// The n-th body that is not a valid event (a few kinds, in turn).
std::string_view malformed_body(std::uint64_t n) noexcept;

inline constexpr std::uint32_t OVERSIZED_LENGTH = 4 * 1024 * 1024 + 1;

void append_length(std::string& out, std::uint32_t length);
void append_frame(std::string& out, std::string_view body);
// The frame of `body` with its `time_us` replaced by `time_us`.
void append_stamped_frame(std::string& out, const BodyTemplate& body, std::int64_t time_us);
// The length field and the first half of the body of a frame.
void append_half_frame(std::string& out, std::string_view body);

// Microseconds since the Unix epoch on the real-time clock.
std::int64_t wall_clock_us() noexcept;

// When frames are due: `rate` frames per second on average, `burst` at a
// time; a rate of 0 sets no limit.
class Schedule {
public:
    using Clock = std::chrono::steady_clock;

    Schedule(double rate, std::uint64_t burst, Clock::time_point start) noexcept
        : rate_(rate), burst_(burst == 0 ? 1 : burst), start_(start) {}

    bool limited() const noexcept { return rate_ > 0; }
    // How many frames may have been written by `now`.
    std::uint64_t allowed(Clock::time_point now) const noexcept;
    // When the frame after the first `sent` ones becomes due.
    Clock::time_point due(std::uint64_t sent) const noexcept;

private:
    double rate_;
    std::uint64_t burst_;
    Clock::time_point start_;
};

}  // namespace tidewhirl::feed
