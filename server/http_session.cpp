/*
 * Serves HTTP/1.1 over one connection at a time per coroutine: it reads a request, looks up its
 * path, writes the answer and repeats while the client wants keep-alive. A handler may instead
 * return a callback that receives the stream once its response has been written. A read or write
 * that fails or times out ends the connection without an error response.
 */
#include "server/http_session.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace tidewhirl::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

Response text_response(unsigned status, std::string_view content_type, std::string body) {
    Response res{static_cast<bhttp::status>(status), 11};
    if (!content_type.empty()) res.set(bhttp::field::content_type, content_type);
    res.body() = std::move(body);
    return res;
}

void Router::get(std::string path, Handler handler) { routes_.emplace(std::move(path), std::move(handler)); }

Answer Router::route(const Request& request) const {
    const std::string_view target = request.target();
    // The query string takes no part in the lookup: "/a?x=1" is cut at index 2 to "/a". Without a
    // '?', find gives npos and the whole target is kept.
    const std::string_view path = target.substr(0, target.find('?'));
    const auto it = routes_.find(path);
    if (it == routes_.end()) return {text_response(404, {}, {}), {}};
    const auto method = request.method();
    if (method != bhttp::verb::get && method != bhttp::verb::head) {
        Answer answer{text_response(405, {}, {}), {}};
        answer.response.set(bhttp::field::allow, "GET,HEAD");
        return answer;
    }
    return it->second(request);
}

namespace {

template <class Message>
asio::awaitable<bool> write_message(beast::tcp_stream& stream, Message& message) {
    boost::system::error_code ec;
    stream.expires_after(REQUEST_TIMEOUT);
    co_await bhttp::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// HEAD keeps the GET answer's status and headers, Content-Length included,
// and carries no body.
asio::awaitable<bool> write_answer(beast::tcp_stream& stream, Response& response, bool head) {
    const bool upgrade = response.result() == bhttp::status::switching_protocols;
    // A 101 response has no body, so it must go out without a computed Content-Length.
    if (!upgrade) response.prepare_payload();
    if (!head) co_return co_await write_message(stream, response);
    // Runs after prepare_payload, so the length of the dropped body is already among the moved
    // headers.
    bhttp::response<bhttp::empty_body> header_only{std::move(response.base())};
    co_return co_await write_message(stream, header_only);
}

}  // namespace

// The router is held by reference and must outlive the coroutine.
asio::awaitable<void> serve_connection(beast::tcp_stream stream, const Router& router) {
    // Lives across requests because a read may also take in the start of the next pipelined one.
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(REQUEST_HEADER_LIMIT);
        boost::system::error_code ec;
        stream.expires_after(REQUEST_TIMEOUT);
        co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;  // peer gone, malformed or too slow: just close

        Request request = parser.release();
        Answer answer = router.route(request);
        const bool keep_alive = request.keep_alive();
        if (!answer.take_over) answer.response.keep_alive(keep_alive);
        const bool head = request.method() == bhttp::verb::head;
        if (!co_await write_answer(stream, answer.response, head)) co_return;
        if (answer.take_over) {
            // Lifts the deadline set for the write, which would otherwise still apply under the
            // new owner.
            stream.expires_never();
            answer.take_over(std::move(stream));
            co_return;
        }
        if (!keep_alive) {
            stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            co_return;
        }
    }
}

}  // namespace tidewhirl::http
