// SPDX-License-Identifier: Apache-2.0
#include "server/app/cli.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <string_view>

namespace tidewhirl {
namespace {

constexpr const char* program_name = "tidewhirl-server";
constexpr const char* version_text = "tidewhirl-server 0.1.0";
constexpr const char* usage_line = "Usage: tidewhirl-server --config <CONFIG>";

int usage_error(const char* message, const char* hint = "") {
    std::fprintf(stderr, "error: %s\n%s\n%s\n\nFor more information, try '--help'.\n", message, hint, usage_line);
    return 2;
}

// An option that looks like a try at --config: "-c", "--conf", "--cfg",
// "--config-file" and the like.
bool looks_like_config_option(std::string_view arg) {
    if (!arg.starts_with('-') || arg == "--config") return false;
    while (arg.starts_with('-')) arg.remove_prefix(1);
    return arg.starts_with('c');
}

const char* hint_for(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (looks_like_config_option(argv[i]))
            return "\n  tip: the configuration file is given with --config <CONFIG>\n";
    }
    return "";
}

}  // namespace

ParsedArgs parse_args(int argc, const char* const* argv) {
    CLI::App app{"tidewhirl server", program_name};
    app.set_version_flag("-V,--version", version_text);

    Args args;
    // Required, but checked after parsing: CLI11 checks requirements before
    // unknown arguments, which would hide a mistyped option.
    auto* config = app.add_option("--config", args.config, "Path of the TOML configuration file (required)")
                       ->envname("TIDEWHIRL_CONFIG")
                       ->type_name("<CONFIG>")
                       ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    // CLI11 reports through exceptions; they stop here and become an exit
    // status.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion& version) {
        std::printf("%s\n", version.what());
        return 0;
    } catch (const CLI::ExtrasError& error) {
        return usage_error(error.what(), hint_for(argc, argv));
    } catch (const CLI::ParseError& error) {
        return usage_error(error.what());
    }
    if (config->count() == 0) return usage_error("the option --config <CONFIG> (or TIDEWHIRL_CONFIG) is required");
    return args;
}

}  // namespace tidewhirl
