// SPDX-License-Identifier: Apache-2.0
#include "server/http/session.hpp"

#include <array>
#include <memory>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/ascii.hpp"
#include "core/comma_list.hpp"
#include "core/error.hpp"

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

namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Length of "scheme://authority" at the start of an absolute-form target,
// or 0 for any other form.
std::size_t scheme_and_authority_length(std::string_view target) {
    const auto colon = target.find("://");
    if (colon == 0 || colon == std::string_view::npos) return 0;
    const std::string_view scheme = target.substr(0, colon);
    if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return 0;
    for (char c : scheme)
        if (!is_scheme_char(c)) return 0;
    const auto authority_end = target.find_first_of("/?#", colon + 3);
    return authority_end == std::string_view::npos ? target.size() : authority_end;
}

// Whether the Transfer-Encoding lines of a request (none if empty) can be
// read: none at all, or "chunked" alone. Anything else leaves the body's
// length unknown (400) or names a coding this server does not decode (501).
enum class TransferCoding { none_or_chunked, unknown_length, not_implemented };

TransferCoding classify_transfer_coding(const std::vector<std::string_view>& lines) {
    if (lines.empty()) return TransferCoding::none_or_chunked;
    std::size_t codings = 0;
    std::size_t chunked = 0;
    bool last_is_chunked = false;
    // A parameter (";q=...") belongs to its coding's name.
    const auto coding_name = [](std::string_view item) { return trim_ows(item.substr(0, item.find(';'))); };
    for (std::string_view line : lines) {
        for_each_item(line, coding_name, [&](std::string_view name) {
            if (!name.empty()) {
                ++codings;
                last_is_chunked = ascii::iequals(name, "chunked");
                if (last_is_chunked) ++chunked;
            }
            return true;
        });
    }
    if (codings == 1 && chunked == 1) return TransferCoding::none_or_chunked;
    if (last_is_chunked && chunked == 1) return TransferCoding::not_implemented;
    return TransferCoding::unknown_length;
}

}  // namespace

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view target_path(std::string_view target) {
    const std::size_t prefix = scheme_and_authority_length(target);
    std::string_view rest = target.substr(prefix);
    rest = rest.substr(0, rest.find('?'));
    if (prefix != 0) {
        rest = rest.substr(0, rest.find('#'));
        if (rest.empty()) return "/";
    }
    return rest;
}

