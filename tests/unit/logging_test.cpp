// SPDX-License-Identifier: Apache-2.0
#include "server/observe/logging.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tidewhirl::log {
namespace {

using std::chrono::system_clock;

// ---------------------------------------------------------------------------
// Filter directives.

struct Probe {
    Level level;
    std::string_view target;
    bool emitted;
};

struct FilterCase {
    std::string list;
    std::vector<Probe> probes;
};

// Level numbers rise with severity, from trace at 0 to error at 4, while digits in a directive run
// the other way: "1" admits errors alone and "5" admits trace too.
constexpr auto T = Level::trace;
constexpr auto D = Level::debug;
constexpr auto I = Level::info;
constexpr auto W = Level::warn;
constexpr auto E = Level::error;

// An event is judged by the directive whose target is the longest prefix of the event's own
// target, wherever it stands in the list: both orders of `tidewhirl_server=trace` and
// `tidewhirl_server::ipc_client=warn` refuse info for the IPC target. A bare level is the fallback
// for targets no other entry matches; without one, unmatched targets stay silent.
TEST(FilterTest, DirectiveListsDecideByLongestTarget) {
    // A lone word that is not a level is a target opened up to trace, so "6" names a target
    // because the digits stop at 5. Matching is by plain prefix, which is why "tidewhirl" covers
    // `tidewhirl_server::ipc_client`. Empty entries and surrounding spaces are ignored, upper case
    // is accepted in level names, and an empty list admits nothing.
    const FilterCase cases[] = {
        {"info", {{I, target_ws, true}, {D, target_ws, false}, {E, "other", true}}},
        {"info,tidewhirl_server=debug", {{D, target_ipc, true}, {T, target_ipc, false}, {D, "hyper", false}}},
        {"tidewhirl_server::ipc_client=warn,tidewhirl_server=trace",
         {{T, target_ws, true}, {I, target_ipc, false}, {W, target_ipc, true}, {E, "other", false}}},
        {"tidewhirl_server=trace,tidewhirl_server::ipc_client=warn", {{T, target_ws, true}, {I, target_ipc, false}}},
        {"debug,tidewhirl_server=off", {{D, "other", true}, {E, target_server, false}, {E, target_ws, false}}},
        {"off", {{E, target_server, false}, {E, "other", false}}},
        {"0", {{E, target_server, false}}},
        {"1", {{E, target_server, true}, {W, target_server, false}}},
        {"3", {{I, target_server, true}, {D, target_server, false}}},
        {"5", {{T, target_server, true}}},
        {"tidewhirl", {{T, target_ipc, true}, {T, "other", false}}},
        {"madeup", {{E, target_server, false}, {T, "madeup::sub", true}}},
        {"6", {{E, target_server, false}, {T, "6", true}}},
        {",,info,,", {{I, target_server, true}, {D, target_server, false}}},
        {" info , tidewhirl_server = debug ", {{D, target_server, true}, {D, "other", false}}},
        {"INFO,tidewhirl_server=Debug", {{D, target_server, true}, {D, "other", false}}},
        {"warn,info", {{I, target_server, true}}},
        {"", {{E, target_server, false}}},
    };
    for (const auto& c : cases) {
        auto filter = Filter::parse(c.list);
        ASSERT_TRUE(filter.has_value()) << '"' << c.list << "\": " << filter.error().message;
        for (const auto& p : c.probes)
            EXPECT_EQ(filter->enabled(p.level, p.target), p.emitted)
                << '"' << c.list << "\" level " << static_cast<int>(p.level) << " target " << p.target;
    }
}

// Strict parsing rejects the whole list for one bad entry, as `info,tidewhirl_server=verbose`
// shows with its valid first half. After `=` there must be a known level, so `x=6` fails although
// a lone `6` is accepted as a target. An empty side, a second `=`, an inner space or square
// brackets fail as well.
TEST(FilterTest, InvalidEntriesFailStrictParsing) {
    for (const char* list : {"tidewhirl_server=bogus", "info,tidewhirl_server=verbose", "a b", "=info", "x=", "x=6",
                             "x=info=debug", "sp[an]"}) {
        EXPECT_FALSE(Filter::parse(list).has_value()) << list;
    }
}

TEST(FilterTest, MostVerboseLevel) {
    // The expected number is the lowest level that some entry admits, whatever target it applies
    // to: `info,x=debug` gives 1 for debug. An `off` entry does not hide a more verbose one, so
    // `trace,x=off` stays 0, and 5 means that no level gets through.
    const std::pair<const char*, int> cases[] = {
        {"info,x=debug", 1}, {"error", 4}, {"off", 5}, {"", 5}, {"x", 0}, {"trace,x=off", 0}, {"x=off,warn", 3},
    };
    for (const auto& [list, expected] : cases) EXPECT_EQ(Filter::parse(list)->most_verbose(), expected) << list;
}

TEST(FilterTest, LenientParsingWarnsAndSkips) {
    std::vector<std::string> warnings;
    const Filter f = Filter::parse_lenient("info,tidewhirl_server=bogus, a b ,x=debug", warnings);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("ignoring `tidewhirl_server=bogus`: ")) << warnings[0];
    EXPECT_TRUE(warnings[1].starts_with("ignoring `a b`: ")) << warnings[1];
    EXPECT_TRUE(f.enabled(I, target_server));
    // With its own malformed directive dropped, this target falls back to the bare `info`, so
    // debug stays off.
    EXPECT_FALSE(f.enabled(D, target_server));
    EXPECT_TRUE(f.enabled(D, "x"));
}

