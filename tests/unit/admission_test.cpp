// SPDX-License-Identifier: Apache-2.0
#include "server/subscribe/admission.hpp"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>

#include "server/fanout/subscription.hpp"
#include "server/observe/metrics.hpp"
#include "server/wire/compression.hpp"

namespace tidewhirl {
namespace {

namespace bhttp = boost::beast::http;

// Folds success and failure into one string, so accepted and refused queries can share one table.
std::string decode_error(std::string_view query) {
    auto decoded = decode_subscribe_query(query);
    return decoded ? std::string("ok") : decoded.error().message;
}

TEST(SubscribeQuery, DecodesFormUrlencodedPairs) {
    // The escaped comma must come back as plain text, "a,b c", because splitting into entries is
    // left to parse_list. The unknown key and the empty pairs after the last "&&" must be ignored.
    auto q = decode_subscribe_query(
        "wantedCollections=a%2Cb+c&wantedDids=did%3Ax&cursor=-12&compress=true&requireHello=false&other=1&&");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->wanted_collections, "a,b c");
    EXPECT_EQ(q->wanted_dids, "did:x");
    EXPECT_EQ(q->cursor, -12);
    EXPECT_EQ(q->compress, true);
    EXPECT_EQ(q->require_hello, false);

    auto empty = decode_subscribe_query("");
    ASSERT_TRUE(empty);
    // Absent keys must stay unset rather than become false, zero or an empty string.
    EXPECT_FALSE(empty->wanted_collections || empty->compress || empty->cursor);

    // Invalid UTF-8 and a stray percent sign survive as U+FFFD and "%".
    auto odd = decode_subscribe_query("wantedDids=%FF%zz");
    // %FF decodes to a lone byte that is not UTF-8 and is replaced by the three bytes EF BF BD,
    // while "zz" is not hexadecimal, so its percent sign stays as written.
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->wanted_dids, "\xEF\xBF\xBD%zz");
}

TEST(SubscribeQuery, RefusesBadValuesAndRepeatedKeysWithTheirTexts) {
    // The cursor rows sit on both edges of a signed 64-bit integer: -9223372036854775808 fits and
    // one less does not. The twenty nines followed by "x" must report overflow, since the digits
    // pass the limit before the bad character is reached. The plus sign is written %2B because a
    // bare "+" would decode to a space. A repeated key is reported as a duplicate even when its
    // second value is bad as well.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"compress=yes", "provided string was not `true` or `false`"},
        {"compress=TRUE", "provided string was not `true` or `false`"},
        {"compress=", "provided string was not `true` or `false`"},
        {"compress", "provided string was not `true` or `false`"},
        {"requireHello=1", "provided string was not `true` or `false`"},
        {"wantedDids=a&wantedDids=b", "duplicate field `wantedDids`"},
        {"compress=true&compress=yes", "duplicate field `compress`"},
        {"cursor=", "cannot parse integer from empty string"},
        {"cursor=12a", "invalid digit found in string"},
        {"cursor=-", "invalid digit found in string"},
        {"cursor=%2B", "invalid digit found in string"},
        {"cursor=9223372036854775808", "number too large to fit in target type"},
        {"cursor=-9223372036854775809", "number too small to fit in target type"},
        {"cursor=99999999999999999999x", "number too large to fit in target type"},
        {"cursor=-9223372036854775808", "ok"},
        {"cursor=%2B5", "ok"},
        {"compress=false", "ok"},
    };
    for (auto [query, expected] : cases) EXPECT_EQ(decode_error(query), expected) << query;
}

TEST(SubscribeQuery, ParseListTrimsUnicodeWhiteSpaceAndDropsEmptyEntries) {
    // An absent list, an empty one and one holding nothing but separators and blanks must all give
    // the same empty set.
    EXPECT_TRUE(parse_list(std::nullopt).empty());
    EXPECT_TRUE(parse_list(std::string("")).empty());
    EXPECT_TRUE(parse_list(std::string(" , ,")).empty());
    EXPECT_EQ(parse_list(std::string("a, a ,b")), (FilterSet{"a", "b"}));
    // U+3000 and U+00A0 are white space; U+200B (zero width space) is not.
    EXPECT_EQ(parse_list(std::string("\xE3\x80\x80x\xC2\xA0,\xE2\x80\x8By")), (FilterSet{"x", "\xE2\x80\x8By"}));
}

// Builds a request that passes every header check, so a test can spoil just one part. The
// two-token Connection value and the mixed-case Upgrade value also make each accepted handshake
// exercise list and case-insensitive matching.
http::Request handshake(std::string target) {
    http::Request request{bhttp::verb::get, target, 11};
    request.set(bhttp::field::connection, "keep-alive, Upgrade");
    request.set(bhttp::field::upgrade, "WebSocket");
    request.set(bhttp::field::sec_websocket_version, "13");
    request.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    return request;
}

