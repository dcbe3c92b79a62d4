// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace tidewhirl {

// The composition root: the start-up sequence, the worker threads, the hub,
// the three tasks (translator link, subscriber port, metrics port) and the
// wait for the first of them to end or SIGINT. Returns the exit status.
int run_server(int argc, const char* const* argv);

}  // namespace tidewhirl
