/*
 * Turns the command line, with TIDEWHIRL_CONFIG as the fallback for --config, into either Args or
 * an exit status that run_server returns at once: 0 after help or version on standard output, 2
 * after a usage error on standard error.
 */
#include "server/cli.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

namespace tidewhirl {
namespace {

constexpr const char* program_name = "tidewhirl-server";
constexpr const char* version_text = "tidewhirl-server 0.1.0";
constexpr const char* usage_line = "Usage: tidewhirl-server --config <CONFIG>";

void print_usage_error(const CLI::ParseError& error) {
    std::fprintf(stderr, "error: %s\n\n%s\n\nFor more information, try '--help'.\n", error.what(), usage_line);
}

}  // namespace

ParsedArgs parse_args(int argc, const char* const* argv) {
    CLI::App app{"tidewhirl server", program_name};
    app.set_version_flag("-V,--version", version_text);

    Args args;
    app.add_option("--config", args.config, "Path of the TOML configuration file")
        ->envname("TIDEWHIRL_CONFIG")
        ->required()
        ->type_name("<CONFIG>")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    // CLI11 reports through exceptions; they stop here and become an exit
    // status.
    try {
        // The help and version requests derive from ParseError too, so their handlers must come
        // before the general one, or --help would end as a usage error with status 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion& version) {
        std::printf("%s\n", version.what());
        return 0;
    } catch (const CLI::ParseError& error) {
        print_usage_error(error);
        return 2;
    }
    return args;
}

}  // namespace tidewhirl
