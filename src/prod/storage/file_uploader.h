// The client's file uploader: puts one encrypted file-mode batch into the pipe's stage and
// recovers from expired stage credentials, or a stage that cannot be reached, by asking the pipe
// information manager for a refresh and retrying with the client that the pipe information
// watcher installs next.
// upload() and next_file_name() may be called from any number of tasks at once. The uploader is
// shared by the client and every file-flush task; it owns the watcher task, which it aborts in
// shutdown() and when it is destroyed.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "prod/client_identifier.h"
#include "prod/ingest_error.h"
#include "prod/metrics/metric_handles.h"
#include "prod/nv_client/pipe_info_manager.h"
#include "prod/nv_client/records/pipe_info.h"
#include "prod/security/encryptor.h"
#include "prod/storage/cloud_provider.h"
#include "util/config/config.h"
#include "util/runtime/scoped_task.h"
#include "util/runtime/task.h"
#include "util/runtime/watch.h"
#include "util/stream/stream.h"
#include "util/time/clock.h"

namespace nv {

// The uploader's four metrics, under the client's labels with the telemetry flag set.
struct FileUploaderMetrics {
  Counter file_upload_count;        // +1 per upload() that returns a file
  Counter file_upload_error_count;  // +1 per upload() that returns an error
  Histogram file_upload_bytes;      // recorded by the provider after a store call
  Histogram file_upload_latency_ms;

  // Registers the four handles for `client` (empty handles until a recorder is installed).
  static FileUploaderMetrics create(const ClientIdentifier& client);
};

// Sends a refresh kick to the pipe information manager; false when nobody listens any more.
using RefreshKickSender = std::function<bool(PipeRefreshKick)>;

// Seams of the uploader and its watcher; empty members take the production defaults.
struct FileUploaderOptions {
  StorageTransport transport;     // what the stage clients send with
  StorageClientFactory factory;   // CloudStorageClient::create over `transport`
  std::shared_ptr<Clock> clock;   // polls, waits and elapsed times
  std::optional<FileUploaderMetrics> metrics;  // FileUploaderMetrics::create by default
};

class FileUploader : public std::enable_shared_from_this<FileUploader> {
 public:
  // Rounds of one upload refused for their credentials, and rounds of it that could not reach
  // the stage, each counted on its own: every such round asks for pipe information fetched
  // after it ended, the last refused one too, and waits for a client built from it.
  static constexpr std::uint32_t kMaxAttempts = 3;
  // How long a refused upload waits for the watcher to install a client built from fresh pipe
  // information, and how often it looks.
  static constexpr std::chrono::seconds kNewClientWait{600};
  static constexpr std::chrono::milliseconds kPollInterval{100};
  // The watcher logs that it still waits after this long without an update.
  static constexpr std::chrono::seconds kWatcherWaitLog{300};

  // Client creation: builds the stage client of the receiver's current pipe information (marking
  // it seen), puts it in a fresh slot, starts the watcher and registers the metrics. Fails with
  // the stage client's error, or the runtime's.
  static asio::awaitable<Result<std::shared_ptr<FileUploader>>> create(
      ClientIdentifier client_identifier, Config config,
      WatchReceiver<NvPipeInfoResult> pipe_info, PipeRefreshKicker kicker,
      FileUploaderOptions options = {});
  // Same, with any kick sender (tests).
  static asio::awaitable<Result<std::shared_ptr<FileUploader>>> create(
      ClientIdentifier client_identifier, Config config,
      WatchReceiver<NvPipeInfoResult> pipe_info, RefreshKickSender kicker,
      FileUploaderOptions options = {});

  // Spawns the pipe information watcher over `slot` on the current worker runtime: on every
  // newer pipe information it builds a stage client with `factory` and installs it. A failed
  // build is logged at warn and the watcher keeps watching; it ends with Fatal "pipe_info_watcher
  // channel has been closed for {}" once the manager is gone, or when aborted. Fails with the
  // runtime's error.
  static Result<TaskHandle<IngestError>> start(ClientIdentifier client_identifier, Config config,
                                               std::shared_ptr<StorageClientSlot> slot,
                                               WatchReceiver<NvPipeInfoResult> pipe_info,
                                               StorageClientFactory factory,
                                               std::shared_ptr<Clock> clock);

  // Aborts the watcher task (it holds no reference to the uploader).
  ~FileUploader() = default;
  FileUploader(const FileUploader&) = delete;
  FileUploader& operator=(const FileUploader&) = delete;

  // Uploads `payload` (from its first byte, on every attempt) under `file_name` (bare, without
  // extension). A refusal of the credentials, or a stage that could not be reached, kicks a
  // refresh and waits for a client built from pipe information fetched after the kick; the
  // upload fails at the kMaxAttempts-th refusal (after that refresh) or unreachable round. When
  // the refresh after an unreachable stage names the same stage, the next round goes on
  // resending there for the rest of the store's retry budget. Any other error is returned at
  // once.
  asio::awaitable<Result<UploadedFile>> upload(std::string file_name, Stream payload) const;
  // Uploads an encrypted file as upload() does, but before every attempt a file whose pipe key is
  // no longer the latest is encrypted again under the latest one (in place; see
  // Encryptor::reencrypt_if_rekeyed): fresh pipe information after a service restart may bring
  // a new key, and the service reads a file only with the key its fragment names. `file` names
  // the key and IV of the stored object afterwards; it is not read or written by anyone else
  // while the upload runs.
  asio::awaitable<Result<UploadedFile>> upload_encrypted(
      std::string file_name, std::shared_ptr<EncryptedPayload> file) const;

  // The next file name of this client: "0", "1", ... never the same twice.
  std::string next_file_name() { return std::to_string(file_counter_.fetch_add(1)); }

  // "AWS S3", "Azure Blob Storage" or "Google Cloud Storage", by the first stage client.
  std::string_view provider_name() const { return provider_name_; }
  const std::shared_ptr<StorageClientSlot>& storage_client() const { return slot_; }
  const FileUploaderMetrics& metrics() const { return metrics_; }
  bool watcher_finished() const { return watcher_.is_finished(); }

  // Aborts the watcher task; returns whether it had already finished.
  bool shutdown() const { return watcher_.abort(); }

  // For create(); use create().
  FileUploader(ClientIdentifier client_identifier, Config config,
               std::shared_ptr<StorageClientSlot> slot, RefreshKickSender kicker,
               TaskHandle<IngestError> watcher, std::string_view provider_name,
               FileUploaderMetrics metrics, std::shared_ptr<Clock> clock, Encryptor encryptor);

 private:
  static asio::awaitable<Result<UploadedFile>> run_upload(std::shared_ptr<const FileUploader> self,
                                                          std::string file_name, Stream payload,
                                                          std::shared_ptr<EncryptedPayload> file);
  asio::awaitable<Result<UploadedFile>> attempts(std::string file_name, Stream payload,
                                                 EncryptedPayload* file) const;
  // Kicks a refresh of the pipe information and waits, up to kNewClientWait, until the watcher
  // has installed a client built from information fetched after the kick.
  asio::awaitable<Result<StorageClientSlot::Current>> await_fresh_client(std::string reason) const;

  ClientIdentifier client_identifier_;
  Config config_;
  std::shared_ptr<StorageClientSlot> slot_;
  RefreshKickSender kicker_;
  ScopedTask<IngestError> watcher_;
  std::string_view provider_name_;
  std::atomic<std::uint64_t> file_counter_{0};
  FileUploaderMetrics metrics_;
  std::shared_ptr<Clock> clock_;
  Encryptor encryptor_;  // reads the latest pipe key for upload_encrypted()
};

}  // namespace nv
