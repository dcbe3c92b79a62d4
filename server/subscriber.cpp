#include "server/subscriber.hpp"

#include <boost/asio/dispatch.hpp>

#include "server/logging.hpp"
#include "server/metrics.hpp"
#include "server/subscriber_group.hpp"

namespace tidewhirl {

namespace asio = boost::asio;

bool event_matches(const Event& event, const FilterSet& wanted_collections, const FilterSet& wanted_dids) {
    if (!wanted_dids.empty() && !wanted_dids.contains(std::string_view(event.did))) return false;
    if (wanted_collections.empty()) return true;
    if (event.kind != EventKind::commit || !event.commit) return false;
    return wanted_collections.contains(std::string_view(event.commit->collection));
}

namespace {

// The connection as the group serves it: registered with the group's
// context (it may have been accepted on another), writes non-blocking.
Result<SubscriberSocket> take_socket(boost::beast::tcp_stream& stream, SubscriberGroup& group) {
    boost::system::error_code ec;
    auto& tcp = stream.socket();
    const auto protocol = tcp.local_endpoint(ec).protocol();
    SubscriberSocket socket(group.context());
    if (!ec) {
        const auto fd = tcp.release(ec);
        if (!ec) socket.assign(protocol, fd, ec);
    }
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return make_error(ec.message());
    return socket;
}

}  // namespace

void run_subscriber(boost::beast::tcp_stream stream, SubscriberStart start) {
    SubscriberGroup& group = start.state->groups->next();
    auto socket = take_socket(stream, group);
    // The connection went before its stream started: nothing is logged or
    // counted, and its place goes back with `start`.
    if (!socket) return;

    metrics::subscribers_connected().add(1);
    metrics::subscribers_total().with_label("opened").add();
    TW_INFO(log::target_ws, "subscriber connected", log::flag("compress", start.compress));
    asio::dispatch(group.context(), [&group, socket = std::move(*socket), start = std::move(start)]() mutable {
        group.add(std::move(socket), std::move(start));
    });
}

}  // namespace tidewhirl
