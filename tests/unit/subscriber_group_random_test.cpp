// SPDX-License-Identifier: Apache-2.0
// Seeded random schedules of clients and a translator against the subscriber
// groups, checked against a simple model of what each subscriber is owed.
//
// Clients connect with random filters (none, accounts, collections, both;
// compressed or not; some with tiny socket buffers; in narrow schedules
// never unfiltered, and most events by accounts and in a collection nobody
// names, which the groups sleep through), read, stop reading,
// read again, reset, close, or shut only their sending side; the
// "translator" publishes bursts of small and large events, paced or not, and
// stalls fan-out threads. After each schedule every client must have
// received exactly a prefix, in order, of the events its filter selects
// among those published after it joined: all of them, or a prefix that ends
// the stream. The connected gauge, the admission places and the dropout and
// send counters must add up, and no event may stay in memory once every
// subscriber has gone.
//
// TIDEWHIRL_RANDOM_SECONDS (default 20) bounds the run, TIDEWHIRL_RANDOM_SEED
// (default 1) is the first schedule's seed; a failure names its seed.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <zstd.h>

#include "server/event/outbound_event.hpp"
#include "server/fanout/subscriber_group.hpp"
#include "server/observe/metrics.hpp"
#include "server/subscribe/subscriber_start.hpp"
#include "server/wire/compression.hpp"
#include "tests/unit/wait_until.hpp"

namespace tidewhirl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> ACCOUNTS = {"did:web:a.example.test", "did:web:b.example.test",
                                           "did:web:c.example.test"};
const std::vector<std::string> COLLECTIONS = {"test.example.one", "test.example.two"};
// Named by no client.
const std::vector<std::string> OTHER_ACCOUNTS = {"did:web:x.example.test", "did:web:y.example.test"};
const std::string OTHER_COLLECTION = "test.example.other";

int checked(int result) {
    if (result < 0) throw std::system_error(errno, std::generic_category());
    return result;
}

std::uint64_t env_number(const char* name, std::uint64_t otherwise) {
    const char* value = std::getenv(name);
    return value ? std::strtoull(value, nullptr, 10) : otherwise;
}

// What the model knows of an event.
struct Published {
    EventKind kind{};
    std::string did;
    std::string collection;  // commits only
};

// The rule of who gets what, written out on its own.
bool wanted(const Published& event, const std::set<std::string>& collections, const std::set<std::string>& dids) {
    if (!dids.empty() && !dids.contains(event.did)) return false;
    if (collections.empty()) return true;
    return event.kind == EventKind::commit && collections.contains(event.collection);
}

struct Client {
    int fd = -1;
    std::set<std::string> collections;
    std::set<std::string> dids;
    bool compress = false;
    std::vector<std::int64_t> expected;  // what it is owed, in order
    std::vector<std::int64_t> received;
    std::string unread;  // bytes of frames not yet whole
    bool reading = true;
    bool gone = false;   // reset or closed by the client: it reads no more
    bool ended = false;  // the server's Close or end of stream seen
};

// One schedule's server side: a pool, its groups and the hub, with
// subscribers handed over as accepted connections.
class Rig {
public:
    Rig() {
        listener_ = checked(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        checked(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address));
        checked(::listen(listener_, 64));
        socklen_t size = sizeof address_;
        checked(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &size));
        pool_.run();
    }
    ~Rig() {
        pool_.stop();
        ::close(listener_);
    }

    // A connected client whose server side is in its group when this
    // returns; `small` makes both ends' buffers tiny.
    int connect(const Client& client, bool small) {
        const int fd = checked(::socket(AF_INET, SOCK_STREAM, 0));
        const int tiny = 4096;
        if (small) checked(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny));
        checked(::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_));
        const int server_side = checked(::accept(listener_, nullptr, nullptr));
        if (small) checked(::setsockopt(server_side, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny));
        checked(::fcntl(fd, F_SETFL, O_NONBLOCK));
        FilterSet collections(client.collections);
        FilterSet dids(client.dids);
        auto place = places_.try_take();
        EXPECT_TRUE(place.has_value());
        SubscriberStart start{Subscription(std::move(collections), std::move(dids), client.compress),
                              std::move(*place)};
        run_subscriber(http::DetachedSocket(asio::ip::tcp::v4(), server_side), {}, groups_, std::move(start));
        // Each worker runs its handlers in turn: once all have run this
        // marker, the subscriber handed over before it is in its group.
        for (std::size_t worker = 0; worker < pool_.size(); ++worker) {
            std::promise<void> reached;
            asio::post(pool_.at(worker), [&reached] { reached.set_value(); });
            reached.get_future().wait();
        }
        return fd;
    }

    void stall(std::size_t thread, std::chrono::milliseconds how_long) {
        asio::post(pool_.at(thread % pool_.size()), [how_long] { std::this_thread::sleep_for(how_long); });
    }

    EventSender& sender() { return sender_; }
    std::uint64_t places_taken() const { return places_.taken(); }

