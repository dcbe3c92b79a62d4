// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace tidewhirl {

struct Metrics {
    std::string bind = "127.0.0.1:9002";
};

struct Server {
    std::string ipc_socket_path;
    std::string ws_bind;
    std::uint64_t max_subscribers = 100;
    std::uint64_t per_subscriber_buffer = 1000;
    Metrics metrics;
};

struct Logging {
    std::string level = "info";
    std::string format = "pretty";
};

struct Config {
    Server server;
    Logging logging;
};

// The largest per_subscriber_buffer start-up accepts: the hub allocates one
// slot per event of capacity up front.
inline constexpr std::uint64_t MAX_PER_SUBSCRIBER_BUFFER = 1'048'576;

// Reads and maps the whole file. The error's message is
// "load config from {path}" and its causes carry the read or TOML report.
Result<Config> load_config(const std::filesystem::path& path);

// The report printed on standard error for a failed load: "Error: ", the
// message, a blank line, "Caused by:" and each cause with every line
// indented by four spaces.
std::string format_error_report(const Error& error);

// Maps an in-memory document (used by load_config and by the fuzzer).
Result<Config> parse_config(std::string_view text);

}  // namespace tidewhirl
