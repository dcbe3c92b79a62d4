// SPDX-License-Identifier: Apache-2.0
// An accepted connection served from its first bytes: a whole request that
// came before the accept is served at once, without the front's context
// running; anything else is served once it comes, whole or in pieces.
// Handshakes wait behind plain requests, in the order they came.
#include "server/http/pending_connection.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tidewhirl::http {
namespace {

using namespace std::chrono_literals;

// Drives the accept path over real loopback sockets in a single thread, with the test playing the
// client. A Connection makes both ends; its server end goes to serve_accepted, or straight to the
// queue's serve, and the fixture's two routes note in served_ and taken_ which requests reached
// them and in what order. The context runs only inside run_for, so whatever is noted before that
// was done during the accept itself. The parametrised suite at the end reuses the fixture for
// requests cut at different points.
constexpr std::string_view HEALTH = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
// Asks for the takeover route without an Upgrade header line, so it is expected to be taken over
// at once, where HANDSHAKE waits in the queue.
constexpr std::string_view UPGRADE = "GET /up HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::string_view HANDSHAKE =
    "GET /up HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
constexpr std::string_view OK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The server's end of a loopback connection, accepted as the listener
// accepts, and the client's end.
class Connection {
public:
    Connection() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        client_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the connection into the backlog, so a blocking connect returns
        // before accept4 is called and one thread can play both ends.
        EXPECT_EQ(::connect(client_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        server_ = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        EXPECT_GE(server_, 0);
        ::close(listener);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Closes the client's end only; the server's descriptor passes on with the DetachedSocket from
    // accepted().
    ~Connection() { ::close(client_); }

    int server_side() const { return server_; }
    DetachedSocket accepted() const { return DetachedSocket(boost::asio::ip::tcp::v4(), server_); }

    void send(std::string_view bytes) const {
        ASSERT_EQ(::write(client_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    // Whatever the client has been sent, read until `size` bytes or a pause.
    std::string received(std::size_t size) const {
        std::string bytes;
        pollfd readable{.fd = client_, .events = POLLIN, .revents = 0};
        // Each wait for more bytes lasts at most 100 ms. One read may bring more than was asked
        // for, and all of it is returned, so a surplus shows up in the comparison.
        while (bytes.size() < size && ::poll(&readable, 1, 100) == 1) {
            char buffer[4096];
            const ssize_t n = ::read(client_, buffer, sizeof buffer);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

private:
    int client_ = -1;
    int server_ = -1;
};

struct TakenOver {
    int descriptor;
    std::string head;
};

struct Served {
    std::vector<std::string> order;  // "health" or the descriptor taken over
};

class PendingConnectionTest : public ::testing::Test {
protected:
    PendingConnectionTest() {
        router_.get("/health", [this](const Request&) {
            served_.push_back("health");
            return Answer{text_response(200, {}, "ok"), {}};
        });
        router_.get("/up", [this](const Request&) {
            // The function is handed the socket and the answer's head as text; the test records
            // both and never writes the head to the client.
            return Answer{text_response(101, {}, {}), [this](DetachedSocket socket, std::string head) {
                              served_.push_back(std::to_string(socket.descriptor()));
                              taken_ = TakenOver{socket.descriptor(), std::move(head)};
                              // The test keeps the descriptor: it closes with the connection.
                              socket.assign_to(kept_.emplace_back(io_), ignored_);
                          }};
        });
    }

    // Runs the front's context until `done` holds or a second passes.
    template <class Done>
    bool run_until(Done done) {
        // At most 100 turns of 10 ms each. The condition is asked again after the loop, so once
        // true it must stay true; the ones that read from clients append to what they have for
        // that reason.
        for (int turn = 0; turn < 100 && !done(); ++turn) io_.run_for(10ms);
        return done();
    }

    boost::asio::io_context io_;
    Router router_;
    std::shared_ptr<HandshakeQueue> queue_ = std::make_shared<HandshakeQueue>(router_, io_.get_executor());
    std::optional<TakenOver> taken_;
    std::vector<std::string> served_;
    // A deque, so adding a socket leaves references to the earlier ones valid. Declared after io_,
    // so the sockets are destroyed before the context they belong to.
    std::deque<boost::asio::ip::tcp::socket> kept_;
    boost::system::error_code ignored_;
};

TEST_F(PendingConnectionTest, AWholeRequestAlreadySentIsTakenOverWithoutTheContextRunning) {
    Connection connection;
    connection.send(UPGRADE);
    serve_accepted(connection.accepted(), queue_, io_);
    ASSERT_TRUE(taken_.has_value());
    EXPECT_EQ(taken_->descriptor, connection.server_side());
    EXPECT_TRUE(taken_->head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << taken_->head;
}

TEST_F(PendingConnectionTest, AnUpgradeSentAfterTheAcceptIsTakenOverOnceItComes) {
    Connection connection;
    serve_accepted(connection.accepted(), queue_, io_);
    io_.run_for(50ms);
    EXPECT_FALSE(taken_.has_value());
    connection.send(UPGRADE);
    ASSERT_TRUE(run_until([this] { return taken_.has_value(); }));
    EXPECT_EQ(taken_->descriptor, connection.server_side());
}

// A health check whole at its accept is answered before every handshake
// already waiting; one that comes later, before those still waiting then.
// Every handshake is taken over, in the order it came.
TEST_F(PendingConnectionTest, HandshakesWaitBehindPlainRequestsInTheOrderTheyCame) {
    // An odd number, so the early half is one larger and exceeds a single turn by two. If a turn
    // took 4, there would be 11 connections, 6 sent before their accept and 5 after.
    std::deque<Connection> connections(2 * HandshakeQueue::HANDSHAKES_PER_TURN + 3);
    Connection early_check;
    Connection late_check;
    // Half come before their accept, half after; those wait in the front's
    // context until served.
    std::vector<std::string> handshakes;
    const auto sends_first = [](std::size_t i) { return i % 2 == 0; };
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (sends_first(i)) connections[i].send(HANDSHAKE);
        serve_accepted(connections[i].accepted(), queue_, io_);
        if (sends_first(i)) handshakes.push_back(std::to_string(connections[i].server_side()));
    }
    // Sent only after every handshake connection is accepted, so the expected order is the even
    // indexes, then the odd ones: 0, 2, 4 and so on, then 1, 3, 5.
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (sends_first(i)) continue;
        connections[i].send(HANDSHAKE);
        handshakes.push_back(std::to_string(connections[i].server_side()));
    }
    early_check.send(HEALTH);
    serve_accepted(early_check.accepted(), queue_, io_);
    EXPECT_EQ(served_, std::vector<std::string>{"health"});
    // Only the early ones count: the context has not run, so the others' bytes are still unread.
    // With 11 handshakes that is (11 + 1) / 2 = 6.
    EXPECT_EQ(queue_->waiting(), (handshakes.size() + 1) / 2);

    serve_accepted(late_check.accepted(), queue_, io_);
    late_check.send(HEALTH);
    ASSERT_TRUE(run_until([&] { return served_.size() == handshakes.size() + 2; }));
    const auto late = std::find(served_.begin() + 1, served_.end(), "health");
    ASSERT_NE(late, served_.end());
    // Needs at least one handshake after the late check: with 11 handshakes served_ holds 13
    // entries, and the check must stand at index 11 or lower.
    EXPECT_LT(late - served_.begin(), std::ptrdiff_t(served_.size() - 1)) << "answered after every handshake";
    served_.erase(late);
    EXPECT_EQ(std::vector(served_.begin() + 1, served_.end()), handshakes);
    EXPECT_EQ(early_check.received(OK.size()), OK);
    EXPECT_EQ(late_check.received(OK.size()), OK);
    EXPECT_EQ(queue_->waiting(), 0u);
}

TEST_F(PendingConnectionTest, HandshakesBeyondTheBytesHeldAreServedAtOnce) {
    // Too large to be accepted: each is refused once served.
    std::string large(HANDSHAKE.substr(0, HANDSHAKE.size() - 2));
    // Each request takes a little over two fifths of the limit, so two fit and a third does not:
    // with a limit of 1000, the padding alone comes to 800 and then 1200 bytes.
    large += "X-Padding: " + std::string(HandshakeQueue::MAX_HELD_BYTES * 2 / 5, 'p') + "\r\n\r\n";
    std::deque<Connection> connections(3);
    for (auto& connection : connections) {
        queue_->serve(connection.accepted(), large, std::chrono::steady_clock::now() + 1s);
    }
    EXPECT_EQ(queue_->waiting(), 2u);
    std::vector<std::string> answers(connections.size());
    ASSERT_TRUE(run_until([&] {
        // Ten characters reach just as far as the first digit of the status, as in "HTTP/1.1 4".
        for (std::size_t i = 0; i < connections.size(); ++i) answers[i] += connections[i].received(10);
        return std::ranges::all_of(answers, [](const std::string& answer) { return answer.size() >= 10; });
    }));
    for (const auto& answer : answers) EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << answer;
    EXPECT_EQ(queue_->waiting(), 0u);
    EXPECT_TRUE(served_.empty());
}

struct UpgradeCase {
    std::string_view bytes;
    bool asks;
};

TEST(AsksToUpgrade, ReadsTheHeaderLinesOnly) {
    // A match needs the whole field name at the start of a header line, in any letter case; the
    // value does not matter, as the x case shows. The word in the request target, inside a longer
    // name or after the blank line does not count.
    const UpgradeCase cases[] = {
        {HANDSHAKE, true},
        {HEALTH, false},
        {"GET / HTTP/1.1\r\nupgrade: websocket\r\n", true},  // the head not yet whole
        {"GET / HTTP/1.1\r\nUPGRADE:x\r\n\r\n", true},
        {"GET /upgrade: HTTP/1.1\r\nHost: t\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX-Upgrade: websocket\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nUpgrade: websocket\r\n", false},  // in the body
        {"", false},
    };
    for (const auto& [bytes, asks] : cases) EXPECT_EQ(asks_to_upgrade(bytes), asks) << bytes;
}

// Requests sent in pieces: what comes before the accept, then the rest.
struct Pieces {
    const char* name;
    std::string before_accept;
    std::string after_accept;
    std::string answers;
};

class PendingConnectionPieces : public PendingConnectionTest, public ::testing::WithParamInterface<Pieces> {};

TEST_P(PendingConnectionPieces, AreAnsweredInOrderOnAKeptConnection) {
    const Pieces& pieces = GetParam();
    Connection connection;
    if (!pieces.before_accept.empty()) connection.send(pieces.before_accept);
    serve_accepted(connection.accepted(), queue_, io_);
    if (!pieces.after_accept.empty()) connection.send(pieces.after_accept);
    std::string answers;
    // The result is not asserted: if bytes are missing, the comparison below shows what did come.
    // After one answer of 40 bytes out of 80, the next read asks for 40 more.
    run_until([&] {
        answers += connection.received(pieces.answers.size() - answers.size());
        return answers.size() >= pieces.answers.size();
    });
    EXPECT_EQ(answers, pieces.answers);
    EXPECT_FALSE(taken_.has_value());
}

const std::string HEALTH_TEXT(HEALTH);
const std::string OK_TEXT(OK);

// The cuts fall inside the request line: 10 bytes end at "GET /healt", and 20 end after
// "HTTP/1.1", before its line break.
INSTANTIATE_TEST_SUITE_P(
    FirstBytes, PendingConnectionPieces,
    ::testing::Values(Pieces{"whole_before_accept", HEALTH_TEXT, "", OK_TEXT},
                      Pieces{"whole_after_accept", "", HEALTH_TEXT, OK_TEXT},
                      Pieces{"split_across_the_accept", HEALTH_TEXT.substr(0, 10), HEALTH_TEXT.substr(10), OK_TEXT},
                      Pieces{"two_in_the_first_bytes", HEALTH_TEXT + HEALTH_TEXT, "", OK_TEXT + OK_TEXT},
                      Pieces{"one_and_a_half_then_the_rest", HEALTH_TEXT + HEALTH_TEXT.substr(0, 20),
                             HEALTH_TEXT.substr(20), OK_TEXT + OK_TEXT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidewhirl::http
