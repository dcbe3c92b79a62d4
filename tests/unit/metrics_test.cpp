// SPDX-License-Identifier: Apache-2.0
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "server/observe/metrics.hpp"
#include "server/observe/metrics_exposition.hpp"

namespace {

using tidewhirl::metrics_answer;
using tidewhirl::render_exposition;
using namespace tidewhirl::metrics;

// An unlabelled family is written as an empty label name with exactly one series whose label value
// is empty.
FamilySnapshot gauge_family(std::string name, std::string help, std::int64_t value) {
    return {std::move(name), std::move(help), MetricType::gauge, {}, {SeriesSnapshot{{}, value}}};
}

// Passing no series gives a labelled family that was declared but not used yet, which the tests
// for refusing and leaving out need. Values are unsigned 64-bit here, while a gauge takes a signed
// one.
FamilySnapshot counter_family(std::string name, std::string help, std::string label,
                              std::vector<std::pair<std::string, std::uint64_t>> series) {
    FamilySnapshot f{std::move(name), std::move(help), MetricType::counter, std::move(label), {}};
    for (auto& [v, n] : series) f.series.push_back(SeriesSnapshot{v, n});
    return f;
}

// This name and help repeat those of the real translator_connected() gauge, because the
// default-registry test compares that gauge's output with kTranslatorUpText below.
const FamilySnapshot kTranslatorUp = gauge_family("tidewhirl_server_translator_connected",
                                                  "1 if the translator UDS is attached, else 0", 1);

const std::string kTranslatorUpText =
    "# HELP tidewhirl_server_translator_connected 1 if the translator UDS is attached, else 0\n"
    "# TYPE tidewhirl_server_translator_connected gauge\n"
    "tidewhirl_server_translator_connected 1\n";

struct RenderCase {
    const char* what;
    std::vector<FamilySnapshot> families;
    std::string expected;
};

TEST(RenderExposition, ExactBodies) {
    // Sorting goes by byte value, not alphabetically: `Beta_total` precedes `alpha_total` as 0x42
    // is below 0x61, `Z` comes before `lagged`, and the value starting with 0xC3 comes last, which
    // holds only if bytes compare as unsigned. Help text escapes backslash and newline; label
    // values escape the double quote as well, since it would end the value. The extremes print as
    // whole integers, although a double could not hold 18446744073709551615 exactly.
    const std::vector<RenderCase> cases = {
        {"nothing", {}, ""},
        {"translator gauge only", {kTranslatorUp}, kTranslatorUpText},
        {"families by name, series by label value, in byte order",
         {gauge_family("zeta", "z", -3),
          counter_family("alpha_total", "a", "reason",
                         {{"upstream_closed", 1}, {"send_error", 2}, {"lagged", 3}, {"\xc3\xa9", 4}, {"Z", 5}}),
          counter_family("Beta_total", "b", "compressed", {{"true", 6}, {"false", 7}})},
         "# HELP Beta_total b\n# TYPE Beta_total counter\n"
         "Beta_total{compressed=\"false\"} 7\nBeta_total{compressed=\"true\"} 6\n"
         "# HELP alpha_total a\n# TYPE alpha_total counter\n"
         "alpha_total{reason=\"Z\"} 5\nalpha_total{reason=\"lagged\"} 3\nalpha_total{reason=\"send_error\"} 2\n"
         "alpha_total{reason=\"upstream_closed\"} 1\nalpha_total{reason=\"\xc3\xa9\"} 4\n"
         "# HELP zeta z\n# TYPE zeta gauge\nzeta -3\n"},
        {"escaping: help keeps quotes, label values escape them",
         {counter_family("e_total", "back\\slash\nnext \"quoted\"", "l", {{"a\"b\\c\nd", 1}})},
         "# HELP e_total back\\\\slash\\nnext \"quoted\"\n# TYPE e_total counter\n"
         "e_total{l=\"a\\\"b\\\\c\\nd\"} 1\n"},
        {"extreme values in plain decimal",
         {gauge_family("g_min", "h", std::numeric_limits<std::int64_t>::min()),
          counter_family("c_total", "h", "l", {{"max", std::numeric_limits<std::uint64_t>::max()}, {"zero", 0}})},
         "# HELP c_total h\n# TYPE c_total counter\n"
         "c_total{l=\"max\"} 18446744073709551615\nc_total{l=\"zero\"} 0\n"
         "# HELP g_min h\n# TYPE g_min gauge\ng_min -9223372036854775808\n"},
    };
    for (const auto& c : cases) {
        auto body = render_exposition(c.families);
        ASSERT_TRUE(body.has_value()) << c.what << ": " << body.error().message;
        EXPECT_EQ(*body, c.expected) << c.what;
    }
}

TEST(RenderExposition, RefusesFamilyWithoutSeriesOrName) {
    // One bad family fails the whole render, even with a valid one ahead of it; there is no
    // partial body.
    auto no_series = render_exposition({kTranslatorUp, counter_family("empty_total", "h", "l", {})});
    ASSERT_FALSE(no_series.has_value());
    EXPECT_EQ(no_series.error().message, "metric family empty_total has no series");

    auto no_name = render_exposition({gauge_family("", "h", 1)});
    ASSERT_FALSE(no_name.has_value());
    EXPECT_EQ(no_name.error().message, "metric family has no name");
}

TEST(MetricsAnswer, StatusContentTypeAndBody) {
    auto empty = metrics_answer(std::vector<FamilySnapshot>{});
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.content_type, "text/plain; version=0.0.4");
    EXPECT_EQ(empty.body, "");

