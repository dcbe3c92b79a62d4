// SPDX-License-Identifier: Apache-2.0
#include "server/subscribe/subscriber_start.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "core/error.hpp"
#include "server/observe/logging.hpp"
#include "server/observe/metrics.hpp"

namespace tidewhirl {

namespace {

// The connection as a group serves it. The descriptor is non-blocking
// since its accept, and Nagle's algorithm is off on the listener it came
// from.
Result<SubscriberSocket> take_over(http::DetachedSocket& detached) {
    SubscriberSocket socket;
    boost::system::error_code ec;
    detached.assign_to(socket, ec);
    if (ec) return make_error(ec.message());
    return socket;
}

// The handshake answer goes into an empty send buffer: all of it is taken
// at once, or the connection is already beyond use.
bool write_whole(const http::DetachedSocket& socket, std::string_view bytes) {
    ssize_t written = 0;
    do {
        written = ::send(socket.descriptor(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(bytes.size());
}

void start_stream(http::DetachedSocket detached, std::string_view response_head, SubscriberGroups::Turn turn,
                  SubscriberStart start) {
    if (!write_whole(detached, response_head)) return;
    auto socket = take_over(detached);
    if (!socket) {
        TW_WARN(log::target_ws, "subscriber not started: " + socket.error().message);
        return;
    }

    metrics::subscribers_total().with_label("opened").add();
    TW_INFO(log::target_ws, "subscriber connected", log::flag("compress", start.subscription.compress()));
    turn.group.add(std::move(*socket), std::move(start.subscription), std::move(start.place));
}

}  // namespace

void run_subscriber(http::DetachedSocket socket, std::string response_head, SubscriberGroups& groups,
                    SubscriberStart start) {
    const SubscriberGroups::Turn turn = groups.next();
    turn.handover.post([turn, socket = std::move(socket), response_head = std::move(response_head),
                        start = std::move(start)]() mutable {
        start_stream(std::move(socket), response_head, turn, std::move(start));
    });
}

}  // namespace tidewhirl
