// The client's handle to the pipe's stage (S3, Google Cloud Storage or Azure Blob Storage), built
// from one stage location and never changed; the slot that holds the current one; and what one
// provider upload returns. A finished client is read by any number of upload tasks at once.
// Clients are shared: the slot holds one reference and every upload attempt its own, so a client
// that the pipe information watcher replaces lives on until its last attempt has finished.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "prod/client_identifier.h"
#include "prod/ingest_error.h"
#include "prod/metrics/metric_handles.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "prod/nv_client/records/pipe_info.h"
#include "util/config/config.h"
#include "util/runtime/async_rw_lock.h"
#include "util/stream/stream.h"
#include "util/time/clock.h"

namespace nv {

// Where an object landed: "<bucket or container>/<object name>", and its entity tag (its form
// differs by provider).
struct UploadedFile {
  std::string file_path;
  std::string etag;
  bool operator==(const UploadedFile&) const = default;
};

// The store refused the stage credentials; nothing was stored.
struct TokenExpired {
  bool operator==(const TokenExpired&) const = default;
};

// Where an upload stands in its store's retry budget when it stopped early to ask for fresh pipe
// information: when its first attempt began, how many attempts it made, and when the store's
// back-off would have sent the next one. Given back to an upload on the same stage, the budget
// goes on from there.
struct UploadResume {
  std::chrono::steady_clock::time_point began;
  std::uint64_t attempts = 0;
  std::chrono::steady_clock::time_point next_attempt;
  bool operator==(const UploadResume&) const = default;
};

// The store could not be reached on the provider's last attempt (its address refused the
// connection, its name did not resolve, or the TLS handshake was reset or cut short): the stage
// may have moved, which only fresh pipe information tells. `message` is the text of the
// FileUploadError it ends with otherwise. `resume` is set when the upload stopped early to ask
// while its budget had room: an upload on the same stage goes on from there. Without it the
// budget is spent.
struct StageUnreachable {
  std::string message;
  std::optional<UploadResume> resume;
  bool operator==(const StageUnreachable&) const = default;
};

// The result of one provider upload; every other failure is an IngestError.
using UploadOutcome = std::variant<UploadedFile, TokenExpired, StageUnreachable>;

// The two histograms a provider records after a successful store call.
struct UploadMetrics {
  Histogram file_upload_bytes;
  Histogram file_upload_latency_ms;
};

// What the stage clients send with. Endpoints are fixed by the stage location; the HTTP client is
// the one seam through which tests reach loopback peers (connect-to overrides, extra trust
// anchors). Empty members are filled in: a new HTTP client on the current runtime, the real clock.
struct StorageTransport {
  SharedHttpClient http;
  std::shared_ptr<Clock> clock;
};

enum class StorageKind : std::uint8_t { S3, Azure, Gcs };

// One provider's upload of a payload under a file name; see CloudStorageClient::upload.
class StorageProvider {
 public:
  virtual ~StorageProvider() = default;
  virtual asio::awaitable<Result<UploadOutcome>> upload(
      Stream payload, std::string file_name, UploadMetrics metrics,
      std::optional<UploadResume> resume) const = 0;
};

class CloudStorageClient;
using SharedStorageClient = std::shared_ptr<const CloudStorageClient>;

class CloudStorageClient {
 public:
  // Builds the client for `stage.location_type`, compared exactly with "AZURE", "S3" and "GCS";
  // any other text fails with Fatal "Unsupported cloud storage type: {}". A provider's
  // construction error is returned unchanged (missing credentials, a host-name field that is not
  // made of host-name characters, a bad service-account key). Logs nothing on failure.
  static asio::awaitable<Result<SharedStorageClient>> create(ClientIdentifier client_identifier,
                                                             Config config,
                                                             NvStageLocationInfo stage,
                                                             StorageTransport transport = {});

  // A client over any provider (tests use providers of their own).
  CloudStorageClient(StorageKind kind, NvStageLocationInfo stage,
                     std::shared_ptr<const StorageProvider> provider)
      : kind_(kind), stage_(std::move(stage)), provider_(std::move(provider)) {}

