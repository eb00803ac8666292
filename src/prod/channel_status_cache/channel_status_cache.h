// The client's batched channel status: an entry per channel asked about recently, refreshed by
// one background task with a single bulk status request per pass, and read by status queries.
// get_channel_statuses() and shutdown() may run on any runtime task at once, and
// seed_opened_status() on any thread; create() on the worker runtime. The refresh task holds the
// shared entry map, never the cache: releasing the cache aborts the task, as does shutdown(); the
// task also ends by itself after five failed passes in a row, once it has offered the last error
// to the client error queue.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <map>
#include <vector>

#include "prod/channel_status_cache/cached_status.h"
#include "prod/client_identifier.h"
#include "prod/ingest_error.h"
#include "prod/metrics/nv_api_metrics.h"
#include "util/config/config.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/periodic_task.h"
#include "util/time/clock.h"

namespace nv {

class ManagementClient;

// Channel name to status; callers use it by key only.
using ChannelStatusMap = std::map<std::string, ChannelStatus>;

class ChannelStatusCache {
 public:
  // An entry nobody asked for during this long (strictly more) is dropped once it holds a result.
  static constexpr std::chrono::seconds kIdleWindow{2};
  // The longest a query ever waits for the first status of the channels it registered.
  static constexpr std::chrono::seconds kStatusWaitBound{300};
  // How long a query waits for the first status of the channels it registered: the rest of the
  // pass in flight and the next one after its pause, each one status request long
  // (mgmt_http_timeout_seconds), at most kStatusWaitBound. A pass that spends longer retrying
  // (the service is down) no longer holds the host's query: it fails with the timeout.
  static std::chrono::nanoseconds wait_bound(const Config& config);
  // Consecutive failed passes after which the client is told and the task ends.
  static constexpr std::uint8_t kMaxFailedRefreshes = 5;

  // Starts the refresh task on the current runtime; its first pass runs at once, then one pass
  // after every pause of `channel_status_cache_refresh_interval_seconds`. `metrics` is the
  // client's "get_channel_status_batch" set. `clock` times the pauses, the idle window and the
  // query wait. Fails only with the runtime lookup's error, and then starts nothing.
  static Result<std::shared_ptr<ChannelStatusCache>> create(
      std::shared_ptr<const ManagementClient> mgmt, ClientIdentifier client_identifier,
      const Config& config, BoundedSender<IngestError> error_sender, NvApiMetrics metrics,
      std::shared_ptr<Clock> clock);

  // Aborts the refresh task.
  ~ChannelStatusCache();
  ChannelStatusCache(const ChannelStatusCache&) = delete;
  ChannelStatusCache& operator=(const ChannelStatusCache&) = delete;

  // Marks each named channel as wanted (registering unknown ones), returns the statuses held,
  // and waits at most wait_bound() for those never refreshed yet. Names the service did not
  // report are left out. Never sends a request itself.
  asio::awaitable<Result<ChannelStatusMap>> get_channel_statuses(
      std::vector<std::string> channel_names) const;

  // Makes `status`, the service's answer to opening the channel, the channel's status at once:
  // a query within the idle window of the open answers without waiting, with the committed
  // offset token and counters the open reported. A pass whose request may have gone out before
  // the open keeps its answer (it can lack the channel). The service is asked about the channel
  // only once a query asked for it; the pass after that brings the service's view, so a channel
  // the service does not report is still reported missing then. Nothing is kept once the cache
  // was shut down. Never waits.
  void seed_opened_status(std::string channel_name, ChannelStatus status) const;

  // Keeps `invalidation_error` for the waiters (the first one given stays), drops every entry
  // (so waiting queries see their channel closed) and aborts the refresh task. Returns whether
  // the task had already finished. Safe to repeat.
  asio::awaitable<bool> shutdown(std::optional<IngestError> invalidation_error) const;

  bool refresh_task_finished() const { return refresh_task_.is_finished(); }
  const ClientIdentifier& client_identifier() const;

  struct State;
  ChannelStatusCache(std::shared_ptr<State> state, PeriodicTask refresh_task);

 private:
  std::shared_ptr<State> state_;
  PeriodicTask refresh_task_;
};

}  // namespace nv
