// Retry policies of service calls: after a failed attempt, whether the call ends and otherwise
// how long to wait before the next attempt. Policies are built once by the client objects and
// shared read-only by every call; any number of threads use one at once without locking (the
// jitter draws from a per-thread generator).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "prod/ingest_error.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"
#include "util/time/duration_text.h"

namespace nv {

struct BackoffSettings;
class HttpError;

class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;
  // The policy's debug text, as log lines print it.
  virtual std::string fmt_debug() const = 0;
  // The wait before the next attempt, or none to give up. `retry_count` counts the back-off
  // retries made so far in the call (0 at the first failure); `elapsed` runs from the call's
  // start.
  virtual std::optional<std::chrono::nanoseconds> next_delay(
      const IngestError& error, std::uint16_t retry_count,
      std::chrono::nanoseconds elapsed) const = 0;
  // Whether the error ends the call at once.
  virtual bool is_non_retryable(const IngestError& error) const {
    return default_is_non_retryable(error);
  }

  // True exactly for NvApiUserError, NvApiPipeFailedOverError and HttpClientNonRetryableError.
  static bool default_is_non_retryable(const IngestError& error);
};

using SharedRetryPolicy = std::shared_ptr<const RetryPolicy>;

// A 32-bit number from the calling thread's generator, seeded from the operating system's random
// source: the jitter of back-offs and probes.
std::uint32_t thread_random();

// Exponential growth with a cap, a random stretch of up to `jitter_ratio`, and a time budget
// counted from the call's start. A plain value, copied freely.
class ExponentialBackoff final : public RetryPolicy {
 public:
  std::chrono::nanoseconds initial_backoff{std::chrono::seconds(1)};
  std::uint8_t backoff_multiplier = 2;
  std::chrono::nanoseconds max_backoff{std::chrono::seconds(60)};
  std::chrono::nanoseconds total_backoff{std::chrono::seconds(7200)};
  float jitter_ratio = 0.5f;

  ExponentialBackoff() = default;
  ExponentialBackoff(std::chrono::nanoseconds initial, std::uint8_t multiplier,
                     std::chrono::nanoseconds max, std::chrono::nanoseconds total, float jitter)
      : initial_backoff(initial),
        backoff_multiplier(multiplier),
        max_backoff(max),
        total_backoff(total),
        jitter_ratio(jitter) {}
  // From one of the configuration's back-off groups (mgmt_retry_, data_retry_,
  // uncommitted_retry_).
  static ExponentialBackoff from_settings(const BackoffSettings& settings);

  std::string fmt_debug() const override;
  std::optional<std::chrono::nanoseconds> next_delay(
      const IngestError& error, std::uint16_t retry_count,
      std::chrono::nanoseconds elapsed) const override;

  // next_delay with the random draw given: `random` is the 32-bit number whose top 24 bits make
  // the jitter factor in [0, 1).
  std::optional<std::chrono::nanoseconds> delay_for(std::uint16_t retry_count,
                                                    std::chrono::nanoseconds elapsed,
                                                    std::uint32_t random) const;
  // The delay before jitter: min(initial_backoff * backoff_multiplier^retry_count, max_backoff).
  std::chrono::nanoseconds base_delay(std::uint16_t retry_count) const;
};

// Gives up at the first retryable failure.
class NoRetryPolicy final : public RetryPolicy {
 public:
  std::string fmt_debug() const override { return "NoRetryPolicy"; }
  std::optional<std::chrono::nanoseconds> next_delay(const IngestError&, std::uint16_t,
                                                     std::chrono::nanoseconds) const override {
    return std::nullopt;
  }
};

// A policy that changes another's answers in part: every answer it does not override is the
// inner policy's, its debug text and which errors end the call at once included, so a wrapped
// policy keeps its own view of what is final.
class RetryPolicyDecorator : public RetryPolicy {
 public:
  std::string fmt_debug() const override { return inner_->fmt_debug(); }
  std::optional<std::chrono::nanoseconds> next_delay(
      const IngestError& error, std::uint16_t retry_count,
      std::chrono::nanoseconds elapsed) const override {
    return inner_->next_delay(error, retry_count, elapsed);
  }
  bool is_non_retryable(const IngestError& error) const override {
    return inner_->is_non_retryable(error);
  }