// ---------------------------------------------------------------------------
// The installed logger, observed through what it writes.

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fd_ = ::memfd_create("log", MFD_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        // The logger is shared by the whole process and refuses a second installation, so a test
        // must not leave its own behind. This comes before the close, while the descriptor the
        // logger holds is still open.
        testing::uninstall();
        ::close(fd_);
    }

    void install(std::string level, std::string format = "pretty", Environment env = {.no_color = "1"},
                 std::size_t buffer_bytes = default_buffer_bytes) {
        // The qualified name reaches the library function; a bare `install` would find this
        // member. A failed ASSERT returns from this helper only, so the calling test is marked
        // failed but goes on.
        ASSERT_TRUE(log::install({std::move(level), std::move(format)}, env, fd_, buffer_bytes));
    }

    // What the logger wrote, once every buffered line is written.
    std::string output() const {
        // Draining must precede fstat, or lines still in the buffer would be missing from the size
        // and so from the result.
        testing::drain();
        struct stat st {};
        ::fstat(fd_, &st);
        std::string data(static_cast<std::size_t>(st.st_size), '\0');
        EXPECT_EQ(::pread(fd_, data.data(), data.size(), 0), st.st_size);
        return data;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(output());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // One event per level on each of two targets, to see what a filter lets
    // through.
    static void emit_probe_events() {
        // LevelsAreRightAlignedInFive relies on these eight events and on the first five running
        // from trace to error. The same call sites run again after each reinstallation in
        // OverrideAndLevelPrecedence, so they must follow the filter then in force.
        TW_TRACE(target_server, "trace");
        TW_DEBUG(target_server, "debug");
        TW_INFO(target_server, "info");
        TW_WARN(target_server, "warn");
        TW_ERROR(target_server, "error");
        TW_DEBUG("other", "other debug");
        TW_INFO("other", "other info");
        TW_ERROR("other", "other error");
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        // The first colon followed by a space ends the target in a text line, since those in the
        // time and in `::` have no space after them. `... INFO other: other info` becomes `other
        // info`; fields stay attached.
        for (const auto& line : lines()) out.push_back(line.substr(line.find(": ") + 2));
        return out;
    }

    int fd_ = -1;
};

// Matches a time with exactly six fractional digits, 27 characters in all. It has no capture
// group, so a pattern built around it can number its own groups from 1.
const std::string ts = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

