#include "prod/security/token_refresh_worker.h"

#include <fmt/format.h>

#include "prod/nv_client/client_utils/retry_policy.h"
#include "prod/security/log.h"
#include "util/runtime/runtime.h"

namespace nv {
namespace {

using security::kWorkerTarget;
using std::chrono::nanoseconds;

RefreshKick initial_kick() {
  return RefreshKick{"TokenRefreshWorker", "initial token fetch", "initial_token"};
}

struct TaskContext {
  std::string name;
  std::string client;  // the client identifier's display text
  std::shared_ptr<TokenRefreshWorker::KickState> kicks;
  BoundedReceiver<char> doorbell;
  std::weak_ptr<TokenRefresher> refresher;
  ClientErrorSender error_channel;
  std::shared_ptr<Clock> clock;
  nanoseconds buffer;
};

// Waits until the next refresh is due. Gives nothing when it is (timer or matching kick), or
// the error that ends the task.
asio::awaitable<std::optional<IngestError>> wait_for_refresh(TaskContext& ctx,
                                                             const std::string& current,
                                                             nanoseconds interval) {
  const auto start = ctx.clock->now();
  for (;;) {
    const nanoseconds elapsed = ctx.clock->now() - start;
    if (elapsed >= interval) co_return std::nullopt;
    const nanoseconds step = std::min<nanoseconds>(interval - elapsed, kMaxRefreshWaitStep);
    const auto step_end = ctx.clock->now() + step;
    for (;;) {
      {
        std::lock_guard lock(ctx.kicks->mutex);
        const auto& k = ctx.kicks->kick;
        // A kick counts only when it names the token in use and no refresh has served it yet.
        if (ctx.kicks->kick_seq > ctx.kicks->consumed_seq && k.stale_token == current) {
          NV_LOG_INFO(kWorkerTarget,
                      "{}: received a kick to refresh token for {} from {} with reason {}",
                      ctx.name, ctx.client, k.source, k.reason);
          co_return std::nullopt;
        }
      }
      const nanoseconds left = step_end - ctx.clock->now();
      auto rung = co_await ctx.doorbell.recv_timeout(*ctx.clock, std::max(left, nanoseconds(0)));
      if (rung) continue;  // a kick arrived: look at it
      if (rung.error() == RecvError::Timeout) break;
      NV_LOG_WARN(kWorkerTarget, "{}: auth_refresh_kicker_receiver channel closed for {}", ctx.name,
                  ctx.client);
      co_return IngestError{errors::InputChannelClosed{ctx.name, "auth_refresh_kicker"}};
    }
    NV_LOG_INFO(kWorkerTarget, "{}: waited_duration={}, next_refresh_interval={} for {}", ctx.name,
                format_duration_short(step), format_duration_short(interval), ctx.client);
  }
}

// The refresh loop; ends only with the error that stops it (none when the owner is gone).
asio::awaitable<std::optional<IngestError>> run(TaskContext& ctx, std::string current,
                                                nanoseconds lifetime) {
  for (;;) {
    nanoseconds interval = lifetime > ctx.buffer ? lifetime - ctx.buffer : nanoseconds(0);
    if (interval <= kMinRefreshInterval) interval = kMinRefreshInterval;
    if (auto stop = co_await wait_for_refresh(ctx, current, interval)) co_return stop;

    auto refresher = ctx.refresher.lock();
    if (!refresher) {
      NV_LOG_INFO(kWorkerTarget, "{}: token owner is gone, refresh task ends for {}", ctx.name,
                  ctx.client);
      co_return std::nullopt;
    }
    auto refreshed = co_await refresher->refresh();
    refresher.reset();
    if (!refreshed) {
      NV_LOG_ERROR(kWorkerTarget, "{}: failed to refresh token for {}: {}.", ctx.name, ctx.client,
                   refreshed.error().fmt_display());
      co_return std::move(refreshed).error();
    }
    {
      // Every kick sent until now named a token this refresh replaced, or the same token when
      // the source handed it out again; serving them again would refresh in a tight loop.
      std::lock_guard lock(ctx.kicks->mutex);
      ctx.kicks->consumed_seq = ctx.kicks->kick_seq;
    }
    current = std::move(refreshed->token);
    lifetime = refreshed->expires_in;
    NV_LOG_INFO(kWorkerTarget, "{}: token refreshed. Expires in {}s for {}.", ctx.name,
                std::chrono::duration_cast<std::chrono::seconds>(lifetime).count(), ctx.client);
  }
}

asio::awaitable<void> refresh_task(TaskContext ctx, std::string current, nanoseconds lifetime) {
  auto error = co_await run(ctx, std::move(current), lifetime);
  if (!error) co_return;
  if (auto sent = ctx.error_channel.try_send(*error); !sent) {
    NV_LOG_WARN(kWorkerTarget,
                "{}.start: error_channel send failed, try_send_error={}, task error={}", ctx.name,
                sent.error().kind == SendErrorKind::Full ? "Full(..)" : "Closed(..)",
                error->fmt_debug());
  }
}

}  // namespace

TokenRefreshWorker::TokenRefreshWorker(std::string_view name, ClientIdentifier client_identifier,
                                       ClientErrorSender error_channel,
                                       std::shared_ptr<Clock> clock)
    : name_(name),
      client_identifier_(std::move(client_identifier)),
      error_channel_(std::move(error_channel)),
      clock_(std::move(clock)),
      kicks_(std::make_shared<KickState>()) {
  kicks_->kick = initial_kick();
  // Capacity 1: a ring while one is pending adds nothing, the task looks at the held kick.
  if (auto bell = bounded_channel<char>(1)) {
    doorbell_.emplace(std::move(bell->first));
    doorbell_receiver_.emplace(std::move(bell->second));
  }
}

TokenRefreshWorker::~TokenRefreshWorker() {
  std::lock_guard lock(task_mutex_);
  refresh_task_.abort();
}

Result<void> TokenRefreshWorker::start(std::string current_token, nanoseconds expires_in,
                                       std::weak_ptr<TokenRefresher> refresher,
                                       nanoseconds auth_refresh_buffer) {
  auto rt = runtime();
  if (!rt) return std::unexpected(std::move(rt).error());
  std::lock_guard lock(task_mutex_);
  if (refresh_task_.valid() || !doorbell_receiver_) {
    return std::unexpected(IngestError::fatal(fmt::format(
        "{}.start: refresh task was already started. client={}", name_, client_identifier_)));
  }
  TaskContext ctx{name_,
                  client_identifier_.to_string(),
                  kicks_,
                  std::move(*doorbell_receiver_),
                  std::move(refresher),
                  error_channel_,
                  clock_,
                  auth_refresh_buffer};
  doorbell_receiver_.reset();
  refresh_task_ = rt->spawn(refresh_task(std::move(ctx), std::move(current_token), expires_in));
  return {};
}

asio::awaitable<Result<std::string>> TokenRefreshWorker::refresh_and_wait(
    RefreshKick kick, TokenRefresher& refresher) {
  std::string stale = kick.stale_token;
  std::uint64_t my_seq = 0;
  {
    // A kick goes out only for a refusal of the token the refresher holds now; any other
    // caller gets that token (or the refresher's error) at once. The check and the send
    // share the lock, so a caller whose request was in flight across a refresh cannot
    // replace a kick for the current token that the task has not seen yet: the held kick
    // then always names the task's token, except while a refresh runs, whose end serves
    // every kick sent before it.
    std::lock_guard lock(kicks_->mutex);
    auto held = refresher.cached_token();
    if (!held || *held != stale) co_return held;
    kicks_->kick = std::move(kick);
    my_seq = ++kicks_->kick_seq;
  }
  // Full: a ring is pending already. Closed: the task has ended; the caller still waits on
  // the cached token below.
  if (doorbell_) (void)doorbell_->try_send('k');

  const auto start = clock_->now();
  for (;;) {
    if (clock_->now() - start >= kRefreshAndWaitDeadline) {
      co_return std::unexpected(IngestError::fatal(
          fmt::format("{}: failed to get new token within {} for {}", name_,
                      format_duration_short(kRefreshAndWaitDeadline), client_identifier_)));
    }
    auto token = refresher.cached_token();
    if (!token || *token != stale) co_return token;
    {
      // A refresh that finished after this kick was sent brought the refused token again:
      // waiting longer would only hold the request until the deadline.
      std::lock_guard lock(kicks_->mutex);
      if (kicks_->consumed_seq >= my_seq) co_return token;
    }
    co_await clock_->sleep(kRefreshAndWaitPoll);
  }
}

Result<void> TokenRefreshWorker::shutdown() {
  std::lock_guard lock(task_mutex_);
  if (!refresh_task_.valid()) {
    std::string text =
        fmt::format("{}.shutdown: refresh task has not started, handle is none. client={}", name_,
                    client_identifier_);
    NV_LOG_INFO(kWorkerTarget, "{}", text);
    return std::unexpected(IngestError::fatal(std::move(text)));
  }
  if (refresh_task_.is_finished()) {
    NV_LOG_INFO(kWorkerTarget, "{}.shutdown: refresh task already finished. client={}", name_,
                client_identifier_);
    return {};
  }
  NV_LOG_INFO(kWorkerTarget, "{}.shutdown: aborting refresh task. client={}", name_,
              client_identifier_);
  refresh_task_.abort();
  return {};
}

bool TokenRefreshWorker::is_finished() const {
  std::lock_guard lock(task_mutex_);
  return refresh_task_.valid() && refresh_task_.is_finished();
}

}  // namespace nv
