#include "prod/storage/azure.h"

#include <fmt/core.h>

#include <variant>

#include "prod/storage/storage_common.h"
#include "util/log/log.h"
#include "util/runtime/timeout.h"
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
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~%+:,/").find(c) != std::string_view::npos;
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

// One Put Block Blob with the blob service's own retries of passing faults: exponential
// back-off, at most `max_retries` resends and kMaxRetryTime of retrying in all. The last answer
// or transport failure is returned.
asio::awaitable<HttpResult> put_with_retries(SharedHttpClient http, std::shared_ptr<Clock> clock,
                                             SecretString url, Stream payload,
                                             AzureBlobClient::Settings settings) {
  const auto first = clock->now();
  for (std::uint32_t retry = 0;; ++retry) {
    HttpRequest req;
    req.method = HttpMethod::Put;
    req.url = url;
    req.headers.push_back("x-ms-blob-type", "BlockBlob");
    req.headers.push_back("x-ms-version", std::string(kBlobServiceVersion));
    req.headers.push_back("Content-Type", "application/octet-stream");
    req.body = RequestBody::source(storage::stream_body(payload, false));
    if (settings.upload_timeout > std::chrono::nanoseconds::zero()) {
      req.timeout = std::chrono::ceil<std::chrono::milliseconds>(settings.upload_timeout);
    }
    HttpResult result = co_await http->send(std::move(req));
    const bool transient = result ? storage::is_transient_status(result->status)
                                  : storage::is_transient_transport(*result.error());
    if (!transient || retry >= settings.max_retries ||
        clock->now() - first >= kMaxRetryTime) {
      co_return result;
    }
    co_await clock->sleep(
        storage::backoff_delay(settings.initial_backoff, settings.max_backoff, retry));
  }
}

}  // namespace

asio::awaitable<Result<UploadOutcome>> AzureBlobClient::upload(Stream payload,
                                                               std::string file_name,
                                                               UploadMetrics metrics) const {
  return run_upload(shared_from_this(), std::move(payload), std::move(file_name),
                    std::move(metrics));
}

asio::awaitable<Result<UploadOutcome>> AzureBlobClient::run_upload(
    std::shared_ptr<const AzureBlobClient> self, Stream payload, std::string file_name,
    UploadMetrics metrics) {
  const AzureBlobClient& c = *self;
  Clock& clock = *c.transport_.clock;
  const auto start = clock.now();
  const std::string_view account =
      c.stage_.storage_account ? std::string_view(*c.stage_.storage_account) : "UNKNOWN";
  NV_LOG_DEBUG(kLogTarget, "Starting Azure blob upload for client: {}, file: {}",
               c.client_identifier_, file_name);
  const std::string blob_path = c.path_ + file_name + ".ndjson";
  NV_LOG_DEBUG(kLogTarget, "Azure file upload: container='{}', blob_path='{}', account='{}'",
               c.container_, blob_path, account);
  auto size = storage::upload_size(payload);
  if (!size) co_return std::unexpected(std::move(size).error());

  // The body is read from the payload's own chunks as it is sent, without a copy of the whole
  // file; every resend reads it again from its first byte.
  const SecretString url = fmt::format("{}/{}/{}?{}", c.endpoint_,
                                      storage::encode_object_path(c.container_),
                                      storage::encode_object_path(blob_path), c.sas_);

  HttpResult result;
  auto put = put_with_retries(c.transport_.http, c.transport_.clock, url,
                              Stream(payload.arrays(), payload.gcs_chunk_size()), c.settings_);
  // A time-out too large to add to the current instant means no limit.
  const bool limited = c.settings_.upload_timeout <
                       std::chrono::steady_clock::time_point::max() - clock.now();
  if (limited) {
    auto timed = co_await with_timeout(c.transport_.clock, c.settings_.upload_timeout, std::move(put));
    if (!timed) {
      co_return std::unexpected(IngestError::fatal(
          fmt::format("Azure blob upload timed out after {} for file {}",
                      format_duration_short(c.settings_.upload_timeout), blob_path)));
    }
    result = std::move(*timed);
  } else {
    result = co_await std::move(put);
  }
  const auto elapsed = clock.now() - start;

  if (result && (result->status == 401 || result->status == 403)) co_return TokenExpired{};
  // A success answer is final once its head arrived: the blob is stored, whatever happens to the
  // rest of the answer.
  if (!result || result->status >= 300) {
    std::string error;
    if (!result) {
      error = result.error()->message();
    } else {
      const auto code = result->headers.get("x-ms-error-code");
      error = fmt::format("HTTP status {}{}{}", result->status, code ? ", error code " : "",
                          code ? *code : std::string_view());
    }
    error = storage::redact(std::move(error), {c.sas_});
    std::string text = fmt::format(
        "Failed to upload file to Azure. container={}, file={}, size={} bytes, elapsed={}, "
        "error={}",
        c.container_, blob_path, *size, format_duration_short(elapsed), error);
    NV_LOG_WARN(kLogTarget, "{}", text);
    // No connection at all, through every retry: the stage may have moved (a service restarted
    // elsewhere), which fresh pipe information tells.
    if (!result && result.error()->kind() == HttpErrorKind::Connect) {
      co_return StageUnreachable{std::move(text)};
    }
    co_return std::unexpected(IngestError{errors::FileUploadError{std::move(text)}});
  }

  metrics.file_upload_bytes.record(static_cast<double>(*size));
  metrics.file_upload_latency_ms.record(storage::whole_millis(elapsed));
  std::string file_path = c.container_ + "/" + blob_path;
  NV_LOG_INFO(kLogTarget, "Successfully uploaded file {} to Azure blob in {}ms, size: {} bytes, account: {}",
              file_name, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
              *size, account);
  const std::string etag(result->headers.get("ETag").value_or(""));
  if (auto checked = storage::check_etag(etag, "Azure", c.client_identifier_.to_string()); !checked) {
    co_return std::unexpected(std::move(checked).error());
  }
  co_return UploadedFile{std::move(file_path), etag};
}

}  // namespace nv
