// The S3 stage client: one PutObject per upload, signed with AWS Signature Version 4 with the
// stage's session credentials, at the region's standard or FIPS endpoint. Immutable once built;
// any number of upload tasks may use it at once. Kept alive by the CloudStorageClient wrapping it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "prod/client_identifier.h"
#include "prod/storage/cloud_provider.h"
#include "util/text/secret.h"

namespace nv {

// The static credentials of one stage.
struct AwsCredentials {
  std::string access_key_id;
  SecretString secret_access_key;
  SecretString session_token;
  std::uint64_t expiry_time_ms = 0;
  std::string provider_name = "Brellin Streaming V2 SDK";
};

class S3Client final : public StorageProvider, public std::enable_shared_from_this<S3Client> {
 public:
  struct Settings {
    std::string region;
    bool use_fips = false;
    std::uint32_t max_attempts = 1;  // first attempt included
    std::chrono::nanoseconds initial_backoff;
    std::chrono::nanoseconds max_backoff;
    std::chrono::nanoseconds timeout;  // connect and whole operation
  };

  // Checks AWS_KEY_ID, AWS_SECRET_KEY and AWS_TOKEN in this order (Fatal "AWS credentials
  // missing ... - server configuration error"), that the region is host-name text, decides the
  // FIPS endpoint (use_fips when given, else a region that begins with "us-gov") and logs the
  // decision at info.
  static asio::awaitable<Result<std::shared_ptr<const S3Client>>> create(
      ClientIdentifier client_identifier, Config config, NvStageLocationInfo stage,
      StorageTransport transport);

  asio::awaitable<Result<UploadOutcome>> upload(Stream payload, std::string file_name,
                                                UploadMetrics metrics,
                                                std::optional<UploadResume> resume) const override;

  const Settings& settings() const { return settings_; }
  // "https://{bucket}.s3[-fips].{region}.amazonaws.com[.cn]"
  std::string endpoint_for(std::string_view bucket) const;

  S3Client(ClientIdentifier client_identifier, NvStageLocationInfo stage, AwsCredentials creds,
           Settings settings, StorageTransport transport);

 private:
  static asio::awaitable<Result<UploadOutcome>> run_upload(std::shared_ptr<const S3Client> self,
                                                           Stream payload, std::string file_name,
                                                           UploadMetrics metrics,
                                                           std::optional<UploadResume> resume);

  ClientIdentifier client_identifier_;
  NvStageLocationInfo stage_;
  AwsCredentials creds_;
  Settings settings_;
  StorageTransport transport_;
};

// AWS Signature Version 4 of one request.
struct SigV4Request {
  std::string method;
  std::string host;            // as sent in the Host header (with ":port" when not default)
  std::string canonical_uri;   // already URI-encoded path
  std::vector<std::pair<std::string, std::string>> query;  // decoded names and values
  std::map<std::string, std::string> headers;  // lower-case names to sign (host included)
  std::string payload_sha256_hex;
};

// The Authorization header value for `req` at `amz_date` ("YYYYMMDDTHHMMSSZ").
std::string sigv4_authorization(const SigV4Request& req, std::string_view access_key_id,
                                std::string_view secret_access_key, std::string_view region,
                                std::string_view service, std::string_view amz_date);

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace nv
