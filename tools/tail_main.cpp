// SPDX-License-Identifier: Apache-2.0
// tidewhirl-tail: subscribes to /subscribe and prints one JSON event per
// line, decoding compressed messages with the built-in dictionary; can also
// report throughput and delivery latency.
#include <time.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "server/wire/compression.hpp"
#include "tools/tail_decompress.hpp"
#include "tools/tail_stats.hpp"
#include "tools/tail_url.hpp"

namespace tidewhirl::tail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WebSocket = websocket::stream<beast::tcp_stream>;
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so failures can be turned into messages where they happen.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Bounds the TCP connect alone; name resolution runs before it is set, and the handshake has the
// WebSocket layer's own timeout.
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(10);
constexpr std::uint64_t READ_MESSAGE_MAX = 64 * 1024 * 1024;

// The optional fields tell an option not given from one given a value: --cursor 0 still sends
// cursor=0, while no --cursor sends nothing. A count of 0 means no limit.
struct Options {
    std::string url;
    std::string host = "127.0.0.1";
    std::string port = "8080";
    std::optional<std::string> collections;
    std::optional<std::string> dids;
    std::optional<std::int64_t> cursor;
    bool compress = false;
    bool require_hello = false;
    std::uint64_t count = 0;
    bool stats = false;
    bool quiet = false;
};

// Diagnostics and statistics go to standard error, so standard output holds nothing but events and
// can be piped.
void say(std::string_view text) { fmt::print(stderr, "tidewhirl-tail: {}\n", text); }

// A given URL replaces host and port altogether. The query options are then added to whichever
// target results, so they apply in both cases.
Result<Endpoint> endpoint_for(const Options& o) {
    auto endpoint = o.url.empty() ? Result<Endpoint>(make_endpoint(o.host, o.port, "/subscribe")) : parse_url(o.url);
    if (!endpoint) return endpoint;
    if (o.collections) add_query(endpoint->target, "wantedCollections", *o.collections);
    if (o.dids) add_query(endpoint->target, "wantedDids", *o.dids);
    if (o.cursor) add_query(endpoint->target, "cursor", std::to_string(*o.cursor));
    if (o.compress) add_query(endpoint->target, "compress", "true");
    if (o.require_hello) add_query(endpoint->target, "requireHello", "true");
    return endpoint;
}

// Send times are stamped from the real-time clock, so latency is read
// against the same clock.
std::int64_t wall_clock_us() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Whole seconds are scaled up and nanoseconds cut down to microseconds: 1 s and 500,000,999 ns
    // give 1,500,000.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1'000;
}

// One subscription, from connecting to the end of the stream. The exit
// status is the outcome: 0 for a stream that ended as asked or by the
// server's Close, 1 for anything else.
class Subscriber {
public:
    // Only a reference to the options is kept, so they must outlive the subscriber; the endpoint
    // is moved in.
    Subscriber(asio::io_context& io, const Options& options, Endpoint endpoint)
        : options_(options), endpoint_(std::move(endpoint)), ws_(io), stats_timer_(io) {}

    asio::awaitable<int> run() {
        if (auto connected = co_await connect(); !connected) {
            // A cancelled connect or handshake arrives here as an error. After a signal that is a
            // normal end, so it gets no message and status 0.
            if (interrupted_) co_return 0;
            say(connected.error().message);
            co_return 1;
        }
        // Restarted once connected, so the summary's rates leave out the time spent connecting.
        started_ = Clock::now();
        // Runs beside receive() on the same executor until finish() cancels its timer. The empty
        // handler drops its exceptions, so a failed report does not end the subscription.
        if (options_.stats) asio::co_spawn(ws_.get_executor(), report_stats(), [](const std::exception_ptr&) {});
        const int status = co_await receive();
        finish();
        co_return status;
    }

