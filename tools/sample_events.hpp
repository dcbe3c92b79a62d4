// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/event.hpp"

// A deterministic generator of realistic account events, shared by the
// dictionary trainer, the translator simulator and the benchmarks.
namespace tidewhirl::samples {

class SampleGenerator {
public:
    explicit SampleGenerator(std::uint64_t seed);
    ~SampleGenerator();
    SampleGenerator(SampleGenerator&&) noexcept;
    SampleGenerator& operator=(SampleGenerator&&) noexcept;

    // The next event. Records are in canonical form (object keys in byte
    // order), so decode_event(encode_event(e)) == e.
    Event next();

    // The identifiers of the accounts events are drawn from. Draws favour
    // the front of the list: the first accounts are the most active.
    std::vector<std::string> account_dids() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tidewhirl::samples
