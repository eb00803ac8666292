#include "prod/telemetry/telemetry_service.h"

#include <algorithm>
#include <map>
#include <ranges>

#include "prod/metrics/metric_labels.h"
#include "prod/metrics/telemetry_recorder.h"
#include "util/execution_env/execution_env.h"
#include "util/log/log.h"
#include "util/process_info/free_heap.h"
#include "util/runtime/timeout.h"
#include "util/time/since_epoch.h"

namespace nv {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kLogTarget = "core::prod::metrics::telemetry_service";
constexpr std::size_t kMaxErrorEventsPerReport = 100;

// Takes the client out of the recorder's reporting clients when the periodic task ends, however
// it ends.
struct ReportingScope {
  std::shared_ptr<TelemetryRecorder> recorder;
  std::string name;
  ReportingScope() = default;
  ReportingScope(const ReportingScope&) = delete;
  ReportingScope& operator=(const ReportingScope&) = delete;
  ~ReportingScope() {
    if (recorder) recorder->remove_reporting_client(name);
  }
};

std::uint32_t to_mb(std::uint64_t bytes) { return static_cast<std::uint32_t>(bytes >> 20); }

// One report's grouping of metrics by channel name ("" for the client's own).
class MessageTable {
 public:
  explicit MessageTable(const TelemetryContext& ctx) : ctx_(ctx) {}

  TelemetryMessage& message_for(const MetricLabels& labels) {
    const std::string key = labels.channel_name.value_or(std::string());
    auto it = index_.find(key);
    if (it != index_.end()) return messages_[it->second];
    MetricsMessage m;
    m.type = labels.channel_name && !labels.channel_name->empty() ? "brv2_channel_metrics"
                                                                   : "brv2_client_metrics";
    m.sdk_id = ctx_.sdk_id;
    m.client_id = ctx_.client_identifier.client_id;
    m.client_name = labels.client_name;
    m.channel_name = labels.channel_name;
    m.sdk_language = ctx_.sdk_language;
    m.db_name = labels.db_name;
    m.schema_name = labels.schema_name;
    m.pipe_name = labels.pipe_name;
    m.is_table_mode = ctx_.is_table_mode;
    index_.emplace(key, messages_.size());
    messages_.emplace_back(std::move(m));
    return messages_.back();
  }

  std::vector<TelemetryMessage>& messages() { return messages_; }

 private:
  const TelemetryContext& ctx_;
  std::map<std::string, std::size_t> index_;
  std::vector<TelemetryMessage> messages_;
};

// Reads every entry of one kind: `value_of` gives the figure to add (nullopt: nothing to add),
// `forget` drops an entry whose value is final.
template <typename Cell, typename ValueOf, typename Forget>
void read_entries(TelemetryContext& ctx, MessageTable& table,
                  TelemetryRecorder::Entries<Cell> entries, ValueOf value_of, Forget forget) {
  for (auto& [key, cell] : entries) {
    auto labels = MetricLabels::from_key(key, ctx.client_identifier);
    if (!labels) {
      // Another client's metric: not read. Forgotten only when no client of that name reports
      // any more and no owner holds it.
      auto name = TelemetryRecorder::client_name_of(key);
      if (name && !ctx.recorder->has_reporting_client(*name)) forget(key);
      continue;
    }
    TelemetryMessage& message = table.message_for(*labels);
    std::optional<PackedFigures::Value> value = value_of(*cell);
    if (value) {
      const std::string name = reported_name(key, *labels);
      if (auto added = add_metric(message, name, MetricValue{std::move(*value)}); !added) {
        NV_LOG_INFO(kLogTarget, "Failed to add metric '{}': {}", name, added.error().message());
      }
    }
    // Its final value is in this report once its owners are gone.
    forget(key);
  }
}

// Adds a folded figure of a closed channel. A channel of the same name opened since (open now, or
// closed and folded later) has a counter of its own that started again at 0: the totals together
// are what one counter would have counted. Its gauges and histograms are the newer figures and
// stay, so figures are added newest first.
void add_final_figure(TelemetryMessage& message, std::string name, PackedFigures::Value value) {
  auto metrics = get_metrics(message);
  if (!metrics) return;
  for (auto& [have, v] : **metrics) {
    if (have != name) continue;
    const auto* folded = std::get_if<std::uint64_t>(&value);
    auto* live = std::get_if<std::uint64_t>(&v.value);
    if (folded && live) *live += *folded;
    return;
  }
  (*metrics)->emplace_back(std::move(name), MetricValue{std::move(value)});
}

}  // namespace

