#include "prod/nv_client/pipe_info_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "prod/nv_client/client_utils/retry_policy.h"
#include "prod/nv_client/nv_mgmt_client.h"
#include "prod/nv_client/records/request_bodies.h"
#include "util/log/log.h"
#include "util/runtime/periodic_task.h"
#include "util/runtime/runtime.h"
#include "util/time/since_epoch.h"

namespace nv {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "core::prod::nv_client::pipe_info_manager";
constexpr std::string_view kMgmtLogTarget = "core::prod::nv_client::nv_mgmt_client";

bool present(const std::optional<SecretString>& v) {
  return v.has_value();
}

// Everything the refresh task owns; touched only on the task (its rounds and kick checks run
// there one at a time).
struct RefreshTask {
  ClientIdentifier client_identifier;
  std::shared_ptr<const ManagementClient> management;
  WatchSender<NvPipeInfoResult> pipe_info_sender;
  WatchReceiver<PipeRefreshKick> pipe_refresh_kicker_rx;
  BoundedSender<IngestError> error_channel;
  NvApiMetrics metrics;
  nanoseconds refresh_buffer;
  BinaryInputFormat initial_binary_format;
  Kick wake;  // the task's wake flag
  // The kick_time of the newest kick stored when the last fetch began: every kick up to it is
  // answered by that fetch's record.
  steady_clock::time_point kicks_answered_until;
  // Set by the kick check that ended a wait: the kick taken, or none when every kicker is gone.
  std::optional<PipeRefreshKick> kick;
  // The earliest start of the refresh that the taken kick asks for.
  steady_clock::time_point kick_not_before{};

  // Whether the newest kick ends a wait that began at `wait_began`: a kick that the last fetch
  // does not answer, or the end of every kicker. A kick made while that fetch was under way is
  // not answered by it: the service may have answered before the refusal that made the kick,
  // with the very credentials refused. A kick made within the minimum interval of the wait's
  // start is not dropped but served once that interval has passed: an upload refused just
  // after a refresh waits for new credentials, and nothing else would fetch them before the
  // credentials expire.
  bool accept_kick(steady_clock::time_point wait_began) {
    // Read before the kick: a kicker's last kick comes before its end, so the end seen here
    // means that kick is seen below too.
    const bool kickers_gone = pipe_refresh_kicker_rx.is_closed();
    if (pipe_refresh_kicker_rx.has_changed()) {
      auto newest = pipe_refresh_kicker_rx.get_and_mark_seen();
      if (newest.kick_time > kicks_answered_until) {
        kick = std::move(newest);
        kick_not_before = wait_began + PipeInfoManager::kMinPipeInfoRefreshInterval;
        // The kick channel closed after this kick: the next wait ends at once to report it.
        if (pipe_refresh_kicker_rx.is_closed()) wake.kick();
        return true;
      }
    }
    if (!kickers_gone) return false;
    kick.reset();
    return true;
  }

