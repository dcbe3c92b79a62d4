// SPDX-License-Identifier: Apache-2.0
// Subscriber groups on several worker threads, fed through the hub and
// reached through run_subscriber over real TCP connections: every subscriber
// gets every event published after it joined, in order, whichever group
// serves it, and a client that stops reading lags out on its own.
#include "server/fanout/subscriber_group.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/observe/metrics.hpp"
#include "server/event/outbound_event.hpp"
#include "server/subscribe/subscriber_start.hpp"
#include "server/translator/translator_link.hpp"
#include "tests/unit/wait_until.hpp"

namespace tidewhirl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::wait_until;

constexpr std::int64_t PROBE = -1;  // time_us of the events that only find out who is listening

SharedEvent numbered_event(std::int64_t number, std::size_t record_bytes = 40) {
    Event event;
    event.did = "did:web:alice.example.test";
    event.time_us = number;
    event.kind = EventKind::commit;
    event.commit = Commit{.rev = "3k2a",
                          .operation = Operation::create,
                          .collection = "test.example.note",
                          .rkey = "r" + std::to_string(number),
                          .cid = std::nullopt,
                          .record = JsonText{"{\"text\":\"" + std::string(record_bytes, 'x') + "\"}"}};
    return std::make_shared<const OutboundEvent>(event);
}

int checked(int result) {
    if (result < 0) throw std::system_error(errno, std::generic_category());
    return result;
}

// What one client read: the time_us of each message, and whether the stream
// ended with a Close frame.
struct Reading {
    std::vector<std::int64_t> numbers;
    bool closed = false;
};

constexpr std::int64_t NOTHING_YET = -2;

