#include "prod/channel/channel.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "prod/channel/callback_dispatcher.h"
#include "prod/channel/channel_data_sender.h"
#include "prod/channel/completion_queue.h"
#include "prod/channel/data_processor.h"
#include "prod/channel/mode_selector.h"
#include "prod/channel/norvane_informer.h"
#include "prod/nv_client/nv_data_client.h"
#include "prod/nv_client/nv_mgmt_client.h"
#include "util/log/log.h"
#include "util/process_info/memory_throttle.h"
#include "util/runtime/kick.h"
#include "util/runtime/runtime.h"
#include "util/runtime/select.h"
#include "util/runtime/watch.h"
#include "util/sync/mutex.h"
#include "util/time/duration_text.h"

namespace nv {
namespace {
constexpr std::string_view kLogTarget = "core::prod::channel";
constexpr auto kErrorReceiverLogInterval = std::chrono::seconds(300);
constexpr auto kFlushCheckInterval = std::chrono::seconds(300);
constexpr auto kStoppedPipelineGrace = std::chrono::milliseconds(500);

// The sixteen handles of a channel, in registration order.
struct ChannelMetrics {
  Counter channel_invalidate_count;
  Counter channel_invalidate_error_count;
  Counter append_bytes_count;
  Counter append_bytes_error_count;
  Counter get_channel_status_error_count;
  Counter channel_close_count;
  Counter channel_close_error_count;
  NvApiMetrics drop_channel;
  Histogram input_payload_bytes;
  Histogram input_payload_rows;
  Counter memory_limit_reached_count;
  ChannelGauge input_buffer_bytes;
  Counter initiate_flush_count;
  Counter initiate_flush_error_count;
  Counter wait_for_flush_count;
  Counter wait_for_flush_error_count;

  static ChannelMetrics create(const MetricFactory& m) {
    ChannelMetrics c;
    c.channel_invalidate_count =
        m.make_counter("channel_invalidate_count", MetricScope::kTelemetry);
    c.channel_invalidate_error_count =
        m.make_counter("channel_invalidate_error_count", MetricScope::kLocal);
    c.append_bytes_count = m.make_counter("append_bytes_count", MetricScope::kTelemetry);
    c.append_bytes_error_count =
        m.make_counter("append_bytes_error_count", MetricScope::kTelemetry);
    c.get_channel_status_error_count =
        m.make_counter("get_channel_status_error_count", MetricScope::kLocal);
    c.channel_close_count = m.make_counter("channel_close_count", MetricScope::kTelemetry);
    c.channel_close_error_count = m.make_counter("channel_close_error_count", MetricScope::kLocal);
    c.drop_channel = m.make_api("drop_channel", MetricScope::kTelemetry);
    c.input_payload_bytes = m.make_histogram("input_payload_bytes", MetricScope::kTelemetry);
    c.input_payload_rows = m.make_histogram("input_payload_rows", MetricScope::kTelemetry);
    c.memory_limit_reached_count =
        m.make_counter("memory_limit_reached_count", MetricScope::kTelemetry);
    c.input_buffer_bytes = m.make_gauge("input_buffer_bytes", MetricScope::kTelemetry);
    c.initiate_flush_count = m.make_counter("initiate_flush_count", MetricScope::kLocal);
    c.initiate_flush_error_count =
        m.make_counter("initiate_flush_error_count", MetricScope::kLocal);
    c.wait_for_flush_count = m.make_counter("wait_for_flush_count", MetricScope::kLocal);
    c.wait_for_flush_error_count =
        m.make_counter("wait_for_flush_error_count", MetricScope::kLocal);
    return c;
  }
};

std::string debug_optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", debug_quoted(*v)) : std::string("None");
}

}  // namespace

// The host callback's invalidate_all_pending_futures, called once per channel: on the first
// invalidation, or when the channel is closed or dropped while requests may still be pending;
// always after the insert on the wire (if any) has settled its own requests, and after every
// completion already queued for the host: a host that replays what it was told to give up must
// first hear of every batch the service committed. Shared with the informer's wind-down, which
// may run it after the channel's live state is gone.
struct PendingFutures {
  // What the host's invalidate_all_pending_futures answered; success when the requests were
  // released before and the host was not called again.
  using Outcome = std::function<void(const Result<void>&)>;

  PendingFutures(SharedFuturesCallback cb, std::shared_ptr<CompletionQueue> queue, std::string id)
      : callback(std::move(cb)),
        completions(std::move(queue)),
        channel_identifier(std::move(id)) {}

  const SharedFuturesCallback callback;
  // The callback's completion queue: null only when there is no callback.
  const std::shared_ptr<CompletionQueue> completions;
  const std::string channel_identifier;

  // Calls the host and hands its answer to `outcome`: here (true), or on a callback dispatcher
  // thread once the completions queued before have reached the host (false). Only a host thread
  // that called into the library itself, named by `host_thread`, is called back here, and only
  // while it is the calling thread (a wind-down may run this later on the informer's thread).
  bool release(IngestError error, Outcome outcome = nullptr,
               std::optional<std::thread::id> host_thread = std::nullopt) {
    if (released.exchange(true) || !completions) {
      if (outcome) outcome(Result<void>{});
      return true;
    }
    auto call = [callback = callback, id = channel_identifier, error = std::move(error),
                 outcome = std::move(outcome)] {
      auto done = callback->invalidate_all_pending_futures(error);
      if (!done) {
        NV_LOG_ERROR(kLogTarget, "Failed to invalidate pending futures for channel={}: {}", id,
                     done.error());
      }
      if (outcome) outcome(done);
    };
    const bool here = host_thread && *host_thread == std::this_thread::get_id();
    return completions->after_queued(std::move(call), here);
  }

 private:
  std::atomic<bool> released{false};
};

struct ChannelInner::Parts {
  ChannelClientParts client;
  SharedFuturesCallback callback;
  ChannelMetrics metrics;
  std::shared_ptr<ModeSelector> mode_selector;
  std::unique_ptr<ChannelDataSender> sender;
  std::unique_ptr<DataProcessor> data_processor;
  std::unique_ptr<NorvaneInformer> informer;
  std::shared_ptr<Clock> clock;

