/*
 * Implements the OAuth token state and its manager. refresh() posts a form-encoded token request,
 * retries it under exponential back-off on transport failures and on 408, 429 and 5xx answers,
 * parses the JSON answer and caps the token's lifetime. It then stores any rotated refresh token
 * and the cached access token, each under its own mutex. cached_token() reads that cache and
 * compares its expiry with the wall clock. OAuthManager::create() builds the state, runs the first
 * refresh itself, then hands the token and its lifetime to a TokenRefreshWorker that holds the
 * state only through a weak_ptr.
 */
#include "prod/security/oauth.h"

#include <fmt/format.h>

#include <algorithm>

#include "prod/nv_client/client_utils/send_with_retry.h"
#include "prod/security/log.h"
#include "util/sync/mutex.h"
#include "util/text/escape.h"
#include "prod/security/token_refresh_worker.h"
#include "util/text/utf8.h"
#include "util/time/since_epoch.h"

namespace nv {
namespace {

using security::kOAuthTarget;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Decoding spec for the token answer: access_token is required, expires_in and refresh_token are
// optional. The tests show an unknown member such as "scope" accepted, a repeated access_token
// refused, and a JSON null for refresh_token read as absent.
const json::RecordSpec<OAuthTokenResponse, 3> kOAuthTokenResponse{
    "struct OAuthTokenResponse",
    {json::field<&OAuthTokenResponse::access_token>("access_token", json::Presence::Required, true),
     json::field<&OAuthTokenResponse::expires_in>("expires_in", json::Presence::Optional),
     json::field<&OAuthTokenResponse::refresh_token>("refresh_token", json::Presence::Optional,
                                                     true)},
    nullptr,
    /*secret=*/true};

// Only these statuses lead to another attempt; any other non-2xx status, for example 400, 401 or
// 403, ends refresh() with its error at once.
bool is_retryable_status(std::uint16_t status) {
  return status >= 500 || status == 429 || status == 408;
}

// `text` with each `secret` in it, from left to right, replaced by `<redacted>`. Written into
// one buffer of its final size: replacing in place would move a text that grows to a larger
// buffer and leave the old one, secrets and all, in freed memory.
SecretString redacted(const SecretString& text, std::string_view secret) {
  // An empty secret is found at every offset, and the counting loop would never advance past it,
  // so the text is returned unchanged.
  if (secret.empty()) return text;
  // First pass: counts non-overlapping matches, each search resuming after the previous match, so
  // the output can be reserved at its exact final size.
  std::size_t count = 0;
  for (auto at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + secret.size())) {
    ++count;
  }
  if (count == 0) return text;
  SecretString out;
  // Example: text "a=s3cr&t&b=s3cr&t" (17 bytes), secret "s3cr&t" (6), count 2: 17 - 12 + 2 * 10 =
  // 25, which is "a=<redacted>&b=<redacted>".
  out.reserve(text.size() - count * secret.size() + count * OAuthTokenState::kRedacted.size());
  std::size_t from = 0;
  // Second pass finds the same matches as the first, because each search starts at `from`, just
  // past the previous match.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
    out.append(text, from, at - from).append(OAuthTokenState::kRedacted);
    from = at + secret.size();
  }
  // The tail after the last match, or the whole text if it only held matches at its start.
  out.append(text, from);
  return out;
}

}  // namespace

json::Expected<OAuthTokenResponse> OAuthTokenResponse::read_json(json::Reader& r) {
  return json::read_record(r, kOAuthTokenResponse);
}

// Once the endpoint is non-empty there is no fallback: " // " trims to "//", loses both slashes
// and resolves to an empty URL.
std::string resolve_oauth_token_url(const Config& config) {
  if (!config.oauth_token_endpoint.empty()) {
    std::string_view url = trim_unicode(config.oauth_token_endpoint);
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
  }
  // The account URL loses only trailing slashes; surrounding blanks are not trimmed here.
  std::string_view account_url = config.url;
  while (account_url.ends_with('/')) account_url.remove_suffix(1);
  return std::string(account_url) + "/oauth/token-request";
}

