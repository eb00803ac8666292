// One client's telemetry: a background task that reports the client's telemetry metrics, the
// error events queued since the last report and the SDK and process statistics to the service
// (at once, every 5 s in the first minute, every 30 s until five minutes, then every reporting
// interval), and the non-blocking error event queue that client and channel operations feed.
// Any thread may call report_error_event() and flush_and_shutdown(). Owned (shared) by the
// client's live state; flush_and_shutdown() ends the task after a last report, and releasing
// the last reference aborts the task without one. The task holds no reference to the service.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "prod/client_identifier.h"
#include "prod/ingest_error.h"
#include "prod/nv_client/nv_mgmt_client.h"
#include "prod/nv_client/client_utils/auth_manager.h"
#include "prod/telemetry/telemetry_payload.h"
#include "util/config/config.h"
#include "util/process_info/process_info.h"
#include "util/runtime/async_mutex.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/oneshot.h"
#include "util/runtime/periodic_task.h"
#include "util/runtime/runtime.h"
#include "util/runtime/watch.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"

namespace nv {

class TelemetryRecorder;

inline constexpr std::size_t kErrorEventQueueCapacity = 100;

// What one report needs; owned by the periodic task alone.
struct TelemetryContext {
  ClientIdentifier client_identifier;
  std::string sdk_id;
  std::string sdk_language;
  std::shared_ptr<const ManagementClient> mgmt_client;
  // The client's base token manager (not the scoped-token wrapper).
  SharedAuthManager auth_manager;
  std::shared_ptr<TelemetryRecorder> recorder;
  WatchReceiver<ProcessInfo> process_info;
  BoundedReceiver<ErrorMessage> error_events;
  bool is_table_mode = false;
  std::shared_ptr<Clock> clock;
};

class TelemetryService : public std::enable_shared_from_this<TelemetryService> {
  struct Token {};

 public:
  // The delay before the next report, from the whole seconds elapsed since the task started:
  // 5 s under a minute, 30 s under five minutes, `reporting_interval` after.
  static std::chrono::nanoseconds next_delay(std::chrono::nanoseconds elapsed,
                                             std::chrono::nanoseconds reporting_interval);
  // telemetry_reporting_interval_seconds raised to at least 60 s.
  static std::chrono::nanoseconds reporting_interval(const Config& config);

  // Starts the periodic task on the worker runtime (the first report goes at once). Fails with
  // Fatal "Telemetry recorder is not initialized" when no telemetry recorder is installed (or
  // with the runtime's error); nothing is started then. `clock`: the schedule and the report
  // timestamps (the real clock when null).
  static Result<std::shared_ptr<TelemetryService>> start(
      std::shared_ptr<const ManagementClient> mgmt_client, SharedAuthManager auth_manager,
      const Config& config, ClientIdentifier client_identifier,
      WatchReceiver<ProcessInfo> process_info, bool is_table_mode,
      std::shared_ptr<Clock> clock = nullptr);

  // As start(), with the recorder and runtime given (tests).
  static Result<std::shared_ptr<TelemetryService>> start_with(
      std::shared_ptr<TelemetryRecorder> recorder, RuntimeHandle runtime,
      std::shared_ptr<const ManagementClient> mgmt_client, SharedAuthManager auth_manager,
      const Config& config, ClientIdentifier client_identifier,
      WatchReceiver<ProcessInfo> process_info, bool is_table_mode, std::shared_ptr<Clock> clock);

  // Queues an error event for the next report; never waits, never fails. A full queue (100
  // events) or a closed one (the task has ended) drops the event with a log line and counts it.
  void report_error_event(const IngestError& error,
                          std::optional<std::string_view> channel_name) const;

  // Asks the task for a last report and waits at most telemetry_flush_timeout_seconds for it
  // (or `limit`, when that is shorter); aborts the task when it does not complete in time.
  // Concurrent calls run one after another.
  asio::awaitable<void> flush_and_shutdown(
      std::optional<std::chrono::nanoseconds> limit = std::nullopt);

  // Whether the periodic task has ended.
  bool is_finished() const { return task_.is_finished(); }
  // Error events dropped because the queue was full or closed.
  std::uint64_t dropped_error_events() const;

  // Where flush_and_shutdown() leaves the completion sender for the task's last round. Owned by
  // the task alone, so that it goes (and the waiting side learns it) when the task ends.
  struct ShutdownSlot {
    Mutex mutex;
    std::optional<OneshotSender<std::monostate>> completion NV_GUARDED_BY(mutex);
  };

  TelemetryService(Token, ClientIdentifier client_identifier, std::string sdk_id,
                   std::string sdk_language, std::chrono::nanoseconds flush_timeout,
                   PeriodicTask task, BoundedSender<ErrorMessage> error_events,
                   std::weak_ptr<ShutdownSlot> shutdown_slot, std::shared_ptr<Clock> clock);
  ~TelemetryService();
  TelemetryService(const TelemetryService&) = delete;
  TelemetryService& operator=(const TelemetryService&) = delete;

 private:
  static asio::awaitable<void> flush_call(std::shared_ptr<TelemetryService> self,
                                          std::chrono::nanoseconds limit);

  ClientIdentifier client_identifier_;
  std::string sdk_id_;
  std::string sdk_language_;
  std::chrono::nanoseconds flush_timeout_;
  // The reports: a round at once, then after each round the delay it gives; a kick asks for
  // the last report.
  PeriodicTask task_;
  BoundedSender<ErrorMessage> error_event_queue_;
  AsyncMutex shutdown_mutex_;
  std::weak_ptr<ShutdownSlot> shutdown_slot_;
  bool shutdown_sent_ = false;              // under shutdown_mutex_
  std::atomic<bool> shutdown_done_{false};  // the last report completed
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

// The report body of the context's client at `timestamp_ms`: its metrics (histograms read with
// reset), the queued error events (at most 100) and the SDK statistics. Metrics of this client
// whose owners are all gone are forgotten once read, and so are those of clients that no longer
// report, so that closed channels and clients do not grow every later report; `forgotten`, when
// given, counts them. No I/O.
TelemetryRequest build_report(TelemetryContext& context, std::uint64_t timestamp_ms,
                              std::size_t* forgotten = nullptr);

// A report that forgot at least this many metrics (the channels of a burst, closed) asks for
// the allocator's free pages to be returned: its memory would otherwise stay resident when the
// report comes after the client's hand-back.
inline constexpr std::size_t kTrimAfterForgottenMetrics = 1024;

// The SDK and process statistics entry.
SDKMessage collect_sdk_message(const std::string& sdk_id, const ProcessInfo& process);

// Builds one report of the context's client and sends it (no retry). Fails with the clock's
// error or the request's; a body that cannot be written is logged and not sent.
asio::awaitable<Result<void>> collect_and_report(std::shared_ptr<TelemetryContext> context);

}  // namespace nv
