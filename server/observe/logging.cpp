// SPDX-License-Identifier: Apache-2.0
#include "server/observe/logging.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <utility>

#include "core/ascii.hpp"
#include "core/comma_list.hpp"
#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "core/utc_time.hpp"
#include "core/utf8.hpp"

namespace tidewhirl::log {

std::atomic<int> g_max_level{5};
std::atomic<std::uint32_t> g_generation{0};

// ---------------------------------------------------------------------------
// The installed logger.

// Lines on their way from the threads that log to the one that writes them.
// A line is taken whole or dropped whole; the lock is held only to copy it.
class LineBuffer {
public:
    explicit LineBuffer(std::size_t capacity) : capacity_(capacity) {}

    // Copies `line` in, or counts it as dropped when it does not fit.
    void push(std::string_view line) noexcept {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (!append(line)) ++dropped_;
            wake = std::exchange(writer_waiting_, false);
        }
        if (wake) lines_or_stop_.notify_one();
    }

    // What the writer takes in one go: the lines buffered so far and the
    // number dropped since the last take, most of them after those lines
    // (a line is dropped when the buffer is full).
    struct Batch {
        std::string lines;
        std::uint64_t dropped = 0;
        bool empty() const noexcept { return lines.empty() && dropped == 0; }
    };

    // Swaps the buffered lines into `batch`, whose old text is discarded but
    // whose storage is kept for the next lines. With `wait`, waits for lines
    // or for stop(); returns false once stopped with nothing left.
    bool take(Batch& batch, bool wait) {
        batch.lines.clear();
        std::unique_lock lock(mutex_);
        while (wait && pending_.empty() && dropped_ == 0 && !stopping_) {
            writer_waiting_ = true;
            lines_or_stop_.wait(lock);
        }
        writer_waiting_ = false;
        pending_.swap(batch.lines);
        batch.dropped = std::exchange(dropped_, 0);
        return !(batch.empty() && stopping_);
    }

    void start() {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        writer_done_ = false;
    }

    // Asks the writer to write what is left and end; true when it has within
    // `limit`.
    bool stop(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        lines_or_stop_.notify_one();
        return writer_ended_.wait_for(lock, limit, [this] { return writer_done_; });
    }

    void writer_done() {
        std::lock_guard lock(mutex_);
        writer_done_ = true;
        writer_ended_.notify_all();
    }

private:
    bool append(std::string_view line) noexcept {
        if (line.size() > capacity_ - pending_.size()) return false;
        try {
            pending_.append(line);
            return true;
        } catch (...) {
            return false;
        }
    }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable lines_or_stop_;  // wakes the writer
    std::condition_variable writer_ended_;
    std::string pending_;
    std::uint64_t dropped_ = 0;
    bool writer_waiting_ = false;
    bool stopping_ = false;
    bool writer_done_ = false;
};

struct Logger {
    explicit Logger(std::size_t buffer_bytes) : lines(buffer_bytes) {}

    Filter filter;
    Format format = Format::text;
    bool colour = true;
    int fd = STDOUT_FILENO;
    LineBuffer lines;
};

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
        if (ascii::iequals(word, names[i])) return i;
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

// Set once at start-up and deliberately never freed: threads may still log,
// and a writer left stuck in write(2) still use it, while the process exits.
std::atomic<Logger*> g_logger{nullptr};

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
    out.append(tmp, write_padded_decimal(v, width, tmp));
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

// The end of the first write of `lines`: as many whole lines as fit in
// PIPE_BUF bytes, or the first line alone when it is longer. A pipe takes a
// write of at most PIPE_BUF bytes whole or not at all, so a reader never sees
// part of a line, even when the process ends while the writer waits.
std::size_t write_chunk_end(std::string_view lines) noexcept {
    const std::size_t last = lines.substr(0, PIPE_BUF).rfind('\n');
    if (last != std::string_view::npos) return last + 1;
    const std::size_t first = lines.find('\n');
    return first == std::string_view::npos ? lines.size() : first + 1;
}

