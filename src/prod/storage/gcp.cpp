/*
 * Builds the Google Cloud Storage stage client and runs its uploads. `create` checks the back-off
 * settings, then picks the credentials: either a fixed bearer token from the stage, or a base64
 * service-account key parsed into a provider that exchanges a self-signed RS256 assertion for an
 * access token and caches it under a mutex. It then settles the bucket and path. `upload` passes a
 * shared pointer of the client to `run_upload`, which fills a `GcsWrite` with the client's
 * transport, credentials, settings and a media-upload URL and hands it, with a retry frame, to
 * `storage::run_store_upload`. That runner calls back into `GcsWrite` for each attempt, to
 * classify 401/403 answers, and to read the stored object's bucket, name, MD5 and size.
 */
#include "prod/storage/gcp.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "prod/security/encryptor.h"
#include "prod/storage/storage_common.h"
#include "prod/storage/upload_frame.h"
#include "util/json/strict_json.h"
#include "util/log/log.h"
#include "util/sync/mutex.h"
#include "util/text/base64.h"
#include "util/text/secret.h"
#include "util/text/utf8.h"
#include "util/time/duration_text.h"

namespace nv {
namespace {

constexpr std::string_view kLogTarget = "core::prod::storage::gcp";
constexpr std::string_view kScope = "https://www.googleapis.com/auth/cloud-platform";
// Prepended to the bucket to form `resource_name` when the stage names bucket and path directly,
// and stripped from the bucket name the store reports back.
constexpr std::string_view kResourcePrefix = "projects/_/buckets/";
// An exchanged token is used until this long before it expires.
constexpr std::chrono::seconds kTokenEarlyRefresh{60};
// Used both as the assertion's `exp` offset from `iat` and as the token's lifetime when the answer
// carries no usable `expires_in`; with the 60-second early refresh, a 3600-second token is reused
// for 3540 seconds after the request was sent.
constexpr std::chrono::seconds kTokenLifetime{3600};

// Only the missing-MD5 case of a stored answer is reported through this.
IngestError upload_error(std::string message) {
  return IngestError{errors::FileUploadError{std::move(message)}};
}

// The token endpoint's answer; other members are skipped. `expires_in` is used when it is an
// integer.
struct ExchangeAnswer {
  SecretString access_token;
  json::Found expires_in;
};
// Two fields; marking `access_token` secret lets the strict reader treat its text as a secret, and
// `expires_in` may be absent.
constexpr json::RecordSpec<ExchangeAnswer, 2> kExchangeAnswer{
    "struct ExchangeAnswer",
    {json::field<&ExchangeAnswer::access_token>("access_token", json::Presence::Required,
                                                /*secret=*/true),
     json::field<&ExchangeAnswer::expires_in>("expires_in", json::Presence::Optional)}};

// Wipes every text of a parsed document that held a key or a token before it is released.
void wipe_texts(nlohmann::json& j) {
  // Recurses through arrays and object values; numbers, booleans and null are left untouched.
  if (j.is_string()) {
    secure_wipe(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& item : j) wipe_texts(item);
  }
}

// The Authorization header of an access token; a token with control bytes is never sent.
Result<GcsAuthorization> bearer(const std::string& token) {
  // The check covers the whole value including the prefix; a bad token is Fatal, not a credential
  // refusal, so it is not retried as one.
  std::string value = "Bearer " + token;
  if (!is_valid_header_value(value)) {
    return std::unexpected(
        IngestError::fatal("Access token contains invalid HTTP header characters"));
  }
  GcsAuthorization auth;
  auth.headers.push_back("Authorization", std::move(value));
  return auth;
}

// Gives the same header on every call: it ignores the client, clock and limit, never sends a
// request and never reports a refusal.
class BearerCredentials final : public GcsCredentialsProvider {
 public:
  explicit BearerCredentials(SecretString token) : token_(std::move(token)) {}
  asio::awaitable<Result<GcsAuthorization>> headers(
      SharedHttpClient, Clock&, std::optional<std::chrono::milliseconds>) const override {
    co_return bearer(token_);
  }

