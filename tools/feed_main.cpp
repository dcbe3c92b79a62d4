// SPDX-License-Identifier: Apache-2.0
// tidewhirl-feed: stands in for the translator. Listens on a Unix socket and
// writes every connection a stream of length-prefixed event frames, from
// the sample generator or a JSON-lines file, at a chosen rate, with optional
// faults for tests and demos.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/error.hpp"
#include "tools/feed_source.hpp"

namespace tidewhirl::feed {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
// With as_tuple a co_await yields the error code as its first value and does not throw, so the
// callers below unpack it and must test it themselves.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// A write gathers up to this much when the rate allows.
constexpr std::size_t BATCH_BYTES = 256 * 1024;
// At rate 0 the schedule allows a practically unlimited number of frames, so this and BATCH_BYTES
// are what end a batch. Stop requests and the deadline are looked at between batches, so larger
// limits make both slower to take effect.
constexpr std::uint64_t BATCH_FRAMES = 4096;
// sun_path less the terminating NUL.
constexpr std::size_t MAX_SOCKET_NAME = 107;

// The command line writes straight into these fields through references, and main() fills in the
// three `*_set` flags after parsing. Feed keeps its own copy, which its sessions refer to.
struct Options {
    std::string socket_path = "/tmp/tidewhirl-translator.sock";
    // Group members may connect: a server running as a service user of the
    // socket's group needs that, others have no business on the socket.
    std::string socket_mode = "0660";
    std::string file;
    bool loop = false;
    std::uint64_t seed = 1;
    std::size_t pool = 65536;
    double rate = 1000;
    std::uint64_t burst = 1;
    // Counts events only: a malformed frame does not use one up. With a count of 4 and every 2nd
    // frame malformed, a connection gets 7 frames, 4 of them events.
    std::uint64_t count = 0;
    double duration = 0;
    bool stamp_time = false;
    bool hold = false;
    std::uint64_t max_connections = 0;
    // Faults; 0 leaves a fault off except where `*_set` says it was given.
    std::uint64_t malformed_every = 0;
    std::uint64_t oversized_after = 0;
    std::uint64_t cut_after = 0;
    std::uint64_t close_after = 0;
    // For these three faults 0 is a usable value, meaning before the first frame, so a separate
    // flag has to tell it from an option that was not given.
    bool oversized_set = false;
    bool cut_set = false;
    bool close_set = false;
};

void say(std::string_view text) { fmt::print(stderr, "tidewhirl-feed: {}\n", text); }

// A name in the abstract namespace is written "@name", or as the server's
// configuration writes it, with a leading NUL: "\0name" on a command line
// (which cannot carry a NUL byte) or "\u0000name" as in its TOML file.
constexpr std::string_view abstract_prefixes[] = {"@", "\\0", "\\u0000", "\\x00"};

std::size_t abstract_prefix_length(std::string_view path) {
    for (const std::string_view prefix : abstract_prefixes) {
        if (path.starts_with(prefix)) return prefix.size();
    }
    return 0;
}

bool is_abstract(std::string_view path) { return abstract_prefix_length(path) != 0; }

// The address to bind: the abstract forms become a leading NUL byte.
std::string socket_name(const std::string& path) {
    // The result holds a real NUL as its first byte, so it must be passed on with its length; as a
    // C string it would read as empty.
    if (const std::size_t prefix = abstract_prefix_length(path); prefix != 0) return '\0' + path.substr(prefix);
    return path;
}

// How to name this socket in the server's configuration file.
std::string config_line(const std::string& path) {
    const std::string name = socket_name(path);
    std::string text = "ipc_socket_path = \"";
    if (is_abstract(path)) text += "\\u0000";
    // The leading NUL is skipped here because its escape has already been written.
    for (const char c : is_abstract(path) ? std::string_view(name).substr(1) : std::string_view(name)) {
        // Quotes and backslashes would otherwise end or alter the quoted TOML string.
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return text + '"';
}

// Why a stream ended. Only `complete` lets --hold keep the connection open; the other endings
// close it at once.
enum class Ending { complete, close_after, cut, oversized, peer_gone, stopped };

// Frames are added once the write that carried them has finished, while bytes also include fault
// bytes and the part of a failed write that got out.
struct Counts {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
};

// One connection: writes its stream from the first event, then reports.
class Session {
public:
    // The timer takes its executor from socket_, not from the moved-from parameter, which works
    // because socket_ is declared, and so initialised, before timer_.
    Session(Local::socket socket, std::uint64_t id, const Options& options, EventSource& source)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), id_(id), options_(options), source_(source) {}

    // Runs once per session and needs the Session to stay alive until it finishes; begin_session()
    // sees to that by capturing the shared pointer in the completion handler.
    asio::awaitable<Counts> run() {
        const auto start = Clock::now();
        const Ending ending = co_await stream(start);
        // A session that was stopped has a closed socket already, so there is no peer left to wait
        // for.
        if (ending == Ending::complete && options_.hold && !stopped_) co_await await_peer_close();
        close();
        report(ending, Clock::now() - start);
        co_return counts_;
    }

    // The flag is set before anything is cancelled, so the coroutine finds it when it resumes.
    // Cancelling the timer ends a wait for the rate; closing the socket ends a pending read or
    // write.
    void stop() {
        stopped_ = true;
        timer_.cancel();
        close();
    }

private:
    asio::awaitable<Ending> stream(Clock::time_point start) {
        const Schedule schedule(options_.rate, options_.burst, start);
        // Without a duration the deadline is the largest time point, so the checks below need no
        // special case.
        const auto deadline = options_.duration > 0 ? start + std::chrono::duration_cast<Clock::duration>(
                                                                  std::chrono::duration<double>(options_.duration))
                                                    : Clock::time_point::max();
        std::string batch;
        // fill() tests the size before it adds a frame, so the last frame can pass BATCH_BYTES;
        // the extra 64 KiB takes up that overshoot without a reallocation.
        batch.reserve(BATCH_BYTES + 64 * 1024);
        for (;;) {
            if (stopped_) co_return Ending::stopped;
            const auto now = Clock::now();
            // Running out of time counts as a complete stream, so --hold still applies.
            if (now >= deadline) co_return Ending::complete;
            batch.clear();
            std::uint64_t frames = 0;
            // An ending due at this frame boundary does not wait for the rate.
            auto ending = at_boundary(batch, counts_.frames);
            const auto allowed = schedule.allowed(now);
            // Sleeps until the next frame is due or the deadline, whichever is first, then starts
            // over. The added microsecond makes up for due() rounding down, which could otherwise
            // wake the loop just before allowed() moves on.
            if (!ending && allowed <= counts_.frames) {
                timer_.expires_at(std::min(schedule.due(counts_.frames) + std::chrono::microseconds(1), deadline));
                // The result is not needed: after a cancelled wait the top of the loop sees
                // stopped_.
                co_await timer_.async_wait(nothrow);
                continue;
            }
            // The subtraction cannot wrap, since the branch above has dealt with allowed <=
            // counts_.frames.
            if (!ending) ending = fill(batch, std::min(allowed - counts_.frames, BATCH_FRAMES), frames);
            // An ending without bytes of its own, such as `complete`, can leave the batch empty.
            if (!batch.empty()) {
                const auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(batch), nothrow);
                // Added before the error check so that a partial write is still counted.
                counts_.bytes += written;
                if (ec) {
                    // stop() closes the socket under a pending write, so an error then does not
                    // mean that the peer left.
                    if (stopped_) co_return Ending::stopped;
                    detail_ = ec.message();
                    co_return Ending::peer_gone;
                }
                counts_.frames += frames;
            }
            // Checked after the write, so the frames before the ending and the bytes of a fault go
            // out first.
            if (ending) co_return *ending;
        }
    }

