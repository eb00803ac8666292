/*
 * Keeps the client's channels in a name-keyed map behind a reader/writer lock, and runs
 * client-wide operations over a copy taken by get_all_channels, so no channel call runs under the
 * lock. close_for_all sets closed_ first, then closes the channels, either concurrently through
 * run_on_each or one after another. It passes any failures to stop_failed, which stops those
 * channels and closes them again. wait_for_flush fans out per-channel flush waits the same way and
 * folds the errors into one result. A periodic reporter holds the cache weakly and counts channels
 * whose inner state is empty or invalid into a gauge.
 */
#include "prod/channel_cache/channel_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "prod/metrics/metric_factory.h"
#include "prod/metrics/metric_labels.h"
#include "util/log/log.h"
#include "util/runtime/runtime.h"
#include "util/sync/mutex.h"
#include "util/time/duration_text.h"

namespace nv {
namespace {

constexpr std::string_view kLogTarget = "core::prod::channel_cache";

// A task's own outcome, kept apart from the task ending abnormally.
struct Outcome {
  Result<void> result;
};

// {"name": Debug, ...} in map order.
template <typename Map>
std::string error_map_debug(const Map& errors) {
  // Separators go only between entries, so an empty map prints {}.
  std::string out = "{";
  bool first = true;
  for (const auto& [name, error] : errors) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\": {}", name, error.fmt_debug());
  }
  out += "}";
  return out;
}

// Truncates to whole seconds: 1.9 s gives 1.
std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Runs `op(channel)` for every channel on a task of its own and gathers the errors by channel
// name; a task that ends without an answer counts as `panic_message`.
template <typename Op>
asio::awaitable<Result<ErrorMap>> run_on_each(std::vector<std::shared_ptr<Channel>> channels, Op op,
                                              const char* panic_message) {
  // All tasks are spawned before any is joined, so the operations run concurrently. Keyed by
  // channel name, the tasks are joined and their errors gathered in name order.
  std::map<std::string, TaskHandle<Outcome>> tasks;
  for (const auto& channel : channels) {
    auto rt = runtime();
    if (!rt) co_return std::unexpected(std::move(rt).error());
    tasks.emplace(channel->channel_name(),
                  rt->spawn([channel, op]() -> asio::awaitable<Outcome> {
                    co_return Outcome{co_await op(channel)};
                  }));
  }
  ErrorMap errors;
  for (auto& [name, task] : tasks) {
    auto joined = co_await task.join();
    // A failed join means the task ended without an answer; it becomes a Fatal with panic_message
    // and the join error as its cause. A successful operation adds no entry, so the map holds
    // failures only.
    if (!joined) {
      errors.insert_or_assign(name,
                              IngestError::fatal(panic_message, joined.error().into_cause()));
    } else if (!joined->result) {
      errors.insert_or_assign(name, std::move(joined->result).error());
    }
  }
  co_return errors;
}

// A client's close leaves nothing of its client running, however it ends: the channels whose
// close failed (its time ran out at the flush or behind another call's close or drop, or the
// drop failed) are stopped at once, each as a close without flush stops it, together with the
// drops and flush waits of the closes running on them; then each is closed, once those closes
// have ended, within ChannelCache::kStopWait. What each stop left undone, by channel name.
asio::awaitable<std::map<std::string, std::string>> stop_failed(
    ClientIdentifier client, std::vector<std::shared_ptr<Channel>> channels, ErrorMap errors) {
  // failed and stopped are filled side by side, so index i of each refers to the same channel; the
  // left_undone loop below relies on that pairing.
  std::vector<std::shared_ptr<Channel>> failed;
  std::vector<StoppedChannel> stopped;
  for (const auto& channel : channels) {
    if (!errors.contains(channel->channel_name())) continue;
    // Every failed channel is stopped before any of them is closed again.
    stopped.push_back(channel->stop_with_client());
    failed.push_back(channel);
  }
  auto closed = co_await run_on_each(
      failed,
      [](std::shared_ptr<Channel> channel) -> asio::awaitable<Result<void>> {
        auto r = co_await channel->close(
            {.timeout = ChannelCache::kStopWait, .after_running_close = true});
        if (r) (void)channel->take_channel_inner();
        co_return r;
      },
      "Channel close task panicked");
  // Failures of this second close are only logged. The caller's error is built from the first
  // round's errors.
  if (!closed) {
    NV_LOG_WARN(kLogTarget, "Failed to close the stopped channels of client={}: {}", client,
                closed.error());
  } else {
    for (const auto& [name, error] : *closed) {
      NV_LOG_WARN(kLogTarget,
                  "Channel {} of client={} was stopped, but its close did not finish: {}", name,
                  client, error.fmt_debug());
    }
  }
  std::map<std::string, std::string> left_undone;
  for (std::size_t i = 0; i < failed.size(); ++i) {
    // An empty text means the stop left nothing undone, so that channel is not listed.
    if (auto text = stopped[i].left_undone(); !text.empty()) {
      left_undone.emplace(failed[i]->channel_name(), std::move(text));
    }
  }
  co_return left_undone;
}

}  // namespace

