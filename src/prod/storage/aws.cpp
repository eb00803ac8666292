/*
 * Signs and sends one S3 PutObject per upload. S3Client::create checks the stage's credentials and
 * region, chooses the FIPS or standard endpoint, and turns the config into retry and time-out
 * settings. upload passes a shared pointer to the client into run_upload, which works out the
 * bucket and key, hashes the payload once, and fills an S3Put with everything one attempt needs.
 * storage::run_store_upload then drives the attempts under the retry frame. Each attempt is signed
 * with SigV4 at the current wall-clock time, and S3Put's hooks decide which answers refuse the
 * credentials, read the stored object's ETag, and word the log and error texts.
 */
#include "prod/storage/aws.h"

#include <fmt/chrono.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

#include "util/text/case.h"
#include "prod/storage/storage_common.h"
#include "util/log/log.h"
#include "prod/storage/upload_frame.h"
#include "util/runtime/timeout.h"
#include "util/time/duration_text.h"

namespace nv {
namespace {

constexpr std::string_view kLogTarget = "core::prod::storage::aws";
// A 400 answer whose body holds this phrase is treated as refused credentials, the same as a 401.
constexpr std::string_view kExpiredTokenPhrase = "The provided token has expired";

IngestError upload_error(std::string message) {
  return IngestError{errors::FileUploadError{std::move(message)}};
}

// Each byte becomes two lower-case digits, high nibble first, so 0xA3 gives "a3" and the output is
// always twice n long.
std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Returns the raw HMAC-SHA256 bytes, not hex, so that one result can serve as the key of the next
// step in the SigV4 key chain.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string trim_spaces(std::string_view v) {
  // Canonical header values: outer spaces removed, inner runs of spaces made one.
  std::string out;
  bool space = false;
  // A space or tab only sets a pending flag, and that flag stays false while out is empty. One
  // space is written only when another character follows, so "  a \t b  " becomes "a b".
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Digests the payload chunk by chunk in order without joining them. The lower-case hex result must
// match the body that set_upload_body sends, because it is both signed and sent as
// x-amz-content-sha256.
std::string sha256_of_stream(const Stream& payload) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& chunk : *payload.arrays()) EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return to_hex(out, len);
}

// Floors to whole seconds and formats in UTC as eight date digits, then T, six time digits and Z.
// sigv4_authorization takes the first eight characters of this as the scope date.
std::string amz_date_of(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

// One-shot SHA-256, given as 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return to_hex(out, sizeof out);
}

std::string sigv4_authorization(const SigV4Request& req, std::string_view access_key_id,
                                std::string_view secret_access_key, std::string_view region,
                                std::string_view service, std::string_view amz_date) {
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [k, v] : req.query) {
    query.emplace_back(percent_encode(k), percent_encode(v));
  }
  // Pairs are sorted after percent-encoding, so order follows the encoded keys, and equal keys are
  // ordered by their encoded values.
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [k, v] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += k + "=" + v;
  }
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : req.headers) {  // std::map: sorted by lower-case name
    // Every header line ends in a newline and the format below adds one more, so the canonical
    // request has the blank line that SigV4 expects after the headers.
    canonical_headers += name + ":" + trim_spaces(value) + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  const std::string canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, req.canonical_uri, canonical_query,
                  canonical_headers, signed_headers, req.payload_sha256_hex);
  // The scope date and the first key derivation both use this prefix, so amz_date must be in
  // amz_date_of's format.
  const std::string_view date = amz_date.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  const std::string string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope,
                                                 sha256_hex(canonical_request));
  // The secret with AWS4 in front is kept in a SecretString, as are all the keys derived from it
  // below.
  SecretString signing_secret;
  signing_secret.reserve(4 + secret_access_key.size());
  signing_secret.append("AWS4").append(secret_access_key);
  // Date, then region, then service, then aws4_request: each 32-byte HMAC result is the key for
  // the next step, and the last key signs the string to sign.
  SecretString key = hmac(signing_secret, date);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  const std::string sig = hmac(key, string_to_sign);
  // The signature is hex-encoded from its raw bytes, which gives 64 characters.
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                     access_key_id, scope, signed_headers,
                     to_hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
}