    // A labelled family whose label values were never used is left out.
    auto dropped = metrics_answer({counter_family("unused_total", "h", "l", {}), kTranslatorUp});
    EXPECT_EQ(dropped.status, 200u);
    EXPECT_EQ(dropped.content_type, "text/plain; version=0.0.4");
    EXPECT_EQ(dropped.body, kTranslatorUpText);

    // A family without series is left out before rendering, but one without a name reaches the
    // renderer. Its error text then follows `encode failed: ` under status 500, with none of the
    // valid family's output.
    auto failed = metrics_answer({kTranslatorUp, gauge_family("", "h", 1)});
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(failed.body, "encode failed: metric family has no name");
}

TEST(MetricsRegistry, RefusesDuplicatesAndInvalidFamilies) {
    Registry registry;
    ASSERT_TRUE(registry.add(std::make_shared<GaugeFamily>("a_gauge", "h")).has_value());
    // The clash is on the name alone: kind, help and label name all differ from the first family.
    auto dup = registry.add(std::make_shared<CounterFamily>("a_gauge", "other", "l"));
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message, "Duplicate metrics collector registration attempted");

    // In order: an empty name, a leading digit, a dash, empty help, a colon in a label name, and a
    // label name with the reserved `__` prefix. The colon is wrong only in the label;
    // `ns:sub_gauge_2`, added below, shows that metric names may contain one, and digits after the
    // first character.
    const std::vector<std::shared_ptr<const Family>> invalid = {
        std::make_shared<GaugeFamily>("", "h"),
        std::make_shared<GaugeFamily>("9lives", "h"),
        std::make_shared<GaugeFamily>("has-dash", "h"),
        std::make_shared<GaugeFamily>("no_help", ""),
        std::make_shared<CounterFamily>("bad_label_total", "h", "a:b"),
        std::make_shared<CounterFamily>("reserved_label_total", "h", "__x"),
    };
    for (const auto& f : invalid) {
        EXPECT_FALSE(registry.add(f).has_value()) << "accepted \"" << f->name() << "\"";
    }
    EXPECT_TRUE(registry.add(std::make_shared<GaugeFamily>("ns:sub_gauge_2", "h")).has_value());
    // The two are `a_gauge` and `ns:sub_gauge_2`: a refused add leaves nothing behind.
    EXPECT_EQ(registry.gather().size(), 2u);
}

TEST(MetricsRegistry, GatherCopiesCurrentValues) {
    Registry registry;
    // The test keeps its own shared pointers, so changes made through them after registration must
    // show in what the registry gathers.
    auto gauge = std::make_shared<GaugeFamily>("g", "gh");
    auto counter = std::make_shared<CounterFamily>("c_total", "ch", "l");
    ASSERT_TRUE(registry.add(gauge).has_value());
    ASSERT_TRUE(registry.add(counter).has_value());
    gauge->gauge().set(-2);
    counter->with_label("x").add(5);

    auto snap = registry.gather();
    gauge->gauge().set(9);  // a later change does not reach the copy
    ASSERT_EQ(snap.size(), 2u);
    // Snapshots come back in order of registration here, `g` ahead of `c_total`; sorting by name
    // is left to render_exposition.
    EXPECT_EQ(snap[0], gauge_family("g", "gh", -2));
    EXPECT_EQ(snap[1], counter_family("c_total", "ch", "l", {{"x", 5}}));
}