std::string optional_timeout_text(const std::optional<std::chrono::nanoseconds>& timeout) {
  if (!timeout) return "None";
  return fmt::format("Some({})", format_duration_short(*timeout));
}

// The constructor registers both gauges under the client's labels plus telemetry but starts no
// reporter; create() starts it.
ChannelCache::ChannelCache(ClientIdentifier client_identifier, std::shared_ptr<Clock> clock)
    : client_identifier_(std::move(client_identifier)), clock_(or_system_clock(std::move(clock))) {
  auto labels = MetricLabels::for_client(client_identifier_).with_telemetry();
  channels_gauge_ = create_gauge("channels_gauge", labels);
  invalid_channels_gauge_ = create_gauge("invalid_channels_gauge", labels);
}

Result<std::shared_ptr<ChannelCache>> ChannelCache::create(ClientIdentifier client_identifier,
                                                           std::shared_ptr<Clock> clock) {
  // The runtime is looked up before the cache is built, so a failed lookup leaves no cache and no
  // reporter behind.
  auto rt = runtime();
  if (!rt) return std::unexpected(std::move(rt).error());
  auto cache = std::make_shared<ChannelCache>(std::move(client_identifier), std::move(clock));
  // The reporter holds the cache weakly: it must never keep a released client's cache alive.
  std::weak_ptr<ChannelCache> weak = cache;
  Gauge invalid = cache->invalid_channels_gauge_;
  cache->reporter_ = PeriodicTask::start(
      *rt, cache->clock_, std::chrono::nanoseconds::zero(),
      [weak, invalid](PeriodicTask::Wake) -> asio::awaitable<std::optional<std::chrono::nanoseconds>> {
        // Once the cache has been released the lock fails, and returning nullopt ends the periodic
        // task.
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        std::size_t unusable = 0;
        for (const auto& channel : self->get_all_channels()) {
          auto inner = channel->get_channel_inner();
          // A channel counts as unusable when its inner state is absent (taken by a successful
          // close) or reports itself invalid.
          if (!inner || !(*inner)->is_valid()) ++unusable;
        }
        invalid.set(static_cast<double>(unusable));
        // Every round, whatever it found, waits the full period: no round is retried at once.
        co_return std::chrono::nanoseconds(kReportInterval);
      });
  return cache;
}

// By the time the destructor runs, a round's weak lock already fails; stopping also ends a
// reporter that is waiting between rounds.
ChannelCache::~ChannelCache() { reporter_.stop(); }

void ChannelCache::set_size_gauge_locked() {
  // The caller holds mutex_, so the gauge matches the map size seen under that same lock.
  channels_gauge_.set(static_cast<double>(channels_.size()));
}

Result<void> ChannelCache::insert_channel(const std::string& channel_name,
                                          std::shared_ptr<Channel> channel) {
  WriterLock lock(mutex_);
  if (closed_) {
    return std::unexpected(IngestError{errors::ClosedClientError{client_identifier_.to_string()}});
  }
  // try_emplace leaves an existing entry untouched and, when the name is taken, does not move from
  // `channel`.
  auto [it, inserted] = channels_.try_emplace(channel_name, std::move(channel));
  if (!inserted) return std::unexpected(IngestError{errors::ChannelAlreadyExists{channel_name}});
  set_size_gauge_locked();
  return {};
}

std::shared_ptr<Channel> ChannelCache::get_channel(const std::string& channel_name) const {
  ReaderLock lock(mutex_);
  auto it = channels_.find(channel_name);
  // A name with no entry gives nullptr, not an error.
  return it == channels_.end() ? nullptr : it->second;
}

