/*
 * Classifies each attempt's result and decides, attempt by attempt, whether the upload is done,
 * resends after a back-off, stops, or ends the round to ask for fresh pipe information.
 * kind_of_attempt feeds classify_upload_attempt, which asks within_budget about every resendable
 * kind. upload_with_retries runs the attempts in a loop on the injected clock and carries the
 * first attempt's start and the attempt count across rounds through UploadResume, so a resumed
 * round keeps the original schedule and budget.
 */
#include "prod/storage/upload_retry.h"

#include <limits>

#include "prod/storage/storage_common.h"

namespace nv::storage {

UploadAttemptKind kind_of_attempt(const Result<HttpResult>& attempt) {
  if (!attempt) return UploadAttemptKind::Failure;
  // An HttpResult holding an error got no answer; the unconnected test runs first, so such a fault
  // is NoConnection whatever the transient test would say.
  if (!*attempt) {
    const HttpError& error = *attempt->error();
    if (is_unconnected_transport(error)) return UploadAttemptKind::NoConnection;
    return is_transient_transport(error) ? UploadAttemptKind::PassingFault
                                         : UploadAttemptKind::Failure;
  }
  return is_transient_status((*attempt)->status) ? UploadAttemptKind::PassingFault
                                                 : UploadAttemptKind::Answer;
}

namespace {

// The store's budget after a resendable attempt: resend after the back-off, or stop.
UploadDecision within_budget(const UploadRetryRules& rules, std::uint64_t attempt,
                             std::chrono::nanoseconds elapsed) {
  if (attempt >= rules.max_attempts) return {UploadNext::Stop};
  // The exponent counts earlier resends: attempt 1 gives 0 (initial_backoff), and s3 attempt 2
  // gives 1, so 2s. It is clamped to the uint32 range, so an attempt like 2^40 still yields the
  // capped 30s.
  const auto resend = attempt - 1;
  const auto delay = backoff_delay(
      rules.initial_backoff, rules.max_backoff,
      resend > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(resend));
  if (rules.time_limit) {
    if (elapsed >= *rules.time_limit) return {UploadNext::Stop};
    // The upload lasts until its time limit, not past it.
    const auto rest = *rules.time_limit - elapsed;
    // Example: azure attempt 6 at 50s would wait 30s, which is at least the 10s left, so Retry
    // after 10s. gcs attempt 2 at 9s would wait 2s against 1s left, so Stop after sleeping 1s.
    if (delay >= rest) {
      return {rules.last_attempt_at_limit ? UploadNext::Retry : UploadNext::Stop, rest};
    }
  }
  return {UploadNext::Retry, delay};
}

}  // namespace

UploadDecision classify_upload_attempt(UploadAttemptKind kind, const UploadRetryRules& rules,
                                       std::uint64_t attempt, std::chrono::nanoseconds elapsed,
                                       bool resumed) {
  if (kind == UploadAttemptKind::Answer) return {UploadNext::Done};
  if (kind == UploadAttemptKind::Failure) return {UploadNext::Stop};
  const UploadDecision decision = within_budget(rules, attempt, elapsed);
  // Only a first round at attempt 2 or later. For azure attempt 2 at 1s the budget says Retry 2s,
  // which becomes Refresh 2s. For gcs attempt 2 at 9s the budget says Stop 1s, which becomes a
  // Stop with no sleep.
  if (kind == UploadAttemptKind::NoConnection && !resumed && attempt >= kMaxUnconnectedAttempts) {
    // The stage may have moved: ask at once, whether or not the budget would resend.
    if (decision.next == UploadNext::Retry) return {UploadNext::Refresh, decision.delay};
    return {UploadNext::Stop};
  }
  return decision;
}

asio::awaitable<UploadRoundEnd> upload_with_retries(std::shared_ptr<Clock> clock,
                                                    UploadRetryRules rules, UploadAttempt attempt,
                                                    std::optional<UploadResume> from) {
  const bool resumed = from.has_value();
  // A resumed round keeps the first round's start and numbering, so the time limit and
  // max_attempts go on counting from the very first attempt.
  const auto began = resumed ? from->began : clock->now();
  std::uint64_t n = resumed ? from->attempts + 1 : 1;
  // Waits out what is left of the back-off the earlier round recorded; if fetching pipe
  // information took longer than that, the attempt goes at once.
  if (resumed && from->next_attempt > clock->now()) {
    co_await clock->sleep(from->next_attempt - clock->now());
  }
  for (;; ++n) {
    Result<HttpResult> result = co_await attempt(began);
    const UploadDecision decision =
        classify_upload_attempt(kind_of_attempt(result), rules, n, clock->now() - began, resumed);
    switch (decision.next) {
      case UploadNext::Done:
        co_return UploadRoundEnd{std::move(result), std::nullopt};
      case UploadNext::Refresh:
        // Refresh does not sleep: it records when the back-off would end, and the next round waits
        // until then.
        co_return UploadRoundEnd{std::move(result),
                                 UploadResume{began, n, clock->now() + decision.delay}};
      case UploadNext::Stop:
        // A back-off cut short by the limit still sleeps up to the limit before the failure
        // returns; a zero delay returns at once.
        if (decision.delay > std::chrono::nanoseconds::zero()) {
          co_await clock->sleep(decision.delay);
        }
        co_return UploadRoundEnd{std::move(result), std::nullopt};
      case UploadNext::Retry:
        co_await clock->sleep(decision.delay);
        break;
    }
  }
}

}  // namespace nv::storage