// ---- schedule ----

nanoseconds TelemetryService::next_delay(nanoseconds elapsed, nanoseconds reporting_interval) {
  const auto e = std::chrono::floor<seconds>(elapsed);
  if (e < seconds(60)) return seconds(5);
  if (e < seconds(300)) return seconds(30);
  return reporting_interval;
}

nanoseconds TelemetryService::reporting_interval(const Config& config) {
  return std::max<nanoseconds>(config.telemetry_reporting_interval_seconds, seconds(60));
}

// ---- collection ----

SDKMessage collect_sdk_message(const std::string& sdk_id, const ProcessInfo& p) {
  SDKMessage m;
  m.sdk_id = sdk_id;
  if (const auto* env = ExecutionEnvironmentInfo::get()) {
    m.platform = env->platform;
    m.sdk_language = env->language;
    m.language_version = env->language_version;
    m.is_shaded = env->shaded;
  } else {
    m.platform = std::string(platform_text());
    m.sdk_language = "unknown";
    m.language_version = "unknown";
    m.is_shaded = false;
  }
  m.pod_used_memory_mb = to_mb(p.pod_used_memory_bytes);
  m.pod_total_memory_mb = to_mb(p.pod_total_memory_bytes);
  m.process_used_memory_mb = to_mb(p.process_used_memory_bytes);
  m.process_total_memory_mb = to_mb(p.process_total_memory_bytes);
  m.system_used_ram_memory_mb = to_mb(p.system_used_memory_bytes);
  m.system_total_ram_memory_mb = to_mb(p.system_total_memory_bytes);
  m.cpu_usage_percent = p.cpu_usage_percent;
  m.num_workers = p.num_workers;
  m.num_tasks = p.num_tasks;
  m.queue_depth = p.queue_depth;
  m.jemalloc_allocated_mb = to_mb(p.jemalloc.allocated_bytes);
  m.jemalloc_active_mb = to_mb(p.jemalloc.active_bytes);
  m.jemalloc_metadata_mb = to_mb(p.jemalloc.metadata_bytes);
  m.jemalloc_resident_mb = to_mb(p.jemalloc.resident_bytes);
  m.jemalloc_mapped_mb = to_mb(p.jemalloc.mapped_bytes);
  m.jemalloc_retained_mb = to_mb(p.jemalloc.retained_bytes);
  return m;
}

TelemetryRequest build_report(TelemetryContext& ctx, std::uint64_t timestamp_ms,
                              std::size_t* forgotten) {
  TelemetryRecorder& recorder = *ctx.recorder;
  MessageTable table(ctx);
  std::size_t gone = 0;
  // The final figures of the client's closed channels, folded at the hand-back after closes.
  // Taken before the live metrics are read: a metric folded meanwhile is then either read here
  // or folded for the next report, never both.
  std::vector<PackedFigures> folded = recorder.take_packed(ctx.client_identifier.client_name);
  // The entry copies taken here are one extra holder of each cell.
  read_entries(
      ctx, table, recorder.counters(), [](CounterCell& c) { return reported_figure(c); },
      [&](const MetricKey& k) { gone += recorder.forget_counter_if_final(k, 1); });
  read_entries(
      ctx, table, recorder.gauges(), [](GaugeCell& g) { return reported_figure(g); },
      [&](const MetricKey& k) { gone += recorder.forget_gauge_if_final(k, 1); });
  read_entries(
      ctx, table, recorder.histograms(),
      [](SummaryHistogram& h) -> std::optional<PackedFigures::Value> {
        auto figure = reported_figure(h);
        if (!figure) {
          NV_LOG_INFO(kLogTarget, "Failed to get histogram data: {}", figure.error().message());
          return std::nullopt;
        }
        return *std::move(figure);
      },
      [&](const MetricKey& k) { gone += recorder.forget_histogram_if_final(k, 1); });
  // Newest first, after the live metrics: of a channel closed more than once, its last life's
  // gauges and histograms are reported.
  for (PackedFigures& figures : std::views::reverse(folded)) {
    TelemetryMessage& message = table.message_for(figures.labels);
    gone += figures.metrics.size();
    for (auto& [name, value] : figures.metrics) add_final_figure(message, std::move(name), value);
  }
  if (forgotten) *forgotten = gone;

  TelemetryRequest request;
  const std::string timestamp = std::to_string(timestamp_ms);
  for (auto& message : table.messages()) {
    auto metrics = get_metrics(message);
    if (!metrics) {
      NV_LOG_INFO(kLogTarget, "Skipping telemetry event due to get_metrics error: {}",
                  metrics.error().message());
      continue;
    }
    if ((*metrics)->empty()) continue;
    request.logs.push_back(TelemetryLogEntry{timestamp, std::move(message)});
  }
  for (std::size_t taken = 0; taken < kMaxErrorEventsPerReport; ++taken) {
    auto event = ctx.error_events.try_recv();
    if (!event) break;
    request.logs.push_back(TelemetryLogEntry{timestamp, std::move(*event)});
  }
  request.logs.push_back(
      TelemetryLogEntry{timestamp, collect_sdk_message(ctx.sdk_id, ctx.process_info.get())});
  return request;
}

