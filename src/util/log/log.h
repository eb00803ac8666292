// The library's logger. Every line reads
//   2024-05-01T12:00:00Z | INFO | core::prod::nv_client::nv_data_client (42) | nv | message
// (UTC time to the second, level, target with the source line, thread name, message), where
// the target is the writing module's path and the thread name is the one given with
// set_thread_name() ("nv" on runtime workers) or "thread_unknown".
//
// Log from any thread with the macros, naming the target as a per-file constant:
//   constexpr std::string_view kLogTarget = "core::prod::nv_client::nv_data_client";
//   NV_LOG_INFO(kLogTarget, "NvDataClient.insert_rows: sent {} rows. channel={}", n, channel);
// Arguments are formatted with fmt only when the level is enabled. Before init_logger() (and
// without a LogCapture) every record is dropped; logging is always safe.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nv {

// From the most severe to the most verbose.
enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// "error", "warn", "info", "debug" or "trace" (exact, lower case) select that level; any other
// text, the empty one included, and an absent name select Warn.
LogLevel parse_log_level(std::optional<std::string_view> name);
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view log_level_upper(LogLevel level);

// Installs the process logger writing to standard error at the level named by `level`
// (parse_log_level), then logs at info under target "core" "Logger initialized with level: X".
// A later call changes the level only. Never fails.
void init_logger(std::optional<std::string_view> level);

// Whether a record at `level` would be written by any sink (stderr or a LogCapture).
bool log_enabled(LogLevel level) noexcept;
// The longest message a line carries; a longer one is cut there, with a note of its size.
inline constexpr std::size_t kMaxLogMessageBytes = 64 * 1024;

// Writes one record (use the macros, which skip formatting for disabled levels). Control
// characters of the message are written as \n, \r, \t or \xNN, bytes that are not UTF-8 as \xNN,
// the C1 controls and the line and paragraph separators as \u{..} (append_line_escaped()), so
// a record stays one line of UTF-8 whatever names or texts it carries.
void log_write(LogLevel level, std::string_view target, int line, std::string_view message);

// Names the calling thread for log lines (its first kMaxThreadNameBytes bytes) and for the OS
// (truncated to 15 bytes). Takes no lock: safe on a thread started while the dynamic loader's lock
// is held (a host's dlopen running constructors).
inline constexpr std::size_t kMaxThreadNameBytes = 64;
void set_thread_name(std::string_view name);
// The name given with set_thread_name() on this thread, or "thread_unknown".
std::string_view current_thread_name() noexcept;

// The full text of one log line (without the line break), as the sinks write it.
std::string format_log_line(LogLevel level, std::string_view target, int line,
                            std::string_view thread_name, std::string_view message);

}  // namespace nv

#define NV_LOG_AT(level, target, ...)                                       \
  do {                                                                      \
    if (::nv::log_enabled(level)) {                                         \
      ::nv::log_write(level, target, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                       \
  } while (0)

#define NV_LOG_ERROR(target, ...) NV_LOG_AT(::nv::LogLevel::Error, target, __VA_ARGS__)
#define NV_LOG_WARN(target, ...) NV_LOG_AT(::nv::LogLevel::Warn, target, __VA_ARGS__)
#define NV_LOG_INFO(target, ...) NV_LOG_AT(::nv::LogLevel::Info, target, __VA_ARGS__)
#define NV_LOG_DEBUG(target, ...) NV_LOG_AT(::nv::LogLevel::Debug, target, __VA_ARGS__)
#define NV_LOG_TRACE(target, ...) NV_LOG_AT(::nv::LogLevel::Trace, target, __VA_ARGS__)