  Mutex cells_mutex;
  std::optional<IngestError> invalidation_error NV_GUARDED_BY(cells_mutex);  // once-only
  std::optional<AbortHandle> error_handler NV_GUARDED_BY(cells_mutex);       // once-only
  std::shared_ptr<PendingFutures> pending;
  // Kicked by the first invalidation (never cleared): ends the flush waits of the channel at
  // once, whatever the pipeline is still doing.
  Kick invalidated;
  // Kicked (never cleared) when the client's close stopped the channel: a close's flush wait
  // that the stopped pipeline ends waits for no invalidation after it.
  Kick stopped_with_client;
  // Held by the one close that is running; a failed close lets it go so that a later close can
  // finish the work.
  std::atomic<bool> close_running{false};
  // Set by the first close that stops the pipeline (never cleared). A close stops it before it
  // drops the channel, so a later close, after that one failed, finds nothing left to flush or
  // to stop.
  std::atomic<bool> stopped_by_close{false};
  // Counts the closes that held close_running and ended, however they ended (closed, failed,
  // aborted with their task): a close waiting for a running one looks again at each change.
  WatchSender<std::uint64_t> close_ended = watch_channel<std::uint64_t>(0).first;
  // The channel's drops at the service, across its closes; the client's close without flush
  // stops a host's drop under way through it, and a close waiting for another learns there that
  // it waits for a drop.
  std::shared_ptr<ChannelDrops> drops;
};

// ---- ChannelIdentifier, ChannelStatus ----

std::string ChannelIdentifier::text() const {
  return fmt::format("{}.{}.{}.{}.{}", db_name, schema_name, pipe_name, client_name, channel_name);
}

ChannelStatus ChannelStatus::from_nv(NvChannelStatus s, std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  return ChannelStatus{std::move(s.database_name),
                       std::move(s.schema_name),
                       std::move(s.pipe_name),
                       std::move(s.channel_name),
                       std::move(s.channel_status_code),
                       std::move(s.last_committed_offset_token),
                       s.created_on_ms,
                       s.rows_inserted,
                       s.rows_parsed,
                       s.rows_error_count,
                       std::move(s.last_error_offset_upper_bound),
                       std::move(s.last_error_message),
                       s.last_error_timestamp_ms,
                       s.norvane_avg_processing_latency_ms,
                       ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count())};
}

// ---- ChannelInner ----

ChannelInner::ChannelInner(ChannelIdentifier identifier, bool is_elastic,
                           std::unique_ptr<Parts> parts)
    : identifier_(std::move(identifier)),
      identifier_text_(identifier_.text()),
      is_elastic_(is_elastic),
      parts_(std::move(parts)) {}

ChannelInner::~ChannelInner() = default;

Result<void> ChannelInner::check_valid() const {
  if (closed_.load()) {
    if (is_elastic_) {
      return std::unexpected(IngestError{
          errors::ClosedElasticChannelError{identifier_text_, closed_with_client_.load()}});
    }
    return std::unexpected(IngestError{errors::ClosedChannelError{identifier_text_}});
  }
  if (is_valid_.load()) return {};
  return std::unexpected(invalidation_error());
}

IngestError ChannelInner::invalidation_error() const {
  MutexLock lock(parts_->cells_mutex);
  if (parts_->invalidation_error) return *parts_->invalidation_error;
  return IngestError::fatal("No error message found for invalidate channel=" + identifier_text_);
}

Result<void> ChannelInner::invalidate(IngestError error, CallbackSite site) {
  IngestError wrapped{errors::InvalidChannelError{identifier_text_, error.into_cause()}};
  std::optional<IngestError> earlier;
  {
    // The error and the flag change together, before anything slow: an invalidation that finds
    // the channel already marked returns at once, and must leave it refusing appends.
    MutexLock lock(parts_->cells_mutex);
    if (parts_->invalidation_error) {
      earlier = *parts_->invalidation_error;
    } else {
      parts_->invalidation_error = wrapped;
      is_valid_.store(false);
    }
  }
  // An append that saw the channel valid just before may still be queueing its rows; it ends
  // without waiting, and once it has, every later one sees the flag.
  while (appends_in_progress_.load() != 0) std::this_thread::yield();
  if (earlier) {
    NV_LOG_WARN(kLogTarget,
                "Channel is already marked as invalid for channel={}. Pre-existing error=Some({}) "
                "Ignoring new invalidation error={}",
                identifier_text_, earlier->fmt_debug(), error);
    parts_->metrics.channel_invalidate_count.increment(1);
    return {};
  }
  if (parts_->client.report_error_event) {
    parts_->client.report_error_event(wrapped, identifier_.channel_name);
  }
  // The host learns of its pending requests once the insert on the wire has settled its own and
  // the completions queued before have reached it: here when nothing is on the wire or queued,
  // else when the answer comes or the queue's turn does. Only an answer made here is returned.
  struct Here {
    bool called = false;
    Result<void> outcome;
  };
  auto here = std::make_shared<Here>();
  std::optional<std::thread::id> host_thread;
  if (site == CallbackSite::kCallingHostThread) host_thread = std::this_thread::get_id();
  // An insert on the wire gets a short grace for its answer, not the attempt's whole time
  // limit: the host must hear soon that its pending requests are given up, and the insert's own
  // rows are then of unknown outcome (or failed, when the service can have carried out none of
  // its attempts).
  const IngestError reason = error;
  const bool released_here = shutdown_tasks(
      [pending = parts_->pending, error = std::move(error), here, host_thread,
       count = parts_->metrics.channel_invalidate_count,
       error_count = parts_->metrics.channel_invalidate_error_count]() mutable {
        here->called = pending->release(
            std::move(error),
            [here, count, error_count](const Result<void>& done) {
              if (done) {
                count.increment(1);
                return;
              }
              error_count.increment(1);
              here->outcome = done;
            },
            host_thread);
      },
      reason, InsertOnTheWire::kGrace);
  // Flush waits end now: after the release above was handed to the informer, so that a close
  // they belong to, which stops the tasks in turn, is heard by the host after this invalidation.
  parts_->invalidated.kick();
  // `here` is read only when the whole call ran on this thread; else another thread may write it.
  if (released_here && here->called) return here->outcome;
  return {};
}

