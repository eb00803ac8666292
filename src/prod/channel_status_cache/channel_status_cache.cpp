#include "prod/channel_status_cache/channel_status_cache.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "prod/nv_client/nv_mgmt_client.h"
#include "util/log/log.h"
#include "util/runtime/once_cell.h"
#include "util/runtime/oneshot.h"
#include "util/runtime/periodic_task.h"
#include "util/runtime/runtime.h"
#include "util/runtime/watch.h"
#include "util/sync/mutex.h"

namespace nv {
namespace {

constexpr std::string_view kLogTarget = "core::prod::channel_status_cache";
using SteadyTime = std::chrono::steady_clock::time_point;

// Where one channel's status is published, shared by its entry and the passes that refresh it.
struct StatusSlot {
  explicit StatusSlot(WatchSender<CachedStatus> sender) : tx(std::move(sender)) {}
  WatchSender<CachedStatus> tx;
  // The serial of the last pass that had chosen its channels when the status was seeded from an
  // open's answer (0: never seeded). That pass, and every earlier one, may have asked the
  // service before the open and must not replace the seeded status. Read and written only
  // inside the sender's send_modify, whose lock orders a seed and a pass's publication.
  std::atomic<std::uint64_t> seeded_after_pass{0};
};

// One channel's entry. Removing it from the map drops its status sender; the channel closes
// for waiters once the refresh pass in flight has dropped its copy too.
struct Entry {
  // Touched and read under the map's lock only.
  SteadyTime last_accessed;
  std::shared_ptr<StatusSlot> slot;
  // Never read through: copies start at the entry's first version, so every value sent since
  // the entry was made counts as new to them.
  WatchReceiver<CachedStatus> status_rx;
  // False for an entry an open made that no query has asked for yet: it answers a query at
  // once but is not asked of the service, so a burst of opens does not start a burst of status
  // requests for channels whose status nobody reads. Under the map's lock, as last_accessed.
  bool asked = true;
};

Entry register_channel_status_entry(const ClientIdentifier& id, const std::string& name,
                                    SteadyTime now) {
  NV_LOG_INFO(kLogTarget, "Initializing channel {} in client {}", name, id);
  auto [tx, rx] = watch_channel<CachedStatus>(NotYetRefreshed{});
  return Entry{now, std::make_shared<StatusSlot>(std::move(tx)), std::move(rx)};
}

// Ends the owned task when the owner goes (the query's wait when its caller is aborted).
struct AbortOnExit {
  AbortHandle handle;
  ~AbortOnExit() { handle.abort(); }
};

}  // namespace

struct ChannelStatusCache::State {
  ClientIdentifier client_identifier;
  std::shared_ptr<Clock> clock;
  // Never held across an await: every holder only looks entries up, touches and registers
  // them and copies what it needs. A plain mutex, so that an open, which takes it once, never
  // waits for a hand-over behind others (a burst of opens would finish one after another).
  Mutex mutex;
  std::unordered_map<std::string, Entry> entries NV_GUARDED_BY(mutex);
  // Passes that have chosen their channels so far.
  std::uint64_t passes NV_GUARDED_BY(mutex) = 0;
  // Set by shutdown(). An open's status is no longer kept after it.
  bool shut_down NV_GUARDED_BY(mutex) = false;
  OnceCell<IngestError> client_invalidation_error;
  // How long a query waits for a first status (ChannelStatusCache::wait_bound).
  std::chrono::nanoseconds wait_bound{ChannelStatusCache::kStatusWaitBound};
};

namespace {

using State = ChannelStatusCache::State;
using Waiters = std::vector<std::pair<std::string, WatchReceiver<CachedStatus>>>;

// One pass: select wanted entries (dropping idle ones with a result) under the lock, ask the
// service for all of them in one request, publish each answer.
asio::awaitable<Result<void>> refresh_once(std::shared_ptr<State> st,
                                           std::shared_ptr<const ManagementClient> mgmt,
                                           NvApiMetrics metrics) {
  std::vector<std::pair<std::string, std::shared_ptr<StatusSlot>>> refresh;
  std::uint64_t pass = 0;
  {
    MutexLock guard(st->mutex);
    pass = ++st->passes;
    const SteadyTime now = st->clock->now();
    std::vector<std::string> cleanup;
    for (const auto& [name, entry] : st->entries) {
      auto idle = std::max(now - entry.last_accessed, SteadyTime::duration::zero());
      bool refreshed = !std::holds_alternative<NotYetRefreshed>(entry.slot->tx.get());
      if (idle > ChannelStatusCache::kIdleWindow && refreshed) {
        cleanup.push_back(name);
      } else if (entry.asked) {
        refresh.emplace_back(name, entry.slot);
      }
    }
    for (const auto& name : cleanup) {
      NV_LOG_INFO(kLogTarget, "Cleaning up channel entry from cache in client {} for channel {}",
                  st->client_identifier, name);
      st->entries.erase(name);
    }
  }
  if (refresh.empty()) co_return Result<void>{};
  NV_LOG_INFO(kLogTarget, "Refreshing channel status cache for {} channels in client {}",
              refresh.size(), st->client_identifier);
  std::vector<std::string> names;
  names.reserve(refresh.size());
  for (const auto& r : refresh) names.push_back(r.first);
  auto reply = co_await mgmt->get_channel_status_batch(std::move(names), std::move(metrics));
  if (!reply) {
    NV_LOG_WARN(kLogTarget, "Failed to fetch channel status batch from service in client {}. Error={}",
                st->client_identifier, reply.error());
    co_return std::unexpected(std::move(reply).error());
  }
  const auto& statuses = reply->response.channel_statuses;
  for (auto& [name, slot] : refresh) {
    auto it = statuses.find(name);
    CachedStatus value = it == statuses.end()
                             ? CachedStatus{NotReturned{}}
                             : CachedStatus{ChannelStatus::from_nv(it->second, st->clock->wall_now())};
    // Our own copy of the sender keeps the channel open; without any receiver (the entry was
    // dropped and nobody waits) the value is simply never read.
    if (slot->tx.receiver_count() == 0) {
      NV_LOG_WARN(kLogTarget, "Benign failure in sending updated status for channel {} in client {}: {}",
                  name, st->client_identifier, "channel closed");
      continue;
    }
    // A status seeded from an open after this pass chose its channels is newer than what this
    // pass may have asked for: a request sent before the open can answer without the channel.
    slot->tx.send_modify([&](CachedStatus& current) {
      if (slot->seeded_after_pass.load(std::memory_order_relaxed) >= pass) return;
      current = std::move(value);
    });
  }
  co_return Result<void>{};
}

std::string seconds_ago(const std::optional<SteadyTime>& last, SteadyTime now) {
  if (!last) return "None";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - *last).count());
}

