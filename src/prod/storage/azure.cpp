#include "prod/storage/azure.h"

#include <fmt/core.h>

#include <variant>

#include "prod/storage/storage_common.h"
#include "prod/storage/upload_frame.h"
#include "util/log/log.h"
#include "util/text/ascii.h"
#include "util/time/duration_text.h"

namespace nv {
namespace {

constexpr std::string_view kLogTarget = "core::prod::storage::azure";
// The blob service's own retries stop after this much time in all.
constexpr std::chrono::seconds kMaxRetryTime{60};
// The Blob service version the requests speak.
constexpr std::string_view kBlobServiceVersion = "2020-08-04";

IngestError fatal(std::string message) { return IngestError::fatal(std::move(message)); }

bool is_query_char(char c) {
  return is_ascii_alnum(c) || std::string_view("-._~%+:,/").find(c) != std::string_view::npos;
}

}  // namespace

bool is_valid_sas_token(std::string_view sas) {
  bool has_sig = false;
  std::size_t start = 0;
  if (sas.empty()) return false;
  for (;;) {
    const std::size_t amp = sas.find('&', start);
    const std::string_view pair = sas.substr(start, amp - start);
    const std::size_t eq = pair.find('=');
    if (eq == 0 || eq == std::string_view::npos) return false;
    for (char c : pair) {
      if (c != '=' && !is_query_char(c)) return false;
    }
    if (pair.substr(0, eq) == "sig" && eq + 1 < pair.size()) has_sig = true;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return has_sig;
}

AzureBlobClient::AzureBlobClient(ClientIdentifier client_identifier, NvStageLocationInfo stage,
                                 std::string container, std::string path, std::string endpoint,
                                 std::string sas, Settings settings, StorageTransport transport)
    : client_identifier_(std::move(client_identifier)),
      stage_(std::move(stage)),
      container_(std::move(container)),
      path_(std::move(path)),
      endpoint_(std::move(endpoint)),
      sas_(std::move(sas)),
      settings_(settings),
      transport_(std::move(transport)) {}

Result<std::shared_ptr<const AzureBlobClient>> AzureBlobClient::create(
    ClientIdentifier client_identifier, const Config& config, NvStageLocationInfo stage,
    StorageTransport transport) {
  if (!stage.creds.AZURE_SAS_TOKEN) {
    return std::unexpected(
        fatal("Azure SAS token is missing from server credentials - server configuration error"));
  }
  std::string container;
  std::string path;
  if (!stage.bucket_name.empty() && !stage.path_prefix.empty()) {
    container = stage.bucket_name;
    path = stage.path_prefix;
  } else {
    const std::size_t slash = stage.location.find('/');
    if (slash == std::string::npos) {
      return std::unexpected(fatal(fmt::format(
          "Invalid Azure location format! Expected 'container/path/', got: '{}'", stage.location)));
    }
    container = stage.location.substr(0, slash);
    path = stage.location.substr(slash + 1);
  }
  if (!stage.storage_account) {
    return std::unexpected(fatal("Azure storage account not provided by server in stage location"));
  }
  if (!stage.storage_endpoint) {
    return std::unexpected(
        fatal("Azure storage endpoint not provided by server in stage location"));
  }
  // Both become the host of every request: anything but host-name text could carry a path,
  // credentials or another host.
  if (!is_host_name_text(*stage.storage_account, false)) {
    return std::unexpected(fatal(fmt::format(
        "Azure storage account '{}' is not a valid host name label", *stage.storage_account)));
  }
  if (!is_host_name_text(*stage.storage_endpoint, true)) {
    return std::unexpected(fatal(fmt::format(
        "Azure storage endpoint '{}' is not a valid host name", *stage.storage_endpoint)));
  }
  std::string endpoint =
      fmt::format("https://{}.{}", *stage.storage_account, *stage.storage_endpoint);
  SecretString sas = *stage.creds.AZURE_SAS_TOKEN;
  if (sas.starts_with('?')) sas.erase(0, 1);
  if (!is_valid_sas_token(sas)) {
    return std::unexpected(IngestError::fatal(
        "Failed to create Azure storage credentials",
        make_cause("the SAS token is not a shared access signature query text")));
  }
  Settings settings{
      .upload_timeout = config.file_upload_timeout_seconds,
      .initial_backoff = config.file_upload_initial_backoff_seconds,
      .max_backoff = config.file_upload_max_backoff_seconds,
      .max_retries = config.file_upload_max_retry_count,
  };
  return std::make_shared<const AzureBlobClient>(
      std::move(client_identifier), std::move(stage), std::move(container), std::move(path),
      std::move(endpoint), std::move(sas), settings, std::move(transport));
}

namespace {

// One Put Block Blob. The body is read from the payload's own chunks as it is sent, without a
// copy of the whole file; every resend reads it again from its first byte.
class AzurePut final : public storage::StoreUpload {
 public:
  StorageTransport transport;
  ClientIdentifier client_identifier;
  AzureBlobClient::Settings settings;
  SecretString url;
  SecretString sas;
  Stream payload{nullptr};
  std::string container;
  std::string blob_path;
  std::string file_name;
  std::string account;
  std::int64_t size = 0;

  asio::awaitable<Result<HttpResult>> attempt(std::chrono::steady_clock::time_point) const override {
    HttpRequest req;
    req.method = HttpMethod::Put;
    req.url = url;
    req.headers.push_back("x-ms-blob-type", "BlockBlob");
    req.headers.push_back("x-ms-version", std::string(kBlobServiceVersion));
    req.headers.push_back("Content-Type", "application/octet-stream");
    storage::set_upload_body(req, payload, false);
    if (settings.upload_timeout > std::chrono::nanoseconds::zero()) {
      req.timeout = std::chrono::ceil<std::chrono::milliseconds>(settings.upload_timeout);
    }
    co_return co_await transport.http->send(std::move(req));
  }

  bool refuses_credentials(const HttpResponse& answer) const override {
    return answer.status == 401 || answer.status == 403;
  }

  storage::StoredAnswer read_stored(const HttpResponse& answer) const override {
    return {stored_object(answer), static_cast<double>(size)};
  }

  Result<UploadedFile> stored_object(const HttpResponse& answer) const {
    const std::string etag(answer.headers.get("ETag").value_or(""));
    if (auto checked = storage::check_etag(etag, "Azure", client_identifier.to_string()); !checked) {
      return std::unexpected(std::move(checked).error());
    }
    return UploadedFile{container + "/" + blob_path, etag};
  }

  std::string stored_text(std::chrono::nanoseconds elapsed) const override {
    return fmt::format("Successfully uploaded file {} to Azure blob in {}ms, size: {} bytes, account: {}",
                       file_name,
                       std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), size,
                       account);
  }

  std::string answer_error(const HttpResponse& answer) const override {
    const auto code = answer.headers.get("x-ms-error-code");
    return fmt::format("HTTP status {}{}{}", answer.status, code ? ", error code " : "",
                       code ? *code : std::string_view());
  }

  Result<std::string> time_out_error(std::chrono::nanoseconds limit) const override {
    return std::unexpected(IngestError::fatal(fmt::format(
        "Azure blob upload timed out after {} for file {}", format_duration_short(limit), blob_path)));
  }

  std::string failure_text(std::string_view error, std::chrono::nanoseconds elapsed) const override {
    return fmt::format(
        "Failed to upload file to Azure. container={}, file={}, size={} bytes, elapsed={}, "
        "error={}",
        container, blob_path, size, format_duration_short(elapsed), error);
  }

  std::vector<std::string_view> secrets() const override { return {sas}; }
};

}  // namespace

asio::awaitable<Result<UploadOutcome>> AzureBlobClient::upload(
    Stream payload, std::string file_name, UploadMetrics metrics,
    std::optional<UploadResume> resume) const {
  return run_upload(shared_from_this(), std::move(payload), std::move(file_name),
                    std::move(metrics), std::move(resume));
}

asio::awaitable<Result<UploadOutcome>> AzureBlobClient::run_upload(
    std::shared_ptr<const AzureBlobClient> self, Stream payload, std::string file_name,
    UploadMetrics metrics, std::optional<UploadResume> resume) {
  const AzureBlobClient& c = *self;
  auto put = std::make_shared<AzurePut>();
  put->account = c.stage_.storage_account ? *c.stage_.storage_account : "UNKNOWN";
  NV_LOG_DEBUG(kLogTarget, "Starting Azure blob upload for client: {}, file: {}",
               c.client_identifier_, file_name);
  put->blob_path = c.path_ + file_name + ".ndjson";
  NV_LOG_DEBUG(kLogTarget, "Azure file upload: container='{}', blob_path='{}', account='{}'",
               c.container_, put->blob_path, put->account);
  auto size = storage::upload_size(payload);
  if (!size) co_return std::unexpected(std::move(size).error());

  put->transport = c.transport_;
  put->client_identifier = c.client_identifier_;
  put->settings = c.settings_;
  put->url = fmt::format("{}/{}/{}?{}", c.endpoint_, storage::encode_object_path(c.container_),
                         storage::encode_object_path(put->blob_path), c.sas_);
  put->sas = c.sas_;
  put->payload = Stream(payload.arrays(), payload.gcs_chunk_size());
  put->container = c.container_;
  put->file_name = std::move(file_name);
  put->size = *size;

  storage::UploadFrame frame{
      .log_target = kLogTarget,
      .clock = c.transport_.clock,
      // The blob service's own retries: at most `max_retries` resends, and no resend after
      // kMaxRetryTime of retrying; a back-off that would pass it ends in a last resend there.
      .retry = {.max_attempts = std::uint64_t{c.settings_.max_retries} + 1,
                .initial_backoff = c.settings_.initial_backoff,
                .max_backoff = c.settings_.max_backoff,
                .time_limit = kMaxRetryTime,
                .last_attempt_at_limit = true},
      .time_limit = c.settings_.upload_timeout,
      .failure_level = LogLevel::Warn,
  };
  co_return co_await storage::run_store_upload(std::move(frame), std::move(put), std::move(metrics),
                                               std::move(resume));
}

}  // namespace nv
