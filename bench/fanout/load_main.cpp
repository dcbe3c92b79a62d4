// SPDX-License-Identifier: Apache-2.0
// fanout-load: opens many WebSocket subscriptions to one server and counts
// what arrives. Each message's latency is the receive time minus the
// event's `time_us` (stamped by the translator simulator at send time on
// the real-time clock). Text messages are all timed; binary (zstd)
// messages are decompressed and timed one in `--zstd-sample`, so that the
// client spends its CPU on receiving, not on decompression.
//
// Timing: by default a warm-up and a measurement of fixed length, counted
// from the moment every connection has been answered. With --signals the
// measurement starts at SIGUSR1 and ends at SIGUSR2 (or SIGINT/SIGTERM),
// so that a driver can align it with its own samples.
//
// Connections open `--in-flight` at a time; 0 opens them all at once, as a
// crowd of clients reconnecting together would. From the start, the client
// notes when the last 101 came and when each connection had its first
// message (whatever the phase), so that a driver can tell how long a storm
// of connections takes to be served.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "bench/fanout/wire.hpp"
#include "core/error.hpp"

namespace tidewhirl::fanout {
namespace {

// Filled by the command line and then by read_queries_file(). The workers keep a reference to it,
// so it must stay unchanged and alive while they run.
struct Options {
    std::string host = "127.0.0.1";
    std::string port = "8080";
    std::string path = "/subscribe";
    std::vector<std::string> queries;
    std::string queries_file;
    std::uint32_t connections = 100;
    unsigned threads = 1;
    unsigned max_in_flight = 256;
    double warmup = 2;
    double duration = 10;
    double connect_timeout = 60;
    bool signals = false;
    bool json = false;
    std::string dictionary;
    std::uint32_t zstd_sample = 16;
};

// The most one recv takes. A worker's buffer holds MAX_CARRY more than this, so a carried partial
// frame and a full read fit together.
constexpr std::size_t READ_BYTES = 256 * 1024;
// A partial frame up to this size waits for the rest; a larger one is
// counted without being timed.
constexpr std::size_t MAX_CARRY = 64 * 1024;
// Bounds an HTTP answer that does not come to an end. The check follows an append of up to 4,096
// bytes, so the stored answer can reach 20,480 bytes, which still fits in the worker's buffer.
constexpr std::size_t MAX_ANSWER = 16 * 1024;

// Written by the main thread and polled by the workers. It moves forward only, but an early SIGINT
// or SIGTERM can take it from connecting straight to done.
enum class Phase : int { connecting, warming, measuring, done };

// This has to be the real-time clock, not a monotonic one, because the result is compared with a
// time stamped by another process. Nanoseconds are cut down to whole microseconds.
std::int64_t realtime_us() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// User plus system time of the whole process, all threads included. run() takes the difference of
// two readings to get the cost of the window.
double cpu_seconds() noexcept {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The dictionary digested once; each worker has its own context.
class Decompressor {
public:
    static Result<std::shared_ptr<const ZSTD_DDict>> load_dictionary(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return make_error(fmt::format("cannot open dictionary {}", path));
        // Stream-buffer iterators copy the raw bytes, whereas formatted extraction would skip
        // whitespace. ZSTD_createDDict makes its own copy, so this string may go when the function
        // returns.
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ZSTD_DDict* dict = ZSTD_createDDict(bytes.data(), bytes.size());
        if (dict == nullptr) return make_error(fmt::format("{} is not a zstd dictionary", path));
        // The digested dictionary is read-only in use, so all workers can share it; the last owner
        // frees it. The cast is there because ZSTD_freeDDict takes a non-const pointer.
        return std::shared_ptr<const ZSTD_DDict>(
            dict, [](const ZSTD_DDict* d) { ZSTD_freeDDict(const_cast<ZSTD_DDict*>(d)); });
    }

    explicit Decompressor(std::shared_ptr<const ZSTD_DDict> dict) : dict_(std::move(dict)), ctx_(ZSTD_createDCtx()) {
        // One output buffer of 1 MiB serves every call. A frame that expands beyond it makes zstd
        // return an error and is reported as not decoded.
        out_.resize(1 << 20);
    }
    ~Decompressor() { ZSTD_freeDCtx(ctx_); }
    // The class owns a raw context pointer, and a copy would free it a second time.
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    // The decompressed text, or nothing when the frame does not decode.
    std::optional<std::string_view> decompress(std::string_view frame) {
        // Without a dictionary the frame is decoded plainly. The returned view points into out_
        // and is overwritten by the next call, so it must be used before then.
        const std::size_t n = dict_ ? ZSTD_decompress_usingDDict(ctx_, out_.data(), out_.size(), frame.data(),
                                                                 frame.size(), dict_.get())
                                    : ZSTD_decompressDCtx(ctx_, out_.data(), out_.size(), frame.data(), frame.size());
        if (ZSTD_isError(n)) return std::nullopt;
        return std::string_view(out_.data(), n);
    }

private:
    std::shared_ptr<const ZSTD_DDict> dict_;
    ZSTD_DCtx* ctx_;
    std::string out_;
};

// What one worker saw; measurement-window figures and whole-run events.
struct Stats {
    // Window.
    std::uint64_t messages = 0;
    // Each message counted in the window adds to exactly one of text and binary, so the two sum to
    // messages.
    std::uint64_t text = 0;
    std::uint64_t binary = 0;
    // Bytes from reads after the handshake, with frame headers and control frames. payload_bytes
    // covers text and binary messages only, and takes an oversized one at its declared size.
    std::uint64_t wire_bytes = 0;
    std::uint64_t payload_bytes = 0;
    // Also takes the binary messages that sampling passes over. A message counted in undecodable
    // is counted here as well.
    std::uint64_t untimed = 0;  // no time_us, oversized, or not decompressed
    std::uint64_t undecodable = 0;
    LatencyHistogram plain;
    LatencyHistogram compressed;
    // Whole run.
    std::uint64_t connected = 0;
    std::uint64_t connect_errors = 0;
    // Of the connect errors: refused, reset (or ended) before the answer,
    // and timed out; the rest are other errors.
    std::uint64_t connect_refused = 0;
    std::uint64_t connect_reset = 0;
    std::uint64_t connect_timed_out = 0;
    // Seconds from the start to the last 101 and to the last first message
    // of a connection, and how many connections had a message at all.
    double last_answer_s = 0;
    double last_first_message_s = 0;
    std::uint64_t with_message = 0;
    // These are separate from connect_errors. Status 0 stands for an answer that outgrew
    // MAX_ANSWER before it was complete, and 101 for an upgrade whose accept key was wrong.
    std::map<int, std::uint64_t> refused;  // status -> count
    std::uint64_t closes = 0;              // server Close frames
    std::uint64_t eof = 0;                 // end of stream without a Close frame
    std::uint64_t read_errors = 0;
    std::uint64_t protocol_errors = 0;
    // Pongs are counted here too.
    std::uint64_t pings = 0;
    std::uint64_t window_closes = 0;  // connections ended while measuring
    std::uint64_t alive = 0;
    // Starts at the largest value so that the first std::min replaces it. It stays there when no
    // connection is alive at the end, and report() then prints 0.
    std::uint64_t per_conn_min = UINT64_MAX;
    std::uint64_t per_conn_max = 0;

    // Counts add up, the two "last" times take the later one, and the per-connection figures take
    // the extremes. A new field must be added here too, or it stays at its initial value in the
    // total.
    void merge(const Stats& o) {
        messages += o.messages;
        text += o.text;
        binary += o.binary;
        wire_bytes += o.wire_bytes;
        payload_bytes += o.payload_bytes;
        untimed += o.untimed;
        undecodable += o.undecodable;
        plain.merge(o.plain);
        compressed.merge(o.compressed);
        connected += o.connected;
        connect_errors += o.connect_errors;
        connect_refused += o.connect_refused;
        connect_reset += o.connect_reset;
        connect_timed_out += o.connect_timed_out;
        last_answer_s = std::max(last_answer_s, o.last_answer_s);
        last_first_message_s = std::max(last_first_message_s, o.last_first_message_s);
        with_message += o.with_message;
        for (const auto& [status, n] : o.refused) refused[status] += n;
        closes += o.closes;
        eof += o.eof;
        read_errors += o.read_errors;
        protocol_errors += o.protocol_errors;
        pings += o.pings;
        window_closes += o.window_closes;
        alive += o.alive;
        per_conn_min = std::min(per_conn_min, o.per_conn_min);
        per_conn_max = std::max(per_conn_max, o.per_conn_max);
    }
};

// The only state that the main thread and the workers use at the same time. Relaxed access is
// enough, because neither atomic announces other data: the workers' Stats are read after the
// threads have been joined.
struct Shared {
    std::atomic<Phase> phase{Phase::connecting};
    std::atomic<std::uint32_t> settled{0};  // answered, refused or failed
    // run() sets this again just before it starts the threads. It does not change afterwards, so
    // workers read it without synchronisation.
    std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();

    double since_begin() const noexcept {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
};

// A connection moves from left to right and may drop to closed from any earlier state. A closed
// one is not opened again.
enum class ConnState : std::uint8_t { idle, connecting, handshaking, streaming, closed };

struct Conn {
    Fd fd;
    ConnState state = ConnState::idle;
    std::string carry;         // HTTP answer so far, or a partial frame
    std::uint64_t skip = 0;    // bytes of an oversized frame still to discard
    std::uint64_t window = 0;  // messages in the measurement window
    bool had_message = false;  // in any phase
    std::string target;
};

// One thread's share of the connections with its own epoll set. Apart from Shared, its state
// belongs to the thread in run(), so it needs no locks. Call init() before run(), and stats() once
// that thread has been joined.
class Worker {
public:
    Worker(const Options& options, const addrinfo& address, std::vector<std::string> targets, Shared& shared,
           std::shared_ptr<const ZSTD_DDict> dict)
        : options_(options), address_(address), shared_(shared), decompressor_(std::move(dict)) {
        // The size is fixed here for good: epoll entries carry an index into this vector, and
        // on_connected() works out the index from an element's address.
        conns_.resize(targets.size());
        for (std::size_t i = 0; i < targets.size(); ++i) conns_[i].target = std::move(targets[i]);
        buffer_.resize(MAX_CARRY + READ_BYTES);
        // The limit is divided among the threads: 256 over 4 gives 64 each. The floor of 1 lets
        // every worker make progress, so a limit of 2 over 4 threads still allows 4 handshakes in
        // all. Zero lifts the limit.
        max_in_flight_ = options.max_in_flight == 0
                             ? std::numeric_limits<std::size_t>::max()
                             : std::max<std::size_t>(1, options.max_in_flight / std::max(1u, options.threads));
    }

    Result<void> init() {
        epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_) return make_error(fmt::format("epoll_create1: {}", std::strerror(errno)));
        return {};
    }

    // Each turn first refills the free handshake slots and then serves whatever is ready, so new
    // connections open as earlier ones are answered.
    void run() {
        std::vector<epoll_event> events(1024);
        while (shared_.phase.load(std::memory_order_relaxed) != Phase::done) {
            start_connections();
            // The 50 ms limit lets an idle worker notice the done phase. An interrupted wait
            // returns -1, and the loop below then does nothing.
            const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 50);
            // The phase is read once per batch, after the wait, so every event of the batch is
            // counted under the same answer.
            const bool measuring = shared_.phase.load(std::memory_order_relaxed) == Phase::measuring;
            for (int i = 0; i < n; ++i) handle(conns_[events[i].data.u32], events[i].events, measuring);
        }
        finish();
    }

    const Stats& stats() const noexcept { return stats_; }

private:
    void start_connections() {
        while (in_flight_ < max_in_flight_ && next_ < conns_.size()) {
            Conn& conn = conns_[next_];
            const auto index = static_cast<std::uint32_t>(next_++);
            // open() leaves the descriptor in place on failure, so errno is still that of the call
            // that failed when it is passed on here.
            if (!open(conn, index)) settle_failed(conn, errno);
        }
    }

    bool open(Conn& conn, std::uint32_t index) {
        conn.fd = Fd(::socket(address_.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!conn.fd) return false;
        const int rc = ::connect(conn.fd.get(), address_.ai_addr, address_.ai_addrlen);
        // A non-blocking connect normally reports EINPROGRESS. An immediate success takes the same
        // path, as the socket then shows up as writable at once.
        if (rc != 0 && errno != EINPROGRESS) return false;
        epoll_event ev{};
        // Writability signals the end of the connection attempt, whether it succeeded or failed;
        // on_connected() finds out which.
        ev.events = EPOLLOUT;
        ev.data.u32 = index;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, conn.fd.get(), &ev) != 0) return false;
        conn.state = ConnState::connecting;
        // The slot is taken only after everything has succeeded, so a failed open() has none to
        // give back.
        ++in_flight_;
        return true;
    }

