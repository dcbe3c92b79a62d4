// SPDX-License-Identifier: Apache-2.0
#include "server/app/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

namespace tidewhirl {
namespace {

// Holds the two keys that have no default, and ends in a newline with [server] still the open
// table. Tests rely on that: a line added behind it, such as per_subscriber_buffer, lands in
// [server].
constexpr const char* minimal = "[server]\nipc_socket_path = \"/tmp/t.sock\"\nws_bind = \"127.0.0.1:9000\"\n";

// On an error the EXPECT marks the test failed and a default Config is returned, so later
// comparisons run without touching an empty result.
Config parse_ok(std::string_view text) {
    auto config = parse_config(text);
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message);
    return config ? *config : Config{};
}

TEST(ConfigTest, MinimalFileTakesDefaults) {
    const Config c = parse_ok(minimal);
    EXPECT_EQ(c.server.ipc_socket_path, "/tmp/t.sock");
    EXPECT_EQ(c.server.ws_bind, "127.0.0.1:9000");
    EXPECT_EQ(c.server.max_subscribers, 100u);
    EXPECT_EQ(c.server.per_subscriber_buffer, 1000u);
    EXPECT_EQ(c.server.metrics.bind, "127.0.0.1:9002");
    EXPECT_EQ(c.logging.level, "info");
    EXPECT_EQ(c.logging.format, "pretty");
}

// The optional values differ from the defaults, so a key that went unread would show. Zero for
// per_subscriber_buffer must stay zero and not turn into the default 1000, and the level text
// comes through as written.
TEST(ConfigTest, EveryKeyIsRead) {
    const Config c = parse_ok(
        "[server]\nipc_socket_path = \"/a\"\nws_bind = \"0.0.0.0:1\"\nmax_subscribers = 7\n"
        "per_subscriber_buffer = 0\n[server.metrics]\nbind = \"0.0.0.0:2\"\n"
        "[logging]\nlevel = \"debug,x=off\"\nformat = \"json\"\n");
    EXPECT_EQ(c.server.max_subscribers, 7u);
    EXPECT_EQ(c.server.per_subscriber_buffer, 0u);
    EXPECT_EQ(c.server.metrics.bind, "0.0.0.0:2");
    EXPECT_EQ(c.logging.level, "debug,x=off");
    EXPECT_EQ(c.logging.format, "json");
}

TEST(ConfigTest, MetricsSectionForms) {
    const std::string base = minimal;
    struct Case {
        std::string text;
        std::string bind;
    };
    // In order: an empty section keeps the default; a top-level [metrics] is another table and is
    // ignored; an inline table counts like a section; an empty one keeps the default;
    // [server.metrics] may come before [server], which must then not be taken for a duplicate;
    // dotted keys at the root build the same tables.
    const Case cases[] = {
        {base + "[server.metrics]\n", "127.0.0.1:9002"},
        {base + "[metrics]\nbind = \"0.0.0.0:1\"\n", "127.0.0.1:9002"},
        {"[server]\nipc_socket_path = \"/a\"\nws_bind = \"b\"\nmetrics = { bind = \"0.0.0.0:3\" }\n", "0.0.0.0:3"},
        {"[server]\nipc_socket_path = \"/a\"\nws_bind = \"b\"\nmetrics = {}\n", "127.0.0.1:9002"},
        {"[server.metrics]\nbind = \"0.0.0.0:4\"\n[server]\nipc_socket_path = \"/a\"\nws_bind = \"b\"\n", "0.0.0.0:4"},
        {"server.ipc_socket_path = \"/a\"\nserver.ws_bind = \"b\"\nserver.metrics.bind = \"0.0.0.0:5\"\n", "0.0.0.0:5"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ok(c.text).server.metrics.bind, c.bind) << c.text;
}

// Max_Subscribers holds a string, so matching names without regard to case would make this a type
// error. Likewise level = 5 under [other] must not be read as logging.level, which expects a
// string.
TEST(ConfigTest, UnknownKeysAreIgnoredUnchecked) {
    const Config c = parse_ok(
        "top = [1, \"mixed\", {a = 1}]\n[server]\nipc_socket_path = \"/a\"\nws_bind = \"b\"\nextra = 1\n"
        "Max_Subscribers = \"not a number\"\n[server.metrics]\nport = \"x\"\n[server.other.deep]\nx = 1990-01-01\n"
        "[logging]\ncolour = true\n[other]\nlevel = 5\n");
    EXPECT_EQ(c.server.max_subscribers, 100u);
    EXPECT_EQ(c.logging.level, "info");
}

// The mark is the three bytes EF BB BF in front of [server]; left in place, they would stand where
// TOML expects a key or a table header.
TEST(ConfigTest, ByteOrderMarkIsSkipped) {
    const Config c = parse_ok(std::string("\xEF\xBB\xBF") + minimal);
    EXPECT_EQ(c.server.ws_bind, "127.0.0.1:9000");
}

TEST(ConfigTest, BufferLimitIsInclusive) {
    const Config c = parse_ok(std::string(minimal) + "per_subscriber_buffer = 1048576\n");
    EXPECT_EQ(c.server.per_subscriber_buffer, MAX_PER_SUBSCRIBER_BUFFER);
}

// Each case: a document and the whole report it must produce.
struct ReportCase {
    // Also the last part of the test's name, so it must be unique in the suite and use only
    // letters, digits and underscores.
    const char* name;
    // Lines and columns in the report count from 1 within this text, so adding a line above the
    // fault changes the expected report.
    std::string text;
    std::string report;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// ReportCase.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ConfigReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ConfigReportTest, ReportsFaultWithLocationAndMarker) {
    const ReportCase& c = GetParam();
    auto config = parse_config(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message, c.report);
}

const std::string ipc_line = "ipc_socket_path = \"/a\"\n";
const std::string ws_line = "ws_bind = \"b\"\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, ConfigReportTest,
    ::testing::Values(
        ReportCase{"string_for_u64", "[server]\n" + ipc_line + "max_subscribers = \"100\"\n" + ws_line,
                   "TOML parse error at line 3, column 19\n  |\n3 | max_subscribers = \"100\"\n"
                   "  |                   ^^^^^\ninvalid type: string \"100\", expected u64"},
        ReportCase{"negative_u64", "[server]\n" + ipc_line + ws_line + "max_subscribers = -1\n",
                   "TOML parse error at line 4, column 19\n  |\n4 | max_subscribers = -1\n"
                   "  |                   ^^\ninvalid value: integer `-1`, expected u64"},
        ReportCase{"float_for_u64", "[server]\n" + ipc_line + ws_line + "per_subscriber_buffer = 1.5\n",
                   "TOML parse error at line 4, column 25\n  |\n4 | per_subscriber_buffer = 1.5\n"
                   "  |                         ^^^\ninvalid type: floating point `1.5`, expected u64"},
        ReportCase{"buffer_over_limit", "[server]\n" + ipc_line + ws_line + "per_subscriber_buffer = 2000000\n",
                   "TOML parse error at line 4, column 25\n  |\n4 | per_subscriber_buffer = 2000000\n"
                   "  |                         ^^^^^^^\ninvalid value: integer `2000000`, expected at most 1048576"},
        ReportCase{"bool_for_string", "[server]\n" + ipc_line + "ws_bind = true\n",
                   "TOML parse error at line 3, column 11\n  |\n3 | ws_bind = true\n"
                   "  |           ^^^^\ninvalid type: boolean `true`, expected a string"},
        ReportCase{"array_for_string", "[server]\nipc_socket_path = [\"a\"]\n" + ws_line,
                   "TOML parse error at line 2, column 19\n  |\n2 | ipc_socket_path = [\"a\"]\n"
                   "  |                   ^^^^^\ninvalid type: sequence, expected a string"},
        ReportCase{"escaped_found_string", "[server]\n" + ipc_line + ws_line + "max_subscribers = 'a\"b'\n",
                   "TOML parse error at line 4, column 19\n  |\n4 | max_subscribers = 'a\"b'\n"
                   "  |                   ^^^^^\ninvalid type: string \"a\\\"b\", expected u64"},
        ReportCase{"integer_for_server", "server = 5\n",
                   "TOML parse error at line 1, column 10\n  |\n1 | server = 5\n"
                   "  |          ^\ninvalid type: integer `5`, expected struct Server"},
        ReportCase{"string_for_metrics", "[server]\n" + ipc_line + ws_line + "metrics = \"x\"\n",
                   "TOML parse error at line 4, column 11\n  |\n4 | metrics = \"x\"\n"
                   "  |           ^^^\ninvalid type: string \"x\", expected struct Metrics"},
        ReportCase{"inline_metrics_bind", "[server]\n" + ipc_line + ws_line + "metrics = { bind = 9 }\n",
                   "TOML parse error at line 4, column 20\n  |\n4 | metrics = { bind = 9 }\n"
                   "  |                    ^\ninvalid type: integer `9`, expected a string"},
        ReportCase{"logging_level_type", std::string(minimal) + "[logging]\nlevel = 5\n",
                   "TOML parse error at line 5, column 9\n  |\n5 | level = 5\n"
                   "  |         ^\ninvalid type: integer `5`, expected a string"},
        ReportCase{"missing_ws_bind", "[server]\n" + ipc_line,
                   "TOML parse error at line 1, column 1\n  |\n1 | [server]\n"
                   "  | ^^^^^^^^\nmissing field `ws_bind`"},
        ReportCase{"missing_both_names_ipc_first", "# comment\n[server]\nmax_subscribers = 1\n",
                   "TOML parse error at line 2, column 1\n  |\n2 | [server]\n"
                   "  | ^^^^^^^^\nmissing field `ipc_socket_path`"},
        ReportCase{"keys_match_case", "[server]\nIPC_SOCKET_PATH = \"/a\"\n" + ws_line,
                   "TOML parse error at line 1, column 1\n  |\n1 | [server]\n"
                   "  | ^^^^^^^^\nmissing field `ipc_socket_path`"},
        ReportCase{"missing_server", "[logging]\nlevel = \"info\"\n",
                   "TOML parse error at line 1, column 1\n  |\n1 | [logging]\n"
                   "  | ^\nmissing field `server`"},
        ReportCase{"empty_document", "",
                   "TOML parse error at line 1, column 1\n  |\n1 |\n  | ^\nmissing field `server`"},
        ReportCase{"server_fault_before_missing", "[logging]\nformat = 1\n",
                   "TOML parse error at line 2, column 10\n  |\n2 | format = 1\n"
                   "  |          ^\ninvalid type: integer `1`, expected a string"},
        ReportCase{"first_fault_in_file_order",
                   "[server]\n" + ipc_line + ws_line + "per_subscriber_buffer = -5\nmax_subscribers = \"x\"\n",
                   "TOML parse error at line 4, column 25\n  |\n4 | per_subscriber_buffer = -5\n"
                   "  |                         ^^\ninvalid value: integer `-5`, expected u64"},
        ReportCase{"duplicate_key", "[server]\n" + ipc_line + ws_line + "ws_bind = \"c\"\n",
                   "TOML parse error at line 4, column 1\n  |\n4 | ws_bind = \"c\"\n"
                   "  | ^^^^^^^\nduplicate key `ws_bind` in table `server`"},
        ReportCase{"duplicate_table", "[server]\n" + ipc_line + ws_line + "[server]\n",
                   "TOML parse error at line 4, column 2\n  |\n4 | [server]\n"
                   "  |  ^^^^^^\nduplicate key `server` in document root"},
        ReportCase{"duplicate_root_key", "a = 1\na = 2\n",
                   "TOML parse error at line 2, column 1\n  |\n2 | a = 2\n"
                   "  | ^\nduplicate key `a` in document root"},
        ReportCase{"duplicate_dotted_key", "[server]\nmetrics.bind = \"x\"\n  metrics . bind = \"y\"\n",
                   "TOML parse error at line 3, column 13\n  |\n3 |   metrics . bind = \"y\"\n"
                   "  |             ^^^^\nduplicate key `bind` in table `server.metrics`"},
        ReportCase{"duplicate_in_inline_table", "[server]\nmetrics = { bind = \"a\", bind = \"b\" }\n",
                   "TOML parse error at line 2, column 25\n  |\n2 | metrics = { bind = \"a\", bind = \"b\" }\n"
                   "  |                         ^^^^\nduplicate key `bind` in table `server.metrics`"},
        ReportCase{"wide_gutter",
                   std::string(9, '\n') + "[server]\n" + ipc_line + ws_line + "max_subscribers = false\n",
                   "TOML parse error at line 13, column 19\n   |\n13 | max_subscribers = false\n"
                   "   |                   ^^^^^\ninvalid type: boolean `false`, expected u64"},
        ReportCase{"tab_keeps_marker_aligned", "[server]\n" + ipc_line + ws_line + "\tmax_subscribers =\t\"1\"\n",
                   "TOML parse error at line 4, column 20\n  |\n4 | \tmax_subscribers =\t\"1\"\n"
                   "  | \t                 \t^^^\ninvalid type: string \"1\", expected u64"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the start of the message and the quoted source line are checked; the column and the
// parser's own wording are left open.
TEST(ConfigTest, SyntaxErrorsCarryLocation) {
    auto config = parse_config("[server\nws_bind = 1\n");
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(config.error().message.starts_with("TOML parse error at line 1, column ")) << config.error().message;
    EXPECT_NE(config.error().message.find("\n1 | [server\n"), std::string::npos) << config.error().message;
}

// Gives each test a directory of its own under the system's temporary directory, made before the
// body runs and removed with its contents after it, failed or not.
class LoadConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID keeps test processes running at once apart, and the test name keeps tests
        // within one process apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("tidewhirl_config_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        // Binary mode writes the bytes as given. The temporary stream is destroyed at the end of
        // this statement, which flushes and closes the file before its path is handed to
        // load_config.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(LoadConfigTest, LoadsFile) {
    auto config = load_config(write("ok.toml", minimal));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->server.ipc_socket_path, "/tmp/t.sock");
}

TEST_F(LoadConfigTest, ReadFailuresCarryTheSystemError) {
    struct Case {
        std::filesystem::path path;
        // strerror may reuse its buffer on the next call, so each text is copied into a string at
        // once.
        std::string cause;
    };
    // The second case opens a directory as if it were a file. In the third, [server] and its
    // newline take 9 bytes and the text up to and including the opening quote 19 more, so the
    // invalid byte is at offset 28, counted from 0.
    const Case cases[] = {
        {dir_ / "absent.toml", std::strerror(ENOENT)},
        {dir_, std::strerror(EISDIR)},
        {write("bad.toml", "[server]\nipc_socket_path = \"\xff\"\n"), "invalid UTF-8 sequence at byte offset 28"},
    };
    for (const auto& c : cases) {
        auto config = load_config(c.path);
        ASSERT_FALSE(config.has_value()) << c.path;
        // The path appears in the message and the underlying reason only in causes, so
        // format_error_report can set them apart.
        EXPECT_EQ(config.error().message, "load config from " + c.path.string());
        EXPECT_EQ(config.error().causes, std::vector<std::string>{c.cause});
    }
}

TEST_F(LoadConfigTest, ReportShapeForMappingFault) {
    const auto path = write("bad.toml", "[server]\n" + ipc_line + "max_subscribers = \"100\"\n");
    auto config = load_config(path);
    ASSERT_FALSE(config.has_value());
    // Each cause line is indented by four spaces, so the gutter's two spaces become six and the
    // marker stays under the value.
    EXPECT_EQ(format_error_report(config.error()), "Error: load config from " + path.string() +
                                                       "\n\nCaused by:\n"
                                                       "    TOML parse error at line 3, column 19\n"
                                                       "      |\n"
                                                       "    3 | max_subscribers = \"100\"\n"
                                                       "      |                   ^^^^^\n"
                                                       "    invalid type: string \"100\", expected u64\n");
}

// Without causes the report is one line and has no "Caused by" section.
TEST(FormatErrorReportTest, PlainMessageAndSingleLineCause) {
    EXPECT_EQ(format_error_report(Error("boom")), "Error: boom\n");
    EXPECT_EQ(format_error_report(Error("load config from x", {"No such file or directory"})),
              "Error: load config from x\n\nCaused by:\n    No such file or directory\n");
}

}  // namespace
}  // namespace tidewhirl
