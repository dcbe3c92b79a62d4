// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tidewhirl {

enum class EventKind { commit, identity, account };

// `delete` is a keyword, hence the trailing underscore on that enumerator.
enum class Operation { create, update, delete_ };

// The names the events' JSON form uses, indexed by enumerator.
template <class E>
struct EnumNames;

template <>
struct EnumNames<EventKind> {
    static constexpr std::array<std::string_view, 3> names{"commit", "identity", "account"};
};

template <>
struct EnumNames<Operation> {
    static constexpr std::array<std::string_view, 3> names{"create", "update", "delete"};
};

template <class E>
constexpr std::string_view to_string(E value) noexcept requires requires {
    EnumNames<E>::names;
}
{
    const auto index = static_cast<std::size_t>(std::to_underlying(value));
    return index < EnumNames<E>::names.size() ? EnumNames<E>::names[index] : std::string_view("unknown");
}

// A JSON value kept in its canonical output form: compact, object members in
// byte-wise key order (a repeated key keeps its last value), numbers written
// as the encoder writes them. Produced once by the decoder.
struct JsonText {
    std::string text;
    bool operator==(const JsonText&) const = default;
};

struct Commit {
    std::string rev;
    Operation operation{};
    std::string collection;
    std::string rkey;
    std::optional<std::string> cid;
    std::optional<JsonText> record;
    bool operator==(const Commit&) const = default;
};

struct Account {
    std::int64_t seq{};
    std::string did;
    std::string time;
    bool active{};
    std::optional<std::string> status;
    bool operator==(const Account&) const = default;
};

struct Identity {
    std::int64_t seq{};
    std::string did;
    std::string time;
    std::optional<std::string> handle;
    bool operator==(const Identity&) const = default;
};

struct Event {
    std::string did;
    std::int64_t time_us{};
    EventKind kind{};
    std::optional<Commit> commit;
    std::optional<Account> account;
    std::optional<Identity> identity;
    bool operator==(const Event&) const = default;
};

}  // namespace tidewhirl
