// The Google Cloud Storage stage client: one media upload per upload, authorised by the bearer
// token the service issued or by a token exchanged for the stage's service-account key.
// Immutable once built but for the cached exchanged token (under its own lock); any number of
// upload tasks may use it at once. Kept alive by the CloudStorageClient wrapping it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "prod/client_identifier.h"
#include "prod/security/private_key.h"
#include "prod/storage/cloud_provider.h"

namespace nv {

// What a credentials object gives for the next request: the headers to add, or the answer of a
// token exchange that refused the credentials (401 or 403), which the upload reports as a
// credential refusal like a refused upload.
struct GcsAuthorization {
  HttpHeaders headers;
  std::optional<HttpResponse> refused;
};

// The credentials object of the storage client: the request headers to add to every request.
class GcsCredentialsProvider {
 public:
  virtual ~GcsCredentialsProvider() = default;
  // The headers for the next request, or Fatal (its text never holds a secret). A token
  // exchange made for them is limited to `time_limit` when one is given.
  virtual asio::awaitable<Result<GcsAuthorization>> headers(
      SharedHttpClient http, Clock& clock,
      std::optional<std::chrono::milliseconds> time_limit) const = 0;
};

// The access token that the service issued for the stage.
struct NorvaneGcsCredentials {
  SecretString access_token;
  std::shared_ptr<const GcsCredentialsProvider> into_provider() &&;
};

// The fields of a service-account key that the token exchange uses.
struct GcsServiceAccountKey {
  std::string client_email;
  std::string private_key_id;
  security::RsaPrivateKey private_key;
};

// Turns the key's JSON parse failure into Fatal "Failed to parse service account JSON
// (length={}): {}" (the parser's position text), a success through unchanged.
template <typename T>
Result<T> map_service_account_json_error(std::expected<T, std::string> r, std::size_t length) {
  if (r) return std::move(*r);
  return std::unexpected(IngestError::fatal(
      fmt::format("Failed to parse service account JSON (length={}): {}", length, r.error()),
      make_cause(r.error())));
}
// Turns a credentials construction failure into Fatal "Failed to create service account
// credentials (json_length={}): {}", a success through unchanged.
template <typename T>
Result<T> map_service_account_credentials_error(std::expected<T, std::string> r,
                                                std::size_t length) {
  if (r) return std::move(*r);
  return std::unexpected(IngestError::fatal(
      fmt::format("Failed to create service account credentials (json_length={}): {}", length,
                  r.error()),
      make_cause(r.error())));
}

// Reads a decoded service-account key: a JSON object with "client_email", "private_key" (PEM
// PKCS#8 RSA) and optionally "private_key_id". Errors name a position or a field, never the
// key's bytes.
Result<GcsServiceAccountKey> parse_service_account_key(std::string_view json);

class GcsClient final : public StorageProvider, public std::enable_shared_from_this<GcsClient> {
 public:
  struct Settings {
    // The whole upload (token exchange, attempts and back-off) ends this long after it began.
    std::chrono::nanoseconds timeout;
    std::uint32_t max_attempts = 1;
    std::chrono::nanoseconds initial_backoff;
    std::chrono::nanoseconds max_backoff;
  };

  // Checks the back-off settings, then picks the credentials (GCS_ACCESS_TOKEN, else the
  // base64 service-account key, else Fatal), then the bucket and path.
  static asio::awaitable<Result<std::shared_ptr<const GcsClient>>> create(
      ClientIdentifier client_identifier, Config config, NvStageLocationInfo stage,
      StorageTransport transport);

  asio::awaitable<Result<UploadOutcome>> upload(Stream payload, std::string file_name,
                                                UploadMetrics metrics,
                                                std::optional<UploadResume> resume) const override;

  const std::string& bucket() const { return bucket_; }
  const std::string& path() const { return path_; }
  const std::string& resource_name() const { return resource_name_; }

  GcsClient(ClientIdentifier client_identifier, NvStageLocationInfo stage, GcsLocation location,
            std::shared_ptr<const GcsCredentialsProvider> credentials, Settings settings,
            StorageTransport transport);

 private:
  static asio::awaitable<Result<UploadOutcome>> run_upload(std::shared_ptr<const GcsClient> self,
                                                           Stream payload, std::string file_name,
                                                           UploadMetrics metrics,
                                                           std::optional<UploadResume> resume);

  ClientIdentifier client_identifier_;
  NvStageLocationInfo stage_;
  std::string bucket_;
  std::string path_;
  std::string resource_name_;
  std::shared_ptr<const GcsCredentialsProvider> credentials_;
  Settings settings_;
  StorageTransport transport_;
};

// The fixed endpoints of the store.
inline constexpr std::string_view kGcsUploadEndpoint = "https://storage.googleapis.com";
inline constexpr std::string_view kGcsTokenEndpoint = "https://oauth2.googleapis.com/token";

}  // namespace nv