S3Client::S3Client(ClientIdentifier client_identifier, NvStageLocationInfo stage,
                   AwsCredentials creds, Settings settings, StorageTransport transport)
    : client_identifier_(std::move(client_identifier)),
      stage_(std::move(stage)),
      creds_(std::move(creds)),
      settings_(std::move(settings)),
      transport_(std::move(transport)) {}

asio::awaitable<Result<std::shared_ptr<const S3Client>>> S3Client::create(
    ClientIdentifier client_identifier, Config config, NvStageLocationInfo stage,
    StorageTransport transport) {
  const auto& c = stage.creds;
  // The three credential parts are checked in this order, and the first one missing ends creation
  // with a Fatal error.
  if (!c.AWS_KEY_ID) {
    co_return std::unexpected(
        IngestError::fatal("AWS credentials missing key_id - server configuration error"));
  }
  if (!c.AWS_SECRET_KEY) {
    co_return std::unexpected(
        IngestError::fatal("AWS credentials missing secret_key - server configuration error"));
  }
  if (!c.AWS_TOKEN) {
    co_return std::unexpected(
        IngestError::fatal("AWS credentials missing token - server configuration error"));
  }
  // The region becomes part of the endpoint's host name.
  if (!is_host_name_text(stage.region, false)) {
    co_return std::unexpected(IngestError::fatal(
        fmt::format("AWS region '{}' is not a valid host name label", stage.region)));
  }
  AwsCredentials creds{*c.AWS_KEY_ID, *c.AWS_SECRET_KEY, *c.AWS_TOKEN, stage.expiry_time_ms};
  // An explicit use_fips from the server takes precedence. Without it, FIPS is used only for
  // regions that begin with us-gov.
  const bool use_fips =
      stage.use_fips ? *stage.use_fips
                     : stage.region.size() >= 6 && std::string_view(stage.region).starts_with("us-gov");
  // Used only in the log lines below, to show whether the server gave a value.
  const std::string from_server =
      stage.use_fips ? fmt::format("Some({})", *stage.use_fips) : std::string("None");
  if (use_fips) {
    NV_LOG_INFO(kLogTarget, "Enabling FIPS S3 endpoint for region '{}' (use_fips_from_server={})",
                stage.region, from_server);
  } else {
    NV_LOG_INFO(kLogTarget, "Using standard S3 endpoint for region '{}' (use_fips_from_server={})",
                stage.region, from_server);
  }
  Settings settings{
      .region = stage.region,
      .use_fips = use_fips,
      .max_attempts = std::max<std::uint32_t>(config.file_upload_max_retry_count, 1),
      .initial_backoff = config.file_upload_initial_backoff_seconds,
      .max_backoff = config.file_upload_max_backoff_seconds,
      .timeout = config.file_upload_timeout_seconds,
  };
  co_return std::make_shared<const S3Client>(std::move(client_identifier), std::move(stage),
                                             std::move(creds), std::move(settings),
                                             std::move(transport));
}

std::string S3Client::endpoint_for(std::string_view bucket) const {
  const std::string_view suffix = std::string_view(settings_.region).starts_with("cn-")
                                      ? "amazonaws.com.cn"
                                      : "amazonaws.com";
  return fmt::format("https://{}.{}.{}.{}", bucket, settings_.use_fips ? "s3-fips" : "s3",
                     settings_.region, suffix);
}

asio::awaitable<Result<UploadOutcome>> S3Client::upload(Stream payload, std::string file_name,
                                                        UploadMetrics metrics,
                                                        std::optional<UploadResume> resume) const {
  // shared_from_this keeps the client alive for the whole coroutine, so the client must be owned
  // by a shared_ptr, as create returns it.
  return run_upload(shared_from_this(), std::move(payload), std::move(file_name),
                    std::move(metrics), std::move(resume));
}

