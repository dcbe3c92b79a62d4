#include "server/observe/logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fmt/format.h>
#include <memory>

#include "core/comma_list.hpp"
#include "core/json_text.hpp"
#include "core/utc_time.hpp"
#include "core/utf8.hpp"

namespace tidewhirl::log {

std::atomic<int> g_max_level{5};
std::atomic<std::uint32_t> g_generation{0};

namespace {

constexpr int level_off = 5;

// ---------------------------------------------------------------------------
// Filter directives.

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::optional<int> parse_level(std::string_view word) {
    static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
    if (word.size() == 1 && word[0] >= '0' && word[0] <= '5') return level_off - (word[0] - '0');
    for (int i = 0; i <= level_off; ++i) {
        const std::string_view name = names[i];
        if (word.size() == name.size() &&
            std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
            }))
            return i;
    }
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    return !target.empty() && std::ranges::all_of(target, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
               c == '-' || c == '.';
    });
}

struct ParsedEntry {
    std::string target;
    int threshold;
};

Result<ParsedEntry> parse_entry(std::string_view entry) {
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
        if (auto level = parse_level(entry)) return ParsedEntry{"", *level};
        if (valid_target(entry)) return ParsedEntry{std::string(entry), 0};
        return make_error(fmt::format("`{}` is neither a level nor a valid target", entry));
    }
    const std::string_view target = trim(entry.substr(0, eq));
    const std::string_view level = trim(entry.substr(eq + 1));
    if (!valid_target(target)) return make_error(fmt::format("`{}` is not a valid target", target));
    auto threshold = parse_level(level);
    if (!threshold)
        return make_error(
            fmt::format("`{}` is not a level (expected off, error, warn, info, debug, trace or 0 to 5)", level));
    return ParsedEntry{std::string(target), *threshold};
}

// Calls `on_entry` with each non-empty, trimmed entry of a directive list.
template <class OnEntry>
void for_each_entry(std::string_view list, OnEntry on_entry) {
    for_each_item(list, trim, [&](std::string_view entry) {
        if (!entry.empty()) on_entry(entry);
        return true;
    });
}

// ---------------------------------------------------------------------------
// The installed logger.

struct Logger {
    Filter filter;
    Format format = Format::text;
    bool colour = true;
    int fd = STDOUT_FILENO;
};

// Set once at start-up and deliberately never freed: threads may still log
// while the process exits.
std::atomic<const Logger*> g_logger{nullptr};

// ---------------------------------------------------------------------------
// Line formatting. Each thread formats into its own buffer, so a line is
// complete before its single write.

using Buffer = std::string;

void append(Buffer& out, std::string_view s) { out.append(s.data(), s.size()); }

void append_uint(Buffer& out, std::uint64_t v) {
    const fmt::format_int digits(v);
    out.append(digits.data(), digits.size());
}

void append_digits(Buffer& out, unsigned v, int width) {
    char tmp[10];
    for (int i = width - 1; i >= 0; --i, v /= 10) tmp[i] = static_cast<char>('0' + v % 10);
    out.append(tmp, static_cast<std::size_t>(width));
}

// UTC, RFC 3339 with microseconds: 2024-05-01T12:34:56.123456Z.
void append_timestamp(Buffer& out) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) {
        append(out, "<unknown time>");
        return;
    }
    // The date and time change once a second; keep them per thread.
    thread_local std::int64_t cached_second = -1;
    thread_local char cached_text[utc_seconds_chars];
    if (now.tv_sec != cached_second) {
        if (!write_utc_seconds(std::chrono::sys_seconds(std::chrono::seconds(now.tv_sec)), cached_text)) {
            append(out, "<unknown time>");
            return;
        }
        cached_second = now.tv_sec;
    }
    out.append(cached_text, sizeof cached_text);
    out += '.';
    append_digits(out, static_cast<unsigned>(now.tv_nsec / 1000), 6);
    out += 'Z';
}

constexpr std::string_view level_names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
constexpr std::string_view padded_level_names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view level_colours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";
constexpr std::string_view reset = "\x1b[0m";

// Text strings are quoted with quotes, backslashes and control characters
// escaped.
constexpr json::EscapeStyle text_style{.controls = json::EscapeStyle::Controls::braced, .nul_as_zero = true};

