// SPDX-License-Identifier: Apache-2.0
#include "server/wire/compression.hpp"

#include <zdict.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/event_encoder.hpp"
#include "tools/sample_events.hpp"

namespace tidewhirl {
namespace {

constexpr std::uint32_t SHIPPED_DICT_ID = 1'879'048'193;
constexpr std::size_t SHIPPED_DICT_SIZE = 112'640;

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper, and the test would run on.
#define REQUIRE_DICTIONARY()                                                   \
    do {                                                                       \
        if (!dict_available()) GTEST_SKIP() << "built without the dictionary"; \
    } while (false)

// Encoded sample events plus inputs at the edges: empty, one byte, text
// spanning several zstd blocks, every control character.
std::vector<std::string> messages() {
    std::vector<std::string> out;
    samples::SampleGenerator generator(2);
    for (int i = 0; i < 300; ++i) out.push_back(encode_event(generator.next()));
    out.emplace_back();
    out.emplace_back("{");
    // The index is the length so far modulo 300, so it stays among the 300 encoded events. The
    // empty string at index 300 must stay out of reach, since appending it would leave the length,
    // and so the pick, unchanged for good. A zstd block holds at most 128 KiB, so 300,000 bytes
    // need at least three.
    std::string big;
    while (big.size() < 300'000) big += out[big.size() % 300];
    out.push_back(std::move(big));
    std::string controls;
    for (int c = 0; c < 256; ++c) controls += static_cast<char>(c);
    out.push_back(std::move(controls));
    return out;
}

// Built on the first call and kept until the program ends, so the tests share one list and can
// hold references into it.
const std::vector<std::string>& corpus() {
    static const std::vector<std::string> all = messages();
    return all;
}

// EXPECT is used because ASSERT needs a function returning void. A failure is recorded and an
// empty string comes back, so the caller has to cope with a frame of no bytes.
std::string compress_ok(std::string_view json) {
    auto frame = compress_event(json);
    EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().message);
    return frame ? std::move(*frame) : std::string();
}

struct DDictFree {
    void operator()(ZSTD_DDict* d) const noexcept { ZSTD_freeDDict(d); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

// libzstd's one-shot decoder; the content size is unknown to it, so the
// output capacity is generous. Returns the zstd result code.
std::size_t decompress(const std::string& frame, const ZSTD_DDict* ddict, std::string& out, std::size_t capacity) {
    // A new context on each call keeps a dictionary used by one call from carrying over to the
    // next, where ddict may be null to decode without one.
    const std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    out.resize(capacity);
    const std::size_t rc = ZSTD_decompress_usingDDict(dctx.get(), out.data(), out.size(), frame.data(), frame.size(),
                                                      ddict);
    // An error code is a size_t close to the maximum, so resizing to it unchecked would ask for an
    // enormous string.
    out.resize(ZSTD_isError(rc) ? 0 : rc);
    return rc;
}

TEST(Dictionary, CompiledInBytesAreTheShippedFile) {
    REQUIRE_DICTIONARY();
    const auto dict = event_dictionary();
    ASSERT_TRUE(dict.has_value());
    ASSERT_EQ(dict->size(), SHIPPED_DICT_SIZE);
    EXPECT_EQ(ZDICT_getDictID(dict->data(), dict->size()), SHIPPED_DICT_ID);
    // Magic number 0xEC30A437, little-endian.
    EXPECT_EQ((std::vector<unsigned char>(dict->begin(), dict->begin() + 4)),
              (std::vector<unsigned char>{0x37, 0xa4, 0x30, 0xec}));

    std::ifstream file(TIDEWHIRL_TEST_DICTIONARY_FILE, std::ios::binary);
    ASSERT_TRUE(file) << TIDEWHIRL_TEST_DICTIONARY_FILE;
    const std::vector<unsigned char> on_disk{std::istreambuf_iterator<char>(file), {}};
    EXPECT_TRUE(std::ranges::equal(on_disk, *dict)) << "the build embedded a stale copy of the file";
}

// The skip condition is the reverse of REQUIRE_DICTIONARY, so this test runs just where the others
// skip. The empty input must give the same error as real JSON.
TEST(Dictionary, BuildWithoutItRefusesCompression) {
    if (dict_available()) GTEST_SKIP() << "built with the dictionary";
    EXPECT_FALSE(event_dictionary().has_value());
    for (const std::string_view input : {"{\"did\":\"x\"}", ""}) {
        const auto frame = compress_event(input);
        ASSERT_FALSE(frame.has_value());
        EXPECT_EQ(frame.error().message, "zstd dictionary not vendored — compress=true unavailable");
    }
}

TEST(CompressEvent, FramesDecodeBackWithTheDictionaryOnly) {
    REQUIRE_DICTIONARY();
    const auto dict = *event_dictionary();
    const std::unique_ptr<ZSTD_DDict, DDictFree> ddict(ZSTD_createDDict(dict.data(), dict.size()));
    ASSERT_NE(ddict, nullptr);

    for (const auto& json : corpus()) {
        const std::string frame = compress_ok(json);
        // The call measures the first frame only, so equality rules out a second frame or stray
        // bytes behind it.
        ASSERT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size()) << "exactly one frame";

        std::string back;
        const std::size_t rc = decompress(frame, ddict.get(), back, json.size() + 64);
        ASSERT_FALSE(ZSTD_isError(rc)) << ZSTD_getErrorName(rc);
        ASSERT_EQ(back, json);

        // The frame names its dictionary, so a decoder given none must stop with dictionary_wrong
        // rather than return altered text.
        const std::size_t without = decompress(frame, nullptr, back, json.size() + 64);
        ASSERT_TRUE(ZSTD_isError(without));
        EXPECT_EQ(ZSTD_getErrorCode(without), ZSTD_error_dictionary_wrong);
    }
}

TEST(CompressEvent, HeaderNamesTheDictionaryWithoutChecksumOrContentSize) {
    REQUIRE_DICTIONARY();
    for (const auto& json : corpus()) {
        const std::string frame = compress_ok(json);
        // Ten bytes are read below: 4 of magic number, 1 descriptor, 1 window descriptor and 4 of
        // dictionary ID.
        ASSERT_GE(frame.size(), 10u);
        // Going through unsigned char stops sign extension: with a signed char, 0xB5 would widen
        // to 0xFFFFFFB5 and spoil the OR.
        const auto byte = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(frame[i]));
        };
        EXPECT_EQ(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24, 0xFD2FB528u);