 private:
  SecretString token_;
};

// Exchanges a self-signed RS256 assertion of the service account for an access token at the
// fixed token endpoint and keeps it until shortly before it expires.
class ServiceAccountCredentials final : public GcsCredentialsProvider {
 public:
  explicit ServiceAccountCredentials(GcsServiceAccountKey key) : key_(std::move(key)) {}

  asio::awaitable<Result<GcsAuthorization>> headers(
      SharedHttpClient http, Clock& clock,
      std::optional<std::chrono::milliseconds> time_limit) const override {
    // A token still valid on the steady clock skips the whole signing and exchange path.
    if (auto cached = cached_token(clock.now())) co_return bearer(*cached);
    const auto now_wall = clock.wall_now();
    // `iat` takes whole seconds of wall time because the claims need calendar time, while the
    // cache validity is tracked on the steady clock.
    const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now_wall.time_since_epoch()).count();
    nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    // `kid` is sent only when the key named one; an empty id leaves the header with just `alg` and
    // `typ`.
    if (!key_.private_key_id.empty()) header["kid"] = key_.private_key_id;
    const nlohmann::json claims = {{"iss", key_.client_email},
                                   {"scope", kScope},
                                   {"aud", kGcsTokenEndpoint},
                                   {"iat", iat},
                                   {"exp", iat + kTokenLifetime.count()}};
    // The JWT signing input is the base64url of the compact header dump, a dot, then the base64url
    // of the claims; the signature is appended after a second dot.
    const std::string signing_input =
        base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
    auto sig = key_.private_key.sign_rs256(signing_input);
    if (!sig) {
      co_return std::unexpected(IngestError::fatal(
          fmt::format("Failed to sign the service account token request: {}", sig.error())));
    }
    HttpRequest req;
    req.method = HttpMethod::Post;
    req.url = std::string(kGcsTokenEndpoint);
    req.headers.push_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = RequestBody::text(form_urlencode(
        {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
         {"assertion", signing_input + "." + base64url_encode(*sig)}}));
    // An empty limit leaves the request without a timeout.
    req.timeout = time_limit;
    // Taken before sending, so the expiry is counted from before the request and the token is
    // treated as stale slightly early rather than late.
    const auto sent_at = clock.now();
    auto res = co_await http->send(std::move(req));
    if (!res) {
      co_return std::unexpected(IngestError::fatal(
          fmt::format("Service account token exchange failed: {}", res.error()->message())));
    }
    // The token endpoint refusing the service account is a credential refusal: the stage may
    // come with a new key once the pipe information is refreshed.
    if (res->status == 401 || res->status == 403) {
      GcsAuthorization refused;
      refused.refused = std::move(*res);
      co_return refused;
    }
    // Any other non-200 status is Fatal here; only 401 and 403 become a refusal.
    if (res->status != 200) {
      co_return std::unexpected(IngestError::fatal(fmt::format(
          "Service account token exchange failed with HTTP status {}", res->status)));
    }
    // Read with the strict reader, which keeps the token in one wiped buffer only.
    auto answer = json::from_str(res->body, kExchangeAnswer);
    if (!answer || answer->access_token.empty()) {
      co_return std::unexpected(IngestError::fatal(
          "Service account token exchange answered without an access_token"));
    }
    SecretString token = std::move(answer->access_token);
    // Falls back to the requested lifetime unless the answer held an integer; a U64 above
    // INT64_MAX also falls back. For example, `expires_in` 3599 sent at T gives validity until
    // T+3539s, and a zero or negative value is stale at once, so the next call exchanges again.
    std::int64_t expires_in = kTokenLifetime.count();
    if (answer->expires_in.kind == json::Found::Kind::U64 &&
        answer->expires_in.u <= static_cast<std::uint64_t>(INT64_MAX)) {
      expires_in = static_cast<std::int64_t>(answer->expires_in.u);
    } else if (answer->expires_in.kind == json::Found::Kind::I64) {
      expires_in = answer->expires_in.i;
    }
    {
      // Callers that miss the cache at the same time each run an exchange, and the last one to
      // reach this lock sets the cached token.
      MutexLock lock(mutex_);
      token_ = token;
      valid_until_ = sent_at + std::chrono::seconds(expires_in) - kTokenEarlyRefresh;
    }
    // Uses the local copy, so the header matches this exchange even if another caller has replaced
    // `token_` since.
    co_return bearer(token);
  }

