#include "server/ipc_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <memory>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/event_decoder.hpp"
#include "core/frame_reader.hpp"
#include "server/logging.hpp"
#include "server/metrics.hpp"

namespace tidewhirl {
namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;
using Endpoint = asio::generic::stream_protocol::endpoint;

namespace {

// In a long burst, receivers are woken at least this often, so that they
// work through it while it is still being read.
constexpr std::size_t WAKE_EVERY_FRAMES = 64;
// How often a translator client that is ahead of the fan-out looks again.
constexpr std::chrono::microseconds PACE_RETRY{200};

// The subscriber groups are the hub's receivers, and each takes events at
// the pace its own thread allows, whatever its clients do (their writes
// never block it). Reading no further ahead than half the hub's capacity of
// the slowest group keeps a translator that outruns the server's fan-out
// from making every subscriber lag: the translator is slowed instead.
asio::awaitable<void> keep_pace(const EventSender& sender, asio::steady_timer& timer) {
    const std::uint64_t limit = sender.capacity() / 2;
    while (sender.largest_backlog() > limit) {
        timer.expires_after(PACE_RETRY);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// The address of a path: a file path of at most 107 bytes without NUL, or a
// name in the abstract namespace (leading NUL) of at most 108 bytes in all.
Result<Endpoint> unix_endpoint(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const bool abstract = !path.empty() && path.front() == '\0';
    const std::size_t limit = abstract ? sizeof(addr.sun_path) : sizeof(addr.sun_path) - 1;
    if (path.size() > limit)
        return make_error(fmt::format("socket path is {} bytes long; the limit is {}", path.size(), limit));
    if (!abstract && path.find('\0') != std::string::npos)
        return make_error("socket path contains a NUL byte");
    std::memcpy(addr.sun_path, path.data(), path.size());
    const auto size = offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1);
    return Endpoint(&addr, size, SOCK_STREAM);
}

// Whether the whole next frame has already arrived, so reading it will not
// wait. Oversized lengths count as arrived: reading them fails at once.
bool next_frame_buffered(Socket& socket) {
    boost::system::error_code ec;
    const std::size_t available = socket.available(ec);
    if (ec || available < 4) return false;
    std::array<unsigned char, 4> header{};
    if (::recv(socket.native_handle(), header.data(), header.size(), MSG_PEEK | MSG_DONTWAIT) != 4) return false;
    const std::uint32_t length = frame_length(header);
    return length > MAX_FRAME_BYTES || available >= 4 + static_cast<std::size_t>(length);
}

}  // namespace

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current) noexcept {
    return std::min(current * 2, MAX_BACKOFF);
}

asio::awaitable<Result<void>> run_connection(const std::string& socket_path, EventSender& sender) {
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
    asio::steady_timer pace(socket.get_executor());
    for (;;) {
        if (unannounced >= WAKE_EVERY_FRAMES || (unannounced > 0 && !next_frame_buffered(socket))) {
            wake();
            co_await keep_pace(sender, pace);
        }
        FrameOutcome outcome = co_await read_frame(socket);
        if (std::holds_alternative<EndOfStream>(outcome)) {
            wake();
            co_return Result<void>{};
        }
        if (auto* failure = std::get_if<FrameError>(&outcome)) {
            wake();
            co_return make_error(std::move(failure->message));
        }

        auto& body = std::get<FrameBody>(outcome).bytes;
        auto event = decode_event(body);
        if (!event) {
            TW_ERROR(log::target_ipc, "failed to deserialise event from IPC", log::text("err", event.error().text));
            continue;
        }
        if (sender.receiver_count() == 0) continue;  // nobody would see it
        sender.publish_quietly(std::make_shared<const OutboundEvent>(std::move(*event)));
        ++unannounced;
    }
}

asio::awaitable<void> run_ipc_client(std::string socket_path, EventSender sender) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::chrono::milliseconds backoff = INITIAL_BACKOFF;
    for (;;) {
        metrics::translator_connected().set(0);
        auto result = co_await run_connection(socket_path, sender);
        if (result) {
            TW_WARN(log::target_ipc, "translator IPC closed cleanly, reconnecting");
            backoff = INITIAL_BACKOFF;
        } else {
            TW_DEBUG(log::target_ipc, "translator IPC error, reconnecting", log::text("err", result.error().message));
        }
        timer.expires_after(backoff);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        backoff = next_backoff(backoff);
    }
}

}  // namespace tidewhirl