TEST_F(LoggerTest, TextLineLayout) {
    install("info");
    TW_INFO(target_server, "tidewhirl-server starting", log::text("ipc", "/tmp/t.sock"),
            log::text("ws_bind", "0.0.0.0:8080"), log::flag("dict_available", true));
    TW_ERROR(target_server, "task exited with error", log::str("task", "ws_server"),
             log::text("err", "bind: Address already in use"));
    TW_WARN(target_ws, "subscriber lagged", log::uint("lag", 18446744073709551615u), log::flag("compress", false));
    TW_INFO(target_ws, "escapes", log::str("reason", "a \"b\" \\ \n\t\x01"), log::text("path", "bare \"as is\""));

    const auto got = lines();
    ASSERT_EQ(got.size(), 4u) << output();
    const std::string expected[] = {
        ts + "  INFO tidewhirl_server: tidewhirl-server starting ipc=/tmp/t\\.sock ws_bind=0\\.0\\.0\\.0:8080 "
             "dict_available=true",
        ts + " ERROR tidewhirl_server: task exited with error task=\"ws_server\" err=bind: Address already in use",
        ts + "  WARN tidewhirl_server::ws_server: subscriber lagged lag=18446744073709551615 compress=false",
        ts + R"(  INFO tidewhirl_server::ws_server: escapes reason="a \\"b\\" \\\\ \\n\\t\\u\{1\}" path=bare "as is")",
    };
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(std::regex_match(got[i], std::regex(expected[i]))) << got[i];
}

// An abstract socket's name starts with a NUL byte; no line carries it raw.
TEST_F(LoggerTest, NulBytesInPathsAreEscaped) {
    using namespace std::string_view_literals;
    // The `sv` suffix keeps the full length of 15 bytes; built from a plain pointer, the view
    // would end at the leading NUL. The last two characters are an ordinary backslash and a zero,
    // to compare with an escaped NUL.
    const auto path = "\0tidewhirl\0x \\0"sv;
    install("info");
    TW_INFO(target_ipc, "connected to translator", log::text("path", path));
    testing::uninstall();
    install("info", "json");
    TW_INFO(target_ipc, "connected to translator", log::text("path", path));

    const std::string text = output();
    EXPECT_EQ(text.find('\0'), std::string::npos);
    const auto got = lines();
    ASSERT_EQ(got.size(), 2u) << text;
    EXPECT_TRUE(got[0].ends_with(R"(connected to translator path=\0tidewhirl\0x \0)")) << got[0];
    EXPECT_TRUE(got[1].find(R"("path":"\u0000tidewhirl\u0000x \\0")") != std::string::npos) << got[1];
}