    // SIGINT or SIGTERM: end the stream as if it were complete.
    void interrupt() {
        // The flag is set before the cancel so that whichever operation wakes with an error can
        // tell a signal from a network failure.
        interrupted_ = true;
        beast::get_lowest_layer(ws_).cancel();
    }

private:
    asio::awaitable<Result<void>> connect() {
        tcp::resolver resolver(ws_.get_executor());
        const auto [rerr, results] = co_await resolver.async_resolve(endpoint_.host, endpoint_.port, nothrow);
        if (rerr) co_return make_error(fmt::format("cannot resolve {}: {}", endpoint_.host, rerr.message()));

        auto& tcp_stream = beast::get_lowest_layer(ws_);
        tcp_stream.expires_after(CONNECT_TIMEOUT);
        const auto [cerr, peer] = co_await tcp_stream.async_connect(results, nothrow);
        if (cerr) {
            co_return make_error(
                fmt::format("cannot connect to {}:{}: {}", endpoint_.host, endpoint_.port, cerr.message()));
        }
        tcp_stream.socket().set_option(tcp::no_delay(true));
        // The WebSocket stream has its own timers, and the TCP stream's must be off before it
        // takes over; left on, the connect deadline would cut off a healthy stream.
        tcp_stream.expires_never();

        // The suggested client settings limit the handshake but set no idle timeout, so a quiet
        // stream can wait for its next message.
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.set(beast::http::field::user_agent, "tidewhirl-tail"); }));
        ws_.read_message_max(READ_MESSAGE_MAX);
        // Called from within a read when a control frame arrives. Noting the Close here lets
        // ended() recognise it even if the read then fails with some other error.
        ws_.control_callback([this](websocket::frame_type kind, std::string_view) {
            if (kind == websocket::frame_type::close) close_received_ = true;
        });
        websocket::response_type response;
        const auto [herr] = co_await ws_.async_handshake(response, endpoint_.host_header, endpoint_.target, nothrow);
        // The server answered, but not with an upgrade. The response was filled in by the
        // handshake, so its status and body can be shown.
        if (herr == websocket::error::upgrade_declined) co_return make_error(refused(response));
        if (herr) co_return make_error(fmt::format("WebSocket handshake failed: {}", herr.message()));
        co_return Result<void>{};
    }

    static std::string refused(const websocket::response_type& response) {
        auto text = fmt::format("upgrade refused: HTTP {} {}", response.result_int(),
                                std::string_view(response.reason()));
        if (!response.body().empty()) text += "\n" + response.body();
        return text;
    }

    asio::awaitable<int> receive() {
        beast::flat_buffer buffer;
        for (;;) {
            // A read that finished just before the interrupt's cancel is not
            // cancelled, so a busy stream would go on without this check.
            if (interrupted_) co_return 0;
            // A read appends to the buffer, so without this a message would start with the
            // previous one. It also invalidates the last message's view, which must not be kept
            // past one round.
            buffer.clear();
            const auto [ec, size] = co_await ws_.async_read(buffer, nothrow);
            if (ec) co_return ended(ec);
            const std::string_view wire(static_cast<const char*>(buffer.data().data()), buffer.size());
            // The frame type decides, not --compress: text is taken as JSON and used in place,
            // binary is decompressed.
            auto message = ws_.got_text() ? Result<std::string_view>(wire) : decode(wire);
            if (!message) {
                say(message.error().message);
                co_return 1;
            }
            if (!print(*message)) co_return 1;
            // Takes both the size on the wire and the decoded text. The clock is read after
            // printing, so the latency includes the time spent on output.
            if (options_.stats) stats_.on_message(wire.size(), *message, wall_clock_us());
            // A limit of 0 stops the test before the increment. With --count 3 the third message
            // is printed and counted in the statistics before the stream ends.
            if (options_.count != 0 && ++received_ == options_.count) co_return 0;
        }
    }

    Result<std::string_view> decode(std::string_view frame) {
        // Built on the first binary message, so a plain text stream never loads the dictionary.
        // Later frames reuse the context and its buffer.
        if (!decompressor_) {
            auto created = Decompressor::create(event_dictionary());
            if (!created) return std::unexpected(created.error());
            decompressor_.emplace(std::move(*created));
        }
        return decompressor_->decompress(frame);
    }

    bool print(std::string_view message) {
        if (options_.quiet) return true;
        std::fwrite(message.data(), 1, message.size(), stdout);
        std::fputc('\n', stdout);
        // Flush when nothing more is waiting, so a pipe sees each burst at once.
        boost::system::error_code ignored;
        // On an error the call returns 0, which flushes too.
        if (beast::get_lowest_layer(ws_).socket().available(ignored) == 0) std::fflush(stdout);
        // The stream's error flag stays set, so this one check covers both writes and the flush,
        // whose own results are not looked at.
        if (std::ferror(stdout) != 0) {
            say("cannot write to standard output");
            return false;
        }
        return true;
    }

    int ended(const boost::system::error_code& ec) {
        // The server does not wait for our reply to its Close, so answering
        // it may fail; the Close itself still ends the stream normally.
        if (ec == websocket::error::closed || close_received_) {
            const auto& reason = ws_.reason();
            if (reason.code == websocket::close_code::none) {
                say("server closed the stream");
            } else {
                // Code 1001 with the reason "restart" prints as "(code 1001: restart)"; without a
                // reason, as "(code 1001)".
                say(fmt::format("server closed the stream (code {}{}{})", static_cast<unsigned>(reason.code),
                                reason.reason.empty() ? "" : ": ", std::string_view(reason.reason)));
            }
            return 0;
        }
        if (interrupted_) return 0;
        say(fmt::format("stream ended: {}", ec.message()));
        return 1;
    }

    asio::awaitable<void> report_stats() {
        auto last = Clock::now();
        for (;;) {
            stats_timer_.expires_after(std::chrono::seconds(1));
            const auto [ec] = co_await stats_timer_.async_wait(nothrow);
            if (ec) co_return;
            const auto now = Clock::now();
            // Uses the time really elapsed, since the timer may fire late: 50 messages over 1.25 s
            // are 40 a second, not 50.
            say(stats_.interval_line(std::chrono::duration<double>(now - last).count()));
            last = now;
        }
    }

    void finish() {
        // The last events may still be buffered, so they are written out before the summary is
        // printed.
        std::fflush(stdout);
        stats_timer_.cancel();
        if (options_.stats) {
            say(stats_.summary_line(std::chrono::duration<double>(Clock::now() - started_).count()));
        }
        // The server never reads from a subscriber, so a closing handshake
        // would only wait for a reply that does not come.
        boost::system::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    const Options& options_;
    Endpoint endpoint_;
    WebSocket ws_;
    asio::steady_timer stats_timer_;
    Stats stats_;
    std::optional<Decompressor> decompressor_;
    Clock::time_point started_ = Clock::now();
    std::uint64_t received_ = 0;
    bool interrupted_ = false;
    bool close_received_ = false;
};