// Reads WebSocket frames from a blocking socket until the Close frame or EOF;
// `latest` follows the time_us of the last message read.
Reading read_stream(int fd, std::atomic<std::int64_t>* latest = nullptr) {
    Reading reading;
    std::string data;
    char chunk[65536];
    for (;;) {
        // Whole frames at the front of `data`.
        for (;;) {
            if (data.size() < 2) break;
            const auto opcode = static_cast<unsigned char>(data[0]) & 0x0f;
            std::size_t length = static_cast<unsigned char>(data[1]) & 0x7f;
            std::size_t header = 2;
            if (length == 126) {
                if (data.size() < 4) break;
                length = (std::size_t(static_cast<unsigned char>(data[2])) << 8) | static_cast<unsigned char>(data[3]);
                header = 4;
            } else if (length == 127) {
                if (data.size() < 10) break;
                length = 0;
                for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(data[i]);
                header = 10;
            }
            if (data.size() < header + length) break;
            const std::string payload = data.substr(header, length);
            data.erase(0, header + length);
            if (opcode == 0x8) {
                reading.closed = true;
                return reading;
            }
            if (opcode != 0x1) continue;  // a ping
            const auto at = payload.find("\"time_us\":");
            if (at == std::string::npos) {
                ADD_FAILURE() << payload;
                return reading;
            }
            reading.numbers.push_back(std::stoll(payload.substr(at + 10)));
            if (latest) *latest = reading.numbers.back();
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return reading;
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

// Client reader threads; at the end, or when a test fails early, their
// connections are shut down from this side so that they return.
class Readers {
public:
    void start(int fd) {
        fds_.push_back(fd);
        latest_.push_back(std::make_unique<std::atomic<std::int64_t>>(NOTHING_YET));
        readings_.emplace_back();
        threads_.emplace_back([fd, reading = &readings_.back(), latest = latest_.back().get()] {
            *reading = read_stream(fd, latest);
        });
    }
    bool all_heard() const { return all_reached(PROBE); }
    std::int64_t latest(std::size_t reader) const { return latest_[reader]->load(); }
    bool all_reached(std::int64_t number) const {
        return std::all_of(latest_.begin(), latest_.end(), [number](const auto& l) { return l->load() >= number; });
    }
    // Joins the readers; what they read, in the order they were started.
    const std::deque<Reading>& finish() {
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
        return readings_;
    }
    ~Readers() { finish(); }

private:
    std::vector<int> fds_;
    std::vector<std::unique_ptr<std::atomic<std::int64_t>>> latest_;
    std::deque<Reading> readings_;  // stable addresses while threads write
    std::vector<std::thread> threads_;
};

// The account every numbered event is by.
Subscription wanting_alice() { return Subscription({}, {"did:web:alice.example.test"}, false); }

// Ends a connection with a reset, as a client that gives up on a stalled
// stream often does.
void reset(int fd) {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

bool has_bytes(int fd) {
    char first = 0;
    return ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

class SubscriberGroupsTest : public ::testing::Test {
protected:
    explicit SubscriberGroupsTest(Timings timings = {}) : groups_(pool_, timings, sender_.tap()) {
        listener_ = checked(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        checked(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address));
        checked(::listen(listener_, 16));
        socklen_t size = sizeof address_;
        checked(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &size));
        pool_.run();
    }

    ~SubscriberGroupsTest() override {
        pool_.stop();
        for (int fd : clients_) ::close(fd);
        ::close(listener_);
    }

    // A connected client; the server's end goes to run_subscriber on one of
    // the pool's threads, as an upgraded HTTP connection would. A non-zero
    // send_buffer makes the server's side of this connection fill quickly.
    int connect_subscriber(int send_buffer = 0, Subscription subscription = {}) {
        const int client = checked(::socket(AF_INET, SOCK_STREAM, 0));
        if (send_buffer > 0) checked(::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &send_buffer, sizeof send_buffer));
        const timeval patience{.tv_sec = 20, .tv_usec = 0};  // a stream that stalls fails the test
        checked(::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience));
        checked(::connect(client, reinterpret_cast<const sockaddr*>(&address_), sizeof address_));
        const int server_side = checked(::accept(listener_, nullptr, nullptr));
        if (send_buffer > 0) checked(::setsockopt(server_side, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer));
        clients_.push_back(client);
        const std::size_t worker = clients_.size() % pool_.size();
        auto& io = pool_.at(worker);
        asio::post(io, [&io, &group = groups_.of_worker(worker), server_side,
                        subscription = std::move(subscription)]() mutable {
            http::Stream stream(http::Stream::socket_type(io, asio::ip::tcp::v4(), server_side));
            run_subscriber(std::move(stream), group, SubscriberStart{std::move(subscription)});
        });
        return client;
    }

    // Publishes as the translator client does: no further ahead of the
    // slowest group than half the hub's capacity.
    void publish(SharedEvent event) {
        while (sender().ahead_by_more_than(sender().capacity() / 2)) std::this_thread::sleep_for(100us);
        sender().publish_quietly(std::move(event));
        sender().wake_waiting();
    }

    EventSender& sender() { return sender_; }

    // Publishes probes until every reader and every client in `stuck` has
    // been given one: all of them are in their groups.
    void hear_probes(const Readers& readers, const std::vector<int>& stuck = {}) {
        ASSERT_TRUE(wait_until(
            [&] { return readers.all_heard() && std::all_of(stuck.begin(), stuck.end(), has_bytes); }, 20s,
            [&] { publish(numbered_event(PROBE)); }, 5ms));
    }

    // Publishes events first..last of `bytes` each, keeping the readers
    // within a few hundred events.
    void publish_run(const Readers& readers, std::int64_t first, std::int64_t last, std::size_t bytes = 40) {
        for (std::int64_t n = first; n <= last; ++n) {
            publish(numbered_event(n, bytes));
            if ((n + 1) % 128 == 0) {
                ASSERT_TRUE(wait_until([&] { return readers.all_reached(n); })) << "event " << n;
            }
        }
        ASSERT_TRUE(wait_until([&] { return readers.all_reached(last); }));
    }

    void forget_client(int fd) { std::replace(clients_.begin(), clients_.end(), fd, -1); }

    WorkerPool pool_{4};
    EventSender sender_{0, HUB_MAX_BYTES, pool_.main().get_executor()};
    SubscriberGroups groups_;
    int listener_ = -1;
    sockaddr_in address_{};
    std::vector<int> clients_;
};

TEST_F(SubscriberGroupsTest, EverySubscriberOfEveryGroupGetsEveryEventInOrder) {
    constexpr int subscribers = 6;
    constexpr std::int64_t events = 20'000;
    Readers readers;
    for (int i = 0; i < subscribers; ++i) readers.start(connect_subscriber());
    // Probe events until each subscriber has been given one, so that all of
    // them are in their groups before the numbered run starts.
    hear_probes(readers);
    // In steps well inside the hub's capacity, so that no client, however
    // its thread is scheduled, falls far enough behind to lag.
    constexpr std::int64_t step = 256;
    for (std::int64_t n = 0; n < events; ++n) {
        publish(numbered_event(n));
        if ((n + 1) % step != 0 && n + 1 != events) continue;
        ASSERT_TRUE(wait_until([&] { return readers.all_reached(n); })) << "event " << n;
    }

    const auto& readings = readers.finish();
    for (int i = 0; i < subscribers; ++i) {
        auto numbers = readings[i].numbers;
        std::erase(numbers, PROBE);
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(events)) << "subscriber " << i;
        for (std::int64_t n = 0; n < events; ++n) ASSERT_EQ(numbers[n], n) << "subscriber " << i;
    }
}

TEST_F(SubscriberGroupsTest, AClientThatStopsReadingLagsOutAloneAndGetsAClose) {
    auto& lagged = metrics::subscriber_dropouts_total().with_label("lagged");
    const auto lagged_before = lagged.get();
    const int reader_fd = connect_subscriber();
    const int stuck_fd = connect_subscriber(4096);

    Readers readers;
    readers.start(reader_fd);
    hear_probes(readers, {stuck_fd});
    // Far more than the hub's capacity of 1 KiB events, which the stuck
    // client's small buffers cannot hold: its write waits while the others
    // go on, and once it reads again it finds it has lagged.
    constexpr std::int64_t events = 6'000;
    for (std::int64_t n = 0; n < events; ++n) {
        publish(numbered_event(n, 1000));
        if ((n + 1) % 256 == 0) {
            ASSERT_TRUE(wait_until([&] { return readers.all_reached(n); })) << "event " << n;
        }
    }

    const Reading stuck = read_stream(stuck_fd);
    EXPECT_TRUE(stuck.closed);
    EXPECT_LT(std::count_if(stuck.numbers.begin(), stuck.numbers.end(), [](auto n) { return n != PROBE; }),
              events - 1024);
    ASSERT_TRUE(wait_until([&] { return lagged.get() != lagged_before; }, 10s));
    EXPECT_EQ(lagged.get(), lagged_before + 1);

    ASSERT_TRUE(wait_until([&] { return readers.all_reached(events - 1); }));
    auto numbers = readers.finish().front().numbers;
    std::erase(numbers, PROBE);
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(events));
    for (std::int64_t n = 0; n < events; ++n) ASSERT_EQ(numbers[n], n);
}