    // Adds up to `max_frames` frames to `batch`; returns how the stream
    // ends, if it does.
    std::optional<Ending> fill(std::string& batch, std::uint64_t max_frames, std::uint64_t& frames) {
        // One clock reading serves the whole batch, so the events of a batch carry the same time.
        const std::int64_t now_us = options_.stamp_time ? wall_clock_us() : 0;
        while (frames < max_frames && batch.size() < BATCH_BYTES) {
            const std::uint64_t number = counts_.frames + frames;  // frames before this one
            if (auto ending = at_boundary(batch, number)) return ending;
            // `number` counts from 0, hence the + 1. With malformed_every at 3, frames 2, 5 and 8
            // are malformed and take bodies 0, 1 and 2. events_ stays put, so no event is lost to
            // a fault.
            if (options_.malformed_every != 0 && (number + 1) % options_.malformed_every == 0) {
                append_frame(batch, malformed_body(number / options_.malformed_every));
            } else {
                // Not null, because at_boundary() has just looked up the same index. The pointer
                // is used up before the next lookup, which may grow the pool and move its bodies.
                const BodyTemplate* body = source_.at(events_);
                if (options_.stamp_time) {
                    append_stamped_frame(batch, *body, now_us);
                } else {
                    append_frame(batch, body->text);
                }
                ++events_;
            }
            ++frames;
        }
        return std::nullopt;
    }