asio::awaitable<Result<void>> collect_and_report(std::shared_ptr<TelemetryContext> ctx) {
  auto now = now_since_epoch_ms(*ctx->clock);
  if (!now) co_return std::unexpected(std::move(now).error());
  std::size_t forgotten = 0;
  Result<void> result;
  {
    const TelemetryRequest request = build_report(*ctx, *now, &forgotten);
    auto body = write_telemetry_request(request);
    if (!body) {
      NV_LOG_INFO(kLogTarget, "Failed to serialize metric payload for sdk: {}, client {}: {}",
                  ctx->sdk_id, ctx->client_identifier.client_name, body.error().message());
    } else if (auto sent = co_await ctx->mgmt_client->send_telemetry(std::move(*body),
                                                                     ctx->auth_manager);
               !sent) {
      result = std::unexpected(std::move(sent).error());
    }
  }
  // Once the report and its body are gone too.
  if (forgotten >= kTrimAfterForgottenMetrics) {
    if (auto rt = runtime()) request_heap_trim(*rt);
  }
  co_return result;
}

// ---- the periodic task ----

namespace {

using CompletionSender = OneshotSender<std::monostate>;

// What the rounds of one client's task keep between them; released when the task ends.
struct RoundState {
  std::shared_ptr<TelemetryContext> ctx;
  nanoseconds reporting_interval;
  std::shared_ptr<TelemetryService::ShutdownSlot> shutdown;
  std::string client;  // the display text, for the log
  std::chrono::steady_clock::time_point start;
  bool initial = true;
  ReportingScope reporting;
};

// One round: the last report when flush_and_shutdown() left a completion sender (the task then
// ends), else a scheduled report and the delay until the next one.
asio::awaitable<std::optional<nanoseconds>> telemetry_round(std::shared_ptr<RoundState> state) {
  std::optional<CompletionSender> completion;
  {
    MutexLock lock(state->shutdown->mutex);
    completion.swap(state->shutdown->completion);
  }
  if (completion) {
    NV_LOG_INFO(kLogTarget, "Received shutdown signal, performing final flush for client: {}",
                state->client);
    if (auto r = co_await collect_and_report(state->ctx); !r) {
      NV_LOG_INFO(kLogTarget, "Failed to collect and report telemetry during final flush. Reason: {}",
                  r.error().message());
    }
    if (!std::move(*completion).send(std::monostate{})) {
      NV_LOG_INFO(kLogTarget, "Failed to send completion signal for telemetry flush");
    }
    NV_LOG_INFO(kLogTarget, "Telemetry Service periodic task shutting down for client: {}",
                state->client);
    co_return std::nullopt;
  }
  if (auto r = co_await collect_and_report(state->ctx); !r) {
    if (state->initial) {
      NV_LOG_INFO(kLogTarget,
                  "Failed to collect and report initial telemetry. Will be retried in the next "
                  "attempt. Reason: {}",
                  r.error().message());
    } else {
      NV_LOG_INFO(kLogTarget,
                  "Failed to collect and report telemetry. Will be retried in the next attempt. "
                  "Reason: {}",
                  r.error().message());
    }
  }
  state->initial = false;
  // Measured after the report has finished: the report's time adds to each step.
  co_return TelemetryService::next_delay(state->ctx->clock->now() - state->start,
                                         state->reporting_interval);
}

}  // namespace