bool ChannelCache::remove_channel(const Channel& channel) {
  std::shared_ptr<Channel> removed;  // released after the lock
  bool found = false;
  {
    WriterLock lock(mutex_);
    auto it = channels_.find(channel.channel_name());
    found = it != channels_.end() && it->second.get() == &channel;
    if (found) {
      removed = std::move(it->second);
      channels_.erase(it);
    }
    set_size_gauge_locked();
  }
  return found;
}

std::vector<std::shared_ptr<Channel>> ChannelCache::get_all_channels() const {
  ReaderLock lock(mutex_);
  std::vector<std::shared_ptr<Channel>> all;
  all.reserve(channels_.size());
  for (const auto& [name, channel] : channels_) all.push_back(channel);
  return all;
}

std::size_t ChannelCache::size() const {
  ReaderLock lock(mutex_);
  return channels_.size();
}

void ChannelCache::clear() {
  // Declared before the lock: locals are destroyed in reverse order, so the swapped-out channels
  // are released only after the writer lock is dropped.
  std::map<std::string, std::shared_ptr<Channel>> dropped;  // released after the lock
  WriterLock lock(mutex_);
  dropped.swap(channels_);
  set_size_gauge_locked();
}

Result<void> ChannelCache::initiate_flush_all() const {
  std::map<std::string, IngestError> failures;
  for (const auto& channel : get_all_channels()) {
    // Every channel is tried even after an earlier one fails; each failure is logged and kept
    // under its channel's name.
    auto r = channel->initiate_flush();
    if (!r) {
      NV_LOG_WARN(kLogTarget, "Failed to initiate flush for channel {}: {}", channel->channel_name(),
                  r.error());
      failures.insert_or_assign(channel->channel_name(), std::move(r).error());
    }
  }
  if (failures.empty()) return {};
  return std::unexpected(IngestError::fatal(
      "Failed to initiate flush for some channels: " + error_map_debug(failures)));
}

std::map<std::string, Result<void>> ChannelCache::invalidate_all_channels(
    const IngestError& error) const {
  std::map<std::string, Result<void>> results;
  for (const auto& channel : get_all_channels()) {
    // Successes are kept too, so the map holds one result for each channel in the snapshot.
    results.insert_or_assign(channel->channel_name(), channel->invalidate_channel(error));
  }
  return results;
}

asio::awaitable<Result<void>> ChannelCache::close_for_all(ClientCloseOptions options) {
  // The static coroutine holds its own shared_ptr to the cache, so the cache stays alive until the
  // close ends even if the caller drops its reference.
  return run_close_for_all(shared_from_this(), std::move(options));
}

