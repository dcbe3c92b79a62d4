#include "server/subscriber.hpp"

#include <optional>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/logging.hpp"
#include "server/metrics.hpp"
#include "server/websocket_frame.hpp"

namespace tidewhirl {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

bool event_matches(const Event& event, const FilterSet& wanted_collections, const FilterSet& wanted_dids) {
    if (!wanted_dids.empty() && !wanted_dids.contains(std::string_view(event.did))) return false;
    if (wanted_collections.empty()) return true;
    if (event.kind != EventKind::commit || !event.commit) return false;
    return wanted_collections.contains(std::string_view(event.commit->collection));
}

namespace {

// The two counters a subscriber updates, resolved once per label value.
struct SendCounters {
    metrics::Counter& events;
    metrics::Counter& bytes;
};

const SendCounters& send_counters(bool compressed) {
    if (compressed) {
        static const SendCounters counters{metrics::events_sent_total().with_label("true"),
                                           metrics::bytes_sent_total().with_label("true")};
        return counters;
    }
    static const SendCounters counters{metrics::events_sent_total().with_label("false"),
                                       metrics::bytes_sent_total().with_label("false")};
    return counters;
}

// Frames gathered for one write. The shared events keep their frame bytes
// alive until the write completes.
class Batch {
public:
    // Adds the event's frame; fails when its compressed form cannot be made.
    Result<void> add(SharedEvent event, bool compress) {
        std::string_view frame;
        std::size_t payload = 0;
        if (compress) {
            const auto& binary = event->binary_frame();
            if (!binary.frame) return std::unexpected(binary.frame.error());
            frame = *binary.frame;
            payload = binary.payload_size;
        } else {
            frame = event->text_frame();
            payload = event->json().size();
        }
        buffers_.emplace_back(frame.data(), frame.size());
        events_.push_back(std::move(event));
        frame_bytes_ += frame.size();
        payload_bytes_ += payload;
        return {};
    }

    bool empty() const noexcept { return events_.empty(); }
    bool full() const noexcept { return events_.size() >= MAX_BATCH_EVENTS || frame_bytes_ >= MAX_BATCH_BYTES; }
    std::size_t size() const noexcept { return events_.size(); }
    std::size_t payload_bytes() const noexcept { return payload_bytes_; }
    const std::vector<asio::const_buffer>& buffers() const noexcept { return buffers_; }

    // Keeps the vectors' storage for the next batch.
    void clear() noexcept {
        events_.clear();
        buffers_.clear();
        frame_bytes_ = payload_bytes_ = 0;
    }

private:
    std::vector<SharedEvent> events_;
    std::vector<asio::const_buffer> buffers_;
    std::size_t frame_bytes_ = 0;
    std::size_t payload_bytes_ = 0;
};

// Why gathering stopped short of an empty hub.
struct Ending {
    std::string_view reason;
    std::uint64_t missed = 0;  // for "lagged"
    std::string error;         // for "send_error"
};

template <class Buffers>
asio::awaitable<boost::system::error_code> write_all(beast::tcp_stream& stream, const Buffers& buffers,
                                                     std::chrono::seconds limit) {
    boost::system::error_code ec;
    stream.expires_after(limit);
    co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

std::string_view send_failed(const std::string& message) {
    TW_DEBUG(log::target_ws, "subscriber send failed, closing", log::text("err", message));
    return "send_error";
}

// Takes what is waiting in the hub, starting with `first`, into the batch.
std::optional<Ending> gather(EventReceiver& rx, EventHubT::Received first, Batch& batch, const SubscriberStart& start) {
    for (EventHubT::Received r = std::move(first);; r = rx.try_receive()) {
        switch (r.status) {
        case ReceiveStatus::empty:
            return std::nullopt;
        case ReceiveStatus::closed:
            return Ending{"upstream_closed", 0, {}};
        case ReceiveStatus::lagged:
            return Ending{"lagged", r.missed, {}};
        case ReceiveStatus::value:
            if (event_matches(r.value->event(), start.wanted_collections, start.wanted_dids)) {
                if (auto added = batch.add(std::move(r.value), start.compress); !added)
                    return Ending{"send_error", 0, added.error().message};
            }
            break;
        }
        if (batch.full()) return std::nullopt;
    }
}

// The main loop; returns the disconnect reason.
asio::awaitable<std::string_view> stream_events(beast::tcp_stream& stream, EventReceiver& rx,
                                                const SubscriberStart& start) {
    const SendCounters& counters = send_counters(start.compress);
    Batch batch;
    // Idle time counts from this stream's last write, so that a subscriber
    // whose filters match nothing on a busy stream still pings its client.
    auto last_write = Clock::now();
    for (;;) {
        EventHubT::Received first = rx.try_receive_or_park();
        std::optional<Ending> ending;
        if (first.status == ReceiveStatus::empty) {
            co_await rx.wait_notified();  // a publish, a keep-alive tick or the close
        } else {
            ending = gather(rx, std::move(first), batch, start);
        }
        if (!batch.empty()) {
            auto ec = co_await write_all(stream, batch.buffers(), SEND_TIMEOUT);
            if (ec) co_return send_failed(ec.message());
            counters.events.add(batch.size());
            counters.bytes.add(batch.payload_bytes());
            batch.clear();
            last_write = Clock::now();
        } else if (!ending && Clock::now() - last_write >= KEEPALIVE_IDLE) {
            // A ping finds out whether an idle client is still there.
            auto ec = co_await write_all(stream, asio::buffer(websocket::ping_frame), SEND_TIMEOUT);
            if (ec) co_return send_failed(ec.message());
            last_write = Clock::now();
        }
        if (!ending) continue;
        if (ending->reason == "lagged")
            TW_WARN(log::target_ws, "subscriber lagged — slow client", log::uint("lag", ending->missed));
        if (ending->reason == "send_error") co_return send_failed(ending->error);
        co_return ending->reason;
    }
}

}  // namespace

asio::awaitable<void> run_subscriber(beast::tcp_stream stream, SubscriberStart start) {
    metrics::subscribers_connected().add(1);
    metrics::subscribers_total().with_label("opened").add();
    TW_INFO(log::target_ws, "subscriber connected", log::flag("compress", start.compress));

    EventReceiver rx = start.state->hub_sender.subscribe(co_await asio::this_coro::executor);
    const std::string_view reason = co_await stream_events(stream, rx, start);

    // The Close frame is not waited on beyond its bound, and its outcome is
    // not reported.
    co_await write_all(stream, asio::buffer(websocket::close_frame), CLOSE_TIMEOUT);
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream.close();

    metrics::subscribers_connected().sub(1);
    metrics::subscriber_dropouts_total().with_label(reason).add();
    TW_INFO(log::target_ws, "subscriber disconnected", log::str("reason", reason));
}

}  // namespace tidewhirl
