// SPDX-License-Identifier: Apache-2.0
// Cost of an event site: disabled (by level, and by a target directive) and
// enabled, formatting one text or JSON line with three fields and writing it
// to /dev/null; and the cost of a line dropped because the buffer is full.
//
// Enabled lines are written on the benchmark thread, 256 at a time, as the
// writer thread does in batches: the figure is the whole cost of a line
// written, and no line is dropped. A loop that logs and nothing else would
// outrun a writer thread, and measure dropping instead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "server/observe/logging.hpp"

namespace {

using namespace tidewhirl;

class NullLogger {
public:
    NullLogger(std::string level, std::string format, log::Environment env,
               std::size_t buffer_bytes = log::default_buffer_bytes)
        : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
        log::testing::uninstall();
        log::install({std::move(level), std::move(format)}, env, fd_, buffer_bytes);
    }
    ~NullLogger() {
        log::testing::uninstall();
        ::close(fd_);
    }
    NullLogger(const NullLogger&) = delete;
    NullLogger& operator=(const NullLogger&) = delete;

private:
    int fd_;
};

void BM_DisabledByLevel(benchmark::State& state) {
    NullLogger logger("info", "pretty", {});
    std::uint64_t n = 0;
    for (auto _ : state) {
        TW_DEBUG(log::target_ws, "subscriber send failed, closing", log::uint("lag", ++n));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DisabledByLevel);

void BM_DisabledByTarget(benchmark::State& state) {
    NullLogger logger("info,tidewhirl_server::ws_server=warn", "pretty", {});
    std::uint64_t n = 0;
    for (auto _ : state) {
        TW_INFO(log::target_ws, "subscriber connected", log::uint("lag", ++n));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DisabledByTarget);

void emit_three_fields(std::uint64_t n) {
    TW_WARN(log::target_ws, "subscriber lagged", log::str("reason", "lagged"), log::text("bind", "127.0.0.1:9000"),
            log::uint("lag", n));
}

void emit_and_write_three_fields(std::uint64_t n) {
    emit_three_fields(n);
    if (n % 256 == 0) log::testing::drain();
}

void BM_TextLine(benchmark::State& state) {
    log::Environment env;
    if (state.range(0) == 0) env.no_color = "1";
    NullLogger logger("info", "pretty", env);
    std::uint64_t n = 0;
    for (auto _ : state) emit_and_write_three_fields(++n);
}
BENCHMARK(BM_TextLine)->Arg(0)->Arg(1)->ArgName("colour");

void BM_JsonLine(benchmark::State& state) {
    NullLogger logger("info", "json", {});
    std::uint64_t n = 0;
    for (auto _ : state) emit_and_write_three_fields(++n);
}
BENCHMARK(BM_JsonLine);

// A buffer that takes nothing: every line is formatted, then dropped and
// counted, as under a flood that the sink cannot keep up with.
void BM_DroppedTextLine(benchmark::State& state) {
    NullLogger logger("info", "pretty", {.no_color = "1"}, 0);
    std::uint64_t n = 0;
    for (auto _ : state) emit_three_fields(++n);
}
BENCHMARK(BM_DroppedTextLine);

}  // namespace

BENCHMARK_MAIN();
