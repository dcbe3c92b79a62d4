// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "server/event/hub.hpp"
#include "server/runtime/timings.hpp"

namespace tidewhirl {

// The translator link: dials the socket, publishes every decoded event, and
// reconnects for ever, waiting timings.backoff_initial at first and after a
// clean close, doubled after each wait up to timings.backoff_max. Never
// returns.
boost::asio::awaitable<void> run_translator_link(std::string socket_path, EventSender sender, Timings timings);

// One connection from connect to its end: a clean end (the translator closed
// between frames) or an error. A fan-out thread that takes no events holds
// the reading back for `pace_patience` at most.
boost::asio::awaitable<Result<void>> run_translator_connection(const std::string& socket_path, EventSender& sender,
                                                               std::chrono::milliseconds pace_patience);

// The next back-off delay after `current`: doubled, capped at `cap`.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current, std::chrono::milliseconds cap) noexcept;

}  // namespace tidewhirl
