#include "util/log/log.h"

#include <fmt/chrono.h>
#include <pthread.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <type_traits>

#include "util/log/enum_names.h"
#include "util/log/line_escape.h"
#include "util/log/log_state.h"
#include "util/sync/mutex.h"

namespace nv {

namespace {

constexpr std::string_view kUnknownThread = "thread_unknown";

// The calling thread's name for log lines. Trivially destructible on purpose: a thread_local with
// a destructor registers it on the thread's first use (__cxa_thread_atexit), and glibc takes the
// dynamic loader's lock for that. A thread the library starts while a host's dlopen holds that
// lock (a plugin's constructor calling bootstrap) would wait at its first log line or at
// set_thread_name until the load ends, and the runtime's workers, blocked there, would never
// serve.
struct ThreadName {
  std::array<char, kMaxThreadNameBytes> bytes;
  std::size_t size;
};
static_assert(std::is_trivially_destructible_v<ThreadName>);
constinit thread_local ThreadName t_thread_name{};

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::warn;
}

}  // namespace

namespace detail {

LogState& log_state() {
  // Never destroyed: worker threads may log while the process exits.
  static auto* state = new LogState();
  return *state;
}

LogState::LogState()
    : dist(std::make_shared<spdlog::sinks::dist_sink_mt>()),
      logger(std::make_shared<spdlog::logger>("nv", dist)) {
  logger->set_level(spdlog::level::trace);  // the sinks filter
  logger->flush_on(spdlog::level::trace);
}

void LogState::recompute_gate_locked() {
  int gate = -1;
  if (stderr_level) gate = static_cast<int>(*stderr_level);
  for (LogLevel l : capture_levels) gate = std::max(gate, static_cast<int>(l));
  this->gate.store(gate, std::memory_order_release);
}

void LogState::add_sink(const std::shared_ptr<spdlog::sinks::sink>& sink, LogLevel level) {
  sink->set_level(to_spdlog(level));
  dist->add_sink(sink);
  MutexLock lock(mutex);
  capture_levels.push_back(level);
  recompute_gate_locked();
}

void LogState::remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink, LogLevel level) {
  dist->remove_sink(sink);
  MutexLock lock(mutex);
  auto it = std::find(capture_levels.begin(), capture_levels.end(), level);
  if (it != capture_levels.end()) capture_levels.erase(it);
  recompute_gate_locked();
}

}  // namespace detail

LogLevel parse_log_level(std::optional<std::string_view> name) {
  if (!name) return LogLevel::Warn;
  if (*name == "error") return LogLevel::Error;
  if (*name == "warn") return LogLevel::Warn;
  if (*name == "info") return LogLevel::Info;
  if (*name == "debug") return LogLevel::Debug;
  if (*name == "trace") return LogLevel::Trace;
  return LogLevel::Warn;
}

std::string_view log_level_upper(LogLevel level) {
  static constexpr EnumName<LogLevel> kNames[] = {{LogLevel::Error, "ERROR"},
                                                  {LogLevel::Warn, "WARN"},
                                                  {LogLevel::Info, "INFO"},
                                                  {LogLevel::Debug, "DEBUG"},
                                                  {LogLevel::Trace, "TRACE"}};
  return enum_name(kNames, level, "WARN");
}

void init_logger(std::optional<std::string_view> level_name) {
  const LogLevel level = parse_log_level(level_name);
  auto& st = detail::log_state();
  {
    MutexLock lock(st.mutex);
    if (!st.stderr_sink) {
      st.stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
      st.stderr_sink->set_pattern("%v");
      st.stderr_sink->set_level(to_spdlog(level));
      st.dist->add_sink(st.stderr_sink);
    } else {
      st.stderr_sink->set_level(to_spdlog(level));
    }
    st.stderr_level = level;
    st.recompute_gate_locked();
  }
  NV_LOG_INFO("core", "Logger initialized with level: {}", log_level_upper(level));
  // A name that selects no level of its own (a level in capitals, a misspelling) is not ignored
  // in silence.
  if (level_name && level == LogLevel::Warn && *level_name != "warn") {
    NV_LOG_WARN("core",
                "Unknown log level {:?}: logging at WARN (the level names are error, warn, info, "
                "debug and trace, in lower case)",
                *level_name);
  }
}

bool log_enabled(LogLevel level) noexcept {
  return static_cast<int>(level) <= detail::log_state().gate.load(std::memory_order_acquire);
}

void log_write(LogLevel level, std::string_view target, int line, std::string_view message) {
  auto& st = detail::log_state();
  // A name or text with a NUL, a line break or a byte that is not UTF-8 (a client or channel
  // name, a path, a host's text) cannot end the record, forge the next one or garble it.
  // Backslashes stay as they are, so text already escaped (escape_for_log) reads the same.
  std::string escaped;
  if (needs_line_escape(message)) {
    append_line_escaped(escaped, message, /*double_backslashes=*/false);
    message = escaped;
  }
  std::string cut;
  if (message.size() > kMaxLogMessageBytes) {
    // Whatever a message carries (a peer's text inside an error, a URL), a line stays bounded.
    std::size_t end = kMaxLogMessageBytes;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    cut = fmt::format("{}... ({} bytes in total)", message.substr(0, end), message.size());
    message = cut;
  }
  const std::string text = format_log_line(level, target, line, current_thread_name(), message);
  st.logger->log(to_spdlog(level), std::string_view(text));
}

void set_thread_name(std::string_view name) {
  name = name.substr(0, kMaxThreadNameBytes);
  std::copy(name.begin(), name.end(), t_thread_name.bytes.begin());
  t_thread_name.size = name.size();
  // The OS keeps at most 15 bytes plus the terminator.
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string_view current_thread_name() noexcept {
  return t_thread_name.size == 0 ? kUnknownThread
                                 : std::string_view(t_thread_name.bytes.data(), t_thread_name.size);
}

std::string format_log_line(LogLevel level, std::string_view target, int line,
                            std::string_view thread_name, std::string_view message) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z | {} | {} ({}) | {} | {}", fmt::gmtime(now),
                     log_level_upper(level), target, line, thread_name, message);
}

}  // namespace nv
