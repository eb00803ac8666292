#include "prod/channel/norvane_informer.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "prod/channel/channel.h"
#include "prod/channel/registration_info.h"
#include "prod/nv_client/client_utils/reconnect_gate.h"
#include "prod/nv_client/client_utils/request_builder.h"
#include "prod/nv_client/client_utils/retry_policy.h"
#include "util/log/log.h"
#include "util/runtime/select.h"
#include "util/sync/mutex.h"

namespace nv {
namespace {
constexpr std::string_view kLogTarget = "core::prod::channel::norvane_informer";
constexpr auto kWaitLogInterval = std::chrono::seconds(300);
constexpr std::string_view kSwitchToFileMode = "SWITCH_TO_FILE_MODE";
constexpr std::string_view kRowsLabel = "NorvaneInformer.call_norvane_for_insert_rows";
constexpr std::string_view kFilesLabel = "NorvaneInformer.call_norvane_for_insert_files";

template <typename T>
std::string some_or_none(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

void record_elapsed(const InformerCore& core, std::chrono::system_clock::time_point timestamp,
                    const Histogram& histogram, std::string_view metric,
                    std::string_view operation) {
  const auto now = core.clock->wall_now();
  if (timestamp > now) {
    NV_LOG_DEBUG(kLogTarget, "Unable to record {} for {} on {}, missing timestamp data", metric,
                 core.channel_identifier, operation);
    return;
  }
  histogram.record(static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - timestamp).count()));
}

void force_file_mode(const InformerCore& core) {
  if (auto forced = core.mode_selector->force_file_mode(); !forced) {
    NV_LOG_WARN(kLogTarget, "NorvaneInformer: Failed to force file mode for {} error={}",
                core.channel_identifier, forced.error());
  }
}

// Opens the forced file-mode window when the service asked for file mode during the call, or
// answered 429 often enough.
void apply_service_signals(const InformerCore& core, const std::vector<std::uint16_t>& statuses,
                           const std::vector<std::string>& codes) {
  const bool switch_asked = std::any_of(codes.begin(), codes.end(), [](const std::string& c) {
    return c.size() >= kSwitchToFileMode.size() && c.starts_with(kSwitchToFileMode);
  });
  const auto throttled =
      static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), std::uint16_t{429}));
  if (switch_asked) {
    NV_LOG_INFO(kLogTarget,
                "NorvaneInformer: InsertRows received \"SWITCH_TO_FILE_MODE\" error code for {}, "
                "forcing file mode",
                core.channel_identifier);
    force_file_mode(core);
  } else if (throttled >= core.config.num_failure_before_forcing_file_mode) {
    NV_LOG_INFO(kLogTarget,
                "NorvaneInformer: InsertRows received {} 429 status codes for {}, forcing file "
                "mode",
                throttled, core.channel_identifier);
    force_file_mode(core);
  }
}

// Settles the requests of an insert that a stop abandoned, then runs what waited for that. The
// requests are of unknown outcome while the service may have carried an attempt out; they failed
// when none could have (no attempt started to go out, or the service refused each that did),
// and so did those of an insert abandoned before its first attempt was made.
void settle_abandoned(const InformerCore& core, InformerWindDown& wind_down,
                      InformerWindDown::Abandoned& abandoned, const IngestError& reason,
                      std::string_view label) {
  const auto& id = core.channel_identifier;
  if (abandoned.insert_abandoned) {
    std::optional<IngestError> told;
    if (abandoned.sent_nothing) {
      // Stopped before its first attempt went out: its rows failed for the stop itself.
      told = reason;
    } else if (abandoned.never_reached) {
      NV_LOG_WARN(kLogTarget,
                  "{}: {} abandoned; the service carried out none of its attempts, its rows "
                  "failed: {}. channel={}",
                  label, abandoned.api_name, *abandoned.never_reached, id);
      told = *abandoned.never_reached;
    } else {
      if (abandoned.on_the_wire) {
        NV_LOG_WARN(kLogTarget,
                    "{}: {} abandoned before its answer came; the outcome of its rows is unknown. "
                    "channel={}",
                    label, abandoned.api_name, id);
      } else {
        NV_LOG_WARN(kLogTarget,
                    "{}: {} abandoned after an attempt whose answer, lost or a 500, 502 or 504, "
                    "left open whether the service carried it out; the outcome of its rows is "
                    "unknown. channel={}",
                    label, abandoned.api_name, id);
      }
      told = IngestError{errors::RequestOutcomeUnknown{abandoned.api_name, id,
                                                       reason.into_cause(), core.is_elastic}};
      wind_down.note_outcome_unknown();
    }
    (void)norvane_informer::complete_futures(core, abandoned.ranges, std::unexpected(*told),
                                             label);
  }
  for (auto& f : abandoned.then) f();
}

