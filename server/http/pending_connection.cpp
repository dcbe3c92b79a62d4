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
    PendingConnection(Stream::socket_type socket, const Router& router)
        : socket_(std::move(socket)), deadline_(socket_.get_executor()), router_(router) {}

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
        const auto executor = socket_.get_executor();
        asio::co_spawn(executor, serve_connection(Stream(std::move(socket_)), router_, request_deadline),
                       asio::detached);
    }

    Stream::socket_type socket_;
    asio::steady_timer deadline_;
    const Router& router_;
};

}  // namespace

void serve_when_readable(Stream::socket_type socket, const Router& router) {
    std::make_shared<PendingConnection>(std::move(socket), router)->start();
}

}  // namespace tidewhirl::http