// The refresh token starts as the configured one; an empty value makes refresh() use the
// client-credentials grant.
OAuthTokenState::OAuthTokenState(const Config& config, const ClientIdentifier& client_identifier,
                                 SharedHttpClient http_client, std::shared_ptr<Clock> clock)
    : client_identifier_(client_identifier.to_string()),
      client_id_(config.oauth_client_id),
      client_secret_(config.oauth_client_secret),
      token_url_(resolve_oauth_token_url(config)),
      default_lifetime_(config.oauth_access_token_default_expires_in_seconds),
      request_timeout_(config.mgmt_http_timeout_seconds),
      retry_policy_(ExponentialBackoff::from_settings(config.mgmt_retry())),
      http_client_(std::move(http_client)),
      clock_(std::move(clock)),
      refresh_token_(config.oauth_refresh_token) {}

// The clock is read before the lock, and a clock failure is returned as it is. Expiry is strict: a
// token with expires_at_ms equal to now is already expired, so an answer with expires_in 0 is
// never served.
Result<std::string> OAuthTokenState::cached_token() {
  auto now = now_since_epoch_ms(*clock_);
  if (!now) return std::unexpected(std::move(now).error());
  MutexLock lock(token_mutex_);
  if (!token_) {
    return std::unexpected(IngestError{
        errors::AuthTokenError{client_identifier_, "OAuth access token has not been fetched yet"}});
  }
  if (*now < token_->expires_at_ms) return token_->access_token;
  return std::unexpected(
      IngestError{errors::AuthTokenError{client_identifier_, "OAuth access token has expired"}});
}

std::string OAuthTokenState::response_text_for_error(std::string_view body,
                                                     std::string_view refresh_token) const {
  // An endpoint that echoes the form would put our own secrets into the error and the log:
  // every form of them that the request carried is replaced before the body is used. The forms
  // of the secrets and the texts that still hold them are wiped when released.
  SecretString text(body);
  // Each non-empty secret goes in twice, raw and form-encoded, because the request body carried
  // the encoded form: "s3cr&t" is also searched as "s3cr%26t".
  std::vector<SecretString> secrets;
  for (std::string_view secret : {std::string_view(client_secret_), refresh_token}) {
    if (secret.empty()) continue;
    secrets.emplace_back(secret);
    secrets.emplace_back(form_urlencode_text(secret));
  }
  // The Basic credentials are redacted whenever a client secret exists, even for the
  // client-credentials grant, which sends no Authorization header.
  if (!client_secret_.empty()) {
    const SecretString header = basic_authorization(client_id_, client_secret_);
    // substr(6) drops the 6-byte "Basic " prefix and keeps only the base64 credentials, e.g.
    // "Y2lkOnMzY3ImdA==" for "cid:s3cr&t".
    secrets.emplace_back(std::string_view(header).substr(6));
  }
  // Longest first, so that no shorter secret cuts a longer one apart before it is found.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Each pass yields a new string with every match of one secret replaced, and the next secret is
  // searched in that result.
  for (const SecretString& secret : secrets) text = redacted(text, secret);
  // Then as the request engine shows a body: valid UTF-8, cut, no control characters.
  return escape_for_log(cut_for_log(utf8_lossy(text), kMaxErrorBody));
}