bool ChannelInner::shutdown_tasks(std::function<void()> release, const IngestError& reason,
                                  InsertOnTheWire on_the_wire) {
  if (auto r = parts_->data_processor->shutdown(); !r) {
    NV_LOG_WARN(kLogTarget,
                "Channel.shutdown_tasks: data_processor shutdown failed for channel={}: {}",
                identifier_text_, r.error());
  }
  const bool released_here =
      on_the_wire == InsertOnTheWire::kAbandon
          ? parts_->informer->stop_now(std::move(release), reason)
          : parts_->informer->wind_down(std::move(release), reason);
  std::optional<AbortHandle> handler;
  {
    MutexLock lock(parts_->cells_mutex);
    handler = parts_->error_handler;
  }
  if (!handler) {
    NV_LOG_WARN(kLogTarget,
                "Error receiver task has already been shutdown when invalidating channel {}",
                identifier_text_);
  } else if (handler->is_finished()) {
    NV_LOG_INFO(kLogTarget, "Channel.shutdown: error_handler task already finished. channel={}",
                identifier_text_);
  } else {
    handler->abort();
  }
  return released_here;
}

// ---- the error receiver ----

namespace {

asio::awaitable<void> channel_error_receiver(BoundedReceiver<IngestError> errors_rx,
                                             std::shared_ptr<ChannelInner> inner,
                                             std::shared_ptr<Clock> clock) {
  for (;;) {
    auto next = co_await errors_rx.recv_timeout(*clock, kErrorReceiverLogInterval);
    if (next) {
      (void)inner->invalidate(std::move(*next));
      co_return;
    }
    if (next.error() == RecvError::Timeout) {
      NV_LOG_INFO(kLogTarget, "ChannelErrorReceiver.run: channel is valid for {}",
                  inner->identifier_text());
      continue;
    }
    (void)inner->invalidate(IngestError{
        errors::OutputChannelClosed{"ChannelErrorReceiver", inner->identifier_text()}});
    co_return;
  }
}

}  // namespace

// ---- Channel ----

Channel::Channel(ChannelIdentifier identifier, bool is_elastic, std::shared_ptr<ChannelInner> inner)
    : identifier_(std::move(identifier)),
      identifier_text_(identifier_.text()),
      is_elastic_(is_elastic),
      slot_(std::move(inner)) {}

Channel::~Channel() {
  // A channel given up without a close: nobody can reach its tasks or its pending requests any
  // more, so stop the one and fail the other.
  if (slot_) {
    slot_->closed_.store(true);
    (void)slot_->shutdown_tasks(
        [pending = slot_->parts_->pending, error = closed_error()] {
          (void)pending->release(error);
        },
        closed_error(), ChannelInner::InsertOnTheWire::kGrace);
  }
}

Result<std::shared_ptr<Channel>> Channel::create(ChannelIdentifier identifier,
                                                 std::string continuation_token,
                                                 ChannelClientParts parts,
                                                 SharedFuturesCallback callback, bool is_elastic) {
  const std::string id = identifier.text();
  if (continuation_token.size() > kMaxContinuationTokenBytes) {
    return std::unexpected(IngestError{errors::NvApiUnexpectedBehaviorError{
        "open_channel", 200, "",
        fmt::format("the next_continuation_token for channel {} is {} bytes long, above the "
                    "limit of {} bytes",
                    id, continuation_token.size(), kMaxContinuationTokenBytes)}});
  }
  auto clock = or_system_clock(parts.clock);
  parts.clock = clock;
  const Config& config = parts.config;
  auto found = parts.runtime ? Result<RuntimeHandle>(*parts.runtime) : runtime();
  if (!found) return std::unexpected(std::move(found).error());
  const RuntimeHandle rt = *found;

  if (!parts.metrics.has_labels()) parts.metrics.set_labels(MetricLabels::for_channel(identifier));
  auto metrics = ChannelMetrics::create(parts.metrics);
  auto mode_selector = std::make_shared<ModeSelector>(id, config, clock);
  auto append_queue = bounded_channel<AppendMessage>(config.max_append_requests_to_buffer);
  if (!append_queue) {
    return std::unexpected(IngestError{errors::ConfigError{
        "max_append_requests_to_buffer", "0", "The append queue needs room for one request"}});
  }
  auto [control_tx, control_rx] = control_channel(clock->now());
  auto [error_tx, error_rx] = bounded_channel<IngestError>(4).value();
  auto inflight = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto batch_queue = bounded_channel<ProcessedBatch>(config.max_outstanding_norvane_requests);
  if (!batch_queue) {
    return std::unexpected(IngestError{errors::ConfigError{
        "max_outstanding_norvane_requests", "0", "The batch queue needs room for one batch"}});
  }

  // The host is called back on its client's dispatcher threads; a channel made without one (the
  // channel's own tests) starts one of its own.
  if (callback && !parts.callbacks) {
    auto own = CallbackDispatcher::start(1, host_signal_mask());
    if (!own) return std::unexpected(std::move(own).error());
    parts.callbacks = std::move(*own);
  }
  auto informer_core = std::make_shared<InformerCore>(InformerCore{
      id, config, identifier.channel_name, continuation_token, parts.data_client,
      parts.client_error_sender, error_tx, InformerMetrics::create(parts.metrics),
      mode_selector, callback, is_elastic, clock});
  norvane_informer::attach_completion_queue(*informer_core, parts.callbacks);
  auto completions = informer_core->completions;

  auto inner_parts = std::make_unique<ChannelInner::Parts>();
  inner_parts->sender = std::make_unique<ChannelDataSender>(
      id, config, std::move(append_queue->first), inflight, std::move(control_tx), error_tx,
      metrics.input_buffer_bytes, parts.metrics, clock, mode_selector, completions);
  inner_parts->data_processor = std::make_unique<DataProcessor>(
      id, config, mode_selector, parts.file_sink, std::move(append_queue->second),
      std::move(control_rx), inflight, batch_queue->first, error_tx, metrics.input_buffer_bytes,
      parts.metrics, clock, rt);
  inner_parts->informer = std::make_unique<NorvaneInformer>(
      std::move(informer_core), std::move(batch_queue->second), rt);
  if (auto started = inner_parts->data_processor->start(); !started) {
    return std::unexpected(std::move(started).error());
  }
  if (auto started = inner_parts->informer->start(); !started) {
    (void)inner_parts->data_processor->shutdown();
    return std::unexpected(std::move(started).error());
  }
  parts.runtime = rt;
  inner_parts->drops = std::make_shared<ChannelDrops>(parts.created_on_ms);
  inner_parts->client = std::move(parts);
  inner_parts->pending =
      std::make_shared<PendingFutures>(callback, std::move(completions), id);
  inner_parts->callback = std::move(callback);
  inner_parts->metrics = std::move(metrics);
  inner_parts->mode_selector = std::move(mode_selector);
  inner_parts->clock = clock;

  auto inner = std::shared_ptr<ChannelInner>(
      new ChannelInner(identifier, is_elastic, std::move(inner_parts)));
  auto handler = rt.spawn(channel_error_receiver(std::move(error_rx), inner, clock));
  {
    MutexLock lock(inner->parts_->cells_mutex);
    inner->parts_->error_handler = handler.abort_handle();
  }
  return std::shared_ptr<Channel>(new Channel(std::move(identifier), is_elastic, std::move(inner)));
}