    // Other errors raise only the total. This leaves in_flight_ alone: a connection that already
    // holds a slot must come through fail_handshake(), which releases it first.
    void settle_failed(Conn& conn, int error = 0) {
        ++stats_.connect_errors;
        if (error == ECONNREFUSED) ++stats_.connect_refused;
        if (error == ECONNRESET || error == EPIPE) ++stats_.connect_reset;
        if (error == ETIMEDOUT) ++stats_.connect_timed_out;
        close(conn);
        shared_.settled.fetch_add(1, std::memory_order_relaxed);
    }

    void close(Conn& conn) {
        conn.fd.reset();  // also leaves the epoll set
        conn.state = ConnState::closed;
        // clear() alone would keep the memory, which adds up over many connections.
        conn.carry.clear();
        conn.carry.shrink_to_fit();
    }

    // A connection enters the epoll set as connecting and leaves it when closed, so the idle and
    // closed cases have nothing to do.
    void handle(Conn& conn, std::uint32_t events, bool measuring) {
        switch (conn.state) {
            case ConnState::connecting: return on_connected(conn, events);
            case ConnState::handshaking: return on_answer(conn, measuring);
            case ConnState::streaming: return on_readable(conn, measuring);
            case ConnState::idle:
            case ConnState::closed: return;
        }
    }

