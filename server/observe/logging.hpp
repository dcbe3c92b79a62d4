// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/error.hpp"

// The process-wide structured logger: levels, targets, a message and named
// fields, filtered by a directive list and written one line per event to
// standard output as text or JSON. Message texts and targets never change
// wording, odd spellings included: operators' alerts and queries match them.
//
// A thread that logs only formats its line and copies it into a bounded
// buffer; a Writer thread writes the buffer out. When standard output does
// not keep up and the buffer is full, whole lines are dropped and counted,
// and once the sink has taken what was buffered the count is written as the
// WARN line "{n} log lines dropped" (target tidewhirl_server).
namespace tidewhirl::log {

// Ordered from least to most severe.
enum class Level : std::uint8_t { trace, debug, info, warn, error };

// The four kinds of field value; the kind decides how a value is written.
struct Quoted {  // string: quoted and escaped in text lines
    std::string_view value;
};
struct Display {  // rendered text: bare in text lines
    std::string_view value;
};
using FieldValue = std::variant<Quoted, Display, bool, std::uint64_t>;

struct Field {
    std::string_view name;
    FieldValue value;
};

inline Field str(std::string_view name, std::string_view value) { return {name, Quoted{value}}; }
inline Field text(std::string_view name, std::string_view value) { return {name, Display{value}}; }
inline Field flag(std::string_view name, bool value) { return {name, value}; }
inline Field uint(std::string_view name, std::uint64_t value) { return {name, value}; }

// Program targets.
inline constexpr std::string_view target_server = "tidewhirl_server";
inline constexpr std::string_view target_ipc = "tidewhirl_server::ipc_client";
inline constexpr std::string_view target_ws = "tidewhirl_server::ws_server";

// The variable whose directive list, when valid, replaces logging.level.
inline constexpr const char* filter_override_variable = "TIDEWHIRL_LOG";

enum class Format { text, json };

struct Settings {
    std::string level = "info";     // logging.level
    std::string format = "pretty";  // logging.format
};

// The environment variables installation reads; nullopt when unset.
struct Environment {
    std::optional<std::string> filter_override = std::nullopt;  // TIDEWHIRL_LOG
    std::optional<std::string> no_color = std::nullopt;         // NO_COLOR
    static Environment from_process();
};

// A directive list: "level", "target" or "target=level" entries separated
// by commas. The directive with the longest matching target prefix decides.
class Filter {
public:
    // Every entry must parse; the error names the first that does not.
    static Result<Filter> parse(std::string_view list);
    // Skips entries that do not parse, adding "ignoring `{entry}`: {reason}"
    // for each to `warnings`.
    static Filter parse_lenient(std::string_view list, std::vector<std::string>& warnings);
    // The override when it is valid Unicode and parses whole; otherwise the
    // lenient `level`, or a bare "error" when nothing of it remains.
    static Filter select(const std::optional<std::string>& override_list, std::string_view level,
                         std::vector<std::string>& warnings);

    bool enabled(Level level, std::string_view target) const noexcept;
    // The least severe level any directive enables; one past error when the
    // filter enables nothing.
    int most_verbose() const noexcept;
    bool empty() const noexcept { return directives_.empty(); }

private:
    struct Directive {
        std::string target;  // empty for a bare level
        int threshold;       // least severe level emitted; 5 is "off"
    };
    void add(Directive directive);

    std::vector<Directive> directives_;  // longest target first
};

// Bytes of lines that may wait for the writer; past them lines are dropped.
inline constexpr std::size_t default_buffer_bytes = 1024 * 1024;

// Installs the logger from the configuration and the process environment
// (TIDEWHIRL_LOG overrides the filter, NO_COLOR turns colour off), writing
// to standard output. Filter warnings go to standard error. Returns false
// when a logger is already installed ("Unable to install global subscriber").
bool install(const Settings& settings);
// The same with the environment given, lines written to `fd` and a buffer of
// `buffer_bytes`.
bool install(const Settings& settings, const Environment& env, int fd, std::size_t buffer_bytes = default_buffer_bytes);

struct Logger;  // the installed logger, inside logging.cpp

// The thread that writes the installed logger's buffered lines; at most one
// runs, started after installation. Its destructor writes what is still
// buffered but waits for the sink at most `exit_flush_limit`: a writer still
// stuck in write(2) then is left behind, so that the process can end.
class Writer {
public:
    static constexpr std::chrono::milliseconds default_exit_flush_limit{250};

    explicit Writer(std::chrono::milliseconds exit_flush_limit = default_exit_flush_limit);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

private:
    std::chrono::milliseconds exit_flush_limit_;
    Logger* logger_;
    std::thread thread_;
};

namespace testing {
// Writes the buffered lines, and the dropped count, on the calling thread;
// for tests that run no Writer.
void drain() noexcept;
// Drains, then removes the installed logger so another can be installed. Not
// safe while other threads log or a Writer runs.
void uninstall() noexcept;
}  // namespace testing

// The least severe level the installed filter can enable (5 when nothing is
// enabled or nothing is installed); events below it are dropped before
// anything else is looked at.
extern std::atomic<int> g_max_level;
// Bumped on every installation; event sites cache their decision per value.
extern std::atomic<std::uint32_t> g_generation;

inline bool level_may_be_enabled(Level level) noexcept {
    return static_cast<int>(level) >= g_max_level.load(std::memory_order_relaxed);
}

// One event site: its decision is computed once per installed filter and
// cached here.
class Callsite {
public:
    constexpr Callsite(Level level, std::string_view target) noexcept : level_(level), target_(target) {}
    bool enabled() noexcept {
        const std::uint32_t cached = cached_.load(std::memory_order_relaxed);
        if ((cached >> 1) == g_generation.load(std::memory_order_acquire)) return (cached & 1u) != 0;
        return refresh();
    }
    Level level() const noexcept { return level_; }
    std::string_view target() const noexcept { return target_; }

private:
    bool refresh() noexcept;

    Level level_;
    std::string_view target_;
    std::atomic<std::uint32_t> cached_{0};  // generation << 1 | enabled
};

// Formats one enabled event and hands the line to the buffer, or drops it
// when the buffer is full; never waits for the sink.
void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields) noexcept;

}  // namespace tidewhirl::log

// Fields are evaluated only when the event is enabled.
#define TW_LOG(level_, target_, message_, ...)                                                         \
    do {                                                                                               \
        if (::tidewhirl::log::level_may_be_enabled(level_)) {                                          \
            static ::tidewhirl::log::Callsite tw_log_site_{level_, target_};                           \
            if (tw_log_site_.enabled()) ::tidewhirl::log::emit(tw_log_site_, message_, {__VA_ARGS__}); \
        }                                                                                              \
    } while (false)

#define TW_TRACE(target_, message_, ...) \
    TW_LOG(::tidewhirl::log::Level::trace, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define TW_DEBUG(target_, message_, ...) \
    TW_LOG(::tidewhirl::log::Level::debug, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define TW_INFO(target_, message_, ...) \
    TW_LOG(::tidewhirl::log::Level::info, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define TW_WARN(target_, message_, ...) \
    TW_LOG(::tidewhirl::log::Level::warn, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define TW_ERROR(target_, message_, ...) \
    TW_LOG(::tidewhirl::log::Level::error, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