TEST(CounterFamily, SeriesAreCreatedOnceAndKeepTheirAddress) {
    CounterFamily family("c_total", "h", "l");
    // Callers may keep this reference, so the thousand insertions that follow must not move the
    // counter it refers to.
    Counter& a = family.with_label("a");
    for (int i = 0; i < 1000; ++i) family.with_label(fmt::format("v{}", i));  // forces rehashing
    // A std::string and a literal with the same text find the same series. Adding 2 through the
    // old reference and 1 through a new lookup then gives 3.
    EXPECT_EQ(&family.with_label(std::string("a")), &a);
    a.add(2);
    family.with_label("a").add();
    EXPECT_EQ(a.get(), 3u);
    EXPECT_EQ(family.snapshot().series.size(), 1001u);
}

TEST(MetricsConcurrency, UpdatesFromManyThreadsAreNotLost) {
    constexpr int kThreads = 8;
    constexpr int kIterations = 20000;
    CounterFamily counters("c_total", "h", "l");
    GaugeFamily gauge("g", "h");
    // The latch holds the threads until all eight have arrived, so that their first lookups
    // compete to create the same series.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kIterations; ++i) {
                // Half of the 20,000 rounds go to each label: 10,000 rounds times 3 times 8
                // threads gives the 240,000 checked below.
                counters.with_label(i % 2 ? "true" : "false").add(3);
                gauge.gauge().add(1);
                // Series created while others look up and update.
                if (i % 100 == 0) counters.with_label("new" + std::to_string(i)).add();
                // This undoes the add above, so an update lost on either side would leave the
                // final gauge off. Only the closing add(t) of each thread remains: 0 + 1 + ... + 7
                // = 28.
                gauge.gauge().sub(1);
            }
            gauge.gauge().add(t);
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(counters.with_label("true").get(), 3u * kThreads * kIterations / 2);
    EXPECT_EQ(counters.with_label("false").get(), 3u * kThreads * kIterations / 2);
    for (int i = 0; i < kIterations; i += 100) {
        // Each of the 200 names is created by one thread and found by the other seven, so it must
        // end at 8. With `true` and `false` that makes 202 series.
        EXPECT_EQ(counters.with_label("new" + std::to_string(i)).get(), std::uint64_t{kThreads});
    }
    EXPECT_EQ(counters.snapshot().series.size(), 2u + kIterations / 100);
    EXPECT_EQ(gauge.gauge().get(), kThreads * (kThreads - 1) / 2);
}

struct ToolRun {
    // Exit code of the tool, or -1 when it could not be started or did not exit normally.
    int status;
    std::string output;
};

ToolRun promtool_check(const std::string& body) {
    char path[] = "/tmp/metrics_test_XXXXXX";
    // mkstemp writes the generated name into `path`, which therefore has to be a modifiable array.
    int fd = ::mkstemp(path);
    if (fd < 0) return {-1, "mkstemp failed"};
    FILE* file = ::fdopen(fd, "w");
    std::fwrite(body.data(), 1, body.size(), file);
    // Closing flushes the body to the file before the command reads it, and also closes fd, which
    // fdopen handed over to the stream.
    std::fclose(file);

    ToolRun run{-1, {}};
    // The body goes in through a file because a popen stream in mode "r" only carries the
    // command's output back. Joining stderr to stdout lets the caller see complaints too.
    const std::string command = std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buf{};
        while (auto n = std::fread(buf.data(), 1, buf.size(), pipe)) run.output.append(buf.data(), n);
        // pclose waits for the command and returns a wait status, from which the exit code must be
        // unpacked.
        int raw = ::pclose(pipe);
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    std::filesystem::remove(path);
    return run;
}

// The tool is optional: callers ask here first and leave out the external check where it is
// missing.
bool have_promtool() { return ::access("/usr/bin/promtool", X_OK) == 0; }

TEST(MetricsPromtool, AcceptsEscapedLabelValuesAndHelp) {
    if (!have_promtool()) GTEST_SKIP() << "promtool not installed";
    auto body = render_exposition(
        {counter_family("e_total", "back\\slash\nnext \"q\"", "l", {{"a\"b\\c\nd", 1}, {"plain", 2}}),
         gauge_family("g", "h", -1)});
    ASSERT_TRUE(body.has_value());
    auto run = promtool_check(*body);
    EXPECT_EQ(run.status, 0) << run.output;
    // Silence is required on top of status 0, so a remark that does not change the status fails
    // too.
    EXPECT_EQ(run.output, "");
}

