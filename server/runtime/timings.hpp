#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/error.hpp"

namespace tidewhirl {

// The time limits of a subscriber stream. Production uses the defaults;
// tests shorten them through TIDEWHIRL_TEST_TIMINGS (not a setting for
// operators), e.g. "send_timeout_ms=500,keepalive_idle_ms=200".
struct Timings {
    std::chrono::milliseconds send_timeout{30'000};    // one gathered write
    std::chrono::milliseconds keepalive_idle{30'000};  // nothing written for this long: a Ping
    std::chrono::milliseconds close_timeout{5'000};    // the final Close frame
    std::chrono::milliseconds linger{2'000};           // reading what the client still sends after the Close
    std::chrono::milliseconds sweep{1'000};            // how often deadlines are looked at

    // The values named in `text` over the defaults; an unknown name or a
    // value that is not a positive number is an error.
    static Result<Timings> parse(std::string_view text);
    // From the environment; the defaults when the variable is unset.
    static Result<Timings> from_environment();
};

// What the lingering close reads and discards at most.
inline constexpr std::size_t LINGER_MAX_BYTES = 64 * 1024;

}  // namespace tidewhirl
