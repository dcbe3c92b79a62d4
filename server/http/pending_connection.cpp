// SPDX-License-Identifier: Apache-2.0
#include "server/http/pending_connection.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace tidewhirl::http {

namespace asio = boost::asio;

namespace {

// Enough for any handshake but those with the longest subscription lists,
// which are read on in full by the session.
constexpr std::size_t FIRST_READ_SIZE = 8 * 1024;

enum class FirstRead { served, not_yet, gone };

// Serves what a connection has sent so far, if it has sent anything.
// `take` gives the socket to serve, only once there is something to serve.
template <class Take>
FirstRead serve_first_bytes(int descriptor, Take take, HandshakeQueue& queue,
                            std::chrono::steady_clock::time_point deadline) {
    std::array<char, FIRST_READ_SIZE> bytes;
    const ssize_t received = ::recv(descriptor, bytes.data(), bytes.size(), 0);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return FirstRead::not_yet;
    if (received <= 0) return FirstRead::gone;
    queue.serve(take(), std::string_view(bytes.data(), static_cast<std::size_t>(received)), deadline);
    return FirstRead::served;
}

class PendingConnection : public std::enable_shared_from_this<PendingConnection> {
public:
    PendingConnection(Stream::socket_type socket, DetachedSocket::Tcp protocol, std::shared_ptr<HandshakeQueue> queue)
        : socket_(std::move(socket)), protocol_(protocol), deadline_(socket_.get_executor()), queue_(std::move(queue)) {
    }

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
        const auto take = [this] { return ReadSocket(JoinedSocket{std::move(socket_), protocol_}); };
        const int descriptor = socket_.native_handle();
        if (serve_first_bytes(descriptor, take, *queue_, deadline_.expiry()) == FirstRead::not_yet) {
            wait();  // woken with nothing to read
            return;
        }
        deadline_.cancel();
    }

    Stream::socket_type socket_;
    DetachedSocket::Tcp protocol_;
    asio::steady_timer deadline_;
    std::shared_ptr<HandshakeQueue> queue_;
};

}  // namespace

void serve_accepted(DetachedSocket socket, const std::shared_ptr<HandshakeQueue>& queue, asio::io_context& io) {
    const auto deadline = std::chrono::steady_clock::now() + REQUEST_TIMEOUT;
    const auto take = [&socket] { return ReadSocket(std::move(socket)); };
    const int descriptor = socket.descriptor();
    if (serve_first_bytes(descriptor, take, *queue, deadline) != FirstRead::not_yet) return;
    Stream::socket_type waiting(io);
    boost::system::error_code ec;
    const auto protocol = socket.protocol();
    socket.assign_to(waiting, ec);
    if (!ec) std::make_shared<PendingConnection>(std::move(waiting), protocol, queue)->start(deadline);
}

}  // namespace tidewhirl::http