// The default registry is process-wide, so the six families are followed
// through their whole life here, in one test: nothing else in this program
// touches them.
TEST(MetricsDefaultRegistry, SixFamiliesAppearOnFirstUse) {
    auto empty = metrics_answer();
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.content_type, "text/plain; version=0.0.4");
    EXPECT_EQ(empty.body, "");

    // The first call to an accessor creates and registers its family, which is why the body above
    // was empty.
    translator_connected().set(1);
    EXPECT_EQ(metrics_answer().body, kTranslatorUpText);

    // Registered by first use, but without series it is not shown.
    (void)subscribers_total();
    EXPECT_EQ(metrics_answer().body, kTranslatorUpText);

    // A read is a use: the gauge appears with its starting value.
    EXPECT_EQ(subscribers_connected().get(), 0);
    EXPECT_EQ(metrics_answer().body,
              "# HELP tidewhirl_server_subscribers_connected Currently-connected WS subscribers\n"
              "# TYPE tidewhirl_server_subscribers_connected gauge\n"
              "tidewhirl_server_subscribers_connected 0\n" +
                  kTranslatorUpText);

    // The remaining families are first used by several threads at once.
    constexpr int kThreads = 4;
    // A multiple of both 2 and 3, so the i % 2 and i % 3 choices below split evenly: each thread
    // has 1500 rounds per compressed value and 1000 per reason.
    constexpr int kStreams = 3000;
    static constexpr std::array<const char*, 3> kReasons = {"upstream_closed", "lagged", "send_error"};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kStreams; ++i) {
                if (i % 3 == 0) subscribers_total().with_label("rejected_capacity").add();
                subscribers_total().with_label("opened").add();
                subscribers_connected().add(1);
                const char* compressed = i % 2 ? "true" : "false";
                events_sent_total().with_label(compressed).add();
                // Different sizes per label would expose a mix-up: 4 * 1500 * 7 = 42,000 for
                // `true` and 4 * 1500 * 10 = 60,000 for `false`.
                bytes_sent_total().with_label(compressed).add(i % 2 ? 7 : 10);
                subscriber_dropouts_total().with_label(kReasons[i % 3]).add();
                subscribers_connected().sub(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    // The adds and subs of the threads cancel, so the gauge is back at 0 and ends at 2.
    subscribers_connected().add(2);

    const std::string expected =
        "# HELP tidewhirl_server_bytes_sent_total Bytes written to subscribers (post-compression)\n"
        "# TYPE tidewhirl_server_bytes_sent_total counter\n"
        "tidewhirl_server_bytes_sent_total{compressed=\"false\"} 60000\n"
        "tidewhirl_server_bytes_sent_total{compressed=\"true\"} 42000\n"
        "# HELP tidewhirl_server_events_sent_total Events sent to subscribers\n"
        "# TYPE tidewhirl_server_events_sent_total counter\n"
        "tidewhirl_server_events_sent_total{compressed=\"false\"} 6000\n"
        "tidewhirl_server_events_sent_total{compressed=\"true\"} 6000\n"
        "# HELP tidewhirl_server_subscriber_dropouts_total Subscribers disconnected by reason\n"
        "# TYPE tidewhirl_server_subscriber_dropouts_total counter\n"
        "tidewhirl_server_subscriber_dropouts_total{reason=\"lagged\"} 4000\n"
        "tidewhirl_server_subscriber_dropouts_total{reason=\"send_error\"} 4000\n"
        "tidewhirl_server_subscriber_dropouts_total{reason=\"upstream_closed\"} 4000\n"
        "# HELP tidewhirl_server_subscribers_connected Currently-connected WS subscribers\n"
        "# TYPE tidewhirl_server_subscribers_connected gauge\n"
        "tidewhirl_server_subscribers_connected 2\n"
        "# HELP tidewhirl_server_subscribers_total Lifetime count of subscriber connections\n"
        "# TYPE tidewhirl_server_subscribers_total counter\n"
        "tidewhirl_server_subscribers_total{outcome=\"opened\"} 12000\n"
        "tidewhirl_server_subscribers_total{outcome=\"rejected_capacity\"} 4000\n" +
        kTranslatorUpText;
    auto full = metrics_answer();
    EXPECT_EQ(full.status, 200u);
    EXPECT_EQ(full.body, expected);

    // Each family exists once in the registry; a second one is refused.
    EXPECT_EQ(default_registry().gather().size(), 6u);
    auto dup = default_registry().add(std::make_shared<GaugeFamily>("tidewhirl_server_translator_connected", "x"));
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message, "Duplicate metrics collector registration attempted");

    if (have_promtool()) {
        // Here promtool also judges the real names and help texts, which the made-up families
        // above do not cover.
        auto run = promtool_check(full.body);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output, "");
    }
}

}  // namespace
