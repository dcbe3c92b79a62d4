// SPDX-License-Identifier: Apache-2.0
#include "server/http/pending_connection.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

namespace tidewhirl::http {

namespace asio = boost::asio;

namespace {

// Enough for any handshake but those with the longest subscription lists,
// which are read on in full by the session.
constexpr std::size_t FIRST_READ_SIZE = 8 * 1024;

enum class FirstRead { served, not_yet, gone };

// Serves what a connection has sent so far, if it has sent anything, from
// the context of `executor`. `release` gives the connection out of any
// context it is in, only once there is something to serve.
template <class Release>
FirstRead serve_first_bytes(int descriptor, Release release, const Router& router,
                            const Stream::executor_type& executor, std::chrono::steady_clock::time_point deadline) {
    std::array<char, FIRST_READ_SIZE> bytes;
    const ssize_t received = ::recv(descriptor, bytes.data(), bytes.size(), 0);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return FirstRead::not_yet;
    if (received <= 0) return FirstRead::gone;
    auto socket = release();
    if (!socket) return FirstRead::gone;
    serve_from_first_bytes(std::move(*socket), std::string_view(bytes.data(), static_cast<std::size_t>(received)),
                           router, executor, deadline);
    return FirstRead::served;
}

class PendingConnection : public std::enable_shared_from_this<PendingConnection> {
public:
    PendingConnection(Stream::socket_type socket, DetachedSocket::Tcp protocol, const Router& router)
        : socket_(std::move(socket)), protocol_(protocol), deadline_(socket_.get_executor()), router_(router) {}

    void start(std::chrono::steady_clock::time_point deadline) {
        deadline_.expires_at(deadline);
        deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->socket_.close();  // the read wait ends with an error
        });
        wait();
    }

private:
    void wait() {
        socket_.async_wait(Stream::socket_type::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) { self->on_readable(ec); });
    }

    void on_readable(const boost::system::error_code& ec) {
        if (ec || !socket_.is_open()) return;
        const auto release = [this]() -> std::optional<DetachedSocket> {
            boost::system::error_code release_ec;
            const int descriptor = socket_.release(release_ec);
            if (release_ec) return std::nullopt;
            return DetachedSocket(protocol_, descriptor);
        };
        const auto executor = socket_.get_executor();
        if (serve_first_bytes(socket_.native_handle(), release, router_, executor, deadline_.expiry()) ==
            FirstRead::not_yet) {
            wait();  // woken with nothing to read
            return;
        }
        deadline_.cancel();
    }

    Stream::socket_type socket_;
    DetachedSocket::Tcp protocol_;
    asio::steady_timer deadline_;
    const Router& router_;
};

}  // namespace

void serve_accepted(DetachedSocket socket, const Router& router, asio::io_context& io) {
    const auto deadline = std::chrono::steady_clock::now() + REQUEST_TIMEOUT;
    const auto release = [&socket] { return std::optional<DetachedSocket>(std::move(socket)); };
    const int descriptor = socket.descriptor();
    if (serve_first_bytes(descriptor, release, router, io.get_executor(), deadline) != FirstRead::not_yet) return;
    Stream::socket_type waiting(io);
    boost::system::error_code ec;
    const auto protocol = socket.protocol();
    socket.assign_to(waiting, ec);
    if (!ec) std::make_shared<PendingConnection>(std::move(waiting), protocol, router)->start(deadline);
}

}  // namespace tidewhirl::http
