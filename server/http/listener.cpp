// SPDX-License-Identifier: Apache-2.0
#include "server/http/listener.hpp"

#include <charconv>

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <expected>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/pending_connection.hpp"
#include "server/observe/logging.hpp"

namespace tidewhirl {

namespace asio = boost::asio;

namespace {

constexpr std::string_view http_target = "tidewhirl_server::http";
constexpr std::chrono::seconds ACCEPT_ERROR_PAUSE{1};
constexpr std::size_t ACCEPT_BATCH = 32;

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// "a.b.c.d:port" or "[v6]:port", as an IP socket address, if it is one.
std::optional<Tcp::endpoint> parse_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    boost::system::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
        if (ec) return std::nullopt;
        return Tcp::endpoint(v6, *port);
    }
    auto v4 = asio::ip::make_address_v4(host, ec);
    if (ec) return std::nullopt;
    return Tcp::endpoint(v4, *port);
}

// The system resolver's own text for a failed lookup. The networking
// library turns getaddrinfo's EAI_* codes into errors of its own; they are
// turned back here so that the message is gai_strerror's.
std::string resolver_message(const boost::system::error_code& ec) {
    namespace error = asio::error;
    int code = 0;
    if (ec == error::host_not_found) code = EAI_NONAME;
    else if (ec == error::host_not_found_try_again) code = EAI_AGAIN;
    else if (ec == error::no_recovery) code = EAI_FAIL;
    else if (ec == error::service_not_found) code = EAI_SERVICE;
    else if (ec == error::no_memory) code = EAI_MEMORY;
    else if (ec == error::address_family_not_supported) code = EAI_FAMILY;
    else if (ec == error::socket_type_not_supported) code = EAI_SOCKTYPE;
    else if (ec == error::invalid_argument) code = EAI_BADFLAGS;
    if (code == 0) return ec.message();  // EAI_SYSTEM: the errno text
    return ::gai_strerror(code);
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted || ec == asio::error::interrupted;
}

// A failure to accept is not retried at once: one that persists (out of
// descriptors) would spin and flood the log.
asio::awaitable<void> pause_after(asio::steady_timer& pause, const boost::system::error_code& error) {
    TW_ERROR(http_target, "accept error: " + error.message());
    pause.expires_after(ACCEPT_ERROR_PAUSE);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The next connection in the accept queue, non-blocking from the start.
std::expected<http::DetachedSocket, boost::system::error_code> accept_ready(Tcp::acceptor& acceptor, Tcp protocol) {
    const int descriptor = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor < 0) return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
    return http::DetachedSocket(protocol, descriptor);
}

// The socket addresses of a listen address text: an IP socket address is
// used as is; otherwise "host:port" with the host looked up by the system
// resolver (off the event loop).
asio::awaitable<Result<std::vector<Tcp::endpoint>>> resolve_listen_address(std::string_view text) {
    if (auto direct = parse_socket_address(text)) co_return std::vector<Tcp::endpoint>{*direct};

    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) co_return make_error("invalid socket address");
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) co_return make_error("invalid port value");

    Tcp::resolver resolver(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(std::string(text.substr(0, colon)), std::to_string(*port),
                                                   Tcp::resolver::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error("failed to lookup address information: " + resolver_message(ec));
    std::vector<Tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

}  // namespace

asio::awaitable<Result<Tcp::acceptor>> bind_listener(std::string_view text) {
    auto endpoints = co_await resolve_listen_address(text);
    if (!endpoints) co_return std::unexpected(endpoints.error());

    Tcp::acceptor acceptor(co_await asio::this_coro::executor);
    Error last_error("could not resolve to any address");
    for (const auto& endpoint : *endpoints) {
        boost::system::error_code ec;
        acceptor.close(ec);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        // Accepted connections inherit it: subscribers get it without a
        // system call each.
        if (!ec) acceptor.set_option(Tcp::no_delay(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
        if (!ec) co_return std::move(acceptor);
        last_error = Error(ec.message());
    }
    co_return std::unexpected(std::move(last_error));
}

asio::awaitable<void> accept_loop(Tcp::acceptor& acceptor, const http::Router& router, asio::io_context& io) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    const auto handshakes = std::make_shared<http::HandshakeQueue>(router, io.get_executor());
    boost::system::error_code ec;
    const Tcp protocol = acceptor.local_endpoint(ec).protocol();
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) {
        TW_ERROR(http_target, "accept error: " + ec.message());
        co_return;
    }
    for (;;) {
        co_await acceptor.async_wait(Tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_await pause_after(pause, ec);
            continue;
        }
        // The queue is emptied before the next wait: readiness is reported
        // once per change. Between batches, what the accepted connections
        // need runs too.
        for (std::size_t accepted = 1;; ++accepted) {
            auto socket = accept_ready(acceptor, protocol);
            if (!socket) {
                if (socket.error() == asio::error::would_block) break;
                if (!is_transient_accept_error(socket.error())) co_await pause_after(pause, socket.error());
                continue;
            }
            http::serve_accepted(std::move(*socket), handshakes, io);
            if (accepted % ACCEPT_BATCH == 0) co_await asio::post(executor, asio::use_awaitable);
        }
    }
}

}  // namespace tidewhirl
