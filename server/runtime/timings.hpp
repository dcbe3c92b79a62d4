// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/error.hpp"

namespace tidewhirl {

// The translator link's reconnect back-off: the first wait (and the wait
// after a clean close), doubled after each wait up to the cap.
inline constexpr std::chrono::milliseconds INITIAL_BACKOFF{500};
inline constexpr std::chrono::milliseconds MAX_BACKOFF{10'000};

// The time limits of a subscriber stream and the translator link's back-off
// and pacing. Production uses the defaults; tests shorten them through
// TIDEWHIRL_TEST_TIMINGS (not a setting for operators), e.g.
// "send_timeout_ms=500,keepalive_idle_ms=200,backoff_initial_ms=50".
struct Timings {
    std::chrono::milliseconds send_timeout{30'000};              // one gathered write
    std::chrono::milliseconds keepalive_idle{30'000};            // nothing written for this long: a Ping
    std::chrono::milliseconds close_timeout{5'000};              // the final Close frame
    std::chrono::milliseconds linger{2'000};                     // reading what the client still sends after the Close
    std::chrono::milliseconds sweep{1'000};                      // how often deadlines are looked at
    std::chrono::milliseconds backoff_initial{INITIAL_BACKOFF};  // first wait before redialling the translator
    std::chrono::milliseconds backoff_max{MAX_BACKOFF};          // cap of the doubling wait
    // The longest the translator is held back for a fan-out thread that does
    // not take events; after it, reading goes on and that thread's
    // subscribers lag.
    std::chrono::milliseconds pace_patience{2'000};

    // The values named in `text` over the defaults; an unknown name or a
    // value that is not a positive number is an error.
    static Result<Timings> parse(std::string_view text);
    // From the environment; the defaults when the variable is unset.
    static Result<Timings> from_environment();
};

}  // namespace tidewhirl