// What the refresh rounds keep between them.
struct RefreshRun {
  std::uint8_t failed_refreshes_count = 0;
  std::optional<SteadyTime> last_successful_refresh;
};

// One round: a pass, its bookkeeping, and the pause before the next (none: the task ends).
asio::awaitable<std::optional<std::chrono::nanoseconds>> refresh_round(
    std::shared_ptr<State> st, std::shared_ptr<RefreshRun> run,
    std::shared_ptr<const ManagementClient> mgmt, BoundedSender<IngestError> error_sender,
    NvApiMetrics metrics, std::chrono::nanoseconds interval,
    std::chrono::nanoseconds pause_after_failure) {
  auto pass = co_await refresh_once(st, mgmt, metrics);
  if (pass) {
    run->failed_refreshes_count = 0;
    run->last_successful_refresh = st->clock->now();
    co_return interval;
  }
  ++run->failed_refreshes_count;
  NV_LOG_WARN(kLogTarget,
              "Channel status cache refresh failed for client {}. failed_refreshes_count = {}. "
              "Last Successful Refresh={} seconds ago. last_error={}",
              st->client_identifier, run->failed_refreshes_count,
              seconds_ago(run->last_successful_refresh, st->clock->now()), pass.error());
  if (run->failed_refreshes_count >= ChannelStatusCache::kMaxFailedRefreshes) {
    // Never waits: a full queue already holds errors that invalidate the client.
    auto sent = error_sender.try_send(std::move(pass).error());
    if (!sent && sent.error().kind == SendErrorKind::Full) {
      NV_LOG_DEBUG(kLogTarget,
                   "ChannelStatusCache: client error queue full, dropping error for client {}",
                   st->client_identifier);
    }
    co_return std::nullopt;
  }
  // A pass that fails at once (a refused body, a non-retryable answer) must not turn a short or
  // zero interval into a busy loop against the service.
  co_return std::max(interval, pause_after_failure);
}

