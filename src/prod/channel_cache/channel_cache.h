// The client's open channels by name, and the client-wide operations over them (flush kick,
// flush wait, invalidation, close), each run on a copied list, never under the cache's lock.
// Any thread may call any member; the awaitable ones run on the worker runtime and hold a
// reference to the cache. Kept alive by the client's live state; the gauge reporter task holds
// only a weak reference and is stopped when the cache is released. clear() drops every entry,
// which the client does when its state goes (channels hold no reference to the cache).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "prod/channel/channel.h"
#include "prod/client_identifier.h"
#include "prod/ingest_error.h"
#include "prod/metrics/metric_handles.h"
#include "util/runtime/periodic_task.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"

namespace nv {

// What a client's close does with its channels.
struct ClientCloseOptions {
  // First waits until everything appended to each channel has been delivered.
  bool wait_for_flush = false;
  // How long each channel's wait may take (none: without limit).
  std::optional<std::chrono::nanoseconds> timeout;
};

class ChannelCache : public std::enable_shared_from_this<ChannelCache> {
 public:
  // Pause of the reporter after each round.
  static constexpr std::chrono::seconds kReportInterval{60};
  // How long close_for_all() waits, once it has stopped a channel whose close failed, for the
  // closes still running on it to end (a stopped drop or flush wait ends at once) before it
  // closes the channel.
  static constexpr std::chrono::milliseconds kStopWait{500};

  // Registers the two gauges under the client's telemetry labels and starts the reporter on the
  // current runtime (its first round at once). Fails with the runtime lookup's error.
  static Result<std::shared_ptr<ChannelCache>> create(ClientIdentifier client_identifier,
                                                      std::shared_ptr<Clock> clock = nullptr);
  ~ChannelCache();
  ChannelCache(const ChannelCache&) = delete;
  ChannelCache& operator=(const ChannelCache&) = delete;

  // ClosedClientError once close_for_all() began; ChannelAlreadyExists when the name is taken
  // (an entry is never replaced).
  Result<void> insert_channel(const std::string& channel_name, std::shared_ptr<Channel> channel);
  std::shared_ptr<Channel> get_channel(const std::string& channel_name) const;
  // Removes the entry of that name only when it holds `channel` itself, so an old channel's
  // close never evicts a newer channel of the same name. True when it removed it.
  bool remove_channel(const Channel& channel);
  std::vector<std::shared_ptr<Channel>> get_all_channels() const;
  std::size_t size() const;
  // Drops every entry (the client's state is going).
  void clear();

  // Kicks every channel's flush; the failures are gathered into one Fatal.
  Result<void> initiate_flush_all() const;
  // Invalidates every channel with a copy of `error`; the result of each, by channel name.
  std::map<std::string, Result<void>> invalidate_all_channels(const IngestError& error) const;
  // Marks the cache closed (no insert succeeds after it) and closes every cached channel without
  // dropping it: concurrently, each in its own task, with a flush wait; one after another
  // without. A channel whose close another call is running is closed once that close has ended
  // (by it, or else here); one closed meanwhile counts as closed. When some failed, those are
  // then stopped at once (Channel::stop_with_client(), which also ends the closes and drops
  // running on them) and closed, and the result is CloseAllChannelsFailedError, saying what
  // each stop left undone.
  asio::awaitable<Result<void>> close_for_all(ClientCloseOptions options);
  // Waits for every cached channel's flush, each in its own task with the same timeout.
  asio::awaitable<Result<void>> wait_for_flush(std::optional<std::chrono::nanoseconds> timeout);

  const ClientIdentifier& client_identifier() const { return client_identifier_; }
  bool reporter_finished() const { return reporter_.is_finished(); }

  // For create().
  ChannelCache(ClientIdentifier client_identifier, std::shared_ptr<Clock> clock);

 private:
  void set_size_gauge_locked() NV_REQUIRES(mutex_);
  static asio::awaitable<Result<void>> run_close_for_all(std::shared_ptr<ChannelCache> self,
                                                         ClientCloseOptions options);
  static asio::awaitable<Result<void>> run_wait_for_flush(std::shared_ptr<ChannelCache> self,
                                                          std::optional<std::chrono::nanoseconds> timeout);

  ClientIdentifier client_identifier_;
  std::shared_ptr<Clock> clock_;
  mutable SharedMutex mutex_;
  std::map<std::string, std::shared_ptr<Channel>> channels_ NV_GUARDED_BY(mutex_);
  bool closed_ NV_GUARDED_BY(mutex_) = false;
  Gauge channels_gauge_;
  Gauge invalid_channels_gauge_;
  PeriodicTask reporter_;
};

// "None", or "Some(<duration>)" as the close and flush logs print an optional timeout.
std::string optional_timeout_text(const std::optional<std::chrono::nanoseconds>& timeout);

}  // namespace nv
