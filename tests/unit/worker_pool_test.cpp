// SPDX-License-Identifier: Apache-2.0
// Shutting the pool down: whatever the threads' pending work still holds is
// dropped while every context it may be bound to is alive.
#include "server/runtime/worker_pool.hpp"

#include <sched.h>

#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/event/hub.hpp"

namespace tidewhirl {
namespace {

namespace asio = boost::asio;

TEST(WorkerPool, CountsTheCpusTheThreadMayRunOn) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(usable_cpu_count(), static_cast<unsigned>(CPU_COUNT(&allowed)));

    // Confined to one CPU, as under taskset -c N: one worker, whatever the
    // machine has.
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    unsigned confined = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) confined = usable_cpu_count();
    }).join();
    EXPECT_EQ(confined, 1u);
}

TEST(WorkerPool, WorkLeftOnOneThreadMayHoldObjectsBoundToAnother) {
    bool dropped = false;
    {
        WorkerPool pool(2);
        // The hub's pacing signal is bound to the first context; the last
        // reference to it sits in work pending on the second, as when a
        // connection there still holds the server's state at shutdown.
        auto sender = std::make_shared<EventSender>(0, HUB_MAX_BYTES, pool.main().get_executor());
        struct DropsLast {
            std::shared_ptr<EventSender> sender;
            bool* dropped;
            ~DropsLast() {
                if (sender) *dropped = true;
            }
        };
        // Never run: the pool is destroyed with the work still pending.
        asio::post(pool.at(1), [holder = std::make_shared<DropsLast>(DropsLast{std::move(sender), &dropped})] {});
    }
    // Under AddressSanitizer a channel outliving its context is a
    // use-after-free here.
    EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace tidewhirl
