#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

// The process-wide structured logger: levels, targets, a message and named
// fields, filtered by a directive list and written one line per event to
// standard output as text or JSON.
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

enum class Format { text, json };

struct Settings {
    std::string level = "info";     // logging.level
    std::string format = "pretty";  // logging.format
};

// Installs the logger from the configuration and the environment
// (TIDEWHIRL_LOG overrides the filter, NO_COLOR turns colour off). Filter
// warnings go to standard error. Returns false when a logger is already
// installed ("Unable to install global subscriber").
bool install(const Settings& settings);

// The most verbose level any directive can enable; events below it are
// dropped before anything else is looked at.
extern std::atomic<int> g_max_level;  // -1 when nothing is enabled

inline bool level_may_be_enabled(Level level) noexcept {
    return static_cast<int>(level) >= g_max_level.load(std::memory_order_relaxed) &&
           g_max_level.load(std::memory_order_relaxed) >= 0;
}

// One event site: its decision is computed once per installed filter and
// cached here.
class Callsite {
public:
    constexpr Callsite(Level level, std::string_view target) noexcept : level_(level), target_(target) {}
    bool enabled() noexcept;
    Level level() const noexcept { return level_; }
    std::string_view target() const noexcept { return target_; }

private:
    Level level_;
    std::string_view target_;
    std::atomic<std::uint32_t> cached_{0};  // generation << 1 | enabled
};

// Formats and writes one enabled event with one write(2).
void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields) noexcept;

}  // namespace tidewhirl::log

// Fields are evaluated only when the event is enabled.
#define TW_LOG(level_, target_, message_, ...)                                              \
    do {                                                                                    \
        if (::tidewhirl::log::level_may_be_enabled(level_)) {                               \
            static ::tidewhirl::log::Callsite tw_log_site_{level_, target_};                \
            if (tw_log_site_.enabled())                                                     \
                ::tidewhirl::log::emit(tw_log_site_, message_, {__VA_ARGS__});              \
        }                                                                                   \
    } while (false)

#define TW_TRACE(target_, message_, ...) TW_LOG(::tidewhirl::log::Level::trace, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define TW_DEBUG(target_, message_, ...) TW_LOG(::tidewhirl::log::Level::debug, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define TW_INFO(target_, message_, ...) TW_LOG(::tidewhirl::log::Level::info, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define TW_WARN(target_, message_, ...) TW_LOG(::tidewhirl::log::Level::warn, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define TW_ERROR(target_, message_, ...) TW_LOG(::tidewhirl::log::Level::error, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
