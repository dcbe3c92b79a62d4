// SPDX-License-Identifier: Apache-2.0
#include "server/runtime/timings.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "server/translator/translator_link.hpp"

namespace tidewhirl {
namespace {

using std::chrono::milliseconds;

// Checks how Timings::parse turns a comma-separated list of name=value items in milliseconds into
// a full set of limits, and how next_backoff lengthens a delay. Items left out keep their
// defaults, the sweep is derived from the other limits, and one bad item fails the whole parse
// with an error that quotes it. The result holds either values or an error, so the tests assert on
// it before reading either.
TEST(Timings, AnEmptyTextGivesTheProductionValues) {
    auto timings = Timings::parse("");
    ASSERT_TRUE(timings) << timings.error().message;
    EXPECT_EQ(timings->send_timeout, milliseconds(30'000));
    EXPECT_EQ(timings->keepalive_idle, milliseconds(30'000));
    EXPECT_EQ(timings->close_timeout, milliseconds(5'000));
    EXPECT_EQ(timings->linger, milliseconds(2'000));
    EXPECT_EQ(timings->sweep, milliseconds(500));  // a quarter of the linger
    EXPECT_EQ(timings->backoff_initial, milliseconds(500));
    EXPECT_EQ(timings->backoff_max, milliseconds(10'000));
    EXPECT_EQ(timings->pace_patience, milliseconds(2'000));
}

TEST(Timings, NamedValuesReplaceTheirDefaultsAlone) {
    auto timings = Timings::parse(
        "keepalive_idle_ms=300,backoff_initial_ms=20,backoff_max_ms=80,close_timeout_ms=400,pace_patience_ms=150");
    ASSERT_TRUE(timings) << timings.error().message;
    EXPECT_EQ(timings->pace_patience, milliseconds(150));
    EXPECT_EQ(timings->keepalive_idle, milliseconds(300));
    EXPECT_EQ(timings->close_timeout, milliseconds(400));
    EXPECT_EQ(timings->backoff_initial, milliseconds(20));
    EXPECT_EQ(timings->backoff_max, milliseconds(80));
    // These two were not named in the text, so they keep their defaults.
    EXPECT_EQ(timings->send_timeout, milliseconds(30'000));
    EXPECT_EQ(timings->linger, milliseconds(2'000));
}

TEST(Timings, TheSweepFollowsTheShortestSubscriberLimitOnly) {
    struct Case {
        const char* text;
        milliseconds sweep;
    };
    // The sweep is a quarter of the shortest of the send, keepalive, close and linger limits, held
    // between 10 ms and 1 s. 800 / 4 gives 200, and 8 / 4 = 2 is raised to 10. In the 60000 row
    // the shortest is the default 30000 of the limits not named, and its quarter, 7500, is cut to
    // 1000.
    const Case cases[] = {
        {"send_timeout_ms=800", milliseconds(200)},
        {"linger_ms=100,keepalive_idle_ms=120", milliseconds(25)},
        {"close_timeout_ms=8", milliseconds(10)},                         // never below 10 ms
        {"linger_ms=60000,close_timeout_ms=60000", milliseconds(1'000)},  // never above 1 s
        {"backoff_initial_ms=4,backoff_max_ms=8", milliseconds(500)},     // the back-off has its own timer
        {"pace_patience_ms=4", milliseconds(500)},                        // so has the pacing
    };
    for (const auto& c : cases) {
        auto timings = Timings::parse(c.text);
        ASSERT_TRUE(timings) << c.text;
        EXPECT_EQ(timings->sweep, c.sweep) << c.text;
    }
}

TEST(Timings, MalformedItemsAreRefusedByName) {
    // Refused are unknown names, zero, negative, empty or missing values, trailing characters,
    // numbers too large to hold, and names with other case or a leading space.
    const char* const refused[] = {
        "backoff_ms=10",      "backoff_initial_ms=0", "backoff_max_ms=-5",  "backoff_max_ms=",
        "backoff_initial_ms", "linger_ms=1s",         "linger_ms=1;",       "send_timeout_ms=99999999999999999999",
        "Send_Timeout_ms=10", " linger_ms=10",        "pace_patience_ms=0",
    };
    for (const char* text : refused) {
        auto timings = Timings::parse(text);
        ASSERT_FALSE(timings) << text;
        // rfind limited to position 0 tests whether the message starts with this text.
        EXPECT_EQ(timings.error().message.rfind("invalid timing: ", 0), 0u) << timings.error().message;
    }
    // The valid first item does not rescue the list, and the message quotes the bad item alone.
    auto timings = Timings::parse("linger_ms=10,backoff_max_ms=x");
    ASSERT_FALSE(timings);
    EXPECT_EQ(timings.error().message, "invalid timing: backoff_max_ms=x");
}

TEST(Backoff, DoublesUpToItsCap) {
    const milliseconds production[] = {milliseconds(500),   milliseconds(1'000), milliseconds(2'000),
                                       milliseconds(4'000), milliseconds(8'000), milliseconds(10'000),
                                       milliseconds(10'000)};
    milliseconds delay = INITIAL_BACKOFF;
    for (const auto expected : production) {
        EXPECT_EQ(delay, expected);
        // Each delay feeds the next: 8000 doubles to 16000, is cut to 10000 and then stays there.
        delay = next_backoff(delay, MAX_BACKOFF);
    }
    EXPECT_EQ(next_backoff(milliseconds(30), milliseconds(50)), milliseconds(50));
    // A delay already above the cap is brought down to it, not kept.
    EXPECT_EQ(next_backoff(milliseconds(80), milliseconds(50)), milliseconds(50));
}

}  // namespace
}  // namespace tidewhirl
