// SPDX-License-Identifier: Apache-2.0
#include "server/subscribe/subscriber_start.hpp"

#include <unistd.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "server/observe/logging.hpp"
#include "server/observe/metrics.hpp"
#include "server/fanout/subscriber_group.hpp"

namespace tidewhirl {

namespace asio = boost::asio;

namespace {

// The connection as the group serves it: the same socket on the same
// thread, held through the thread's own context, writes non-blocking.
Result<SubscriberSocket> take_socket(boost::beast::tcp_stream& stream, asio::io_context& io) {
    boost::system::error_code ec;
    auto& tcp = stream.socket();
    const auto protocol = tcp.local_endpoint(ec).protocol();
    SubscriberSocket socket(io);
    if (!ec) {
        const auto fd = tcp.release(ec);
        if (!ec) {
            socket.assign(protocol, fd, ec);
            if (ec) ::close(fd);  // released, so nothing else closes it
        }
    }
    if (!ec) socket.non_blocking(true, ec);
    if (!ec) socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) return make_error(ec.message());
    return socket;
}

}  // namespace

void run_subscriber(boost::beast::tcp_stream stream, SubscriberStart start) {
    auto& context = asio::query(stream.get_executor(), asio::execution::context);
    SubscriberGroup& group = start.state->groups->of(context);
    auto socket = take_socket(stream, group.context());
    // The connection went before its stream started: nothing is logged or
    // counted, and its place goes back with `start`.
    if (!socket) return;

    ConnectedShare share;
    metrics::subscribers_total().with_label("opened").add();
    TW_INFO(log::target_ws, "subscriber connected", log::flag("compress", start.subscription.compress()));
    group.add(std::move(*socket), std::move(start), std::move(share));
}

}  // namespace tidewhirl
