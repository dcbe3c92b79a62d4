// SPDX-License-Identifier: Apache-2.0
// The translator link paces itself by the slowest fan-out thread, for a
// while: a thread that falls behind slows the reading of the translator
// rather than lose events; one stalled past the pacing patience is read on
// without, and its subscribers lag.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/observe/metrics.hpp"
#include "server/translator/translator_link.hpp"
#include "tests/unit/subscriber_group_fixture.hpp"

namespace tidewhirl::testing {
namespace {

// A translator of our own on a Unix socket, read by the server's translator
// client on the pool's first thread.
class Translator {
public:
    Translator(WorkerPool& pool, EventSender& sender, std::chrono::milliseconds pace_patience) {
        const std::string name = "tidewhirl-group-test-" + std::to_string(::getpid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::copy(name.begin(), name.end(), address.sun_path + 1);
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        listener_ = checked(::socket(AF_UNIX, SOCK_STREAM, 0));
        checked(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), size));
        checked(::listen(listener_, 1));
        path_ = std::string(1, '\0') + name;
        asio::co_spawn(pool.main(), run_translator_connection(path_, sender, pace_patience), asio::detached);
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
            const std::string body =
                R"({"did":"did:web:alice.example.test","time_us":)" + std::to_string(n) +
                R"(,"kind":"commit","commit":{"rev":"3k2a","operation":"create","collection":"test.example.note","rkey":"r)" +
                std::to_string(n) + R"(","record":{"text":")" + std::string(200, 'x') + R"("}}})";
            const auto length = static_cast<std::uint32_t>(body.size());
            for (int i = 0; i < 4; ++i) frames.push_back(static_cast<char>(length >> (8 * i)));
            frames += body;
        }
        for (std::size_t at = 0; at < frames.size();)
            at += static_cast<std::size_t>(
                checked(static_cast<int>(::send(peer_, frames.data() + at, frames.size() - at, MSG_NOSIGNAL))));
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
    Translator translator(pool_, sender_, 2s);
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
    static constexpr std::chrono::milliseconds PATIENCE{500};

    // The subscriber on the stalled thread lags, whatever its filter: the
    // events its group missed are a gap in its stream too.
    void expect_stalled_thread_to_lag(Subscription second) {
        auto& lagged = metrics::subscriber_dropouts_total().with_label("lagged");
        const auto lagged_before = lagged.get();
        Readers readers;
        connect_two(readers, std::move(second));
        Translator translator(pool_, sender_, PATIENCE);
        constexpr std::int64_t events = 4096;
        const auto started = std::chrono::steady_clock::now();
        stall_second_thread(2000ms);
        translator.send(0, events - 1);
        // The first subscriber gets everything while the second thread still
        // sleeps: the translator was read on without it.
        const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(started + 1900ms -
                                                                                    std::chrono::steady_clock::now());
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
}  // namespace tidewhirl::testing
