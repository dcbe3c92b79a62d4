// SPDX-License-Identifier: Apache-2.0
#include "server/subscribe/subscriber_start.hpp"

#include "core/error.hpp"
#include "server/observe/logging.hpp"
#include "server/observe/metrics.hpp"

namespace tidewhirl {

namespace {

// The connection as the group serves it: the same socket on the same
// thread, writes non-blocking.
Result<SubscriberSocket> take_socket(http::Stream& stream) {
    SubscriberSocket socket = stream.release_socket();
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (!ec) socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    if (ec) return make_error(ec.message());
    return socket;
}

}  // namespace

void run_subscriber(http::Stream stream, SubscriberGroup& group, SubscriberStart start) {
    auto socket = take_socket(stream);
    // The connection went before its stream started: nothing is logged or
    // counted, and its place goes back with `start`.
    if (!socket) return;

    metrics::subscribers_total().with_label("opened").add();
    TW_INFO(log::target_ws, "subscriber connected", log::flag("compress", start.subscription.compress()));
    group.add(std::move(*socket), std::move(start.subscription), std::move(start.place));
}

}  // namespace tidewhirl
