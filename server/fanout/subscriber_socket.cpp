// SPDX-License-Identifier: Apache-2.0
#include "server/fanout/subscriber_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/error.hpp>

namespace tidewhirl {

// Keeps a connection as a bare descriptor and, when a wait is first needed, hands that descriptor
// to an asio socket as well. From then on both name the same descriptor, and it is closed once,
// through whichever of the two is in charge. A moved-from object holds -1, so its destructor does
// nothing.
SubscriberSocket::SubscriberSocket(SubscriberSocket&& other) noexcept
    : waitable_(std::move(other.waitable_)), descriptor_(std::exchange(other.descriptor_, -1)),
      protocol_(other.protocol_) {}

SubscriberSocket::~SubscriberSocket() { close(); }

void SubscriberSocket::assign(Tcp protocol, int descriptor, boost::system::error_code& ec) noexcept {
    if (is_open()) {
        ec = boost::asio::error::already_open;
        return;
    }
    ec.clear();
    protocol_ = protocol;
    descriptor_ = descriptor;
}

SubscriberSocket::Waitable* SubscriberSocket::waitable(boost::asio::io_context& io, boost::system::error_code& ec) {
    if (waitable_) return waitable_.get();
    if (!is_open()) {
        ec = boost::asio::error::bad_descriptor;
        return nullptr;
    }
    // Registered in a local first: if assign fails, waitable_ stays null and a later call can try
    // again.
    auto registered = std::make_unique<Waitable>(io.get_executor());
    registered->assign(protocol_, descriptor_, ec);
    if (ec) return nullptr;
    waitable_ = std::move(registered);
    return waitable_.get();
}

void SubscriberSocket::shutdown_send() noexcept {
    if (is_open()) ::shutdown(descriptor_, SHUT_WR);
}

void SubscriberSocket::close() noexcept {
    if (!is_open()) return;
    // Once registered, the asio socket does the closing; a second ::close could hit a descriptor
    // number already reused.
    if (waitable_) {
        boost::system::error_code ignored;
        waitable_->close(ignored);  // cancels its waits
    } else {
        ::close(descriptor_);
    }
    descriptor_ = -1;
}

}  // namespace tidewhirl
