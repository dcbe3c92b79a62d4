// SPDX-License-Identifier: Apache-2.0
// decode_event and encode_event over a fixed mix of realistic bodies, with a
// DOM parse of the same bodies by simdjson as the reference point.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/event_decoder.hpp"
#include "core/event_encoder.hpp"

namespace {

using tidewhirl::Event;

// Builds the same text for the same word count, so runs are comparable. The index steps by 7
// through 15 words; the two share no factor, so all 15 appear before one repeats: i = 0, 1, 2
// picks entries 3, 10 and 2.
std::string post_text(std::size_t words) {
    static const char* const vocabulary[] = {"the",   "tide",  "turns", "slowly", "over",     "a",      "harbour", "of",
                                             "quiet", "boats", "and",   "gulls",  "circling", "bright", "morning"};
    std::string text;
    for (std::size_t i = 0; i < words; ++i) {
        text += vocabulary[(i * 7 + 3) % 15];
        // Every eleventh word ends a sentence: i = 10, 21, 32 and so on.
        text += (i % 11 == 10) ? ". " : " ";
    }
    // The doubled backslashes leave the two-character escape \n in the body, since a raw newline
    // is not allowed inside a JSON string. The hex bytes are multi-byte UTF-8, so the text holds
    // both escapes and non-ASCII characters.
    return text + "\\n\\n\xE2\x80\x9Cquoted\xE2\x80\x9D \xF0\x9F\x8C\x8A";
}

// Returns a JSON array of n link facets, or [] for zero. Facet i covers bytes 40i to 40i + 30, so
// the third one runs from 80 to 110; the offsets are computed without looking at any text.
std::string facets(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            out += ',';
        }
        out += R"({"$type":"app.tidewhirl.richtext.facet","features":[{"$type":"app.tidewhirl.richtext.facet#link",)"
               R"("uri":"https://example.com/articles/2024/06/)" +
               std::to_string(1000 + i) + R"(-a-long-and-descriptive-slug"}],"index":{"byteEnd":)" +
               std::to_string(40 * i + 30) + R"(,"byteStart":)" + std::to_string(40 * i) + "}}";
    }
    return out + "]";
}

// Wraps a record in the commit envelope. The arguments are pasted in as they are, so they must
// already be valid JSON text with their escapes in place.
std::string commit(const std::string& collection, const std::string& operation, const std::string& record) {
    std::string body = R"({"did":"did:tw:4hqjfn7m6n5hno3doamuhgef","time_us":1725911162329308,"kind":"commit",)"
                       R"("commit":{"rev":"3l3qo2vutsw2b","operation":")" +
                       operation + R"(","collection":")" + collection + R"(","rkey":"3l3qo2vuowo2b")";
    // An empty record, as the delete body passes, leaves out both cid and record. The closing
    // braces end the commit object and then the event.
    if (!record.empty()) {
        body += R"(,"cid":"bafyreidwaivazkwu67xztlmuobx35hs2lnfh3kolmgfmucldvhd3sgzcqi","record":)" + record;
    }
    return body + "}}";
}