TEST_F(LoggerTest, LevelsAreRightAlignedInFive) {
    install("trace");
    emit_probe_events();
    const auto got = lines();
    ASSERT_EQ(got.size(), 8u) << output();
    const char* levels[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
    // The time fills columns 0 to 26 and a space column 27, so the level field starts at 28.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].substr(28, 5), levels[i]) << got[i];
}

TEST_F(LoggerTest, TimestampIsCurrentUtc) {
    install("info");
    const auto before = system_clock::now();
    TW_INFO(target_server, "now");
    const auto after = system_clock::now();

    const std::string line = output();
    std::tm tm{};
    ASSERT_NE(::strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << line;
    // `YYYY-MM-DDTHH:MM:SS.` is 20 characters long, so the six microsecond digits start at index
    // 20.
    const auto micros = std::stol(line.substr(20, 6));
    // timegm takes the fields as UTC; mktime would shift them by the local zone.
    const auto stamp = system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
    // The stamp has whole microseconds, so the lower bound is cut to the same unit: a start of
    // 0.1234567 s and a stamp of 0.123456 s would otherwise look out of order. The upper bound
    // needs no such step, since cutting digits off only makes the stamp earlier.
    EXPECT_GE(stamp, std::chrono::time_point_cast<std::chrono::microseconds>(before));
    EXPECT_LE(stamp, after);
}

TEST_F(LoggerTest, JsonLine) {
    install("info", "json");
    TW_INFO(target_server, "tidewhirl-server starting", log::text("ipc", "/tmp/t.sock"),
            log::str("task", "say \"hi\"\n\x01"), log::flag("dict_available", true), log::uint("lag", 7),
            log::text("err", "bad \xff byte"));
    const auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    // The byte 0xFF cannot occur in UTF-8, so the logger must replace it to keep the line valid
    // JSON; the pattern expects EF BF BD, the encoding of U+FFFD.
    const std::regex expected(
        R"(\{"timestamp":")" + ts +
        R"(","level":"INFO","fields":\{"message":"tidewhirl-server starting","ipc":"/tmp/t\.sock",)"
        R"("task":"say \\"hi\\"\\n\\u0001","dict_available":true,"lag":7,"err":"bad \xEF\xBF\xBD byte"\},)"
        R"("target":"tidewhirl_server"\})");
    EXPECT_TRUE(std::regex_match(got[0], expected)) << got[0];
}

TEST_F(LoggerTest, FormatIsJsonOnlyForExactLowerCase) {
    install("info", "JSON");
    TW_INFO(target_server, "m");
    EXPECT_TRUE(std::regex_match(lines().at(0), std::regex(ts + "  INFO tidewhirl_server: m"))) << output();
}

TEST_F(LoggerTest, ColouredTextLine) {
    install("info", "pretty", {});
    TW_WARN(target_ipc, "m", log::str("task", "x"), log::uint("lag", 3));
    // Dim (2) marks the time, target and `=`, yellow (33) the level with its padding, italic (3)
    // the field names, and each run ends with a reset (0). The closing newline is there because
    // the raw output is matched, not a split line.
    const std::regex expected("\x1b\\[2m" + ts +
                              "\x1b\\[0m \x1b\\[33m WARN\x1b\\[0m \x1b\\[2mtidewhirl_server::ipc_client:\x1b\\[0m m "
                              "\x1b\\[3mtask\x1b\\[0m\x1b\\[2m=\x1b\\[0m\"x\" "
                              "\x1b\\[3mlag\x1b\\[0m\x1b\\[2m=\x1b\\[0m3\n");
    EXPECT_TRUE(std::regex_match(output(), expected)) << output();
}

TEST_F(LoggerTest, ColourFollowsNoColorOnly) {
    struct Case {
        std::string format;
        std::optional<std::string> no_color;
        bool escapes;
    };
    // A non-empty NO_COLOR turns colour off in text. An empty value leaves it on, as does the byte
    // 0xFF, which is not valid UTF-8. Both JSON rows expect no escapes where text would have them.
    const Case cases[] = {
        {"pretty", std::nullopt, true}, {"pretty", "", true},          {"pretty", "1", false},
        {"pretty", "\xff", true},       {"json", std::nullopt, false}, {"json", "", false},
    };
    for (const auto& c : cases) {
        ::ftruncate(fd_, 0);
        testing::uninstall();
        install("info", c.format, {.no_color = c.no_color});
        TW_INFO(target_server, "m", log::str("task", "t"));
        EXPECT_EQ(output().find('\x1b') != std::string::npos, c.escapes)
            << c.format << " NO_COLOR=" << c.no_color.value_or("<unset>");
    }
}

TEST_F(LoggerTest, OverrideAndLevelPrecedence) {
    struct Case {
        std::optional<std::string> override_list;
        std::string level;
        std::vector<std::string> emitted;
        std::size_t warnings;
    };
    const std::vector<std::string> info_and_up = {"info", "warn", "error", "other info", "other error"};
    const std::vector<std::string> errors_only = {"error", "other error"};
    // A valid override replaces the level, so `debug` wins over `warn`; an empty one is valid too
    // and silences everything. One that cannot be parsed is passed over without a warning, leaving
    // the result of level `info`. The level is parsed leniently: bad entries are reported, and if
    // no entry is left, errors alone pass. A lone `madeup` is a usable entry, being a target, but
    // no probe event matches it.
    const Case cases[] = {
        {"debug", "warn", {"debug", "info", "warn", "error", "other debug", "other info", "other error"}, 0},
        {"tidewhirl_server=madeup", "info", info_and_up, 0},
        {"\xff", "info", info_and_up, 0},
        {"", "info", {}, 0},
        {std::nullopt, "info,tidewhirl_server=madeup", info_and_up, 1},
        {std::nullopt, "", errors_only, 0},
        {std::nullopt, "tidewhirl_server=madeup", errors_only, 1},
        {std::nullopt, "madeup", {}, 0},
        {std::nullopt,
         "info,tidewhirl_server=debug",
         {"debug", "info", "warn", "error", "other info", "other error"},
         0},
    };
    for (const auto& c : cases) {
        ::ftruncate(fd_, 0);
        testing::uninstall();
        ::testing::internal::CaptureStderr();
        install(c.level, "pretty", {.filter_override = c.override_list, .no_color = "1"});
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        emit_probe_events();

        const std::string label = "override=" + c.override_list.value_or("<unset>") + " level=" + c.level;
        EXPECT_EQ(messages(), c.emitted) << label;
        EXPECT_EQ(static_cast<std::size_t>(std::count(warnings.begin(), warnings.end(), '\n')), c.warnings)
            << label << ": " << warnings;
        if (c.warnings) {
            EXPECT_TRUE(warnings.starts_with("ignoring `tidewhirl_server=madeup`: ")) << warnings;
        }
    }
}

int evaluations = 0;
std::string_view counted(std::string_view v) {
    ++evaluations;
    return v;
}

// Kept in one function so that the same call site is reached under three successive filters; a
// decision remembered at the site from an earlier installation would show up as a wrong count.
void site_under_test() { TW_DEBUG(target_ws, "debug site", log::text("path", counted("p"))); }

TEST_F(LoggerTest, DisabledSitesEvaluateNothingAndFollowReinstallation) {
    evaluations = 0;
    install("info");
    site_under_test();
    site_under_test();
    TW_INFO(target_ws, "site with another target", log::text("path", counted("p")));
    EXPECT_EQ(evaluations, 1);

    testing::uninstall();
    install("info,tidewhirl_server::ws_server=debug");
    site_under_test();
    EXPECT_EQ(evaluations, 2);

    testing::uninstall();
    // `tidewhirl_server::ws` is a prefix of the site's target and more specific than the bare
    // `debug`, so info applies and the site goes quiet again.
    install("debug,tidewhirl_server::ws=info");
    site_under_test();
    EXPECT_EQ(evaluations, 2);
    EXPECT_EQ(messages(), (std::vector<std::string>{"site with another target path=p", "debug site path=p"}));
}

TEST_F(LoggerTest, NothingIsEmittedBeforeInstallation) {
    evaluations = 0;
    TW_ERROR(target_server, "too early", log::text("err", counted("e")));
    EXPECT_EQ(evaluations, 0);
    EXPECT_EQ(output(), "");
}

TEST_F(LoggerTest, SecondInstallationIsRefused) {
    install("info");
    EXPECT_FALSE(log::install({"debug", "json"}, {}, fd_));
    // A refused installation must leave the first logger as it was: the refused filter would let
    // this line through, and the refused format would turn the next one into JSON.
    TW_DEBUG(target_server, "still filtered by the first");
    TW_INFO(target_server, "still text");
    EXPECT_EQ(messages(), std::vector<std::string>{"still text"});
}

TEST_F(LoggerTest, WriteFailureIsReportedAndLoggingGoesOn) {
    // Descriptor -1 makes each write fail with EBADF, whose text ends the report. The fixture's
    // install() is bypassed because it passes fd_.
    ASSERT_TRUE(log::install({"info", "pretty"}, {.no_color = "1"}, -1));
    ::testing::internal::CaptureStderr();
    TW_INFO(target_server, "lost");
    TW_INFO(target_server, "lost too");
    // Draining forces the write attempts before the capture is read. Two reports show that the
    // first failure did not stop the second line from being tried.
    testing::drain();
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report,
              "Unable to write an event to the Writer for this Subscriber! Error: Bad file descriptor\n"
              "Unable to write an event to the Writer for this Subscriber! Error: Bad file descriptor\n");
}

