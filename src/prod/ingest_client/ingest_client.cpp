#include "prod/ingest_client/ingest_client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "prod/ingest_client/account_host.h"
#include "prod/ingest_client/client_file_sink.h"
#include "prod/metrics/metric_factory.h"
#include "prod/metrics/metric_labels.h"
#include "prod/metrics/nv_api_metrics.h"
#include "prod/metrics/telemetry_recorder.h"
#include "prod/nv_client/client_utils/retry_policy.h"
#include "prod/security/jwt.h"
#include "prod/security/kavo_token.h"
#include "prod/security/oauth.h"
#include "prod/security/pat.h"
#include "prod/security/scoped.h"
#include "prod/telemetry/telemetry_service.h"
#include "util/execution_env/execution_env.h"
#include "util/log/log.h"
#include "util/process_info/free_heap.h"
#include "util/process_info/process_info_provider.h"
#include "util/runtime/runtime.h"
#include "util/runtime/timeout.h"
#include "util/stream/stream.h"
#include "util/sync/mutex.h"
#include "util/text/case.h"

namespace nv {
namespace {

constexpr std::string_view kLogTarget = "core::prod::ingest_client";

bool is_elastic_name(std::string_view name) { return ascii_iequals(name, "elastic"); }

IngestError closed_client_error(const ClientIdentifier& id) {
  return IngestError{errors::ClosedClientError{id.to_string()}};
}

// The error of a host call's request that failed with `call_error`: that error, or once the
// client's close has begun (which ends the call), the closed error carrying what the call's
// attempts had reached at the service. A management call cut off by the close says that in its
// source (whether an attempt had gone out that the service may have carried out); a call that
// failed otherwise as the close came carries that failure.
IngestError call_failure(const ClientInner& inner, IngestError call_error) {
  if (!inner.stopped()) return call_error;
  // A held channel's close with drop, which the close stopped, says what its drop reached.
  const auto* held = call_error.get_if<errors::ClosedChannelError>();
  SharedCause reached = held && held->source_error
                            ? held->source_error
                            : what_the_call_reached(std::move(call_error));
  return IngestError{
      errors::ClosedClientError{inner.client_identifier().to_string(), std::move(reached)}};
}

// The error of an open that the service answered after the client's close had begun: the
// channel is not handed to the host (the close would close it at once), but the service holds it.
IngestError opened_as_client_closed(const ClientIdentifier& id) {
  return IngestError{errors::ClosedClientError{
      id.to_string(),
      make_cause("the open was answered after the client's close began: the service opened the "
                 "channel, and so took the name over from any channel another client held, but "
                 "the channel was not handed over")}};
}

// Runs `op` until it ends, or until the client's close begins, which ends it (nothing then):
// for the waits of a host call that send nothing themselves.
template <typename T>
asio::awaitable<std::optional<T>> unless_client_closed(std::shared_ptr<ClientInner> inner,
                                                       asio::awaitable<T> op) {
  auto ended = co_await with_timeout_or_stop(inner->clock(), std::nullopt,
                                             inner->stop().when_ready(), std::move(op));
  if (!ended) co_return std::nullopt;
  co_return std::move(*ended);
}

// Holds one channel name's open gate; leaving releases it and forgets the gate once unused.
class OpenGateLease {
 public:
  static asio::awaitable<OpenGateLease> acquire(std::shared_ptr<ClientInner> inner,
                                                std::string name) {
    std::shared_ptr<ClientInner::OpenGate> gate = inner->enter_open_gate(name);
    OpenGateLease lease(inner, name, gate);
    lease.guard_.emplace(co_await gate->mutex.lock());
    co_return lease;
  }
  OpenGateLease(OpenGateLease&& o) noexcept = default;
  ~OpenGateLease() {
    if (!gate_) return;
    guard_.reset();
    inner_->leave_open_gate(name_, *gate_);
  }