void Channel::mark_closing_with_client() {
  closed_with_client_.store(true);
  ReaderLock lock(slot_mutex_);
  if (slot_) slot_->closed_with_client_.store(true);
}

IngestError Channel::closed_error(SharedCause drop) const {
  if (is_elastic_) {
    return IngestError{errors::ClosedElasticChannelError{
        identifier_text_, closed_with_client_.load(), std::move(drop)}};
  }
  return IngestError{errors::ClosedChannelError{identifier_text_, std::move(drop)}};
}

Result<std::shared_ptr<ChannelInner>> Channel::get_channel_inner() const {
  ReaderLock lock(slot_mutex_);
  if (!slot_) return std::unexpected(closed_error());
  return slot_;
}

Result<std::shared_ptr<ChannelInner>> Channel::take_channel_inner() {
  WriterLock lock(slot_mutex_);
  if (!slot_) return std::unexpected(closed_error());
  return std::exchange(slot_, nullptr);
}

Result<std::optional<std::uint64_t>> Channel::append_rows(
    AppendedRows rows, std::int64_t num_rows, std::optional<std::string> start_offset_token,
    std::optional<std::string> end_offset_token, bool with_wait) {
  if (with_wait && !is_elastic_) {
    return std::unexpected(IngestError{errors::InvalidRequest{
        "FutureApiNotSupportedForNonElasticChannel",
        fmt::format("The future-based append API (with_wait=true) is only supported on elastic "
                    "channels. channel_identifier={}",
                    identifier_text_)}});
  }
  auto inner = get_channel_inner();
  if (!inner) return std::unexpected(std::move(inner).error());
  auto& parts = *(*inner)->parts_;
  // In a process forked after the runtime started, a queued append would never be sent. Refused
  // before anything else: the child must not touch the runtime at all (invalidating the channel
  // would signal the scheduler's condition variable, whose waiters are threads the child lacks).
  if (auto here = parts.client.runtime->usable_here(); !here) return std::unexpected(here.error());
  auto outcome = [&]() -> Result<std::optional<std::uint64_t>> {
    // From the validity check until the rows are queued, an invalidation waits for this append.
    struct InProgress {
      std::atomic<std::uint32_t>& count;
      explicit InProgress(std::atomic<std::uint32_t>& c) : count(c) { count.fetch_add(1); }
      ~InProgress() { count.fetch_sub(1); }
    } in_progress((*inner)->appends_in_progress_);
    if (auto valid = (*inner)->check_valid(); !valid) return std::unexpected(valid.error());
    if (num_rows < 0) {
      return std::unexpected(IngestError{errors::InvalidRequest{
          "negative_num_rows", fmt::format("Negative num_rows received, num_rows={} for {}",
                                           num_rows, identifier_text_)}});
    }
    if (num_rows == 0) {
      return std::unexpected(IngestError{errors::InvalidRequest{
          "zero_num_rows", fmt::format("request contains {} rows", num_rows)}});
    }
    // Each row takes at least two bytes and a separator: 3 × num_rows − 1, reckoned in 128
    // bits so that a huge count from a host is refused instead of wrapping around.
    const std::uint64_t length = appended_bytes(rows).size();
    const unsigned __int128 needed = 3 * static_cast<unsigned __int128>(num_rows) - 1;
    if (length < needed) {
      return std::unexpected(IngestError{errors::InvalidRequest{
          "invalid_request_length",
          fmt::format("request contains {} rows, but only has length of {}", num_rows, length)}});
    }
    if (parts.client.memory_throttle) {
      auto ok = parts.client.memory_throttle->check(identifier_.db_name, identifier_.schema_name,
                                                    identifier_.pipe_name, identifier_.client_name,
                                                    identifier_.channel_name, length);
      if (!ok) {
        parts.metrics.memory_limit_reached_count.increment(1);
        return std::unexpected(std::move(ok).error());
      }
    }
    parts.metrics.input_payload_rows.record(static_cast<double>(num_rows));
    parts.metrics.input_payload_bytes.record(static_cast<double>(length));
    return parts.sender->send(std::move(rows), static_cast<std::uint64_t>(num_rows),
                              std::move(start_offset_token), std::move(end_offset_token),
                              parts.clock->wall_now(), with_wait);
  }();
  if (!outcome && outcome.error().kind() == ErrorKind::Fatal) {
    // A close that began while this append held the live state shuts the queues: the append
    // met a closed channel, which is what the host learns, and nothing is invalidated.
    if ((*inner)->is_closed()) {
      outcome = std::unexpected(closed_error());
    } else {
      (void)(*inner)->invalidate(outcome.error(), CallbackSite::kCallingHostThread);
    }
  }
  if (outcome) {
    parts.metrics.append_bytes_count.increment(1);
  } else {
    parts.metrics.append_bytes_error_count.increment(1);
  }
  return outcome;
}

