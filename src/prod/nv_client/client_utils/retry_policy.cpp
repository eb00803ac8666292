#include "prod/nv_client/client_utils/retry_policy.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "prod/nv_client/client_utils/http_client.h"
#include "prod/nv_client/client_utils/reconnect_gate.h"
#include "util/config/config.h"
#include "util/log/log.h"
#include "util/text/escape.h"

namespace nv {

namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

std::uint32_t thread_random() {
  thread_local std::mt19937 generator = [] {
    std::random_device device;
    std::array<std::uint32_t, 8> seed{};
    for (auto& s : seed) s = device();
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937(seq);
  }();
  return static_cast<std::uint32_t>(generator());
}

namespace {

// A float as its shortest round-trip text that always shows a decimal point (1 prints as 1.0).
std::string float_debug(float v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

bool RetryPolicy::default_is_non_retryable(const IngestError& error) {
  switch (error.kind()) {
    case ErrorKind::NvApiUserError:
    case ErrorKind::NvApiPipeFailedOverError:
    case ErrorKind::HttpClientNonRetryableError:
      return true;
    default:
      return false;
  }
}

ExponentialBackoff ExponentialBackoff::from_settings(const BackoffSettings& s) {
  return ExponentialBackoff(s.initial_backoff, s.backoff_multiplier, s.max_backoff, s.total_backoff,
                            s.jitter_ratio);
}

std::string ExponentialBackoff::fmt_debug() const {
  return fmt::format(
      "ExponentialBackoff {{ initial_backoff: {}, backoff_multiplier: {}, max_backoff: {}, "
      "total_backoff: {}, jitter_ratio: {} }}",
      format_duration_short(initial_backoff), backoff_multiplier,
      format_duration_short(max_backoff), format_duration_short(total_backoff),
      float_debug(jitter_ratio));
}

nanoseconds ExponentialBackoff::base_delay(std::uint16_t retry_count) const {
  std::int64_t d = initial_backoff.count();
  const std::int64_t cap = max_backoff.count();
  // Stops as soon as the cap is reached, so a large retry count costs only the few steps to it;
  // the product saturates instead of overflowing.
  for (std::uint32_t i = 0; i < retry_count && d < cap; ++i) {
    if (backoff_multiplier != 0 &&
        d > std::numeric_limits<std::int64_t>::max() / backoff_multiplier) {
      d = std::numeric_limits<std::int64_t>::max();
    } else {
      d *= backoff_multiplier;
    }
  }
  return nanoseconds(std::min(d, cap));
}

std::optional<nanoseconds> ExponentialBackoff::delay_for(std::uint16_t retry_count,
                                                         nanoseconds elapsed,
                                                         std::uint32_t random) const {
  if (elapsed >= total_backoff) return std::nullopt;
  const nanoseconds remaining = total_backoff - elapsed;
  const nanoseconds d = base_delay(retry_count);

  const float u = static_cast<float>(random >> 8) * (1.0f / 16777216.0f);
  const std::int64_t whole = std::max<std::int64_t>(d.count(), 0);
  const float s = static_cast<float>(whole / kNanosPerSecond) +
                  static_cast<float>(whole % kNanosPerSecond) / 1e9f;
  const float j = (u * jitter_ratio + 1.0f) * s;

  // Nearest nanosecond, ties to even. A negative or not-a-number stretch (only from a nonsensical
  // jitter ratio) waits nothing; one beyond the largest duration waits what the budget leaves.
  nanoseconds jittered;
  if (std::isnan(j) || j <= 0.0f) {
    jittered = nanoseconds(0);
  } else {
    const long double ns = std::nearbyint(static_cast<long double>(j) * 1e9L);
    if (ns >= static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
      jittered = remaining;
    } else {
      jittered = nanoseconds(static_cast<std::int64_t>(ns));
    }
  }
  return std::min(jittered, remaining);
}

std::optional<nanoseconds> ExponentialBackoff::next_delay(const IngestError&,
                                                          std::uint16_t retry_count,
                                                          nanoseconds elapsed) const {
  if (elapsed >= total_backoff) return std::nullopt;
  return delay_for(retry_count, elapsed, thread_random());
}

bool OpenChannelRetryPolicy::is_uncommitted_data_conflict(const IngestError& error) {
  static constexpr std::string_view kCode = "ERR_CHANNEL_HAS_UNCOMMITTED_DATA";
  const auto* user = error.get_if<errors::NvApiUserError>();
  return user && user->http_status_code == 409 && ascii_iequals(user->error_code, kCode);
}

std::string OpenChannelRetryPolicy::fmt_debug() const {
  return fmt::format(
      "OpenChannelRetryPolicy {{ transient_policy: {}, uncommitted_409_policy: {} }}",
      transient_policy.fmt_debug(), uncommitted_409_policy.fmt_debug());
}

std::optional<nanoseconds> OpenChannelRetryPolicy::next_delay(const IngestError& error,
                                                              std::uint16_t retry_count,
                                                              nanoseconds elapsed) const {
  return is_uncommitted_data_conflict(error)
             ? uncommitted_409_policy.next_delay(error, retry_count, elapsed)
             : transient_policy.next_delay(error, retry_count, elapsed);
}

bool OpenChannelRetryPolicy::is_non_retryable(const IngestError& error) const {
  return !is_uncommitted_data_conflict(error) && default_is_non_retryable(error);
}

namespace {
constexpr std::string_view kRetryWarningLogTarget = "core::prod::nv_client::client_utils";
}  // namespace

std::optional<std::chrono::nanoseconds> WarningRetryPolicy::next_delay(
    const IngestError& error, std::uint16_t retry_count, std::chrono::nanoseconds elapsed) const {
  auto delay = inner().next_delay(error, retry_count, elapsed);
  if (!delay) return delay;  // the call ends with this error, which its caller reports
  const auto now = clock_->now();
  std::uint64_t left_out = 0;
  {
    MutexLock lock(mutex_);
    if (last_line_ && now - *last_line_ < every_) {
      ++left_out_;
      return delay;
    }
    last_line_ = now;
    left_out = std::exchange(left_out_, 0);
  }
  // An attempt that could not connect is not resent after the delay: the HTTP client's reconnect
  // gate lets it go when its probe finds the address taking connections again.
  const auto* transport = error.get_if<errors::HttpRetryableClientError>();
  const std::string next =
      transport && is_unconnected_attempt(error)
          ? fmt::format("Retrying when {} takes connections", service_address(transport->url))
          : fmt::format("Retrying after {}", format_duration_short(*delay));
  NV_LOG_WARN(kRetryWarningLogTarget, "{}: attempt {} failed{}: {}. {}.", subject_,
              static_cast<unsigned>(retry_count) + 1,
              left_out == 0 ? std::string()
                            : fmt::format(" ({} more failed since the last warning)", left_out),
              escape_for_log(error.fmt_display()), escape_for_log(next));
  return delay;
}

const HttpError* attempt_transport_error(const IngestError& error) {
  const auto* transport = error.get_if<errors::HttpRetryableClientError>();
  if (!transport) return nullptr;
  return dynamic_cast<const HttpError*>(transport->source_error.get());
}

bool may_have_been_carried_out(const IngestError& error) {
  if (const auto* exhausted = error.get_if<errors::HttpRetriesExhaustedError>()) {
    return exhausted->original_error && may_have_been_carried_out(*exhausted->original_error);
  }
  if (const auto* transport = error.get_if<errors::HttpRetryableClientError>()) {
    const auto* http = dynamic_cast<const HttpError*>(transport->source_error.get());
    return !http || http->request_started();
  }
  if (const auto* client = error.get_if<errors::HttpClientNonRetryableError>()) {
    // The service answered 2xx, but its answer could not be read.
    return client->error_code.starts_with("ResponseBody");
  }
  if (const auto* server = error.get_if<errors::NvApiInternalServerError>()) {
    // A gateway that gave up waiting for the service (504, 502), or a service that failed
    // after it acted (500), answers a request the service may have carried out.
    const std::uint16_t status = server->http_status_code;
    return status == 500 || status == 502 || status == 504;
  }
  return false;  // the service refused the request, or it was never sent
}

bool is_unconnected_attempt(const IngestError& error) {
  const HttpError* http = attempt_transport_error(error);
  return http && http->connect_failed();
}

}  // namespace nv
