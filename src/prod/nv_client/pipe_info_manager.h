// Owns a client's pipe information: fetches it at client creation, checks it, publishes it on a
// latest-value channel for the file uploader, and keeps it current with one refresh task that
// fetches it again shortly before the stage credentials expire, or earlier when kicked.
// create() runs on the worker runtime; the accessors and shutdown() may be called from any thread.
// The refresh task holds a shared reference to the management client and never to the manager;
// it runs until a refresh fails (the error goes to the client error channel) or shutdown() aborts
// it. Nothing restarts an ended task: the client is invalidated instead.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "prod/client_identifier.h"
#include "prod/ingest_error.h"
#include "prod/metrics/nv_api_metrics.h"
#include "prod/nv_client/records/pipe_info.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/kick.h"
#include "util/runtime/task.h"
#include "util/runtime/watch.h"
#include "util/time/clock.h"

namespace nv {

class ManagementClient;

// One request for an early refresh of the pipe information.
struct PipeRefreshKick {
  std::string source;  // who asks (logged)
  std::string reason;  // why (logged)
  // When the kick was made, on the monotonic clock of the client.
  std::chrono::steady_clock::time_point kick_time;
};

// A sending end of the kick channel, which keeps only the newest kick and wakes the refresh
// task. Copies share the channel; it closes, and the refresh task ends, when the last copy is
// gone. Any thread.
class PipeRefreshKicker {
 public:
  // Replaces the stored kick, unless the stored one was made later (it then stands for both).
  // The next fetch that begins afterwards answers it: its record's kicks_answered_until is at
  // least the kick's kick_time. False when the refresh task no longer listens (it has ended).
  [[nodiscard]] bool send(PipeRefreshKick kick) const;
  // Whether the refresh task no longer listens.
  bool is_closed() const;

 private:
  friend class PipeInfoManager;
  struct Shared;
  explicit PipeRefreshKicker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Checks that the stage location names a supported object store and carries the credentials and
// fields that store needs. Fatal (no source) with a message naming the first missing item.
Result<void> validate_stage_location(const NvStageLocationInfo& stage);

class PipeInfoManager {
 public:
  // Refreshes are never closer together than this: a kick made within this much time of the
  // start of a cycle is served once this much time has passed.
  static constexpr std::chrono::seconds kMinPipeInfoRefreshInterval{5};
  // The longest a refresh is put off, however far ahead the credentials expire.
  static constexpr std::chrono::seconds kMaxRequiredRefresh{3600};
  // The longest single wait of the refresh task; each elapsed wait is logged.
  static constexpr std::chrono::seconds kMaxWaitStep{300};

  // Fetches and checks the first pipe information, plans the first refresh and starts the
  // refresh task. Registers the client's "get_pipe_info" API metrics (telemetry-marked), shared
  // by every fetch.
  // `refresh_buffer`: how long before expiry a refresh is due
  // (pipe_info_refresh_buffer_duration_seconds). Fails with the fetch's error, the planning's
  // Fatal, or Fatal "Runtime is not initialized".
  static asio::awaitable<Result<PipeInfoManager>> create(
      ClientIdentifier client_identifier, std::shared_ptr<const ManagementClient> management,
      BoundedSender<IngestError> error_channel, std::chrono::nanoseconds refresh_buffer);

  PipeInfoManager(PipeInfoManager&&) noexcept = default;
  PipeInfoManager& operator=(PipeInfoManager&&) noexcept = default;

  // A new reader of the pipe information. It starts as if it had seen only the record fetched
  // at creation, whenever it is made: after a refresh it reports has_changed() at once and its
  // first changed() returns without waiting. get() always gives the current record. Each
  // record's kicks_answered_until tells which kicks its fetch answers; a kick that a record
  // does not answer brings a fetch of its own (at most one per kMinPipeInfoRefreshInterval).
  WatchReceiver<NvPipeInfoResult> pipe_info_receiver() const { return pipe_info_receiver_; }
  // A new sending end of the kick channel.
  PipeRefreshKicker pipe_refresh_kicker() const { return pipe_refresh_kicker_; }
  const ClientIdentifier& client_identifier() const { return client_identifier_; }

  // Whether the refresh task has ended (by an error, or aborted).
  bool refresh_task_finished() const { return refresh_task_.is_finished(); }

  // Aborts the refresh task at its next await (a fetch in flight is abandoned and nothing is
  // reported). Returns whether the task had already finished.
  bool shutdown() const;

  // Time from now until the next refresh of `info`: the time left until its credentials expire,
  // capped at kMaxRequiredRefresh, less `refresh_buffer`, and never below
  // kMinPipeInfoRefreshInterval.
  // Fatal "Invalid expiration time from server side: {expiry} - {now} < 0" when the credentials
  // have already expired; the wall clock's own Fatal when it reads before 1970.
  static Result<std::chrono::nanoseconds> next_refresh_duration(
      const NvPipeInfoResult& info, std::chrono::nanoseconds refresh_buffer, const Clock& clock);

 private:
  PipeInfoManager(ClientIdentifier client_identifier,
                  WatchReceiver<NvPipeInfoResult> pipe_info_receiver,
                  PipeRefreshKicker pipe_refresh_kicker, TaskHandle<void> refresh_task)
      : client_identifier_(std::move(client_identifier)),
        pipe_info_receiver_(std::move(pipe_info_receiver)),
        pipe_refresh_kicker_(std::move(pipe_refresh_kicker)),
        refresh_task_(std::move(refresh_task)) {}

  ClientIdentifier client_identifier_;
  WatchReceiver<NvPipeInfoResult> pipe_info_receiver_;
  PipeRefreshKicker pipe_refresh_kicker_;
  TaskHandle<void> refresh_task_;
};

// Fetches the pipe information once with the management client (a new token and the staged-file
// encryption version are asked for) and checks its stage location. What client creation and
// every refresh run.
asio::awaitable<Result<NvPipeInfoResult>> fetch_pipe_info(
    std::shared_ptr<const ManagementClient> management, NvApiMetrics metrics);

}  // namespace nv
