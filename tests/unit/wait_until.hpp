// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <thread>

namespace tidewhirl::testing {

// Polls `done` until it holds or `patience` has passed; false when it did
// not come. `step` runs before each look (e.g. to publish a probe).
template <class Done, class Step>
bool wait_until(Done&& done, std::chrono::milliseconds patience, Step&& step,
                std::chrono::microseconds pause = std::chrono::milliseconds(1)) {
    for (const auto deadline = std::chrono::steady_clock::now() + patience;;) {
        step();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
    }
}

template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    return wait_until(done, patience, [] {});
}

}  // namespace tidewhirl::testing
