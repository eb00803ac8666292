// The ingest client: the object behind every client handle. Created for one pipe from a
// configuration, it opens, caches, flushes, drops and closes channels, answers status queries
// through its status cache, and invalidates itself on the first error its background parts
// report on the client error queue.
// Any thread may call any member; the awaitable operations own a reference to the client and
// run on the worker runtime (hosts drive them with block_on). The live state (ClientInner) is
// kept by the handle and by operations in progress only: no task holds it strongly, so releasing
// the last handle, like close(), stops every task the client started.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "prod/channel/callback_dispatcher.h"
#include "prod/channel/channel.h"
#include "prod/channel/file_sink.h"
#include "prod/channel/futures_callback.h"
#include "prod/channel_cache/channel_cache.h"
#include "prod/channel_status_cache/channel_status_cache.h"
#include "prod/client_identifier.h"
#include "prod/ingest_error.h"
#include "prod/metrics/client_metrics.h"
#include "prod/nv_client/client_utils/auth_manager.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "prod/nv_client/nv_data_client.h"
#include "prod/nv_client/nv_mgmt_client.h"
#include "prod/nv_client/pipe_info_manager.h"
#include "prod/nv_client/records/channel_records.h"
#include "prod/nv_client/records/pipe_info.h"
#include "util/config/config.h"
#include "util/process_info/free_heap.h"
#include "util/process_info/memory_throttle.h"
#include "util/process_info/process_info.h"
#include "util/runtime/async_mutex.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/kick.h"
#include "util/runtime/once_cell.h"
#include "util/runtime/periodic_task.h"
#include "util/runtime/task.h"
#include "util/runtime/watch.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"

namespace nv {

class TelemetryService;

// What the file mode of a client's channels uses: the channel-facing sink (the client's
// Encryptor and FileUploader) and how to stop the uploader's pipe information watcher.
struct FileUploadParts {
  SharedFileSink sink;
  std::function<void()> stop;
};
// Builds the file upload parts from the first pipe information (its receiver) and the kicker
// that asks the pipe information manager for fresh stage credentials.
using FileUploadFactory = std::function<asio::awaitable<Result<FileUploadParts>>(
    ClientIdentifier, Config, WatchReceiver<NvPipeInfoResult>, PipeRefreshKicker)>;

// What creation takes besides the identity and the configuration.
struct IngestClientOptions {
  // Times every schedule, back-off and wait of the client (null: the real clock).
  std::shared_ptr<Clock> clock;
  // Settings of the client's HTTP client; the connect, pool, keep-alive and no-delay settings
  // keep their defaults in production.
  HttpClientOptions http;
  // The process memory samples (none: the process-wide provider started by bootstrap).
  std::optional<WatchReceiver<ProcessInfo>> process_info;
  // Builds the object store upload of file-mode batches (empty: the client's Encryptor and
  // FileUploader for the pipe's stage).
  FileUploadFactory file_upload;
  // Threads on which the client's channels call their hosts back (0: none; a channel opened
  // with a callback then starts one of its own). One for a Python host, whose callbacks share
  // the interpreter lock.
  std::size_t callback_threads = 1;
  // Starts each of those threads (empty: a detached std::thread).
  CallbackDispatcher::StartThread start_callback_thread;
};

// The channel an open returned, with the service's answer (an empty continuation token for an
// elastic channel).
struct OpenedChannel {
  std::shared_ptr<Channel> channel;
  NvOpenChannelResult result;
};

// What client creation builds for the live state, each part already started.
struct ClientParts {
  std::optional<PipeInfoManager> pipe_info_manager;
  std::shared_ptr<ChannelCache> channel_cache;
  std::shared_ptr<ChannelStatusCache> channel_status_cache;
  std::shared_ptr<const ManagementClient> mgmt_client;
  SharedAuthManager scoped_auth_manager;
  std::shared_ptr<const DataClient> data_client;
  FileUploadParts file_upload;
  std::shared_ptr<const MemoryThrottle> memory_throttle;
  // Null when telemetry reporting is off.
  std::shared_ptr<TelemetryService> telemetry_service;
  ClientMetrics client_metrics;
  // Null when the client has no callback threads.
  std::shared_ptr<CallbackDispatcher> callback_dispatcher;
};

// The live state of an open client. Shared by the handle and running operations; never by a
// background task, so that releasing it stops them (see the destructor).
class ClientInner : public std::enable_shared_from_this<ClientInner> {
 public:
  // The gate that keeps two opens of one channel name from running at once.
  struct OpenGate {
    AsyncMutex mutex;
    std::size_t users = 0;  // guarded by the client's open_gates_mutex_
  };

