// SPDX-License-Identifier: Apache-2.0
// Arbitrary documents through parse_config and, when refused, through the
// report printed on standard error. Any exception escaping either is a
// crash here.

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/app/config.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace tidewhirl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto config = parse_config(fuzz::as_text(data, size));
    if (config) return 0;

    fuzz::check(!config.error().message.empty(), "empty configuration error");
    // The report as load_config's caller prints it: its own message with the
    // parser's report as the cause.
    const Error error("load config from fuzz.toml", {config.error().message});
    const std::string report = format_error_report(error);
    fuzz::check(report.starts_with("Error: load config from fuzz.toml\n\nCaused by:\n"), "report header", report);
    fuzz::check(report.ends_with("\n"), "report does not end with a line feed", report);
    const std::string bare = format_error_report(config.error());
    fuzz::check(bare.starts_with("Error: "), "report header", bare);
    return 0;
}