    void on_connected(Conn& conn, std::uint32_t events) {
        int error = 0;
        // SO_ERROR holds the result of the non-blocking connect, and reading it clears it. The
        // value tells settle_failed() which kind of error to count.
        socklen_t len = sizeof(error);
        ::getsockopt(conn.fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0 || (events & EPOLLERR) != 0) return fail_handshake(conn, false, 0, error);
        const std::string request = upgrade_request(fmt::format("{}:{}", options_.host, options_.port), conn.target);
        // The short request is expected to go out in one call on a fresh socket, so a partial send
        // counts as a failure. MSG_NOSIGNAL turns a broken connection into an error code instead
        // of a signal.
        if (::send(conn.fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return fail_handshake(conn, false, 0, errno);
        epoll_event ev{};
        // Write interest is dropped because a connected socket is nearly always writable, and
        // epoll would keep waking the loop for it. The modification replaces the whole entry, so
        // the index has to be set again.
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<std::uint32_t>(&conn - conns_.data());
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, conn.fd.get(), &ev);
        conn.state = ConnState::handshaking;
    }

    // Ends a handshake that holds a slot. `refused` means that the server did send something,
    // which is filed by status; otherwise the error goes to settle_failed(). Either way the
    // connection is added to `settled` once, which run() waits for.
    void fail_handshake(Conn& conn, bool refused, int status = 0, int error = 0) {
        --in_flight_;
        if (refused) {
            ++stats_.refused[status];
            close(conn);
            shared_.settled.fetch_add(1, std::memory_order_relaxed);
        } else {
            settle_failed(conn, error);
        }
    }

    void on_answer(Conn& conn, bool measuring) {
        char chunk[4096];
        const ssize_t n = ::recv(conn.fd.get(), chunk, sizeof(chunk), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The server ending the connection before its answer counts as a reset.
        if (n <= 0) return fail_handshake(conn, false, 0, n == 0 ? ECONNRESET : errno);
        conn.carry.append(chunk, static_cast<std::size_t>(n));
        const auto answer = parse_upgrade_answer(conn.carry);
        if (!answer) {
            // An incomplete answer waits for the next read until it outgrows the limit.
            if (conn.carry.size() > MAX_ANSWER) fail_handshake(conn, true, 0);
            return;
        }
        // Status 101 alone is not enough: the accept key must also match the request.
        if (answer->status != 101 || !answer->accept_ok) return fail_handshake(conn, true, answer->status);
        --in_flight_;
        ++stats_.connected;
        stats_.last_answer_s = std::max(stats_.last_answer_s, shared_.since_begin());
        shared_.settled.fetch_add(1, std::memory_order_relaxed);
        conn.state = ConnState::streaming;
        // Drops the HTTP header, leaving whatever frame bytes arrived behind it.
        conn.carry.erase(0, answer->header_bytes);
        // Frames that came with the answer are taken now, not at the next
        // read: a narrow subscriber's next message may be seconds away, and
        // they would be counted that much late.
        if (!conn.carry.empty()) {
            const std::size_t carried = conn.carry.size();
            // The bytes are copied out first because take_frames() writes conn.carry, and may
            // clear it, while still reading from its input.
            std::memcpy(buffer_.data(), conn.carry.data(), carried);
            take_frames(conn, std::string_view(buffer_.data(), carried), realtime_us(), measuring);
        }
        // The handshake is over, so the room that its answer took is given back.
        conn.carry.shrink_to_fit();
    }

    // One read: the carried partial frame is put in front of the new bytes
    // so that every complete frame is parsed in place.
    void on_readable(Conn& conn, bool measuring) {
        const std::size_t carried = conn.carry.size();
        std::memcpy(buffer_.data(), conn.carry.data(), carried);
        // One read per event keeps a busy connection from starving the others. The epoll set is
        // level-triggered, so bytes left in the socket are reported again on the next turn.
        const ssize_t n = ::recv(conn.fd.get(), buffer_.data() + carried, READ_BYTES, 0);
        // Nothing is lost on this return: conn.carry was copied into the buffer, not moved.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            if (n == 0) {
                ++stats_.eof;
            } else {
                ++stats_.read_errors;
            }
            return end_stream(conn, measuring);
        }
        // Carried bytes belong to an earlier read, so only the new ones are added.
        if (measuring) stats_.wire_bytes += static_cast<std::uint64_t>(n);
        // All frames of one read share a single receive time, taken before any of them is parsed.
        take_frames(conn, std::string_view(buffer_.data(), carried + static_cast<std::size_t>(n)), realtime_us(),
                    measuring);
    }

