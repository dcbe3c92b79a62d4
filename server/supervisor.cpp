/*
 * Parses the arguments, loads the configuration they name and sets up logging from it; the first
 * step that cannot continue decides the exit status.
 */
#include "server/supervisor.hpp"

#include <cstdio>
#include <variant>

#include "server/cli.hpp"
#include "server/config.hpp"
#include "server/logging.hpp"

namespace tidewhirl {

int run_server(int argc, const char* const* argv) {
    auto parsed = parse_args(argc, argv);
    // An int here is already the exit status, even when zero.
    if (auto* status = std::get_if<int>(&parsed)) return *status;
    const auto& args = std::get<Args>(parsed);

    auto config = load_config(args.config);
    // Logging depends on this configuration, so its errors go straight to stderr.
    if (!config) {
        std::fputs(format_error_report(config.error()).c_str(), stderr);
        return 1;
    }
    if (!log::install({config->logging.level, config->logging.format})) {
        std::fputs("Unable to install global subscriber\n", stderr);
        return 1;
    }
    return 0;
}

}  // namespace tidewhirl