Result<void> Channel::initiate_flush() {
  auto inner = get_channel_inner();
  if (!inner) return std::unexpected(std::move(inner).error());
  auto& parts = *(*inner)->parts_;
  // A forked child is refused before anything reaches the runtime (see append_rows).
  if (auto here = parts.client.runtime->usable_here(); !here) return here;
  auto kicked = (*inner)->check_valid();
  if (kicked) kicked = parts.sender->kick_control();
  if (!kicked) {
    if (parts.client.report_error_event) parts.client.report_error_event(kicked.error(), std::nullopt);
    parts.metrics.initiate_flush_error_count.increment(1);
    return kicked;
  }
  parts.metrics.initiate_flush_count.increment(1);
  return {};
}

Result<void> Channel::invalidate_channel(IngestError error, CallbackSite site) {
  auto inner = get_channel_inner();
  if (!inner) return std::unexpected(std::move(inner).error());
  return (*inner)->invalidate(std::move(error), site);
}

// ---- flush wait, close, status ----

namespace {

// Who waits for a flush: the flush wait call checks that the channel is open; a close, which
// has already marked the channel closed, checks only that it is valid.
enum class FlushWaiter : bool { kFlushCall, kClose };

asio::awaitable<Result<void>> flush_wait(std::shared_ptr<ChannelInner> inner,
                                         std::optional<std::chrono::nanoseconds> timeout,
                                         FlushWaiter waiter);

}  // namespace

// Friend-free access to the parts the awaitable operations need.
struct ChannelOps {
  static ChannelInner::Parts& parts(ChannelInner& inner) { return *inner.parts_; }
  // What a stop does with the requests still pending: fails them with its error, or leaves them
  // to the invalidation that gives them up with its own.
  enum class Pending : bool { kRelease, kLeaveToInvalidation };
  // Stops the tasks; every request still pending fails with `e` once the insert on the wire
  // (if any) has settled, with its answer within the informer's grace or abandoned after it.
  static void shutdown(ChannelInner& inner, IngestError e, Pending pending = Pending::kRelease) {
    const IngestError reason = e;
    (void)inner.shutdown_tasks(release_of(inner, std::move(e), pending), reason,
                               ChannelInner::InsertOnTheWire::kGrace);
  }
  // Stops the tasks without waiting for the service: an insert on the wire whose answer has not
  // come is abandoned and its requests complete as of unknown outcome; every other request
  // still pending fails with `e`.
  static void shutdown_now(ChannelInner& inner, IngestError e, Pending pending = Pending::kRelease) {
    const IngestError reason = e;
    (void)inner.shutdown_tasks(release_of(inner, std::move(e), pending), reason,
                               ChannelInner::InsertOnTheWire::kAbandon);
  }
  static std::function<void()> release_of(ChannelInner& inner, IngestError e, Pending what) {
    if (what == Pending::kLeaveToInvalidation) return [] {};
    return [pending = inner.parts_->pending, e = std::move(e)] { (void)pending->release(e); };
  }
  static asio::awaitable<void> settled(ChannelInner& inner) {
    return inner.parts_->informer->settled();
  }
  // Marks the pipeline stopped by a close; false when a close had stopped it already.
  static bool claim_stop(ChannelInner& inner) {
    return !inner.parts_->stopped_by_close.exchange(true);
  }
  static bool stopped_by_close(ChannelInner& inner) {
    return inner.parts_->stopped_by_close.load();
  }
  // Stops the tasks of a channel none of whose requests is pending any more: the host is not
  // called back.
  static void shutdown_delivered(ChannelInner& inner, IngestError e) {
    const IngestError reason = e;
    (void)inner.shutdown_tasks([] {}, reason, ChannelInner::InsertOnTheWire::kGrace);
  }
  static void set_closed(ChannelInner& inner) { inner.closed_.store(true); }
  // Marks the channel closed; once this returns, every append it accepted is queued. Appends
  // never wait, so neither does this for long.
  static bool swap_closed(ChannelInner& inner) {
    const bool was = inner.closed_.exchange(true);
    while (inner.appends_in_progress_.load() != 0) std::this_thread::yield();
    return was;
  }
  // True when the caller is now the one running close; false while another close runs.
  static bool claim_close(ChannelInner& inner) {
    return !inner.parts_->close_running.exchange(true);
  }
  static void release_close(ChannelInner& inner) { inner.parts_->close_running.store(false); }
  static bool close_is_running(ChannelInner& inner) { return inner.parts_->close_running.load(); }
  // Tells closes waiting for the running one that it ended; called after its claim was let go
  // (or, after a success, the slot emptied).
  static void announce_close_ended(ChannelInner& inner) {
    inner.parts_->close_ended.send_modify([](std::uint64_t& ended) { ++ended; });
  }
  // A reader that has seen every close ended so far.
  static WatchReceiver<std::uint64_t> close_ends(ChannelInner& inner) {
    return inner.parts_->close_ended.subscribe();
  }
};

namespace {

// What a close with drop says of the drop it could not send.
constexpr std::string_view kClosedNoDrop =
    "none was sent, since the channel was closed already; drop it by name with the client's "
    "drop_channel";
constexpr std::string_view kClosingNoDrop =
    "none was sent, since another close of the channel was under way; drop it by name with the "
    "client's drop_channel once that close has ended";

// The error of a wait for the flush of channel `id` (a flush's or a close's) that ran out of
// `timeout`.
IngestError flush_timeout(const std::string& id, std::chrono::nanoseconds timeout) {
  return IngestError{errors::ChannelWaitForFlushTimeout{
      id, static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(timeout).count())}};
}

// The error of a close of `channel` that ran out of `timeout` while another close of it waited
// for the service's answer to its drop: as a drop cut off by its time limit says it, naming the
// wait.
IngestError drop_wait_timeout(const Channel& channel, const ManagementClient& management,
                              std::chrono::nanoseconds timeout) {
  return IngestError{errors::HttpRetryableClientError{
      "RequestSendFailed", "drop_channel", management.channel_url(channel.channel_name()),
      std::make_shared<const HttpError>(
          HttpErrorKind::Timeout,
          fmt::format("the close's time limit of {} ran out while another close of the channel "
                      "waited for the service to answer its drop",
                      format_duration_short(timeout)),
          false)}};
}

