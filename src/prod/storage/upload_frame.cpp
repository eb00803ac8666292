/*
 * Runs one upload round of a store and turns how it ended into an upload outcome. The store's
 * `attempt` runs inside `upload_with_retries`, bounded by the frame's time limit when one is set.
 * A 2xx answer yields the stored file and records the size and latency histograms. A
 * refused-credentials answer yields TokenExpired. A transport failure that never reached the store
 * yields StageUnreachable. Anything else becomes a FileUploadError. Error texts are redacted with
 * the store's secrets before they are logged or returned.
 */
#include "prod/storage/upload_frame.h"

#include <fmt/core.h>

#include "prod/storage/storage_common.h"
#include "util/runtime/timeout.h"
#include "util/time/duration_text.h"

namespace nv::storage {

Result<std::string> StoreUpload::time_out_error(std::chrono::nanoseconds limit) const {
  return fmt::format("operation timed out after {}", format_duration_short(limit));
}

asio::awaitable<Result<UploadOutcome>> run_store_upload(UploadFrame frame,
                                                        std::shared_ptr<const StoreUpload> store,
                                                        UploadMetrics metrics,
                                                        std::optional<UploadResume> resume) {
  Clock& clock = *frame.clock;
  const auto start = clock.now();
  // The loop's function holds the store while any attempt of it runs.
  auto attempts = upload_with_retries(
      frame.clock, frame.retry,
      [store](std::chrono::steady_clock::time_point began) { return store->attempt(began); },
      std::move(resume));
  UploadRoundEnd round;
  bool timed_out = false;
  // A limit of at least `max() - start` would overflow the deadline `start + limit`, so such a
  // limit runs the round with no time-out at all.
  if (frame.time_limit && *frame.time_limit < std::chrono::steady_clock::time_point::max() - start) {
    auto timed = co_await with_timeout(frame.clock, *frame.time_limit, std::move(attempts));
    if (timed) {
      round = std::move(*timed);
    } else {
      // `round` stays default-built here; every later branch checks `timed_out` before it reads
      // `round`.
      timed_out = true;
    }
  } else {
    round = co_await std::move(attempts);
  }
  Result<HttpResult>& result = round.result;
  const auto elapsed = clock.now() - start;

  std::string error;
  if (timed_out) {
    auto text = store->time_out_error(*frame.time_limit);
    if (!text) co_return std::unexpected(std::move(text).error());
    error = std::move(*text);
  } else if (!result) {
    error = result.error().message();
  } else if (!*result) {
    error = store->transport_error(*result->error());
  } else if (const HttpResponse& answer = **result; answer.status >= 200 && answer.status < 300) {
    StoredAnswer stored = store->read_stored(answer);
    // A success answer means the object is stored, even when the answer cannot be registered:
    // the histograms count it all the same.
    if (stored.recorded_bytes) {
      metrics.file_upload_bytes.record(*stored.recorded_bytes);
      metrics.file_upload_latency_ms.record(whole_millis(elapsed));
      if (log_enabled(LogLevel::Info)) {
        if (std::string text = store->stored_text(elapsed); !text.empty()) {
          NV_LOG_INFO(frame.log_target, "{}", text);
        }
      }
    }
    if (stored.file) co_return std::move(*stored.file);
    co_return std::unexpected(std::move(stored.file).error());
  } else if (store->refuses_credentials(answer)) {
    if (!frame.refusal_text.empty()) NV_LOG_WARN(frame.log_target, "{}", frame.refusal_text);
    co_return TokenExpired{};
  } else {
    error = store->answer_error(answer);
  }

  // The secrets are removed before `failure_text` adds the elapsed time, so neither the log line
  // nor the returned error carries them.
  std::string text = store->failure_text(redact(std::move(error), store->secrets()), elapsed);
  NV_LOG_AT(frame.failure_level, frame.log_target, "{}", text);
  // A timed-out round never becomes StageUnreachable. An unconnected one carries `round.resume`,
  // which a later call can pass back as `resume`.
  if (!timed_out && result && !*result && is_unconnected_transport(*result->error())) {
    co_return StageUnreachable{std::move(text), round.resume};
  }
  co_return std::unexpected(IngestError{errors::FileUploadError{std::move(text)}});
}

}  // namespace nv::storage
