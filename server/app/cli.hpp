// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <variant>

namespace tidewhirl {

struct Args {
    std::string config;
};

// Either the parsed arguments or the exit status to leave with at once
// (0 after --help/--version, 2 after a usage error; the parser has already
// printed what it had to say).
using ParsedArgs = std::variant<Args, int>;

ParsedArgs parse_args(int argc, const char* const* argv);

}  // namespace tidewhirl