asio::awaitable<Result<void>> flush_wait(std::shared_ptr<ChannelInner> inner,
                                         std::optional<std::chrono::nanoseconds> timeout,
                                         FlushWaiter waiter) {
  auto& parts = ChannelOps::parts(*inner);
  const std::string& id = inner->identifier_text();
  if (waiter == FlushWaiter::kFlushCall) {
    if (auto valid = inner->check_valid(); !valid) co_return valid;
  } else if (!inner->is_valid()) {
    co_return std::unexpected(inner->invalidation_error());
  }
  auto [done_tx, done_rx] = oneshot<std::monostate>();
  if (auto queued = parts.sender->request_flush(std::move(done_tx)); !queued) co_return queued;
  Clock& clock = *parts.clock;
  const std::shared_ptr<Clock> clock_ref = parts.clock;
  const auto start = clock.now();
  for (;;) {
    if (!inner->is_valid()) co_return std::unexpected(inner->invalidation_error());
    std::chrono::nanoseconds pass = kFlushCheckInterval;
    if (timeout) {
      const auto left = time_left(clock, start, *timeout);
      if (left == std::chrono::nanoseconds::zero()) {
        co_return std::unexpected(flush_timeout(id, *timeout));
      }
      pass = std::min<std::chrono::nanoseconds>(left, kFlushCheckInterval);
    }
    // An invalidation ends the wait at once: the flush request may sit behind an insert whose
    // answer is held for the attempt's whole time limit, and nothing it would confirm can still
    // be delivered.
    auto woke = co_await wait_any_for(clock_ref, pass, done_rx.when_ready(),
                                      parts.invalidated.when_ready());
    if (woke && *woke == 1) co_return std::unexpected(inner->invalidation_error());
    std::expected<std::monostate, RecvError> fired = std::unexpected(RecvError::Timeout);
    if (woke) fired = done_rx.try_recv();
    if (fired) {
      NV_LOG_INFO(kLogTarget, "Flush completed successfully for channel {}", id);
      co_return Result<void>{};
    }
    if (fired.error() == RecvError::Closed) {
      // A pipeline stopped by an invalidation has already marked the channel invalid; one that
      // stopped for another reason is given a moment for its error to invalidate the channel,
      // unless the client's close stopped it: that close waits for this one to end.
      if (waiter == FlushWaiter::kFlushCall || !parts.stopped_with_client.pending()) {
        (void)co_await wait_any_for(clock_ref, kStoppedPipelineGrace,
                                    parts.invalidated.when_ready());
      }
      // A pipeline stopped by an invalidation reports that failure, also during a close (where
      // check_valid would only give the closed error).
      if (!inner->is_valid()) co_return std::unexpected(inner->invalidation_error());
      if (auto valid = inner->check_valid(); !valid) co_return valid;
      co_return std::unexpected(IngestError{errors::InputChannelClosed{"WaitForFlush", id}});
    }
    const double elapsed_s =
        std::chrono::duration<double>(clock.now() - start).count();
    NV_LOG_INFO(kLogTarget,
                "Still waiting for flush for channel {}. {:.1f}s elapsed. Next check in up to "
                "{}s.",
                id, elapsed_s, kFlushCheckInterval.count());
  }
}

asio::awaitable<Result<void>> wait_for_flush_op(std::shared_ptr<Channel> channel,
                                                std::optional<std::chrono::nanoseconds> timeout) {
  auto inner = channel->get_channel_inner();
  if (!inner) co_return std::unexpected(std::move(inner).error());
  if (channel->is_elastic()) {
    co_return std::unexpected(IngestError{
        errors::WaitForFlushNotSupportedForElasticChannel{channel->identifier_text()}});
  }
  auto& parts = ChannelOps::parts(**inner);
  auto waited = co_await flush_wait(*inner, timeout, FlushWaiter::kFlushCall);
  if (!waited) {
    if (parts.client.report_error_event) parts.client.report_error_event(waited.error(), std::nullopt);
    parts.metrics.wait_for_flush_error_count.increment(1);
  } else {
    parts.metrics.wait_for_flush_count.increment(1);
  }
  co_return waited;
}

// Takes the close of `inner` over once no other close of it runs: true. False when the close it
// waited for closed the channel. ChannelWaitForFlushTimeout when `timeout`, counted from `start`,
// passed first, the running close still at its flush or drop.
asio::awaitable<Result<bool>> claim_after_running_close(
    const Channel& channel, ChannelInner& inner, std::optional<std::chrono::nanoseconds> timeout,
    std::chrono::steady_clock::time_point start) {
  auto& parts = ChannelOps::parts(inner);
  // Read before the claim is tried, so that a close ending between the two is not missed.
  auto ends = ChannelOps::close_ends(inner);
  bool told = false;
  while (!ChannelOps::claim_close(inner)) {
    // A close that succeeds keeps its claim and empties the slot.
    if (!channel.get_channel_inner()) co_return false;
    if (!std::exchange(told, true)) {
      NV_LOG_INFO(kLogTarget, "Channel {} is being closed by another call; waiting for that close",
                  channel.identifier_text());
    }
    if (!timeout) {
      (void)co_await ends.changed();
      continue;
    }
    const auto left = time_left(*parts.clock, start, *timeout);
    if (left == std::chrono::nanoseconds::zero()) {
      if (parts.drops->under_way()) {
        co_return std::unexpected(drop_wait_timeout(channel, *parts.client.management_client,
                                                    *timeout));
      }
      co_return std::unexpected(flush_timeout(channel.identifier_text(), *timeout));
    }
    (void)co_await ends.changed_timeout(parts.clock, left);
  }
  co_return true;
}

