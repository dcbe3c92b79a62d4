// SPDX-License-Identifier: Apache-2.0
#include "tools/feed_source.hpp"

#include <time.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "core/event_decoder.hpp"
#include "core/event_encoder.hpp"

namespace tidewhirl::feed {
namespace {

// The leading comma and the quotes tie the match to a member name: inside a JSON string the quotes
// would be escaped.
constexpr std::string_view TIME_MEMBER = ",\"time_us\":";

// Bodies that frame correctly but are not events: broken JSON, a missing
// member, wrong types, another JSON value, and an empty body.
constexpr std::array<std::string_view, 6> MALFORMED = {
    R"({"did":"did:tw:malformed","time_us":)",
    R"({"did":"did:tw:malformed","kind":"commit"})",
    R"({"did":"did:tw:malformed","time_us":1.5,"kind":"commit"})",
    R"({"did":"did:tw:malformed","time_us":1,"kind":"Commit"})",
    R"(["did:tw:malformed",1])",
    "",
};

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Wraps an encoded event, locating its `time_us` value.
BodyTemplate make_template(std::string encoded) {
    // Finds the digits once so that stamping can splice in new ones. In {"did":"a","time_us":42}
    // the value starts at byte 21 and is 2 long. Without the member time_len stays 0 and the body
    // is sent as it is.
    BodyTemplate body{std::move(encoded)};
    const auto member = body.text.find(TIME_MEMBER);
    if (member == std::string::npos) return body;
    const auto digits = member + TIME_MEMBER.size();
    auto end = digits;
    if (end < body.text.size() && body.text[end] == '-') ++end;
    while (end < body.text.size() && body.text[end] >= '0' && body.text[end] <= '9') ++end;
    body.time_pos = digits;
    body.time_len = end - digits;
    return body;
}

BodyTemplate file_body(std::string_view line, bool stampable) {
    // Re-encoding puts the line into the compact form that make_template() searches; a line that
    // does not decode is kept unchanged.
    if (stampable) {
        if (auto event = decode_event(line)) return make_template(encode_event(*event));
    }
    return BodyTemplate{std::string(line)};
}

}  // namespace

EventSource EventSource::samples(std::uint64_t seed, std::size_t pool_size) {
    EventSource source;
    // At least 1, because at() takes the index modulo the capacity. No event is generated yet.
    source.capacity_ = pool_size == 0 ? 1 : pool_size;
    source.generator_ = std::make_unique<samples::SampleGenerator>(seed);
    return source;
}

Result<EventSource> EventSource::from_file(const std::string& path, bool loop, bool stampable) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return make_error(fmt::format("cannot read {}", path));

    EventSource source;
    source.repeat_ = loop;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        // Without a newline find() gives npos, and substr then takes the rest, so a last line
        // without a line end still counts.
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_blank(line)) source.bodies_.push_back(file_body(line, stampable));
    }
    // Also keeps the capacity from being 0 in at().
    if (source.bodies_.empty()) return make_error(fmt::format("{} holds no events", path));
    source.capacity_ = source.bodies_.size();
    return source;
}

// With a pool of 65536, index 70000 maps to slot 4464. The pointer goes into a vector that later
// calls may grow, so use it before calling again.
const BodyTemplate* EventSource::at(std::uint64_t index) {
    if (!repeat_ && index >= capacity_) return nullptr;
    const auto slot = static_cast<std::size_t>(index % capacity_);
    // Streams run from index 0 upwards, so the pool grows one event at a time.
    while (generator_ && bodies_.size() <= slot) bodies_.push_back(make_template(encode_event(generator_->next())));
    return &bodies_[slot];
}

std::string_view malformed_body(std::uint64_t n) noexcept { return MALFORMED[n % MALFORMED.size()]; }

void append_length(std::string& out, std::uint32_t length) {
    // Least significant byte first on any host: 4194305 becomes 01 00 40 00.
    const std::array<char, 4> bytes = {
        static_cast<char>(length & 0xff),
        static_cast<char>((length >> 8) & 0xff),
        static_cast<char>((length >> 16) & 0xff),
        static_cast<char>((length >> 24) & 0xff),
    };
    out.append(bytes.data(), bytes.size());
}

void append_frame(std::string& out, std::string_view body) {
    append_length(out, static_cast<std::uint32_t>(body.size()));
    out += body;
}

void append_stamped_frame(std::string& out, const BodyTemplate& body, std::int64_t time_us) {
    if (!body.stampable()) return append_frame(out, body.text);
    std::array<char, 24> digits{};
    // An int64 needs at most 20 characters, so the conversion cannot run out of room.
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), time_us);
    const auto length = static_cast<std::size_t>(end - digits.data());
    const std::string_view text = body.text;
    // The new digits may differ in number from the old: a 24-byte body whose 2 digits become 16 is
    // announced as 38 bytes.
    append_length(out, static_cast<std::uint32_t>(text.size() - body.time_len + length));
    out += text.substr(0, body.time_pos);
    out.append(digits.data(), length);
    out += text.substr(body.time_pos + body.time_len);
}

void append_half_frame(std::string& out, std::string_view body) {
    // Announces the full size although half the body follows, so the reader is left waiting for
    // the rest.
    append_length(out, static_cast<std::uint32_t>(body.size()));
    out += body.substr(0, body.size() / 2);
}

std::int64_t wall_clock_us() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1'000;
}

std::uint64_t Schedule::allowed(Clock::time_point now) const noexcept {
    if (!limited()) return std::numeric_limits<std::uint64_t>::max();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    if (elapsed < 0) return burst_;
    // The first burst is due at time zero, hence the + 1 below. At rate 1000 and burst 10, 0.025 s
    // gives 2 full intervals and so 30 frames.
    const auto bursts = static_cast<std::uint64_t>(std::floor(elapsed * rate_ / static_cast<double>(burst_)));
    return (bursts + 1) * burst_;
}

Schedule::Clock::time_point Schedule::due(std::uint64_t sent) const noexcept {
    if (!limited()) return start_;
    // The counterpart of allowed(): after 30 frames at that rate, burst 3 is due at 0.03 s.
    const auto burst_index = sent / burst_;
    const double seconds = static_cast<double>(burst_index * burst_) / rate_;
    return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace tidewhirl::feed
