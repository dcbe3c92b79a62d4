// SPDX-License-Identifier: Apache-2.0
#include "server/http/pending_connection.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tidewhirl::http {

namespace asio = boost::asio;

namespace {

class PendingConnection : public std::enable_shared_from_this<PendingConnection> {
public:
    PendingConnection(Stream::socket_type socket, const Router& router, asio::io_context& io)
        : socket_(std::move(socket)), deadline_(io), router_(router), io_(io) {}

    void start() {
        deadline_.expires_after(REQUEST_TIMEOUT);
        deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->socket_.close();  // the read wait ends with an error
        });
        socket_.async_wait(Stream::socket_type::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) { self->on_readable(ec); });
    }

private:
    void on_readable(const boost::system::error_code& ec) {
        const auto request_deadline = deadline_.expiry();
        deadline_.cancel();
        if (ec || !socket_.is_open()) return;
        asio::co_spawn(io_, serve_connection(Stream(std::move(socket_)), router_, request_deadline), asio::detached);
    }

    Stream::socket_type socket_;
    asio::steady_timer deadline_;
    const Router& router_;
    asio::io_context& io_;
};

}  // namespace

void serve_when_readable(Stream::socket_type socket, const Router& router, asio::io_context& io) {
    std::make_shared<PendingConnection>(std::move(socket), router, io)->start();
}

}  // namespace tidewhirl::http
