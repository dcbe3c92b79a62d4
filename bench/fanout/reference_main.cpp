// SPDX-License-Identifier: Apache-2.0
// fanout-reference: the smallest fan-out server worth comparing against.
// One thread and one epoll set. It reads the translator's frames, frames
// each body once as a WebSocket text message into a shared ring, and writes
// every subscriber straight from the ring with gathered writes. Subscribers
// may name collections and accounts (wantedCollections, wantedDids); an
// index sends each event only to the subscribers it matches, so an event
// costs the messages it makes, not the number of subscribers. No
// compression, no metrics. A subscriber whose oldest unsent message is more
// than --max-pending events old is dropped, as a lagging subscriber is in
// the real server.
//
// With --threads N the same server runs N times over, one shard per thread,
// each with its own epoll set, ring, listening socket (SO_REUSEPORT on one
// port, so the kernel spreads the subscribers) and subscribers. The first
// shard also reads the translator and hands each pass of frames, as read,
// to the others, which frame and publish them into their own rings.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "bench/fanout/wire.hpp"
#include "core/error.hpp"
#include "core/event_decoder.hpp"
#include "server/subscribe/admission.hpp"
#include "server/wire/websocket_frame.hpp"

namespace tidewhirl::fanout {
namespace {

struct Options {
    std::string ipc_socket_path = "/tmp/tidewhirl-translator.sock";
    std::string bind = "127.0.0.1:8080";
    std::uint64_t max_pending = 1024;
    unsigned batch = 64;
    unsigned retry_ms = 100;
    bool nodelay = false;
    unsigned threads = 1;
};

constexpr std::size_t RING_SLOTS = 4096;  // > max pending + frames published per pass
constexpr std::size_t FRAMES_PER_PASS = 512;
constexpr std::size_t READ_BYTES = 256 * 1024;
constexpr std::size_t MAX_REQUEST = 16 * 1024;
constexpr unsigned MAX_BATCH = 1024;
constexpr unsigned MAX_THREADS = 256;
// Bytes of frames a shard may have waiting before the reader stops reading
// the translator for it, so that a slower shard holds the stream back as the
// single-threaded server does rather than queueing without bound.
constexpr std::size_t INBOX_LIMIT = 4 * READ_BYTES;

// epoll tokens below this are not file descriptors.
constexpr std::uint64_t TOKEN_LISTENER = 1ULL << 40;
constexpr std::uint64_t TOKEN_TRANSLATOR = TOKEN_LISTENER + 1;
constexpr std::uint64_t TOKEN_SIGNALS = TOKEN_LISTENER + 2;
constexpr std::uint64_t TOKEN_WAKE = TOKEN_LISTENER + 3;

void say(std::string_view text) {
    fmt::print(stderr, "fanout-reference: {}\n", text);
    std::fflush(stderr);
}

// Framed messages by sequence number; a slot is reused RING_SLOTS later.
class FrameRing {
public:
    FrameRing() : slots_(RING_SLOTS) {}

    void publish(std::string_view body) {
        std::string& slot = slots_[head_ % RING_SLOTS];
        slot.clear();
        websocket::append_frame_header(slot, websocket::Opcode::text, body.size());
        slot.append(body);
        ++head_;
    }

    std::uint64_t head() const noexcept { return head_; }
    const std::string& at(std::uint64_t seq) const noexcept { return slots_[seq % RING_SLOTS]; }

private:
    std::vector<std::string> slots_;
    std::uint64_t head_ = 0;
};

// Ring sequence numbers of a filtered subscriber's messages not yet
// written, oldest first.
class SeqQueue {
public:
    bool empty() const noexcept { return head_ == items_.size(); }
    std::size_t size() const noexcept { return items_.size() - head_; }
    std::uint64_t operator[](std::size_t i) const noexcept { return items_[head_ + i]; }
    void push(std::uint64_t seq) { items_.push_back(seq); }

