// The background refresh of an expiring token. The owner (the OAuth, scoped and Kavo managers)
// implements TokenRefresher; its TokenRefreshWorker runs one periodic task on the worker runtime
// that refreshes the token a buffer before it expires, and at once when a request was refused
// with the current token (refresh_and_wait kicks it with a RefreshKick). Kicks that name the
// same refused token fold into one refresh.
// refresh_and_wait() and shutdown() may be called from any runtime thread at once.
// The task holds only a weak_ptr to the refresher, so it never keeps its owner alive; it ends
// with shutdown(), when the worker is destroyed (both report nothing), or with the first failed
// refresh, whose error it puts on the client error channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "prod/client_identifier.h"
#include "prod/ingest_error.h"
#include "prod/nv_client/client_utils/auth_manager.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/kick.h"
#include "util/runtime/periodic_task.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"
#include "util/text/secret.h"

namespace nv {

// The sending end of the ingest client's error channel: errors that end the client.
using ClientErrorSender = BoundedSender<IngestError>;

// A freshly obtained token and the time from now until it expires.
struct RefreshedToken {
  SecretString token;
  std::chrono::milliseconds expires_in{0};
};

class TokenRefresher {
 public:
  virtual ~TokenRefresher() = default;
  // The token held now, or an error when there is none or it has expired. Never waits.
  virtual Result<std::string> cached_token() = 0;
  // Obtains a new token, stores it for cached_token(), and returns it with its lifetime.
  virtual asio::awaitable<Result<RefreshedToken>> refresh() = 0;
};

// Token lifetimes (in milliseconds, about 100 years) beyond which a refresher holds them, so
// that expiry and wait arithmetic stays in range.
inline constexpr std::uint64_t kMaxTokenLifetimeMs = 100ull * 365 * 24 * 3600 * 1000;
inline constexpr std::chrono::seconds kMaxRefreshWaitStep{300};
inline constexpr std::chrono::seconds kMinTokenRefreshInterval{3};
inline constexpr std::chrono::seconds kRefreshAndWaitDeadline{600};
inline constexpr std::chrono::milliseconds kRefreshAndWaitPoll{100};

class TokenRefreshWorker {
 public:
  // `name` starts every message ("OAuthManager", "ScopedTokenManager", "KavoTokenManager").
  // Starts nothing.
  TokenRefreshWorker(std::string_view name, ClientIdentifier client_identifier,
                     ClientErrorSender error_channel, std::shared_ptr<Clock> clock);
  // Aborts the task if it still runs.
  ~TokenRefreshWorker();
  TokenRefreshWorker(const TokenRefreshWorker&) = delete;
  TokenRefreshWorker& operator=(const TokenRefreshWorker&) = delete;

  // Spawns the refresh task on the current runtime, once the owner holds its first token.
  // Fails with the runtime's error when there is none; a second start fails with Fatal.
  Result<void> start(std::string current_token, std::chrono::nanoseconds expires_in,
                     std::weak_ptr<TokenRefresher> refresher,
                     std::chrono::nanoseconds auth_refresh_buffer);

  // Gives the token `refresher` holds, or its cached_token() error, at once when that is not
  // kick.stale_token. Otherwise kicks the task with `kick` and waits, polling every 100 ms,
  // until `refresher` holds another token, or until a refresh that ended after this kick
  // landed (then the token it brought is returned even when it is the refused one), or fails:
  // cached_token()'s error at once, or Fatal after 600 s.
  asio::awaitable<Result<std::string>> refresh_and_wait(RefreshKick kick,
                                                        TokenRefresher& refresher);

  // Aborts the task. Fails with Fatal when it never started.
  Result<void> shutdown();

  // Whether the task was started and has ended.
  bool is_finished() const;

  // Shared between the worker, its task and every refresh_and_wait: the held kick and how far
  // kicks have been served. Holds a token: never logged.
  struct KickState {
    Mutex mutex;
    RefreshKick kick NV_GUARDED_BY(mutex);
    std::uint64_t kick_seq NV_GUARDED_BY(mutex) = 0;  // number of kicks sent
    // Kicks up to this number are served by a finished refresh.
    std::uint64_t consumed_seq NV_GUARDED_BY(mutex) = 0;
  };

 private:
  std::string name_;
  ClientIdentifier client_identifier_;
  ClientErrorSender error_channel_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<KickState> kicks_;
  // Raised after every kick; wakes the task's wait (kicks sent before start() count too).
  Kick wake_;
  mutable Mutex task_mutex_;
  PeriodicTask refresh_task_ NV_GUARDED_BY(task_mutex_);  // empty until start()
};

}  // namespace nv