  // The client's error receiver invalidates the client; a full queue costs the error, never a
  // stall of this task.
  void report(const IngestError& error) {
    if (auto sent = error_channel.try_send(error.clone()); !sent) {
      NV_LOG_WARN(kLogTarget,
                  "PipeInfoManager.start_periodic_refresh: error_channel send failed, "
                  "try_send_error={}, task error={}",
                  send_error_text(sent.error().kind),
                  error.fmt_debug());
    }
  }
};

// One refresh: fetch, check the binary format, plan the next refresh, publish. A record that
// fails any step is never published.
asio::awaitable<Result<nanoseconds>> refresh_pipe_info(std::shared_ptr<RefreshTask> t) {
  // Taken before the fetch begins: only the kicks stored by then are answered by its record.
  const auto answering =
      std::max(t->kicks_answered_until, t->pipe_refresh_kicker_rx.get_and_mark_seen().kick_time);
  auto info = co_await fetch_pipe_info(t->management, t->metrics);
  if (!info) co_return std::unexpected(std::move(info).error());
  info->kicks_answered_until = answering;
  t->kicks_answered_until = answering;

  const auto refreshed = info->parameter_overrides.binary_input_format;
  if (refreshed != t->initial_binary_format) {
    co_return std::unexpected(IngestError{errors::BinaryInputFormatChanged{
        t->client_identifier.to_string(), std::string(name(t->initial_binary_format)),
        std::string(name(refreshed))}});
  }

  auto next =
      PipeInfoManager::next_refresh_duration(*info, t->refresh_buffer, *t->management->clock());
  if (!next) co_return std::unexpected(std::move(next).error());

  if (t->pipe_info_sender.receiver_count() == 0) {
    co_return std::unexpected(IngestError::fatal(
        "PipeInfoManager: Failed to send pipe info to sender, pipe_info_sender channel has been "
        "closed",
        make_cause("channel closed")));
  }
  t->pipe_info_sender.send(std::move(*info));
  co_return *next;
}

// One round of the periodic refresh: the wait until the next one, or nothing once the task
// ends with a reported error.
asio::awaitable<std::optional<nanoseconds>> refresh_round(std::shared_ptr<RefreshTask> t,
                                                          PeriodicTask::Wake wake) {
  if (wake == PeriodicTask::Wake::Kick) {
    if (!t->kick) {
      NV_LOG_WARN(kLogTarget,
                  "PipeInfoManager: pipe_refresh_kicker_rx channel has been closed for {}",
                  t->client_identifier);
      t->report(IngestError{errors::InputChannelClosed{"PipeInfoManager", "pipe_refresh_kicker"}});
      co_return std::nullopt;
    }
    // Refreshes stay at least the minimum interval apart: an early kick waits out the rest.
    auto clock = t->management->clock();
    if (const auto now = clock->now(); now < t->kick_not_before) {
      co_await clock->sleep(t->kick_not_before - now);
    }
    NV_LOG_INFO(
        kLogTarget,
        "PipeInfoManager: received a kick to refresh pipe info for {} from {} with reason {}",
        t->client_identifier, t->kick->source, t->kick->reason);
  }
  auto next = co_await refresh_pipe_info(t);
  if (!next) {
    NV_LOG_ERROR(kLogTarget, "PipeInfoManager: Failed to refresh pipe info: {}",
                 next.error().message());
    t->report(next.error());
    co_return std::nullopt;
  }
  co_return *next;
}

Result<TaskHandle<void>> start_periodic_refresh(std::shared_ptr<RefreshTask> task,
                                                nanoseconds first_interval, Kick wake) {
  auto rt = runtime();
  if (!rt) return std::unexpected(std::move(rt).error());
  PeriodicTask::Options options;
  options.kick = std::move(wake);
  options.max_step = PipeInfoManager::kMaxWaitStep;
  options.accept_kick = [task](steady_clock::time_point began) { return task->accept_kick(began); };
  options.on_step = [client = task->client_identifier](nanoseconds step, nanoseconds wait) {
    NV_LOG_INFO(kLogTarget,
                "PipeInfoManager: current waited_duration={}, next_refresh_interval={} for {}",
                format_duration_short(step), format_duration_short(wait), client);
  };
  auto clock = task->management->clock();
  // Detached from the start: the manager stops it with shutdown(), and once the manager and
  // every kicker are gone the task reports the closed kick channel and ends by itself.
  return PeriodicTask::start(
             *rt, std::move(clock), first_interval,
             [task](PeriodicTask::Wake wake) { return refresh_round(task, wake); },
             std::move(options))
      .detach();
}

}  // namespace

// The kick channel's sending end and the wake flag of the refresh task. The last kicker gone
// closes the channel and then wakes the task, which finds it closed.
struct PipeRefreshKicker::Shared {
  Shared(WatchSender<PipeRefreshKick> s, Kick k) : sender(std::move(s)), wake(std::move(k)) {}
  ~Shared() {
    { auto closing = std::move(sender); }
    wake.kick();
  }
  WatchSender<PipeRefreshKick> sender;
  Kick wake;
};

bool PipeRefreshKicker::send(PipeRefreshKick kick) const {
  if (is_closed()) return false;
  // The stored kick_time only grows: a fetch answers every kick up to the one it finds stored,
  // so a kick sent late by a task that made it early must not hide a newer one.
  shared_->sender.send_modify([&kick](PipeRefreshKick& stored) {
    if (kick.kick_time >= stored.kick_time) stored = std::move(kick);
  });
  shared_->wake.kick();
  return true;
}

bool PipeRefreshKicker::is_closed() const {
  return !shared_ || shared_->sender.receiver_count() == 0;
}

Result<void> validate_stage_location(const NvStageLocationInfo& stage) {
  const auto& type = stage.location_type;
  const auto& c = stage.creds;
  auto refuse = [&](std::string_view text) {
    return std::unexpected(IngestError::fatal(
        fmt::format("{} This indicates a server-side configuration issue. Location type: {}, "
                    "Location: {}",
                    text, type, stage.location)));
  };
  if (type == "S3") {
    if (!present(c.AWS_KEY_ID) || !present(c.AWS_SECRET_KEY) || !present(c.AWS_TOKEN)) {
      return refuse(
          "Server provided AWS stage location but missing required AWS credentials (AWS_KEY_ID, "
          "AWS_SECRET_KEY, AWS_TOKEN).");
    }
    return {};
  }
  if (type == "GCS") {
    if (!present(c.GCS_SERVICE_ACCOUNT_KEY_BASE64) && !present(c.GCS_ACCESS_TOKEN)) {
      return refuse(
          "Server provided GCS stage location but missing required GCS credentials "
          "(GCS_SERVICE_ACCOUNT_KEY_BASE64 or GCS_ACCESS_TOKEN).");
    }
    return {};
  }
  if (type == "AZURE") {
    if (!present(c.AZURE_SAS_TOKEN)) {
      return refuse(
          "Server provided Azure stage location but missing AZURE_SAS_TOKEN in credentials.");
    }
    if (!present(stage.storage_account)) {
      return refuse("Server provided Azure stage location but missing storage_account field.");
    }
    if (!present(stage.storage_endpoint)) {
      return refuse("Server provided Azure stage location but missing endPoint field.");
    }
    return {};
  }
  return std::unexpected(IngestError::fatal(
      fmt::format("Server provided unsupported location_type: '{}'. Supported types are 'S3', "
                  "'AZURE', and 'GCS'. Location: {}",
                  type, stage.location)));
}