// Ends a wind-down's grace: an insert still waiting for its answer then is abandoned. Holds the
// wind-down state weakly: it never keeps a stopped informer's state alive.
asio::awaitable<void> end_grace_after(std::shared_ptr<const InformerCore> core,
                                      std::weak_ptr<InformerWindDown> weak, IngestError reason) {
  co_await core->clock->sleep(norvane_informer::kAnswerGrace);
  auto wind_down = weak.lock();
  if (!wind_down) co_return;
  auto abandoned = wind_down->end_grace();
  if (!abandoned) co_return;
  settle_abandoned(*core, *wind_down, *abandoned, reason, "NorvaneInformer.wind_down");
}

}  // namespace

InformerWindDown::~InformerWindDown() = default;

bool InformerWindDown::request(std::function<void()> then) {
  std::optional<AbortHandle> task;
  {
    MutexLock lock(mu_);
    requested_ = true;
    signal_.kick();
    if (sending_) {
      then_.push_back(std::move(then));
      return false;
    }
    task = task_;
  }
  // Nothing of the channel is on the wire: the task may stop at once, wherever it waits.
  if (task) task->abort();
  then();
  return true;
}

std::optional<InformerWindDown::Abandoned> InformerWindDown::abandon(std::function<void()> then) {
  std::optional<AbortHandle> task;
  ScopedTask<void> grace;
  Abandoned abandoned;
  {
    MutexLock lock(mu_);
    requested_ = true;
    signal_.kick();
    if (sending_ && settling_) {
      then_.push_back(std::move(then));
      return std::nullopt;
    }
    task = task_;
    if (sending_) {
      take_abandoned_locked(abandoned);
      grace = std::move(grace_);
    }
  }
  // Aborted, the task takes its request off the wire at its current await.
  if (task) task->abort();
  grace.abort();
  abandoned.then.push_back(std::move(then));
  return abandoned;
}

std::optional<InformerWindDown::Abandoned> InformerWindDown::end_grace() {
  std::optional<AbortHandle> task;
  Abandoned abandoned;
  {
    MutexLock lock(mu_);
    if (!sending_ || settling_) return std::nullopt;
    task = task_;
    take_abandoned_locked(abandoned);
  }
  if (task) task->abort();
  return abandoned;
}

void InformerWindDown::take_abandoned_locked(Abandoned& abandoned) {
  // The task gives the requests up (claim_settling() refuses it from now on, and an attempt
  // still connecting is refused its start): whatever it still does, the stopper alone reports
  // them.
  sending_ = false;
  abandoned.insert_abandoned = true;
  abandoned.ranges = std::exchange(ranges_, {});
  abandoned.api_name = std::exchange(api_name_, {});
  abandoned.then.swap(then_);
  abandoned.on_the_wire = attempt_under_way_ && attempt_started_;
  // Only attempts that never started to go out leave the outcome known: once one started and
  // no answer refused it, the service may have committed the rows.
  if (!attempt_started_ && !may_have_run_) {
    if (attempt_under_way_) {
      abandoned.never_reached = stopped_while_connecting_locked(abandoned.api_name);
    } else if (last_failure_) {
      abandoned.never_reached = *last_failure_;
    } else {
      abandoned.sent_nothing = true;
    }
  }
  url_.clear();
  settled_.kick();
}

// The failure of an insert stopped while its attempt was still connecting (or shaking hands):
// nothing of it went out, and the attempt will not start now.
IngestError InformerWindDown::stopped_while_connecting_locked(const std::string& api_name) {
  std::string text = fmt::format(
      "the insert was stopped while its attempt was still connecting to {}: nothing of it was "
      "sent",
      service_address(url_));
  if (last_failure_) {
    text += fmt::format("; the attempt before it failed: {}", last_failure_->fmt_display());
  }
  return IngestError{errors::HttpRetryableClientError{
      "RequestSendFailed", api_name, url_,
      std::make_shared<const HttpError>(HttpErrorKind::Cancelled, std::move(text),
                                        /*request_started=*/false)}};
}

