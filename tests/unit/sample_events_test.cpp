// SPDX-License-Identifier: Apache-2.0
#include "tools/sample_events.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/event_decoder.hpp"
#include "core/event_encoder.hpp"

namespace tidewhirl::samples {
namespace {

// Checks the sample event generator three ways: the seed alone fixes the sequence, events come
// back equal from the encoder and decoder, and the mix of a large batch stays within set bounds.
// generate builds a new generator on every call, so a batch depends only on its seed and count,
// and the tests share no state. The traffic test checks each event's shape as it gathers counts in
// one pass, then judges the totals.
std::vector<Event> generate(std::uint64_t seed, std::size_t count) {
    SampleGenerator generator(seed);
    std::vector<Event> events;
    events.reserve(count);
    for (std::size_t i = 0; i < count; ++i) events.push_back(generator.next());
    return events;
}

TEST(SampleGenerator, SeedDecidesTheSequence) {
    const auto a = generate(7, 3000);
    EXPECT_EQ(a, generate(7, 3000));
    const auto b = generate(8, 3000);
    std::size_t same = 0;
    // Compares index by index; one differing field is enough to make two events unequal.
    for (std::size_t i = 0; i < a.size(); ++i) same += a[i] == b[i] ? 1 : 0;
    EXPECT_EQ(same, 0u);
}

// Records must already be canonical (keys in byte order, escapes as the
// encoder writes them) for the event to survive the trip unchanged.
TEST(SampleGenerator, EventsSurviveEncodeAndDecode) {
    for (const std::uint64_t seed : {1u, 2u}) {
        for (const auto& event : generate(seed, 20'000)) {
            const std::string json = encode_event(event);
            const auto back = decode_event(json);
            // The message is built only when the check fails, so error() is not asked of a good
            // result.
            ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << json;
            ASSERT_EQ(*back, event) << json << "\n" << encode_event(*back);
        }
    }
}

TEST(SampleGenerator, TrafficLooksLikeTheLiveStream) {
    const auto events = generate(1, 20'000);
    std::size_t total_bytes = 0;
    std::size_t max_bytes = 0;
    std::map<EventKind, std::size_t> kinds;
    std::map<std::string, std::size_t> collections;
    std::size_t handles = 0, no_handles = 0, statuses = 0, no_statuses = 0, non_ascii = 0;
    std::set<std::string> dids;
    std::int64_t last_time = 0;

    for (const auto& event : events) {
        const std::size_t size = encode_event(event).size();
        total_bytes += size;
        max_bytes = std::max(max_bytes, size);
        ++kinds[event.kind];
        dids.insert(event.did);
        // Strict: two events with the same time fail.
        EXPECT_GT(event.time_us, last_time);
        last_time = event.time_us;
        ASSERT_TRUE(event.did.starts_with("did:tw:"));

        if (event.kind == EventKind::commit) {
            ASSERT_TRUE(event.commit.has_value());
            const auto& commit = *event.commit;
            ++collections[commit.collection];
            // Deletes name the record only; creates and updates carry it.
            const bool deleted = commit.operation == Operation::delete_;
            EXPECT_EQ(commit.record.has_value(), !deleted) << commit.collection;
            EXPECT_EQ(commit.cid.has_value(), !deleted) << commit.collection;
            if (commit.record && std::ranges::any_of(commit.record->text, [](char c) { return c & 0x80; })) ++non_ascii;
        } else if (event.kind == EventKind::identity) {
            ASSERT_TRUE(event.identity.has_value());
            ++(event.identity->handle ? handles : no_handles);
        } else {
            ASSERT_TRUE(event.account.has_value());
            ++(event.account->status ? statuses : no_statuses);
            EXPECT_EQ(event.account->status.has_value(), !event.account->active);
        }
        // Adds the three as 0 or 1, so a second payload beside the one its kind calls for fails
        // too.
        EXPECT_EQ(event.commit.has_value() + event.identity.has_value() + event.account.has_value(), 1);
    }

    const std::size_t mean = total_bytes / events.size();
    EXPECT_GE(mean, 400u);
    EXPECT_LE(mean, 550u);
    EXPECT_GT(max_bytes, 2048u);
    EXPECT_LT(max_bytes, 8192u);
    // Of 20,000 events, more than 18,000 must be commits.
    EXPECT_GT(kinds[EventKind::commit], events.size() * 9 / 10);
    // Read before the sum below, because operator[] adds an entry for a collection it does not
    // find.
    EXPECT_GE(collections.size(), 30u);
    // Likes and follows dominate.
    EXPECT_GT(collections["app.tidewhirl.feed.like"] + collections["app.tidewhirl.graph.follow"], events.size() / 2);
    EXPECT_GT(handles, 0u);
    EXPECT_GT(no_handles, 0u);
    EXPECT_GT(statuses, 0u);
    EXPECT_GT(no_statuses, 0u);
    EXPECT_GT(non_ascii, 100u);
    EXPECT_GT(dids.size(), 1000u);
}

}  // namespace
}  // namespace tidewhirl::samples
