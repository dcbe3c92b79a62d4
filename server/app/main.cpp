// SPDX-License-Identifier: Apache-2.0
#include <csignal>

#include "server/app/run_server.hpp"

int main(int argc, char** argv) {
    // Writes to a vanished peer must fail with EPIPE, not end the process.
    // SIGINT alone is intercepted later; SIGTERM and the rest keep their
    // default effect, with no shutdown line.
    std::signal(SIGPIPE, SIG_IGN);
    return tidewhirl::run_server(argc, argv);
}