    // What happens after `number` frames: a fault (whose bytes go into
    // `batch`), the end of the stream, or nothing.
    std::optional<Ending> at_boundary(std::string& batch, std::uint64_t number) {
        // The order settles ties: a clean close wins over an oversized length, that over a cut,
        // and each of them over the normal end at the same frame. Equality is enough because every
        // frame boundary is visited in turn. A stream that ends earlier never reaches its fault.
        if (options_.close_set && number == options_.close_after) return Ending::close_after;
        if (options_.oversized_set && number == options_.oversized_after) {
            append_length(batch, OVERSIZED_LENGTH);
            return Ending::oversized;
        }
        if (options_.cut_set && number == options_.cut_after) {
            // The next event is looked at but not consumed. Past the end of a file there is none,
            // and a malformed body is halved in its place.
            const BodyTemplate* next = source_.at(events_);
            append_half_frame(batch, next != nullptr ? std::string_view(next->text) : malformed_body(0));
            return Ending::cut;
        }
        if (options_.count != 0 && events_ == options_.count) return Ending::complete;
        if (source_.at(events_) == nullptr) return Ending::complete;
        return std::nullopt;
    }

    // The peer never writes; a read ends when it closes.
    asio::awaitable<void> await_peer_close() {
        // Whatever arrives is thrown away; end of file is reported as an error code too, and that
        // ends the loop.
        std::array<char, 512> scratch{};
        for (;;) {
            const auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), nothrow);
            if (ec) co_return;
        }
    }

    // Runs twice for a stopped session, from stop() and again from run(). The error_code overloads
    // keep the second round from throwing on a closed socket.
    void close() {
        boost::system::error_code ignored;
        socket_.shutdown(Local::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    void report(Ending ending, Clock::duration elapsed) const {
        const double seconds = std::chrono::duration<double>(elapsed).count();
        // Guards the division for a connection that ended within one clock tick.
        const double rate = seconds > 0 ? static_cast<double>(counts_.frames) / seconds : 0.0;
        say(fmt::format("connection {}: {} frames, {} bytes in {:.3f} s ({:.0f} frames/s); {}", id_, counts_.frames,
                        counts_.bytes, seconds, rate, describe(ending)));
    }

    std::string describe(Ending ending) const {
        switch (ending) {
            case Ending::complete: return "stream complete";
            case Ending::close_after: return fmt::format("closed after {} frames", options_.close_after);
            case Ending::cut: return "cut in the middle of a frame";
            case Ending::oversized: return fmt::format("wrote an oversized length ({})", OVERSIZED_LENGTH);
            case Ending::peer_gone: return "peer gone: " + detail_;
            case Ending::stopped: return "stopped";
        }
        return "ended";
    }

    Local::socket socket_;
    asio::steady_timer timer_;
    std::uint64_t id_;
    // Options and source belong to Feed and are shared by its sessions, so pool events made for
    // one connection are reused by the next. events_ is per session, which is why each stream
    // starts at the first event.
    const Options& options_;
    EventSource& source_;
    Counts counts_;
    std::uint64_t events_ = 0;
    bool stopped_ = false;
    std::string detail_;
};

// Refuses a path that names something other than a stale socket, and
// removes a stale one so that bind can take its place.
Result<void> clear_stale_socket(const std::string& path) {
    // lstat looks at the name itself, so a symbolic link is refused even if it points to a socket.
    // If the lookup fails, usually because nothing is there, bind is left to report any real
    // problem.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {};
    if (!S_ISSOCK(info.st_mode)) return make_error(fmt::format("{} exists and is not a socket", path));
    asio::io_context probe_io;
    Local::socket probe(probe_io);
    boost::system::error_code ec;
    // Connecting is blocking here and needs no running loop. Success proves that a live listener
    // owns the path, which must then be left alone.
    probe.connect(Local::endpoint(path), ec);
    if (!ec) return make_error(fmt::format("{} is in use by another listener", path));
    ::unlink(path.c_str());
    return {};
}

std::string bind_failure(const std::string& path, const boost::system::error_code& ec) {
    if (ec == boost::system::errc::no_such_file_or_directory) {
        // Names the missing directory: "/run/tw/x.sock" gives "/run/tw", and "/x.sock" gives "/".
        const auto slash = path.rfind('/');
        const std::string directory = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
        return fmt::format("cannot bind {}: the directory {} does not exist", path, directory);
    }
    return fmt::format("cannot bind {}: {}", path, ec.message());
}

// `mode` is checked by the command line: octal digits up to 0777.
Result<void> set_socket_mode(const std::string& path, const std::string& mode) {
    // Base 8 makes "0660" the value 432. The earlier check on the text means stoul cannot throw
    // here.
    const auto bits = static_cast<mode_t>(std::stoul(mode, nullptr, 8));
    // chmod sets exactly these bits, whatever the process umask did to the file at bind.
    if (::chmod(path.c_str(), bits) != 0)
        return make_error(fmt::format("cannot set mode {} on {}: {}", mode, path, std::strerror(errno)));
    return {};
}

// The listener: one session per connection, until a signal or the last
// allowed connection has ended.
class Feed {
public:
    Feed(asio::io_context& io, Options options, EventSource source)
        : io_(io), options_(std::move(options)), source_(std::move(source)), acceptor_(io),
          signals_(io, SIGINT, SIGTERM) {}

    // The file is removed only if this object's bind created it, so a listen() that failed because
    // another listener holds the path leaves that socket in place.
    ~Feed() {
        if (created_file_) ::unlink(options_.socket_path.c_str());
    }

    // Sessions and handlers hold references into this object, and a copy would unlink the same
    // file a second time.
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // Must succeed before start(). The mode is set between bind and listen, so no client can
    // connect while the file still has its default permissions.
    Result<void> listen() {
        const std::string name = socket_name(options_.socket_path);
        // The size includes the leading NUL of an abstract name, so "@" may be followed by at most
        // 106 bytes.
        if (name.empty() || name.size() > MAX_SOCKET_NAME) {
            return make_error(fmt::format("socket path must be 1 to {} bytes long", MAX_SOCKET_NAME));
        }
        if (!is_abstract(options_.socket_path)) {
            if (auto cleared = clear_stale_socket(options_.socket_path); !cleared) return cleared;
        }
        boost::system::error_code ec;
        const Local::endpoint endpoint(name);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (ec) return make_error(bind_failure(options_.socket_path, ec));
        // Recorded straight after bind so that the destructor also cleans up when setting the mode
        // or listening fails.
        created_file_ = !is_abstract(options_.socket_path);
        if (created_file_) {
            if (auto moded = set_socket_mode(options_.socket_path, options_.socket_mode); !moded) return moded;
        }
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return make_error(fmt::format("cannot listen on {}: {}", options_.socket_path, ec.message()));
        return {};
    }

    // Only queues work; nothing is accepted until the caller runs the io_context.
    void start() {
        say(fmt::format("listening on {} (server configuration: {})", options_.socket_path,
                        config_line(options_.socket_path)));
        signals_.async_wait([this](const boost::system::error_code& ec, int) {
            // An error here means finish_if_idle() cancelled the watch, and then there is nothing
            // left to shut down.
            if (!ec) shutdown();
        });
        asio::co_spawn(io_, accept_loop(), [](const std::exception_ptr& failure) { report_failure(failure); });
    }

    void report_totals() const {
        say(fmt::format("total: {} connections, {} frames, {} bytes", accepted_, total_.frames, total_.bytes));
    }

private:
    asio::awaitable<void> accept_loop() {
        while (acceptor_.is_open()) {
            auto [ec, socket] = co_await acceptor_.async_accept(nothrow);
            if (ec) {
                // Closing the acceptor makes the pending accept fail, and that is the normal way
                // out of the loop.
                if (!acceptor_.is_open()) break;
                say(fmt::format("accept failed: {}", ec.message()));
                // Running out of descriptors is usually passing; do not spin.
                asio::steady_timer pause(io_, std::chrono::milliseconds(100));
                co_await pause.async_wait(nothrow);
                continue;
            }
            begin_session(std::move(socket));
            // Closing the acceptor stops new connections while running sessions carry on to their
            // own end.
            if (options_.max_connections != 0 && accepted_ == options_.max_connections) {
                boost::system::error_code ignored;
                acceptor_.close(ignored);
            }
        }
        // Covers the case where the last session ended before accepting did; otherwise the last
        // session's completion handler makes this call.
        finish_if_idle();
    }

    void begin_session(Local::socket socket) {
        const std::uint64_t id = ++accepted_;
        // Entered in the map before it is spawned so that shutdown() can reach it. The handler's
        // copy of the pointer keeps the object alive while run() is suspended.
        auto session = std::make_shared<Session>(std::move(socket), id, options_, source_);
        sessions_.emplace(id, session);
        asio::co_spawn(io_, session->run(), [this, id, session](const std::exception_ptr& failure, Counts counts) {
            // After an exception the counts arrive as zeros, so adding them is harmless.
            report_failure(failure);
            total_.frames += counts.frames;
            total_.bytes += counts.bytes;
            // Must come before finish_if_idle(), which waits for the map to be empty.
            sessions_.erase(id);
            finish_if_idle();
        });
    }

    void shutdown() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        // stop() does not touch the map: sessions leave it later, in their completion handlers, so
        // this iteration stays valid.
        for (auto& [id, session] : sessions_) session->stop();
    }

    // With nothing left to accept or serve, the signal watch is all that
    // keeps the loop alive.
    void finish_if_idle() {
        if (!acceptor_.is_open() && sessions_.empty()) signals_.cancel();
    }

    static void report_failure(const std::exception_ptr& failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            say(fmt::format("connection failed: {}", e.what()));
        }
    }

    asio::io_context& io_;
    Options options_;
    EventSource source_;
    Local::acceptor acceptor_;
    asio::signal_set signals_;
    // Declared after the options and the source, so sessions still held here are destroyed before
    // what they refer to.
    std::map<std::uint64_t, std::shared_ptr<Session>> sessions_;
    std::uint64_t accepted_ = 0;
    Counts total_;
    bool created_file_ = false;
};