 protected:
  explicit RetryPolicyDecorator(SharedRetryPolicy inner) : inner_(std::move(inner)) {}
  const RetryPolicy& inner() const { return *inner_; }

 private:
  SharedRetryPolicy inner_;
};

// Another policy whose retried failures are logged at warn: a call that a caller waits on with
// no other sign of life (a client's creation against a service it cannot reach) says what fails.
// At most one line per `every` of the clock's time, naming `subject`, the failure and the delay
// (or, for an attempt that could not connect, that the call waits for the address); the failures
// left out in between are counted in the next line. The policy's answers are the inner
// policy's.
class WarningRetryPolicy final : public RetryPolicyDecorator {
 public:
  WarningRetryPolicy(SharedRetryPolicy inner, std::string subject, std::shared_ptr<Clock> clock,
                     std::chrono::nanoseconds every)
      : RetryPolicyDecorator(std::move(inner)),
        subject_(std::move(subject)),
        clock_(std::move(clock)),
        every_(every) {}
  std::optional<std::chrono::nanoseconds> next_delay(
      const IngestError& error, std::uint16_t retry_count,
      std::chrono::nanoseconds elapsed) const override;

 private:
  std::string subject_;
  std::shared_ptr<Clock> clock_;
  std::chrono::nanoseconds every_;
  mutable Mutex mutex_;
  mutable std::optional<std::chrono::steady_clock::time_point> last_line_ NV_GUARDED_BY(mutex_);
  mutable std::uint64_t left_out_ NV_GUARDED_BY(mutex_) = 0;
};

// Opening a channel: the service refuses a second open with 409 "ERR_CHANNEL_HAS_UNCOMMITTED_DATA"
// while the channel still holds uncommitted rows, so that answer is retried under a policy of its
// own; every other failure follows the management policy.
class OpenChannelRetryPolicy final : public RetryPolicy {
 public:
  ExponentialBackoff transient_policy;
  ExponentialBackoff uncommitted_409_policy;

  OpenChannelRetryPolicy(ExponentialBackoff transient, ExponentialBackoff uncommitted)
      : transient_policy(transient), uncommitted_409_policy(uncommitted) {}

  std::string fmt_debug() const override;
  std::optional<std::chrono::nanoseconds> next_delay(
      const IngestError& error, std::uint16_t retry_count,
      std::chrono::nanoseconds elapsed) const override;
  bool is_non_retryable(const IngestError& error) const override;

  // The 409 with the uncommitted-data code (letters compared without case).
  static bool is_uncommitted_data_conflict(const IngestError& error);
};

// The transport failure of an attempt that got no answer from the service (an
// HttpRetryableClientError caused by an HttpError); null for any other failure.
const HttpError* attempt_transport_error(const IngestError& error);

// Whether the service may have carried out a call that failed with `error`, although no answer
// of it said so: an attempt of it started to go out on a connection and its answer was lost (a
// time-out, a connection that closed, also one whose resend then could not connect), a 2xx
// answer could not be read, or the answer was a 500, 502 or 504, which a gateway or the service
// gives also after the service acted. For a lost answer this is decided by whether the request
// started (HttpError::request_started), never by the kind of the failure. Every other answer (a
// refusal, a 503, a throttle) and an attempt that never got a connection were not carried out.
bool may_have_been_carried_out(const IngestError& error);

// Whether a failed attempt never reached the service: its connection was refused, the service's
// host name did not resolve, or the TLS handshake was reset or cut short (a service that is
// starting, or a front that lost its back end), so no byte of the request was sent.
bool is_unconnected_attempt(const IngestError& error);

}  // namespace nv