Result<nanoseconds> PipeInfoManager::next_refresh_duration(const NvPipeInfoResult& info,
                                                           nanoseconds refresh_buffer,
                                                           const Clock& clock) {
  const std::uint64_t expiry = info.stage_location.expiry_time_ms;
  auto now = now_since_epoch_ms(clock);
  if (!now) return std::unexpected(std::move(now).error());
  if (expiry < *now) {
    return std::unexpected(IngestError::fatal(
        fmt::format("Invalid expiration time from server side: {} - {} < 0", expiry, *now)));
  }
  // Capped in milliseconds first: the distance to a far-future expiry does not fit nanoseconds.
  const std::uint64_t required_ms = std::min<std::uint64_t>(
      expiry - *now, std::chrono::milliseconds(kMaxRequiredRefresh).count());
  const nanoseconds required = std::chrono::milliseconds(required_ms);
  nanoseconds next = refresh_buffer >= required ? nanoseconds::zero() : required - refresh_buffer;
  if (next <= kMinPipeInfoRefreshInterval) next = kMinPipeInfoRefreshInterval;
  NV_LOG_INFO(kLogTarget,
              "PipeInfoManager: pipe info expires at {}, required refresh duration={}, next "
              "refresh_duration={}",
              expiry, format_duration_short(required), format_duration_short(next));
  return next;
}

asio::awaitable<Result<NvPipeInfoResult>> fetch_pipe_info(
    std::shared_ptr<const ManagementClient> management, NvApiMetrics metrics) {
  NV_LOG_INFO(kMgmtLogTarget, "Fetch pipe info for {}", management->client_identifier());
  // A named body: g++ 12 miscompiles an aggregate temporary built inside a co_await expression.
  const NvPipeInfoRequest body{true, std::string(kPipeEncryptionVersion)};
  auto reply = co_await management->get_pipe_info(body, metrics);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  NvPipeInfoResult info = std::move(reply->response);
  if (auto valid = validate_stage_location(info.stage_location); !valid) {
    co_return std::unexpected(std::move(valid).error());
  }
  co_return info;
}

asio::awaitable<Result<PipeInfoManager>> PipeInfoManager::create(
    ClientIdentifier client_identifier, std::shared_ptr<const ManagementClient> management,
    BoundedSender<IngestError> error_channel, nanoseconds refresh_buffer) {
  NvApiMetrics metrics = NvApiMetrics::create(
      "get_pipe_info", MetricLabels::for_client(client_identifier).with_telemetry());
  const Clock& clock = *management->clock();
  PipeRefreshKick initial_kick{"PipeInfoManager", "initial pipe info", clock.now()};

  auto info = co_await fetch_pipe_info(management, metrics);
  if (!info) {
    NV_LOG_WARN(kLogTarget, "Failed to get pipe info for {}, err={}", client_identifier,
                info.error().message());
    co_return std::unexpected(std::move(info).error());
  }
  auto first_interval = next_refresh_duration(*info, refresh_buffer, clock);
  if (!first_interval) co_return std::unexpected(std::move(first_interval).error());

  // The initial kick is answered by the creation fetch, which began after it was made.
  const auto answered = initial_kick.kick_time;
  info->kicks_answered_until = answered;
  auto [kick_tx, kick_rx] = watch_channel(std::move(initial_kick));
  const BinaryInputFormat initial_format = info->parameter_overrides.binary_input_format;
  auto [info_tx, info_rx] = watch_channel(std::move(*info));

  Kick wake;
  auto task = start_periodic_refresh(
      std::make_shared<RefreshTask>(RefreshTask{client_identifier, std::move(management),
                                                std::move(info_tx), std::move(kick_rx),
                                                std::move(error_channel), std::move(metrics),
                                                refresh_buffer, initial_format, wake, answered,
                                                {}}),
      *first_interval, wake);
  if (!task) co_return std::unexpected(std::move(task).error());

  co_return PipeInfoManager(
      std::move(client_identifier), std::move(info_rx),
      PipeRefreshKicker(
          std::make_shared<PipeRefreshKicker::Shared>(std::move(kick_tx), std::move(wake))),
      std::move(*task));
}

bool PipeInfoManager::shutdown() const {
  if (refresh_task_.is_finished()) {
    NV_LOG_INFO(kLogTarget, "PipeInfoManager.shutdown: runtime task already finished. client={}",
                client_identifier_);
    return true;
  }
  NV_LOG_INFO(kLogTarget, "PipeInfoManager.shutdown: shutting down runtime task. client={}",
              client_identifier_);
  return refresh_task_.abort();
}

}  // namespace nv