// A number of 0 or more, with a message shorter than CLI11's range check.
std::string non_negative(std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text has to be used up, so "5x" is refused. An empty result tells CLI11 that the
    // value is valid.
    if (text.empty() || end != text.c_str() + text.size()) return "not a number: " + text;
    // Written as a negated comparison so that NaN is refused as well.
    if (!(value >= 0)) return "must be 0 or more: " + text;
    return {};
}

std::string octal_mode(std::string& text) {
    // Limiting the length first keeps stoul below from overflowing or throwing. "1777" passes this
    // test but is above 0777 and is refused next.
    const bool octal = !text.empty() && text.size() <= 4 &&
                       std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '7'; });
    if (!octal || std::stoul(text, nullptr, 8) > 0777) return "must be an octal mode from 0 to 0777: " + text;
    return {};
}

// The options keep references to `o`, so it must outlive parsing.
void define_options(CLI::App& app, Options& o) {
    const CLI::Validator zero_or_more(non_negative, "NON-NEGATIVE");
    app.add_option("--socket,-s", o.socket_path,
                   "Unix socket path to listen on; @name, \\0name or \\u0000name for the abstract namespace")
        ->capture_default_str();
    app.add_option("--socket-mode", o.socket_mode,
                   "Permissions of the socket file, in octal; the default lets the file's group connect")
        ->capture_default_str()
        ->check(CLI::Validator(octal_mode, "OCTAL"));
    // Kept in a variable because --loop needs this option and --seed and --pool exclude it.
    auto* file = app.add_option("--file,-f", o.file, "JSON-lines file of event bodies, one per line")
                     ->check(CLI::ExistingFile);
    app.add_flag("--loop", o.loop, "Repeat the file's lines without end")->needs(file);
    app.add_option("--seed", o.seed, "Seed of the sample generator")->capture_default_str()->excludes(file);
    app.add_option("--pool", o.pool, "Generated events kept and repeated in turn")
        ->capture_default_str()
        ->check(CLI::PositiveNumber)
        ->excludes(file);
    app.add_option("--rate,-r", o.rate, "Events per second, 0 for as fast as possible")
        ->capture_default_str()
        ->check(zero_or_more);
    app.add_option("--burst", o.burst, "Write events in bursts of this many, at the same average rate")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--count,-n", o.count, "Events per connection (malformed frames come on top), 0 for no limit")
        ->capture_default_str();
    app.add_option("--duration", o.duration, "Seconds per connection, 0 for no limit")
        ->capture_default_str()
        ->check(zero_or_more);
    app.add_flag("--stamp-time", o.stamp_time,
                 "Set each event's time_us to the time it is written (file lines that are events are re-encoded)");
    app.add_flag("--hold", o.hold, "Keep a connection open after its stream ends, until the peer closes");
    app.add_option("--max-connections", o.max_connections, "Exit after serving this many connections")
        ->capture_default_str();
    const std::string faults = "Fault injection";
    app.add_option("--malformed-every", o.malformed_every, "Every Nth frame's body is not a valid event")
        ->group(faults)
        ->check(CLI::PositiveNumber);
    app.add_option("--oversized-after", o.oversized_after,
                   "After N frames write a length of 4194305 and nothing else, then close")
        ->group(faults);
    app.add_option("--cut-after", o.cut_after, "After N frames write half a frame, then close")->group(faults);
    app.add_option("--close-after", o.close_after, "Close cleanly after N frames")->group(faults);
}