namespace {

// One PutObject with the standard retry mode: each attempt signed afresh and its body sent from
// the first byte.
class S3Put final : public storage::StoreUpload {
 public:
  StorageTransport transport;
  ClientIdentifier client_identifier;
  AwsCredentials creds;
  S3Client::Settings settings;
  std::string url;
  std::string host;
  std::string canonical_uri;
  std::string payload_hash;
  Stream payload{nullptr};
  std::string key;
  std::string file_path;
  std::int64_t size = 0;

  // The date is read afresh on every attempt, so a retry is signed with the time it is actually
  // sent. The three headers pushed below carry the same values as the signed ones, and a change to
  // either list must be made to the other.
  asio::awaitable<Result<HttpResult>> attempt(std::chrono::steady_clock::time_point) const override {
    const std::string amz_date = amz_date_of(transport.clock->wall_now());
    SigV4Request sreq;
    sreq.method = "PUT";
    sreq.host = host;
    sreq.canonical_uri = canonical_uri;
    sreq.payload_sha256_hex = payload_hash;
    sreq.headers = {{"host", host},
                    {"x-amz-content-sha256", payload_hash},
                    {"x-amz-date", amz_date},
                    {"x-amz-security-token", creds.session_token}};
    HttpRequest req;
    req.method = HttpMethod::Put;
    req.url = url;
    req.headers.push_back("x-amz-content-sha256", payload_hash);
    req.headers.push_back("x-amz-date", amz_date);
    req.headers.push_back("x-amz-security-token", creds.session_token);
    req.headers.push_back("Authorization",
                          sigv4_authorization(sreq, creds.access_key_id, creds.secret_access_key,
                                              settings.region, "s3", amz_date));
    storage::set_upload_body(req, payload, false);
    // The store's connect time-out is the upload time-out, not the client's own.
    if (settings.timeout > std::chrono::nanoseconds::zero()) {
      // Rounds up to whole milliseconds, so 1.5 ms becomes 2 ms. A time-out of zero or less leaves
      // the transport's default in place.
      req.connect_timeout = std::chrono::ceil<std::chrono::milliseconds>(settings.timeout);
    }
    co_return co_await transport.http->send(std::move(req));
  }

  bool refuses_credentials(const HttpResponse& answer) const override {
    return answer.status == 401 ||
           (answer.status == 400 && answer.body.find(kExpiredTokenPhrase) != std::string::npos);
  }

  storage::StoredAnswer read_stored(const HttpResponse& answer) const override {
    return {stored_object(answer), static_cast<double>(size)};
  }

  // A missing ETag is an upload error. Once check_etag accepts the tag, its first and last
  // characters are dropped, so "\"abc\"" is stored as abc.
  Result<UploadedFile> stored_object(const HttpResponse& answer) const {
    const auto etag = answer.headers.get("ETag");
    if (!etag) {
      return std::unexpected(upload_error(
          fmt::format("Missing ETag in AWS response for client={}", client_identifier)));
    }
    if (auto checked = storage::check_etag(*etag, "AWS", client_identifier.to_string()); !checked) {
      return std::unexpected(std::move(checked).error());
    }
    return UploadedFile{file_path, std::string(etag->substr(1, etag->size() - 2))};
  }

  std::string stored_text(std::chrono::nanoseconds elapsed) const override {
    return fmt::format("FileUploader: uploaded file to s3. file_name={}, upload_size={},  elapsed={}",
                       key, size, format_duration_short(elapsed));
  }

  std::string answer_error(const HttpResponse& answer) const override {
    // Only the error code and message of the answer: an S3 error document may echo the
    // canonical request, which holds the session token.
    const std::string code = storage::xml_element(answer.body, "Code");
    const std::string message = storage::xml_element(answer.body, "Message");
    // An empty Code element is shown as "unhandled error", and {:?} prints the code in quotes.
    return fmt::format("service error: status {}: {}: {} (ServiceError {{ code: {:?}, status: {} }})",
                       answer.status, code.empty() ? "unhandled error" : code, message, code,
                       answer.status);
  }