        // The checks leave 0x03 as the value, with bit 4 not looked at. The last one is an ASSERT
        // because the ID sits at bytes 6 to 9 only with this layout.
        const std::uint32_t descriptor = byte(4);
        EXPECT_EQ(descriptor >> 6, 0u) << "Frame_Content_Size_flag";
        EXPECT_EQ(descriptor >> 5 & 1, 0u) << "Single_Segment_flag (would imply a content size)";
        EXPECT_EQ(descriptor >> 3 & 1, 0u) << "reserved bit";
        EXPECT_EQ(descriptor >> 2 & 1, 0u) << "Content_Checksum_flag";
        ASSERT_EQ(descriptor & 3, 3u) << "Dictionary_ID_flag: 4-byte field";
        // Byte 5 is the window descriptor; the 4-byte dictionary ID follows.
        EXPECT_EQ(byte(6) | byte(7) << 8 | byte(8) << 16 | byte(9) << 24, SHIPPED_DICT_ID);

        EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
        EXPECT_EQ(ZSTD_getDictID_fromFrame(frame.data(), frame.size()), SHIPPED_DICT_ID);
        if (HasFailure()) return;  // one message's report is enough
    }
}

TEST(CompressEvent, SameInputGivesSameBytesWhateverCameBefore) {
    REQUIRE_DICTIONARY();
    const auto& all = corpus();
    std::vector<std::string> first;
    for (const auto& json : all) first.push_back(compress_ok(json));
    // The per-thread context has since seen every size; in reverse order each
    // message follows a different predecessor than before.
    for (std::size_t i = all.size(); i-- > 0;) ASSERT_EQ(compress_ok(all[i]), first[i]) << "message " << i;
}

TEST(CompressEvent, ConcurrentThreadsProduceTheSameFrames) {
    REQUIRE_DICTIONARY();
    const auto& all = corpus();
    std::vector<std::string> reference;
    for (const auto& json : all) reference.push_back(compress_ok(json));

    constexpr std::size_t THREADS = 4;
    // Each thread writes only to its own row, whose strings exist beforehand, so no lock is
    // needed.
    std::vector<std::vector<std::string>> results(THREADS, std::vector<std::string>(all.size()));
    {
        // The jthreads join as this vector goes out of scope, before the results are read.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                // Each thread starts at a different message.
                for (std::size_t k = 0; k < all.size(); ++k) {
                    // With 304 messages the threads start at 0, 97, 194 and 291; the last wraps to
                    // 0 after 13 steps, so each visits every message once.
                    const std::size_t i = (k + t * 97) % all.size();
                    auto frame = compress_event(all[i]);
                    // A failure is kept as text, which cannot match a frame, and so shows up in
                    // the comparison on the main thread.
                    results[t][i] = frame ? std::move(*frame) : "error: " + frame.error().message;
                }
            });
        }
    }
    for (std::size_t t = 0; t < THREADS; ++t) {
        for (std::size_t i = 0; i < all.size(); ++i)
            ASSERT_TRUE(results[t][i] == reference[i]) << "thread " << t << " message " << i;
    }
}

}  // namespace
}  // namespace tidewhirl