  ClientInner(ClientIdentifier id, Config config, std::shared_ptr<Clock> clock,
              WatchReceiver<NvPipeInfoResult> pipe_info_receiver,
              BoundedSender<IngestError> client_error_channel, ClientParts parts);
  // Stops every background task the client started (error receiver, status cache, pipe
  // information refresh, token refresh, telemetry, upload watcher) and drops the cached channels,
  // without sending anything: the state of a client released without close().
  ~ClientInner();
  ClientInner(const ClientInner&) = delete;
  ClientInner& operator=(const ClientInner&) = delete;

  const ClientIdentifier& client_identifier() const { return client_identifier_; }
  const Config& config() const { return config_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  // The pipe information as last refreshed.
  NvPipeInfoResult pipe_info() const { return pipe_info_receiver_.get(); }
  const std::shared_ptr<ChannelCache>& channel_cache() const { return channel_cache_; }
  const std::shared_ptr<ChannelStatusCache>& channel_status_cache() const {
    return channel_status_cache_;
  }
  const std::shared_ptr<const ManagementClient>& mgmt_client() const { return mgmt_client_; }
  const std::shared_ptr<const DataClient>& data_client() const { return data_client_; }
  const SharedFileSink& file_sink() const { return file_upload_.sink; }
  const std::shared_ptr<const MemoryThrottle>& memory_throttle() const { return memory_throttle_; }
  // The sending side of the client error queue that the error receiver reads.
  const BoundedSender<IngestError>& client_error_channel() const { return client_error_channel_; }
  // Null when telemetry reporting is off.
  const std::shared_ptr<TelemetryService>& telemetry_service() const { return telemetry_service_; }
  const ClientMetrics& client_metrics() const { return client_metrics_; }
  // The threads on which the client's channels call their hosts back; null when it has none.
  const std::shared_ptr<CallbackDispatcher>& callback_dispatcher() const {
    return callback_dispatcher_;
  }
  // The error receiver task, once started (null before).
  const AbortHandle* error_handler() const { return error_handler_.get(); }

  // Keeps the error receiver task, started once the state exists; set once.
  void set_error_handler(AbortHandle handler);
  // Starts the task that hands free memory back to the system once channels have closed and
  // no channel closed for kHandBackQuietPeriod, or kHandBackLongestDelay after the first of
  // closes that keep coming (see memory_hand_backs_after_closes()); a client's channels come
  // and go while it stays open for days. Called once, at creation.
  // `http`: the engines whose idle connections go at the hand-back.
  void start_memory_hand_back(const RuntimeHandle& runtime, std::weak_ptr<HttpClient> http);
  // Tells the hand-back task that a channel closed. Any thread; never waits.
  const Kick& channel_closed_kick() const { return channel_closed_; }
  static constexpr std::chrono::seconds kHandBackQuietPeriod{10};
  static constexpr std::chrono::seconds kHandBackLongestDelay{30};
  // Marks the client closing: check_valid() fails with ClosedClientError from now on, and every
  // host call under way on the client (an open, a drop by name, a status query) is stopped.
  void mark_closed() { stop_.kick(); }
  // The client-wide stop that mark_closed() kicks: whether the client is closing. It is never
  // taken (nor cleared), so that it wakes every call waiting on it, however many; calls read it
  // with when_ready() and pending().
  const Kick& stop() const { return stop_; }
  bool stopped() const { return stop_.pending(); }
  // ClosedClientError while closing; the stored invalidation error once invalid.
  Result<void> check_valid() const;

  // The one close of the client that runs: true when the caller is now that close. It ends with
  // end_close(), which keeps its outcome for the closes that wait for it (none: it was abandoned,
  // its host interrupted, and a waiting close may run instead).
  bool claim_close() { return !close_running_.exchange(true); }
  void end_close(std::optional<Result<void>> outcome);
  // A reader of the outcome of the close that ended (none yet, or the close was abandoned) that
  // has seen every end so far: each end is a change, an abandoned close's too.
  WatchReceiver<std::optional<Result<void>>> close_ends() const {
    return close_ended_.subscribe();
  }

  // Takes a place at the open gate of `name`, creating the gate for the first user.
  std::shared_ptr<OpenGate> enter_open_gate(const std::string& name) NV_EXCLUDES(open_gates_mutex_);
  // Gives the place back; the last user forgets the gate.
  void leave_open_gate(const std::string& name, OpenGate& gate) NV_EXCLUDES(open_gates_mutex_);

  // Invalidates the client once with `error` (see the error receiver), then cleans up.
  // `in_error_receiver`: called from the error receiver task itself, which then ends by itself.
  static asio::awaitable<void> invalidate(std::shared_ptr<ClientInner> self, IngestError error,
                                          bool in_error_receiver);
  // Stops the background resources, in order: telemetry (final report), scoped token refresh,
  // pipe information refresh, status cache (keeping `error` for its waiters), error receiver,
  // upload watcher. Every step tolerates a resource already stopped. `telemetry_limit`: the
  // longest wait for the final report when shorter than telemetry_flush_timeout_seconds.
  static asio::awaitable<void> clean_resources(
      std::shared_ptr<ClientInner> self, std::optional<IngestError> error, bool in_error_receiver,
      std::optional<std::chrono::nanoseconds> telemetry_limit = std::nullopt);
  // How long a close without flush waits for the final telemetry report: a host that did not
  // ask to wait gets its close back within a second whatever the service does, and a service
  // that answers still gets the closed channels' last figures.
  static constexpr std::chrono::milliseconds kTelemetryWaitWithoutFlush{500};

  void report_error_event(const IngestError& error) const;

 private:
  // Counts the client among the owners of the process's memory; when the last client and the
  // last HTTP engine are gone, the memory they and their channels freed is handed back to the
  // system (see idle_memory_releases()), on the runtime the client was created on. Declared
  // first, so that it goes after every other part.
  HeapOwner live_;
  ClientIdentifier client_identifier_;
  Config config_;
  std::shared_ptr<Clock> clock_;
  std::optional<PipeInfoManager> pipe_info_manager_;
  std::shared_ptr<ChannelCache> channel_cache_;
  std::shared_ptr<ChannelStatusCache> channel_status_cache_;
  std::shared_ptr<const ManagementClient> mgmt_client_;
  SharedAuthManager scoped_auth_manager_;
  std::shared_ptr<const DataClient> data_client_;
  FileUploadParts file_upload_;
  WatchReceiver<NvPipeInfoResult> pipe_info_receiver_;
  std::shared_ptr<const MemoryThrottle> memory_throttle_;
  BoundedSender<IngestError> client_error_channel_;
  OnceCell<IngestError> invalidation_error_;
  OnceCell<AbortHandle> error_handler_;
  std::shared_ptr<TelemetryService> telemetry_service_;
  ClientMetrics client_metrics_;
  std::shared_ptr<CallbackDispatcher> callback_dispatcher_;
  std::atomic<bool> is_valid_{true};
  Kick stop_;
  std::atomic<bool> close_running_{false};
  WatchSender<std::optional<Result<void>>> close_ended_ =
      watch_channel<std::optional<Result<void>>>(std::nullopt).first;

  Mutex open_gates_mutex_;
  std::map<std::string, std::shared_ptr<OpenGate>> open_gates_ NV_GUARDED_BY(open_gates_mutex_);
  Kick channel_closed_;
  // Declared last: stopped first when the state goes.
  PeriodicTask memory_hand_back_;
};

// How often the process handed its free memory back to the system: once each time its last
// client (closed, or released without close) and its last HTTP engine had gone, on a worker
// thread of the runtime, unless another client or engine was created meanwhile. The idle
// compression buffers go first, then the allocator's free pages (where it offers that).
std::uint64_t idle_memory_releases();

// How often an open client handed free memory back to the system after its channels closed:
// once per run of closes, when no channel of that client closed for
// ClientInner::kHandBackQuietPeriod on the client's clock, or ClientInner::kHandBackLongestDelay
// after the run's first close while closes keep coming (a run that goes on starts a new run). The idle compression buffers go, the
// telemetry entries of released metrics that no report will read, then the allocator's free
// pages. Nothing of it runs on the append path.
std::uint64_t memory_hand_backs_after_closes();

class IngestClient : public std::enable_shared_from_this<IngestClient> {
 public:
  // The error receiver logs that the client is still valid after this long without an error.
  static constexpr std::chrono::seconds kStillValidInterval{300};
  // Attempts of an elastic open that lost the race to cache its channel.
  static constexpr int kElasticOpenAttempts = 5;
  // Names one status query may ask for.
  static constexpr std::size_t kMaxStatusNames = 1000;