// Bodies as the translator writes them: members in declaration order,
// compact, records mostly with sorted keys.
std::vector<std::string> small_bodies() {
    return {
        commit("app.tidewhirl.feed.like", "create",
               R"({"$type":"app.tidewhirl.feed.like","createdAt":"2024-09-09T19:46:02.102Z","subject":)"
               R"({"cid":"bafyreidc6sydkkbchcyg62v77wbhzvb2mvytlmsychqgwf2xojjtirmzj4",)"
               R"("uri":"tw://did:tw:wa7b35aakoll7hugkrjtf3xf/app.tidewhirl.feed.post/3l3pte3p2e325"}})"),
        commit("app.tidewhirl.graph.follow", "create",
               R"({"$type":"app.tidewhirl.graph.follow","createdAt":"2024-09-09T19:46:02.214Z",)"
               R"("subject":"did:tw:ragtjsm2j2vknwkz3zp4oxrd"})"),
        commit("app.tidewhirl.feed.repost", "create",
               R"({"$type":"app.tidewhirl.feed.repost","createdAt":"2024-09-09T19:46:03.000Z","subject":)"
               R"({"cid":"bafyreiflm7mhdizy5c5fbl5dbjpxbnagudh6nwbkgejhzakbbzcrxcfmje",)"
               R"("uri":"tw://did:tw:mdjhvva6vlrswsj26cftjttd/app.tidewhirl.feed.post/3l3qnhbb5m22c"}})"),
        commit("app.tidewhirl.feed.like", "delete", ""),
        R"({"did":"did:tw:4hqjfn7m6n5hno3doamuhgef","time_us":1725911162339711,"kind":"identity",)"
        R"("identity":{"seq":2045863,"did":"did:tw:4hqjfn7m6n5hno3doamuhgef","time":"2024-09-09T19:46:02.102Z",)"
        R"("handle":"tidepool.example.com"}})",
        R"({"did":"did:tw:ragtjsm2j2vknwkz3zp4oxrd","time_us":1725911162341120,"kind":"account",)"
        R"("account":{"seq":2045864,"did":"did:tw:ragtjsm2j2vknwkz3zp4oxrd","time":"2024-09-09T19:46:02.110Z",)"
        R"("active":false,"status":"deactivated"}})",
    };
}

// Adjacent string literals are joined before any + is applied, so each + here needs a std::string
// such as post_text() or facets() on one side. Adding two bare literals would not compile.
std::vector<std::string> large_bodies() {
    return {
        commit("app.tidewhirl.feed.post", "create",
               R"({"$type":"app.tidewhirl.feed.post","createdAt":"2024-09-09T19:46:01.982Z","langs":["en"],"text":")" +
                   post_text(40) + R"("})"),
        commit(
            "app.tidewhirl.feed.post", "create",
            R"({"$type":"app.tidewhirl.feed.post","createdAt":"2024-09-09T19:46:04.512Z","embed":{"$type":)"
            R"("app.tidewhirl.embed.images","images":[{"alt":"A harbour at dawn","aspectRatio":{"height":1536,"width":2048},)"
            R"("image":{"$type":"blob","mimeType":"image/jpeg","ref":{"$link":)"
            R"("bafkreigq4vsalbkqnhzfxn6hj3f7kx3zqs4h3yg6efk6hw2vy6mmhn5xvu"},"size":912644}}]},"facets":)" +
                facets(3) +
                R"(,"langs":["en","ja"],"reply":{"parent":{"cid":)"
                R"("bafyreie5737gdxlw5i64vzichcalba3z2v5n6icifvx5xytvske7mr3hpm","uri":)"
                R"("tw://did:tw:z72i7hdynmk6r22z27h6tvur/app.tidewhirl.feed.post/3l3pq4nipgr2t"},"root":{"cid":)"
                R"("bafyreie5737gdxlw5i64vzichcalba3z2v5n6icifvx5xytvske7mr3hpm","uri":)"
                R"("tw://did:tw:z72i7hdynmk6r22z27h6tvur/app.tidewhirl.feed.post/3l3pq4nipgr2t"}},"text":")" +
                "\xE6\xBD\xAE\xE3\x81\x8C\xE6\xBA\x80\xE3\x81\xA1\xE3\x81\xA6\xE3\x81\x8D\xE3\x81\x9F " +
                post_text(60) + R"("})"),
        // Keys in writer order rather than sorted: exercises re-ordering.
        commit(
            "app.tidewhirl.actor.profile", "update",
            R"({"$type":"app.tidewhirl.actor.profile","displayName":"Tide Watcher \ud83c\udf0a","description":")" +
                post_text(90) +
                R"(","avatar":{"$type":"blob","ref":{"$link":"bafkreibjfgx2gprinfvicegelk5kosd6y2frmqpqzwqkg7usac74l3t2v4"},)"
                R"("mimeType":"image/jpeg","size":63813},"banner":{"$type":"blob","ref":{"$link":)"
                R"("bafkreihh7oe3fo6ayrtpn6ltfvrvxgrx3yumovmc5sfjbe6cwvbu6a4pqe"},"mimeType":"image/jpeg","size":402146}})"),
        commit("app.tidewhirl.feed.post", "create",
               R"({"$type":"app.tidewhirl.feed.post","createdAt":"2024-09-09T19:46:05.001Z","embed":{"$type":)"
               R"("app.tidewhirl.embed.external","external":{"description":")" +
                   post_text(120) +
                   R"(","title":"Notes on tides","uri":"https://example.com/notes/tides"}},"facets":)" + facets(12) +
                   R"(,"langs":["en"],"text":")" + post_text(50) + R"("})"),
    };
}

