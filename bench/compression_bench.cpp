// SPDX-License-Identifier: Apache-2.0
// Per-message compression cost and sizes on held-out sample traffic: the
// shared digested dictionary with per-thread contexts (compress_event)
// against a fresh context that loads the dictionary for every message.
#include <zstd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/event_encoder.hpp"
#include "server/wire/compression.hpp"
#include "tools/sample_events.hpp"

namespace {

// held_out() draws this many events, and the loops wrap round with a modulo, so a long run meets
// the same messages again.
constexpr std::size_t HELD_OUT_COUNT = 10'000;
constexpr std::uint64_t HELD_OUT_SEED = 2;
constexpr std::size_t STAGING_BYTES = 32'768;

// The set is built inside a function-local static: the first call generates it, and threads
// arriving meanwhile wait for that to finish. print_sizes() makes that first call from main, which
// keeps the generation out of the timings.
const std::vector<std::string>& held_out() {
    static const std::vector<std::string> messages = [] {
        tidewhirl::samples::SampleGenerator generator(HELD_OUT_SEED);
        std::vector<std::string> out;
        out.reserve(HELD_OUT_COUNT);
        for (std::size_t i = 0; i < HELD_OUT_COUNT; ++i) out.push_back(tidewhirl::encode_event(generator.next()));
        return out;
    }();
    return messages;
}

struct CCtxFree {
    void operator()(ZSTD_CCtx* cctx) const noexcept { ZSTD_freeCCtx(cctx); }
};

// The reference: a new context per message that loads the dictionary, then
// streams the input through a 32 KiB staging buffer without a pledged size.
std::string compress_fresh_context(std::string_view json, std::span<const unsigned char> dict) {
    std::string out;
    // Half the input is a starting guess; append() grows the string if a message compresses less
    // well.
    out.reserve(json.size() / 2);
    const std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    // Parameters stay with the context, so the level has to be in place before the first
    // ZSTD_compressStream call starts the frame.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, tidewhirl::COMPRESSION_LEVEL);
    ZSTD_CCtx_loadDictionary(cctx.get(), dict.data(), dict.size());
    char staging[STAGING_BYTES];
    ZSTD_inBuffer in{json.data(), json.size(), 0};
    // ZSTD_compressStream advances in.pos by what it consumed and may write nothing yet, because
    // zstd buffers internally. Empty input skips this loop, and the end step still writes a valid
    // empty frame.
    while (in.pos < in.size) {
        ZSTD_outBuffer stage{staging, sizeof staging, 0};
        if (ZSTD_isError(ZSTD_compressStream(cctx.get(), &stage, &in))) return {};
        out.append(staging, stage.pos);
    }
    // ZSTD_endStream returns the number of bytes it still has to flush. A frame larger than the
    // staging buffer takes several rounds, and zero means that the epilogue is out.
    for (;;) {
        ZSTD_outBuffer stage{staging, sizeof staging, 0};
        const std::size_t left = ZSTD_endStream(cctx.get(), &stage);
        if (ZSTD_isError(left)) return {};
        out.append(staging, stage.pos);
        if (left == 0) return out;
    }
}

// SkipWithError marks the run but does not leave the function, so a caller must return on false
// before entering its loop.
bool need_dictionary(benchmark::State& state) {
    if (tidewhirl::dict_available()) return true;
    state.SkipWithError("built without the event dictionary");
    return false;
}

void BM_compress_event(benchmark::State& state) {
    if (!need_dictionary(state)) return;
    const auto& messages = held_out();
    // These are locals, so with several threads each walks the messages from index 0 and keeps its
    // own totals.
    std::size_t i = 0, raw = 0, compressed = 0;
    for (auto _ : state) {
        const auto& json = messages[i++ % messages.size()];
        auto frame = tidewhirl::compress_event(json);
        benchmark::DoNotOptimize(frame);
        raw += json.size();
        compressed += frame ? frame->size() : 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(raw));
    // User counters are summed over the threads, and kAvgThreads divides by their number: four
    // threads with a ratio of 5 each report 5, not 20.
    state.counters["ratio"] = benchmark::Counter(static_cast<double>(raw) / static_cast<double>(compressed),
                                                 benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_compress_event);

void BM_compress_event_4_threads(benchmark::State& state) { BM_compress_event(state); }
// With four threads at work, UseRealTime bases the rates on elapsed time rather than on CPU time.
BENCHMARK(BM_compress_event_4_threads)->Threads(4)->UseRealTime();

void BM_fresh_context_per_message(benchmark::State& state) {
    if (!need_dictionary(state)) return;
    const auto& messages = held_out();
    // The dereference relies on need_dictionary() having returned true above.
    const auto dict = *tidewhirl::event_dictionary();
    std::size_t i = 0, raw = 0, compressed = 0;
    for (auto _ : state) {
        const auto& json = messages[i++ % messages.size()];
        auto frame = compress_fresh_context(json, dict);
        benchmark::DoNotOptimize(frame);
        raw += json.size();
        compressed += frame.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(raw));
    state.counters["ratio"] = benchmark::Counter(static_cast<double>(raw) / static_cast<double>(compressed),
                                                 benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_fresh_context_per_message);

// How fast the simulator can draw and encode events.
void BM_generate_and_encode(benchmark::State& state) {
    tidewhirl::samples::SampleGenerator generator(HELD_OUT_SEED);
    std::string line;
    for (auto _ : state) {
        // Clearing keeps the string's capacity, so once the line has grown enough, iterations
        // reuse its memory.
        line.clear();
        tidewhirl::encode_event_to(generator.next(), line);
        benchmark::DoNotOptimize(line);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_generate_and_encode);

// Totals over the whole held-out set, printed once before the timings.
void print_sizes() {
    const auto& messages = held_out();
    std::size_t raw = 0, plain = 0, dictionary = 0, reference = 0, identical = 0;
    std::string buffer;
    for (const auto& json : messages) {
        raw += json.size();
        // ZSTD_compressBound gives the worst-case size, so incompressible input still fits in the
        // buffer.
        buffer.resize(ZSTD_compressBound(json.size()));
        plain += ZSTD_compress(buffer.data(), buffer.size(), json.data(), json.size(), tidewhirl::COMPRESSION_LEVEL);
        // Without the dictionary the last three totals stay 0, and the table shows a ratio of 0.00
        // for both dictionary methods.
        if (!tidewhirl::dict_available()) continue;
        const auto frame = tidewhirl::compress_event(json);
        const auto fresh = compress_fresh_context(json, *tidewhirl::event_dictionary());
        dictionary += frame ? frame->size() : 0;
        reference += fresh.size();
        // The && binds tighter than the ?:, so a message for which compress_event gave no frame
        // counts as not identical.
        identical += frame && *frame == fresh ? 1 : 0;
    }
    const auto ratio = [raw](std::size_t n) { return n ? static_cast<double>(raw) / static_cast<double>(n) : 0.0; };
    std::printf("held-out set: %zu events (seed %llu), mean %.1f bytes\n", messages.size(),
                static_cast<unsigned long long>(HELD_OUT_SEED), static_cast<double>(raw) / messages.size());
    std::printf("  raw JSON                           %10zu bytes\n", raw);
    std::printf("  zstd level 3, no dictionary        %10zu bytes  ratio %.2f\n", plain, ratio(plain));
    std::printf("  compress_event (dictionary)        %10zu bytes  ratio %.2f\n", dictionary, ratio(dictionary));
    std::printf("  fresh context + loadDictionary     %10zu bytes  ratio %.2f\n", reference, ratio(reference));
    std::printf("  frames byte-identical between the two dictionary methods: %zu of %zu\n\n", identical,
                messages.size());
}

}  // namespace

int main(int argc, char** argv) {
    // Initialize removes the flags it knows from argv; whatever is left is reported by the next
    // call and ends the program before any work.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    print_sizes();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
