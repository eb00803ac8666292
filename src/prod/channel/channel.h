// A channel: one named channel of one client, the object behind every channel handle. It checks
// and queues the host's appends on the calling host thread (never waiting), and runs three tasks
// on the worker runtime: the data processor (batches the appends), the informer (delivers the
// batches and completes the host's waiting appends) and the error receiver (invalidates the
// channel on the first error of the other two).
// Any thread may call any member at any time. The awaitable operations (wait_for_flush, close,
// get_channel_status) own a reference to the channel; run them on the worker runtime.
// Kept alive by the host handle, the client's channel cache and running operations; its tasks
// stop on the first invalidation or on close, and hold no reference to the Channel itself.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "prod/channel/channel_metrics.h"
#include "prod/channel/channel_status.h"
#include "prod/channel/file_sink.h"
#include "prod/channel/futures_callback.h"
#include "prod/channel/processed_batch.h"
#include "prod/ingest_error.h"
#include "util/config/config.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/runtime.h"
#include "util/stream/stream.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"

namespace nv {

class DataClient;
class ManagementClient;
struct MemoryThrottle;
class CallbackDispatcher;
class Channel;
class ChannelInner;
class ChannelDataSender;
class DataProcessor;
class NorvaneInformer;
class ModeSelector;

// The longest channel name a client opens. Names go into every request's URL; the service's
// own names are far shorter.
inline constexpr std::size_t kMaxChannelNameBytes = 1024;
// The longest continuation token a channel carries from one insert to the next. The service's
// tokens are a few dozen bytes; a longer one (which would go into every insert's URL) is a
// malformed answer: it fails the open, or invalidates the channel after the insert it came with.
inline constexpr std::size_t kMaxContinuationTokenBytes = 64 * 1024;

// The five names of a channel; text() (the five joined by ".") names the channel in every log
// line and error of the channel.
struct ChannelIdentifier {
  std::string db_name;
  std::string schema_name;
  std::string pipe_name;
  std::string client_name;
  std::string channel_name;

  std::string text() const;
  bool operator==(const ChannelIdentifier&) const = default;
};

// What a channel needs of the client that opens it. Shared parts are shared, never owned alone.
struct ChannelClientParts {
  // A copy of the client's configuration, with the pipe's override of
  // max_append_request_buffer_duration_ms already applied.
  Config config;
  std::shared_ptr<const DataClient> data_client;
  // Drops the channel at the service (close with drop).
  std::shared_ptr<const ManagementClient> management_client;
  // When the service created the channel this open reached (the open's status): a drop tells it
  // from a channel another client opened under the name since. None: drops go by name alone.
  std::optional<std::int64_t> created_on_ms;
  // The client's Encryptor and FileUploader, as file mode uses them (null: file-mode batches
  // fail the channel).
  SharedFileSink file_sink;
  // The client's memory throttle (null: appends are not throttled).
  std::shared_ptr<const MemoryThrottle> memory_throttle;
  // The sending end of the client's error queue (whose receiver invalidates the client).
  std::optional<BoundedSender<IngestError>> client_error_sender;
  // Removes the client's cache entry for this channel if, and only if, that entry is `channel`
  // (compare by object, never by name alone); true when it removed it. An error when the cache
  // cannot be used. Empty: the channel is treated as found and removed.
  std::function<Result<bool>(const Channel& channel)> remove_from_cache;
  // The client's status cache: the statuses it holds for the names, keyed by channel name.
  std::function<asio::awaitable<Result<std::map<std::string, ChannelStatus>>>(
      std::vector<std::string> channel_names)>
      get_channel_statuses;
  // The client's telemetry service: queues an error event without waiting (empty when telemetry
  // reporting is off). The second argument names the channel when the event is about one.
  std::function<void(const IngestError& error, std::optional<std::string> channel_name)>
      report_error_event;
  // The channel's metric handles (default: the process-wide recorders).
  MetricFactory metrics;
  // The time source of the channel's timers and timestamps (null: the real clock).
  std::shared_ptr<Clock> clock;
  // The runtime of the channel's tasks (default: the current worker runtime, runtime()).
  std::optional<RuntimeHandle> runtime;
  // The threads that call the client's hosts back (null: a channel with a callback starts one
  // of its own).
  std::shared_ptr<CallbackDispatcher> callbacks;
};

// Where an invalidation of a channel may make the host's invalidate_all_pending_futures. Host code
// never runs on a runtime worker or inside a coroutine.
enum class CallbackSite : bool {
  // On a thread of the client's callback dispatcher, in the channel's turn: the caller is library
  // code (a runtime task, the client, a destructor).
  kCompletionThread,
  // Here, when no completion is still to reach the host before it (else on a dispatcher thread
  // after them): the caller is a host thread that called into the library itself, outside any
  // coroutine.
  kCallingHostThread,
};

// What a channel's close does besides tearing the channel down.
struct ChannelCloseOptions {
  // Also drops the channel at the service.
  bool drop = false;
  // First waits until everything appended before the close has been delivered.
  bool wait_for_flush = false;
  // How long the whole close may take (none: without limit): the wait for a running close, the
  // flush wait and the drop. A drop that has not been answered when it runs out is cut off and
  // fails the close as a failed drop does.
  std::optional<std::chrono::nanoseconds> timeout;
  // A close of the channel already running (the host's, on another thread or in a callback) is
  // waited for instead of refused: when it closed the channel, this close succeeds; when it
  // failed or was abandoned, this one closes the channel itself. A channel already closed counts
  // as closed. The wait takes its part of `timeout`. The client's close passes it.
  bool after_running_close = false;
};

// A channel its client's close stopped (Channel::stop_with_client()). Once the closes that were
// running on it have ended, it tells what the stop left undone, for the close's error. Holds the
// channel's live state until it goes.
class StoppedChannel {
 public:
  // What the stop left undone: rows given up (and whether an abandoned insert's rows are of
  // unknown outcome), a drop stopped (and whether the service may have carried it out). Empty
  // when the channel held nothing undelivered and no drop was under way.
  std::string left_undone() const;

