// SPDX-License-Identifier: Apache-2.0
#include "server/runtime/timings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "core/comma_list.hpp"

namespace tidewhirl {

// Reads name=value items over the default limits and derives the sweep interval last, once the
// limits are final. One bad item makes the whole result an error, so a partly applied set never
// gets out. The environment variable's text takes this same path.
Result<Timings> Timings::parse(std::string_view text) {
    Timings timings;
    // Paired with names by index, so both arrays must keep the same order. The sweep is left out
    // because it is computed below.
    std::chrono::milliseconds Timings::*const fields[] = {
        &Timings::send_timeout,    &Timings::keepalive_idle, &Timings::close_timeout, &Timings::linger,
        &Timings::backoff_initial, &Timings::backoff_max,    &Timings::pace_patience};
    constexpr std::string_view names[] = {"send_timeout_ms",    "keepalive_idle_ms", "close_timeout_ms", "linger_ms",
                                          "backoff_initial_ms", "backoff_max_ms",    "pace_patience_ms"};
    std::string_view invalid;
    const bool all_valid = for_each_item(text, untrimmed, [&](std::string_view item) {
        const auto eq = item.find('=');
        const std::string_view name = item.substr(0, eq);
        const auto* known = std::find(std::begin(names), std::end(names), name);
        long long value = 0;
        // Without an equals sign the number is empty, which from_chars rejects.
        const std::string_view number = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // The end check refuses trailing text such as "500ms"; overflow shows up in ec.
        if (known == std::end(names) || ec != std::errc{} || end != number.data() + number.size() || value <= 0) {
            invalid = item;
            return false;
        }
        timings.*fields[known - std::begin(names)] = std::chrono::milliseconds(value);
        return true;
    });
    if (!all_valid) return make_error("invalid timing: " + std::string(invalid));
    // Subscriber deadlines are looked at often enough for the shortest of
    // them; the back-off and the pacing have timers of their own.
    timings.sweep = std::min({std::chrono::milliseconds(1'000), timings.send_timeout / 4, timings.keepalive_idle / 4,
                              timings.close_timeout / 4, timings.linger / 4});
    // A keepalive_idle of 20 ms gives 20 / 4 = 5, raised here to 10. Limits under 4 ms would
    // divide to zero and leave the sweep timer firing without pause.
    timings.sweep = std::max(timings.sweep, std::chrono::milliseconds(10));
    return timings;
}

Result<Timings> Timings::from_environment() {
    const char* value = std::getenv("TIDEWHIRL_TEST_TIMINGS");
    return parse(value ? value : "");
}

}  // namespace tidewhirl
