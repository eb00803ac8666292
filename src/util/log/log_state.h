// The process logger's state, shared by log.cpp and log_capture.cpp; internal to this module.
// Any thread: the sink settings are guarded by the state's mutex, the level gate is atomic.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/log/log.h"
#include "util/sync/mutex.h"

namespace nv::detail {

struct LogState {
  LogState();

  // Every record goes to the one logger, whose single sink fans out to stderr (once
  // init_logger ran) and to the live captures; each sink filters by its own level.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist;
  std::shared_ptr<spdlog::logger> logger;
  // The most verbose level any sink wants (-1: none), so disabled records cost one load.
  std::atomic<int> gate{-1};

  Mutex mutex;
  std::shared_ptr<spdlog::sinks::sink> stderr_sink NV_GUARDED_BY(mutex);
  std::optional<LogLevel> stderr_level NV_GUARDED_BY(mutex);
  std::vector<LogLevel> capture_levels NV_GUARDED_BY(mutex);

  void recompute_gate_locked() NV_REQUIRES(mutex);
  void add_sink(const std::shared_ptr<spdlog::sinks::sink>& sink, LogLevel level)
      NV_EXCLUDES(mutex);
  void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink, LogLevel level)
      NV_EXCLUDES(mutex);
};

LogState& log_state();

}  // namespace nv::detail
