// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tidewhirl {

// A subscriber's connection, written to by its descriptor. It is registered
// with its thread's reactor only when it first has to wait, for room or for
// input, which most subscribers never do: until then a subscriber costs the
// reactor no epoll_ctl(2) and no state.
class SubscriberSocket {
public:
    using Tcp = boost::asio::ip::tcp;
    using Waitable = boost::asio::basic_stream_socket<Tcp, boost::asio::io_context::executor_type>;

    SubscriberSocket() noexcept = default;
    SubscriberSocket(SubscriberSocket&& other) noexcept;
    SubscriberSocket& operator=(SubscriberSocket&&) = delete;
    ~SubscriberSocket();

    // Takes the descriptor; it must be non-blocking.
    void assign(Tcp protocol, int descriptor, boost::system::error_code& ec) noexcept;

    int native_handle() const noexcept { return descriptor_; }
    bool is_open() const noexcept { return descriptor_ >= 0; }

    // The connection as the reactor of `io` serves it, registered on the
    // first call; null when registering failed.
    Waitable* waitable(boost::asio::io_context& io, boost::system::error_code& ec);

    void shutdown_send() noexcept;
    // Closes the connection; waits outstanding complete with an error.
    void close() noexcept;

private:
    std::unique_ptr<Waitable> waitable_;
    int descriptor_ = -1;
    Tcp protocol_ = Tcp::v4();
};

}  // namespace tidewhirl