// Logs the half-open range [from, to). Callers keep to two-digit numbers so that these lines all
// have the same length, on which the buffer size below depends.
void log_numbered(int from, int to) {
    for (int n = from; n < to; ++n) TW_INFO(target_server, "line", log::uint("n", static_cast<std::uint64_t>(n)));
}

TEST_F(LoggerTest, FullBufferDropsWholeLinesAndCountsThem) {
    install("info");
    log_numbered(10, 11);
    const std::size_t line_bytes = output().size();
    ::ftruncate(fd_, 0);
    testing::uninstall();

    // Room for three and a half lines: of the ten logged, n=10 to 12 fit, the fourth needs more
    // than the half line left, and 10 - 3 = 7 are dropped. No Writer exists in this test, so the
    // buffer is emptied only when messages() or lines() drains it.
    install("info", "pretty", {.no_color = "1"}, 3 * line_bytes + line_bytes / 2);
    log_numbered(10, 20);
    const std::vector<std::string> first = {"line n=10", "line n=11", "line n=12", "7 log lines dropped"};
    EXPECT_EQ(messages(), first);
    EXPECT_TRUE(std::regex_match(lines().back(), std::regex(ts + "  WARN tidewhirl_server: 7 log lines dropped")))
        << lines().back();

    // Drained, the buffer takes lines again, and the count starts afresh.
    log_numbered(20, 22);
    // This line cannot fit even in an empty buffer. It is counted as dropped, and the shorter n=22
    // after it is still accepted, which makes the three lines and one drop expected below.
    TW_INFO(target_server, "longer than the whole buffer", log::text("pad", std::string(4 * line_bytes, 'x')));
    log_numbered(22, 23);
    auto expected = first;
    expected.insert(expected.end(), {"line n=20", "line n=21", "line n=22", "1 log lines dropped"});
    EXPECT_EQ(messages(), expected);
}

