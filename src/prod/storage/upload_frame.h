// The frame every store upload runs in: the time limit around the whole upload, the retry loop,
// the elapsed time, the credential refusal, the metrics of a stored object, and the text of a
// failure, cleaned of the store's secrets and logged once. A store gives its request and how it
// reads its answers (StoreUpload). Runs in the upload's own task on the worker runtime.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prod/storage/cloud_provider.h"
#include "prod/storage/upload_retry.h"
#include "util/log/log.h"

namespace nv::storage {

// What a success answer gives: the object, or why the answer cannot be registered (the object is
// stored all the same), and the bytes to record in file_upload_bytes (none: no metric at all).
struct StoredAnswer {
  Result<UploadedFile> file;
  std::optional<double> recorded_bytes;
};

// One store's part of an upload. Immutable; shared by the upload's task until it ends.
class StoreUpload {
 public:
  virtual ~StoreUpload() = default;

  // One attempt on the wire (see UploadAttempt).
  virtual asio::awaitable<Result<HttpResult>> attempt(
      std::chrono::steady_clock::time_point began) const = 0;

  // Whether an answer other than a success refuses the stage credentials.
  virtual bool refuses_credentials(const HttpResponse& answer) const = 0;
  // Reads a success answer (2xx).
  virtual StoredAnswer read_stored(const HttpResponse& answer) const = 0;
  // The line logged at info once the object is stored; empty: none.
  virtual std::string stored_text(std::chrono::nanoseconds elapsed) const = 0;

  // The error of an answer that neither stored the object nor refused the credentials.
  virtual std::string answer_error(const HttpResponse& answer) const = 0;
  // The error of a transfer that got no answer.
  virtual std::string transport_error(const HttpError& error) const { return error.message(); }
  // The whole upload's time limit ran out: the error text of the failure, or the error the
  // upload ends with as it is (not logged).
  virtual Result<std::string> time_out_error(std::chrono::nanoseconds limit) const;
  // The failure's whole text from its (already cleaned) error.
  virtual std::string failure_text(std::string_view error,
                                   std::chrono::nanoseconds elapsed) const = 0;

  // Secrets that an error text might echo (a token in a URL, a signature in an answer).
  virtual std::vector<std::string_view> secrets() const = 0;
};

// The settings of the frame for one store.
struct UploadFrame {
  std::string_view log_target;
  std::shared_ptr<Clock> clock;
  UploadRetryRules retry;
  // The whole upload, retries included; a limit too large to add to the current instant is
  // none.
  std::optional<std::chrono::nanoseconds> time_limit;
  LogLevel failure_level = LogLevel::Warn;
  // Logged at warn before a credential refusal is returned; empty: nothing.
  std::string refusal_text;
};

// Runs the upload: Uploaded with the stored object, TokenExpired when the store refused the
// credentials, StageUnreachable when its last attempt could not reach the store (the address
// refused the connection, the name did not resolve, or the TLS handshake was reset: the stage
// may have moved, which only fresh pipe information tells; with where to resume while the
// budget has room), or FileUploadError with the failure's text (or the store's own error of a
// time-out). `resume` goes on with the budget of an earlier round (upload_with_retries). The
// histograms are recorded only for a stored object.
asio::awaitable<Result<UploadOutcome>> run_store_upload(UploadFrame frame,
                                                        std::shared_ptr<const StoreUpload> store,
                                                        UploadMetrics metrics,
                                                        std::optional<UploadResume> resume = {});

}  // namespace nv::storage