 private:
  friend class Channel;
  std::shared_ptr<ChannelInner> inner_;
  bool rows_given_up_ = false;
  bool drop_under_way_ = false;
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // Builds the channel with its queues and metric handles and starts its three tasks on the
  // process runtime. `continuation_token`: the open-channel answer's next_continuation_token.
  // Fails with the runtime's error, a ConfigError for a queue capacity of 0,
  // NvApiUnexpectedBehaviorError for a continuation token above kMaxContinuationTokenBytes, or
  // the dispatcher's error when `parts` carry none and the channel's own cannot start.
  static Result<std::shared_ptr<Channel>> create(ChannelIdentifier identifier,
                                                 std::string continuation_token,
                                                 ChannelClientParts parts,
                                                 SharedFuturesCallback callback, bool is_elastic);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const ChannelIdentifier& identifier() const { return identifier_; }
  const std::string& identifier_text() const { return identifier_text_; }
  const std::string& channel_name() const { return identifier_.channel_name; }
  bool is_elastic() const { return is_elastic_; }

  // Checks the append and queues it for the data processor without waiting and without copying
  // `rows` (NDJSON, `num_rows` rows: a buffer the channel takes, or bytes lent until their owner
  // is let go, which may happen on any thread). Returns the append's future id when `with_wait`
  // (elastic channels only), else nullopt. Errors: InvalidRequest, ReceiverSaturated (429: also
  // for an append with `with_wait` while the host has not taken the completions of
  // CompletionQueue::kDefaultCapacity batches), the memory errors (429), the channel's closed or
  // invalidation error, Fatal when the pipeline is gone or the process was forked after the
  // channel's runtime started (nothing would send the rows).
  Result<std::optional<std::uint64_t>> append_rows(AppendedRows rows, std::int64_t num_rows,
                                                   std::optional<std::string> start_offset_token,
                                                   std::optional<std::string> end_offset_token,
                                                   bool with_wait);

  // Wakes the data processor so that it flushes what it holds now; waits for nothing. Fatal in a
  // process forked after the channel's runtime started.
  Result<void> initiate_flush();
  // Invalidates the channel with `error`; the first invalidation calls the host callback's
  // invalidate_all_pending_futures where `site` says. Fails when the channel is closed.
  Result<void> invalidate_channel(IngestError error,
                                  CallbackSite site = CallbackSite::kCompletionThread);

  // Waits until everything appended before the call has been delivered to the service, at most
  // `timeout` (none: without limit). Not for elastic channels.
  asio::awaitable<Result<void>> wait_for_flush(std::optional<std::chrono::nanoseconds> timeout);
  // Closes the channel: refuses further appends, waits for the flush when `options` ask for it,
  // stops the tasks, drops the channel at the service when asked, removes the client's cache
  // entry (if it is this channel) and empties the slot. A failed close leaves the channel closing
  // and cached; one that failed at its drop has stopped the tasks already, and a later close
  // only finishes it. An invalid channel is closed without the flush, with success, also when it
  // became invalid during the wait: its host hears of the requests it lost through its callback.
  // Without the flush it never waits for the service's inserts: an insert on the wire whose
  // answer has not come is abandoned and its requests complete with RequestOutcomeUnknown (or
  // fail with what its attempts met, when the service can have carried out none of them). A
  // drop waits for the service's answer, within the timeout when there is one, else for as long
  // as the management retries go on. A close that leaves nothing pending (no append taken, or
  // all of them flushed) does not call the host back.
  asio::awaitable<Result<void>> close(ChannelCloseOptions options);
  // The channel's status from the client's status cache.
  asio::awaitable<Result<ChannelStatus>> get_channel_status();

