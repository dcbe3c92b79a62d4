#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "server/stream/hub.hpp"

namespace tidewhirl {

inline constexpr std::chrono::milliseconds INITIAL_BACKOFF{500};
inline constexpr std::chrono::milliseconds MAX_BACKOFF{10'000};

// The translator link: dials the socket, publishes every decoded event, and
// reconnects with back-off for ever. Never returns.
boost::asio::awaitable<void> run_ipc_client(std::string socket_path, EventSender sender);

// One connection from connect to its end: a clean end (the translator closed
// between frames) or an error.
boost::asio::awaitable<Result<void>> run_connection(const std::string& socket_path, EventSender& sender);

// The next back-off delay after `current`: doubled, capped at MAX_BACKOFF.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current) noexcept;

}  // namespace tidewhirl