TEST_F(SubscriberGroupsTest, StalledClientsThatResetLeaveAloneAndTheOthersGoOn) {
    auto& send_errors = metrics::subscriber_dropouts_total().with_label("send_error");
    const auto send_errors_before = send_errors.get();
    Readers readers;
    readers.start(connect_subscriber());
    const int stuck_plain = connect_subscriber(4096);
    const int stuck_filtered = connect_subscriber(4096, wanting_alice());
    hear_probes(readers, {stuck_plain, stuck_filtered});
    // Large events fill the stuck clients' small buffers: their writes wait
    // for room when the clients reset.
    publish_run(readers, 0, 59, 100'000);
    std::this_thread::sleep_for(1s);
    reset(stuck_plain);
    reset(stuck_filtered);
    forget_client(stuck_plain);
    forget_client(stuck_filtered);

    publish_run(readers, 60, 199);
    ASSERT_TRUE(wait_until([&] { return send_errors.get() == send_errors_before + 2; }));
    auto numbers = readers.finish().front().numbers;
    std::erase(numbers, PROBE);
    ASSERT_EQ(numbers.size(), 200u);
    for (std::int64_t n = 0; n < 200; ++n) ASSERT_EQ(numbers[n], n);
}

TEST_F(SubscriberGroupsTest, AHalfClosedClientThatStillReadsKeepsItsStream) {
    Readers readers;
    const int half_closed = connect_subscriber();
    readers.start(half_closed);
    hear_probes(readers);
    ::shutdown(half_closed, SHUT_WR);
    // Across more than one look for hung-up clients.
    publish_run(readers, 0, 99);
    std::this_thread::sleep_for(1500ms);
    publish_run(readers, 100, 199);
    const auto& reading = readers.finish().front();
    EXPECT_FALSE(reading.closed);
    auto numbers = reading.numbers;
    std::erase(numbers, PROBE);
    ASSERT_EQ(numbers.size(), 200u);
}

// An ending stream that cannot write its Close is given up quickly; the
// send limit stays long.
class QuickCloseTest : public SubscriberGroupsTest {
protected:
    QuickCloseTest()
        : SubscriberGroupsTest(Timings{.send_timeout = 30s, .keepalive_idle = 30s, .close_timeout = 500ms,
                                       .linger = 500ms, .sweep = 50ms}) {}
};

// Short enough to watch a stalled client's stream end at the send limit.
class ShortLimitsTest : public SubscriberGroupsTest {
protected:
    ShortLimitsTest()
        : SubscriberGroupsTest(Timings{.send_timeout = 300ms, .keepalive_idle = 30s, .close_timeout = 500ms,
                                       .linger = 500ms, .sweep = 50ms}) {}
};

TEST_F(QuickCloseTest, AFilteredClientThatStopsReadingLagsOnceItIsTheHubCapacityBehind) {
    auto& lagged = metrics::subscriber_dropouts_total().with_label("lagged");
    const auto lagged_before = lagged.get();
    Readers readers;
    readers.start(connect_subscriber());
    const int stuck = connect_subscriber(4096, wanting_alice());
    hear_probes(readers, {stuck});
    // Three times the capacity, every one wanted by the stuck client: it
    // lags while it reads nothing, rather than queue them all until its send
    // limit.
    publish_run(readers, 0, 3 * 1024, 1000);
    EXPECT_TRUE(wait_until([&] { return lagged.get() == lagged_before + 1; }, 5s));
}

// A stream that ends while a frame is partly written finishes that frame,
// then the Close, after its subscription has left the index.
TEST_F(ShortLimitsTest, AStreamEndedMidFrameFinishesItAfterItsSubscriptionIsGone) {
    auto& send_errors = metrics::subscriber_dropouts_total().with_label("send_error");
    const auto send_errors_before = send_errors.get();
    Readers readers;
    readers.start(connect_subscriber());
    const int stuck = connect_subscriber(4096, wanting_alice());
    hear_probes(readers, {stuck});
    publish_run(readers, 0, 19, 100'000);
    // Past the send limit it is ending, its frame in flight unfinished; then
    // it reads again, within the time given to finish.
    std::this_thread::sleep_for(350ms);
    const Reading reading = read_stream(stuck);
    EXPECT_TRUE(reading.closed);
    EXPECT_TRUE(wait_until([&] { return send_errors.get() == send_errors_before + 1; }, 5s));
}

// A translator of our own on a Unix socket, read by the server's translator
// client on the pool's first thread.
class Translator {
public:
    explicit Translator(WorkerPool& pool, EventSender& sender) {
        const std::string name = "tidewhirl-group-test-" + std::to_string(::getpid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::copy(name.begin(), name.end(), address.sun_path + 1);
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        listener_ = checked(::socket(AF_UNIX, SOCK_STREAM, 0));
        checked(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), size));
        checked(::listen(listener_, 1));
        path_ = std::string(1, '\0') + name;
        asio::co_spawn(pool.main(), run_translator_connection(path_, sender), asio::detached);
        peer_ = checked(::accept(listener_, nullptr, nullptr));
    }
    ~Translator() {
        ::close(peer_);
        ::close(listener_);
    }

    // Frames for events first..last, written as fast as the socket takes them.
    void send(std::int64_t first, std::int64_t last) {
        std::string frames;
        for (std::int64_t n = first; n <= last; ++n) {
            const std::string body = R"({"did":"did:web:alice.example.test","time_us":)" + std::to_string(n) +
                                     R"(,"kind":"commit","commit":{"rev":"3k2a","operation":"create","collection":"test.example.note","rkey":"r)" +
                                     std::to_string(n) + R"(","record":{"text":")" + std::string(200, 'x') + R"("}}})";
            const auto length = static_cast<std::uint32_t>(body.size());
            for (int i = 0; i < 4; ++i) frames.push_back(static_cast<char>(length >> (8 * i)));
            frames += body;
        }
        for (std::size_t at = 0; at < frames.size();)
            at += static_cast<std::size_t>(checked(static_cast<int>(::send(peer_, frames.data() + at, frames.size() - at, MSG_NOSIGNAL))));
    }