 private:
  OpenGateLease(std::shared_ptr<ClientInner> inner, std::string name,
                std::shared_ptr<ClientInner::OpenGate> gate)
      : inner_(std::move(inner)), name_(std::move(name)), gate_(std::move(gate)) {}
  std::shared_ptr<ClientInner> inner_;
  std::string name_;
  std::shared_ptr<ClientInner::OpenGate> gate_;
  std::optional<AsyncMutexGuard> guard_;
};

// The error receiver: waits for the first error on the client error queue and invalidates the
// client with it. It holds the client's state weakly: a client released without close() must
// not be kept alive (and running) by its own receiver.
asio::awaitable<void> run_error_receiver(std::weak_ptr<ClientInner> weak,
                                         BoundedReceiver<IngestError> receiver,
                                         std::shared_ptr<Clock> clock, std::string client_text) {
  for (;;) {
    auto next = co_await receiver.recv_timeout(*clock, IngestClient::kStillValidInterval);
    if (!next) {
      if (next.error() == RecvError::Closed) co_return;
      if (weak.expired()) co_return;
      NV_LOG_INFO(kLogTarget, "ClientErrorReceiver: client {} is still valid, no error received",
                  client_text);
      continue;
    }
    auto inner = weak.lock();
    if (!inner) co_return;
    // Closing the queue first: later senders fail at once instead of filling it.
    receiver.close();
    co_await ClientInner::invalidate(std::move(inner), std::move(*next), /*in_error_receiver=*/true);
    co_return;
  }
}

// Stops the pipe information manager's refresh task when creation fails after building it.
struct PipeInfoManagerStop {
  std::optional<PipeInfoManager>* manager;
  ~PipeInfoManagerStop() {
    if (manager && *manager) (void)(*manager)->shutdown();
  }
};

}  // namespace

// ---- ClientInner ----------------------------------------------------------------------------

namespace {

// The hand-backs of free memory made so far.
std::atomic<std::uint64_t> g_idle_memory_releases{0};

// Runs on a worker once the last client and the last HTTP engine are gone, after the work queued
// by then (the stopped tasks of the client and its channels unwinding). Skipped when another
// client or engine came meanwhile.
asio::awaitable<void> release_idle_memory() {
  if (live_heap_owners() != 0) co_return;
  // Metrics of clients that never reported (telemetry off) would otherwise stay until the next
  // client's registrations sweep them.
  if (auto recorder = global_telemetry_recorder()) (void)recorder->forget_unreported();
  const std::size_t buffers = release_idle_compression_memory();
  const bool trimmed = return_free_heap_to_os();
  g_idle_memory_releases.fetch_add(1);
  NV_LOG_DEBUG(kLogTarget,
               "The last client is gone: freed {} idle compression buffers{}", buffers,
               trimmed ? " and returned the free heap to the system" : "");
}

void hand_back_idle_memory(const RuntimeHandle& runtime) {
  (void)runtime.spawn(release_idle_memory());
}

// The runtime a new client's hand-back runs on, once the hand-back is installed.
std::optional<RuntimeHandle> hand_back_runtime() {
  set_heap_hand_back(&hand_back_idle_memory);
  auto rt = runtime();
  if (!rt) return std::nullopt;
  return std::move(*rt);
}

// The hand-backs of open clients after their channels closed.
std::atomic<std::uint64_t> g_hand_backs_after_closes{0};

// Frees what the closed channels left idle: the compression contexts and buffers kept for reuse
// (a streaming channel makes new ones), the telemetry entries of released metrics that no
// report will read, the connections of the client's idle HTTP engines (a burst of channels
// left up to 128, each with tens of KB of TLS state among the freed blocks), and the allocator's
// free pages (one trim for the engines' and the client's requests). The released metrics a
// report will read are folded into their final figures, a few bytes each, until that report.
// malloc_trim takes each arena's lock in turn, so it waits for a quiet spell rather than running
// at each close.
void hand_back_after_closes(const ClientIdentifier& id, const std::weak_ptr<HttpClient>& http,
                            const RuntimeHandle& runtime) {
  std::size_t forgotten = 0;
  std::size_t folded = 0;
  if (auto recorder = global_telemetry_recorder()) {
    forgotten = recorder->forget_unreported();
    folded = recorder->pack_released();
  }
  const std::size_t buffers = release_idle_compression_memory();
  if (auto client = http.lock()) client->release_idle_connections();
  request_heap_trim(runtime);
  g_hand_backs_after_closes.fetch_add(1);
  NV_LOG_DEBUG(kLogTarget,
               "Channels of client {} closed: freed {} idle compression buffers, {} released "
               "metrics forgotten and {} folded",
               id, buffers, forgotten, folded);
}

// The closes the hand-back task has not yet handed back memory for.
struct PendingHandBack {
  bool pending = false;
  std::chrono::steady_clock::time_point first_close;  // the first close of the run
};

// One round of the hand-back task: a close (a kick) starts or restarts the quiet period, whose
// end hands the memory back, but closes that keep coming defer it no further than
// kHandBackLongestDelay after the first close of their run; with nothing pending the task
// sleeps until the next close.
asio::awaitable<std::optional<std::chrono::nanoseconds>> hand_back_round(
    std::shared_ptr<PendingHandBack> state, ClientIdentifier id, std::weak_ptr<HttpClient> http,
    RuntimeHandle runtime, std::shared_ptr<Clock> clock, PeriodicTask::Wake wake) {
  constexpr std::chrono::nanoseconds kIdle = std::chrono::hours(24);
  if (wake == PeriodicTask::Wake::Kick) {
    const auto now = clock->now();
    if (!state->pending) {
      state->pending = true;
      state->first_close = now;
    }
    const auto latest = state->first_close + ClientInner::kHandBackLongestDelay;
    if (now < latest) {
      co_return std::min<std::chrono::nanoseconds>(ClientInner::kHandBackQuietPeriod,
                                                   latest - now);
    }
  } else if (!state->pending) {
    co_return kIdle;
  }
  state->pending = false;
  hand_back_after_closes(id, http, runtime);
  co_return kIdle;
}

}  // namespace

std::uint64_t idle_memory_releases() { return g_idle_memory_releases.load(); }

std::uint64_t memory_hand_backs_after_closes() { return g_hand_backs_after_closes.load(); }

ClientInner::ClientInner(ClientIdentifier id, Config cfg, std::shared_ptr<Clock> clk,
                         WatchReceiver<NvPipeInfoResult> pipe_info,
                         BoundedSender<IngestError> error_channel, ClientParts parts)
    : live_(hand_back_runtime()),
      client_identifier_(std::move(id)),
      config_(std::move(cfg)),
      clock_(std::move(clk)),
      pipe_info_manager_(std::move(parts.pipe_info_manager)),
      channel_cache_(std::move(parts.channel_cache)),
      channel_status_cache_(std::move(parts.channel_status_cache)),
      mgmt_client_(std::move(parts.mgmt_client)),
      scoped_auth_manager_(std::move(parts.scoped_auth_manager)),
      data_client_(std::move(parts.data_client)),
      file_upload_(std::move(parts.file_upload)),
      pipe_info_receiver_(std::move(pipe_info)),
      memory_throttle_(std::move(parts.memory_throttle)),
      client_error_channel_(std::move(error_channel)),
      telemetry_service_(std::move(parts.telemetry_service)),
      client_metrics_(std::move(parts.client_metrics)),
      callback_dispatcher_(std::move(parts.callback_dispatcher)) {}

ClientInner::~ClientInner() {
  if (const AbortHandle* h = error_handler_.get()) h->abort();
  if (channel_status_cache_) channel_status_cache_.reset();  // its release aborts its task
  if (pipe_info_manager_) (void)pipe_info_manager_->shutdown();
  if (scoped_auth_manager_) (void)scoped_auth_manager_->shutdown();
  telemetry_service_.reset();  // its release aborts its task
  if (file_upload_.stop) file_upload_.stop();
  // The cached channels hold no reference to the cache; dropping the entries releases the
  // channels nobody else holds.
  if (channel_cache_) channel_cache_->clear();
}

void ClientInner::set_error_handler(AbortHandle handler) {
  (void)error_handler_.set(std::move(handler));
}

void ClientInner::start_memory_hand_back(const RuntimeHandle& runtime,
                                         std::weak_ptr<HttpClient> http) {
  PeriodicTask::Options options;
  options.kick = channel_closed_;
  memory_hand_back_ = PeriodicTask::start(
      runtime, clock_, std::chrono::hours(24),
      [state = std::make_shared<PendingHandBack>(), id = client_identifier_,
       http = std::move(http), runtime, clock = clock_](PeriodicTask::Wake wake) {
        return hand_back_round(state, id, http, runtime, clock, wake);
      },
      std::move(options));
}

Result<void> ClientInner::check_valid() const {
  if (stopped()) return std::unexpected(closed_client_error(client_identifier_));
  if (is_valid_.load()) return {};
  if (const IngestError* e = invalidation_error_.get()) return std::unexpected(*e);
  return std::unexpected(IngestError::fatal("No error message found for invalidate client=" +
                                            client_identifier_.to_string()));
}

void ClientInner::end_close(std::optional<Result<void>> outcome) {
  // An abandoned close lets another run; one that ended keeps the claim for good.
  if (!outcome) close_running_.store(false);
  close_ended_.send(std::move(outcome));
}

std::shared_ptr<ClientInner::OpenGate> ClientInner::enter_open_gate(const std::string& name) {
  MutexLock lock(open_gates_mutex_);
  auto& slot = open_gates_[name];
  if (!slot) slot = std::make_shared<OpenGate>();
  ++slot->users;
  return slot;
}

void ClientInner::leave_open_gate(const std::string& name, OpenGate& gate) {
  MutexLock lock(open_gates_mutex_);
  if (--gate.users == 0) open_gates_.erase(name);
}

void ClientInner::report_error_event(const IngestError& error) const {
  if (telemetry_service_) telemetry_service_->report_error_event(error, std::nullopt);
}

asio::awaitable<void> ClientInner::invalidate(std::shared_ptr<ClientInner> self, IngestError error,
                                              bool in_error_receiver) {
  NV_LOG_WARN(kLogTarget, "Invalidating client {} with error {}", self->client_identifier_,
              error.fmt_debug());
  IngestError cause = error;
  IngestError invalid{errors::InvalidClientError{self->client_identifier_.to_string(),
                                                 std::move(error).into_cause()}};
  self->invalidation_error_.set(invalid);
  self->report_error_event(invalid);
  self->is_valid_.store(false);
  (void)self->channel_cache_->invalidate_all_channels(invalid);
  co_await clean_resources(self, std::move(cause), in_error_receiver);
}

asio::awaitable<void> ClientInner::clean_resources(
    std::shared_ptr<ClientInner> self, std::optional<IngestError> error, bool in_error_receiver,
    std::optional<std::chrono::nanoseconds> telemetry_limit) {
  const ClientIdentifier& id = self->client_identifier_;
  if (self->telemetry_service_) {
    co_await self->telemetry_service_->flush_and_shutdown(telemetry_limit);
  }
  if (auto r = self->scoped_auth_manager_->shutdown(); !r) {
    NV_LOG_WARN(kLogTarget,
                "IngestClient.clean_resources: scoped_auth_manager shutdown failed for client={}: {}",
                id, r.error());
  }
  if (self->pipe_info_manager_) (void)self->pipe_info_manager_->shutdown();
  (void)co_await self->channel_status_cache_->shutdown(std::move(error));
  if (const AbortHandle* handler = self->error_handler_.get()) {
    if (handler->is_finished()) {
      NV_LOG_INFO(kLogTarget,
                  "IngestClient.clean_resources: error_handler task already finished. client={}",
                  id);
    } else if (!in_error_receiver) {
      // Never from inside the receiver: aborting the task this clean-up runs on would cut the
      // clean-up short at its next await. The receiver ends by itself right after.
      handler->abort();
    }
  } else {
    NV_LOG_INFO(kLogTarget, "Error receiver task has already been shutdown when invalidating client {}",
                id);
  }
  // The upload watcher belongs to the client too: nothing may keep refreshing stage clients for
  // a client that is closed or invalid.
  if (self->file_upload_.stop) self->file_upload_.stop();
  // Once the last client goes, the process-wide hand-back takes over.
  (void)self->memory_hand_back_.stop();
}

// ---- IngestClient: slot ---------------------------------------------------------------------

IngestClient::IngestClient(ClientIdentifier identifier, bool is_table_mode,
                           std::shared_ptr<ClientInner> inner)
    : identifier_(std::move(identifier)), is_table_mode_(is_table_mode), slot_(std::move(inner)) {}

Result<std::shared_ptr<ClientInner>> IngestClient::get_client_inner() const {
  ReaderLock lock(slot_mutex_);
  if (!slot_) return std::unexpected(closed_client_error(identifier_));
  return slot_;
}

Result<std::shared_ptr<ClientInner>> IngestClient::take_client_inner() {
  WriterLock lock(slot_mutex_);
  if (!slot_) return std::unexpected(closed_client_error(identifier_));
  return std::exchange(slot_, nullptr);
}

Result<void> IngestClient::initiate_flush() const {
  auto inner = get_client_inner();
  if (!inner) return std::unexpected(std::move(inner).error());
  auto& st = **inner;
  if (auto v = st.check_valid(); !v) {
    st.client_metrics().initiate_flush_error_count.increment(1);
    return v;
  }
  auto r = st.channel_cache()->initiate_flush_all();
  if (!r) {
    st.report_error_event(r.error());
    st.client_metrics().initiate_flush_error_count.increment(1);
    return r;
  }
  st.client_metrics().initiate_flush_count.increment(1);
  return {};
}

// ---- Open -----------------------------------------------------------------------------------

asio::awaitable<Result<OpenedChannel>> open_channel_attempt(std::shared_ptr<ClientInner> inner,
                                                            std::string channel_name,
                                                            std::optional<std::string> offset_token,
                                                            SharedFuturesCallback callback,
                                                            bool is_elastic) {
  NV_LOG_INFO(kLogTarget,
              "Open channel from {} for channel_name = {}, offset_token = {}, is_elastic = {}",
              inner->client_identifier(), channel_name, offset_token.value_or(""), is_elastic);
  if (is_elastic && offset_token) {
    co_return std::unexpected(IngestError{errors::InvalidArgument{
        "offset_token", "offset_token must not be provided for elastic channels", nullptr}});
  }
  if (!is_elastic && is_elastic_name(channel_name)) {
    co_return std::unexpected(IngestError{errors::ElasticChannelReservedName{channel_name}});
  }
  if (channel_name.size() > kMaxChannelNameBytes) {
    co_return std::unexpected(IngestError{errors::InvalidArgument{
        "channel_name",
        fmt::format("The channel name is {} bytes long, above the limit of {} bytes",
                    channel_name.size(), kMaxChannelNameBytes),
        nullptr}});
  }
  if (auto v = inner->check_valid(); !v) co_return std::unexpected(std::move(v).error());
  const ClientIdentifier& cid = inner->client_identifier();
  ChannelIdentifier id{cid.db_name, cid.schema_name, cid.pipe_name, cid.client_name, channel_name};

  // One open of a name at a time: a second open at the service would take the channel from the
  // first, whose next insert would then fail. The second waits and then meets the cache. The
  // client's close ends the wait, and the open that was waited for may have ended with it.
  auto leased = co_await unless_client_closed(inner, OpenGateLease::acquire(inner, channel_name));
  if (!leased) co_return std::unexpected(closed_client_error(cid));
  OpenGateLease lease = *std::move(leased);
  if (auto v = inner->check_valid(); !v) co_return std::unexpected(std::move(v).error());

  NvOpenChannelResult opened;
  if (auto cached = inner->channel_cache()->get_channel(channel_name)) {
    if (!is_elastic) {
      co_return std::unexpected(IngestError{errors::ChannelAlreadyExists{channel_name}});
    }
    auto status = co_await unless_client_closed(inner, cached->get_channel_status());
    if (!status) co_return std::unexpected(closed_client_error(cid));
    if (!*status) co_return std::unexpected(std::move(*status).error());
    const ChannelStatus& s = **status;
    opened.channel_status = NvChannelStatus{s.database_name, s.schema_name, s.pipe_name,
                                            s.channel_name, s.status_code,
                                            s.last_committed_offset_token, s.created_on_ms,
                                            s.rows_inserted, s.rows_parsed, s.rows_error_count,
                                            s.last_error_offset_upper_bound, s.last_error_message,
                                            s.last_error_timestamp_ms,
                                            s.norvane_avg_processing_latency_ms};
    co_return OpenedChannel{std::move(cached), std::move(opened)};
  }
  // The client's close stops both requests: the attempt on the wire is taken off and no other
  // goes out, so that a closed client's open never takes the name over from another client's
  // channel after the close returned.
  if (is_elastic) {
    auto status = co_await inner->mgmt_client()->get_channel_status(
        channel_name, inner->client_metrics().get_channel_status_batch_api_metrics, inner->stop());
    if (!status) co_return std::unexpected(call_failure(*inner, std::move(status).error()));
    opened.channel_status = std::move(*status);
  } else {
    auto reply = co_await inner->mgmt_client()->open_channel(
        channel_name, offset_token, inner->client_metrics().open_channel_api_metrics,
        inner->stop());
    if (!reply) {
      NV_LOG_WARN(kLogTarget, "Failed to open channel {}, err={}", id.text(), reply.error());
      co_return std::unexpected(call_failure(*inner, std::move(reply).error()));
    }
    if (inner->stopped()) co_return std::unexpected(opened_as_client_closed(cid));
    opened = std::move(reply->response);
  }

  ChannelClientParts parts;
  parts.config = inner->config();
  NvPipeInfoResult pipe_info = inner->pipe_info();
  if (auto ms = pipe_info.parameter_overrides.max_append_request_buffer_duration_ms) {
    parts.config.max_append_request_buffer_duration_ms = std::chrono::milliseconds(*ms);
  }
  parts.data_client = inner->data_client();
  parts.management_client = inner->mgmt_client();
  parts.created_on_ms = opened.channel_status.created_on_ms;
  parts.file_sink = inner->file_sink();
  parts.memory_throttle = inner->memory_throttle();
  parts.client_error_sender = inner->client_error_channel();
  // The channel holds the caches weakly: a cached channel must not keep its own cache alive.
  std::weak_ptr<ChannelCache> weak_cache = inner->channel_cache();
  parts.remove_from_cache = [weak_cache, closed = inner->channel_closed_kick()](
                                const Channel& channel) -> Result<bool> {
    closed.kick();
    auto cache = weak_cache.lock();
    return cache ? cache->remove_channel(channel) : true;
  };
  std::weak_ptr<ChannelStatusCache> weak_status = inner->channel_status_cache();
  std::string client_text = cid.to_string();
  parts.get_channel_statuses = [weak_status, client_text](std::vector<std::string> names)
      -> asio::awaitable<Result<std::map<std::string, ChannelStatus>>> {
    auto cache = weak_status.lock();
    if (!cache) {
      co_return std::unexpected(IngestError{errors::ClosedClientError{client_text}});
    }
    co_return co_await cache->get_channel_statuses(std::move(names));
  };
  if (inner->telemetry_service()) {
    std::weak_ptr<TelemetryService> weak_tel = inner->telemetry_service();
    parts.report_error_event = [weak_tel](const IngestError& e, std::optional<std::string> channel) {
      if (auto t = weak_tel.lock()) t->report_error_event(e, channel);
    };
  }
  parts.clock = inner->clock();
  parts.callbacks = inner->callback_dispatcher();
  auto channel = Channel::create(id, opened.next_continuation_token, std::move(parts),
                                 std::move(callback), is_elastic);
  if (!channel) co_return std::unexpected(std::move(channel).error());
  if (auto ins = inner->channel_cache()->insert_channel(channel_name, *channel); !ins) {
    NV_LOG_WARN(kLogTarget, "Failed to add channel {} to cache after creation, err={}", id.text(),
                ins.error());
    (void)(*channel)->invalidate_channel(ins.error());
    bool lost_race = ins.error().is<errors::ChannelAlreadyExists>() ||
                     ins.error().is<errors::ClosedClientError>();
    if (is_elastic && lost_race) {
      co_return std::unexpected(IngestError{errors::ElasticChannelAlreadyCached{channel_name}});
    }
    // The cache closed as the client's close began after the service had answered the open.
    if (ins.error().is<errors::ClosedClientError>()) {
      co_return std::unexpected(opened_as_client_closed(cid));
    }
    co_return std::unexpected(std::move(ins).error());
  }
  // The open's answer is the channel's status from now on: a host asks for it right after the
  // open to learn where to resume, and a pass whose request went out before the open may hold
  // an answer without the channel (it did not exist yet, or was dropped).
  inner->channel_status_cache()->seed_opened_status(
      channel_name, ChannelStatus::from_nv(opened.channel_status, inner->clock()->wall_now()));
  co_return OpenedChannel{std::move(*channel), std::move(opened)};
}

namespace {

asio::awaitable<Result<OpenedChannel>> run_open_channel(std::shared_ptr<ClientInner> inner,
                                                        std::string channel_name,
                                                        std::optional<std::string> offset_token,
                                                        SharedFuturesCallback callback,
                                                        bool is_elastic) {
  const int budget = is_elastic ? IngestClient::kElasticOpenAttempts : 1;
  std::optional<IngestError> error;
  for (int attempt = 1; attempt <= budget; ++attempt) {
    auto r = co_await open_channel_attempt(inner, channel_name, offset_token, callback, is_elastic);
    if (r) co_return r;
    if (is_elastic && r.error().is<errors::ElasticChannelAlreadyCached>()) {
      NV_LOG_INFO(kLogTarget,
                  "Elastic channel {} was concurrently created, retrying to pick up cached instance",
                  channel_name);
      error = IngestError{errors::ElasticChannelAlreadyCached{channel_name}};
      continue;
    }
    error = std::move(r).error();
    break;
  }
  inner->client_metrics().open_channel_error_count.increment(1);
  inner->report_error_event(*error);
  co_return std::unexpected(std::move(*error));
}

}  // namespace

asio::awaitable<Result<OpenedChannel>> IngestClient::open_channel(
    std::string channel_name, std::optional<std::string> offset_token,
    SharedFuturesCallback callback, bool is_elastic) const {
  auto inner = get_client_inner();
  if (!inner) {
    return [](IngestError e) -> asio::awaitable<Result<OpenedChannel>> {
      co_return std::unexpected(std::move(e));
    }(std::move(inner).error());
  }
  return run_open_channel(std::move(*inner), std::move(channel_name), std::move(offset_token),
                          std::move(callback), is_elastic);
}

// ---- Status ---------------------------------------------------------------------------------

namespace {

std::string debug_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
          } else {
            out += c;
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

asio::awaitable<Result<ChannelStatusMap>> client_statuses(std::shared_ptr<ClientInner> inner,
                                                          std::vector<std::string> names) {
  NV_LOG_INFO(kLogTarget, "Get channel status from {}, channel_names = {}",
              inner->client_identifier(), debug_names(names));
  if (names.empty()) {
    co_return std::unexpected(IngestError{errors::InvalidRequest{
        "empty_channel_names", "empty channel names for the get_channel_status call"}});
  }
  if (names.size() > IngestClient::kMaxStatusNames) {
    co_return std::unexpected(IngestError{errors::InvalidRequest{
        "ERR_GET_CHANNEL_STATUS_TOO_MANY_CHANNELS",
        "Number of channels exceeded get_channel_status limit"}});
  }
  if (auto v = inner->check_valid(); !v) co_return std::unexpected(std::move(v).error());
  // The wait for the status cache's next pass, whose request the cache retries for as long as
  // the management back-off allows, ends with the client's close.
  auto waited = co_await unless_client_closed(
      inner, inner->channel_status_cache()->get_channel_statuses(names));
  if (!waited) co_return std::unexpected(closed_client_error(inner->client_identifier()));
  auto map = *std::move(waited);
  if (!map) co_return map;
  for (const auto& name : names) {
    if (!map->contains(name)) map->emplace(name, missing_channel_status(name, *inner->clock()));
  }
  co_return map;
}

asio::awaitable<Result<ChannelStatusMap>> run_get_channel_statuses(
    std::shared_ptr<ClientInner> inner, std::vector<std::string> names) {
  auto r = co_await client_statuses(inner, std::move(names));
  if (!r) inner->client_metrics().get_channel_status_error_count.increment(1);
  co_return r;
}

template <typename T>
asio::awaitable<Result<T>> ready_error(IngestError e) {
  co_return std::unexpected(std::move(e));
}

}  // namespace

asio::awaitable<Result<ChannelStatusMap>> IngestClient::get_channel_statuses(
    std::vector<std::string> channel_names) const {
  auto inner = get_client_inner();
  if (!inner) return ready_error<ChannelStatusMap>(std::move(inner).error());
  return run_get_channel_statuses(std::move(*inner), std::move(channel_names));
}

// ---- Flush wait -----------------------------------------------------------------------------

namespace {

asio::awaitable<Result<void>> run_wait_for_flush(std::shared_ptr<ClientInner> inner,
                                                 std::optional<std::chrono::nanoseconds> timeout) {
  Result<void> r = inner->check_valid();
  if (r) r = co_await inner->channel_cache()->wait_for_flush(timeout);
  if (!r) {
    inner->report_error_event(r.error());
    inner->client_metrics().wait_for_flush_error_count.increment(1);
    co_return r;
  }
  inner->client_metrics().wait_for_flush_count.increment(1);
  co_return r;
}

}  // namespace

asio::awaitable<Result<void>> IngestClient::wait_for_flush(
    std::optional<std::chrono::nanoseconds> timeout) const {
  auto inner = get_client_inner();
  if (!inner) return ready_error<void>(std::move(inner).error());
  return run_wait_for_flush(std::move(*inner), timeout);
}

// ---- Drop -----------------------------------------------------------------------------------

namespace {

asio::awaitable<Result<void>> drop_steps(std::shared_ptr<ClientInner> inner, std::string name) {
  if (is_elastic_name(name)) {
    co_return std::unexpected(IngestError{errors::CannotDropElasticChannel{name}});
  }
  if (auto v = inner->check_valid(); !v) co_return v;
  const ClientIdentifier& cid = inner->client_identifier();
  ChannelIdentifier id{cid.db_name, cid.schema_name, cid.pipe_name, cid.client_name, name};
  if (auto channel = inner->channel_cache()->get_channel(name)) {
    if (auto live = channel->get_channel_inner(); !live) {
      co_return std::unexpected(std::move(live).error());
    }
    auto closed = co_await channel->close({.drop = true});
    // Ended by the client's close, it says what its drop reached as a drop by name does.
    if (!closed) co_return std::unexpected(call_failure(*inner, std::move(closed).error()));
    // The close empties the channel's slot itself; finding it empty here is the expected end of
    // a successful drop, not a closed-channel failure.
    (void)channel->take_channel_inner();
    co_return Result<void>{};
  }
  // A drop by name alone: the client's close stops it (its attempt on the wire is taken off and
  // no other goes out), so that it never drops a channel another client opened after the close.
  auto dropped = co_await inner->mgmt_client()->drop_channel(
      name, inner->client_metrics().drop_channel_api_metrics, std::nullopt,
      std::make_shared<ChannelDrops>(std::nullopt, inner->stop()));
  if (!dropped) {
    NV_LOG_WARN(kLogTarget, "Failed to drop channel {}, err={}", id.text(), dropped.error());
    co_return std::unexpected(call_failure(*inner, std::move(dropped).error()));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> run_drop_channel(std::shared_ptr<ClientInner> inner,
                                               std::string name) {
  auto r = co_await drop_steps(inner, std::move(name));
  if (!r) {
    inner->report_error_event(r.error());
    inner->client_metrics().drop_channel_error_count.increment(1);
  }
  co_return r;
}

}  // namespace

asio::awaitable<Result<void>> IngestClient::drop_channel(std::string channel_name) const {
  auto inner = get_client_inner();
  if (!inner) return ready_error<void>(std::move(inner).error());
  return run_drop_channel(std::move(*inner), std::move(channel_name));
}

// ---- Close ----------------------------------------------------------------------------------

namespace {

// What a close without flush does to what another close of the client still waits for: every
// channel stops at once (its pipeline, and the drop and flush wait of a close running on it),
// and the last telemetry report gets ClientInner::kTelemetryWaitWithoutFlush.
asio::awaitable<void> stop_what_a_close_waits_for(std::shared_ptr<ClientInner> inner) {
  for (const auto& channel : inner->channel_cache()->get_all_channels()) {
    (void)channel->stop_with_client();
  }
  if (inner->telemetry_service()) {
    co_await inner->telemetry_service()->flush_and_shutdown(
        ClientInner::kTelemetryWaitWithoutFlush);
  }
}

// Takes the close over from the close running on the client: true once this one is the close
// that runs (the other was abandoned). Until then it returns that close's outcome when it ends.
// Without flush it first stops what that close waits for, as it would stop it itself; with a
// timeout it does so once the timeout has run out. That close then ends within about a second.
asio::awaitable<std::optional<Result<void>>> after_running_close(
    std::shared_ptr<ClientInner> inner, ClientCloseOptions options) {
  const std::shared_ptr<Clock>& clock = inner->clock();
  auto ends = inner->close_ends();  // before the claim, so that no end is missed
  const auto began = clock->now();
  bool stopped = false;
  for (;;) {
    if (auto outcome = ends.get()) co_return outcome;
    if (inner->claim_close()) co_return std::nullopt;
    std::optional<std::chrono::nanoseconds> left;
    if (options.timeout) left = time_left(*clock, began, *options.timeout);
    if (!stopped && (!options.wait_for_flush || left == std::chrono::nanoseconds::zero())) {
      NV_LOG_INFO(kLogTarget,
                  "Client {} is being closed by another call; stopping what that close waits "
                  "for",
                  inner->client_identifier());
      co_await stop_what_a_close_waits_for(inner);
      stopped = true;
      continue;
    }
    if (left && !stopped) {
      (void)co_await ends.changed_timeout(clock, *left);
    } else {
      (void)co_await ends.changed();
    }
  }
}

asio::awaitable<Result<void>> run_close(std::shared_ptr<IngestClient> self,
                                        ClientCloseOptions options) {
  auto got = self->get_client_inner();
  if (!got) co_return Result<void>{};
  std::shared_ptr<ClientInner> inner = std::move(*got);
  NV_LOG_INFO(kLogTarget, "Closing client {} with wait_for_flush={}, timeout={}",
              inner->client_identifier(), options.wait_for_flush,
              optional_timeout_text(options.timeout));
  inner->mark_closed();
  // Two closes at once: the later one returns as the first does.
  if (!inner->claim_close()) {
    if (auto outcome = co_await after_running_close(inner, options)) co_return *outcome;
  }
  // Tells the closes waiting for this one how it ended, also when its host abandoned it.
  struct CloseEnd {
    std::shared_ptr<ClientInner> inner;
    std::optional<Result<void>> outcome;
    ~CloseEnd() { inner->end_close(std::move(outcome)); }
  } end{inner, std::nullopt};

  // However the channels' closes end, nothing of the client goes on once this close returns: the
  // channels whose close failed were stopped (close_for_all), and the clean-up stops the rest.
  auto closed = co_await inner->channel_cache()->close_for_all(options);
  if (!closed) {
    NV_LOG_WARN(kLogTarget, "Failed to close all channels for client {}: {}",
                inner->client_identifier(), closed.error().fmt_debug());
  }
  // A close that did not wait for the flush, or whose channels failed (its time ran out, say),
  // gives the last telemetry report no more than half a second.
  const bool short_report = !options.wait_for_flush || !closed;
  co_await ClientInner::clean_resources(
      inner, closed_client_error(inner->client_identifier()), /*in_error_receiver=*/false,
      short_report
          ? std::optional<std::chrono::nanoseconds>(ClientInner::kTelemetryWaitWithoutFlush)
          : std::nullopt);
  Result<void> outcome = closed;
  if (auto taken = self->take_client_inner(); !taken && outcome) {
    outcome = std::unexpected(std::move(taken).error());
  }
  end.outcome = outcome;
  co_return outcome;
}

}  // namespace

asio::awaitable<Result<void>> IngestClient::close(ClientCloseOptions options) {
  return run_close(shared_from_this(), std::move(options));
}

// ---- Creation -------------------------------------------------------------------------------

namespace {

using Created = std::pair<std::shared_ptr<IngestClient>, BinaryInputFormat>;

// At most one warning per this time about the failing requests of a creation.
constexpr std::chrono::seconds kCreationWarnEvery{10};

// Whether a service call failed because the service's certificate failed verification.
const HttpError* certificate_failure(const IngestError& error) {
  const HttpError* http = attempt_transport_error(error);
  return http && http->kind() == HttpErrorKind::Certificate ? http : nullptr;
}

// The account host lookup's policy: another policy's answers, except that a certificate that
// fails verification ends the lookup at once. It is the client's first request to the service,
// and every later attempt would meet the same certificate for the whole back-off (two hours by
// default) while the host waits for its client.
class CertificateEndsLookup final : public RetryPolicyDecorator {
 public:
  explicit CertificateEndsLookup(SharedRetryPolicy inner)
      : RetryPolicyDecorator(std::move(inner)) {}
  bool is_non_retryable(const IngestError& error) const override {
    return certificate_failure(error) != nullptr || inner().is_non_retryable(error);
  }
};

// The lookup's error as the host sees it: a certificate that failed verification is named as
// such, not as a failure that could be retried.
IngestError lookup_error(IngestError error) {
  if (!certificate_failure(error)) return error;
  auto& sent = *error.get_if<errors::HttpRetryableClientError>();
  return IngestError{errors::HttpClientNonRetryableError{
      "ServerCertificateVerificationFailed", std::move(sent.api_name), std::move(sent.url),
      std::move(sent.source_error)}};
}

asio::awaitable<Result<SharedAuthManager>> base_auth_manager(const ClientIdentifier& id,
                                                             const Config& config,
                                                             SharedHttpClient http,
                                                             BoundedSender<IngestError> errors_tx,
                                                             std::shared_ptr<Clock> clock) {
  switch (config.authorization_type) {
    case AuthorizationType::JWT: {
      auto m = JWTManager::create(id, config, clock);
      if (!m) co_return std::unexpected(std::move(m).error());
      co_return SharedAuthManager(std::move(*m));
    }
    case AuthorizationType::PAT: {
      auto m = PATManager::create(id, config);
      if (!m) co_return std::unexpected(std::move(m).error());
      co_return SharedAuthManager(std::move(*m));
    }
    case AuthorizationType::KAVO: {
      auto m = KavoTokenManager::create(id, config, errors_tx, clock);
      if (!m) co_return std::unexpected(std::move(m).error());
      co_return SharedAuthManager(std::move(*m));
    }
    case AuthorizationType::OAuth: {
      if (auto url = checked_oauth_token_url(config); !url) {
        co_return std::unexpected(std::move(url).error());
      }
      auto m = co_await OAuthManager::create(config, id, http, errors_tx, clock);
      if (!m) co_return std::unexpected(std::move(m).error());
      co_return SharedAuthManager(std::move(*m));
    }
  }
  co_return std::unexpected(IngestError::fatal("unknown authorization type"));
}

// Stops a started token manager when creation fails before the live state owns it.
struct StopAuth {
  SharedAuthManager m;
  bool armed = true;
  ~StopAuth() {
    if (armed && m) (void)m->shutdown();
  }
};

// Stops the upload watcher when creation fails before the live state owns it.
struct StopUpload {
  FileUploadParts* parts;
  bool armed = true;
  ~StopUpload() {
    if (armed && parts->stop) parts->stop();
  }
};

// The telemetry service of a new client (null when reporting is off). It authenticates with
// the configured manager, not the scoped one.
Result<std::shared_ptr<TelemetryService>> start_telemetry(
    const ClientIdentifier& id, const Config& config, std::shared_ptr<const ManagementClient> mgmt,
    SharedAuthManager base_auth, WatchReceiver<ProcessInfo> process_info, bool is_table_mode,
    std::shared_ptr<Clock> clock) {
  if (!config.enable_telemetry_reporting) {
    NV_LOG_INFO(kLogTarget, "Telemetry reporting is disabled for {}", id);
    return std::shared_ptr<TelemetryService>();
  }
  return TelemetryService::start(std::move(mgmt), std::move(base_auth), config, id,
                                 std::move(process_info), is_table_mode, std::move(clock));
}

// The memory throttle of a new client. The process-wide sampler is read through its lock-free
// cell (every append checks it); a test's own sampler through its channel.
std::shared_ptr<const MemoryThrottle> client_memory_throttle(
    const Config& config, const IngestClientOptions& options,
    const WatchReceiver<ProcessInfo>& process_info) {
  auto sample = options.process_info ? nullptr : process_info_sample();
  return std::make_shared<const MemoryThrottle>(
      sample ? MemoryThrottle::from_config(std::move(sample), config)
             : MemoryThrottle::from_config(process_info, config));
}

// Builds the client's parts in dependency order. Every part that runs a task is stopped again
// when a later step fails; once the live state holds them, releasing it stops them.
asio::awaitable<Result<Created>> create_steps(ClientIdentifier id, Config config,
                                              bool is_table_mode, IngestClientOptions options,
                                              sigset_t host_mask) {
  auto clock = or_system_clock(options.clock);
  auto rt = runtime();
  if (!rt) co_return std::unexpected(std::move(rt).error());

  // The threads that call the hosts of the client's channels back, first: a client whose hosts
  // could never hear of their requests is refused before it asks the service anything, rather
  // than failing committed rows later. They run host code, with the mask of the host thread that
  // asked for the client, not this worker's.
  std::shared_ptr<CallbackDispatcher> callbacks;
  if (options.callback_threads > 0) {
    auto started = CallbackDispatcher::start(options.callback_threads, host_mask,
                                             options.start_callback_thread);
    if (!started) co_return std::unexpected(std::move(started).error());
    callbacks = std::move(*started);
  }

  // One HTTP client for every request of this client.
  HttpClientOptions http_options = options.http;
  http_options.owner = id.to_string();  // names the client in its reconnect gates' lines
  auto http = HttpClient::create(*rt, std::move(http_options));
  if (!http) co_return std::unexpected(std::move(http).error());

  // The client error queue: background parts report the error that invalidates the client.
  auto queue = bounded_channel<IngestError>(4);
  if (!queue) co_return std::unexpected(std::move(queue).error());
  auto [errors_tx, errors_rx] = std::move(*queue);

  // The configured authentication, with the management back-off for its requests.
  ExponentialBackoff mgmt_policy = ExponentialBackoff::from_settings(config.mgmt_retry());
  auto base = co_await base_auth_manager(id, config, *http, errors_tx, clock);
  if (!base) co_return std::unexpected(std::move(base).error());
  // A failed creation must not leave the configured manager's refresh worker running.
  StopAuth stop_base{*base};
  ExponentialBackoff data_policy = ExponentialBackoff::from_settings(config.data_retry());

  // The account host, looked up with the configured manager and rewritten. This is the first
  // request to the service, which an unreachable one fails for as long as the management
  // back-off allows (two hours by default): each failure is logged at warn, at a bounded rate.
  // A service whose certificate fails verification ends it at once.
  auto lookup_policy =
      std::make_shared<const CertificateEndsLookup>(std::make_shared<const WarningRetryPolicy>(
          std::make_shared<const ExponentialBackoff>(mgmt_policy),
          fmt::format("IngestClient.new: account host lookup for {}", id), clock,
          kCreationWarnEvery));
  auto looked_up = co_await get_subdomain_name(config, *http, *base, std::move(lookup_policy),
                                               errors_tx, user_agent(config.application), clock);
  if (!looked_up) {
    IngestError error = lookup_error(std::move(looked_up).error());
    NV_LOG_WARN(kLogTarget, "Failed to get subdomain name for {}, err={}", id, error);
    co_return std::unexpected(std::move(error));
  }
  std::string host = rewrite_account_host(*looked_up);
  NV_LOG_INFO(kLogTarget, "Retrieved account subdomain hostname: {}", host);

  // The scoped token manager, for every authorization type. The exchange goes to the account
  // host found above, like every later request of the client, not to the configured one.
  Config scoped_config = config;
  scoped_config.host = host;
  auto scoped = co_await ScopedTokenManager::create(
      id, scoped_config, *base, host, *http, mgmt_policy,
      NvApiMetrics::create("get_scoped_token", MetricLabels::for_client(id).with_telemetry()),
      errors_tx, config.auth_refresh_buffer_duration_seconds, clock);
  if (!scoped) co_return std::unexpected(std::move(scoped).error());
  SharedAuthManager scoped_auth = *scoped;
  StopAuth stop_scoped{scoped_auth};

  // The management and data service clients, both authenticated with the scoped manager.
  auto mgmt = ManagementClient::create(config, id, host, *http, scoped_auth, mgmt_policy, errors_tx,
                                       clock);
  auto data = DataClient::create(config, id, host, *http, scoped_auth, data_policy, errors_tx, clock);

  // The process memory samples: the test's own, or the process-wide provider's.
  std::optional<WatchReceiver<ProcessInfo>> process_info =
      options.process_info ? options.process_info : process_info_receiver();
  if (!process_info) {
    co_return std::unexpected(
        IngestError::fatal("process_info_provider is none after initialization"));
  }

  // Telemetry.
  auto telemetry = start_telemetry(id, config, mgmt, *base, *process_info, is_table_mode, clock);
  if (!telemetry) co_return std::unexpected(std::move(telemetry).error());

  // The pipe information and its refresh.
  std::optional<PipeInfoManager> pipe_info_manager;
  PipeInfoManagerStop stop_pipe_info{&pipe_info_manager};
  {
    auto m = co_await PipeInfoManager::create(id, mgmt, errors_tx,
                                              config.pipe_info_refresh_buffer_duration_seconds);
    if (!m) co_return std::unexpected(std::move(m).error());
    pipe_info_manager.emplace(std::move(*m));
  }

  // The object store upload of file-mode batches.
  FileUploadParts upload;
  StopUpload stop_upload{&upload};
  {
    FileUploadFactory factory =
        options.file_upload ? options.file_upload : FileUploadFactory(create_client_file_upload);
    auto parts = co_await factory(id, config, pipe_info_manager->pipe_info_receiver(),
                                  pipe_info_manager->pipe_refresh_kicker());
    if (!parts) co_return std::unexpected(std::move(parts).error());
    upload = std::move(*parts);
  }

  // The status cache and the channel cache (their release stops their tasks).
  auto client_metrics = ClientMetrics::create(id);
  auto status_cache = ChannelStatusCache::create(
      mgmt, id, config, errors_tx, client_metrics.get_channel_status_batch_api_metrics, clock);
  if (!status_cache) co_return std::unexpected(std::move(status_cache).error());
  auto channel_cache = ChannelCache::create(id, clock);
  if (!channel_cache) co_return std::unexpected(std::move(channel_cache).error());

  // The live state, which from here owns every task: releasing it stops them.
  auto pipe_info = pipe_info_manager->pipe_info_receiver();
  auto inner = std::make_shared<ClientInner>(
      id, config, clock, std::move(pipe_info), errors_tx,
      ClientParts{.pipe_info_manager = std::move(pipe_info_manager),
                  .channel_cache = std::move(*channel_cache),
                  .channel_status_cache = std::move(*status_cache),
                  .mgmt_client = mgmt,
                  .scoped_auth_manager = scoped_auth,
                  .data_client = data,
                  .file_upload = std::move(upload),
                  .memory_throttle = client_memory_throttle(config, options, *process_info),
                  .telemetry_service = std::move(*telemetry),
                  .client_metrics = std::move(client_metrics),
                  .callback_dispatcher = std::move(callbacks)});
  // Moved from: the stop guards must find nothing left to stop.
  pipe_info_manager.reset();
  upload = {};
  stop_base.armed = false;
  stop_scoped.armed = false;
  BinaryInputFormat format = inner->pipe_info().parameter_overrides.binary_input_format;

  inner->start_memory_hand_back(*rt, *http);
  // The error receiver, which invalidates the client on the first error of the queue.
  auto receiver = rt->spawn(run_error_receiver(inner, std::move(errors_rx), clock, id.to_string()));
  inner->set_error_handler(receiver.abort_handle());

  // The handle.
  co_return Created{std::make_shared<IngestClient>(id, is_table_mode, std::move(inner)), format};
}

asio::awaitable<Result<Created>> run_create(ClientIdentifier id, ConfigProperties properties,
                                            bool is_table_mode, IngestClientOptions options,
                                            sigset_t host_mask) {
  auto config = Config::from_json(properties);
  if (!config) co_return std::unexpected(std::move(config).error());
  auto labels = MetricLabels::for_client(id);
  Counter created = create_counter("client_create_count", labels);
  Counter failed = create_counter("client_create_error_count", labels.with_telemetry());
  auto r =
      co_await create_steps(id, std::move(*config), is_table_mode, std::move(options), host_mask);
  (r ? created : failed).increment(1);
  co_return r;
}

}  // namespace

asio::awaitable<Result<Created>> IngestClient::create(ClientIdentifier identity,
                                                      ConfigProperties properties,
                                                      bool is_table_mode,
                                                      IngestClientOptions options) {
  // Read here, on the caller's thread, before the creation runs on a worker.
  return run_create(std::move(identity), std::move(properties), is_table_mode, std::move(options),
                    host_signal_mask());
}

}  // namespace nv