    void pop() noexcept {
        if (++head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        } else if (head_ >= 1024 && head_ * 2 >= items_.size()) {
            // A subscriber that never quite catches up still reuses the space.
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

private:
    std::vector<std::uint64_t> items_;
    std::size_t head_ = 0;
};

enum class PeerState : std::uint8_t { request, answering, streaming };

struct Peer {
    Fd fd;
    PeerState state = PeerState::request;
    std::string io;          // request so far, then the unsent answer
    FilterSet collections;   // empty: any collection
    FilterSet dids;          // empty: any account
    std::uint64_t seq = 0;   // unfiltered: next message to write
    SeqQueue pending;        // filtered: the messages to write
    std::size_t offset = 0;  // bytes of the next message already written
    bool blocked = false;    // waiting for EPOLLOUT
    bool dead = false;
    bool listed = false;       // filtered: in the list of subscribers with messages waiting
    std::size_t position = 0;  // index in the unfiltered list or the waiting list

    bool filtered() const noexcept { return !collections.empty() || !dids.empty(); }
};

// Finds the filtered subscribers an event goes to. A subscriber naming
// collections is filed under each of them and its accounts, if any, are
// checked on delivery; one naming only accounts is filed under each account.
// Either way an event reaches it at most once, as it has one collection and
// one account.
class SubscriberIndex {
public:
    bool empty() const noexcept { return count_ == 0; }

    void add(Peer& peer) {
        for (std::string_view collection : peer.collections) by_collection_[std::string(collection)].push_back(&peer);
        if (peer.collections.empty()) {
            for (std::string_view did : peer.dids) by_did_[std::string(did)].push_back(&peer);
        }
        ++count_;
    }

    void remove(Peer& peer) {
        for (std::string_view collection : peer.collections) erase(by_collection_, collection, peer);
        if (peer.collections.empty()) {
            for (std::string_view did : peer.dids) erase(by_did_, did, peer);
        }
        --count_;
    }

    // Calls deliver(peer) for every filtered subscriber `event` matches.
    template <class Deliver>
    void route(const Event& event, Deliver&& deliver) const {
        if (event.kind == EventKind::commit && event.commit) {
            if (const auto found = by_collection_.find(event.commit->collection); found != by_collection_.end()) {
                for (Peer* peer : found->second) {
                    if (peer->dids.empty() || peer->dids.contains(event.did)) deliver(*peer);
                }
            }
        }
        if (const auto found = by_did_.find(event.did); found != by_did_.end()) {
            for (Peer* peer : found->second) deliver(*peer);
        }
    }

private:
    using Lists = std::unordered_map<std::string, std::vector<Peer*>, StringHash, std::equal_to<>>;

    static void erase(Lists& lists, std::string_view key, const Peer& peer) {
        const auto found = lists.find(key);
        if (found == lists.end()) return;
        auto& peers = found->second;
        if (const auto at = std::find(peers.begin(), peers.end(), &peer); at != peers.end()) {
            *at = peers.back();
            peers.pop_back();
        }
        if (peers.empty()) lists.erase(found);
    }

    Lists by_collection_;
    Lists by_did_;
    std::size_t count_ = 0;
};

// Removes `peer` from a list kept in no order, moving the last one into its place.
void unlist(std::vector<Peer*>& list, Peer& peer) {
    Peer* last = list.back();
    list[peer.position] = last;
    last->position = peer.position;
    list.pop_back();
}

struct Counters {
    std::uint64_t events = 0;
    std::uint64_t undecodable = 0;  // events no filtered subscriber could be checked against
    std::uint64_t messages = 0;
    std::uint64_t accepted = 0;
    std::uint64_t lagged = 0;
    std::uint64_t send_errors = 0;
    std::uint64_t refused = 0;
    std::uint64_t link_ups = 0;
};

Result<Fd> listen_on(const std::string& bind, bool share_port) {
    const auto colon = bind.rfind(':');
    if (colon == std::string::npos) return make_error(fmt::format("bind address {} has no port", bind));
    std::string host = bind.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = bind.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return make_error(fmt::format("cannot resolve {}: {}", bind, ::gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    Fd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return make_error(fmt::format("socket: {}", std::strerror(errno)));
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (share_port) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0)
        return make_error(fmt::format("cannot bind {}: {}", bind, std::strerror(errno)));
    // All the backlog net.core.somaxconn allows, as the server asks for.
    if (::listen(fd.get(), std::numeric_limits<int>::max()) != 0)
        return make_error(fmt::format("listen: {}", std::strerror(errno)));
    return fd;
}

// One thread's server: the whole server when it runs alone. The first shard
// reads the translator (and the signals) and hands what it reads to the
// others.
class Shard {
public:
    Shard(Options options, unsigned number) : options_(std::move(options)), number_(number) {
        options_.batch = std::clamp(options_.batch, 1u, MAX_BATCH);
        options_.max_pending = std::clamp<std::uint64_t>(options_.max_pending, 1, RING_SLOTS - FRAMES_PER_PASS);
        if (reader()) input_.resize(READ_BYTES);
    }

    // `shards` are all of them, this one included; the signals to watch are
    // blocked already.
    Result<void> start(const std::vector<std::unique_ptr<Shard>>& shards, const sigset_t& signals) {
        auto listener = listen_on(options_.bind, options_.threads > 1);
        if (!listener) return std::unexpected(listener.error());
        listener_ = std::move(*listener);
        epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_) return make_error(fmt::format("epoll: {}", std::strerror(errno)));
        watch(listener_.get(), EPOLLIN, TOKEN_LISTENER, EPOLL_CTL_ADD);
        if (reader()) {
            signals_ = Fd(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
            if (!signals_) return make_error(fmt::format("signalfd: {}", std::strerror(errno)));
            watch(signals_.get(), EPOLLIN, TOKEN_SIGNALS, EPOLL_CTL_ADD);
            for (const auto& shard : shards) {
                if (shard.get() != this) others_.push_back(shard.get());
            }
        } else {
            first_ = shards.front().get();
        }
        if (shards.size() > 1) {
            wake_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
            if (!wake_) return make_error(fmt::format("eventfd: {}", std::strerror(errno)));
            watch(wake_.get(), EPOLLIN, TOKEN_WAKE, EPOLL_CTL_ADD);
        }
        if (reader()) say(fmt::format("listening on {}, translator {}", options_.bind, options_.ipc_socket_path));
        return {};
    }

    void run() {
        std::vector<epoll_event> events(1024);
        while (!stopping_) {
            if (reader() && !translator_ && Clock::now() >= next_dial_) dial();
            const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), wait_ms());
            for (int i = 0; i < n; ++i) dispatch(events[i]);
            if (input_pending_) {
                take_input();
            } else if (inbox_due_) {
                take_inbox();
            }
            bury();
        }
    }

    // From another thread: ends run() soon.
    void stop() {
        stop_asked_.store(true, std::memory_order_relaxed);
        wake();
    }

    void report() const {
        const std::string shard = options_.threads > 1 ? fmt::format("shard {}: ", number_) : std::string();
        say(
            fmt::format("{}{} events in ({} undecodable), {} messages out, {} subscribers accepted, "
                        "{} still connected, {} lagged, {} send errors, {} refused, {} translator connections",
                        shard, counters_.events, counters_.undecodable, counters_.messages, counters_.accepted,
                        connected_, counters_.lagged, counters_.send_errors, counters_.refused, counters_.link_ups));
    }

private:
    using Clock = std::chrono::steady_clock;

    void watch(int fd, std::uint32_t events, std::uint64_t token, int op) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = token;
        ::epoll_ctl(epoll_.get(), op, fd, &ev);
    }

