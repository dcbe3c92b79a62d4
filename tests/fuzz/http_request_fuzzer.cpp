// SPDX-License-Identifier: Apache-2.0
// One HTTP request per input: parsed the way the server's connections parse
// it and, when it parses, routed to /subscribe and /health as the subscriber
// port routes them. The upgrade action is never run; only the answers are
// checked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>

#include "server/app/subscriber_port.hpp"
#include "server/http/session.hpp"
#include "server/subscribe/admission.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace tidewhirl;
namespace bhttp = boost::beast::http;

namespace {

// The table is built on the first call and shared by every later input, so routing one request
// must leave nothing behind that changes the answer to the next.
const http::Router& router() {
    static const http::Router table = [] {
        // Groups that never serve anyone: no take-over runs here.
        static WorkerPool pool(1);
        // Declared in order of dependence: the hub takes its executor from the pool, and the
        // groups use both. Being static, they are destroyed in reverse order, and the handler
        // below can name the groups without capturing them.
        static EventSender hub(0, HUB_MAX_BYTES, pool.main().get_executor());
        static SubscriberGroups groups(pool, Timings{}, hub.tap());
        // An accepted upgrade holds one of these 100 places only until its answer is destroyed at
        // the end of the input, so accepted inputs do not use the places up.
        auto state = std::make_shared<const ServerState>(ServerState{AdmissionPlaces(100)});
        http::Router r;
        r.get("/subscribe",
              [state](const http::Request& request) { return subscribe_handler(request, state, groups); });
        r.get("/health", health_handler);
        return r;
    }();
    return table;
}

void check_answer(const http::Request& request, const http::Answer& answer) {
    const unsigned status = answer.response.result_int();
    const std::string_view target = request.target();
    const std::string_view path = http::target_path(target);  // absolute-form targets route by their path
    const bool known = path == "/subscribe" || path == "/health";
    // HEAD is left out of the 405 rule below because the two routes may treat it differently; a
    // 405 for HEAD still passes the status list at the end.
    const bool get_or_head = request.method() == bhttp::verb::get || request.method() == bhttp::verb::head;

    if (!known) fuzz::check(status == 404, "unknown path not answered 404", target);
    if (known && !get_or_head) fuzz::check(status == 405, "other method not answered 405", target);
    if (status == 101) {
        fuzz::check(path == "/subscribe" && request.method() == bhttp::verb::get, "101 outside GET /subscribe", target);
        // A 101 and a take-over action must come together: this branch demands the action, the
        // other forbids it.
        fuzz::check(static_cast<bool>(answer.take_over), "101 without a take-over action");
        const auto accept = answer.response.find(bhttp::field::sec_websocket_accept);
        // A 20-byte SHA-1 digest in base64 is 28 characters long, padding included.
        fuzz::check(accept != answer.response.end() && accept->value().size() == 28, "101 without a valid accept key");
    } else {
        fuzz::check(!answer.take_over, "take-over action on a refusal", std::to_string(status));
    }
    fuzz::check(status == 101 || status == 200 || status == 400 || status == 404 || status == 405 || status == 503,
                "unexpected status", std::to_string(status));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(http::REQUEST_HEADER_LIMIT);
    parser.body_limit(http::REQUEST_BODY_LIMIT);
    // Lets one put go on from the header into the body instead of stopping after each element.
    parser.eager(true);
    boost::asio::const_buffer input(data, size);
    boost::system::error_code ec;
    while (!parser.is_done() && input.size() != 0) {
        const std::size_t used = parser.put(input, ec);
        // An error ends the loop, including the one that asks for more input when the request is
        // cut short. A put that takes nothing would otherwise repeat forever on the same bytes.
        if (ec || used == 0) break;
        input += used;
    }
    // Only complete requests reach the router. Bytes after the end of a complete request are
    // ignored, since the loop stops once the parser is done.
    if (!parser.is_done()) return 0;

    const http::Request request = parser.release();
    const http::Answer answer = router().route(request);
    check_answer(request, answer);
    return 0;
}