Answer Router::route(const Request& request) const {
    const std::string_view path = target_path(request.target());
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
asio::awaitable<bool> write_message(Stream& stream, Message& message) {
    boost::system::error_code ec;
    stream.expires_after(REQUEST_TIMEOUT);
    co_await bhttp::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

std::string serialized_head(const Response& response) {
    std::ostringstream head;
    head << response.base();
    return std::move(head).str();
}

// HEAD keeps the GET answer's status and headers, Content-Length included,
// and carries no body.
asio::awaitable<bool> write_answer(Stream& stream, Response& response, bool head) {
    const bool upgrade = response.result() == bhttp::status::switching_protocols;
    if (!upgrade) response.prepare_payload();
    if (!head) co_return co_await write_message(stream, response);
    bhttp::response<bhttp::empty_body> header_only{std::move(response.base())};
    co_return co_await write_message(stream, header_only);
}

// A request body that is counted against the parser's body limit and kept
// nowhere: no route reads one.
struct discarded_body {
    struct value_type {};

    class reader {
    public:
        template <bool is_request, class Fields>
        reader(bhttp::header<is_request, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            ec = {};
            return asio::buffer_size(buffers);
        }
        void finish(boost::system::error_code& ec) { ec = {}; }
    };
};

using RequestParser = bhttp::request_parser<discarded_body>;

void limit(RequestParser& parser) {
    parser.header_limit(REQUEST_HEADER_LIMIT);
    parser.body_limit(REQUEST_BODY_LIMIT);
}

// The refusal of a request whose body cannot be framed, if it is one. Its
// body must not be taken for the next request, so the connection closes.
std::optional<Response> transfer_coding_refusal(const RequestParser& parser) {
    std::vector<std::string_view> lines;
    const auto [first, last] = parser.get().equal_range(bhttp::field::transfer_encoding);
    for (auto field = first; field != last; ++field) lines.push_back(field->value());
    switch (classify_transfer_coding(lines)) {
        case TransferCoding::none_or_chunked: return std::nullopt;
        case TransferCoding::unknown_length: return text_response(400, {}, {});
        case TransferCoding::not_implemented: return text_response(501, {}, {});
    }
    return std::nullopt;
}

// The answer to a request that broke one of the size limits, if it did;
// any other read error ends the connection without an answer.
std::optional<Response> limit_refusal(const boost::system::error_code& ec) {
    constexpr std::string_view TEXT = "text/plain; charset=utf-8";
    if (ec == bhttp::error::header_limit)
        return text_response(431, TEXT,
                             fmt::format("request header fields over the limit of {} bytes\n", REQUEST_HEADER_LIMIT));
    if (ec == bhttp::error::body_limit)
        return text_response(413, TEXT, fmt::format("request body over the limit of {} bytes\n", REQUEST_BODY_LIMIT));
    return std::nullopt;
}

// Reads and drops what the peer still sends, until it closes or the linger
// limits run out, so that closing does not reset the connection.
asio::awaitable<void> linger(Stream& stream) {
    std::array<char, 4096> scratch;
    std::size_t discarded = 0;
    stream.expires_after(REFUSAL_LINGER_TIME);
    while (discarded < REFUSAL_LINGER_BYTES) {
        boost::system::error_code ec;
        discarded += co_await stream.async_read_some(asio::buffer(scratch),
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

asio::awaitable<void> refuse_and_close(Stream& stream, Response response) {
    response.keep_alive(false);
    response.prepare_payload();
    if (!co_await write_message(stream, response)) co_return;
    boost::system::error_code ec;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (!ec) co_await linger(stream);
}

// Reads one request, its body discarded. Answers and closes itself when
// the request is refused; then, or when the peer goes or the request is
// malformed or too slow, gives nothing.
asio::awaitable<std::optional<Request>> read_request(Stream& stream, beast::flat_buffer& buffer,
                                                     std::chrono::steady_clock::time_point deadline) {
    RequestParser parser;
    limit(parser);
    boost::system::error_code ec;
    stream.expires_at(deadline);
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
        if (auto refusal = transfer_coding_refusal(parser)) {
            co_await refuse_and_close(stream, std::move(*refusal));
            co_return std::nullopt;
        }
        if (!parser.is_done())
            co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
        if (auto refusal = limit_refusal(ec)) {
            // Nothing more is parsed: the connection lingers without the
            // request's bytes.
            buffer.clear();
            buffer.shrink_to_fit();
            co_await refuse_and_close(stream, std::move(*refusal));
        }
        co_return std::nullopt;
    }
    co_return Request{std::move(parser.release().base())};
}

// The connection out of the front's context, for a handler to take over.
Result<DetachedSocket> detach(Stream& stream) {
    boost::system::error_code ec;
    const auto local = stream.socket().local_endpoint(ec);
    if (ec) return make_error(ec.message());
    const int descriptor = stream.socket().release(ec);
    if (ec) return make_error(ec.message());
    return DetachedSocket(local.protocol(), descriptor);
}

// Answers a routed request, or hands its connection to the handler that
// takes it over; whether the connection carries another request.
asio::awaitable<bool> deliver(Stream& stream, const Request& request, Answer& answer) {
    if (answer.take_over) {
        stream.expires_never();
        auto socket = detach(stream);
        if (socket) answer.take_over(std::move(*socket), serialized_head(answer.response));
        co_return false;
    }
    const bool keep_alive = request.keep_alive();
    answer.response.keep_alive(keep_alive);
    const bool head = request.method() == bhttp::verb::head;
    if (!co_await write_answer(stream, answer.response, head)) co_return false;
    if (!keep_alive) {
        boost::system::error_code ec;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        co_return false;
    }
    co_return true;
}

// A request read and routed before its connection's session began.
struct Routed {
    Request request;
    Answer answer;
};

// Serves a connection's requests in turn, `first` (if any) already read;
// `buffer` holds what was read beyond that.
asio::awaitable<void> serve_requests(Stream stream, const Router& router, beast::flat_buffer buffer,
                                     std::chrono::steady_clock::time_point first_deadline,
                                     std::unique_ptr<Routed> first) {
    if (first) {
        if (!co_await deliver(stream, first->request, first->answer)) co_return;
        first.reset();
        first_deadline = std::chrono::steady_clock::now() + REQUEST_TIMEOUT;
    }
    for (auto deadline = first_deadline;; deadline = std::chrono::steady_clock::now() + REQUEST_TIMEOUT) {
        std::optional<Request> request = co_await read_request(stream, buffer, deadline);
        if (!request) co_return;
        Answer answer = router.route(*request);
        if (!co_await deliver(stream, *request, answer)) co_return;
    }
}

beast::flat_buffer holding(std::string_view bytes) {
    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(bytes.size()), asio::buffer(bytes)));
    return buffer;
}

}  // namespace

void serve_from_first_bytes(DetachedSocket socket, std::string_view first_bytes, const Router& router,
                            const Stream::executor_type& executor,
                            std::chrono::steady_clock::time_point first_deadline) {
    RequestParser parser;
    limit(parser);
    boost::system::error_code ec;
    const std::size_t parsed = parser.put(asio::buffer(first_bytes), ec);
    // Only a request complete in these bytes, with nothing to refuse, is
    // answered here; any other case is read and judged in full below.
    const bool whole = !ec && parser.is_done() && !transfer_coding_refusal(parser);
    std::unique_ptr<Routed> first;
    if (whole) {
        Request request{std::move(parser.release().base())};
        Answer answer = router.route(request);
        if (answer.take_over) {
            answer.take_over(std::move(socket), serialized_head(answer.response));
            return;
        }
        first = std::make_unique<Routed>(std::move(request), std::move(answer));
    }
    Stream::socket_type joined(executor);
    socket.assign_to(joined, ec);
    if (ec) return;
    auto buffer = holding(whole ? first_bytes.substr(parsed) : first_bytes);
    asio::co_spawn(
        executor,
        serve_requests(Stream(std::move(joined)), router, std::move(buffer), first_deadline, std::move(first)),
        asio::detached);
}

}  // namespace tidewhirl::http