void InformerWindDown::set_grace(ScopedTask<void> grace) {
  {
    MutexLock lock(mu_);
    // The first wind-down's grace runs on: a second stop does not extend it.
    if (sending_ && !(grace_.valid() && !grace_.is_finished())) {
      grace_ = std::move(grace);
      return;
    }
  }
  grace.abort();
}

void InformerWindDown::attempt_begun() {
  MutexLock lock(mu_);
  if (!sending_) return;
  attempt_under_way_ = true;
  attempt_started_ = false;
}

bool InformerWindDown::attempt_starting() {
  MutexLock lock(mu_);
  // Decided under the lock a stop takes: a stop either sees this attempt started, and reports
  // its rows of unknown outcome, or comes first, and the attempt sends nothing.
  if (!sending_ || requested_) return false;
  attempt_started_ = true;
  return true;
}

void InformerWindDown::attempt_failed(const IngestError& error) {
  MutexLock lock(mu_);
  if (!sending_) return;
  attempt_under_way_ = false;
  attempt_started_ = false;
  if (may_have_been_carried_out(error)) may_have_run_ = true;
  last_failure_ = error;
}

bool InformerWindDown::requested() const {
  MutexLock lock(mu_);
  return requested_;
}

asio::awaitable<void> InformerWindDown::settled() const {
  {
    MutexLock lock(mu_);
    if (!sending_) co_return;
  }
  co_await wait_any(settled_.when_ready());
}

void InformerWindDown::set_task(AbortHandle task) {
  bool abort_now = false;
  {
    MutexLock lock(mu_);
    task_ = task;
    abort_now = requested_ && !sending_;
  }
  if (abort_now) task.abort();
}

bool InformerWindDown::begin_sending(std::span<const std::int64_t> ranges,
                                     std::string_view api_name, std::string_view url) {
  MutexLock lock(mu_);
  if (requested_) return false;
  sending_ = true;
  settling_ = false;
  ranges_.assign(ranges.begin(), ranges.end());
  api_name_ = api_name;
  url_ = url;
  attempt_under_way_ = false;
  attempt_started_ = false;
  may_have_run_ = false;
  last_failure_.reset();
  return true;
}

bool InformerWindDown::claim_settling() {
  MutexLock lock(mu_);
  if (!sending_) return false;
  settling_ = true;
  return true;
}

void InformerWindDown::end_sending() {
  std::vector<std::function<void()>> then;
  ScopedTask<void> grace;  // its end is not needed any more
  {
    MutexLock lock(mu_);
    if (!sending_) return;
    sending_ = false;
    settling_ = false;
    ranges_.clear();
    then.swap(then_);
    grace = std::move(grace_);
    if (requested_) settled_.kick();
  }
  grace.abort();
  for (auto& f : then) f();
}

InformerMetrics InformerMetrics::create(const MetricFactory& m) {
  return InformerMetrics{
      m.make_histogram("output_payload_rows", MetricScope::kTelemetry),
      m.make_histogram("output_payload_compressed_bytes", MetricScope::kTelemetry),
      m.make_histogram("output_payload_uncompressed_bytes", MetricScope::kTelemetry),
      m.make_histogram("payload_compression_ratio", MetricScope::kTelemetry),
      m.make_api("insert_rows", MetricScope::kTelemetry),
      m.make_histogram("output_file_rows", MetricScope::kTelemetry),
      m.make_histogram("output_file_compressed_bytes", MetricScope::kTelemetry),
      m.make_histogram("output_file_uncompressed_bytes", MetricScope::kTelemetry),
      m.make_histogram("file_compression_ratio", MetricScope::kTelemetry),
      m.make_api("insert_files", MetricScope::kTelemetry),
      m.make_histogram("output_buffer_delay_ms", MetricScope::kTelemetry),
      m.make_histogram("client_processing_delay_rows_ms", MetricScope::kTelemetry),
      m.make_histogram("client_processing_delay_files_ms", MetricScope::kTelemetry),
  };
}

NorvaneInformer::NorvaneInformer(std::shared_ptr<const InformerCore> core,
                                 BoundedReceiver<ProcessedBatch> receiver, RuntimeHandle runtime)
    : core_(std::move(core)), receiver_(std::move(receiver)), runtime_(std::move(runtime)) {}

