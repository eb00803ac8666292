#include "prod/security/token_refresh_worker.h"

#include <fmt/format.h>

#include "prod/nv_client/client_utils/retry_policy.h"
#include "prod/security/log.h"
#include "util/runtime/runtime.h"
#include "util/sync/mutex.h"

namespace nv {
namespace {

using security::kWorkerTarget;
using std::chrono::nanoseconds;

RefreshKick initial_kick() {
  return RefreshKick{"TokenRefreshWorker", "initial token fetch", "initial_token"};
}

nanoseconds refresh_interval(nanoseconds lifetime, nanoseconds buffer) {
  const nanoseconds interval = lifetime > buffer ? lifetime - buffer : nanoseconds(0);
  return std::max<nanoseconds>(interval, kMinTokenRefreshInterval);
}

// What the refresh task owns. Its members are touched only on the task (rounds and kick
// checks run there one at a time); `kicks` is shared with the worker under its mutex.
struct RefreshContext {
  std::string name;
  std::string client;  // the client identifier's display text
  std::shared_ptr<TokenRefreshWorker::KickState> kicks;
  std::weak_ptr<TokenRefresher> refresher;
  ClientErrorSender error_channel;
  nanoseconds buffer;
  SecretString current;  // the token in use

  // A kick counts only when it names the token in use and no refresh has served it yet.
  bool accept_kick() {
    MutexLock lock(kicks->mutex);
    if (kicks->kick_seq <= kicks->consumed_seq || kicks->kick.stale_token != current) return false;
    NV_LOG_INFO(kWorkerTarget, "{}: received a kick to refresh token for {} from {} with reason {}",
                name, client, kicks->kick.source, kicks->kick.reason);
    return true;
  }

  void report(const IngestError& error) {
    if (auto sent = error_channel.try_send(error); !sent) {
      NV_LOG_WARN(kWorkerTarget,
                  "{}.start: error_channel send failed, try_send_error={}, task error={}", name,
                  send_error_text(sent.error().kind),
                  error.fmt_debug());
    }
  }
};

// One refresh: the wait until the next one, or nothing when the task ends (the owner is gone,
// or the refresh failed and its error was reported).
asio::awaitable<std::optional<nanoseconds>> refresh_round(std::shared_ptr<RefreshContext> ctx) {
  auto refresher = ctx->refresher.lock();
  if (!refresher) {
    NV_LOG_INFO(kWorkerTarget, "{}: token owner is gone, refresh task ends for {}", ctx->name,
                ctx->client);
    co_return std::nullopt;
  }
  auto refreshed = co_await refresher->refresh();
  refresher.reset();
  if (!refreshed) {
    NV_LOG_ERROR(kWorkerTarget, "{}: failed to refresh token for {}: {}.", ctx->name, ctx->client,
                 refreshed.error().fmt_display());
    ctx->report(refreshed.error());
    co_return std::nullopt;
  }
  {
    // Every kick sent until now named a token this refresh replaced, or the same token when
    // the source handed it out again; serving them again would refresh in a tight loop.
    MutexLock lock(ctx->kicks->mutex);
    ctx->kicks->consumed_seq = ctx->kicks->kick_seq;
  }
  ctx->current = std::move(refreshed->token);
  const nanoseconds lifetime = refreshed->expires_in;
  NV_LOG_INFO(kWorkerTarget, "{}: token refreshed. Expires in {}s for {}.", ctx->name,
              std::chrono::duration_cast<std::chrono::seconds>(lifetime).count(), ctx->client);
  co_return refresh_interval(lifetime, ctx->buffer);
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
}

TokenRefreshWorker::~TokenRefreshWorker() {
  MutexLock lock(task_mutex_);
  refresh_task_.stop();
}

Result<void> TokenRefreshWorker::start(std::string current_token, nanoseconds expires_in,
                                       std::weak_ptr<TokenRefresher> refresher,
                                       nanoseconds auth_refresh_buffer) {
  auto rt = runtime();
  if (!rt) return std::unexpected(std::move(rt).error());
  MutexLock lock(task_mutex_);
  if (refresh_task_.valid()) {
    return std::unexpected(IngestError::fatal(fmt::format(
        "{}.start: refresh task was already started. client={}", name_, client_identifier_)));
  }
  auto ctx = std::make_shared<RefreshContext>(
      RefreshContext{name_, client_identifier_.to_string(), kicks_, std::move(refresher),
                     error_channel_, auth_refresh_buffer, std::move(current_token)});
  PeriodicTask::Options options;
  options.kick = wake_;
  options.max_step = kMaxRefreshWaitStep;
  options.on_step = [name = name_, client = ctx->client](nanoseconds step, nanoseconds wait) {
    NV_LOG_INFO(kWorkerTarget, "{}: waited_duration={}, next_refresh_interval={} for {}", name,
                format_duration_short(step), format_duration_short(wait), client);
  };
  options.accept_kick = [ctx](std::chrono::steady_clock::time_point) { return ctx->accept_kick(); };
  refresh_task_ = PeriodicTask::start(
      *rt, clock_, refresh_interval(expires_in, auth_refresh_buffer),
      [ctx](PeriodicTask::Wake) { return refresh_round(ctx); }, std::move(options));
  return {};
}

asio::awaitable<Result<std::string>> TokenRefreshWorker::refresh_and_wait(
    RefreshKick kick, TokenRefresher& refresher) {
  SecretString stale = kick.stale_token;
  std::uint64_t my_seq = 0;
  {
    // A kick goes out only for a refusal of the token the refresher holds now; any other
    // caller gets that token (or the refresher's error) at once. The check and the send
    // share the lock, so a caller whose request was in flight across a refresh cannot
    // replace a kick for the current token that the task has not seen yet: the held kick
    // then always names the task's token, except while a refresh runs, whose end serves
    // every kick sent before it.
    MutexLock lock(kicks_->mutex);
    auto held = refresher.cached_token();
    if (!held || *held != stale) co_return held;
    kicks_->kick = std::move(kick);
    my_seq = ++kicks_->kick_seq;
  }
  // Once the task has ended nobody looks; the caller still waits on the cached token below.
  wake_.kick();

  const auto start = clock_->now();
  for (;;) {
    if (clock_->now() - start >= kRefreshAndWaitDeadline) {
      co_return std::unexpected(IngestError::fatal(
          fmt::format("{}: failed to get new token within {} for {}", name_,
                      format_duration_short(kRefreshAndWaitDeadline), client_identifier_)));
    }
    auto token = refresher.cached_token();
    if (!token || *token != stale) co_return token;
    bool served = false;
    {
      MutexLock lock(kicks_->mutex);
      served = kicks_->consumed_seq >= my_seq;
    }
    // A refresh that finished after this kick was sent stored its token before it marked the
    // kick served, possibly after the read above: the token is read again. When the refresh
    // brought the refused token again, waiting longer would only hold the request until the
    // deadline.
    if (served) co_return refresher.cached_token();
    co_await clock_->sleep(kRefreshAndWaitPoll);
  }
}

Result<void> TokenRefreshWorker::shutdown() {
  MutexLock lock(task_mutex_);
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
  refresh_task_.stop();
  return {};
}

bool TokenRefreshWorker::is_finished() const {
  MutexLock lock(task_mutex_);
  return refresh_task_.valid() && refresh_task_.is_finished();
}

}  // namespace nv
