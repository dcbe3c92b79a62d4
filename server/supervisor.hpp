#pragma once

namespace tidewhirl {

// The whole program: start-up sequence, the three tasks and the wait for the
// first of them to end or SIGINT. Returns the process exit status.
int run_server(int argc, const char* const* argv);

}  // namespace tidewhirl
