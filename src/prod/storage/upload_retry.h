// The retry loop of a store upload and the pure step that decides it. Every store resends a
// passing fault the same way (the whole body again, after an exponential back-off); they differ
// only in their budget, which each gives as UploadRetryRules. Plain functions; the loop runs in
// the upload's own task on the worker runtime and sleeps on the injected clock.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "prod/ingest_error.h"
#include "prod/nv_client/client_utils/http_client.h"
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
};

// What an attempt ended with, as far as resending is concerned.
enum class UploadAttemptKind : std::uint8_t {
  Answer,        // an answer that sending again would not change (stored, refused, not found)
  PassingFault,  // a busy or failing store, or a transport fault: the same request may succeed
  NoConnection,  // the store's address refused the connection, or its name did not resolve
  Failure,       // nothing was or can be sent (a refused request, credentials that failed)
};

// The kind of one attempt's result: the outer error is a failure before sending; statuses 408,
// 429, 500, 502, 503 and 504 and time-out, send and receive faults are passing; a failed name
// lookup or TCP connect is NoConnection.
UploadAttemptKind kind_of_attempt(const Result<HttpResult>& attempt);

// The attempts after which a store that could not be connected to is given up. A refused
// connection fails within a millisecond and a name that does not resolve as fast, so resending
// for the store's whole budget (a minute and more) only delays what the caller does about it: a
// stage whose address is gone may have moved, which only fresh pipe information tells.
inline constexpr std::uint64_t kMaxUnconnectedAttempts = 2;

enum class UploadNext : std::uint8_t {
  Done,   // return the answer
  Retry,  // sleep `delay`, then send again from the first byte
  Stop,   // sleep `delay` (the rest of the time limit, or nothing), then return the failure
};

struct UploadDecision {
  UploadNext next = UploadNext::Done;
  std::chrono::nanoseconds delay{0};
  bool operator==(const UploadDecision&) const = default;
};

// Decides after attempt number `attempt` (1 for the first), `elapsed` after the first attempt
// began. A passing fault is resent after initial_backoff doubled per earlier resend, capped at
// max_backoff, while attempts remain and the time limit is not reached; a back-off that would
// reach the time limit is cut to it and ends the upload. A failed connection is resent in the
// same way, but not after attempt kMaxUnconnectedAttempts.
UploadDecision classify_upload_attempt(UploadAttemptKind kind, const UploadRetryRules& rules,
                                       std::uint64_t attempt, std::chrono::nanoseconds elapsed);

// Sends one attempt: builds the request afresh (new signature, new token, body from its first
// byte) and sends it once. `began` is when the first attempt began, for attempts that share a
// time limit. An outer error is a failure before sending; a store's answer that is known
// without sending (a refused token exchange) may stand in for the request's own.
using UploadAttempt = std::function<asio::awaitable<Result<HttpResult>>(
    std::chrono::steady_clock::time_point began)>;

// Sends attempts as classify_upload_attempt decides and returns the last one's result.
asio::awaitable<Result<HttpResult>> upload_with_retries(std::shared_ptr<Clock> clock,
                                                        UploadRetryRules rules,
                                                        UploadAttempt attempt);

}  // namespace nv::storage