    bool reader() const noexcept { return number_ == 0; }

    int wait_ms() const {
        if (input_pending_ || inbox_due_) return 0;
        if (translator_ || !reader()) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_dial_ - Clock::now()).count();
        return static_cast<int>(std::max<long long>(0, left));
    }

    void dispatch(const epoll_event& ev) {
        switch (ev.data.u64) {
            case TOKEN_LISTENER: return accept_all();
            case TOKEN_TRANSLATOR: return read_translator();
            case TOKEN_SIGNALS: stopping_ = true; return;
            case TOKEN_WAKE: return woken();
            default: break;
        }
        const auto fd = static_cast<std::size_t>(ev.data.u64);
        if (fd >= peers_.size() || !peers_[fd] || peers_[fd]->dead) return;
        Peer& peer = *peers_[fd];
        if ((ev.events & (EPOLLERR | EPOLLHUP)) != 0 && peer.state == PeerState::streaming) {
            ++counters_.send_errors;
            return drop(peer, false);
        }
        switch (peer.state) {
            case PeerState::request: return read_request(peer);
            case PeerState::answering: return send_answer(peer);
            case PeerState::streaming:
                peer.blocked = false;
                watch(peer.fd.get(), 0, fd, EPOLL_CTL_MOD);
                return flush(peer);
        }
    }

