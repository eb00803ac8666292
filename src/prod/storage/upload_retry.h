// The retry loop of a store upload and the pure step that decides it. Every store resends a
// passing fault the same way (the whole body again, after an exponential back-off); they differ
// only in their budget, which each gives as UploadRetryRules. An upload that cannot reach its
// store stops early once to ask for fresh pipe information, and resumes its budget when that
// names the same stage. Plain functions; the loop runs in the upload's own task on the worker
// runtime and sleeps on the injected clock.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "prod/ingest_error.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "prod/storage/cloud_provider.h"
#include "util/time/clock.h"

namespace nv::storage {

// The retry budget of one store.
struct UploadRetryRules {
  std::uint64_t max_attempts = 1;  // the first attempt included
  std::chrono::nanoseconds initial_backoff{0};
  std::chrono::nanoseconds max_backoff{0};
  // No resend starts once this much time has passed since the first attempt began, and no
  // back-off sleeps past it. None: only the attempt count bounds the resends.
  std::optional<std::chrono::nanoseconds> time_limit;
  // Whether a back-off cut short by the time limit ends in one last attempt at the limit (a
  // limit on the time spent resending), or ends the upload there (a limit on the whole upload,
  // whose attempts get only what is left of it).
  bool last_attempt_at_limit = false;
};

// What an attempt ended with, as far as resending is concerned.
enum class UploadAttemptKind : std::uint8_t {
  Answer,        // an answer that sending again would not change (stored, refused, not found)
  PassingFault,  // a busy or failing store, or a transport fault: the same request may succeed
  NoConnection,  // the request never reached the store: its address refused the connection,
                 // its name did not resolve, or the TLS handshake was reset or cut short
  Failure,       // nothing was or can be sent (a refused request, credentials that failed, a
                 // certificate that failed verification)
};

// The kind of one attempt's result: the outer error is a failure before sending; statuses 408,
// 429, 500, 502, 503 and 504 and time-out, send and receive faults are passing; a failed name
// lookup, TCP connect or TLS handshake is NoConnection.
UploadAttemptKind kind_of_attempt(const Result<HttpResult>& attempt);

// The attempts after which an upload that could not reach its store stops to ask for fresh pipe
// information. A refused connection fails within a millisecond and a name that does not resolve
// as fast, so resending for the store's whole budget (a minute and more) first would only delay
// what the caller does about it: a stage whose address is gone may have moved, which only fresh
// pipe information tells. When it names the same stage, the upload goes on where it stopped.
inline constexpr std::uint64_t kMaxUnconnectedAttempts = 2;

enum class UploadNext : std::uint8_t {
  Done,     // return the answer
  Retry,    // sleep `delay`, then send again from the first byte
  Stop,     // sleep `delay` (the rest of the time limit, or nothing), then return the failure
  Refresh,  // end the round at once to ask for fresh pipe information; the store's back-off
            // would send again after `delay`, and the budget has room for it
};

struct UploadDecision {
  UploadNext next = UploadNext::Done;
  std::chrono::nanoseconds delay{0};
  bool operator==(const UploadDecision&) const = default;
};

// Decides after attempt number `attempt` (1 for the first), `elapsed` after the first attempt
// began. A passing fault is resent after initial_backoff doubled per earlier resend, capped at
// max_backoff, while attempts remain and the time limit is not reached; a back-off that would
// reach the time limit is cut to it and ends the upload (with one last attempt at the limit
// when the rules say so). An attempt that could not reach the store is resent in the same way,
// except that in a first round (not `resumed`) attempt kMaxUnconnectedAttempts ends the round to
// ask for fresh pipe information: Refresh while the budget has room, else Stop.
UploadDecision classify_upload_attempt(UploadAttemptKind kind, const UploadRetryRules& rules,
                                       std::uint64_t attempt, std::chrono::nanoseconds elapsed,
                                       bool resumed = false);

// Sends one attempt: builds the request afresh (new signature, new token, body from its first
// byte) and sends it once. `began` is when the first attempt began, for attempts that share a
// time limit. An outer error is a failure before sending; a store's answer that is known
// without sending (a refused token exchange) may stand in for the request's own.
using UploadAttempt = std::function<asio::awaitable<Result<HttpResult>>(
    std::chrono::steady_clock::time_point began)>;

// How a round of attempts ended: the last attempt's result, and where the upload stands in its
// budget when the round ended to ask for fresh pipe information (UploadNext::Refresh).
struct UploadRoundEnd {
  Result<HttpResult> result;
  std::optional<UploadResume> resume;
};

// Sends attempts as classify_upload_attempt decides. `from` resumes an upload whose earlier
// round ended to ask for fresh pipe information: its budget goes on from there (the first
// attempt's start, the attempts made, the next attempt not before the store's back-off ends).
asio::awaitable<UploadRoundEnd> upload_with_retries(std::shared_ptr<Clock> clock,
                                                    UploadRetryRules rules, UploadAttempt attempt,
                                                    std::optional<UploadResume> from = {});

}  // namespace nv::storage
