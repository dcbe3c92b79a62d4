// SPDX-License-Identifier: Apache-2.0
#include "server/subscribe/subscriber_start.hpp"

#include <unistd.h>

#include <utility>

#include "core/error.hpp"
#include "server/observe/logging.hpp"
#include "server/observe/metrics.hpp"

namespace tidewhirl {

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// A connection's descriptor on its way from the front's context to a
// worker's: closed if it never arrives, when the worker's context is shut
// down with the handover still pending.
class ReleasedSocket {
public:
    ReleasedSocket(Tcp protocol, int descriptor) : protocol_(protocol), descriptor_(descriptor) {}
    ReleasedSocket(ReleasedSocket&& other) noexcept
        : protocol_(other.protocol_), descriptor_(std::exchange(other.descriptor_, -1)) {}
    ReleasedSocket& operator=(ReleasedSocket&&) = delete;
    ~ReleasedSocket() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }

    // The connection as a group serves it: on the context of the calling
    // thread, writes non-blocking.
    Result<SubscriberSocket> assign_to(asio::io_context& io) {
        SubscriberSocket socket(io);
        boost::system::error_code ec;
        socket.assign(protocol_, descriptor_, ec);
        if (ec) return make_error(ec.message());
        descriptor_ = -1;
        socket.non_blocking(true, ec);
        if (!ec) socket.set_option(Tcp::no_delay(true), ec);
        if (ec) return make_error(ec.message());
        return socket;
    }

private:
    Tcp protocol_;
    int descriptor_;
};

Result<ReleasedSocket> release(http::Stream& stream) {
    boost::system::error_code ec;
    const auto local = stream.socket().local_endpoint(ec);
    if (ec) return make_error(ec.message());
    const int descriptor = stream.socket().release(ec);
    if (ec) return make_error(ec.message());
    return ReleasedSocket(local.protocol(), descriptor);
}

// The handshake answer goes into an empty send buffer: all of it is taken
// at once, or the connection is already beyond use.
bool write_whole(SubscriberSocket& socket, std::string_view bytes) {
    boost::system::error_code ec;
    const std::size_t written = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec && written == bytes.size();
}

void start_stream(ReleasedSocket released, std::string_view response_head, SubscriberGroups::Turn turn,
                  SubscriberStart start) {
    auto socket = released.assign_to(turn.handover.context());
    if (!socket || !write_whole(*socket, response_head)) return;

    metrics::subscribers_total().with_label("opened").add();
    TW_INFO(log::target_ws, "subscriber connected", log::flag("compress", start.subscription.compress()));
    turn.group.add(std::move(*socket), std::move(start.subscription), std::move(start.place));
}

}  // namespace

void run_subscriber(http::Stream stream, std::string response_head, SubscriberGroups& groups, SubscriberStart start) {
    auto released = release(stream);
    if (!released) return;
    const SubscriberGroups::Turn turn = groups.next();
    turn.handover.post([turn, released = std::move(*released), response_head = std::move(response_head),
                        start = std::move(start)]() mutable {
        start_stream(std::move(released), response_head, turn, std::move(start));
    });
}

}  // namespace tidewhirl