    // Counts the complete frames of `data` (in buffer_), received at `now`,
    // and carries the rest over to the next read.
    void take_frames(Conn& conn, std::string_view data, std::int64_t now, bool measuring) {
        // Uses up what is left of an oversized frame. With 100,000 bytes to skip and 65,536
        // received, everything is dropped and 34,464 remain for later reads.
        if (conn.skip > 0) {
            const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(conn.skip, data.size()));
            data.remove_prefix(skipped);
            conn.skip -= skipped;
        }
        for (;;) {
            const auto header = parse_frame_header(data);
            if (!header) break;
            // WebSocket servers must not mask their frames. Fragmented messages are legal in the
            // protocol, but this client does not reassemble them and ends the connection.
            if (header->masked || !header->fin) {
                ++stats_.protocol_errors;
                return end_stream(conn, measuring);
            }
            if (header->frame_size() > data.size()) {
                // This is reached only for an incomplete frame, so a large one that arrived whole
                // is timed like any other. The break leaves less than MAX_CARRY bytes to carry,
                // which is what keeps the next read within the buffer.
                if (header->frame_size() <= MAX_CARRY) break;
                // Too large to hold: counted now, its bytes discarded as they come.
                count_message(conn, header->opcode, {}, header->payload_size, now, measuring);
                // For a 200,000-byte frame of which 50,000 are here, 150,000 are left to discard.
                // The empty payload passed above makes count_message() record it as untimed.
                conn.skip = header->frame_size() - data.size();
                data = {};
                break;
            }
            // The payload is a view into buffer_ and holds until the next read.
            const std::string_view payload = data.substr(header->header_size, header->payload_size);
            data.remove_prefix(header->frame_size());
            if (header->opcode == 0x8) {
                ++stats_.closes;
                // Whatever follows the Close frame in the buffer is dropped.
                return end_stream(conn, measuring);
            }
            if (!count_message(conn, header->opcode, payload, header->payload_size, now, measuring))
                return end_stream(conn, measuring);
        }
        // The rest lies in buffer_ and not in conn.carry, so the assignment does not overlap. When
        // nothing is left, this empties the carry.
        conn.carry.assign(data.data(), data.size());
    }