asio::awaitable<Result<RefreshedToken>> OAuthTokenState::refresh() {
  auto auth_error = [&](std::string message) {
    return IngestError{errors::AuthTokenError{client_identifier_, std::move(message)}};
  };
  // One snapshot per call: every attempt in this call uses the same grant and refresh token, and
  // the mutex is not held across co_await.
  SecretString refresh_token;
  {
    MutexLock lock(refresh_token_mutex_);
    refresh_token = refresh_token_;
  }
  // An empty refresh token, whether configured or rotated in, selects client credentials; the
  // tests switch grants after an answer with "refresh_token":"".
  const bool use_refresh_token = !refresh_token.empty();
  const std::string_view grant_type = use_refresh_token ? "refresh_token" : "client_credentials";
  // retry_count goes into every message and into the back-off; `start` anchors the total elapsed
  // time that the back-off budget is measured against.
  std::uint16_t retry_count = 0;
  const auto start = clock_->now();

  OAuthTokenResponse response;
  // A fresh request is built on each attempt because the previous one was moved into send().
  for (;;) {
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = token_url_;
    request.headers.append("Content-Type", "application/x-www-form-urlencoded");
    // The form carries the client secret or the refresh token: its values are wiped once the
    // body is written, and the body is wiped when the request is released. (No initializer list:
    // its elements would be copies that are never wiped.)
    std::vector<std::pair<std::string, std::string>> form;
    form.reserve(3);
    form.emplace_back("grant_type", grant_type);
    // The refresh-token grant sends the client credentials as Basic authorization and only the
    // token in the form. Client credentials put the id and secret in the form, with no
    // Authorization header.
    if (use_refresh_token) {
      request.headers.append("Authorization", basic_authorization(client_id_, client_secret_));
      form.emplace_back("refresh_token", refresh_token);
    } else {
      form.emplace_back("client_id", client_id_);
      form.emplace_back("client_secret", client_secret_);
    }
    // For client credentials the body reads
    // "grant_type=client_credentials&client_id=cid&client_secret=s3cr%26t".
    auto body = std::make_shared<const SecretString>(form_urlencode(form));
    for (auto& field : form) secure_wipe(field.second);
    // The request body views the shared string, which the shared_ptr keeps alive for as long as
    // the request holds it.
    request.body = RequestBody::view(body, *body);
    // A stalled endpoint must not hold client creation or the refresh task forever.
    request.timeout = std::chrono::duration_cast<milliseconds>(request_timeout_);

    auto sent = co_await http_client_->send(std::move(request));
    std::optional<IngestError> error;
    // Transport failures, including the timeout below, have no status and always go on to the
    // back-off.
    if (!sent) {
      error =
          auth_error(fmt::format("Failed to request OAuth token from {} grant_type={} "
                                 "retry_count={}: {}",
                                 token_url_, grant_type, retry_count, sent.error()->message()));
    } else if (sent->status < 200 || sent->status > 299) {
      // A non-2xx body is redacted with this call's refresh-token snapshot before it goes into the
      // error or the warn line.
      std::string body = sent->body_error ? fmt::format("Failed to read response body: {}",
                                                        sent->body_error->message())
                                          : response_text_for_error(sent->body, refresh_token);
      error = auth_error(fmt::format(
          "OAuth token request failed with status={} url={} grant_type={} retry_count={} "
          "response={}",
          sent->status, token_url_, grant_type, retry_count, body));
      // Non-retryable statuses end at once, so their message always shows the retry count at which
      // they arrived.
      if (!is_retryable_status(sent->status)) co_return std::unexpected(std::move(*error));
    } else {
      // A 2xx answer whose body could not be read, or whose JSON fails to parse, is final and
      // never retried.
      if (sent->body_error) {
        co_return std::unexpected(
            auth_error(fmt::format("Failed to parse OAuth token response for grant_type={}: {}",
                                   grant_type, sent->body_error->message())));
      }
      auto parsed = json::from_str<OAuthTokenResponse>(sent->body);
      if (!parsed) {
        co_return std::unexpected(
            auth_error(fmt::format("Failed to parse OAuth token response for grant_type={}: {}",
                                   grant_type, parsed.error().to_string())));
      }
      response = std::move(*parsed);
      break;
    }

    // next_delay gets the error, the attempt count and the elapsed time; when the budget is spent
    // it returns no delay, and the last error is returned.
    auto delay = retry_policy_.next_delay(*error, retry_count, clock_->now() - start);
    if (!delay) co_return std::unexpected(std::move(*error));
    NV_LOG_WARN(kOAuthTarget, "{}. Retrying after {}.", escape_for_log(error->fmt_display()),
                format_duration_short(*delay));
    // Sleeping on the injected clock lets a manual clock drive the back-off without real waits.
    co_await clock_->sleep(*delay);
    ++retry_count;
  }

  // Expiry is counted from the wall clock after the answer arrives, not from when the request was
  // sent.
  auto now = now_since_epoch_ms(*clock_);
  if (!now) co_return std::unexpected(std::move(now).error());
  // expires_in is seconds. Comparing it with kMaxTokenLifetimeMs / 1000 before multiplying keeps
  // the product from overflowing: 3600 gives 3,600,000 ms. Without expires_in, the configured
  // default lifetime is used.
  std::uint64_t lifetime_ms =
      response.expires_in
          ? (*response.expires_in > kMaxTokenLifetimeMs / 1000 ? kMaxTokenLifetimeMs
                                                               : *response.expires_in * 1000)
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<milliseconds>(default_lifetime_).count());
  // Also caps the configured default lifetime, which the branch above leaves unchecked.
  lifetime_ms = std::min(lifetime_ms, kMaxTokenLifetimeMs);

  // Any refresh token in the answer replaces the stored one, an empty string included; an absent
  // or null one keeps the current one.
  if (response.refresh_token) {
    MutexLock lock(refresh_token_mutex_);
    NV_LOG_INFO(kOAuthTarget, "OAuth refresh token rotated for client_identifier={}",
                client_identifier_);
    refresh_token_ = std::move(*response.refresh_token);
  }
  {
    // The two mutexes are taken one after the other, never together.
    MutexLock lock(token_mutex_);
    token_ = CachedToken{response.access_token, *now + lifetime_ms};
    NV_LOG_INFO(kOAuthTarget, "OAuthManager: token refreshed for client_identifier={}",
                client_identifier_);
  }
  // The cached copy stays behind; the answer's own string moves into the result that is handed to
  // the worker.
  co_return RefreshedToken{std::move(response.access_token),
                           milliseconds(static_cast<std::int64_t>(lifetime_ms))};
}

