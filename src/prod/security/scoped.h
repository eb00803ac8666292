// The scoped token manager: exchanges the credential of the configured (original) manager for
// a short-lived token scoped to the account's streaming host, serves it to every service
// request, and exchanges again before it expires (its `exp` claim, read without checking the
// signature) through its TokenRefreshWorker.
// Any runtime thread may call it at once. shutdown() stops its own worker and the original
// manager's; destroying the manager stops its worker too. The worker's task holds only a
// weak_ptr to the token state.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "prod/client_identifier.h"
#include "prod/metrics/nv_api_metrics.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "prod/nv_client/client_utils/retry_policy.h"
#include "prod/nv_client/client_utils/auth_manager.h"
#include "prod/security/token_refresh_worker.h"
#include "util/config/config.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"
#include "util/text/secret.h"

namespace nv {

// The exchange form, by the original manager's kind. It carries no subject token: the original
// token travels as the bearer credential.
struct ScopedTokenRequest {
  std::string grant_type;
  std::string scope;
  std::optional<std::string> subject_token_type;

  static ScopedTokenRequest create(std::string scope, AuthorizationType original);
  // Fields in order, subject_token_type only when present.
  std::vector<std::pair<std::string, std::string>> form_fields() const;
  // The application/x-www-form-urlencoded body.
  std::string serialize_form() const;
};

// The scope of the exchange: the subdomain name, followed for OAuth and PAT credentials by
// " session:role:" and the percent-encoded role when a role is configured.
std::string scoped_token_scope(std::string_view subdomain_name, AuthorizationType original,
                               std::string_view role);

// Everything one exchange needs, shared with the refresh task.
class ScopedTokenState final : public TokenRefresher {
 public:
  ScopedTokenState(const ClientIdentifier& client_identifier, const Config& config,
                   SharedAuthManager original, std::string subdomain_name,
                   SharedHttpClient http_client, ExponentialBackoff retry_policy,
                   NvApiMetrics metrics, ClientErrorSender error_channel,
                   std::shared_ptr<Clock> clock);

  // The scoped token while the wall clock is not past its expiry.
  Result<std::string> cached_token() override;
  // One exchange: POST {scheme}://{host}:{port}/oauth/token through the request engine,
  // authorized by the original manager.
  asio::awaitable<Result<RefreshedToken>> refresh() override;

  const SharedAuthManager& original() const { return original_; }
  std::string exchange_url() const;

 private:
  std::string client_identifier_;
  Config config_;
  SharedAuthManager original_;
  std::string subdomain_name_;
  SharedHttpClient http_client_;
  std::shared_ptr<const ExponentialBackoff> retry_policy_;
  NvApiMetrics metrics_;
  ClientErrorSender error_channel_;
  std::shared_ptr<Clock> clock_;

  Mutex mutex_;
  SecretString token_ NV_GUARDED_BY(mutex_);
  std::uint64_t expires_at_ms_ NV_GUARDED_BY(mutex_) = 0;
};

class ScopedTokenManager final : public AuthManager,
                                 public std::enable_shared_from_this<ScopedTokenManager> {
 public:
  // Performs the first exchange and starts the worker; any failure ends the creation.
  // `metrics` are the "get_scoped_token" metrics of the client. Arguments are taken by value:
  // the coroutine outlives its caller's expressions.
  static asio::awaitable<Result<std::shared_ptr<ScopedTokenManager>>> create(
      ClientIdentifier client_identifier, Config config, SharedAuthManager original,
      std::string subdomain_name, SharedHttpClient http_client, ExponentialBackoff retry_policy,
      NvApiMetrics metrics, ClientErrorSender error_channel,
      std::chrono::nanoseconds auth_refresh_buffer, std::shared_ptr<Clock> clock);

  Result<std::string> get_token() override { return state_->cached_token(); }
  // Always OAuth: the scoped token is an OAuth access token, whatever it was exchanged for.
  AuthorizationType auth_type() const override { return AuthorizationType::OAuth; }
  // The original manager's headers (the Kavo service token) ride along on every request.
  void add_headers(HttpHeaders& headers) const override {
    state_->original()->add_headers(headers);
  }
  asio::awaitable<Result<std::string>> refresh_auth_token(RefreshKick kick) override;
  // Stops this manager's worker and the original manager's, so no refresh task outlives the
  // client. The first failure is returned after both were asked to stop.
  Result<void> shutdown() override;
  // Whether the refresh task was started and has ended.
  bool refresh_task_finished() const { return worker_.is_finished(); }

  ScopedTokenManager(const ClientIdentifier& client_identifier,
                     std::shared_ptr<ScopedTokenState> state, ClientErrorSender error_channel,
                     std::shared_ptr<Clock> clock);

 private:
  std::shared_ptr<ScopedTokenState> state_;
  TokenRefreshWorker worker_;
};

}  // namespace nv