    // False on a frame a server must not send.
    bool count_message(Conn& conn, std::uint8_t opcode, std::string_view payload, std::uint64_t size, std::int64_t now,
                       bool measuring) {
        // Control frames are tallied in every phase and are not messages: they touch neither the
        // first-message time nor the window counts.
        if (opcode == 0x9 || opcode == 0xA) {
            ++stats_.pings;
            return true;
        }
        // Text and binary are the kinds left. A continuation frame ends up here too, as there is
        // no fragmented message for it to continue.
        if (opcode != 0x1 && opcode != 0x2) {
            ++stats_.protocol_errors;
            return false;
        }
        if (!conn.had_message) {
            conn.had_message = true;
            ++stats_.with_message;
            stats_.last_first_message_s = std::max(stats_.last_first_message_s, shared_.since_begin());
        }
        // Everything below belongs to the window, so warm-up traffic leaves only the first-message
        // marks behind.
        if (!measuring) return true;
        ++stats_.messages;
        ++conn.window;
        stats_.payload_bytes += size;
        if (opcode == 0x1) {
            ++stats_.text;
            // An empty payload is either an empty message or an oversized one whose bytes were not
            // kept.
            const auto time_us = payload.empty() ? std::nullopt : find_time_us(payload);
            if (time_us) {
                stats_.plain.record(now - *time_us);
            } else {
                ++stats_.untimed;
            }
            return true;
        }
        ++stats_.binary;
        // The counter runs over all connections of this worker and is not advanced by empty
        // payloads. With a sample of 16, messages 0, 16, 32 and so on are decompressed; the option
        // check rules out a zero divisor.
        if (payload.empty() || binary_seen_++ % options_.zstd_sample != 0) {
            ++stats_.untimed;
            return true;
        }
        // `now` was taken at the read, so the time spent decompressing this message is not part of
        // its latency.
        const auto text = decompressor_.decompress(payload);
        const auto time_us = text ? find_time_us(*text) : std::nullopt;
        if (!text) ++stats_.undecodable;
        if (time_us) {
            stats_.compressed.record(now - *time_us);
        } else {
            ++stats_.untimed;
        }
        return true;
    }

    // The connection was settled when its answer came and its slot was released then, so neither
    // counter changes here.
    void end_stream(Conn& conn, bool measuring) {
        if (measuring) ++stats_.window_closes;
        close(conn);
    }

    // Only connections still streaming enter the per-connection figures, so one that was cut off
    // early does not pull the minimum down.
    void finish() {
        for (Conn& conn : conns_) {
            if (conn.state != ConnState::streaming) continue;
            ++stats_.alive;
            stats_.per_conn_min = std::min(stats_.per_conn_min, conn.window);
            stats_.per_conn_max = std::max(stats_.per_conn_max, conn.window);
            close(conn);
        }
    }