// Public because std::make_shared in create() must reach it; the worker is named "OAuthManager"
// and shares the clock with the state.
OAuthManager::OAuthManager(const ClientIdentifier& client_identifier,
                           std::shared_ptr<OAuthTokenState> state, ClientErrorSender error_channel,
                           std::shared_ptr<Clock> clock)
    : state_(std::move(state)),
      worker_("OAuthManager", client_identifier, std::move(error_channel), std::move(clock)) {}

asio::awaitable<Result<std::shared_ptr<OAuthManager>>> OAuthManager::create(
    Config config, ClientIdentifier client_identifier, SharedHttpClient http_client,
    ClientErrorSender error_channel, std::shared_ptr<Clock> clock) {
  auto state =
      std::make_shared<OAuthTokenState>(config, client_identifier, std::move(http_client), clock);
  NV_LOG_INFO(kOAuthTarget, "OAuth token URL resolved to: {}", state->token_url());
  auto manager = std::make_shared<OAuthManager>(client_identifier, state, std::move(error_channel),
                                                std::move(clock));
  // The first refresh runs before the worker starts, so the two never overlap. On failure the
  // error is returned, and the unstarted manager is dropped with this frame.
  auto first = co_await state->refresh();
  if (!first) co_return std::unexpected(std::move(first).error());
  // The worker gets the first token, its lifetime, a weak_ptr to the state and the configured
  // refresh buffer.
  auto started = manager->worker_.start(std::move(first->token), first->expires_in,
                                        std::weak_ptr<TokenRefresher>(state),
                                        config.auth_refresh_buffer_duration_seconds);
  if (!started) co_return std::unexpected(std::move(started).error());
  NV_LOG_INFO(kOAuthTarget, "OAuthManager successfully created for client_identifier={}",
              client_identifier);
  co_return manager;
}

asio::awaitable<Result<std::string>> OAuthManager::refresh_auth_token(RefreshKick kick) {
  // `self` keeps the manager, and so the worker and the state, alive across the co_await.
  auto self = shared_from_this();
  // The kick carries the token the caller saw refused; the worker does the refresh and this call
  // awaits its outcome.
  co_return co_await worker_.refresh_and_wait(std::move(kick), *self->state_);
}

}  // namespace nv