// JSON strings replace bytes that are not valid UTF-8 with U+FFFD so the line
// stays valid JSON.
constexpr json::EscapeStyle json_style{.replace_invalid_utf8 = true};

void append_quoted(Buffer& out, std::string_view s, json::EscapeStyle style) {
    out += '"';
    json::append_escaped(out, s, style);
    out += '"';
}

// Rendered text is written bare, except that a NUL byte (which leads the
// name of an abstract socket) is shown as \0: a raw NUL would cut the line
// short in most viewers.
void append_bare(Buffer& out, std::string_view s) {
    for (std::size_t nul = s.find('\0'); nul != std::string_view::npos; nul = s.find('\0')) {
        out.append(s.data(), nul);
        append(out, "\\0");
        s.remove_prefix(nul + 1);
    }
    out.append(s.data(), s.size());
}

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

void append_text_value(Buffer& out, const FieldValue& value) {
    std::visit(Overloaded{
                   [&](const Quoted& q) { append_quoted(out, q.value, text_style); },
                   [&](const Display& d) { append_bare(out, d.value); },
                   [&](bool b) { append(out, b ? "true" : "false"); },
                   [&](std::uint64_t v) { append_uint(out, v); },
               },
               value);
}

void append_json_value(Buffer& out, const FieldValue& value) {
    std::visit(Overloaded{
                   [&](const Quoted& q) { append_quoted(out, q.value, json_style); },
                   [&](const Display& d) { append_quoted(out, d.value, json_style); },
                   [&](bool b) { append(out, b ? "true" : "false"); },
                   [&](std::uint64_t v) { append_uint(out, v); },
               },
               value);
}

void format_text(Buffer& out, bool colour, const Callsite& site, std::string_view message,
                 std::initializer_list<Field> fields) {
    const auto level = static_cast<std::size_t>(site.level());
    if (colour) append(out, dim);
    append_timestamp(out);
    if (colour) append(out, reset);
    out += ' ';
    if (colour) append(out, level_colours[level]);
    append(out, padded_level_names[level]);
    if (colour) append(out, reset);
    out += ' ';
    if (colour) append(out, dim);
    append(out, site.target());
    out += ':';
    if (colour) append(out, reset);
    out += ' ';
    append(out, message);
    for (const Field& field : fields) {
        out += ' ';
        if (colour) {
            append(out, italic);
            append(out, field.name);
            append(out, reset);
            append(out, dim);
            out += '=';
            append(out, reset);
        } else {
            append(out, field.name);
            out += '=';
        }
        append_text_value(out, field.value);
    }
    out += '\n';
}

void format_json(Buffer& out, const Callsite& site, std::string_view message, std::initializer_list<Field> fields) {
    append(out, "{\"timestamp\":\"");
    append_timestamp(out);
    append(out, "\",\"level\":\"");
    append(out, level_names[static_cast<std::size_t>(site.level())]);
    append(out, "\",\"fields\":{\"message\":");
    append_quoted(out, message, json_style);
    for (const Field& field : fields) {
        out += ',';
        append_quoted(out, field.name, json_style);
        out += ':';
        append_json_value(out, field.value);
    }
    append(out, "},\"target\":");
    append_quoted(out, site.target(), json_style);
    append(out, "}\n");
}

// ---------------------------------------------------------------------------
// Output.

