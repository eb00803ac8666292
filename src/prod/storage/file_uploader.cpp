#include "prod/storage/file_uploader.h"

#include <fmt/core.h>

#include <utility>

#include "prod/metrics/metric_factory.h"
#include "prod/storage/storage_common.h"
#include "util/log/log.h"
#include "util/runtime/runtime.h"
#include "util/runtime/timeout.h"
#include "util/time/duration_text.h"

namespace nv {
namespace {

constexpr std::string_view kLogTarget = "core::prod::storage::file_uploader";
constexpr std::string_view kKickReason = "File upload failed with auth error";
constexpr std::string_view kUnreachableKickReason = "File upload could not reach the stage";

IngestError upload_error(std::string message) {
  return IngestError{errors::FileUploadError{std::move(message)}};
}

// The watcher: builds a stage client from every newer pipe information and installs it. A
// failed build leaves the current client in place and waits for the next update, so one bad
// update does not end credential refresh for the client's life.
asio::awaitable<IngestError> run_watcher(ClientIdentifier client_identifier, Config config,
                                         std::shared_ptr<StorageClientSlot> slot,
                                         WatchReceiver<NvPipeInfoResult> pipe_info,
                                         StorageClientFactory factory,
                                         std::shared_ptr<Clock> clock) {
  for (;;) {
    auto woke = co_await with_timeout(clock, FileUploader::kWatcherWaitLog, pipe_info.changed());
    if (!woke) {
      NV_LOG_INFO(kLogTarget, "PipeInfoWatcher: waiting for pipe info update for {}",
                  client_identifier);
      continue;
    }
    if (!*woke) {
      co_return IngestError::fatal(
          fmt::format("pipe_info_watcher channel has been closed for {}", client_identifier),
          make_cause("channel closed"));
    }
    // Only the latest value counts: updates published in between are not built one by one.
    NvPipeInfoResult info = pipe_info.get_and_mark_seen();
    const auto answered = info.kicks_answered_until;
    auto next = co_await factory(client_identifier, config, std::move(info.stage_location));
    if (!next) {
      NV_LOG_WARN(kLogTarget,
                  "PipeInfoWatcher: failed to build the stage client for {}, keeping the "
                  "current one: {}",
                  client_identifier, next.error());
      continue;
    }
    co_await slot->replace(std::move(*next), answered);
    NV_LOG_INFO(kLogTarget, "PipeInfoWatcher: updated stage location info for client {}",
                client_identifier);
  }
}

}  // namespace

FileUploaderMetrics FileUploaderMetrics::create(const ClientIdentifier& client) {
  const MetricLabels labels = MetricLabels::for_client(client).with_telemetry();
  return FileUploaderMetrics{
      .file_upload_count = create_counter("file_upload_count", labels),
      .file_upload_error_count = create_counter("file_upload_error_count", labels),
      .file_upload_bytes = create_histogram("file_upload_bytes", labels),
      .file_upload_latency_ms = create_histogram("file_upload_latency_ms", labels),
  };
}

FileUploader::FileUploader(ClientIdentifier client_identifier, Config config,
                           std::shared_ptr<StorageClientSlot> slot, RefreshKickSender kicker,
                           TaskHandle<IngestError> watcher, std::string_view provider_name,
                           FileUploaderMetrics metrics, std::shared_ptr<Clock> clock,
                           Encryptor encryptor)
    : client_identifier_(std::move(client_identifier)),
      config_(std::move(config)),
      slot_(std::move(slot)),
      kicker_(std::move(kicker)),
      watcher_(std::move(watcher)),
      provider_name_(provider_name),
      metrics_(std::move(metrics)),
      clock_(or_system_clock(std::move(clock))),
      encryptor_(std::move(encryptor)) {}

asio::awaitable<Result<std::shared_ptr<FileUploader>>> FileUploader::create(
    ClientIdentifier client_identifier, Config config, WatchReceiver<NvPipeInfoResult> pipe_info,
    PipeRefreshKicker kicker, FileUploaderOptions options) {
  RefreshKickSender send = [kicker = std::move(kicker)](PipeRefreshKick kick) {
    return kicker.send(std::move(kick));
  };
  return create(std::move(client_identifier), std::move(config), std::move(pipe_info),
                std::move(send), std::move(options));
}

asio::awaitable<Result<std::shared_ptr<FileUploader>>> FileUploader::create(
    ClientIdentifier client_identifier, Config config, WatchReceiver<NvPipeInfoResult> pipe_info,
    RefreshKickSender kicker, FileUploaderOptions options) {
  if (!options.factory) {
    auto transport = storage::complete_transport(std::move(options.transport));
    if (!transport) co_return std::unexpected(std::move(transport).error());
    if (!options.clock) options.clock = transport->clock;
    options.factory = [transport = std::move(*transport)](ClientIdentifier id, Config cfg,
                                                          NvStageLocationInfo stage) {
      return CloudStorageClient::create(std::move(id), std::move(cfg), std::move(stage),
                                        transport);
    };
  }
  auto clock = or_system_clock(std::move(options.clock));
  Encryptor encryptor(config, pipe_info);
  NvPipeInfoResult info = pipe_info.get_and_mark_seen();
  auto first = co_await options.factory(client_identifier, config, std::move(info.stage_location));
  if (!first) co_return std::unexpected(std::move(first).error());
  const std::string_view provider_name = (*first)->provider_name();
  auto slot = std::make_shared<StorageClientSlot>(std::move(*first), info.kicks_answered_until);
  auto watcher = start(client_identifier, config, slot, std::move(pipe_info), options.factory,
                       clock);
  if (!watcher) co_return std::unexpected(std::move(watcher).error());
  FileUploaderMetrics metrics =
      options.metrics ? std::move(*options.metrics) : FileUploaderMetrics::create(client_identifier);
  co_return std::make_shared<FileUploader>(std::move(client_identifier), std::move(config),
                                           std::move(slot), std::move(kicker),
                                           std::move(*watcher), provider_name, std::move(metrics),
                                           std::move(clock), std::move(encryptor));
}

Result<TaskHandle<IngestError>> FileUploader::start(ClientIdentifier client_identifier,
                                                    Config config,
                                                    std::shared_ptr<StorageClientSlot> slot,
                                                    WatchReceiver<NvPipeInfoResult> pipe_info,
                                                    StorageClientFactory factory,
                                                    std::shared_ptr<Clock> clock) {
  auto rt = runtime();
  if (!rt) return std::unexpected(std::move(rt).error());
  return rt->spawn(run_watcher(std::move(client_identifier), std::move(config), std::move(slot),
                               std::move(pipe_info), std::move(factory),
                               or_system_clock(std::move(clock))));
}

asio::awaitable<Result<UploadedFile>> FileUploader::upload(std::string file_name,
                                                           Stream payload) const {
  return run_upload(shared_from_this(), std::move(file_name), std::move(payload), nullptr);
}

asio::awaitable<Result<UploadedFile>> FileUploader::upload_encrypted(
    std::string file_name, std::shared_ptr<EncryptedPayload> file) const {
  Stream payload = file->payload;
  return run_upload(shared_from_this(), std::move(file_name), std::move(payload),
                    std::move(file));
}

asio::awaitable<Result<UploadedFile>> FileUploader::run_upload(
    std::shared_ptr<const FileUploader> self, std::string file_name, Stream payload,
    std::shared_ptr<EncryptedPayload> file) {
  auto result = co_await self->attempts(std::move(file_name), std::move(payload), file.get());
  if (result) {
    self->metrics_.file_upload_count.increment(1);
  } else {
    self->metrics_.file_upload_error_count.increment(1);
  }
  co_return result;
}

asio::awaitable<Result<StorageClientSlot::Current>> FileUploader::await_fresh_client(
    std::string reason) const {
  Clock& clock = *clock_;
  const auto asked = clock.now();
  if (!kicker_(PipeRefreshKick{client_identifier_.to_string(), std::move(reason), asked})) {
    co_return std::unexpected(IngestError::fatal(
        fmt::format("PipeInfoWatcher: pipe_info_refresh_kicker channel has been closed for {}",
                    client_identifier_),
        make_cause("channel closed")));
  }
  for (;;) {
    if (clock.now() - asked >= kNewClientWait) {
      co_return std::unexpected(IngestError::fatal(fmt::format(
          "PipeInfoWatcher: failed to get the new client and stage info within {} for {}",
          format_duration_short(kNewClientWait), client_identifier_)));
    }
    // Neither a new generation nor a new location will do: a client installed meanwhile may
    // come from a fetch the service answered before this kick, with the credentials it refused.
    if (auto current = co_await slot_->current(); current.kicks_answered_until >= asked) {
      co_return current;
    }
    co_await clock.sleep(kPollInterval);
  }
}

// Runs inside run_upload, which holds the uploader (and the file) alive.
asio::awaitable<Result<UploadedFile>> FileUploader::attempts(std::string file_name,
                                                             Stream payload,
                                                             EncryptedPayload* file) const {
  Clock& clock = *clock_;
  const auto start = clock.now();
  const UploadMetrics upload_metrics{metrics_.file_upload_bytes, metrics_.file_upload_latency_ms};
  // Set while the next attempt goes on with the budget of a round that stopped to ask for fresh
  // pipe information, which then named the same stage.
  std::optional<UploadResume> resume;
  // The error of the last round that could not reach the stage, for the final error.
  std::string unreachable_text;
  // Rounds refused for their credentials, and rounds that could not reach the stage, each up to
  // kMaxAttempts. Counted apart: the rounds of an outage must not use up the refusals that meet
  // the credentials it outlived once the stage answers again.
  std::uint32_t refusals = 0;
  std::uint32_t unreachable_rounds = 0;
  for (;;) {
    // The attempt holds its own reference: a client the watcher replaces meanwhile stays alive.
    const StorageClientSlot::Current attempt = co_await slot_->current();
    // Between attempts nothing reads the file's bytes, so they may be rewritten in place. The
    // pipe information that named this attempt's stage was published before its client was
    // installed, so its key is already the latest here.
    if (file) {
      auto reencrypted = encryptor_.reencrypt_if_rekeyed(*file);
      if (!reencrypted) co_return std::unexpected(std::move(reencrypted).error());
      if (*reencrypted) {
        NV_LOG_INFO(kLogTarget,
                    "FileUploader: file {} encrypted again under the pipe key {} for client={}",
                    file_name, file->master_key_id, client_identifier_);
      }
    }
    auto outcome = co_await attempt.client->upload(
        Stream(payload.arrays(), payload.gcs_chunk_size()), file_name, upload_metrics,
        std::exchange(resume, std::nullopt));
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    if (auto* uploaded = std::get_if<UploadedFile>(&*outcome)) {
      if (refusals + unreachable_rounds != 0) {
        NV_LOG_INFO(kLogTarget, "FileUploader: uploaded file to {}. file_name={}, elapsed={}",
                    provider_name_, uploaded->file_path, format_duration_short(clock.now() - start));
      }
      co_return std::move(*uploaded);
    }
    std::string_view reason = kKickReason;
    auto* unreachable = std::get_if<StageUnreachable>(&*outcome);
    if (unreachable) {
      // The stage could not be reached: it may have moved, as it does when the service
      // restarts elsewhere, and only fresh pipe information names its new address. Refreshes
      // stay the pipe information manager's minimum interval apart, however many uploads ask.
      if (++unreachable_rounds >= kMaxAttempts) {
        co_return std::unexpected(upload_error(std::move(unreachable->message)));
      }
      NV_LOG_INFO(kLogTarget,
                  "FileUploader: could not reach the stage of provider={}, retry_count={}. "
                  "Refreshing the pipe information and retrying.",
                  provider_name_, unreachable_rounds - 1);
      reason = kUnreachableKickReason;
      unreachable_text = unreachable->message;
    } else {
      NV_LOG_INFO(kLogTarget,
                  "FileUploader: received token expired error for provider={}, retry_count={}. "
                  "Refreshing credentials and retrying.",
                  provider_name_, refusals);
      ++refusals;
    }
    // The last refusal asks too: the upload gives up, but the uploads after it find
    // credentials fetched after the refusal.
    auto fresh = co_await await_fresh_client(std::string(reason));
    if (!fresh) co_return std::unexpected(std::move(fresh).error());
    if (!unreachable) {
      if (refusals < kMaxAttempts) continue;
      std::string message = fmt::format(
          "Failed to upload file to {} with unauthorized or token expiration error after token "
          "refresh with retries={} for client={}",
          provider_name_, refusals, client_identifier_);
      if (!unreachable_text.empty()) {
        message +=
            fmt::format("; before that the stage could not be reached: {}", unreachable_text);
      }
      co_return std::unexpected(upload_error(std::move(message)));
    }
    // Fresh pipe information that names the same stage address says the stage is down where it
    // was, not moved: the upload goes on resending there for what is left of its store's budget.
    if (!same_stage_address(fresh->client->stage_location(), attempt.client->stage_location())) {
      continue;
    }
    if (!unreachable->resume) {
      co_return std::unexpected(upload_error(std::move(unreachable->message)));
    }
    NV_LOG_INFO(kLogTarget,
                "FileUploader: the refreshed pipe information names the same stage of "
                "provider={}; resending there for the rest of the upload's retry budget. "
                "file_name={}",
                provider_name_, file_name);
    resume = unreachable->resume;
  }
}

}  // namespace nv
