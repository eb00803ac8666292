// The OAuth token manager: obtains an access token from the account's OAuth token endpoint
// (refresh-token grant when a refresh token is configured, else client credentials), caches it
// with its expiry, rotates the refresh token when the endpoint hands out a new one, and keeps
// the token fresh with its TokenRefreshWorker.
// Any runtime thread may call it at once; refreshes run only in create() and in the worker's
// task, so they never overlap. The worker stops with shutdown() or when the manager is
// destroyed; its task holds only a weak_ptr to the token state.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "prod/client_identifier.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "prod/nv_client/client_utils/retry_policy.h"
#include "prod/nv_client/client_utils/auth_manager.h"
#include "prod/security/token_refresh_worker.h"
#include "util/config/config.h"
#include "util/json/strict_json.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"
#include "util/text/secret.h"

namespace nv {

// The token endpoint's answer; other members are skipped, a repeated one is refused.
struct OAuthTokenResponse {
  SecretString access_token;
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<SecretString> refresh_token;

  static json::Expected<OAuthTokenResponse> read_json(json::Reader& r);
};

// `oauth_token_endpoint` without surrounding blanks and trailing slashes when it is set; else
// the account URL without trailing slashes followed by "/oauth/token-request".
std::string resolve_oauth_token_url(const Config& config);

// The cached access token and the refresh token, and the token request that renews them.
class OAuthTokenState final : public TokenRefresher {
 public:
  OAuthTokenState(const Config& config, const ClientIdentifier& client_identifier,
                  SharedHttpClient http_client, std::shared_ptr<Clock> clock);

  // The access token while the wall clock is before its expiry.
  Result<std::string> cached_token() override;
  // One token request, retried under the management back-off on transport failures and on
  // 408, 429 and 5xx answers; each attempt is limited by the management timeout.
  asio::awaitable<Result<RefreshedToken>> refresh() override;

  const std::string& token_url() const { return token_url_; }

  // What an error answer's body looks like in an error or a log line: our own client secret and
  // refresh token (as sent, form-encoded or inside the Basic credentials) replaced by
  // kRedacted, cut to kMaxErrorBody bytes, control characters escaped.
  std::string response_text_for_error(std::string_view body,
                                      std::string_view refresh_token) const;

  static constexpr std::string_view kRedacted = "<redacted>";
  static constexpr std::size_t kMaxErrorBody = 2048;

 private:
  struct CachedToken {
    SecretString access_token;
    std::uint64_t expires_at_ms = 0;
  };

  std::string client_identifier_;
  std::string client_id_;
  SecretString client_secret_;
  std::string token_url_;
  std::chrono::nanoseconds default_lifetime_;
  std::chrono::nanoseconds request_timeout_;
  ExponentialBackoff retry_policy_;
  SharedHttpClient http_client_;
  std::shared_ptr<Clock> clock_;

  Mutex token_mutex_;
  std::optional<CachedToken> token_ NV_GUARDED_BY(token_mutex_);
  Mutex refresh_token_mutex_;
  SecretString refresh_token_ NV_GUARDED_BY(refresh_token_mutex_);  // empty: client credentials
};

class OAuthManager final : public AuthManager, public std::enable_shared_from_this<OAuthManager> {
 public:
  // Resolves the token URL, fetches the first token and starts the worker. Any failure ends
  // the creation with that error.
  // Arguments are taken by value: the coroutine outlives its caller's expressions.
  static asio::awaitable<Result<std::shared_ptr<OAuthManager>>> create(
      Config config, ClientIdentifier client_identifier, SharedHttpClient http_client,
      ClientErrorSender error_channel, std::shared_ptr<Clock> clock);

  Result<std::string> get_token() override { return state_->cached_token(); }
  AuthorizationType auth_type() const override { return AuthorizationType::OAuth; }
  asio::awaitable<Result<std::string>> refresh_auth_token(RefreshKick kick) override;
  Result<void> shutdown() override { return worker_.shutdown(); }
  // Whether the refresh task was started and has ended.
  bool refresh_task_finished() const { return worker_.is_finished(); }

  OAuthManager(const ClientIdentifier& client_identifier, std::shared_ptr<OAuthTokenState> state,
               ClientErrorSender error_channel, std::shared_ptr<Clock> clock);

 private:
  std::shared_ptr<OAuthTokenState> state_;
  TokenRefreshWorker worker_;
};

}  // namespace nv
