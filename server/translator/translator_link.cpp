// SPDX-License-Identifier: Apache-2.0
#include "server/translator/translator_link.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/event_decoder.hpp"
#include "core/frame_reader.hpp"
#include "server/observe/logging.hpp"
#include "server/observe/metrics.hpp"

namespace tidewhirl {
namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;
using Endpoint = asio::generic::stream_protocol::endpoint;

namespace {

// In a long burst, receivers are woken at least this often, so that they
// work through it while it is still being read.
constexpr std::size_t WAKE_EVERY_FRAMES = 64;

// The subscriber groups are the hub's receivers, and each takes events at
// the pace its own thread allows, whatever its clients do (their writes
// never block it). Reading no further ahead of the slowest group than half
// the hub's capacity and half its byte budget keeps a translator that
// outruns the server's fan-out from making every subscriber lag: the
// translator is slowed instead. The groups signal when they are back within
// the mark.
class Pacer {
public:
    Pacer(const EventSender& sender, std::chrono::milliseconds patience, const asio::any_io_executor& executor)
        : sender_(sender), limit_(sender.capacity() / 2), patience_(patience), timer_(executor) {}

    asio::awaitable<void> keep_pace() {
        using namespace asio::experimental::awaitable_operators;
        while (sender_.ahead_by_more_than(limit_)) {
            timer_.expires_after(patience_);
            auto outcome = co_await (sender_.async_wait_room(asio::as_tuple(asio::use_awaitable)) ||
                                     timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (outcome.index() == 1) {
                // The threads still past the mark are left behind until they
                // catch up; the others keep pacing the translator.
                TW_WARN(log::target_ipc, "fan-out thread stalled, reading on without it");
                sender_.leave_behind();
            }
        }
    }

private:
    const EventSender& sender_;
    const std::uint64_t limit_;
    const std::chrono::milliseconds patience_;  // Timings::pace_patience
    asio::steady_timer timer_;
};

// The address of a path: a file path of at most 107 bytes without NUL, or a
// name in the abstract namespace (leading NUL) of at most 108 bytes in all.
Result<Endpoint> unix_endpoint(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const bool abstract = !path.empty() && path.front() == '\0';
    const std::size_t limit = abstract ? sizeof(addr.sun_path) : sizeof(addr.sun_path) - 1;
    if (path.size() > limit)
        return make_error(fmt::format("socket path is {} bytes long; the limit is {}", path.size(), limit));
    if (!abstract && path.find('\0') != std::string::npos) return make_error("socket path contains a NUL byte");
    std::memcpy(addr.sun_path, path.data(), path.size());
    const auto size = offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1);
    return Endpoint(&addr, size, SOCK_STREAM);
}

}  // namespace

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current, std::chrono::milliseconds cap) noexcept {
    return std::min(current * 2, cap);
}

asio::awaitable<Result<void>> run_translator_connection(const std::string& socket_path, EventSender& sender,
                                                        std::chrono::milliseconds pace_patience) {
    auto endpoint = unix_endpoint(socket_path);
    if (!endpoint) co_return std::unexpected(endpoint.error());

    Socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await socket.async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error(ec.message());

    TW_INFO(log::target_ipc, "connected to translator", log::text("path", socket_path));
    metrics::translator_connected().set(1);

    // Within a burst of frames already received, receivers are woken once
    // per WAKE_EVERY_FRAMES and after the last of them, and never later than
    // before a read that may wait.
    std::size_t unannounced = 0;
    auto wake = [&] {
        if (unannounced > 0) sender.wake_waiting();
        unannounced = 0;
    };
    BufferedFrameReader reader(socket);
    Pacer pacer(sender, pace_patience, socket.get_executor());
    for (;;) {
        if (unannounced >= WAKE_EVERY_FRAMES || (unannounced > 0 && !reader.frame_ready())) {
            wake();
            co_await pacer.keep_pace();
        }
        FrameOutcome outcome = co_await reader.read();
        if (std::holds_alternative<EndOfStream>(outcome)) {
            wake();
            co_return Result<void>{};
        }
        if (auto* failure = std::get_if<Error>(&outcome)) {
            wake();
            co_return make_error(std::move(failure->message));
        }

        auto& body = std::get<FrameBody>(outcome).bytes;
        auto event = decode_event(body);
        if (!event) {
            TW_ERROR(log::target_ipc, "failed to deserialise event from IPC", log::text("err", event.error().message));
            continue;
        }
        if (sender.receiver_count() == 0) continue;  // nobody would see it
        body = {};                                   // the decoded event and then its wire form are all that is kept
        sender.publish_quietly(std::make_shared<const OutboundEvent>(*event, sender.measure().ledger));
        ++unannounced;
    }
}

asio::awaitable<void> run_translator_link(std::string socket_path, EventSender sender, Timings timings) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::chrono::milliseconds backoff = timings.backoff_initial;
    for (;;) {
        metrics::translator_connected().set(0);
        auto result = co_await run_translator_connection(socket_path, sender, timings.pace_patience);
        // /health turns 503 as soon as the link is found lost, not at the
        // next attempt.
        metrics::translator_connected().set(0);
        if (result) {
            TW_WARN(log::target_ipc, "translator IPC closed cleanly, reconnecting");
            backoff = timings.backoff_initial;
        } else {
            TW_DEBUG(log::target_ipc, "translator IPC error, reconnecting", log::text("err", result.error().message));
        }
        timer.expires_after(backoff);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        backoff = next_backoff(backoff, timings.backoff_max);
    }
}

}  // namespace tidewhirl