asio::awaitable<Result<void>> close_op(std::shared_ptr<Channel> channel,
                                       ChannelCloseOptions options) {
  const bool drop = options.drop;
  auto got = channel->get_channel_inner();
  if (!got) {
    // Another close got there first, which is all a close that waits for running ones wants.
    if (options.after_running_close) co_return Result<void>{};
    // A closed channel can drop nothing: the host must not take the drop for done.
    if (drop) {
      co_return std::unexpected(channel->closed_error(make_cause(std::string(kClosedNoDrop))));
    }
    co_return std::unexpected(std::move(got).error());
  }
  std::shared_ptr<ChannelInner> inner = std::move(*got);
  auto& parts = ChannelOps::parts(*inner);
  const std::string& id = channel->identifier_text();
  (void)ChannelOps::swap_closed(*inner);

  auto fail = [&](IngestError e) -> Result<void> {
    parts.metrics.channel_close_error_count.increment(1);
    if (parts.client.report_error_event) parts.client.report_error_event(e, channel->channel_name());
    return std::unexpected(std::move(e));
  };
  // Only one close flushes, drops and tears down; one that finds another running is refused, or
  // waits for it when it asked to.
  const auto began = parts.clock->now();
  const std::optional<std::chrono::nanoseconds> whole_timeout = options.timeout;
  if (options.after_running_close) {
    // A close without flush does not wait for the service, not even behind another close's
    // flush: it stops the pipeline at once, which ends that flush wait, and then takes over from
    // that close (or finds the channel closed by it). It does not mark the pipeline stopped by a
    // close: the other close, if it has yet to reach its flush, must fail unflushed rather than
    // skip its flush and succeed.
    // Nor does it wait for the service's answer to that close's drop: it stops the drop, whose
    // attempt under way is taken off the wire, and that close fails with the closed error. Both
    // are the client's stop of the channel (stop_with_client), which a close whose time ran out
    // made already.
    if (!options.wait_for_flush && ChannelOps::close_is_running(*inner)) {
      (void)channel->stop_with_client();
    }
    auto claimed = co_await claim_after_running_close(*channel, *inner, options.timeout, began);
    if (!claimed) co_return fail(std::move(claimed).error());
    if (!*claimed) co_return Result<void>{};
    // The close it stopped has ended: a later drop of the channel may go out again.
    parts.drops->clear_stop();
    if (options.timeout) options.timeout = time_left(*parts.clock, began, *options.timeout);
  } else if (!ChannelOps::claim_close(*inner)) {
    co_return fail(drop ? channel->closed_error(make_cause(std::string(kClosingNoDrop)))
                        : channel->closed_error());
  }
  // A failed close hands the work on to a later one; a successful one keeps the claim, so that a
  // close that reached the live state before the slot was emptied is refused too. Either way a
  // close waiting for this one hears that it ended, also when its task was aborted.
  struct CloseClaim {
    ChannelInner* inner;
    bool succeeded = false;
    ~CloseClaim() {
      if (!succeeded) ChannelOps::release_close(*inner);
      ChannelOps::announce_close_ended(*inner);
    }
  } claim{inner.get()};
  NV_LOG_INFO(kLogTarget, "Channel {} is closed, drop={}, wait_for_flush={}", id, drop,
              options.wait_for_flush);

  // An invalid channel's pending requests were given up with the invalidation, which told its
  // host: the close skips the flush and closes it with success. So does a close whose flush wait
  // the channel's invalidation ended, as if the invalidation had come a moment earlier, and one
  // that takes over from a close that stopped the pipeline and then failed at its drop (that
  // close gave the pending requests up and told the host).
  // Whether nothing the channel accepted can be pending: it accepted no append, or the flush
  // delivered every one.
  bool delivered = !parts.sender->queued_any();
  if (options.wait_for_flush && inner->is_valid() && !ChannelOps::stopped_by_close(*inner)) {
    auto flushed = co_await flush_wait(inner, options.timeout, FlushWaiter::kClose);
    if (flushed) {
      delivered = inner->is_valid();
      NV_LOG_INFO(kLogTarget, "Channel {} is flushed successfully.", id);
    } else if (inner->is_valid()) {
      IngestError error = std::move(flushed).error();
      // Named by the timeout the host gave, not by what the wait for another close left of it.
      if (error.is<errors::ChannelWaitForFlushTimeout>() && whole_timeout) {
        error = flush_timeout(id, *whole_timeout);
      }
      co_return fail(std::move(error));
    } else {
      NV_LOG_WARN(kLogTarget,
                  "Channel {} became invalid while its close waited for the flush; closing it "
                  "without the flush: {}",
                  id, flushed.error());
    }
  }
  if (drop && !parts.client.management_client) {
    co_return fail(IngestError::fatal("No management client to drop channel " + id));
  }
  // Nothing delivers this channel's requests any more, and every one still pending fails. A
  // close that waited for the flush also waits for the insert on the wire (there is one only
  // when the channel became invalid) to settle its own. One that did not wait returns at once:
  // the insert is abandoned unless its answer is already in hand, and its rows complete as of
  // unknown outcome. The pipeline stops before the drop is sent, so that the host hears the
  // outcome of every request whatever the drop meets; a drop that fails leaves the channel
  // closed and cached with its pipeline stopped, for a later close to finish.
  if (ChannelOps::claim_stop(*inner)) {
    // An invalid channel's pending requests are the invalidation's to give up, with its own
    // error: it marks the channel invalid before it hands that release over, and a close that
    // saw the mark in between must not fail them first with the closed error.
    const auto pending = inner->is_valid() ? ChannelOps::Pending::kRelease
                                           : ChannelOps::Pending::kLeaveToInvalidation;
    if (delivered) {
      // Every request was delivered and completed before the flush answered (or none was ever
      // taken), and no append is taken after it: the host has nothing to give up and is not
      // called back. (A client's close of thousands of channels otherwise called each channel's
      // host once for nothing, each from a thread of its own.)
      ChannelOps::shutdown_delivered(*inner, channel->closed_error());
    } else if (options.wait_for_flush) {
      ChannelOps::shutdown(*inner, channel->closed_error(), pending);
      co_await ChannelOps::settled(*inner);
    } else {
      ChannelOps::shutdown_now(*inner, channel->closed_error(), pending);
    }
  }
  if (drop) {
    // The close's timeout bounds the drop too: the drop gets what the waits before it left, and
    // is cut off (its attempt taken off the wire) when that runs out, failing the close as a
    // failed drop does.
    std::optional<TimeLimitLeft> drop_limit;
    if (whole_timeout) {
      drop_limit = TimeLimitLeft{time_left(*parts.clock, began, *whole_timeout), *whole_timeout};
    }
    auto dropped = co_await parts.client.management_client->drop_channel(
        channel->channel_name(), parts.metrics.drop_channel, drop_limit, parts.drops);
    if (!dropped) {
      NV_LOG_WARN(kLogTarget, "Failed to drop channel {}, err={}", id, dropped.error());
      // The client's close stopped the drop: the channel is that close's to finish, and the
      // host learns what the drop's attempts had reached (whether one had gone out).
      if (parts.drops->stopped()) {
        co_return fail(channel->closed_error(what_the_call_reached(std::move(dropped).error())));
      }
      co_return fail(std::move(dropped).error());
    }
    NV_LOG_INFO(kLogTarget, "Channel {} successfully dropped with latest committed offset token {}",
                id, debug_optional_text(dropped->last_committed_offset_token));
  }
  if (parts.client.remove_from_cache) {
    auto removed = parts.client.remove_from_cache(*channel);
    if (!removed) co_return fail(std::move(removed).error());
    if (!*removed) {
      // The cache no longer holds this channel under its name (the client replaced or dropped
      // the entry). The channel is torn down all the same, so it ends closed: a later close
      // would only stop it again and miss the entry again.
      claim.succeeded = true;
      (void)channel->take_channel_inner();
      co_return fail(IngestError{errors::ChannelNotFound{id}});
    }
  }
  NV_LOG_INFO(kLogTarget, "Channel {} successfully closed and removed from map", id);
  parts.metrics.channel_close_count.increment(1);
  claim.succeeded = true;
  // `inner` keeps the live state (and `parts`) alive to the end of this close.
  if (auto taken = channel->take_channel_inner(); !taken) co_return std::unexpected(taken.error());
  co_return Result<void>{};
}

}  // namespace