void define_options(CLI::App& app, Options& o) {
    auto* url = app.add_option("url", o.url, "ws://host:port/subscribe?... (query options below are appended)");
    // Giving both a URL and --host or --port is a parse error rather than a silent choice between
    // them.
    app.add_option("--host", o.host, "Server host, when no URL is given")->capture_default_str()->excludes(url);
    app.add_option("--port", o.port, "Server port, when no URL is given")->capture_default_str()->excludes(url);
    app.add_option("--collections", o.collections, "Comma-separated collections (wantedCollections)");
    app.add_option("--dids", o.dids, "Comma-separated account identifiers (wantedDids)");
    app.add_option("--cursor", o.cursor, "Cursor to send (the server accepts and ignores it)");
    app.add_flag("--compress", o.compress, "Ask for zstd-compressed messages (compress=true)");
    app.add_flag("--require-hello", o.require_hello, "Send requireHello=true");
    app.add_option("--count,-n", o.count, "Stop after this many messages")->capture_default_str();
    app.add_flag("--stats", o.stats, "Print messages/s, bytes/s and latency on standard error every second");
    app.add_flag("--quiet,-q", o.quiet, "Do not print the events");
}

// Asio installs its signal handler without SA_RESTART, so Ctrl-C during a
// write to a full pipe would fail that write instead of letting it finish.
void restart_calls_interrupted_by(int signal_number) {
    struct sigaction action {};
    // Reads the handler now installed so that only the flag is added to it. This must therefore
    // run after the signal set has registered the signal.
    if (::sigaction(signal_number, nullptr, &action) != 0) return;
    action.sa_flags |= SA_RESTART;
    ::sigaction(signal_number, &action, nullptr);
}

int run(const Options& options) {
    auto endpoint = endpoint_for(options);
    if (!endpoint) {
        say(endpoint.error().message);
        return 2;
    }
    // One thread runs everything, so the signal handler, the receive loop and the statistics never
    // overlap and their shared fields need no locks.
    asio::io_context io(1);
    Subscriber subscriber(io, options, std::move(*endpoint));
    asio::signal_set signals(io, SIGINT, SIGTERM);
    restart_calls_interrupted_by(SIGINT);
    restart_calls_interrupted_by(SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) subscriber.interrupt();
    });
    int status = 1;
    asio::co_spawn(io, subscriber.run(), [&](const std::exception_ptr& failure, int result) {
        // The WebSocket layer may still hold a timer from a failed handshake.
        io.stop();
        // If the coroutine threw, the result is just a default 0, so the status is set to 1
        // further down.
        status = result;
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            say(e.what());
            status = 1;
        }
    });
    // The pending signal wait would keep this running for ever; it returns because the completion
    // handler stops the context.
    io.run();
    return status;
}

}  // namespace
}  // namespace tidewhirl::tail

int main(int argc, char** argv) {
    using namespace tidewhirl::tail;
    CLI::App app{"Subscribes to a tidewhirl server and prints one JSON event per line", "tidewhirl-tail"};
    app.set_version_flag("-V,--version", "tidewhirl-tail " TIDEWHIRL_VERSION);
    Options options;
    define_options(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version also arrive as exceptions; exit() prints their text and returns 0.
        // Real parse errors become 2, the same status as a bad URL, which keeps 1 for failures of
        // the stream.
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }
    return run(options);
}