 private:
  // The exchanged token while it is still good at `now`; the lock is let go before the
  // coroutine that asks goes on.
  std::optional<SecretString> cached_token(std::chrono::steady_clock::time_point now) const {
    // The lock is held only to copy the token out; no reference to the guarded member leaves the
    // lock.
    MutexLock lock(mutex_);
    // An empty token means no exchange has succeeded yet.
    if (token_.empty() || now >= valid_until_) return std::nullopt;
    return token_;
  }

  GcsServiceAccountKey key_;
  mutable Mutex mutex_;
  mutable SecretString token_ NV_GUARDED_BY(mutex_);
  mutable std::chrono::steady_clock::time_point valid_until_ NV_GUARDED_BY(mutex_){};
};

// Decodes base64 to raw bytes, then writes two lowercase hex digits per byte, high nibble first
// (byte 0xA3 gives "a3"). Invalid or empty input gives an empty string, which `read_stored`
// reports as a missing hash.
std::string md5_hex(std::string_view base64) {
  auto raw = base64_decode_strict(base64);
  if (!raw) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : *raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

// Rvalue-qualified so the token is moved into the provider rather than copied.
std::shared_ptr<const GcsCredentialsProvider> NorvaneGcsCredentials::into_provider() && {
  return std::make_shared<const BearerCredentials>(std::move(access_token));
}

Result<GcsServiceAccountKey> parse_service_account_key(std::string_view json_text) {
  // Starts as an error so that both the parse branch and the catch branch assign it before use.
  std::expected<nlohmann::json, std::string> parsed = std::unexpected(std::string());
  try {
    parsed = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes the bytes it read: only the position is kept.
    parsed = std::unexpected(fmt::format("invalid JSON at byte {}", e.byte));
  }
  // Turns a parse failure into Fatal with the input length; only the byte position from the catch
  // above reaches the message.
  auto json = map_service_account_json_error(std::move(parsed), json_text.size());
  if (!json) return std::unexpected(std::move(json).error());

  // Built inside a lambda so the wipe below runs after whichever early return it takes.
  auto build = [&]() -> std::expected<GcsServiceAccountKey, std::string> {
    if (!json->is_object()) return std::unexpected(std::string("the key is not a JSON object"));
    // A missing field and a non-string field are treated alike, as absent.
    auto text_field = [&](const char* name) -> std::optional<std::string> {
      auto it = json->find(name);
      if (it == json->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto email = text_field("client_email");
    if (!email) return std::unexpected(std::string("missing field `client_email`"));
    // The PEM text is held as a secret before it is handed to the PKCS#8 reader.
    std::optional<SecretString> pem = text_field("private_key");
    if (!pem) return std::unexpected(std::string("missing field `private_key`"));
    auto key = security::RsaPrivateKey::from_pkcs8_pem(*pem);
    if (!key) return std::unexpected(fmt::format("invalid `private_key`: {}", key.error()));
    // A missing `private_key_id` becomes empty, which later leaves `kid` out of the JWT header.
    return GcsServiceAccountKey{*email, text_field("private_key_id").value_or(""),
                                std::move(*key)};
  };
  auto key = build();
  // Runs on success and failure alike, once the key has been built or rejected.
  wipe_texts(*json);
  return map_service_account_credentials_error(std::move(key), json_text.size());
}

GcsClient::GcsClient(ClientIdentifier client_identifier, NvStageLocationInfo stage,
                     GcsLocation location,
                     std::shared_ptr<const GcsCredentialsProvider> credentials, Settings settings,
                     StorageTransport transport)
    : client_identifier_(std::move(client_identifier)),
      stage_(std::move(stage)),
      bucket_(std::move(location.bucket)),
      path_(std::move(location.path)),
      resource_name_(std::move(location.resource_name)),
      credentials_(std::move(credentials)),
      settings_(settings),
      transport_(std::move(transport)) {}

asio::awaitable<Result<std::shared_ptr<const GcsClient>>> GcsClient::create(
    ClientIdentifier client_identifier, Config config, NvStageLocationInfo stage,
    StorageTransport transport) {
  const auto initial = config.file_upload_initial_backoff_seconds;
  const auto maximum = config.file_upload_max_backoff_seconds;
  // A zero initial delay fails with the first reason; an initial delay of 2s with a maximum of 1s
  // fails with the second.
  if (initial <= std::chrono::nanoseconds::zero() || maximum < initial) {
    const std::string why = initial <= std::chrono::nanoseconds::zero()
                                ? "initial delay must be greater than zero"
                                : "maximum delay must not be less than the initial delay";
    co_return std::unexpected(IngestError::fatal(
        fmt::format("Failed to configure GCP backoff policy with initial_delay={}, "
                    "maximum_delay={}: {}",
                    format_duration_short(initial), format_duration_short(maximum), why),
        make_cause(why)));
  }
  std::shared_ptr<const GcsCredentialsProvider> credentials;
  // When the stage carries both, the access token wins and the service-account key is ignored.
  if (stage.creds.GCS_ACCESS_TOKEN) {
    credentials = NorvaneGcsCredentials{*stage.creds.GCS_ACCESS_TOKEN}.into_provider();
  } else if (stage.creds.GCS_SERVICE_ACCOUNT_KEY_BASE64) {
    const std::string& b64 = *stage.creds.GCS_SERVICE_ACCOUNT_KEY_BASE64;
    auto decoded = base64_decode_strict(b64);
    if (!decoded) {
      co_return std::unexpected(IngestError::fatal(
          fmt::format("Failed to decode GCS service account key from base64 (length={}): {}",
                      b64.size(), decoded.error()),
          make_cause(decoded.error())));
    }
    // UTF-8 is checked before the JSON parse, so undecodable key bytes get their own message with
    // the decoded size.
    if (auto bad = utf8_error(*decoded)) {
      co_return std::unexpected(IngestError::fatal(
          fmt::format("GCS service account key is not valid UTF-8 (decoded_bytes={}): {}",
                      decoded->size(), *bad),
          make_cause(*bad)));
    }
    auto key = parse_service_account_key(*decoded);
    if (!key) co_return std::unexpected(std::move(key).error());
    credentials = std::make_shared<const ServiceAccountCredentials>(std::move(*key));
  } else {
    co_return std::unexpected(IngestError::fatal(
        "No valid GCS credentials provided. Expected either GCS_ACCESS_TOKEN or "
        "GCS_SERVICE_ACCOUNT_KEY_BASE64."));
  }
  GcsLocation location;
  // Both bucket and path must be non-empty to be used directly; otherwise the whole location text
  // is parsed.
  if (!stage.bucket_name.empty() && !stage.path_prefix.empty()) {
    location = {stage.bucket_name, stage.path_prefix,
                std::string(kResourcePrefix) + stage.bucket_name};
  } else {
    auto parsed = parse_gcs_location(stage.location);
    if (!parsed) co_return std::unexpected(std::move(parsed).error());
    location = std::move(*parsed);
  }
  Settings settings{
      .timeout = config.file_upload_timeout_seconds,
      .max_attempts = std::max<std::uint32_t>(config.file_upload_max_retry_count, 1),
      .initial_backoff = initial,
      .max_backoff = maximum,
  };
  co_return std::make_shared<const GcsClient>(std::move(client_identifier), std::move(stage),
                                              std::move(location), std::move(credentials),
                                              settings, std::move(transport));
}

asio::awaitable<Result<UploadOutcome>> GcsClient::upload(Stream payload, std::string file_name,
                                                         UploadMetrics metrics,
                                                         std::optional<UploadResume> resume) const {
  // `shared_from_this` needs the client to be owned by a `shared_ptr`, as `create` makes it; the
  // pointer keeps the client alive across the coroutine.
  return run_upload(shared_from_this(), std::move(payload), std::move(file_name),
                    std::move(metrics), std::move(resume));
}

namespace {

// The media upload. The time limit covers the whole upload: each token exchange and attempt gets
// only what is left of it. A credentials failure ends the upload; a token exchange that refused
// the credentials stands in for the store's answer.
class GcsWrite final : public storage::StoreUpload {
 public:
  // The attempt state copied from the client, so the upload owns everything it uses for as long as
  // the runner holds it.
  StorageTransport transport;
  std::shared_ptr<const GcsCredentialsProvider> credentials;
  GcsClient::Settings settings;
  ClientIdentifier client_identifier;
  SecretString access_token;
  std::string url;
  Stream payload{nullptr};
  std::string bucket;
  std::string object_name;
  std::int64_t size = 0;

  // Headers are fetched on every attempt, so a cached exchanged token that has gone stale between
  // retries is exchanged again.
  asio::awaitable<Result<HttpResult>> attempt(std::chrono::steady_clock::time_point began) const override {
    auto auth = co_await credentials->headers(transport.http, *transport.clock, time_left(began));
    if (!auth) co_return std::unexpected(std::move(auth).error());
    // A refused token exchange is handed to the runner as if it were the store's answer, so
    // `refuses_credentials` sees its 401 or 403.
    if (auth->refused) co_return HttpResult(std::move(*auth->refused));
    HttpRequest req;
    req.method = HttpMethod::Post;
    req.url = url;
    for (const auto& [k, v] : auth->headers) req.headers.push_back(k, v);
    req.headers.push_back("Content-Type", "application/octet-stream");
    storage::set_upload_body(req, payload, true);
    // Recomputed after the exchange, so the upload request gets only the time the exchange left.
    req.timeout = time_left(began);
    co_return co_await transport.http->send(std::move(req));
  }

  bool refuses_credentials(const HttpResponse& answer) const override {
    return answer.status == 401 || answer.status == 403;
  }

  storage::StoredAnswer read_stored(const HttpResponse& answer) const override {
    // Parses without exceptions; an invalid body is not an object, so every `text_of` lookup below
    // returns empty.
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    auto text_of = [&](const char* name) -> std::string {
      if (!body.is_object() || !body.contains(name) || !body[name].is_string()) return {};
      return body[name].get<std::string>();
    };
    std::string stored_bucket = text_of("bucket");
    if (std::string_view(stored_bucket).starts_with(kResourcePrefix)) {
      stored_bucket.erase(0, kResourcePrefix.size());
    }
    const std::string md5 = md5_hex(text_of("md5Hash"));
    if (md5.empty()) {
      return {std::unexpected(upload_error(fmt::format(
                  "Missing MD5 hash in GCS response for client={}, file={}", client_identifier,
                  object_name))),
              std::nullopt};
    }
    // Defaults to the payload size measured before upload and is replaced by the store's `size`
    // text when present.
    double stored_size = static_cast<double>(size);
    const std::string size_text = text_of("size");
    if (!size_text.empty()) stored_size = std::strtod(size_text.c_str(), nullptr);
    // The stored path is the bucket without the resource prefix, a slash, then the object name the
    // store reported.
    return {UploadedFile{stored_bucket + "/" + text_of("name"), md5}, stored_size};
  }

  std::string stored_text(std::chrono::nanoseconds) const override { return {}; }

  std::string answer_error(const HttpResponse& answer) const override {
    std::string message;
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_object() &&
        body["error"].contains("message") && body["error"]["message"].is_string()) {
      message = body["error"]["message"].get<std::string>();
    }
    // The store's `error.message` is appended only when the body carried one as a string.
    return fmt::format("Permanent error in UploadObject: HTTP status {}{}{}", answer.status,
                       message.empty() ? "" : ": ", message);
  }

  std::string failure_text(std::string_view error, std::chrono::nanoseconds elapsed) const override {
    return fmt::format(
        "Failed to upload file to GCS. bucket={}, file={}, size={} bytes, elapsed={}, error={}",
        bucket, object_name, size, format_duration_short(elapsed), error);
  }

  // Holds the stage's access token, which is empty when the client was built from a
  // service-account key.
  std::vector<std::string_view> secrets() const override { return {access_token}; }

 private:
  // What is left of the time limit for the next exchange or request, at least a millisecond;
  // none without a limit.
  std::optional<std::chrono::milliseconds> time_left(std::chrono::steady_clock::time_point began) const {
    // A zero or negative timeout means no limit at all.
    if (settings.timeout <= std::chrono::nanoseconds::zero()) return std::nullopt;
    const auto rest = settings.timeout - (transport.clock->now() - began);
    // Rounds up and never goes below one millisecond: with a 30s limit and 29.9995s spent, 0.5ms
    // becomes 1ms, and a limit already passed also gives 1ms.
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::ceil<std::chrono::milliseconds>(rest));
  }
};

}  // namespace

asio::awaitable<Result<UploadOutcome>> GcsClient::run_upload(std::shared_ptr<const GcsClient> self,
                                                             Stream payload, std::string file_name,
                                                             UploadMetrics metrics,
                                                             std::optional<UploadResume> resume) {
  const GcsClient& c = *self;
  auto write = std::make_shared<GcsWrite>();
  // For path "a/b" and file "x" the object is "a/b/x.ndjson".
  write->object_name = c.path_ + "/" + file_name + ".ndjson";
  // The size is measured first; a failure ends the upload before any credentials are fetched.
  auto size = storage::upload_size(payload);
  if (!size) co_return std::unexpected(std::move(size).error());
  write->transport = c.transport_;
  write->credentials = c.credentials_;
  write->settings = c.settings_;
  write->client_identifier = c.client_identifier_;
  write->access_token = c.stage_.creds.GCS_ACCESS_TOKEN.value_or("");
  // Bucket and object name are query-encoded, so slashes in the object path stay inside the `name`
  // value.
  write->url = fmt::format("{}/upload/storage/v1/b/{}/o?uploadType=media&name={}",
                           kGcsUploadEndpoint, storage::encode_query_value(c.bucket_),
                           storage::encode_query_value(write->object_name));
  // A new stream over the same arrays, cut into the chunk size meant for this store.
  write->payload = Stream(payload.arrays(), payload.gcs_chunk_size());
  write->bucket = c.bucket_;
  write->size = *size;

  // The frame supplies the runner's retry bounds and the log text used when a 401 or 403 triggers
  // a credential refresh.
  storage::UploadFrame frame{
      .log_target = kLogTarget,
      .clock = c.transport_.clock,
      // The storage client's retries: until the attempt limit, or until the time limit since
      // the upload began has passed.
      .retry = {.max_attempts = c.settings_.max_attempts,
                .initial_backoff = c.settings_.initial_backoff,
                .max_backoff = c.settings_.max_backoff,
                .time_limit = c.settings_.timeout},
      .failure_level = LogLevel::Warn,
      .refusal_text = fmt::format(
          "Detected unauthorized GCS response (401/403) for bucket={}, file={}, triggering "
          "credential refresh",
          c.bucket_, write->object_name),
  };
  co_return co_await storage::run_store_upload(std::move(frame), std::move(write),
                                               std::move(metrics), std::move(resume));
}

}  // namespace nv