// Each call makes a separate set of places, so tests do not use up one another's capacity.
std::shared_ptr<const ServerState> state_with_limit(std::uint64_t limit) {
    return std::make_shared<const ServerState>(ServerState{AdmissionPlaces(limit)});
}

// Groups that never serve anyone: no take-over runs here.
SubscriberGroups& idle_groups() {
    // Shared by all tests in the process and declared in order of dependence: the hub runs on the
    // pool's executor, and the groups take both.
    static WorkerPool pool(1);
    static EventSender hub(0, HUB_MAX_BYTES, pool.main().get_executor());
    static SubscriberGroups groups(pool, Timings{}, hub.tap());
    return groups;
}

TEST(SubscribeHandler, RefusesInCheckOrderWithExactStatusesAndBodies) {
    auto state = state_with_limit(100);
    struct Case {
        std::function<void(http::Request&)> change;
        unsigned status;
        std::string_view body;
    };
    // All rows but one spoil a single part of a valid handshake, so the expected body shows which
    // check refused it.
    const Case cases[] = {
        {[](auto& r) { r.method(bhttp::verb::head); }, 405, "Request method must be `GET`"},
        {[](auto& r) { r.erase(bhttp::field::connection); }, 400, "Connection header did not include 'upgrade'"},
        {[](auto& r) { r.set(bhttp::field::connection, "keep-alive"); }, 400,
         "Connection header did not include 'upgrade'"},
        {[](auto& r) { r.set(bhttp::field::upgrade, "h2c"); }, 400, "`Upgrade` header did not include 'websocket'"},
        {[](auto& r) { r.set(bhttp::field::sec_websocket_version, "8"); }, 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {[](auto& r) { r.erase(bhttp::field::sec_websocket_key); }, 400, "`Sec-WebSocket-Key` header missing"},
        // Headers are checked before the query.
        {[](auto& r) {
             // Spoils a header and the query together; getting the header's message proves which
             // check runs first.
             r.erase(bhttp::field::sec_websocket_key);
             r.target("/subscribe?compress=yes");
         },
         400, "`Sec-WebSocket-Key` header missing"},
        {[](auto& r) { r.target("/subscribe?compress=yes"); }, 400,
         "Failed to deserialize query string: provided string was not `true` or `false`"},
    };
    for (const auto& c : cases) {
        // A fresh handshake for each row keeps the changes from adding up.
        http::Request request = handshake("/subscribe");
        c.change(request);
        http::Answer answer = subscribe_handler(request, state, idle_groups());
        EXPECT_EQ(answer.response.result_int(), c.status) << c.body;
        EXPECT_EQ(answer.response.body(), c.body);
        EXPECT_EQ(answer.response[bhttp::field::content_type], "text/plain; charset=utf-8");
        // A refusal must carry no action, since a caller takes the connection over only when there
        // is one.
        EXPECT_FALSE(answer.take_over);
    }
}

TEST(SubscribeHandler, AcceptsWithTheWebSocketAnswer) {
    // The query sets valid options, which must not stand in the way of the upgrade.
    http::Answer answer = subscribe_handler(handshake("/subscribe?requireHello=true&cursor=5"), state_with_limit(100),
                                            idle_groups());
    EXPECT_EQ(answer.response.result_int(), 101u);
    // The expected value follows from the fixed key in handshake: the SHA-1 digest of key and
    // GUID, in base64.
    EXPECT_EQ(answer.response[bhttp::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(answer.response[bhttp::field::upgrade], "websocket");
    // The request offers no subprotocol, so the answer must not name one.
    EXPECT_EQ(answer.response.count(bhttp::field::sec_websocket_protocol), 0u);
    EXPECT_TRUE(answer.take_over);
}

TEST(SubscribeHandler, CapacityRefusalIsCountedAndComesAfterTheDictionaryCheck) {
    auto& rejected = metrics::subscribers_total().with_label("rejected_capacity");
    // The counter belongs to the whole process and other tests may raise it, so the checks compare
    // with this starting value instead of a fixed number.
    const auto before = rejected.get();
    // With a limit of 0 the very first attempt to take a place fails.
    http::Answer answer = subscribe_handler(handshake("/subscribe"), state_with_limit(0), idle_groups());
    EXPECT_EQ(answer.response.result_int(), 503u);
    EXPECT_EQ(answer.response.body(), "at subscriber capacity");
    EXPECT_EQ(rejected.get(), before + 1);

    http::Answer compressed = subscribe_handler(handshake("/subscribe?compress=true"), state_with_limit(0),
                                                idle_groups());
    EXPECT_EQ(compressed.response.result_int(), 503u);
    // Both builds answer 503, so only the body and the counter tell the two refusals apart. With a
    // dictionary the request goes on to the capacity check and is counted, giving before + 2;
    // without one it is refused earlier and the count stays at before + 1.
    if (dict_available()) {
        EXPECT_EQ(compressed.response.body(), "at subscriber capacity");
        EXPECT_EQ(rejected.get(), before + 2);
    } else {
        EXPECT_EQ(compressed.response.body(),
                  "compress=true is unavailable: zstd dictionary not vendored in this build");
        EXPECT_EQ(rejected.get(), before + 1);
    }
}

TEST(SubscribeHandler, AnAdmittedUpgradeHoldsItsPlaceUntilItsActionIsDropped) {
    auto state = state_with_limit(1);
    // Held in an optional so that the answer, and the action inside it, can be destroyed in the
    // middle of the test.
    auto first = std::make_optional(subscribe_handler(handshake("/subscribe"), state, idle_groups()));
    ASSERT_EQ(first->response.result_int(), 101u);
    EXPECT_EQ(state->places.taken(), 1u);
    // Nothing is connected yet, but the place is taken.
    EXPECT_EQ(subscribe_handler(handshake("/subscribe"), state, idle_groups()).response.body(),
              "at subscriber capacity");

    // As when the 101 answer cannot be written: the action goes unused.
    first.reset();
    EXPECT_EQ(state->places.taken(), 0u);
    EXPECT_EQ(subscribe_handler(handshake("/subscribe"), state, idle_groups()).response.result_int(), 101u);
    // The answer in the line above was a temporary, destroyed at the end of its statement, so its
    // place is free again although it was accepted.
    EXPECT_EQ(state->places.taken(), 0u);
}

TEST(SubscribeHandler, ListHeadersAreReadAsLists) {
    auto state = state_with_limit(100);
    http::Request upgrades = handshake("/subscribe");
    // The wanted token comes second and in mixed case, so comparing the whole header value would
    // fail.
    upgrades.set(bhttp::field::upgrade, "h2c, WebSocket");
    EXPECT_EQ(subscribe_handler(upgrades, state, idle_groups()).response.result_int(), 101u);

    http::Request two_lines = handshake("/subscribe");
    two_lines.set(bhttp::field::connection, "keep-alive");
    // insert adds a second Connection line where set would have replaced the first, so the token
    // is found only if all lines of that name are read.
    two_lines.insert(bhttp::field::connection, "Upgrade");
    EXPECT_EQ(subscribe_handler(two_lines, state, idle_groups()).response.result_int(), 101u);

    http::Request no_websocket = handshake("/subscribe");
    // "websocketx" contains the wanted word, so this row fails if the check looks for a substring
    // instead of a whole token.
    no_websocket.set(bhttp::field::upgrade, "h2c, websocketx");
    EXPECT_EQ(subscribe_handler(no_websocket, state, idle_groups()).response.body(),
              "`Upgrade` header did not include 'websocket'");
}

// Eight threads make 100 attempts each, 800 in all, for 37 places. Each thread stores its tokens
// in its own vector, so the places object is the only thing they contend for.
TEST(AdmissionPlaces, ConcurrentTakersGetExactlyTheLimit) {
    AdmissionPlaces places(37);
    std::vector<std::vector<AdmissionPlace>> held(8);
    std::vector<std::thread> threads;
    for (auto& mine : held)
        threads.emplace_back([&places, &mine] {
            // Tokens are kept for the whole race, so no place returns to be taken twice and the
            // successes must add up to exactly the limit.
            for (int i = 0; i < 100; ++i)
                if (auto place = places.try_take()) mine.push_back(std::move(*place));
        });
    // The vectors may be read only after every thread has finished writing to them.
    for (auto& t : threads) t.join();
    std::vector<AdmissionPlace> all;
    // Moving a token hands over its place without changing the count.
    for (auto& mine : held)
        for (auto& place : mine) all.push_back(std::move(place));
    held.clear();  // only moved-from tokens, which give nothing back
    ASSERT_EQ(all.size(), 37u);
    EXPECT_EQ(places.taken(), 37u);
    // At the limit an attempt gives an empty result.
    EXPECT_FALSE(places.try_take());

    all[0].give_back();
    all[0].give_back();  // a second give_back frees nothing more
    EXPECT_EQ(places.taken(), 36u);
    // After this move neither all[0] nor all[1] holds a place, so the two elements that survive
    // the resize count for nothing. Of the 36 places taken, the resize frees 35, and the one left
    // belongs to kept.
    AdmissionPlace kept = std::move(all[1]);
    all.resize(2);  // destroys 35 tokens
    EXPECT_EQ(places.taken(), 1u);
    kept = AdmissionPlace{};  // assigning over a token gives its place back
    EXPECT_EQ(places.taken(), 0u);
    // Places given back can be taken again, even after the limit was reached.
    EXPECT_TRUE(places.try_take());
}

}  // namespace
}  // namespace tidewhirl
