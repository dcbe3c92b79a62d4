// SPDX-License-Identifier: Apache-2.0
// A subscriber's socket joins its thread's reactor only to wait, and is
// closed exactly once, whether it ever waited or not.
#include "server/fanout/subscriber_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace tidewhirl {
namespace {

namespace asio = boost::asio;

// F_GETFD fails with EBADF only when the number names no open descriptor, so any other failure
// still counts as open. The number can be reused, so a check after a close must come before
// anything else opens a descriptor.
bool descriptor_open(int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF; }

class SubscriberSocketTest : public ::testing::Test {
protected:
    SubscriberSocketTest() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends_.data()), 0);
        boost::system::error_code ec;
        // From here socket_ owns ends_[0], which is why the destructor closes only ends_[1].
        socket_.assign(SubscriberSocket::Tcp::v4(), ends_[0], ec);
        EXPECT_FALSE(ec);
    }
    ~SubscriberSocketTest() override { ::close(ends_[1]); }

    std::array<int, 2> ends_{-1, -1};
    SubscriberSocket socket_;
    asio::io_context io_;
};

TEST_F(SubscriberSocketTest, NeverWaitedOnIsClosedOnce) {
    const int descriptor = socket_.native_handle();
    {
        // The inner scope ends the new owner's life, so the descriptor must be gone right after
        // it, with no wait ever started.
        SubscriberSocket moved(std::move(socket_));
        EXPECT_FALSE(socket_.is_open());
        EXPECT_EQ(moved.native_handle(), descriptor);
        EXPECT_TRUE(descriptor_open(descriptor));
    }
    EXPECT_FALSE(descriptor_open(descriptor));
}

TEST_F(SubscriberSocketTest, RegistersOnceAndCloseEndsItsWait) {
    boost::system::error_code ec;
    auto* waitable = socket_.waitable(io_, ec);
    ASSERT_NE(waitable, nullptr) << ec.message();
    EXPECT_EQ(socket_.waitable(io_, ec), waitable);
    EXPECT_EQ(waitable->native_handle(), socket_.native_handle());

    // Stays empty until the handler runs, which tells a wait that never completed from one that
    // completed without an error.
    std::optional<boost::system::error_code> waited;
    waitable->async_wait(SubscriberSocket::Waitable::wait_read,
                         [&](const boost::system::error_code& result) { waited = result; });
    const int descriptor = socket_.native_handle();
    socket_.close();
    // Nothing is written to the other end, so only the close can complete the wait. The handler
    // runs inside run(), which would block here if the wait were still pending.
    io_.run();
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(*waited, asio::error::operation_aborted);
    EXPECT_FALSE(descriptor_open(descriptor));
}

TEST_F(SubscriberSocketTest, ClosedCannotWait) {
    socket_.close();
    boost::system::error_code ec;
    EXPECT_EQ(socket_.waitable(io_, ec), nullptr);
    EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace tidewhirl