// ---- the service ----

Result<std::shared_ptr<TelemetryService>> TelemetryService::start(
    std::shared_ptr<const ManagementClient> mgmt_client, SharedAuthManager auth_manager,
    const Config& config, ClientIdentifier client_identifier,
    WatchReceiver<ProcessInfo> process_info, bool is_table_mode, std::shared_ptr<Clock> clock) {
  auto recorder = global_telemetry_recorder();
  if (!recorder) {
    NV_LOG_INFO(kLogTarget, "Starting Telemetry Service for client: {}", client_identifier);
    return std::unexpected(IngestError::fatal("Telemetry recorder is not initialized"));
  }
  auto rt = runtime();
  if (!rt) return std::unexpected(std::move(rt).error());
  return start_with(std::move(recorder), *rt, std::move(mgmt_client), std::move(auth_manager),
                    config, std::move(client_identifier), std::move(process_info), is_table_mode,
                    std::move(clock));
}

Result<std::shared_ptr<TelemetryService>> TelemetryService::start_with(
    std::shared_ptr<TelemetryRecorder> recorder, RuntimeHandle runtime,
    std::shared_ptr<const ManagementClient> mgmt_client, SharedAuthManager auth_manager,
    const Config& config, ClientIdentifier client_identifier,
    WatchReceiver<ProcessInfo> process_info, bool is_table_mode, std::shared_ptr<Clock> clock) {
  NV_LOG_INFO(kLogTarget, "Starting Telemetry Service for client: {}", client_identifier);
  clock = or_system_clock(std::move(clock));
  auto channel = bounded_channel<ErrorMessage>(kErrorEventQueueCapacity);
  if (!channel) return std::unexpected(std::move(channel).error());
  auto [events_tx, events_rx] = std::move(*channel);
  const nanoseconds interval = reporting_interval(config);
  std::string sdk_id = "unknown";
  std::string sdk_language = "unknown";
  if (const auto* env = ExecutionEnvironmentInfo::get()) {
    sdk_id = env->sdk_id;
    sdk_language = env->language;
  }
  if (!recorder) return std::unexpected(IngestError::fatal("Telemetry recorder is not initialized"));
  auto ctx = std::make_shared<TelemetryContext>(TelemetryContext{
      client_identifier, sdk_id, sdk_language, std::move(mgmt_client), std::move(auth_manager),
      std::move(recorder), std::move(process_info), std::move(events_rx), is_table_mode, clock});
  auto slot = std::make_shared<ShutdownSlot>();
  ctx->recorder->add_reporting_client(client_identifier.client_name);
  // Built in place: a copied RoundState would take the client out of the reporting clients as
  // it goes.
  auto state = std::make_shared<RoundState>();
  state->ctx = ctx;
  state->reporting_interval = interval;
  state->shutdown = slot;
  state->client = client_identifier.to_string();
  state->start = clock->now();
  state->reporting.recorder = ctx->recorder;
  state->reporting.name = client_identifier.client_name;
  // The first report goes at once.
  auto task = PeriodicTask::start(
      runtime, clock, nanoseconds(0),
      [state](PeriodicTask::Wake) { return telemetry_round(state); });
  return std::make_shared<TelemetryService>(
      Token{}, std::move(client_identifier), std::move(sdk_id), std::move(sdk_language),
      nanoseconds(config.telemetry_flush_timeout_seconds), std::move(task), std::move(events_tx),
      std::weak_ptr<ShutdownSlot>(slot), std::move(clock));
}

TelemetryService::TelemetryService(Token, ClientIdentifier client_identifier, std::string sdk_id,
                                   std::string sdk_language, nanoseconds flush_timeout,
                                   PeriodicTask task, BoundedSender<ErrorMessage> error_events,
                                   std::weak_ptr<ShutdownSlot> shutdown_slot,
                                   std::shared_ptr<Clock> clock)
    : client_identifier_(std::move(client_identifier)),
      sdk_id_(std::move(sdk_id)),
      sdk_language_(std::move(sdk_language)),
      flush_timeout_(flush_timeout),
      task_(std::move(task)),
      error_event_queue_(std::move(error_events)),
      shutdown_slot_(std::move(shutdown_slot)),
      clock_(std::move(clock)),
      dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

TelemetryService::~TelemetryService() {
  // No last report: the task stops at its current wait, a report in progress unsent.
  task_.stop();
}

