// The Azure Blob Storage stage client: one Put Block Blob per upload, authorised by the stage's
// SAS token, at "https://{storage_account}.{storage_endpoint}". Immutable once built; any number
// of upload tasks may use it at once. Kept alive by the CloudStorageClient that wraps it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "prod/client_identifier.h"
#include "prod/storage/cloud_provider.h"
#include "util/text/secret.h"

namespace nv {

class AzureBlobClient final : public StorageProvider,
                              public std::enable_shared_from_this<AzureBlobClient> {
 public:
  // Checks the stage in this order: SAS token, container and path ("container/path/" split at
  // the first "/" unless bucket_name and path_prefix are both given), storage account, storage
  // endpoint; the account and endpoint must be host-name text (the endpoint may end in
  // ":port"), and the SAS token a query text. Every failure is Fatal. Does not wait.
  static Result<std::shared_ptr<const AzureBlobClient>> create(ClientIdentifier client_identifier,
                                                               const Config& config,
                                                               NvStageLocationInfo stage,
                                                               StorageTransport transport);

  asio::awaitable<Result<UploadOutcome>> upload(Stream payload, std::string file_name,
                                                UploadMetrics metrics,
                                                std::optional<UploadResume> resume) const override;

  const std::string& container() const { return container_; }
  const std::string& path() const { return path_; }
  // "https://{account}.{endpoint}"
  const std::string& endpoint() const { return endpoint_; }

  struct Settings {
    std::chrono::nanoseconds upload_timeout;
    std::chrono::nanoseconds initial_backoff;
    std::chrono::nanoseconds max_backoff;
    std::uint32_t max_retries = 0;
  };

  AzureBlobClient(ClientIdentifier client_identifier, NvStageLocationInfo stage,
                  std::string container, std::string path, std::string endpoint,
                  std::string sas, Settings settings, StorageTransport transport);

 private:
  // The upload itself; holds its client alive until it ends.
  static asio::awaitable<Result<UploadOutcome>> run_upload(
      std::shared_ptr<const AzureBlobClient> self, Stream payload, std::string file_name,
      UploadMetrics metrics, std::optional<UploadResume> resume);

  ClientIdentifier client_identifier_;
  NvStageLocationInfo stage_;
  std::string container_;
  std::string path_;
  std::string endpoint_;
  SecretString sas_;  // without a leading "?"
  Settings settings_;
  StorageTransport transport_;
};

// Whether `sas` reads as a shared access signature: "&"-separated key=value pairs of URL query
// characters, one of them "sig".
bool is_valid_sas_token(std::string_view sas);

}  // namespace nv