    // --- translator ---------------------------------------------------------

    void dial() {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = options_.ipc_socket_path;
        const bool abstract = !path.empty() && path.front() == '@';
        if (abstract) path.front() = '\0';
        const std::size_t length = std::min(path.size(), sizeof(address.sun_path) - 1);
        std::memcpy(address.sun_path, path.data(), length);
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (abstract ? 0 : 1));
        if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
            next_dial_ = Clock::now() + std::chrono::milliseconds(options_.retry_ms);
            return;
        }
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        translator_ = std::move(fd);
        input_len_ = 0;
        held_ = false;
        ++counters_.link_ups;
        watch(translator_.get(), EPOLLIN, TOKEN_TRANSLATOR, EPOLL_CTL_ADD);
        say("translator connected");
    }

    void link_down(std::string_view why) {
        say(fmt::format("translator link ended: {}", why));
        translator_.reset();
        input_pending_ = false;
        next_dial_ = Clock::now() + std::chrono::milliseconds(options_.retry_ms);
    }

    void read_translator() {
        if (held_back()) return;
        if (input_len_ == input_.size()) input_.resize(input_.size() * 2);
        const ssize_t n = ::recv(translator_.get(), input_.data() + input_len_, input_.size() - input_len_, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return link_down(n == 0 ? "end of stream" : std::strerror(errno));
        input_len_ += static_cast<std::size_t>(n);
        take_input();
    }

    // Publishes the complete frames in the input buffer, at most
    // FRAMES_PER_PASS at a time so that the ring never overwrites a message a
    // subscriber within max_pending still needs; then serves the subscribers.
    void take_input() {
        input_pending_ = false;
        std::size_t pos = 0;
        std::size_t published = 0;
        while (input_len_ - pos >= TRANSLATOR_LENGTH_BYTES) {
            const std::uint32_t length = read_le32(input_.data() + pos);
            if (length > MAX_TRANSLATOR_BODY) {
                hand_over(pos);
                return link_down(fmt::format("frame of {} bytes", length));
            }
            const std::size_t whole = TRANSLATOR_LENGTH_BYTES + length;
            if (input_len_ - pos < whole) {
                if (whole > input_.size()) input_.resize(whole);
                break;
            }
            const std::string_view body(input_.data() + pos + TRANSLATOR_LENGTH_BYTES, length);
            ring_.publish(body);
            route(body, ring_.head() - 1);
            pos += whole;
            ++counters_.events;
            if (++published == FRAMES_PER_PASS) {
                input_pending_ = true;
                break;
            }
        }
        hand_over(pos);
        std::memmove(input_.data(), input_.data() + pos, input_len_ - pos);
        input_len_ -= pos;
        if (published > 0) fan_out();
    }

    // --- shards -------------------------------------------------------------

    // The reader passes the whole frames at the front of its input, `bytes`
    // of them, to every other shard, waking a shard only when its inbox was
    // empty: one that still has frames to take has a wake-up pending.
    void hand_over(std::size_t bytes) {
        if (bytes == 0 || !reader()) return;
        for (Shard* other : others_) {
            bool was_empty = false;
            {
                const std::lock_guard lock(other->inbox_mutex_);
                was_empty = other->inbox_.empty();
                other->inbox_.append(input_.data(), bytes);
            }
            if (was_empty) other->wake();
        }
    }

    // Whether some shard has more frames waiting than INBOX_LIMIT; while one
    // has, the translator is not watched, and the shard wakes the reader when
    // it takes them.
    bool held_back() {
        bool full = false;
        for (Shard* other : others_) {
            const std::lock_guard lock(other->inbox_mutex_);
            if (other->inbox_.size() >= INBOX_LIMIT) {
                full = true;
                break;
            }
        }
        if (full != held_ && translator_) {
            held_ = full;
            watch(translator_.get(), full ? 0u : std::uint32_t{EPOLLIN}, TOKEN_TRANSLATOR, EPOLL_CTL_MOD);
        }
        return full;
    }

    void wake() {
        const std::uint64_t one = 1;
        (void)::write(wake_.get(), &one, sizeof(one));
    }

    void woken() {
        std::uint64_t count = 0;
        (void)::read(wake_.get(), &count, sizeof(count));
        if (stop_asked_.load(std::memory_order_relaxed)) {
            stopping_ = true;
            return;
        }
        if (reader()) {
            (void)held_back();  // a shard took its frames: watch the translator again if all have room
            return;
        }
        inbox_due_ = true;
    }

    // Takes the frames the reader handed over once the last ones are all
    // published: until then they wait in the inbox, where the reader sees
    // how far behind this shard is.
    void take_inbox() {
        inbox_due_ = false;
        bool was_full = false;
        {
            const std::lock_guard lock(inbox_mutex_);
            was_full = inbox_.size() >= INBOX_LIMIT;
            // The frames come whole and the last were all taken, so input_
            // holds exactly the new ones; the old buffer goes back for its
            // capacity.
            input_.swap(inbox_);
            inbox_.clear();
        }
        if (was_full) first_->wake();
        input_len_ = input_.size();
        take_input();
    }

    // Files message `seq` for the filtered subscribers the event matches.
    // The body is decoded only when some subscriber has filters.
    void route(std::string_view body, std::uint64_t seq) {
        if (index_.empty()) return;
        const auto event = decode_event(body);
        if (!event) {
            ++counters_.undecodable;
            return;
        }
        index_.route(*event, [&](Peer& peer) {
            peer.pending.push(seq);
            if (peer.listed) return;
            peer.listed = true;
            peer.position = waiting_.size();
            waiting_.push_back(&peer);
        });
    }

    void fan_out() {
        serve(unfiltered_, false);
        serve(waiting_, true);
    }

    // Index loop: a drop, or a filtered subscriber leaving the waiting list,
    // swaps the last subscriber into this place.
    void serve(std::vector<Peer*>& list, bool waiting) {
        for (std::size_t i = 0; i < list.size();) {
            Peer& peer = *list[i];
            if (!peer.blocked) flush(peer);
            if (!peer.dead && backlog(peer) > 0 && ring_.head() - seq_at(peer, 0) > options_.max_pending) {
                ++counters_.lagged;
                drop(peer, true);
            }
            if (waiting && !peer.dead && backlog(peer) == 0) {
                peer.listed = false;
                unlist(list, peer);
            }
            if (i < list.size() && list[i] == &peer) ++i;
        }
    }

    // The subscriber's messages not yet written, the first of them
    // possibly in part.
    std::size_t backlog(const Peer& peer) const noexcept {
        return peer.filtered() ? peer.pending.size() : static_cast<std::size_t>(ring_.head() - peer.seq);
    }
    std::uint64_t seq_at(const Peer& peer, std::size_t i) const noexcept {
        return peer.filtered() ? peer.pending[i] : peer.seq + i;
    }
    void pop(Peer& peer) noexcept {
        if (peer.filtered()) {
            peer.pending.pop();
        } else {
            ++peer.seq;
        }
    }

    // --- subscribers --------------------------------------------------------

    void accept_all() {
        for (;;) {
            Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd) return;
            if (options_.nodelay) {
                const int one = 1;
                ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            }
            const auto slot = static_cast<std::size_t>(fd.get());
            if (slot >= peers_.size()) peers_.resize(slot * 2 + 64);
            auto peer = std::make_unique<Peer>();
            peer->fd = std::move(fd);
            watch(peer->fd.get(), EPOLLIN, slot, EPOLL_CTL_ADD);
            peers_[slot] = std::move(peer);
        }
    }

    void read_request(Peer& peer) {
        char chunk[4096];
        const ssize_t n = ::recv(peer.fd.get(), chunk, sizeof(chunk), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return drop(peer, false);
        peer.io.append(chunk, static_cast<std::size_t>(n));
        const auto request = parse_upgrade_request(peer.io);
        if (!request) {
            if (peer.io.size() > MAX_REQUEST) refuse(peer);
            return;
        }
        const std::string_view target = request->target;
        const bool subscribe = target == "/subscribe" || target.starts_with("/subscribe?");
        if (request->method != "GET" || !subscribe || request->key.empty()) return refuse(peer);
        const auto question = target.find('?');
        const auto query = decode_subscribe_query(question == std::string_view::npos ? std::string_view{}
                                                                                     : target.substr(question + 1));
        if (!query) return refuse(peer);
        peer.collections = parse_list(query->wanted_collections);
        peer.dids = parse_list(query->wanted_dids);
        peer.io = fmt::format(
            "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Accept: {}\r\n\r\n",
            websocket::accept_key(request->key));
        peer.state = PeerState::answering;
        send_answer(peer);
    }

    void refuse(Peer& peer) {
        ++counters_.refused;
        static constexpr std::string_view answer =
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(peer.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        drop(peer, false);
    }

    void send_answer(Peer& peer) {
        const ssize_t n = ::send(peer.fd.get(), peer.io.data(), peer.io.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watch(peer.fd.get(), EPOLLOUT, static_cast<std::uint64_t>(peer.fd.get()), EPOLL_CTL_MOD);
            return;
        }
        if (n < 0) return drop(peer, false);
        peer.io.erase(0, static_cast<std::size_t>(n));
        if (!peer.io.empty()) {
            watch(peer.fd.get(), EPOLLOUT, static_cast<std::uint64_t>(peer.fd.get()), EPOLL_CTL_MOD);
            return;
        }
        std::string().swap(peer.io);
        // Nothing is read from a subscriber; only errors and writability matter.
        watch(peer.fd.get(), 0, static_cast<std::uint64_t>(peer.fd.get()), EPOLL_CTL_MOD);
        peer.state = PeerState::streaming;
        peer.seq = ring_.head();
        if (peer.filtered()) {
            index_.add(peer);
        } else {
            peer.position = unfiltered_.size();
            unfiltered_.push_back(&peer);
        }
        ++connected_;
        ++counters_.accepted;
    }

    // Writes up to `batch` messages per call, until the subscriber is
    // caught up or its socket is full.
    void flush(Peer& peer) {
        std::array<iovec, MAX_BATCH> iov{};
        while (const std::size_t waiting = backlog(peer)) {
            const std::size_t count = std::min<std::size_t>(waiting, options_.batch);
            std::size_t bytes = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const std::string& frame = ring_.at(seq_at(peer, i));
                const std::size_t skip = i == 0 ? peer.offset : 0;
                iov[i].iov_base = const_cast<char*>(frame.data() + skip);
                iov[i].iov_len = frame.size() - skip;
                bytes += iov[i].iov_len;
            }
            const ssize_t n = ::writev(peer.fd.get(), iov.data(), static_cast<int>(count));
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return block(peer);
                ++counters_.send_errors;
                return drop(peer, false);
            }
            advance(peer, static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < bytes) return block(peer);
        }
    }

    void advance(Peer& peer, std::size_t written) {
        while (written > 0) {
            const std::size_t left = ring_.at(seq_at(peer, 0)).size() - peer.offset;
            if (written < left) {
                peer.offset += written;
                return;
            }
            written -= left;
            peer.offset = 0;
            pop(peer);
            ++counters_.messages;
        }
    }

    void block(Peer& peer) {
        peer.blocked = true;
        watch(peer.fd.get(), EPOLLOUT, static_cast<std::uint64_t>(peer.fd.get()), EPOLL_CTL_MOD);
    }

    // The peer leaves the streaming list now and is closed after this round
    // of events, so that no later event of the round finds its number reused.
    void drop(Peer& peer, bool send_close) {
        if (peer.dead) return;
        peer.dead = true;
        if (send_close && peer.offset == 0) {
            (void)::send(peer.fd.get(), websocket::close_frame.data(), websocket::close_frame.size(),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (peer.state == PeerState::streaming) {
            --connected_;
            if (!peer.filtered()) {
                unlist(unfiltered_, peer);
            } else {
                index_.remove(peer);
                if (peer.listed) unlist(waiting_, peer);
            }
        }
        graveyard_.push_back(static_cast<std::size_t>(peer.fd.get()));
    }

    void bury() {
        for (const std::size_t slot : graveyard_) peers_[slot].reset();
        graveyard_.clear();
    }

    Options options_;
    unsigned number_;
    Fd listener_;
    Fd epoll_;
    Fd signals_;
    Fd translator_;
    Clock::time_point next_dial_{};
    std::string input_;
    std::size_t input_len_ = 0;
    bool input_pending_ = false;
    bool stopping_ = false;
    FrameRing ring_;
    std::vector<std::unique_ptr<Peer>> peers_;  // by file descriptor
    std::vector<Peer*> unfiltered_;
    SubscriberIndex index_;
    std::vector<Peer*> waiting_;  // filtered subscribers with messages to write
    std::size_t connected_ = 0;
    std::vector<std::size_t> graveyard_;
    Counters counters_;
    // Between shards; wake_ only when there is more than one.
    Fd wake_;
    std::atomic<bool> stop_asked_ = false;
    std::vector<Shard*> others_;  // the reader's: the shards it hands frames to
    bool held_ = false;           // the reader's: translator unwatched while a shard's inbox is full
    Shard* first_ = nullptr;      // the others': the reader
    std::mutex inbox_mutex_;
    std::string inbox_;       // whole translator frames from the reader, under inbox_mutex_
    bool inbox_due_ = false;  // the others': the reader has handed frames over since the last take
};

int run(const Options& options) {
    raise_fd_limit();
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread starts, so that every thread inherits the
    // mask and only the first shard's signalfd sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    std::vector<std::unique_ptr<Shard>> shards;
    for (unsigned i = 0; i < options.threads; ++i) shards.push_back(std::make_unique<Shard>(options, i));
    for (const auto& shard : shards) {
        if (auto started = shard->start(shards, signals); !started) {
            say(started.error().message);
            return 1;
        }
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < shards.size(); ++i) threads.emplace_back([&shard = *shards[i]] { shard.run(); });
    shards.front()->run();
    for (std::size_t i = 1; i < shards.size(); ++i) shards[i]->stop();
    for (auto& thread : threads) thread.join();
    for (const auto& shard : shards) shard->report();
    return 0;
}

}  // namespace
}  // namespace tidewhirl::fanout

int main(int argc, char** argv) {
    using namespace tidewhirl::fanout;
    CLI::App app{"Reference fan-out server: translator frames to WebSocket subscribers, nothing else"};
    Options o;
    app.add_option("--ipc", o.ipc_socket_path, "Translator's Unix socket; @name for the abstract namespace")
        ->capture_default_str();
    app.add_option("--bind", o.bind, "Subscriber listen address host:port")->capture_default_str();
    app.add_option("--max-pending", o.max_pending, "Messages a subscriber may fall behind before it is dropped")
        ->capture_default_str();
    app.add_option("--batch", o.batch, "Messages gathered into one writev")->capture_default_str();
    app.add_option("--retry-ms", o.retry_ms, "Milliseconds between attempts to reach the translator")
        ->capture_default_str();
    app.add_flag("--nodelay", o.nodelay, "Set TCP_NODELAY on subscriber sockets");
    app.add_option("--threads", o.threads,
                   "Shards, one thread each with its own subscribers; the first also reads the translator")
        ->capture_default_str()
        ->check(CLI::Range(1u, MAX_THREADS));
    CLI11_PARSE(app, argc, argv);
    return run(o);
}