// Every line that cannot be written is reported once.
void write_lines(int fd, std::string_view lines) noexcept {
    while (!lines.empty()) {
        const std::string_view chunk = lines.substr(0, write_chunk_end(lines));
        if (const int err = write_all(fd, chunk)) {
            const auto lost = std::max<std::ptrdiff_t>(1, std::ranges::count(chunk, '\n'));
            for (std::ptrdiff_t i = 0; i < lost; ++i) report_write_failure(err);
        }
        lines.remove_prefix(chunk.size());
    }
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

// Formats one line into `out`; false, after a report, when it cannot be.
bool format_line(Buffer& out, const Logger& logger, const Callsite& site, std::string_view message,
                 std::initializer_list<Field> fields) noexcept {
    out.clear();
    try {
        if (logger.format == Format::json) format_json(out, site, message, fields);
        else format_text(out, logger.colour, site, message, fields);
        return true;
    } catch (const std::exception& e) {
        report_format_failure(site, message, e.what());
    } catch (...) {
        report_format_failure(site, message, "unknown error");
    }
    return false;
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// The installed logger.

// ---------------------------------------------------------------------------
// Filter.

void Filter::add(Directive directive) {
    // A later directive for the same target replaces the earlier one.
    std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
    const auto at = std::ranges::find_if(directives_,
                                         [&](const Directive& d) { return d.target.size() < directive.target.size(); });
    directives_.insert(at, std::move(directive));
}

Result<Filter> Filter::parse(std::string_view list) {
    Filter filter;
    std::optional<Error> error;
    for_each_entry(list, [&](std::string_view entry) {
        if (error) return;
        auto parsed = parse_entry(entry);
        if (!parsed) error = Error(fmt::format("invalid directive `{}`: {}", entry, parsed.error().message));
        else filter.add({std::move(parsed->target), parsed->threshold});
    });
    if (error) return std::unexpected(std::move(*error));
    return filter;
}

Filter Filter::parse_lenient(std::string_view list, std::vector<std::string>& warnings) {
    Filter filter;
    for_each_entry(list, [&](std::string_view entry) {
        auto parsed = parse_entry(entry);
        if (!parsed) warnings.push_back(fmt::format("ignoring `{}`: {}", entry, parsed.error().message));
        else filter.add({std::move(parsed->target), parsed->threshold});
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

Environment Environment::from_process() { return {env_value(filter_override_variable), env_value("NO_COLOR")}; }

bool install(const Settings& settings) { return install(settings, Environment::from_process(), STDOUT_FILENO); }

bool install(const Settings& settings, const Environment& env, int fd, std::size_t buffer_bytes) {
    if (g_logger.load(std::memory_order_acquire) != nullptr) return false;

    std::vector<std::string> warnings;
    auto logger = std::make_unique<Logger>(buffer_bytes);
    logger->filter = Filter::select(env.filter_override, settings.level, warnings);
    for (const std::string& warning : warnings) report(warning + "\n");

    // No terminal check: with colour on, a file or a pipe gets the escapes too.
    logger->colour = !(env.no_color && utf8::is_valid(*env.no_color) && !env.no_color->empty());
    logger->format = settings.format == "json" ? Format::json : Format::text;
    logger->fd = fd;
    const int most_verbose = logger->filter.most_verbose();

    Logger* expected = nullptr;
    if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) return false;
    logger.release();
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    g_max_level.store(most_verbose, std::memory_order_release);
    return true;
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

Callsite dropped_lines_site{Level::warn, target_server};

// The lines of one batch, then the count of those dropped after them.
void write_batch(Logger& logger, const LineBuffer::Batch& batch) noexcept {
    write_lines(logger.fd, batch.lines);
    if (batch.dropped == 0 || !dropped_lines_site.enabled()) return;
    char message[64];
    const int len = std::snprintf(message, sizeof message, "%llu log lines dropped",
                                  static_cast<unsigned long long>(batch.dropped));
    thread_local Buffer line;
    if (len > 0 && format_line(line, logger, dropped_lines_site, {message, static_cast<std::size_t>(len)}, {}))
        write_lines(logger.fd, line);
}

void run_writer(Logger& logger) noexcept {
    LineBuffer::Batch batch;
    while (logger.lines.take(batch, true)) write_batch(logger, batch);
    logger.lines.writer_done();
}

}  // namespace

Writer::Writer(std::chrono::milliseconds exit_flush_limit)
    : exit_flush_limit_(exit_flush_limit), logger_(g_logger.load(std::memory_order_acquire)) {
    if (logger_ == nullptr) return;
    logger_->lines.start();
    try {
        thread_ = std::thread(run_writer, std::ref(*logger_));
    } catch (const std::exception& e) {
        report("Unable to start the log writer thread: ");
        report(e.what());
        report("\n");
    }
}

Writer::~Writer() {
    if (!thread_.joinable()) return;
    if (logger_->lines.stop(exit_flush_limit_)) thread_.join();
    else thread_.detach();  // stuck in write(2) on a sink that takes nothing
}

namespace testing {

void drain() noexcept {
    Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    LineBuffer::Batch batch;
    logger->lines.take(batch, false);
    write_batch(*logger, batch);
}

void uninstall() noexcept {
    drain();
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
    Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr) return;

    thread_local Buffer buffer;
    if (format_line(buffer, *logger, site, message, fields)) logger->lines.push(buffer);
    // Keep the per-thread buffer from holding on to one huge line.
    if (buffer.capacity() > 64 * 1024) Buffer().swap(buffer);
}

}  // namespace tidewhirl::log