private:
    std::string path_;  // the connection refers to it while it runs
    int listener_ = -1;
    int peer_ = -1;
};

class TranslatorPacingTest : public SubscriberGroupsTest {
protected:
    // One subscriber on the pool's first thread (beside the translator
    // client) and one on the second, both hearing the probes.
    void connect_two(Readers& readers, Subscription second = {}) {
        while (clients_.size() % pool_.size() != pool_.size() - 1) clients_.push_back(-1);  // threads 0 and 1 next
        readers.start(connect_subscriber());
        readers.start(connect_subscriber(0, std::move(second)));
        hear_probes(readers);
    }

    // Holds the second thread, and so the group of the second subscriber.
    void stall_second_thread(std::chrono::milliseconds how_long) {
        std::atomic<bool> stalled{false};
        asio::post(pool_.at(1), [&stalled, how_long] {
            stalled = true;
            std::this_thread::sleep_for(how_long);
        });
        while (!stalled) std::this_thread::sleep_for(1ms);
    }

    void wait_until_all_reached(const Readers& readers, std::int64_t number) {
        ASSERT_TRUE(wait_until([&] { return readers.all_reached(number); }));
    }
};

TEST_F(TranslatorPacingTest, AFanOutThreadThatFallsBehindSlowsTheTranslatorInsteadOfLosingEvents) {
    auto& lagged = metrics::subscriber_dropouts_total().with_label("lagged");
    const auto lagged_before = lagged.get();
    Readers readers;
    connect_two(readers);
    Translator translator(pool_, sender_);
    // Four times the hub's capacity while one group cannot take any: read
    // without pacing, the hub would overrun that group.
    constexpr std::int64_t events = 4096;
    stall_second_thread(1000ms);
    translator.send(0, events - 1);
    wait_until_all_reached(readers, events - 1);
    for (const auto& reading : readers.finish()) {
        auto numbers = reading.numbers;
        std::erase(numbers, PROBE);
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(events));
        for (std::int64_t n = 0; n < events; ++n) ASSERT_EQ(numbers[n], n);
    }
    EXPECT_EQ(lagged.get(), lagged_before);
}