  // Creates the client: validates the configuration, starts the callback threads, builds the
  // HTTP client, the error queue, the authentication (the configured manager, the account host
  // lookup, the scoped manager), the service clients, telemetry, the pipe information, the upload
  // parts, the caches and the error receiver. Returns the client and the pipe's binary input
  // format, or the first failing step's error; a failed creation stops every task it had started.
  // The callback threads take the signal mask of the thread that calls this (host_signal_mask()).
  static asio::awaitable<Result<std::pair<std::shared_ptr<IngestClient>, BinaryInputFormat>>>
  create(ClientIdentifier identity, ConfigProperties properties, bool is_table_mode,
         IngestClientOptions options = {});

  const std::string& db_name() const { return identifier_.db_name; }
  const std::string& schema_name() const { return identifier_.schema_name; }
  const std::string& pipe_name() const { return identifier_.pipe_name; }
  const std::string& client_name() const { return identifier_.client_name; }
  const ClientIdentifier& client_identifier() const { return identifier_; }
  bool is_table_mode() const { return is_table_mode_; }

  // The live state, or ClosedClientError once closed.
  Result<std::shared_ptr<ClientInner>> get_client_inner() const;
  // Empties the slot; ClosedClientError when already empty.
  Result<std::shared_ptr<ClientInner>> take_client_inner();
  // Whether the client's close has finished.
  bool is_closed() const { return !get_client_inner().has_value(); }

