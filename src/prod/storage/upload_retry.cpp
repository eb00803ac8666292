#include "prod/storage/upload_retry.h"

#include <limits>

#include "prod/storage/storage_common.h"

namespace nv::storage {

UploadAttemptKind kind_of_attempt(const Result<HttpResult>& attempt) {
  if (!attempt) return UploadAttemptKind::Failure;
  if (!*attempt) {
    if (attempt->error()->kind() == HttpErrorKind::Connect) return UploadAttemptKind::NoConnection;
    return is_transient_transport(*attempt->error()) ? UploadAttemptKind::PassingFault
                                                     : UploadAttemptKind::Failure;
  }
  return is_transient_status((*attempt)->status) ? UploadAttemptKind::PassingFault
                                                 : UploadAttemptKind::Answer;
}

UploadDecision classify_upload_attempt(UploadAttemptKind kind, const UploadRetryRules& rules,
                                       std::uint64_t attempt, std::chrono::nanoseconds elapsed) {
  if (kind == UploadAttemptKind::Answer) return {UploadNext::Done};
  if (kind == UploadAttemptKind::Failure || attempt >= rules.max_attempts ||
      (kind == UploadAttemptKind::NoConnection && attempt >= kMaxUnconnectedAttempts)) {
    return {UploadNext::Stop};
  }
  const auto resend = attempt - 1;
  const auto delay = backoff_delay(
      rules.initial_backoff, rules.max_backoff,
      resend > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(resend));
  if (rules.time_limit) {
    if (elapsed >= *rules.time_limit) return {UploadNext::Stop};
    // The upload lasts until its time limit, not past it.
    const auto rest = *rules.time_limit - elapsed;
    if (delay >= rest) return {UploadNext::Stop, rest};
  }
  return {UploadNext::Retry, delay};
}

asio::awaitable<Result<HttpResult>> upload_with_retries(std::shared_ptr<Clock> clock,
                                                        UploadRetryRules rules,
                                                        UploadAttempt attempt) {
  const auto began = clock->now();
  for (std::uint64_t n = 1;; ++n) {
    Result<HttpResult> result = co_await attempt(began);
    const UploadDecision decision =
        classify_upload_attempt(kind_of_attempt(result), rules, n, clock->now() - began);
    if (decision.next == UploadNext::Done) co_return result;
    if (decision.next == UploadNext::Stop) {
      if (decision.delay > std::chrono::nanoseconds::zero()) co_await clock->sleep(decision.delay);
      co_return result;
    }
    co_await clock->sleep(decision.delay);
  }
}

}  // namespace nv::storage