    // These three are references. run() declares their targets before the workers, so they are
    // destroyed after them.
    const Options& options_;
    const addrinfo& address_;
    Shared& shared_;
    Decompressor decompressor_;
    Fd epoll_;
    std::vector<Conn> conns_;
    std::string buffer_;
    // Index of the first connection not yet opened; in_flight_ counts the handshakes now under
    // way.
    std::size_t next_ = 0;
    std::size_t in_flight_ = 0;
    std::size_t max_in_flight_ = 1;
    std::uint64_t binary_seen_ = 0;
    Stats stats_;
};

struct AddrInfoFree {
    void operator()(addrinfo* info) const noexcept { ::freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

Result<AddrInfoPtr> resolve(const Options& options) {
    addrinfo hints{};
    // Without a socket type, each address could be listed once per type. The family is left open,
    // so IPv4 and IPv6 both work; run() uses the first result.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found);
    if (rc != 0)
        return make_error(fmt::format("cannot resolve {}:{}: {}", options.host, options.port, ::gai_strerror(rc)));
    return AddrInfoPtr(found);
}

// Adds the file's lines to the queries given on the command line; an empty
// line is a connection without a query.
Result<void> read_queries_file(Options& options) {
    if (options.queries_file.empty()) return {};
    std::ifstream in(options.queries_file);
    if (!in) return make_error(fmt::format("cannot open {}", options.queries_file));
    std::size_t lines = 0;
    // The newline at the end of the file does not add an entry, while an empty line in between
    // does: "a", an empty line and "b" make three queries.
    for (std::string line; std::getline(in, line); ++lines) {
        // Files with CRLF line ends would otherwise send the carriage return in the request path.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        options.queries.push_back(std::move(line));
    }
    // Both the end of the file and a read error end the loop; bad() tells the error apart.
    if (in.bad()) return make_error(fmt::format("cannot read {}", options.queries_file));
    if (lines == 0) return make_error(fmt::format("{} holds no queries", options.queries_file));
    return {};
}

// The index is the connection's number over all workers. With three queries, connection 4 takes
// the one at index 1.
std::string target_of(const Options& options, std::size_t index) {
    if (options.queries.empty()) return options.path;
    const std::string& query = options.queries[index % options.queries.size()];
    return query.empty() ? options.path : options.path + "?" + query;
}

// Waits up to `seconds` for one of the blocked signals; 0 on time-out.
int wait_signal(const sigset_t& set, double seconds) {
    const auto whole = static_cast<time_t>(seconds);
    // Splits the time for timespec: 2.5 becomes 2 seconds and 500,000,000 nanoseconds.
    timespec limit{whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
    for (;;) {
        // The signals must be blocked in every thread, or one of them could take the default
        // action instead of being returned here.
        const int sig = ::sigtimedwait(&set, nullptr, &limit);
        if (sig > 0) return sig;
        if (errno == EAGAIN) return 0;
        // EINTR: wait again (the remaining time is not tracked; close enough)
    }
}

// Progress goes to stderr, which leaves stdout to the report and keeps the --json output
// parseable.
void say(std::string_view text) {
    fmt::print(stderr, "fanout-load: {}\n", text);
    std::fflush(stderr);
}

// Both stay 0 when the run is stopped before the measurement starts.
struct Window {
    double seconds = 0;
    double cpu = 0;
};

void print_latency(std::string_view name, const LatencyHistogram& h) {
    fmt::print("  latency {:<11} samples {:>10}  p50 {:>8} us  p99 {:>8} us  max {:>8} us\n", name, h.count(),
               h.quantile(0.5), h.quantile(0.99), h.max());
}

std::string latency_json(const LatencyHistogram& h) {
    // Doubled braces are how fmt writes a literal brace.
    return fmt::format(R"({{"samples":{},"p50_us":{},"p99_us":{},"max_us":{}}})", h.count(), h.quantile(0.5),
                       h.quantile(0.99), h.max());
}

void report(const Options& options, const Stats& s, const Window& w) {
    // The text and zstd samples are merged into a copy for the overall figures, and the separate
    // ones are still printed.
    LatencyHistogram all = s.plain;
    all.merge(s.compressed);
    // Without a window the divisor is 1, which avoids a division by zero; the counts are zero
    // then, and so are the rates.
    const double secs = w.seconds > 0 ? w.seconds : 1;
    const auto rate = [&](std::uint64_t n) { return static_cast<double>(n) / secs; };
    const double per_cpu = w.cpu > 0 ? static_cast<double>(s.messages) / w.cpu : 0;
    std::string refused;
    // Gives a list such as 403:2,503:1, in rising order of status because the map is sorted.
    for (const auto& [status, n] : s.refused) refused += fmt::format("{}{}:{}", refused.empty() ? "" : ",", status, n);
    if (options.json) {
        fmt::print(
            "{{\"connections\":{},\"connected\":{},\"connect_errors\":{},\"connect_refused\":{},"
            "\"connect_reset\":{},\"connect_timed_out\":{},\"last_answer_s\":{:.3f},\"with_message\":{},"
            "\"last_first_message_s\":{:.3f},\"refused\":\"{}\",\"seconds\":{:.3f},"
            "\"messages\":{},\"text\":{},\"binary\":{},\"messages_per_s\":{:.1f},\"wire_bytes\":{},"
            "\"bytes_per_s\":{:.1f},\"payload_bytes\":{},\"untimed\":{},\"undecodable\":{},"
            "\"latency\":{},\"latency_plain\":{},\"latency_compressed\":{},"
            "\"closes\":{},\"eof\":{},\"read_errors\":{},\"protocol_errors\":{},\"pings\":{},"
            "\"window_closes\":{},\"alive\":{},\"per_conn_min\":{},\"per_conn_max\":{},"
            "\"cpu_s\":{:.3f},\"messages_per_cpu_s\":{:.1f}}}\n",
            options.connections, s.connected, s.connect_errors, s.connect_refused, s.connect_reset, s.connect_timed_out,
            s.last_answer_s, s.with_message, s.last_first_message_s, refused, w.seconds, s.messages, s.text, s.binary,
            rate(s.messages), s.wire_bytes, rate(s.wire_bytes), s.payload_bytes, s.untimed, s.undecodable,
            latency_json(all), latency_json(s.plain), latency_json(s.compressed), s.closes, s.eof, s.read_errors,
            s.protocol_errors, s.pings, s.window_closes, s.alive, s.alive ? s.per_conn_min : 0, s.per_conn_max, w.cpu,
            per_cpu);
        return;
    }
    fmt::print(
        "connections      {} asked, {} connected, {} connect errors ({} refused, {} reset, {} timed out), "
        "refused [{}]\n",
        options.connections, s.connected, s.connect_errors, s.connect_refused, s.connect_reset, s.connect_timed_out,
        refused);
    fmt::print("from the start   last 101 at {:.3f} s; {} connections had a message, the last its first at {:.3f} s\n",
               s.last_answer_s, s.with_message, s.last_first_message_s);
    fmt::print("window           {:.3f} s\n", w.seconds);
    fmt::print("messages         {} ({} text, {} binary), {:.0f} msg/s\n", s.messages, s.text, s.binary,
               rate(s.messages));
    fmt::print("bytes            {} on the wire ({:.1f} MB/s), {} payload\n", s.wire_bytes, rate(s.wire_bytes) / 1e6,
               s.payload_bytes);
    print_latency("all", all);
    print_latency("text", s.plain);
    print_latency("zstd", s.compressed);
    fmt::print("  untimed {} (zstd not sampled, oversized, no time_us), undecodable {}\n", s.untimed, s.undecodable);
    fmt::print(
        "ended            {} Close frames, {} EOF, {} read errors, {} protocol errors ({} in window); {} pings\n",
        s.closes, s.eof, s.read_errors, s.protocol_errors, s.window_closes, s.pings);
    fmt::print("alive at end     {} (messages per connection min {} max {})\n", s.alive, s.alive ? s.per_conn_min : 0,
               s.per_conn_max);
    fmt::print("client CPU       {:.3f} s, {:.0f} messages per CPU second\n", w.cpu, per_cpu);
}

int run(Options& options) {
    // Comes first because every connection needs a descriptor of its own.
    raise_fd_limit();
    if (auto read = read_queries_file(options); !read) {
        say(read.error().message);
        return 1;
    }
    auto address = resolve(options);
    if (!address) {
        say(address.error().message);
        return 1;
    }
    std::shared_ptr<const ZSTD_DDict> dict;
    if (!options.dictionary.empty()) {
        auto loaded = Decompressor::load_dictionary(options.dictionary);
        if (!loaded) {
            say(loaded.error().message);
            return 1;
        }
        dict = std::move(*loaded);
    }

    // Signals are taken synchronously by this thread only.
    sigset_t set;
    sigemptyset(&set);
    // New threads inherit the signal mask, so blocking has to come before the workers start.
    // Otherwise SIGUSR1 could reach a worker and end the process.
    for (int sig : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Shared shared;
    const unsigned threads = std::clamp(options.threads, 1u, 16u);
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned t = 0; t < threads; ++t) {
        std::vector<std::string> targets;
        // Connections are dealt out in turn: 10 over 3 threads gives worker 0 the numbers 0, 3, 6
        // and 9. Keeping the global number means that the choice of query does not depend on the
        // thread count.
        for (std::size_t i = t; i < options.connections; i += threads) targets.push_back(target_of(options, i));
        workers.push_back(std::make_unique<Worker>(options, *address->get(), std::move(targets), shared, dict));
        // All workers are set up before any thread starts, so returning here leaves nothing to
        // join.
        if (auto ok = workers.back()->init(); !ok) {
            say(ok.error().message);
            return 1;
        }
    }
    // Taken again so that the setup above does not count towards the connection times.
    shared.begin = std::chrono::steady_clock::now();
    std::vector<std::thread> running;
    // The lambda refers to the element inside `workers`, which must not grow or shrink until the
    // threads have been joined.
    for (auto& w : workers) running.emplace_back([&w] { w->run(); });

    const auto begin = shared.begin;
    int sig = 0;
    while (shared.settled.load() < options.connections && sig == 0) {
        // A time-out does not end the run: sig is still 0, so the measurement goes ahead with the
        // connections that did get through.
        if (std::chrono::steady_clock::now() - begin > std::chrono::duration<double>(options.connect_timeout)) break;
        // Waiting for a signal doubles as the polling interval, so `settled` is looked at about
        // every 10 ms.
        sig = wait_signal(set, 0.01);
        if (sig == SIGUSR1 || sig == SIGUSR2) sig = 0;  // too early to matter
    }
    say(fmt::format("ready: {} of {} answered in {:.2f} s", shared.settled.load(), options.connections,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count()));

    Window window;
    if (sig == 0) {
        shared.phase = Phase::warming;
        if (options.signals) {
            // A billion seconds stands for no time limit.
            sig = wait_signal(set, 1e9);
        } else {
            sig = wait_signal(set, options.warmup);
        }
        // Zero means that the warm-up ran out, and SIGUSR1 starts the window at once, even without
        // --signals. SIGUSR2, SIGINT or SIGTERM at this point skips the measurement.
        if (sig == 0 || sig == SIGUSR1) {
            const auto start = std::chrono::steady_clock::now();
            const double cpu_start = cpu_seconds();
            shared.phase = Phase::measuring;
            say("measuring");
            // A repeated SIGUSR1 only begins the wait again. The time-out or any other signal ends
            // the window.
            do {
                sig = wait_signal(set, options.signals ? 1e9 : options.duration);
            } while (sig == SIGUSR1);
            // Both readings are taken before the phase changes, so stopping and joining the
            // workers is not charged to the window.
            window.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            window.cpu = cpu_seconds() - cpu_start;
        }
    }
    shared.phase = Phase::done;
    // After the join the workers' statistics can be read without locks. An idle worker leaves its
    // wait within about 50 ms.
    for (auto& t : running) t.join();

    Stats total;
    for (const auto& w : workers) total.merge(w->stats());
    report(options, total, window);
    return 0;
}

// Each option is bound to a field of `o`, which supplies the default and receives the parsed
// value, so `o` must outlive the parsing.
void define_options(CLI::App& app, Options& o) {
    app.add_option("--host", o.host, "Server host")->capture_default_str();
    app.add_option("--port,-p", o.port, "Server port")->capture_default_str();
    app.add_option("--path", o.path, "Request path")->capture_default_str();
    app.add_option("--query,-q", o.queries,
                   "Query string (without '?'); given several times, connection i uses the (i mod n)-th");
    app.add_option("--queries-file", o.queries_file,
                   "File of query strings, one a line, added after the --query values and cycled over the same way")
        ->check(CLI::ExistingFile);
    app.add_option("--connections,-c", o.connections, "Connections to open")->capture_default_str();
    app.add_option("--threads,-t", o.threads, "Worker threads, each with its own epoll")->capture_default_str();
    app.add_option("--in-flight", o.max_in_flight, "Handshakes under way at once; 0 opens every connection at once")
        ->capture_default_str();
    app.add_option("--warmup", o.warmup, "Seconds between the last answer and the measurement")->capture_default_str();
    app.add_option("--duration,-d", o.duration, "Seconds measured")->capture_default_str();
    app.add_option("--connect-timeout", o.connect_timeout, "Seconds to wait for every answer")->capture_default_str();
    app.add_flag("--signals", o.signals, "Measure from SIGUSR1 to SIGUSR2 instead of by the clock");
    app.add_flag("--json", o.json, "Print the result as one JSON object");
    app.add_option("--dictionary", o.dictionary, "zstd dictionary for binary messages")->check(CLI::ExistingFile);
    // The positive-number check matters beyond tidiness: count_message() takes a remainder by this
    // value.
    app.add_option("--zstd-sample", o.zstd_sample, "Decompress and time one binary message in this many")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
}

}  // namespace
}  // namespace tidewhirl::fanout

int main(int argc, char** argv) {
    using namespace tidewhirl::fanout;
    CLI::App app{"Fan-out load client: many WebSocket subscribers, counting messages and latency"};
    Options options;
    define_options(app, options);
    // On --help or a bad argument the macro prints the message and returns from main with the
    // matching exit code.
    CLI11_PARSE(app, argc, argv);
    return run(options);
}
