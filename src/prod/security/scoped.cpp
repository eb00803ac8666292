#include "prod/security/scoped.h"

#include <fmt/format.h>

#include <limits>

#include "prod/nv_client/client_utils/send_with_retry.h"
#include "util/sync/mutex.h"
#include "util/text/case.h"
#include "prod/security/jwt_claims.h"
#include "prod/security/log.h"
#include "util/execution_env/execution_env.h"
#include "util/time/since_epoch.h"

namespace nv {

namespace {

using security::kScopedTarget;
using u128 = unsigned __int128;

IngestError auth_error(const std::string& client_identifier, std::string message) {
  return IngestError{errors::AuthTokenError{client_identifier, std::move(message)}};
}

}  // namespace

ScopedTokenRequest ScopedTokenRequest::create(std::string scope, AuthorizationType original) {
  switch (original) {
    case AuthorizationType::JWT:
      return {"urn:ietf:params:oauth:grant-type:jwt-bearer", std::move(scope), std::nullopt};
    case AuthorizationType::PAT:
      return {"urn:ietf:params:oauth:grant-type:token-exchange", std::move(scope),
              "programmatic_access_token"};
    case AuthorizationType::OAuth:
    case AuthorizationType::KAVO:
      break;
  }
  return {"urn:ietf:params:oauth:grant-type:token-exchange", std::move(scope),
          "urn:ietf:params:oauth:token-type:access_token"};
}

std::vector<std::pair<std::string, std::string>> ScopedTokenRequest::form_fields() const {
  std::vector<std::pair<std::string, std::string>> fields{{"grant_type", grant_type},
                                                          {"scope", scope}};
  if (subject_token_type) fields.emplace_back("subject_token_type", *subject_token_type);
  return fields;
}

std::string ScopedTokenRequest::serialize_form() const {
  return form_urlencode(form_fields());
}

std::string scoped_token_scope(std::string_view subdomain_name, AuthorizationType original,
                               std::string_view role) {
  // A key-pair JWT carries the role in its own claims; a Kavo token never names one.
  if ((original == AuthorizationType::OAuth || original == AuthorizationType::PAT) &&
      !role.empty()) {
    return fmt::format("{} session:role:{}", subdomain_name, percent_encode(role));
  }
  return std::string(subdomain_name);
}

ScopedTokenState::ScopedTokenState(const ClientIdentifier& client_identifier, const Config& config,
                                   SharedAuthManager original, std::string subdomain_name,
                                   SharedHttpClient http_client, ExponentialBackoff retry_policy,
                                   NvApiMetrics metrics, ClientErrorSender error_channel,
                                   std::shared_ptr<Clock> clock)
    : client_identifier_(client_identifier.to_string()),
      config_(config),
      original_(std::move(original)),
      subdomain_name_(std::move(subdomain_name)),
      http_client_(std::move(http_client)),
      retry_policy_(std::make_shared<const ExponentialBackoff>(std::move(retry_policy))),
      metrics_(std::move(metrics)),
      error_channel_(std::move(error_channel)),
      clock_(std::move(clock)) {}

std::string ScopedTokenState::exchange_url() const {
  return fmt::format("{}://{}:{}/oauth/token", config_.scheme, config_.host, config_.port);
}

Result<std::string> ScopedTokenState::cached_token() {
  auto now = now_since_epoch_ms(*clock_);
  if (!now) return std::unexpected(std::move(now).error());
  MutexLock lock(mutex_);
  if (expires_at_ms_ >= *now) return token_;
  return std::unexpected(auth_error(client_identifier_, "Token has expired"));
}

asio::awaitable<Result<RefreshedToken>> ScopedTokenState::refresh() {
  const AuthorizationType original_type = original_->auth_type();
  const ScopedTokenRequest form = ScopedTokenRequest::create(
      scoped_token_scope(subdomain_name_, original_type, config_.role), original_type);
  const std::string url = exchange_url();

  NvApiRequest request;
  request.api_name = "refresh_scoped_token";
  request.url = url;
  request.method = HttpMethod::Post;
  request.body = ApiBody::form(form.form_fields());
  request.timeout = config_.mgmt_http_timeout_seconds;
  request.client = http_client_;
  request.auth_manager = original_;
  request.retry_policy = retry_policy_;
  request.metrics = metrics_;
  request.invalidation_sender = error_channel_;
  request.user_agent = user_agent(config_.application);
  request.clock = clock_;
  auto reply = co_await send_with_retry<std::string>(std::move(request));

  std::optional<IngestError> first;
  if (!reply) {
    first = auth_error(client_identifier_, reply.error().fmt_display());
  } else if (reply->response.empty()) {
    first = auth_error(client_identifier_,
                       fmt::format("Failed to refresh scoped token. Token is empty, "
                                   "scoped_token_refresh_url: {}, auth_type: {}",
                                   url, token_type_name(original_type)));
  }
  if (first) {
    co_return std::unexpected(auth_error(
        client_identifier_, fmt::format("Failed to refresh scoped token: {}", first->fmt_debug())));
  }
  SecretString token(std::move(reply->response));

  auto decoded = security::decode_jwt_claims(token, client_identifier_);
  if (!decoded) co_return std::unexpected(std::move(decoded).error());
  if (!decoded->claims.exp) {
    co_return std::unexpected(
        auth_error(client_identifier_, "JWT token does not contain 'exp' field"));
  }
  const std::uint64_t exp = *decoded->claims.exp;
  const u128 exp_ms = static_cast<u128>(exp) * 1000;

  std::uint64_t remaining_ms = 0;
  {
    MutexLock lock(mutex_);
    token_ = token;
    expires_at_ms_ = exp_ms > std::numeric_limits<std::uint64_t>::max()
                         ? std::numeric_limits<std::uint64_t>::max()
                         : static_cast<std::uint64_t>(exp_ms);
    auto now = now_since_epoch_ms(*clock_);
    if (!now) co_return std::unexpected(std::move(now).error());
    const u128 remaining = exp_ms > *now ? exp_ms - *now : 0;
    if (remaining > std::numeric_limits<std::uint64_t>::max()) {
      co_return std::unexpected(
          IngestError::fatal(fmt::format("Invalid expiration time {} exceeds u64 range", exp_ms)));
    }
    remaining_ms = static_cast<std::uint64_t>(remaining);
    NV_LOG_INFO(kScopedTarget,
                "ScopedTokenManager: extracted JWT token expiration - expires in {}s (Unix "
                "timestamp: {}) for client={}",
                remaining_ms / 1000, exp, client_identifier_);
  }
  co_return RefreshedToken{std::move(token), std::chrono::milliseconds(static_cast<std::int64_t>(
                                                 std::min(remaining_ms, kMaxTokenLifetimeMs)))};
}

ScopedTokenManager::ScopedTokenManager(const ClientIdentifier& client_identifier,
                                       std::shared_ptr<ScopedTokenState> state,
                                       ClientErrorSender error_channel,
                                       std::shared_ptr<Clock> clock)
    : state_(std::move(state)),
      worker_("ScopedTokenManager", client_identifier, std::move(error_channel), std::move(clock)) {
}

asio::awaitable<Result<std::shared_ptr<ScopedTokenManager>>> ScopedTokenManager::create(
    ClientIdentifier client_identifier, Config config, SharedAuthManager original,
    std::string subdomain_name, SharedHttpClient http_client, ExponentialBackoff retry_policy,
    NvApiMetrics metrics, ClientErrorSender error_channel,
    std::chrono::nanoseconds auth_refresh_buffer, std::shared_ptr<Clock> clock) {
  NV_LOG_INFO(kScopedTarget,
              "Creating ScopedTokenManager with client_identifier: {}, account_url: {}, "
              "subdomain_name: {}, original auth manager: {}",
              client_identifier, config.url, subdomain_name,
              token_type_name(original->auth_type()));
  auto state = std::make_shared<ScopedTokenState>(
      client_identifier, config, std::move(original), std::move(subdomain_name),
      std::move(http_client), std::move(retry_policy), std::move(metrics), error_channel, clock);
  auto manager = std::make_shared<ScopedTokenManager>(client_identifier, state,
                                                      std::move(error_channel), std::move(clock));
  auto first = co_await state->refresh();
  if (!first) co_return std::unexpected(std::move(first).error());
  auto started = manager->worker_.start(std::move(first->token), first->expires_in,
                                        std::weak_ptr<TokenRefresher>(state), auth_refresh_buffer);
  if (!started) co_return std::unexpected(std::move(started).error());
  NV_LOG_INFO(kScopedTarget, "ScopedTokenManager successfully created.");
  co_return manager;
}

asio::awaitable<Result<std::string>> ScopedTokenManager::refresh_auth_token(RefreshKick kick) {
  auto self = shared_from_this();
  co_return co_await worker_.refresh_and_wait(std::move(kick), *self->state_);
}

Result<void> ScopedTokenManager::shutdown() {
  auto own = worker_.shutdown();
  // The configured manager's own worker (OAuth, Kavo) belongs to the same client: left running
  // it would keep refreshing after the client is gone.
  auto original = state_->original()->shutdown();
  if (!own) return own;
  return original;
}

}  // namespace nv