StoppedChannel Channel::stop_with_client() {
  StoppedChannel stopped;
  auto got = get_channel_inner();
  if (!got) return stopped;
  std::shared_ptr<ChannelInner> inner = std::move(*got);
  auto& parts = ChannelOps::parts(*inner);
  stopped.drop_under_way_ = parts.drops->under_way();
  // Rows are given up only while the pipeline runs: a close that stopped it before had settled
  // them (flushed, or given up and told), and an invalidation gave them up with its own error.
  stopped.rows_given_up_ = parts.sender->queued_any() && inner->is_valid() &&
                           !ChannelOps::stopped_by_close(*inner);
  // First, so that an attempt of a drop still connecting never goes out, and a drop not yet
  // begun sends nothing.
  parts.drops->stop();
  (void)ChannelOps::swap_closed(*inner);
  parts.stopped_with_client.kick();
  NV_LOG_INFO(kLogTarget, "Channel {} is stopped by its client's close", identifier_text_);
  // A channel with nothing to give up does not call its host back (a close that stopped the
  // pipeline before told it, and so did an invalidation).
  ChannelOps::shutdown_now(*inner, closed_error(),
                           stopped.rows_given_up_ ? ChannelOps::Pending::kRelease
                                                  : ChannelOps::Pending::kLeaveToInvalidation);
  stopped.inner_ = std::move(inner);
  return stopped;
}

std::string StoppedChannel::left_undone() const {
  if (!inner_) return {};
  auto& parts = ChannelOps::parts(*inner_);
  std::string text;
  if (rows_given_up_) {
    text =
        "the rows it held and had not yet handed to the service were given up, and its "
        "callback was told";
    if (parts.informer->left_outcome_unknown()) {
      text +=
          "; the insert that was on the wire was abandoned, so its rows are of unknown outcome: "
          "the service may have committed them (read the committed offset token before "
          "replaying them; an elastic channel has none: replay them and remove duplicates "
          "downstream)";
    }
  }
  if (drop_under_way_) {
    if (!text.empty()) text += "; ";
    text += parts.drops->may_have_run()
                ? "its drop under way was stopped after an attempt of it had gone out, so the "
                  "service may have dropped the channel"
                : "its drop under way was stopped before any of its attempts was carried out, "
                  "so the channel was not dropped";
  }
  return text;
}

namespace {

asio::awaitable<Result<ChannelStatus>> status_op(std::shared_ptr<Channel> channel) {
  auto inner = channel->get_channel_inner();
  if (!inner) co_return std::unexpected(std::move(inner).error());
  auto& parts = ChannelOps::parts(**inner);
  auto outcome = co_await [](std::shared_ptr<Channel> channel, std::shared_ptr<ChannelInner> inner,
                             auto* parts) -> asio::awaitable<Result<ChannelStatus>> {
    if (auto valid = inner->check_valid(); !valid) co_return std::unexpected(valid.error());
    if (!parts->client.get_channel_statuses) {
      co_return std::unexpected(IngestError{errors::ChannelNotFound{channel->channel_name()}});
    }
    auto statuses = co_await parts->client.get_channel_statuses({channel->channel_name()});
    if (!statuses) co_return std::unexpected(std::move(statuses).error());
    auto it = statuses->find(channel->channel_name());
    if (it == statuses->end()) {
      co_return std::unexpected(IngestError{errors::ChannelNotFound{channel->channel_name()}});
    }
    co_return std::move(it->second);
  }(channel, *inner, &parts);
  if (!outcome) parts.metrics.get_channel_status_error_count.increment(1);
  co_return outcome;
}

}  // namespace

asio::awaitable<Result<void>> Channel::wait_for_flush(
    std::optional<std::chrono::nanoseconds> timeout) {
  return wait_for_flush_op(shared_from_this(), timeout);
}

asio::awaitable<Result<void>> Channel::close(ChannelCloseOptions options) {
  return close_op(shared_from_this(), std::move(options));
}

asio::awaitable<Result<ChannelStatus>> Channel::get_channel_status() {
  return status_op(shared_from_this());
}

}  // namespace nv