std::uint64_t TelemetryService::dropped_error_events() const { return dropped_->load(); }

void TelemetryService::report_error_event(const IngestError& error,
                                          std::optional<std::string_view> channel_name) const {
  const std::string error_type(error.error_code());
  auto sent = error_event_queue_.try_send(ErrorMessage::create(
      "brv2_error_event", sdk_id_, client_identifier_.client_id,
      channel_name ? std::optional<std::string>(*channel_name) : std::nullopt, sdk_language_,
      error_type, error.message()));
  if (sent) return;
  dropped_->fetch_add(1, std::memory_order_relaxed);
  if (sent.error().kind == SendErrorKind::Full) {
    NV_LOG_INFO(kLogTarget,
                "Error event telemetry queue is full (capacity: {}). Dropping error event: "
                "type='{}'",
                kErrorEventQueueCapacity, error_type);
  } else {
    NV_LOG_INFO(kLogTarget,
                "Error event telemetry queue is closed. Cannot report error event: type='{}'",
                error_type);
  }
}

asio::awaitable<void> TelemetryService::flush_and_shutdown(std::optional<nanoseconds> limit) {
  return flush_call(shared_from_this(), limit ? std::min(*limit, flush_timeout_) : flush_timeout_);
}

asio::awaitable<void> TelemetryService::flush_call(std::shared_ptr<TelemetryService> self,
                                                   nanoseconds limit) {
  // A completed last report counts as finished even while the task is still unwinding.
  if (self->task_.is_finished() || self->shutdown_done_.load()) {
    NV_LOG_INFO(kLogTarget, "Flush and Shutdown: Task for client {} was already finished.",
                self->client_identifier_);
    co_return;
  }
  // The limit covers the wait for an earlier call too: a close that must not wait for the
  // service ends the task rather than queue behind an invalidation's flush of a minute.
  const auto deadline = self->clock_->now() + limit;
  // Held for the whole wait, so concurrent calls run one after the other.
  std::optional<AsyncMutexGuard> locked = self->shutdown_mutex_.try_lock();
  if (!locked) {
    auto waited = co_await with_deadline(self->clock_, deadline, self->shutdown_mutex_.lock());
    if (waited) locked.emplace(std::move(*waited));
  }
  if (!locked) {
    NV_LOG_INFO(kLogTarget,
                "Flush and Shutdown: Timeout waiting for an earlier flush for client: {}, "
                "aborting task",
                self->client_identifier_);
    self->task_.stop();
    co_return;
  }
  AsyncMutexGuard guard = std::move(*locked);
  if (self->shutdown_sent_) {
    NV_LOG_INFO(kLogTarget, "Flush and Shutdown: Shutdown signal already sent for client: {}",
                self->client_identifier_);
    self->task_.stop();
    co_return;
  }
  self->shutdown_sent_ = true;
  NV_LOG_INFO(kLogTarget, "Flush and Shutdown: Initiating graceful shutdown for client: {}",
              self->client_identifier_);
  auto [done_tx, done_rx] = oneshot<std::monostate>();
  {
    auto slot = self->shutdown_slot_.lock();
    if (!slot) {
      NV_LOG_INFO(kLogTarget, "Failed to send shutdown signal to telemetry task for client: {}",
                  self->client_identifier_);
      self->task_.stop();
      co_return;
    }
    MutexLock lock(slot->mutex);
    slot->completion.emplace(std::move(done_tx));
  }
  // Taken when the task's current wait ends, or right after the report in progress.
  self->task_.kick();
  auto done = co_await done_rx.recv_timeout(
      *self->clock_, std::max(nanoseconds(0), deadline - self->clock_->now()));
  if (done) {
    self->shutdown_done_.store(true);
    NV_LOG_INFO(kLogTarget, "Flush and Shutdown: Graceful shutdown completed for client: {}",
                self->client_identifier_);
  } else if (done.error() == RecvError::Closed) {
    NV_LOG_INFO(kLogTarget,
                "Flush and Shutdown: Completion channel closed unexpectedly for client: {}",
                self->client_identifier_);
    self->task_.stop();
  } else {
    NV_LOG_INFO(kLogTarget,
                "Flush and Shutdown: Timeout waiting for flush completion for client: {}, "
                "aborting task",
                self->client_identifier_);
    self->task_.stop();
  }
}

}  // namespace nv