// Waits for each waiter's first value in turn; fails as the entries' fate dictates.
asio::awaitable<Result<ChannelStatusMap>> wait_for_pending_statuses(std::shared_ptr<State> st,
                                                                    Waiters waiters,
                                                                    ChannelStatusMap result) {
  for (auto& [name, rx] : waiters) {
    bool changed = co_await rx.changed();
    CachedStatus value = rx.get();
    if (!changed) {
      if (std::holds_alternative<NotYetRefreshed>(value)) {
        if (const IngestError* e = st->client_invalidation_error.get()) {
          NV_LOG_WARN(kLogTarget,
                      "Client was invalidated while waiting for channel status RPC in client {}. "
                      "client_invalidation_error={}",
                      st->client_identifier, *e);
          co_return std::unexpected(*e);
        }
        co_return std::unexpected(IngestError::fatal(
            fmt::format("Failed to receive channel status for channel {} in client {}: {}.", name,
                        st->client_identifier, "channel closed"),
            make_cause("channel closed")));
      }
      NV_LOG_INFO(kLogTarget,
                  "The background task pool is probably heavily overloaded: a receive error on the "
                  "status channel means the refresh task already cleaned the channel out. "
                  "channel={} client_identifier={} recvError={}",
                  name, st->client_identifier, "channel closed");
    }
    if (auto* status = std::get_if<ChannelStatus>(&value)) {
      result.insert_or_assign(name, *status);
    } else if (std::holds_alternative<NotYetRefreshed>(value)) {
      co_return std::unexpected(IngestError::fatal(fmt::format(
          "No channel status was sent from the refresh task to the waiting task for channel {} "
          "in client {}",
          name, st->client_identifier)));
    }
  }
  co_return result;
}

asio::awaitable<Result<ChannelStatusMap>> query(std::shared_ptr<State> st,
                                                std::vector<std::string> names) {
  ChannelStatusMap result;
  Waiters waiters;
  {
    MutexLock guard(st->mutex);
    const SteadyTime now = st->clock->now();
    for (const auto& name : names) {
      auto it = st->entries.find(name);
      if (it != st->entries.end()) {
        it->second.last_accessed = now;
        it->second.asked = true;
      } else {
        it = st->entries.emplace(name, register_channel_status_entry(st->client_identifier, name, now))
                 .first;
      }
      WatchReceiver<CachedStatus> rx = it->second.status_rx;
      CachedStatus value = rx.get();
      if (std::holds_alternative<NotYetRefreshed>(value)) {
        waiters.emplace_back(name, std::move(rx));
      } else if (auto* status = std::get_if<ChannelStatus>(&value)) {
        result.insert_or_assign(name, std::move(*status));
      }
    }
  }
  if (waiters.empty()) co_return result;

  auto rt = runtime();
  if (!rt) co_return std::unexpected(std::move(rt).error());
  auto [done_tx, done_rx] = oneshot<Result<ChannelStatusMap>>();
  auto wait = rt->spawn([st, waiters = std::move(waiters), result = std::move(result),
                         done_tx = std::move(done_tx)]() mutable -> asio::awaitable<void> {
    auto outcome = co_await wait_for_pending_statuses(st, std::move(waiters), std::move(result));
    (void)std::move(done_tx).send(std::move(outcome));
  });
  AbortOnExit stop_wait{wait.abort_handle()};
  auto outcome = co_await done_rx.recv_timeout(*st->clock, st->wait_bound);
  if (outcome) co_return std::move(*outcome);
  if (outcome.error() == RecvError::Timeout) {
    co_return std::unexpected(IngestError::fatal(fmt::format(
        "Timeout waiting for channel status cache refresh after {} seconds in client={}. e={}",
        std::chrono::duration_cast<std::chrono::seconds>(st->wait_bound).count(),
        st->client_identifier, "deadline has elapsed")));
  }
  co_return std::unexpected(IngestError::fatal(
      fmt::format("Channel status wait ended without a result in client {}", st->client_identifier)));
}

asio::awaitable<bool> clear_entries(std::shared_ptr<State> st, bool task_was_finished) {
  {
    MutexLock guard(st->mutex);
    st->entries.clear();
    st->shut_down = true;
  }
  co_return task_was_finished;
}

