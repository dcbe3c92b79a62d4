// SPDX-License-Identifier: Apache-2.0
#include "tools/tail_url.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/ascii.hpp"

namespace tidewhirl::tail {
namespace {

constexpr std::string_view DEFAULT_PATH = "/subscribe";

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix is passed whole and
    // not read past its end.
    return ascii::iequals(text.substr(0, prefix.size()), prefix);
}

struct HostPort {
    std::string host;
    std::string port;
};

// host, host:port, [v6] or [v6]:port.
Result<HostPort> split_authority(std::string_view authority) {
    HostPort out{.host = {}, .port = "80"};
    std::string_view rest;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return make_error("unterminated [ in the URL's host");
        out.host = authority.substr(1, close - 1);
        // For [::1]:8080 the host becomes ::1, without brackets, and rest is :8080.
        rest = authority.substr(close + 1);
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails below: fe80::1
        // leaves ::1 as rest, and :1 is not all digits.
        const auto colon = authority.find(':');
        out.host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    }
    if (!rest.empty()) {
        // Rejects text after ] that doesn't start with a colon, and also a colon with no digits
        // after it.
        if (rest.front() != ':' || !is_digits(rest.substr(1))) return make_error("bad port in the URL");
        out.port = rest.substr(1);
    }
    if (out.host.empty()) return make_error("no host in the URL");
    return out;
}

// Characters a query may carry as they are (RFC 3986) and that form
// decoding leaves alone: list separators and the colons of account
// identifiers stay readable and cost one byte, not three, so that long
// lists fit the server's request limit.
bool is_literal_in_query(unsigned char c) { return is_unreserved(c) || c == ',' || c == ':' || c == '@' || c == '/'; }

// Percent-encodes everything else, '&', '=', '+' and '%' included.
std::string percent_encode(std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        // Where char is signed, a byte above 0x7F would be negative and byte >> 4 would index
        // outside HEX. As unsigned, 0xC3 becomes %C3.
        const auto byte = static_cast<unsigned char>(c);
        if (is_literal_in_query(byte)) {
            out += c;
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        }
    }
    return out;
}

}  // namespace

Result<Endpoint> parse_url(std::string_view url) {
    if (starts_with_ignoring_case(url, "wss://")) return make_error("wss:// is not supported; use ws://");
    if (!starts_with_ignoring_case(url, "ws://")) return make_error(fmt::format("not a ws:// URL: {}", url));
    const std::string_view rest = url.substr(5);
    const auto split = rest.find_first_of("/?#");
    auto authority = rest.substr(0, split);
    // Only the authority is searched, so an @ in the path or query is accepted.
    if (authority.find('@') != std::string_view::npos)
        return make_error("user information in the URL is not supported");
    auto parts = split_authority(authority);
    if (!parts) return std::unexpected(parts.error());

    std::string target(split == std::string_view::npos ? std::string_view{} : rest.substr(split));
    if (const auto fragment = target.find('#'); fragment != std::string::npos) target.erase(fragment);
    // A query without a path keeps its query: ?a=1 becomes /subscribe?a=1.
    if (target.empty() || target.front() == '?') target.insert(0, DEFAULT_PATH);
    return make_endpoint(std::move(parts->host), std::move(parts->port), std::move(target));
}

Endpoint make_endpoint(std::string host, std::string port, std::string target) {
    const bool v6 = host.find(':') != std::string::npos;
    // Copies host, which is moved from only in the return below. For ::1 and port 8080 the header
    // ends up as [::1]:8080.
    std::string header = v6 ? fmt::format("[{}]", host) : host;
    if (port != "80") header += ":" + port;
    return Endpoint{std::move(host), std::move(port), std::move(header), std::move(target)};
}

void add_query(std::string& target, std::string_view key, std::string_view value) {
    // Adding a=1 and then b=2 to /subscribe gives /subscribe?a=1&b=2. A target already ending in ?
    // or & gets no further separator, and a repeated key is appended again, not replaced.
    const bool has_query = target.find('?') != std::string::npos;
    if (!has_query) {
        target += '?';
    } else if (target.back() != '?' && target.back() != '&') {
        target += '&';
    }
    target += percent_encode(key);
    target += '=';
    target += percent_encode(value);
}

}  // namespace tidewhirl::tail