// Every line logged while the pipe is stuck is either written whole once it
// drains or counted as dropped.
TEST_F(LoggerTest, WriterDropsAndCountsInsteadOfWaitingForAStuckPipe) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The small buffer and an unread pipe together hold far less than the 20,000 lines logged, so
    // dropping does not depend on timing.
    ASSERT_TRUE(log::install({"info", "json"}, {}, pipe_fds[1], 16 * 1024));

    constexpr int logged = 20'000;
    std::string received;
    std::thread reader;
    {
        Writer writer(std::chrono::seconds(30));
        for (int i = 0; i < logged; ++i)
            TW_ERROR(target_ipc, "failed to deserialise event from IPC", log::text("err", "expected value"));
        // Reading starts after the last line is logged, which keeps the pipe stuck until then, yet
        // before the scope ends, so that the pipe is moving when the Writer is destroyed.
        reader = std::thread([&] {
            char buf[65536];
            for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
                received.append(buf, static_cast<std::size_t>(n));
        });
    }
    ::close(pipe_fds[1]);
    // The join follows the close because the reader waits for end of file, which comes only once
    // the write end is closed; joining first would hang.
    reader.join();
    ::close(pipe_fds[0]);

    const std::regex logged_re(R"(\{"timestamp":")" + ts +
                               R"(","level":"ERROR","fields":\{"message":"failed to deserialise event from IPC",)"
                               R"("err":"expected value"\},"target":"tidewhirl_server::ipc_client"\})");
    const std::regex dropped_re(R"(\{"timestamp":")" + ts +
                                R"(","level":"WARN","fields":\{"message":"(\d+) log lines dropped"\},)"
                                R"("target":"tidewhirl_server"\})");
    std::istringstream in(received);
    int written = 0;
    int dropped = 0;
    for (std::string line; std::getline(in, line);) {
        std::smatch count;
        if (std::regex_match(line, logged_re)) ++written;
        else if (std::regex_match(line, count, dropped_re)) dropped += std::stoi(count[1]);
        else ADD_FAILURE() << "not a whole line: " << line;
    }
    // Without a drop the sum below would say nothing about counting, so the test insists that the
    // buffer did overflow.
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(written + dropped, logged);
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_TRUE(log::install({"info", "json"}, {}, pipe_fds[1]));

    std::string received;
    // This reader runs from the start, so the pipe keeps moving. No drops are expected here, and a
    // drop notice would fail the pattern below.
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
            received.append(buf, static_cast<std::size_t>(n));
    });
    constexpr int threads = 4;
    constexpr int per_thread = 500;
    {
        Writer writer(std::chrono::seconds(30));
        std::vector<std::thread> threads_logging;
        const std::string padding(300, 'x');
        for (int t = 0; t < threads; ++t)
            threads_logging.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i)
                    TW_INFO(target_ws, "line", log::uint("thread", static_cast<std::uint64_t>(t)),
                            log::text("pad", padding));
            });
        // Joined inside the scope, so that all 4 * 500 = 2000 lines are logged before the Writer
        // is destroyed.
        for (auto& thread : threads_logging) thread.join();
    }
    ::close(pipe_fds[1]);
    reader.join();
    ::close(pipe_fds[0]);

    const std::regex line_re(
        R"(\{"timestamp":")" + ts +
        R"(","level":"INFO","fields":\{"message":"line","thread":[0-3],"pad":"x{300}"\},"target":"tidewhirl_server::ws_server"\})");
    std::istringstream in(received);
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) ASSERT_TRUE(std::regex_match(line, line_re)) << line;
    EXPECT_EQ(count, threads * per_thread);
}

}  // namespace
}  // namespace tidewhirl::log