class StalledThreadTest : public TranslatorPacingTest {
protected:
    // The subscriber on the stalled thread lags, whatever its filter: the
    // events its group missed are a gap in its stream too.
    void expect_stalled_thread_to_lag(Subscription second) {
        auto& lagged = metrics::subscriber_dropouts_total().with_label("lagged");
        const auto lagged_before = lagged.get();
        Readers readers;
        connect_two(readers, std::move(second));
        Translator translator(pool_, sender_);
        constexpr std::int64_t events = 4096;
        const auto started = std::chrono::steady_clock::now();
        stall_second_thread(4000ms);
        translator.send(0, events - 1);
        // The first subscriber gets everything while the second thread still
        // sleeps: the translator was read on without it.
        const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(
            started + 3900ms - std::chrono::steady_clock::now());
        ASSERT_TRUE(wait_until([&] { return readers.latest(0) >= events - 1; }, patience))
            << "the translator stayed held back";
        // Once it wakes, the second subscriber is far behind and lags.
        ASSERT_TRUE(wait_until([&] { return lagged.get() != lagged_before; }, 10s));
        const auto& readings = readers.finish();
        EXPECT_TRUE(readings[1].closed);
        EXPECT_EQ(lagged.get(), lagged_before + 1);
    }
};

TEST_F(StalledThreadTest, AStalledFanOutThreadHoldsTheTranslatorBackOnlyForAWhile) { expect_stalled_thread_to_lag({}); }

TEST_F(StalledThreadTest, AFilteredSubscriberOfAStalledThreadLagsRatherThanMissEventsSilently) {
    expect_stalled_thread_to_lag(wanting_alice());
}

}  // namespace
}  // namespace tidewhirl