  std::string transport_error(const HttpError& error) const override {
    return fmt::format("dispatch failure: {} ({})", error.message(), error.debug());
  }

  // Always succeeds: any time-out becomes this message, with the limit in short form.
  Result<std::string> time_out_error(std::chrono::nanoseconds limit) const override {
    return fmt::format("timeout: operation timed out after {}: {}", format_duration_short(limit),
                       kDeadlineElapsedMessage);
  }

  std::string failure_text(std::string_view error, std::chrono::nanoseconds elapsed) const override {
    return fmt::format(
        "Failed to upload file to s3. file_name={},  upload_size={}, elapsed={}, error={}", key,
        size, format_duration_short(elapsed), error);
  }

  // The two credential values handed to the upload frame as its secrets.
  std::vector<std::string_view> secrets() const override {
    return {creds.secret_access_key, creds.session_token};
  }
};

}  // namespace

asio::awaitable<Result<UploadOutcome>> S3Client::run_upload(std::shared_ptr<const S3Client> self,
                                                            Stream payload, std::string file_name,
                                                            UploadMetrics metrics,
                                                            std::optional<UploadResume> resume) {
  const S3Client& c = *self;
  std::string bucket;
  std::string prefix;
  // The stage's bucket and prefix are used only when both are non-empty. Otherwise the location is
  // split at its first slash, so "bkt/a/b/" gives bucket bkt and prefix "a/b/". A location with no
  // slash is an upload error.
  if (!c.stage_.bucket_name.empty() && !c.stage_.path_prefix.empty()) {
    bucket = c.stage_.bucket_name;
    prefix = c.stage_.path_prefix;
  } else {
    const std::size_t slash = c.stage_.location.find('/');
    if (slash == std::string::npos) {
      co_return std::unexpected(upload_error(fmt::format(
          "Invalid pipe location! Client={}, location={}", c.client_identifier_,
          c.stage_.location)));
    }
    bucket = c.stage_.location.substr(0, slash);
    prefix = c.stage_.location.substr(slash + 1);
  }
  // The bucket is the first label of the endpoint's host name.
  if (!is_host_name_text(bucket, false)) {
    co_return std::unexpected(upload_error(fmt::format(
        "Invalid bucket name in pipe location! Client={}, bucket={}", c.client_identifier_,
        bucket)));
  }
  // A payload whose size cannot be found fails here, before anything is hashed or sent.
  auto size = storage::upload_size(payload);
  if (!size) co_return std::unexpected(std::move(size).error());

  auto put = std::make_shared<S3Put>();
  put->transport = c.transport_;
  put->client_identifier = c.client_identifier_;
  put->creds = c.creds_;
  put->settings = c.settings_;
  // No separator is added between the prefix and file name, so prefix "a/b/" with file f gives the
  // key a/b/f.ndjson.
  put->key = prefix + file_name + ".ndjson";
  put->file_path = bucket + "/" + put->key;
  put->size = *size;
  const std::string endpoint = c.endpoint_for(bucket);
  put->host = endpoint.substr(std::string_view("https://").size());
  put->canonical_uri = "/" + storage::encode_object_path(put->key);
  put->url = endpoint + put->canonical_uri;
  // The hash is taken once from this stream and reused by every attempt, since each attempt
  // resends the body from its first byte.
  put->payload = Stream(payload.arrays(), payload.gcs_chunk_size());
  put->payload_hash = sha256_of_stream(put->payload);

  storage::UploadFrame frame{
      .log_target = kLogTarget,
      .clock = c.transport_.clock,
      .retry = {.max_attempts = c.settings_.max_attempts,
                .initial_backoff = c.settings_.initial_backoff,
                .max_backoff = c.settings_.max_backoff},
      .failure_level = LogLevel::Error,
  };
  // The frame gets a time limit only when the configured time-out is positive.
  if (c.settings_.timeout > std::chrono::nanoseconds::zero()) frame.time_limit = c.settings_.timeout;
  co_return co_await storage::run_store_upload(std::move(frame), std::move(put), std::move(metrics),
                                               std::move(resume));
}

}  // namespace nv