Result<void> NorvaneInformer::start() {
  const auto& id = core_->channel_identifier;
  if (task_) {
    return std::unexpected(IngestError::non_fatal(fmt::format(
        "NorvaneInformer.start called multiple times, task_handle is already populated. "
        "channel={}",
        id)));
  }
  if (!receiver_) {
    return std::unexpected(IngestError::non_fatal(fmt::format(
        "NorvaneInformer.start called multiple times, self.receiver is already none. channel={}",
        id)));
  }
  auto receiver = std::move(*receiver_);
  receiver_.reset();
  task_ = runtime_.spawn([core = core_, receiver = std::move(receiver),
                          wind_down = wind_down_]() mutable -> asio::awaitable<void> {
    auto outcome = co_await norvane_informer::run(core, std::move(receiver), wind_down);
    if (outcome || wind_down->requested()) co_return;
    auto queued = core->channel_error_channel.try_send(outcome.error());
    if (!queued) {
      NV_LOG_WARN(kLogTarget,
                  "NorvaneInformer.start: channel_error_channel send failed, for {} "
                  "try_send_error={}, task error={}",
                  core->channel_identifier,
                  send_error_text(queued.error().kind),
                  outcome.error().fmt_debug());
    }
  });
  wind_down_->set_task(task_->abort_handle());
  return {};
}

bool NorvaneInformer::wind_down(std::function<void()> then, const IngestError& reason) {
  NV_LOG_INFO(kLogTarget,
              "NorvaneInformer.wind_down: ending the task once its insert in flight is settled. "
              "channel={}",
              core_->channel_identifier);
  if (wind_down_->request(std::move(then))) return true;
  // An insert is on the wire: its answer has the grace to come before it is abandoned.
  wind_down_->set_grace(
      ScopedTask<void>(runtime_.spawn(end_grace_after(core_, wind_down_, reason))));
  return false;
}

bool NorvaneInformer::stop_now(std::function<void()> then, const IngestError& reason) {
  const auto& id = core_->channel_identifier;
  NV_LOG_INFO(kLogTarget, "NorvaneInformer.stop_now: ending the task without waiting. channel={}",
              id);
  auto abandoned = wind_down_->abandon(std::move(then));
  if (!abandoned) return false;
  settle_abandoned(*core_, *wind_down_, *abandoned, reason, "NorvaneInformer.stop_now");
  return true;
}

asio::awaitable<void> NorvaneInformer::settled() const {
  return wind_down_->settled();
}

Result<void> NorvaneInformer::shutdown() {
  const auto& id = core_->channel_identifier;
  if (!task_) {
    const std::string text = fmt::format(
        "NorvaneInformer.shutdown: task has not been started, task_handle is none. channel={}", id);
    NV_LOG_INFO(kLogTarget, "{}", text);
    return std::unexpected(IngestError::fatal(text));
  }
  NV_LOG_INFO(kLogTarget, "NorvaneInformer.shutdown: shutting down the task. channel={}", id);
  if (task_->is_finished()) {
    NV_LOG_INFO(kLogTarget, "NorvaneInformer.shutdown: task already finished. channel={}", id);
  } else {
    NV_LOG_INFO(kLogTarget, "NorvaneInformer.shutdown: cancelling the task. channel={}", id);
    task_->abort();
  }
  return {};
}

namespace norvane_informer {

namespace {
void report_mark_failure(const std::optional<BoundedSender<IngestError>>& client_error_channel,
                         const IngestError& error, std::string_view label) {
  NV_LOG_ERROR(kLogTarget, "{}: mark_complete failed: {}", label, error.fmt_debug());
  if (client_error_channel) {
    if (auto queued = client_error_channel->try_send(error); !queued) {
      NV_LOG_ERROR(kLogTarget, "{}: client_error_channel also failed: {}", label,
                   send_error_text(queued.error().kind));
    }
  }
}
}  // namespace

void attach_completion_queue(InformerCore& core, std::shared_ptr<CallbackDispatcher> dispatcher) {
  if (!core.futures_callback) return;
  core.completions = std::make_shared<CompletionQueue>(
      core.futures_callback,
      [client_errors = core.client_error_channel](const IngestError& error) {
        report_mark_failure(client_errors, error, "NorvaneInformer.complete_futures");
      },
      std::move(dispatcher));
}

Result<void> complete_futures(const InformerCore& core, std::span<const std::int64_t> ranges,
                              const Result<void>& result, std::string_view label) {
  if (ranges.empty()) return {};
  if (core.completions) return core.completions->push(ranges, result);
  // A core built without a queue (the informer's own tests) calls back on the calling task.
  if (!core.futures_callback) return {};
  auto marked = core.futures_callback->mark_complete(ranges, result);
  if (marked) return {};
  report_mark_failure(core.client_error_channel, marked.error(), label);
  return marked;
}


namespace {

// Whether an attempt that an insert sent again may have been run by the service. Its outcome
// then stays open whatever the later attempts met: a refused connection or a 503 to the resend
// says nothing of the attempt before it.
// The same is told to the wind-down state, from whose view a stop that abandons the insert
// decides what the host is told of its rows.
struct EarlierAttempts {
  bool outcome_unknown = false;
  std::shared_ptr<InformerWindDown> wind_down;