// Best effort: a report about a failed write has nowhere else to go.
void report(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view line) noexcept {
    while (!line.empty()) {
        const ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void report_write_failure(int err) noexcept {
    char text[256];
    const int len = std::snprintf(text, sizeof text,
                                  "Unable to write an event to the Writer for this Subscriber! Error: %s\n",
                                  std::strerror(err));
    if (len > 0) report({text, std::min(static_cast<std::size_t>(len), sizeof text - 1)});
}

void report_format_failure(const Callsite& site, std::string_view message, const char* why) noexcept {
    report("Unable to format the following event: ");
    report(level_names[static_cast<std::size_t>(site.level())]);
    report(" ");
    report(site.target());
    report(": ");
    report(message);
    report(" (");
    report(why);
    report(")\n");
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Filter.

void Filter::add(Directive directive) {
    // A later directive for the same target replaces the earlier one.
    std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
    const auto at = std::ranges::find_if(
        directives_, [&](const Directive& d) { return d.target.size() < directive.target.size(); });
    directives_.insert(at, std::move(directive));
}

Result<Filter> Filter::parse(std::string_view list) {
    Filter filter;
    std::optional<Error> error;
    for_each_entry(list, [&](std::string_view entry) {
        if (error) return;
        auto parsed = parse_entry(entry);
        if (!parsed)
            error = Error(fmt::format("invalid directive `{}`: {}", entry, parsed.error().message));
        else
            filter.add({std::move(parsed->target), parsed->threshold});
    });
    if (error) return std::unexpected(std::move(*error));
    return filter;
}

Filter Filter::parse_lenient(std::string_view list, std::vector<std::string>& warnings) {
    Filter filter;
    for_each_entry(list, [&](std::string_view entry) {
        auto parsed = parse_entry(entry);
        if (!parsed)
            warnings.push_back(fmt::format("ignoring `{}`: {}", entry, parsed.error().message));
        else
            filter.add({std::move(parsed->target), parsed->threshold});
    });
    return filter;
}

Filter Filter::select(const std::optional<std::string>& override_list, std::string_view level,
                      std::vector<std::string>& warnings) {
    if (override_list && utf8::is_valid(*override_list)) {
        if (auto filter = parse(*override_list)) return std::move(*filter);
    }
    Filter filter = parse_lenient(level, warnings);
    if (filter.empty()) filter.add({"", static_cast<int>(Level::error)});
    return filter;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    for (const Directive& d : directives_)
        if (target.starts_with(d.target)) return static_cast<int>(level) >= d.threshold;
    return false;
}

int Filter::most_verbose() const noexcept {
    int most = level_off;
    for (const Directive& d : directives_) most = std::min(most, d.threshold);
    return most;
}

// ---------------------------------------------------------------------------
// Installation.

Environment Environment::from_process() {
    return {env_value(filter_override_variable), env_value("NO_COLOR")};
}

bool install(const Settings& settings) { return install(settings, Environment::from_process(), STDOUT_FILENO); }

bool install(const Settings& settings, const Environment& env, int fd) {
    if (g_logger.load(std::memory_order_acquire) != nullptr) return false;

    std::vector<std::string> warnings;
    auto logger = std::make_unique<Logger>();
    logger->filter = Filter::select(env.filter_override, settings.level, warnings);
    for (const std::string& warning : warnings) report(warning + "\n");

    // No terminal check: with colour on, a file or a pipe gets the escapes too.
    logger->colour = !(env.no_color && utf8::is_valid(*env.no_color) && !env.no_color->empty());
    logger->format = settings.format == "json" ? Format::json : Format::text;
    logger->fd = fd;
    const int most_verbose = logger->filter.most_verbose();

    const Logger* expected = nullptr;
    if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) return false;
    logger.release();
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    g_max_level.store(most_verbose, std::memory_order_release);
    return true;
}

namespace testing {

void uninstall() noexcept {
    g_max_level.store(level_off, std::memory_order_release);
    const Logger* old = g_logger.exchange(nullptr, std::memory_order_acq_rel);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    delete old;
}

}  // namespace testing

// ---------------------------------------------------------------------------
// Event sites.

bool Callsite::refresh() noexcept {
    const std::uint32_t generation = g_generation.load(std::memory_order_acquire);
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    const bool enabled = logger != nullptr && logger->filter.enabled(level_, target_);
    cached_.store((generation << 1) | (enabled ? 1u : 0u), std::memory_order_relaxed);
    return enabled;
}

void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields) noexcept {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr) return;

    thread_local Buffer buffer;
    buffer.clear();
    try {
        if (logger->format == Format::json)
            format_json(buffer, site, message, fields);
        else
            format_text(buffer, logger->colour, site, message, fields);
    } catch (const std::exception& e) {
        report_format_failure(site, message, e.what());
        return;
    } catch (...) {
        report_format_failure(site, message, "unknown error");
        return;
    }
    if (const int err = write_all(logger->fd, buffer)) report_write_failure(err);
    // Keep the per-thread buffer from holding on to one huge line.
    if (buffer.capacity() > 64 * 1024) Buffer().swap(buffer);
}

}  // namespace tidewhirl::log