  // The live state (a new reference), or the closed error once the channel is closed.
  Result<std::shared_ptr<ChannelInner>> get_channel_inner() const;
  // Empties the slot and returns what it held, or the closed error.
  Result<std::shared_ptr<ChannelInner>> take_channel_inner();
  // ClosedElasticChannelError for an elastic channel, else ClosedChannelError; `drop`: what
  // became of a drop asked of the channel, for a close with drop.
  IngestError closed_error(SharedCause drop = nullptr) const;
  // Stops the channel at once as its client's close gives up on it (its time ran out, or it
  // failed): the channel refuses appends, its pipeline stops as a close without flush stops it
  // (the insert on the wire abandoned, its rows of unknown outcome where an attempt may have
  // been carried out, every other pending request failed), and a drop under way, its own
  // close's or another call's, is stopped (its attempt taken off the wire, none sent
  // afterwards). A close running on it then ends with its failure, a flush wait at once. Never
  // waits. Does nothing to a closed channel.
  StoppedChannel stop_with_client();
  // Notes that the channel is closed because its client is (called before that close): the
  // closed error of an elastic channel then says so.
  void mark_closing_with_client();

 private:
  Channel(ChannelIdentifier identifier, bool is_elastic, std::shared_ptr<ChannelInner> inner);

  const ChannelIdentifier identifier_;
  const std::string identifier_text_;
  const bool is_elastic_;
  std::atomic<bool> closed_with_client_{false};
  mutable SharedMutex slot_mutex_;
  std::shared_ptr<ChannelInner> slot_ NV_GUARDED_BY(slot_mutex_);  // empty once closed
};

// The live state of an open channel: its queues' senders, its tasks and its validity.
// Reached through Channel::get_channel_inner(); any thread may call its members.
class ChannelInner : public std::enable_shared_from_this<ChannelInner> {
 public:
  ~ChannelInner();
  ChannelInner(const ChannelInner&) = delete;
  ChannelInner& operator=(const ChannelInner&) = delete;

  // Success while the channel is open; the closed error once a close began; else the stored
  // invalidation error.
  Result<void> check_valid() const;
  // A copy of the stored InvalidChannelError, or Fatal "No error message found for invalidate
  // channel=..." when none is stored.
  IngestError invalidation_error() const;
  // The first call stores InvalidChannelError(error) and marks the channel invalid before
  // anything else, stops the tasks, ends the channel's flush waits and calls the host's
  // invalidate_all_pending_futures with `error`, once the insert on the wire (if any) has settled
  // its own requests (with its answer within the informer's grace, else abandoned) and after the
  // completions queued before it: on a callback dispatcher thread (failures are then logged and
  // counted), or here when `site` allows it and nothing is on the wire or queued (its failure is
  // returned). Later calls only log.
  Result<void> invalidate(IngestError error, CallbackSite site = CallbackSite::kCompletionThread);

  bool is_valid() const { return is_valid_.load(); }
  bool is_closed() const { return closed_.load(); }
  bool is_elastic() const { return is_elastic_; }
  const ChannelIdentifier& identifier() const { return identifier_; }
  const std::string& identifier_text() const { return identifier_text_; }

 private:
  friend class Channel;
  friend struct ChannelOps;
  struct Parts;
  ChannelInner(ChannelIdentifier identifier, bool is_elastic, std::unique_ptr<Parts> parts);
  // How shutdown_tasks() treats an insert on the wire whose answer has not come.
  enum class InsertOnTheWire : bool {
    // Its answer has the informer's grace to come and settle its requests; then it is
    // abandoned as below.
    kGrace,
    // Abandoned at once.
    kAbandon,
  };
  // Stops the data processor and the error receiver, and stops the informer: `release` runs
  // once nothing of the channel is on the wire, here (true) or later, after the insert in flight
  // has settled its requests with its answer or been abandoned. An abandoned insert's requests
  // complete with RequestOutcomeUnknown caused by `reason` while one of its attempts may have
  // been carried out by the service, else fail with what its attempts met.
  bool shutdown_tasks(std::function<void()> release, const IngestError& reason,
                      InsertOnTheWire on_the_wire);

  const ChannelIdentifier identifier_;
  const std::string identifier_text_;
  const bool is_elastic_;
  std::atomic<bool> is_valid_{true};
  std::atomic<bool> closed_{false};
  // Appends between their validity check and the queueing of their rows.
  std::atomic<std::uint32_t> appends_in_progress_{0};
  std::atomic<bool> closed_with_client_{false};
  std::unique_ptr<Parts> parts_;
};

}  // namespace nv