  // The insert's hooks: on_backoff runs within the frame that holds this; on_start may run on
  // the transport's thread after the frame is gone (an aborted task), so it shares the
  // wind-down state instead.
  InsertHooks hooks() {
    InsertHooks h;
    h.on_backoff = [this](const IngestError& error) {
      if (may_have_been_carried_out(error)) outcome_unknown = true;
      if (wind_down) wind_down->attempt_failed(error);
    };
    if (wind_down) {
      h.wind_down = wind_down->signal();
      h.on_attempt = [w = wind_down.get()] { w->attempt_begun(); };
      h.on_start = [w = wind_down] { return w->attempt_starting(); };
    }
    return h;
  }
};

// What the host is told of a failed insert: its error, or, when the failure or an earlier
// attempt started to go out and no answer of the service settled it, that its outcome is
// unknown, however the call ended: a host that replays a plain failure must never double rows
// the service may hold.
IngestError settled_failure(const InformerCore& core, std::string_view api_name,
                            const IngestError& error, const EarlierAttempts& earlier) {
  if (!earlier.outcome_unknown && !may_have_been_carried_out(error)) return error;
  return IngestError{errors::RequestOutcomeUnknown{std::string(api_name), core.channel_identifier,
                                                   error.into_cause(), core.is_elastic}};
}

// Marks the insert in hand settled when the call leaves, however it leaves.
struct SendingScope {
  InformerWindDown* wind_down;
  ~SendingScope() {
    if (wind_down) wind_down->end_sending();
  }
};

IngestError wound_down_error() { return IngestError::non_fatal(std::string(kWoundDown)); }

// The next continuation token of a successful insert. An oversized one cannot go into the next
// insert's URL: the channel ends with an error naming it (its rows were committed all the same).
Result<std::string> next_token(const InformerCore& core, std::string_view api_name,
                               std::string token) {
  if (core.is_elastic) return std::string();
  if (token.size() > kMaxContinuationTokenBytes) {
    return std::unexpected(IngestError{errors::NvApiUnexpectedBehaviorError{
        std::string(api_name), 200, "",
        fmt::format("the next_continuation_token for channel {} is {} bytes long, above the "
                    "limit of {} bytes",
                    core.channel_identifier, token.size(), kMaxContinuationTokenBytes)}});
  }
  return token;
}

// A refused or failed insert: the batch's appends fail with what the host is told, and the
// informer ends with `message` caused by the same.
IngestError fail_insert(const InformerCore& core, std::string_view api_name,
                        std::span<const std::int64_t> ranges, std::string_view label,
                        const std::string& message, const IngestError& error,
                        const EarlierAttempts& earlier) {
  IngestError told = settled_failure(core, api_name, error, earlier);
  (void)complete_futures(core, ranges, std::unexpected(told), label);
  return IngestError::fatal(message, told.into_cause());
}

// An accepted insert: the batch's appends succeed, and the next insert goes on with the
// service's session and continuation token.
Result<InformerCursor> accept_insert(const InformerCore& core, std::string_view api_name,
                                     std::span<const std::int64_t> ranges, std::string_view label,
                                     const SessionMap& session_headers, std::string token) {
  if (auto done = complete_futures(core, ranges, Result<void>{}, label); !done) {
    return std::unexpected(std::move(done).error());
  }
  auto next_continuation = next_token(core, api_name, std::move(token));
  if (!next_continuation) return std::unexpected(std::move(next_continuation).error());
  InformerCursor next;
  next.session = session_header_value(session_headers);
  next.continuation_token = std::move(*next_continuation);
  return next;
}

}  // namespace

asio::awaitable<Result<InformerCursor>> call_norvane_for_insert_rows(
    std::shared_ptr<const InformerCore> core, InlineBatch batch, InformerCursor cursor,
    std::shared_ptr<InformerWindDown> wind_down) {
  const auto& id = core->channel_identifier;
  record_elapsed(*core, batch.handover_time, core->metrics.output_buffer_delay_ms,
                 "output_buffer_delay_histogram", "insert rows");
  const std::string end_offset_token = batch.rows.end_offset_token;
  std::optional<double> ratio;
  if (batch.compressed_size) {
    ratio = static_cast<double>(batch.rows.uncompressed_length) /
            static_cast<double>(*batch.compressed_size);
  }
  record_elapsed(*core, batch.rows.min_append_time, core->metrics.client_processing_delay_rows_ms,
                 "client_processing_duration_rows_ms", "insert rows");
  std::string url;
  std::string api_name;
  if (core->is_elastic) {
    url = insert_rows_elastic_url(*core->data_client, core->channel_name);
    api_name = "insert_rows_elastic";
  } else {
    url = insert_rows_url(*core->data_client, core->channel_name, batch.rows.start_offset_token,
                          batch.rows.end_offset_token, cursor.continuation_token);
    api_name = "insert_rows";
  }
  if (wind_down && !wind_down->begin_sending(batch.future_id_ranges, api_name, url)) {
    co_return std::unexpected(wound_down_error());
  }
  SendingScope sending{wind_down.get()};
  const std::string api = api_name;
  EarlierAttempts earlier{.wind_down = wind_down};
  auto reply = co_await core->data_client->insert_rows(std::move(url), cursor.session,
                                                       std::move(api_name), batch.rows,
                                                       core->metrics.insert_rows, earlier.hooks());
  // A stop that abandoned the insert has already told the host of its rows.
  if (wind_down && !wind_down->claim_settling()) co_return std::unexpected(wound_down_error());
  if (!reply) {
    const std::string m = fmt::format(
        "NorvaneInformer: InsertRows failed for {} row_count={}, uncompressed_bytes={}, "
        "compressed_bytes={}, compression_ratio={}, end_offset_token={}, continuation_token={}",
        id, batch.row_count, batch.rows.uncompressed_length, some_or_none(batch.compressed_size),
        some_or_none(ratio), end_offset_token, cursor.continuation_token);
    NV_LOG_WARN(kLogTarget, "{}. Error: {}", m, reply.error());
    co_return std::unexpected(
        fail_insert(*core, api, batch.future_id_ranges, kRowsLabel, m, reply.error(), earlier));
  }
  apply_service_signals(*core, reply->retry_statuses, reply->retry_error_codes);
  core->metrics.output_payload_rows.record(static_cast<double>(batch.row_count));
  core->metrics.output_payload_uncompressed_bytes.record(
      static_cast<double>(batch.rows.uncompressed_length));
  if (batch.compressed_size) {
    core->metrics.output_payload_compressed_bytes.record(
        static_cast<double>(*batch.compressed_size));
    core->metrics.payload_compression_ratio.record(*ratio);
  }
  co_return accept_insert(*core, api, batch.future_id_ranges, kRowsLabel, reply->session_headers,
                          std::move(reply->response.next_continuation_token));
}

asio::awaitable<Result<InformerCursor>> call_norvane_for_insert_files(
    std::shared_ptr<const InformerCore> core, FileBatch batch, InformerCursor cursor,
    std::shared_ptr<InformerWindDown> wind_down) {
  const auto& id = core->channel_identifier;
  record_elapsed(*core, batch.handover_time, core->metrics.output_buffer_delay_ms,
                 "output_buffer_delay_histogram", "insert files");
  auto fragment = co_await wait_for_upload(std::exchange(batch.upload, std::nullopt));
  if (!fragment) {
    const std::string m = fmt::format("NorvaneInformer: InsertFiles failed for {}", id);
    NV_LOG_WARN(kLogTarget, "{} error={}", m, fragment.error());
    // The batch's appends fail here, in queue order, rather than waiting for the channel's
    // invalidation to sweep them up.
    (void)complete_futures(*core, batch.future_id_ranges, std::unexpected(fragment.error()),
                           kFilesLabel);
    co_return std::unexpected(IngestError::fatal(m, fragment.error().into_cause()));
  }
  const std::uint64_t rows = fragment->fragment_row_count;
  const std::uint64_t compressed = fragment->fragment_length_bytes;
  const std::uint64_t uncompressed = fragment->fragment_length_uncompressed_bytes;
  const std::string end_offset_token = fragment->fragment_end_offset_token;
  const double ratio =
      compressed == 0 ? 0.0 : static_cast<double>(uncompressed) / static_cast<double>(compressed);
  record_elapsed(*core, batch.min_append_time, core->metrics.client_processing_delay_files_ms,
                 "client_processing_duration_files_ms", "insert files");
  std::string url;
  std::string api_name;
  if (core->is_elastic) {
    url = insert_file_fragments_elastic_url(*core->data_client, core->channel_name);
    api_name = "insert_file_fragments_elastic";
  } else {
    url = insert_file_fragments_url(*core->data_client, core->channel_name,
                                    cursor.continuation_token);
    api_name = "insert_file_fragments";
  }
  std::vector<FileFragmentInfo> fragments;
  fragments.push_back(std::move(*fragment));
  if (wind_down && !wind_down->begin_sending(batch.future_id_ranges, api_name, url)) {
    co_return std::unexpected(wound_down_error());
  }
  SendingScope sending{wind_down.get()};
  const std::string api = api_name;
  EarlierAttempts earlier{.wind_down = wind_down};
  auto reply = co_await core->data_client->insert_file_fragments(
      std::move(url), std::move(fragments), cursor.session, std::move(api_name),
      core->metrics.insert_files, earlier.hooks());
  if (wind_down && !wind_down->claim_settling()) co_return std::unexpected(wound_down_error());
  if (!reply) {
    const std::string m = fmt::format(
        "NorvaneInformer: InsertFiles failed for {} continuation_token={}, row_count={}, "
        "uncompressed_bytes={}, compressed_bytes={}, compression_ratio={}, end_offset_token={}",
        id, cursor.continuation_token, rows, uncompressed, compressed, ratio, end_offset_token);
    NV_LOG_INFO(kLogTarget, "{}, error={}", m, reply.error());
    co_return std::unexpected(
        fail_insert(*core, api, batch.future_id_ranges, kFilesLabel, m, reply.error(), earlier));
  }
  core->metrics.output_file_rows.record(static_cast<double>(rows));
  core->metrics.output_file_uncompressed_bytes.record(static_cast<double>(uncompressed));
  core->metrics.output_file_compressed_bytes.record(static_cast<double>(compressed));
  core->metrics.file_compression_ratio.record(ratio);
  co_return accept_insert(*core, api, batch.future_id_ranges, kFilesLabel, reply->session_headers,
                          std::move(reply->response.next_continuation_token));
}

asio::awaitable<Result<void>> run(std::shared_ptr<const InformerCore> core,
                                  BoundedReceiver<ProcessedBatch> receiver,
                                  std::shared_ptr<InformerWindDown> wind_down) {
  const auto& id = core->channel_identifier;
  InformerCursor cursor{core->continuation_token, std::nullopt};
  for (;;) {
    if (wind_down && wind_down->requested()) co_return Result<void>{};
    auto message = co_await receiver.recv_timeout(*core->clock, kWaitLogInterval);
    if (!message) {
      if (message.error() == RecvError::Timeout) {
        NV_LOG_INFO(kLogTarget, "NorvaneInformer.run: waiting to receive data from "
                    "data_processor for {}", id);
        continue;
      }
      co_return std::unexpected(IngestError{errors::InputChannelClosed{"NorvaneInformer", id}});
    }
    if (auto* flush = std::get_if<FlushRequests>(&*message)) {
      for (auto& sender : flush->senders) {
        if (!std::move(sender).send(std::monostate{})) {
          NV_LOG_INFO(kLogTarget, "NorvaneInformer: FlushRequestChannel closed for {}", id);
        }
      }
      continue;
    }
    Result<InformerCursor> next = std::unexpected(IngestError::fatal("unreachable"));
    if (auto* rows = std::get_if<InlineBatch>(&*message)) {
      next = co_await call_norvane_for_insert_rows(core, std::move(*rows), std::move(cursor),
                                                   wind_down);
    } else {
      next = co_await call_norvane_for_insert_files(core, std::move(std::get<FileBatch>(*message)),
                                                    std::move(cursor), wind_down);
    }
    if (wind_down && wind_down->requested()) co_return Result<void>{};
    if (!next) co_return std::unexpected(std::move(next).error());
    cursor = std::move(*next);
  }
}

}  // namespace norvane_informer
}  // namespace nv
