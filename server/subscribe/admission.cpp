// SPDX-License-Identifier: Apache-2.0
#include "server/subscribe/admission.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/comma_list.hpp"
#include "core/hex.hpp"
#include "core/utf8.hpp"
#include "server/observe/metrics.hpp"
#include "server/subscribe/subscriber_start.hpp"
#include "server/wire/compression.hpp"
#include "server/wire/websocket_frame.hpp"

namespace tidewhirl {

namespace bhttp = boost::beast::http;

namespace {

// Percent-decoding with "+" as space; a "%" not followed by two hex digits
// stays as it is. Invalid UTF-8 in the result becomes U+FFFD.
std::string form_decode(std::string_view raw) {
    std::string bytes;
    bytes.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < raw.size() && hex_digit_value(raw[i + 1]) >= 0 &&
                   hex_digit_value(raw[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_digit_value(raw[i + 1]) * 16 + hex_digit_value(raw[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return utf8::replace_invalid(bytes);
}

Result<bool> parse_bool(std::string_view value) {
    if (value == "true") return true;
    if (value == "false") return false;
    return make_error("provided string was not `true` or `false`");
}

// Signed 64-bit decimal with an optional sign, digit by digit, so that an
// overflow is reported where it happens, before any later bad character.
Result<std::int64_t> parse_cursor(std::string_view value) {
    if (value.empty()) return make_error("cannot parse integer from empty string");
    bool negative = false;
    if (value.front() == '+' || value.front() == '-') {
        negative = value.front() == '-';
        value.remove_prefix(1);
        if (value.empty()) return make_error("invalid digit found in string");
    }
    std::int64_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return make_error("invalid digit found in string");
        const int digit = c - '0';
        if (__builtin_mul_overflow(result, 10, &result) || (negative ? __builtin_sub_overflow(result, digit, &result)
                                                                     : __builtin_add_overflow(result, digit, &result)))
            return make_error(negative ? "number too small to fit in target type"
                                       : "number too large to fit in target type");
    }
    return result;
}

template <class T>
Result<void> set_once(std::optional<T>& slot, std::string_view key, Result<T> value) {
    if (slot) return make_error(fmt::format("duplicate field `{}`", key));
    if (!value) return std::unexpected(value.error());
    slot = std::move(*value);
    return {};
}

Result<void> apply_pair(SubscribeQuery& query, std::string_view key, std::string value) {
    if (key == "wantedCollections")
        return set_once(query.wanted_collections, key, Result<std::string>(std::move(value)));
    if (key == "wantedDids") return set_once(query.wanted_dids, key, Result<std::string>(std::move(value)));
    if (key == "cursor") return set_once(query.cursor, key, parse_cursor(value));
    if (key == "compress") return set_once(query.compress, key, parse_bool(value));
    if (key == "requireHello") return set_once(query.require_hello, key, parse_bool(value));
    return {};  // unknown keys are skipped
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
    while (!s.empty()) {
        auto [c, len] = utf8::decode_first(s);
        if (!is_white_space(c)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        auto [c, len] = utf8::decode_last(s);
        if (!is_white_space(c)) break;
        s.remove_suffix(len);
    }
    return s;
}

// Repeated lines of a list-valued header read as one list: their values
// joined with ", ".
std::optional<std::string> combined_value(const http::Request& request, bhttp::field name) {
    std::optional<std::string> combined;
    const auto [first, last] = request.equal_range(name);
    for (auto field = first; field != last; ++field) {
        if (combined) combined->append(", ");
        else combined.emplace();
        combined->append(field->value());
    }
    return combined;
}

bool contains_upgrade_token(const std::optional<std::string>& value) {
    if (!value || !utf8::is_valid(*value)) return false;
    return ascii::lowered(*value).find("upgrade") != std::string::npos;
}

// Upgrade is a list of protocols ("h2c, websocket"); one of them must be
// websocket.
bool offers_websocket(const std::optional<std::string>& value) {
    if (!value) return false;
    const bool searched_all = for_each_item(
        *value, http::trim_ows, [](std::string_view protocol) { return !ascii::iequals(protocol, "websocket"); });
    return !searched_all;
}

http::Answer refuse(unsigned status, std::string body) {
    return {http::text_response(status, "text/plain; charset=utf-8", std::move(body)), {}};
}

// The handshake's own checks, made before the query is read: the method is
// GET, Connection contains "upgrade", Upgrade lists "websocket", the version
// is 13 and a key is present. The first that fails answers, so a client that
// gets several wrong hears about the earliest.
std::optional<http::Answer> check_handshake(const http::Request& request) {
    if (request.method() != bhttp::verb::get) return refuse(405, "Request method must be `GET`");
    if (!contains_upgrade_token(combined_value(request, bhttp::field::connection)))
        return refuse(400, "Connection header did not include 'upgrade'");
    if (!offers_websocket(combined_value(request, bhttp::field::upgrade)))
        return refuse(400, "`Upgrade` header did not include 'websocket'");
    auto version = request.find(bhttp::field::sec_websocket_version);
    if (version == request.end() || version->value() != "13")
        return refuse(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (request.find(bhttp::field::sec_websocket_key) == request.end())
        return refuse(400, "`Sec-WebSocket-Key` header missing");
    return std::nullopt;
}

}  // namespace

Result<SubscribeQuery> decode_subscribe_query(std::string_view raw_query) {
    SubscribeQuery query;
    Result<void> applied;
    for_each_item(
        raw_query, untrimmed,
        [&](std::string_view pair) {
            if (pair.empty()) return true;
            const auto eq = pair.find('=');
            const std::string key = form_decode(pair.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
            applied = apply_pair(query, key, std::move(value));
            return applied.has_value();
        },
        '&');
    if (!applied) return std::unexpected(applied.error());
    return query;
}

FilterSet parse_list(const std::optional<std::string>& value) {
    if (!value) return {};
    std::vector<std::string_view> entries;  // into `value`, copied once into the set
    for_each_item(*value, trim_white_space, [&](std::string_view entry) {
        if (!entry.empty()) entries.push_back(entry);
        return true;
    });
    return FilterSet(std::move(entries));
}

http::Answer subscribe_handler(const http::Request& request, const std::shared_ptr<const ServerState>& state,
                               SubscriberGroups& groups) {
    if (auto refusal = check_handshake(request)) return std::move(*refusal);

    const std::string_view target = request.target();
    const auto question = target.find('?');
    auto query = decode_subscribe_query(question == std::string_view::npos ? std::string_view{}
                                                                           : target.substr(question + 1));
    if (!query) return refuse(400, "Failed to deserialize query string: " + query.error().message);

    const bool compress = query->compress.value_or(false);
    if (compress && !dict_available())
        return refuse(503, "compress=true is unavailable: zstd dictionary not vendored in this build");

    // The place is held from here on: by the take-over action until the
    // stream starts, then by the stream. Every way out gives it back.
    auto place = state->places.try_take();
    // Admission no longer reads the connected gauge, but the gauge still
    // joins the exposition from the first admission decision on.
    metrics::subscribers_connected();
    if (!place) {
        metrics::subscribers_total().with_label("rejected_capacity").add();
        return refuse(503, "at subscriber capacity");
    }
    SubscriberStart start{
        .subscription = Subscription(parse_list(query->wanted_collections), parse_list(query->wanted_dids), compress),
        .place = std::move(*place),
    };

    http::Response response{bhttp::status::switching_protocols, 11};
    response.set(bhttp::field::connection, "upgrade");
    response.set(bhttp::field::upgrade, "websocket");
    response.set(bhttp::field::sec_websocket_accept,
                 websocket::accept_key(request.find(bhttp::field::sec_websocket_key)->value()));
    return {std::move(response),
            [&groups, start = std::move(start)](http::DetachedSocket socket, std::string response_head) mutable {
                run_subscriber(std::move(socket), std::move(response_head), groups, std::move(start));
            }};
}

}  // namespace tidewhirl
