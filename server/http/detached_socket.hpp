// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tidewhirl::http {

// A connection's descriptor that no context serves: just accepted, or on
// its way from the front to the worker that serves it from then on. Closed
// if it never gets there.
class DetachedSocket {
public:
    using Tcp = boost::asio::ip::tcp;

    DetachedSocket(Tcp protocol, int descriptor) noexcept : protocol_(protocol), descriptor_(descriptor) {}
    DetachedSocket(DetachedSocket&& other) noexcept;
    DetachedSocket& operator=(DetachedSocket&&) = delete;
    ~DetachedSocket();

    Tcp protocol() const noexcept { return protocol_; }
    int descriptor() const noexcept { return descriptor_; }

    // Gives the descriptor to `socket`, of the calling thread's context;
    // on failure it stays here, to be closed.
    template <class Socket>
    void assign_to(Socket& socket, boost::system::error_code& ec) {
        socket.assign(protocol_, descriptor_, ec);
        if (!ec) descriptor_ = -1;
    }

private:
    Tcp protocol_;
    int descriptor_;
};

}  // namespace tidewhirl::http
