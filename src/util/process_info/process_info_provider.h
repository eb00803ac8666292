// The process memory sampler: one detached task on the worker runtime that, after a fixed pause,
// re-reads the memory of the own process, its container and the machine and publishes a fresh
// ProcessInfo on a latest-value channel and in a ProcessInfoCell. Readers copy the latest
// sample without waiting: the telemetry report from the channel, the memory throttle of every
// append from the cell, which readers never write to.
// init() may be called from any thread, concurrently too: only the first successful call starts
// the task; later calls return success at once. The process-wide provider is never stopped; a
// provider object made for a test aborts its task when destroyed and waits until it has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "prod/ingest_error.h"
#include "util/execution_env/env.h"
#include "util/process_info/process_info.h"
#include "util/process_info/system_info.h"
#include "util/runtime/once_cell.h"
#include "util/runtime/runtime.h"
#include "util/runtime/watch.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"

namespace nv {

inline constexpr std::string_view kProcessInfoLogTarget = "core::util::process_info_provider";
// The pause used when the configured period is 0.
inline constexpr std::chrono::milliseconds kDefaultProcessInfoPause{50};

struct ProcessInfoProviderOptions {
  std::string root;                      // prefix of /proc, /sys and /var paths; empty: real
  std::optional<int> pid;                // the process to watch; default: the own process
  EnvGetter env = process_env_text;      // for KUBERNETES_SERVICE_HOST
  std::shared_ptr<Clock> clock;          // default: the system clock
  std::optional<RuntimeHandle> runtime;  // default: runtime()
};

class ProcessInfoProvider {
 public:
  explicit ProcessInfoProvider(ProcessInfoProviderOptions options = {});
  ~ProcessInfoProvider();
  ProcessInfoProvider(const ProcessInfoProvider&) = delete;
  ProcessInfoProvider& operator=(const ProcessInfoProvider&) = delete;

  // Takes the first sample and starts the sampling task, pausing `refresh_duration_ms` between
  // cycles (0 means 50 ms). `check_kubectl_memory` lets the sampler read the control-group
  // memory files when it runs in a Kubernetes pod. Fails with InvalidRequest
  // NEGATIVE_PROCESS_INFO_REFRESH_DURATION_MS for a negative period, Fatal "Failed to get
  // process from pid" when the own process cannot be read, or the error of runtime(); a failed
  // call leaves the provider uninitialised.
  Result<void> init(std::int64_t refresh_duration_ms, bool check_kubectl_memory)
      NV_EXCLUDES(init_mutex_);

  // The receiver of the samples, or null before a successful init(). Clone it to keep one.
  const WatchReceiver<ProcessInfo>* receiver() const;
  // The latest sample for lock-free readers (the memory check), or null before init().
  std::shared_ptr<const ProcessInfoCell> sample() const;

 private:
  ProcessInfoProviderOptions options_;
  Mutex init_mutex_;  // serialises first initialisations: never two sampling tasks
  TaskHandle<void> task_ NV_GUARDED_BY(init_mutex_);  // set once, before receiver_ is filled
  OnceCell<WatchReceiver<ProcessInfo>> receiver_;
  OnceCell<std::shared_ptr<ProcessInfoCell>> sample_;  // set before receiver_
};

// One sample: pod figures from the control-group files when `in_kubernetes`, the process's
// figures from `process`, the machine's from `system`, and the load of the runtime the calling
// thread runs on (0 off the runtime).
ProcessInfo collect_process_info(bool in_kubernetes, const ProcessEntry& process,
                                 const SystemInfo& system, std::string_view root);

// The refusal of a refresh period the sampler cannot use (InvalidRequest
// "NEGATIVE_PROCESS_INFO_REFRESH_DURATION_MS"), made without starting anything.
Result<void> check_process_info_refresh(std::int64_t refresh_duration_ms);

// The process-wide sampler, started by bootstrap.
Result<void> init_process_info_provider(std::int64_t refresh_duration_ms,
                                        bool check_kubectl_memory);
// The latest sample of the process-wide sampler; null until init_process_info_provider()
// succeeded.
std::shared_ptr<const ProcessInfoCell> process_info_sample();
// A receiver of the process-wide sampler; none until init_process_info_provider() succeeded.
std::optional<WatchReceiver<ProcessInfo>> process_info_receiver();

}  // namespace nv
