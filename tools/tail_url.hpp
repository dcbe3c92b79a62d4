// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

// Where the subscriber client connects and what it asks for.
namespace tidewhirl::tail {

struct Endpoint {
    std::string host;  // as given to the resolver (IPv6 without brackets)
    std::string port;
    std::string host_header;  // the Host header: host, with :port unless it is 80
    std::string target;       // path and query
};

// Parses ws://host[:port][/path][?query]. An empty path becomes /subscribe.
Result<Endpoint> parse_url(std::string_view url);

Endpoint make_endpoint(std::string host, std::string port, std::string target);

// Appends key=value, percent-encoded, to the target's query.
void add_query(std::string& target, std::string_view key, std::string_view value);

}  // namespace tidewhirl::tail