  StorageKind kind() const { return kind_; }
  // The stage location the client was built from.
  const NvStageLocationInfo& stage_location() const { return stage_; }
  // "AWS S3", "Azure Blob Storage" or "Google Cloud Storage".
  std::string_view provider_name() const;

  // Puts `payload` (sent from its first byte) into the stage as one object whose name ends in
  // `file_name` + ".ndjson". Uploaded with the path and tag, TokenExpired when the store refused
  // the credentials, StageUnreachable when it could not be reached, or FileUploadError / Fatal
  // (see the providers). `resume` goes on with the budget of an earlier upload of the same
  // payload that stopped to ask for fresh pipe information, which named this client's stage.
  asio::awaitable<Result<UploadOutcome>> upload(Stream payload, std::string file_name,
                                                UploadMetrics metrics,
                                                std::optional<UploadResume> resume = {}) const {
    return provider_->upload(std::move(payload), std::move(file_name), std::move(metrics),
                             std::move(resume));
  }

 private:
  StorageKind kind_;
  NvStageLocationInfo stage_;
  std::shared_ptr<const StorageProvider> provider_;
};

// Whether two stage locations are reached at the same address of the same store: Azure Blob
// Storage at the same account and endpoint, S3 at the same bucket, region and FIPS choice, Google
// Cloud Storage always (its one endpoint). The path within the store and the credentials may
// differ: a stage that cannot be reached at an address it keeps is down, not moved.
bool same_stage_address(const NvStageLocationInfo& a, const NvStageLocationInfo& b);

// Builds a stage client from a stage location; CloudStorageClient::create unless a test gives
// another.
using StorageClientFactory = std::function<asio::awaitable<Result<SharedStorageClient>>(
    ClientIdentifier, Config, NvStageLocationInfo)>;

// The current stage client of a client, with the generation that tells one installed client from
// the next (the location text alone does not change when only the credentials are refreshed),
// and the refresh kicks that the pipe information it was built from answers. Readers take a
// share of an asynchronous read-write lock to copy the reference; the watcher takes it alone to
// replace it, and once it waits, later readers queue behind it. The lock is held only for the
// copy or the swap. Any task.
class StorageClientSlot {
 public:
  struct Current {
    SharedStorageClient client;
    std::uint64_t generation = 0;
    // The kicks_answered_until of the client's pipe information: a kick made up to then was
    // made before that information was fetched.
    std::chrono::steady_clock::time_point kicks_answered_until{};
  };

  explicit StorageClientSlot(SharedStorageClient first,
                             std::chrono::steady_clock::time_point kicks_answered_until)
      : current_{std::move(first), 0, kicks_answered_until} {}

  // The client the next attempt uses (a reference of its own) and its generation.
  asio::awaitable<Current> current() const {
    auto guard = co_await lock_.read();
    co_return current_;
  }
  // Installs `next`, built from pipe information that answers the kicks made up to
  // `kicks_answered_until`, under the next generation; the old client lives on with its last
  // user.
  asio::awaitable<void> replace(SharedStorageClient next,
                                std::chrono::steady_clock::time_point kicks_answered_until) {
    auto guard = co_await lock_.write();
    current_.client = std::move(next);
    ++current_.generation;
    current_.kicks_answered_until = kicks_answered_until;
  }
  // The current client when no writer holds or waits for the lock (for observers outside the
  // runtime, such as tests).
  std::optional<Current> try_current() const {
    auto guard = lock_.try_read();
    if (!guard) return std::nullopt;
    return current_;
  }

 private:
  mutable AsyncRwLock lock_;
  Current current_;
};

// Splits a Google Cloud Storage location at its first "/": bucket, object path (possibly empty)
// and the bucket resource name "projects/_/buckets/{bucket}". Fatal "Invalid GCS location
// format: '{}'. Expected 'bucket/path' format." without a "/".
struct GcsLocation {
  std::string bucket;
  std::string path;
  std::string resource_name;
};
Result<GcsLocation> parse_gcs_location(std::string_view location);

// True when `text` is made only of host-name characters (letters, digits, '-', '.'); with
// `allow_port` one trailing ':' followed by digits is also allowed. Stage fields that become part
// of a host name are checked with it, so a service answer cannot inject a path or credentials.
bool is_host_name_text(std::string_view text, bool allow_port);

}  // namespace nv