  Result<void> initiate_flush() const;
  asio::awaitable<Result<OpenedChannel>> open_channel(std::string channel_name,
                                                      std::optional<std::string> offset_token,
                                                      SharedFuturesCallback callback,
                                                      bool is_elastic) const;
  asio::awaitable<Result<ChannelStatusMap>> get_channel_statuses(
      std::vector<std::string> channel_names) const;
  asio::awaitable<Result<void>> wait_for_flush(std::optional<std::chrono::nanoseconds> timeout) const;
  asio::awaitable<Result<void>> drop_channel(std::string channel_name) const;
  asio::awaitable<Result<void>> close(ClientCloseOptions options);

  IngestClient(ClientIdentifier identifier, bool is_table_mode, std::shared_ptr<ClientInner> inner);

 private:
  ClientIdentifier identifier_;
  bool is_table_mode_;
  mutable SharedMutex slot_mutex_;
  std::shared_ptr<ClientInner> slot_ NV_GUARDED_BY(slot_mutex_);  // empty once closed
};

// One open attempt on a live client (no counting, no error event).
asio::awaitable<Result<OpenedChannel>> open_channel_attempt(std::shared_ptr<ClientInner> inner,
                                                            std::string channel_name,
                                                            std::optional<std::string> offset_token,
                                                            SharedFuturesCallback callback,
                                                            bool is_elastic);

}  // namespace nv