asio::awaitable<Result<void>> ChannelCache::run_close_for_all(std::shared_ptr<ChannelCache> self,
                                                              ClientCloseOptions options) {
  // A reference into options, which lives in the coroutine frame for the whole call.
  const auto& timeout = options.timeout;
  {
    WriterLock lock(self->mutex_);
    // Set under the writer lock before the snapshot. An insert either lands before it, and so is
    // in the snapshot and gets closed, or is refused with ClosedClientError.
    self->closed_ = true;
  }
  auto channels = self->get_all_channels();
  // With no channels the close succeeds without logging or timing anything.
  if (channels.empty()) co_return Result<void>{};
  // Every channel is marked before any close starts.
  for (const auto& channel : channels) channel->mark_closing_with_client();
  const auto start = self->clock_->now();
  NV_LOG_INFO(kLogTarget,
              "Starting close_for_all for {} channels with wait_for_flush={}, timeout: {} for "
              "client: {}",
              channels.size(), options.wait_for_flush, optional_timeout_text(timeout),
              self->client_identifier_);
  ErrorMap errors;
  if (options.wait_for_flush) {
    // Each channel gets the same timeout in its own task, so the timeout bounds each channel's
    // close, not the whole call.
    auto closed = co_await run_on_each(
        channels,
        [timeout](std::shared_ptr<Channel> channel) -> asio::awaitable<Result<void>> {
          auto r = co_await channel->close(
              {.wait_for_flush = true, .timeout = timeout, .after_running_close = true});
          // The close empties the slot itself: a closed answer here is expected.
          if (r) (void)channel->take_channel_inner();
          co_return r;
        },
        "Channel close task panicked");
    // Only a failed runtime lookup ends the call here; per-channel failures come back inside the
    // map.
    if (!closed) co_return std::unexpected(std::move(closed).error());
    errors = std::move(*closed);
  } else {
    // Channels another close already began go last, so that waiting for that close holds up
    // none of the others.
    std::ranges::partition(channels, [](const std::shared_ptr<Channel>& channel) {
      auto inner = channel->get_channel_inner();
      return inner && !(*inner)->is_closed();
    });
    for (const auto& channel : channels) {
      // The closes run one at a time, so each channel's timeout adds to the total time of the
      // call.
      auto r = co_await channel->close({.timeout = timeout, .after_running_close = true});
      if (r) {
        (void)channel->take_channel_inner();
      } else {
        errors.insert_or_assign(channel->channel_name(), std::move(r).error());
      }
    }
  }
  if (!errors.empty()) {
    NV_LOG_WARN(kLogTarget, "Failed to close {} out of {} channels for client={}: {}",
                errors.size(), channels.size(), self->client_identifier_,
                error_map_debug(errors));
    // Only the channels named in errors are stopped. What their stops left undone goes into the
    // error next to the original close errors, which are reported unchanged.
    auto left_undone = co_await stop_failed(self->client_identifier_, channels, errors);
    std::uint64_t num_errors = errors.size();
    co_return std::unexpected(IngestError{errors::CloseAllChannelsFailedError{
        num_errors, channels.size(), std::move(errors), std::move(left_undone)}});
  }
  NV_LOG_INFO(kLogTarget, "Successfully closed all {} channels for client={} with time elapsed = {} seconds",
              channels.size(), self->client_identifier_,
              whole_seconds(self->clock_->now() - start));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ChannelCache::wait_for_flush(
    std::optional<std::chrono::nanoseconds> timeout) {
  // As with close_for_all, the static coroutine keeps the cache alive for the whole wait.
  return run_wait_for_flush(shared_from_this(), timeout);
}

asio::awaitable<Result<void>> ChannelCache::run_wait_for_flush(
    std::shared_ptr<ChannelCache> self, std::optional<std::chrono::nanoseconds> timeout) {
  const auto start = self->clock_->now();
  auto channels = self->get_all_channels();
  // No channels means nothing to wait for: success at once, with no log line.
  if (channels.empty()) co_return Result<void>{};
  NV_LOG_INFO(kLogTarget, "Starting wait_for_flush for {} channels with timeout: {} for client: {}",
              channels.size(), optional_timeout_text(timeout), self->client_identifier_);
  auto flushed = co_await run_on_each(
      channels,
      [timeout](std::shared_ptr<Channel> channel) { return channel->wait_for_flush(timeout); },
      "Channel flush task panicked");
  if (!flushed) co_return std::unexpected(std::move(flushed).error());
  ErrorMap errors = std::move(*flushed);
  // The error's kind depends on this count. Only when every failure is a
  // ChannelWaitForFlushTimeout does the caller get ClientWaitForFlushTimeout.
  std::size_t timeouts = 0;
  for (const auto& [name, e] : errors) {
    if (e.is<errors::ChannelWaitForFlushTimeout>()) ++timeouts;
  }
  if (errors.empty()) {
    NV_LOG_INFO(kLogTarget,
                "Successfully waited for flush on all channels for client={} with time elapsed = "
                "{} seconds",
                self->client_identifier_, whole_seconds(self->clock_->now() - start));
    co_return Result<void>{};
  }
  std::string map_text = error_map_debug(errors);
  NV_LOG_WARN(kLogTarget, "Failed to flush {} out of {} channels for client={}: {}", errors.size(),
              channels.size(), self->client_identifier_, map_text);
  // Example: if channels a and b both time out, the names are "a, b". One timeout plus any other
  // error falls through to the Fatal below.
  if (timeouts == errors.size()) {
    std::string names;
    for (const auto& [name, e] : errors) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    // A 2.5 s timeout reports 2 seconds; with no timeout the reported value is 10000.
    co_return std::unexpected(IngestError{errors::ClientWaitForFlushTimeout{
        std::move(names), timeout ? whole_seconds(*timeout) : 10000}});
  }
  // Mixed failures become one Fatal whose text includes the full error map.
  co_return std::unexpected(IngestError::fatal(fmt::format(
      "Failed to flush {} out of {} channels: {}", errors.size(), channels.size(), map_text)));
}

}  // namespace nv