void seed(State* st, std::string name, ChannelStatus status) {
  MutexLock guard(st->mutex);
  if (st->shut_down) return;
  const SteadyTime now = st->clock->now();
  auto it = st->entries.find(name);
  if (it == st->entries.end()) {
    it = st->entries.emplace(name, register_channel_status_entry(st->client_identifier, name, now))
             .first;
    it->second.asked = false;
  }
  // Kept for the idle window from the open, for a host that asks where to resume.
  it->second.last_accessed = now;
  const std::uint64_t passes = st->passes;
  it->second.slot->tx.send_modify([&](CachedStatus& current) {
    it->second.slot->seeded_after_pass.store(passes, std::memory_order_relaxed);
    current = std::move(status);
  });
}

}  // namespace

Result<std::shared_ptr<ChannelStatusCache>> ChannelStatusCache::create(
    std::shared_ptr<const ManagementClient> mgmt, ClientIdentifier client_identifier,
    const Config& config, BoundedSender<IngestError> error_sender, NvApiMetrics metrics,
    std::shared_ptr<Clock> clock) {
  auto st = std::make_shared<State>();
  st->client_identifier = std::move(client_identifier);
  st->clock = or_system_clock(std::move(clock));
  std::chrono::nanoseconds interval = config.channel_status_cache_refresh_interval_seconds;
  std::chrono::nanoseconds pause_after_failure = config.mgmt_retry_initial_backoff_seconds;
  st->wait_bound = wait_bound(config);
  auto rt = runtime();
  if (!rt) return std::unexpected(std::move(rt).error());
  NV_LOG_INFO(kLogTarget, "Starting channel status cache background refresh task for client {}",
              st->client_identifier);
  auto run = std::make_shared<RefreshRun>();
  // The first pass runs at once; each round holds the entry map, never the cache.
  auto task = PeriodicTask::start(
      *rt, st->clock, std::chrono::nanoseconds::zero(),
      [st, run, mgmt = std::move(mgmt), error_sender = std::move(error_sender),
       metrics = std::move(metrics), interval, pause_after_failure](PeriodicTask::Wake) {
        return refresh_round(st, run, mgmt, error_sender, metrics, interval, pause_after_failure);
      });
  return std::make_shared<ChannelStatusCache>(std::move(st), std::move(task));
}

ChannelStatusCache::ChannelStatusCache(std::shared_ptr<State> state, PeriodicTask refresh_task)
    : state_(std::move(state)), refresh_task_(std::move(refresh_task)) {}

ChannelStatusCache::~ChannelStatusCache() { refresh_task_.stop(); }

std::chrono::nanoseconds ChannelStatusCache::wait_bound(const Config& config) {
  const std::chrono::nanoseconds request = config.mgmt_http_timeout_seconds;
  const std::chrono::nanoseconds pause = config.channel_status_cache_refresh_interval_seconds;
  const std::chrono::nanoseconds cap = kStatusWaitBound;
  // Compared before adding, so that no sum of large settings overflows.
  if (request >= cap || pause >= cap || 2 * request >= cap - pause) return cap;
  return 2 * request + pause;
}

const ClientIdentifier& ChannelStatusCache::client_identifier() const {
  return state_->client_identifier;
}

asio::awaitable<Result<ChannelStatusMap>> ChannelStatusCache::get_channel_statuses(
    std::vector<std::string> channel_names) const {
  return query(state_, std::move(channel_names));
}

void ChannelStatusCache::seed_opened_status(std::string channel_name, ChannelStatus status) const {
  seed(state_.get(), std::move(channel_name), std::move(status));
}

asio::awaitable<bool> ChannelStatusCache::shutdown(
    std::optional<IngestError> invalidation_error) const {
  // Stored before the entries go, so a waiter woken by its closed channel finds it.
  if (invalidation_error) state_->client_invalidation_error.set(std::move(*invalidation_error));
  bool finished = refresh_task_.is_finished();
  if (finished) {
    NV_LOG_INFO(kLogTarget, "shutdown: refresh task already finished for client {}",
                state_->client_identifier);
  } else {
    NV_LOG_INFO(kLogTarget, "shutdown: shutting down refresh task for client {}",
                state_->client_identifier);
    finished = refresh_task_.stop();
  }
  return clear_entries(state_, finished);
}

}  // namespace nv