private:
    WorkerPool pool_{2};
    // A small byte budget, so that large events push others out of the hub.
    EventSender sender_{0, 4 << 20, pool_.main().get_executor()};
    SubscriberGroups groups_{
        pool_,
        Timings{.send_timeout = 1s, .keepalive_idle = 200ms, .close_timeout = 300ms, .linger = 300ms, .sweep = 20ms},
        sender_.tap()};
    AdmissionPlaces places_{64};
    int listener_ = -1;
    sockaddr_in address_{};
};

struct Totals {
    std::uint64_t dropouts = 0;
    std::uint64_t sent = 0;
};

Totals totals() {
    Totals t;
    for (const char* reason : {"upstream_closed", "lagged", "send_error"})
        t.dropouts += metrics::subscriber_dropouts_total().with_label(reason).get();
    for (const char* compressed : {"true", "false"})
        t.sent += metrics::events_sent_total().with_label(compressed).get();
    return t;
}

class Schedule {
public:
    explicit Schedule(std::uint64_t seed) : random_(seed), narrow_(chance(0.5)) {}

    void run() {
        const Totals before = totals();
        const auto connected_before = metrics::subscribers_connected().get();
        const int steps = pick(100, 300);
        for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
            act();
            drain_all();
        }
        finish();
        check_streams();
        leave_all();
        ASSERT_TRUE(eventually([&] {
            return metrics::subscribers_connected().get() == connected_before && rig_->places_taken() == 0;
        })) << "connected "
            << metrics::subscribers_connected().get() << ", places " << rig_->places_taken();
        const Totals after = totals();
        EXPECT_EQ(after.dropouts - before.dropouts, clients_.size()) << "every stream ends once";
        check_sent(after.sent - before.sent);
        // With every subscriber gone, the server holds no event, and the
        // ledger of event bytes is back to nothing.
        EXPECT_TRUE(eventually([&] {
            return std::all_of(events_.begin(), events_.end(), [](const auto& event) { return event.expired(); });
        })) << "an event outlived every subscriber";
        EXPECT_EQ(rig_->sender().measure().ledger->held(), 0u);
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    template <class T>
    const T& any_of(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(pick(0, static_cast<int>(items.size()) - 1))];
    }

    void act() {
        switch (pick(0, 11)) {
            case 0:
            case 1: return connect();
            case 2:
            case 3: return publish(pick(1, 300), 100, 600, true);
            case 4: return publish(pick(1, 8), 60'000, 300'000, true);
            case 5: return publish(pick(300, 1500), 100, 400, false);  // faster than the groups may take
            case 6: return with_client([](Client& c) { c.reading = false; });
            case 7: return with_client([](Client& c) { c.reading = true; });
            case 8: return with_client([this](Client& c) { leave(c, pick(0, 2)); });
            case 9: return rig_->stall(static_cast<std::size_t>(pick(0, 1)), std::chrono::milliseconds(pick(20, 300)));
            default: std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 10)));
        }
    }

    void connect() {
        if (clients_.size() >= 40) return;
        Client client;
        const int filter = pick(narrow_ ? 1 : 0, 3);
        if (filter & 1) {
            client.dids.insert(any_of(ACCOUNTS));
            if (chance(0.5)) client.dids.insert(any_of(ACCOUNTS));
        }
        if (filter & 2) client.collections.insert(any_of(COLLECTIONS));
        client.compress = dict_available() && chance(0.3);
        client.fd = rig_->connect(client, chance(0.4));
        clients_.push_back(std::move(client));
    }

    template <class Change>
    void with_client(Change&& change) {
        if (clients_.empty()) return;
        Client& client = clients_[static_cast<std::size_t>(pick(0, static_cast<int>(clients_.size()) - 1))];
        if (!client.gone) change(client);
    }

    // 0: reset; 1: close; 2: shut the sending side only and go on reading.
    void leave(Client& client, int how) {
        if (how == 2) {
            ::shutdown(client.fd, SHUT_WR);
            return;
        }
        if (how == 0) {
            const linger abort{.l_onoff = 1, .l_linger = 0};
            ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(client.fd);
        client.gone = true;
    }

    // Paced as the translator link paces, with less patience: a burst waits
    // at most 20 ms in all for a slow thread, then goes on without it.
    void publish(int count, int smallest, int largest, bool paced) {
        const auto patience = Clock::now() + 20ms;
        for (int i = 0; i < count; ++i) {
            while (paced && rig_->sender().ahead_by_more_than(rig_->sender().capacity() / 2) && Clock::now() < patience)
                std::this_thread::sleep_for(100us);
            rig_->sender().publish_quietly(make_event(static_cast<std::size_t>(pick(smallest, largest))));
            if (i % 64 == 63) rig_->sender().wake_waiting();
        }
        rig_->sender().wake_waiting();
    }

    SharedEvent make_event(std::size_t bytes) {
        const auto number = static_cast<std::int64_t>(published_.size());
        const bool unnamed = narrow_ && chance(0.8);
        Published model{
            .kind = chance(0.85) ? EventKind::commit : (chance(0.5) ? EventKind::identity : EventKind::account),
            .did = unnamed ? any_of(OTHER_ACCOUNTS) : any_of(ACCOUNTS),
            .collection = unnamed && chance(0.5) ? OTHER_COLLECTION : any_of(COLLECTIONS)};
        Event event;
        event.did = model.did;
        event.time_us = number;
        event.kind = model.kind;
        if (model.kind == EventKind::commit) {
            event.commit = Commit{.rev = "3k2a",
                                  .operation = Operation::create,
                                  .collection = model.collection,
                                  .rkey = std::string("r").append(std::to_string(number)),
                                  .cid = std::nullopt,
                                  .record = JsonText{"{\"text\":\"" + std::string(bytes, 'x') + "\"}"}};
        }
        auto shared = std::make_shared<const OutboundEvent>(event, rig_->sender().measure().ledger);
        for (Client& client : clients_)
            if (wanted(model, client.collections, client.dids)) client.expected.push_back(number);
        published_.push_back(std::move(model));
        events_.push_back(shared);
        return shared;
    }

    // The event number in a message's JSON.
    static std::int64_t number_in(std::string_view json) {
        const auto key = json.find("\"time_us\":");
        EXPECT_NE(key, std::string_view::npos) << json.substr(0, 200);
        return key == std::string_view::npos ? -1 : std::stoll(std::string(json.substr(key + 10, 20)));
    }

    // A zstd frame made with the event dictionary, opened on its own.
    std::string_view decompress(std::string_view frame) {
        const auto dictionary = event_dictionary();
        decompressed_.resize(1 << 20);  // more than the largest event
        const std::size_t size = ZSTD_decompress_usingDict(decompressor_.get(), decompressed_.data(),
                                                           decompressed_.size(), frame.data(), frame.size(),
                                                           dictionary->data(), dictionary->size());
        EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
        return std::string_view(decompressed_).substr(0, ZSTD_isError(size) ? 0 : size);
    }

    void drain_all() {
        for (Client& client : clients_)
            if (client.reading && !client.gone && !client.ended) drain(client);
    }

    void drain(Client& client) {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(client.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                client.unread.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) client.ended = true;
            break;
        }
        take_frames(client);
    }

    void take_frames(Client& client) {
        std::string& data = client.unread;
        std::size_t at = 0;
        while (!client.ended || at < data.size()) {
            if (data.size() - at < 2) break;
            const auto opcode = static_cast<unsigned char>(data[at]) & 0x0f;
            std::size_t length = static_cast<unsigned char>(data[at + 1]) & 0x7f;
            std::size_t header = 2;
            if (length >= 126) {
                header = length == 126 ? 4 : 10;
                if (data.size() - at < header) break;
                length = 0;
                for (std::size_t i = 2; i < header; ++i)
                    length = (length << 8) | static_cast<unsigned char>(data[at + i]);
            }
            if (data.size() - at < header + length) break;
            const std::string_view payload(data.data() + at + header, length);
            at += header + length;
            if (opcode == 0x8) {
                client.ended = true;
                break;
            }
            if (opcode == 0x1) {
                EXPECT_FALSE(client.compress) << "a text message to a compressing subscriber";
                client.received.push_back(number_in(payload));
            } else if (opcode == 0x2) {
                EXPECT_TRUE(client.compress) << "a binary message to a plain subscriber";
                client.received.push_back(number_in(decompress(payload)));
            }
        }
        data.erase(0, at);
    }

    // Everyone reads again until each stream is complete or has ended.
    void finish() {
        rig_->sender().wake_waiting();
        for (Client& client : clients_) client.reading = true;
        const bool settled = eventually(
            [&] {
                drain_all();
                return std::all_of(clients_.begin(), clients_.end(), [](const Client& c) {
                    return c.gone || c.ended || c.received.size() >= c.expected.size();
                });
            },
            30s);
        EXPECT_TRUE(settled) << "a stream stopped short without ending";
    }

    void check_streams() {
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            const Client& c = clients_[i];
            SCOPED_TRACE("client " + std::to_string(i) + (c.compress ? " compressed" : "") + " dids " +
                         std::to_string(c.dids.size()) + " collections " + std::to_string(c.collections.size()));
            ASSERT_LE(c.received.size(), c.expected.size()) << "more than it asked for";
            for (std::size_t k = 0; k < c.received.size(); ++k)
                ASSERT_EQ(c.received[k], c.expected[k]) << "message " << k << " of " << c.received.size();
        }
    }

    void leave_all() {
        for (Client& client : clients_)
            if (!client.gone) leave(client, 1);
    }

    // Each completely written message counted once: no more than the
    // clients received, beside what was on its way to those that reset or
    // closed.
    void check_sent(std::uint64_t sent) {
        std::uint64_t received = 0;
        std::uint64_t in_doubt = 0;
        for (const Client& c : clients_) {
            received += c.received.size();
            if (c.gone) in_doubt += c.expected.size() - c.received.size();
        }
        EXPECT_GE(sent, received);
        EXPECT_LE(sent, received + in_doubt);
    }

    template <class Done>
    static bool eventually(Done&& done, std::chrono::milliseconds patience = 10s) {
        return testing::wait_until(done, patience);
    }

    std::mt19937_64 random_;
    const bool narrow_;  // no unfiltered clients, and events mostly nobody wants
    std::unique_ptr<Rig> rig_ = std::make_unique<Rig>();
    std::vector<Client> clients_;
    std::vector<Published> published_;
    std::vector<std::weak_ptr<const OutboundEvent>> events_;
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> decompressor_{ZSTD_createDCtx(), ZSTD_freeDCtx};
    std::string decompressed_;
};

TEST(SubscriberGroupSchedules, EveryStreamIsAPrefixOfWhatItIsOwedAndEverythingAddsUp) {
    const auto budget = std::chrono::seconds(env_number("TIDEWHIRL_RANDOM_SECONDS", 20));
    const std::uint64_t first_seed = env_number("TIDEWHIRL_RANDOM_SEED", 1);
    const auto started = Clock::now();
    std::uint64_t seed = first_seed;
    for (; seed == first_seed || Clock::now() - started < budget; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Schedule(seed).run();
        if (::testing::Test::HasFailure()) break;
    }
    std::cout << "schedules run: " << seed - first_seed << " (seeds " << first_seed << " to " << seed - 1 << ")\n";
}

}  // namespace
}  // namespace tidewhirl
