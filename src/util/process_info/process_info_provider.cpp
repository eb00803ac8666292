#include "util/process_info/process_info_provider.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "util/log/log.h"
#include "util/log/repeated_failure_log.h"
#include "util/sync/mutex.h"
#include "util/text/file_read.h"

namespace nv {
namespace {

constexpr std::string_view kLogTarget = kProcessInfoLogTarget;
// At most one periodic sample line per this much wall-clock time.
constexpr std::chrono::seconds kLogInterval{60};
// A process file that cannot be read is logged at most once per this interval.
constexpr std::chrono::seconds kReadFailureLogInterval{60};
// About 100 years: a steady time point plus this pause stays far inside 64-bit nanoseconds.
constexpr std::int64_t kMaxPauseMs = std::int64_t{100} * 365 * 24 * 3600 * 1000;

asio::awaitable<void> process_info_task(SystemInfo system, int pid, std::chrono::nanoseconds pause,
                                        bool in_kubernetes, WatchSender<ProcessInfo> sender,
                                        std::shared_ptr<ProcessInfoCell> cell,
                                        std::shared_ptr<Clock> clock, std::string root) {
  auto last_log = clock->wall_now();
  RepeatedFailureLog read_failures(kReadFailureLogInterval);
  for (;;) {
    // A fixed pause between the end of one cycle and the start of the next, not a fixed rate.
    co_await clock->sleep(pause);
    system.refresh_memory();
    system.refresh_process(pid, clock->now());
    const ProcessEntry* entry = system.process(pid);
    if (entry == nullptr) {
      // The last published sample stays in place. Only a missing stat file means the process is
      // gone; any other failure (out of descriptors, EMFILE, above all) is the system's, and is
      // named as such.
      const int error = system.process_error();
      if (error == 0 || error == ENOENT || error == ESRCH) {
        NV_LOG_ERROR(kLogTarget,
                     "Process with PID {} not found, cannot monitor process information.", pid);
      } else if (const auto failures = read_failures.failed(clock->now())) {
        // Out of descriptors, this fails in every cycle (twenty a second by default) for as
        // long as the shortage lasts: paced like the metrics endpoint's failed accepts.
        if (*failures == 1) {
          NV_LOG_ERROR(kLogTarget,
                       "Failed to read the information of process with PID {}: {}, cannot "
                       "monitor process information.",
                       pid, os_error_text(error));
        } else {
          NV_LOG_ERROR(kLogTarget,
                       "Failed to read the information of process with PID {}: {}, cannot "
                       "monitor process information. ({} failures since the previous report)",
                       pid, os_error_text(error), *failures);
        }
      }
      continue;
    }
    const ProcessInfo info = collect_process_info(in_kubernetes, *entry, system, root);
    // A clock that went back is ignored until it passes the last log time again.
    const auto now = clock->wall_now();
    if (now > last_log && now - last_log > kLogInterval) {
      last_log = now;
      NV_LOG_INFO(kLogTarget, "Current process info: {}", info.fmt_debug());
    }
    cell->store(info);
    if (sender.receiver_count() == 0) {
      NV_LOG_ERROR(kLogTarget, "Failed to send process info: {}", "channel closed");
      continue;
    }
    sender.send(info);
  }
}

}  // namespace

ProcessInfo collect_process_info(bool in_kubernetes, const ProcessEntry& process,
                                 const SystemInfo& system, std::string_view root) {
  ProcessInfo info;
  if (in_kubernetes) {
    if (auto pod = read_cgroup_memory(root)) {
      info.pod_used_memory_bytes = pod->used;
      info.pod_total_memory_bytes = pod->limit;
    }
  }
  if (on_runtime_thread()) {
    if (auto rt = runtime()) {
      const RuntimeMetrics m = rt->metrics();
      info.num_workers = m.num_workers;
      info.num_tasks = m.num_alive_tasks;
      info.queue_depth = m.global_queue_depth;
    }
  }
  info.process_used_memory_bytes = process.resident_bytes;
  info.process_total_memory_bytes = process.virtual_bytes;
  info.cpu_usage_percent = process.cpu_usage_percent;
  info.system_total_memory_bytes = system.total_memory();
  info.system_used_memory_bytes = system.used_memory();
  return info;
}

ProcessInfoProvider::ProcessInfoProvider(ProcessInfoProviderOptions options)
    : options_(std::move(options)) {
  if (!options_.clock) options_.clock = system_clock();
}

ProcessInfoProvider::~ProcessInfoProvider() {
  if (!task_.valid()) return;
  task_.abort();
  // Lets the task unwind before its runtime may go away (tests destroy their runtimes).
  if (!on_runtime_thread()) (void)task_.join_blocking();
}

const WatchReceiver<ProcessInfo>* ProcessInfoProvider::receiver() const {
  return receiver_.get();
}

std::shared_ptr<const ProcessInfoCell> ProcessInfoProvider::sample() const {
  const auto* cell = sample_.get();
  return cell ? *cell : nullptr;
}

Result<void> ProcessInfoProvider::init(std::int64_t refresh_duration_ms,
                                       bool check_kubectl_memory) {
  if (receiver_.is_set()) return {};
  // Concurrent first calls wait here; the later ones then find the provider started.
  MutexLock lock(init_mutex_);
  if (receiver_.is_set()) return {};

  if (auto checked = check_process_info_refresh(refresh_duration_ms); !checked) return checked;
  // Periods above about 100 years are cut to that, so that a deadline stays inside the clock.
  const std::chrono::nanoseconds pause =
      refresh_duration_ms == 0 ? std::chrono::nanoseconds(kDefaultProcessInfoPause)
      : refresh_duration_ms > kMaxPauseMs
          ? std::chrono::nanoseconds(std::chrono::milliseconds(kMaxPauseMs))
          : std::chrono::nanoseconds(std::chrono::milliseconds(refresh_duration_ms));

  SystemInfo system(options_.root);
  system.refresh_memory();
  const int pid = options_.pid.value_or(static_cast<int>(::getpid()));
  system.refresh_process(pid, options_.clock->now());
  const ProcessEntry* entry = system.process(pid);
  if (entry == nullptr) {
    return std::unexpected(IngestError::fatal("Failed to get process from pid"));
  }

  const bool in_kubernetes = detect_kubernetes(check_kubectl_memory, options_.env, options_.root);
  NV_LOG_INFO(kLogTarget, "Running in Kubernetes pod: {}", in_kubernetes);

  const ProcessInfo first = collect_process_info(in_kubernetes, *entry, system, options_.root);
  auto [sender, receiver] = watch_channel(first);
  auto cell = std::make_shared<ProcessInfoCell>(first);

  Result<RuntimeHandle> rt =
      options_.runtime ? Result<RuntimeHandle>(*options_.runtime) : runtime();
  if (!rt) return std::unexpected(std::move(rt).error());

  TaskHandle<void> task =
      rt->spawn(process_info_task(std::move(system), pid, pause, in_kubernetes, std::move(sender),
                                  cell, options_.clock, options_.root));
  sample_.set(std::move(cell));
  if (!receiver_.set(std::move(receiver))) {
    // Unreachable while init_mutex_ is held; kept so that a second task can never survive.
    NV_LOG_ERROR(kLogTarget, "Race condition in double-initializing a process_info_provider");
    task.abort();
    return {};
  }
  task_ = std::move(task);
  NV_LOG_INFO(kLogTarget, "Initialized process_info_provider with refresh duration: {} ms",
              refresh_duration_ms);
  return {};
}

namespace {
ProcessInfoProvider& process_provider() {
  // Never destroyed: its task runs until the process ends.
  static auto* provider = new ProcessInfoProvider();
  return *provider;
}
}  // namespace

Result<void> check_process_info_refresh(std::int64_t refresh_duration_ms) {
  if (refresh_duration_ms < 0) {
    return std::unexpected(IngestError{errors::InvalidRequest{
        "NEGATIVE_PROCESS_INFO_REFRESH_DURATION_MS",
        fmt::format("process_info_refresh_duration_ms can not be negative, but get value {}",
                    refresh_duration_ms)}});
  }
  return {};
}

Result<void> init_process_info_provider(std::int64_t refresh_duration_ms,
                                        bool check_kubectl_memory) {
  return process_provider().init(refresh_duration_ms, check_kubectl_memory);
}

std::shared_ptr<const ProcessInfoCell> process_info_sample() {
  return process_provider().sample();
}

std::optional<WatchReceiver<ProcessInfo>> process_info_receiver() {
  const WatchReceiver<ProcessInfo>* r = process_provider().receiver();
  if (r == nullptr) return std::nullopt;
  return *r;
}

}  // namespace nv