int run(const Options& options) {
    // The source is loaded before the socket is bound, so an unreadable file fails without leaving
    // a socket behind. Lines are re-encoded only if they will be stamped.
    auto source = options.file.empty() ? Result<EventSource>(EventSource::samples(options.seed, options.pool))
                                       : EventSource::from_file(options.file, options.loop, options.stamp_time);
    if (!source) {
        say(source.error().message);
        return 1;
    }
    // A write to a peer that has gone then fails with an error that stream() can report, and does
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Sessions share the source and the totals without locks, which relies on this one thread
    // running the loop.
    asio::io_context io(1);
    Feed feed(io, options, std::move(*source));
    if (auto listening = feed.listen(); !listening) {
        say(listening.error().message);
        return 1;
    }
    feed.start();
    // Returns once the acceptor is closed, the sessions have ended and the signal watch is
    // cancelled.
    io.run();
    feed.report_totals();
    return 0;
}

}  // namespace
}  // namespace tidewhirl::feed

// Exit status: 0 for a normal end, help or version, 1 if the source or socket fails, 2 for a bad
// command line.
int main(int argc, char** argv) {
    using namespace tidewhirl::feed;
    CLI::App app{"Translator simulator: serves length-prefixed JSON event frames on a Unix socket", "tidewhirl-feed"};
    app.set_version_flag("-V,--version", "tidewhirl-feed " TIDEWHIRL_VERSION);
    Options options;
    define_options(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions too, with status 0.
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }
    // Asks whether the option was given at all, so that --cut-after 0 differs from leaving it out.
    options.oversized_set = app.count("--oversized-after") != 0;
    options.cut_set = app.count("--cut-after") != 0;
    options.close_set = app.count("--close-after") != 0;
    return run(options);
}
