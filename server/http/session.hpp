// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http/detached_socket.hpp"

namespace tidewhirl::http {

namespace beast = boost::beast;
using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<beast::http::string_body>;
// A connection as the front serves it, on the front's one thread.
using Stream = beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Time allowed to receive one request (idle keep-alive included) and to
// write one response.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{30};
// Room for long subscription lists in the query string; a larger request
// head is answered 431 and its connection closed.
inline constexpr std::uint32_t REQUEST_HEADER_LIMIT = 64 * 1024;
// No route takes a body: one up to this size is read and thrown away, so
// that the connection can carry the next request; a larger one is answered
// 413 and its connection closed, without reading it.
inline constexpr std::uint64_t REQUEST_BODY_LIMIT = 64 * 1024;
// After a refusal the server stops sending and reads on, discarding, until
// the peer closes or one of these runs out: closing a socket with unread
// bytes resets the connection, and the peer may lose the refusal with it.
inline constexpr std::chrono::seconds REFUSAL_LINGER_TIME{2};
inline constexpr std::size_t REFUSAL_LINGER_BYTES = 1024 * 1024;

// What a handler answers: the response, and for a protocol upgrade the
// action that takes the connection over. That action gets the connection
// detached from the front and the response's head serialized, to write
// first from the thread that serves the connection from then on, so that
// nothing reaches the client before it and the client never sees its
// upgrade before the server serves it.
struct Answer {
    Response response;
    std::move_only_function<void(DetachedSocket socket, std::string response_head)> take_over;
};

using Handler = std::function<Answer(const Request&)>;

Response text_response(unsigned status, std::string_view content_type, std::string body);

// A header value with the optional white space (spaces and tabs) around it
// removed.
std::string_view trim_ows(std::string_view s);

// The path of a request target, without its query: the origin form
// "/p?q" gives "/p"; the absolute form "http://host/p?q" gives "/p" too, and
// "http://host" gives "/".
std::string_view target_path(std::string_view target);

// Exact-path routing of GET routes: HEAD goes to the GET handler and is
// answered without a body, other methods get 405 with Allow, unknown paths
// 404, all with empty bodies.
class Router {
public:
    void get(std::string path, Handler handler);
    Answer route(const Request& request) const;

private:
    std::map<std::string, Handler, std::less<>> routes_;
};

// Serves a connection, held by no context, from its first bytes. When they
// hold a whole request that a handler takes over, the connection goes to
// that handler as it is, without the front's stream, parser and task: in a
// reconnect storm that is most of the front's work per connection. Any
// other connection is served on `executor`'s context, with keep-alive, those
// bytes first, until the peer goes, a request is malformed or times out, or
// a handler takes it over. Its first request must be whole by
// `first_deadline`.
void serve_from_first_bytes(DetachedSocket socket, std::string_view first_bytes, const Router& router,
                            const Stream::executor_type& executor,
                            std::chrono::steady_clock::time_point first_deadline);

}  // namespace tidewhirl::http