std::vector<std::string> all_bodies() {
    std::vector<std::string> all = small_bodies();
    // The loop keeps the temporary vector alive until it ends, so its strings can be moved out
    // instead of copied.
    for (auto& b : large_bodies()) {
        all.push_back(std::move(b));
    }
    return all;
}

// Set 0 is the mix of ten bodies, 1 the six small ones and 2 the four large ones. set_name() and
// the DenseRange calls at the end use the same numbering and must change along with it.
std::vector<std::string> bodies_for(int set) {
    return set == 0 ? all_bodies() : set == 1 ? small_bodies() : large_bodies();
}

const char* set_name(int set) { return set == 0 ? "mix" : set == 1 ? "small" : "large"; }

std::size_t total_size(const std::vector<std::string>& texts) {
    std::size_t n = 0;
    for (const auto& t : texts) {
        n += t.size();
    }
    return n;
}

// Runs before the timed loop of BM_EncodeEvent. A body that does not decode aborts the program,
// because leaving it out would quietly change what the benchmark measures.
std::vector<Event> decode_all(const std::vector<std::string>& bodies) {
    std::vector<Event> events;
    for (const auto& b : bodies) {
        auto e = tidewhirl::decode_event(b);
        if (!e) {
            std::fprintf(stderr, "bench body does not decode: %s\n", e.error().message.c_str());
            std::abort();
        }
        events.push_back(std::move(*e));
    }
    return events;
}

// Takes the bytes and items of one pass over the set and multiplies them by the iterations, so
// call it after the timed loop. With the mix, 1,000 iterations make 10,000 items.
void report(benchmark::State& state, std::size_t bytes, std::size_t items) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
    state.SetLabel(set_name(static_cast<int>(state.range(0))));
}

// One iteration decodes the whole set, so the time per iteration is for the set and the item rate
// is per event. Destroying each decoded event is part of the timing.
void BM_DecodeEvent(benchmark::State& state) {
    const auto bodies = bodies_for(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const auto& b : bodies) {
            auto e = tidewhirl::decode_event(b);
            benchmark::DoNotOptimize(e);
        }
    }
    report(state, total_size(bodies), bodies.size());
}

void BM_EncodeEvent(benchmark::State& state) {
    const auto bodies = bodies_for(static_cast<int>(state.range(0)));
    const auto events = decode_all(bodies);
    // Throughput is based on what the encoder writes, not on the input bodies, whose length may
    // differ. This extra pass stays outside the timed loop.
    std::size_t out_bytes = 0;
    for (const auto& e : events) {
        out_bytes += tidewhirl::encode_event(e).size();
    }
    for (auto _ : state) {
        for (const auto& e : events) {
            // A new string for each event puts its allocation and release into the measured cost.
            std::string text = tidewhirl::encode_event(e);
            benchmark::DoNotOptimize(text);
        }
    }
    report(state, out_bytes, events.size());
}

void BM_SimdjsonDomParse(benchmark::State& state) {
    const auto bodies = bodies_for(static_cast<int>(state.range(0)));
    // simdjson reads a little past the end of its input, so each body is copied into a padded
    // string before the timing starts.
    std::vector<simdjson::padded_string> padded;
    for (const auto& b : bodies) {
        padded.emplace_back(b);
    }
    // The parser is reused so that its buffers are too. Each parse overwrites the document of the
    // one before, which is fine here because no result outlives its iteration.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        for (const auto& p : padded) {
            auto doc = parser.parse(p);
            if (doc.error()) {
                // SkipWithError does not leave the loop by itself; the return also skips report(),
                // which would describe an incomplete run.
                state.SkipWithError("simdjson refused a body");
                return;
            }
            benchmark::DoNotOptimize(doc);
        }
    }
    report(state, total_size(bodies), bodies.size());
}

// DenseRange(0, 2) registers a run for each of 0, 1 and 2, which the benchmark reads back through
// state.range(0).
BENCHMARK(BM_DecodeEvent)->DenseRange(0, 2);
BENCHMARK(BM_EncodeEvent)->DenseRange(0, 2);
BENCHMARK(BM_SimdjsonDomParse)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
