// One REST call to the service from start to finish: token, request, send, answer; repeated
// under the call's retry policy, and at once after a token refresh when the service refused the
// credentials (at most three refreshes per call). Non-2xx answers become IngestErrors through
// read_response, which also offers a failed-over pipe (410) to the client's invalidation queue.
// While the service's address does not take connections, or drops every one without an answer,
// every attempt of the client's calls to it waits at the HTTP client's reconnect gate
// (reconnect_gate.h), the first ones too, and an attempt that met that waits there instead of
// sleeping its back-off; one whose connection alone was dropped rests its back-off there.
//
// Runs as part of the calling task on the worker runtime; any number of calls run at once and
// share only the HTTP client (and its gates), the auth manager, the policy and the metric
// handles. Aborting the calling task ends the call at its current await (send, refresh, back-off
// sleep or gate): nothing further is sent, counted, logged or queued.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "prod/ingest_error.h"
#include "prod/metrics/nv_api_metrics.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "prod/nv_client/client_utils/request_builder.h"
#include "prod/nv_client/client_utils/retry_policy.h"
#include "util/text/utf8.h"  // utf8_lossy()
#include "util/json/json_writer.h"
#include "util/json/strict_json.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/kick.h"
#include "util/time/clock.h"

namespace nv {

class AuthManager;

// Log target of the request engine.
inline constexpr std::string_view kClientUtilsLogTarget = "core::prod::nv_client::client_utils";

// The description of one call, filled by the caller and only read by the loop.
struct NvApiRequest {
  // Label of the operation (insert_rows, get_pipe_info, ...): logs, errors, metric label.
  std::string api_name;
  // Full URL of the endpoint with its own query parameters; requestId is added per attempt.
  std::string url;
  HttpMethod method = HttpMethod::Post;
  std::optional<ApiBody> body;
  // Adds call-specific headers to every attempt (row and file-fragment inserts).
  HeaderHook header_hook;
  // Limit of each attempt's whole exchange.
  std::chrono::nanoseconds timeout{std::chrono::seconds(60)};
  // The wire: the client's shared HTTP client (any HttpTransport).
  SharedHttpTransport client;
  std::shared_ptr<AuthManager> auth_manager;
  // Null means NoRetryPolicy.
  SharedRetryPolicy retry_policy;
  NvApiMetrics metrics;
  // Producer side of the client's invalidation queue; a 410 offers a copy of its error there.
  std::optional<BoundedSender<IngestError>> invalidation_sender;
  // x-norvane-session value for the first attempt.
  std::optional<std::string> session;
  std::string user_agent;
  // Back-off sleeps, elapsed time and latency. Required: a call without one fails with Fatal
  // before anything is sent, rather than sleeping in real time where a test drives the time.
  std::shared_ptr<Clock> clock;
  // Once kicked (it is never cleared), the call makes no further attempt: an attempt on the
  // wire still finishes within its own time limit, and a failure after it, or a back-off sleep,
  // gate wait or token refresh it would lead to, ends the call with that attempt's error as it
  // stands (with the failure the address's last attempt met, for a call held at the gate
  // before it sent anything).
  std::optional<Kick> wind_down;
  // Called with the error of each failed attempt that the call means to send again, before it
  // waits for that (a back-off sleep, or the gate after an attempt that could not connect); not
  // for the ones refused for their credentials, which the service did not run: a call learns
  // that an earlier attempt may have reached the service although its answer never came.
  std::function<void(const IngestError&)> on_backoff;
  // Called right before each attempt is handed to the transport (its token and request are
  // ready; it may still have to connect): with on_backoff, a caller can tell an attempt under
  // way from a pause between attempts.
  std::function<void()> on_attempt;
  // The request's HttpRequest::on_start for each attempt: called once the attempt is about to go
  // out on a ready connection; false stops it before anything of it is sent. A caller learns
  // there, and only there, that an attempt may reach the service.
  std::function<bool()> on_start;
  // Awaited before each attempt, the first one too, before the address's gate lets it through:
  // an error ends the call with that error, before the attempt is made and without counting
  // it. Where an earlier attempt's answer was lost, a caller learns there what that attempt did
  // before it sends the request again.
  std::function<asio::awaitable<std::optional<IngestError>>()> before_attempt;
};

// The success of one call.
template <typename T>
struct NvApiReply {
  T response;
  // Status of every non-2xx answer met during the call, oldest first.
  std::vector<std::uint16_t> retry_statuses;
  // The server error code of each of those answers ("" when the body gave none).
  std::vector<std::string> retry_error_codes;
  // Session map of the final 2xx answer.
  SessionMap session_headers;
};

// Turns a non-2xx response into the call's error: reads the service's error body for the code
// and message, appends the code to `retry_error_codes`, chooses the kind by the status, keeps
// the session map on the kinds after which another request follows, and for 410 offers a copy
// of the error to `invalidation_sender` without waiting. Never fails.
IngestError read_response(const HttpResponse& response, std::string_view api_name,
                          std::string_view content_type, std::string_view content_length,
                          std::string_view url, std::vector<std::string>& retry_error_codes,
                          const BoundedSender<IngestError>* invalidation_sender);

// The longest URL a call sends. libcurl cannot form a request whose head reaches a mebibyte
// (it reports "Out of memory"), and no URL of the service comes near this; a longer one ends the
// call before anything is sent, with HttpClientNonRetryableError "RequestUrlTooLong" whose
// source names the URL's largest part.
inline constexpr std::size_t kMaxRequestUrlBytes = 256 * 1024;

// The largest part of `url` and its size in bytes: "query parameter <name>" or "path segment
// after <previous segment>".
std::pair<std::string, std::size_t> largest_url_part(std::string_view url);

// Content-Type and Content-Length of a response as the engine's log lines show them.
std::string content_type_text(const HttpHeaders& headers);
std::string content_length_text(const HttpResponse& response);

// What the loop does after an attempt; decided by classify_attempt() without any I/O.
enum class AttemptNext : std::uint8_t {
  Done,         // the attempt succeeded: return the reply
  Fail,         // return the attempt's error as it is
  RefreshAuth,  // refresh the token and try again at once
  BackOff,      // sleep `delay`, then try again
  GiveUp,       // the policy's budget is spent: return HttpRetriesExhaustedError
};

struct AttemptDecision {
  AttemptNext next = AttemptNext::Done;
  std::chrono::nanoseconds delay{0};  // BackOff only
};

// Decides the next step after an attempt that ended with `error` (none: success): a final error
// under the policy ends the call; an authentication refusal refreshes the token unless
// `auth_refresh_count` refreshes were made already (3); any other error is retried after the
// policy's delay for `retry_count` and `elapsed`, or given up when the policy has none.
AttemptDecision classify_attempt(const IngestError* error, const RetryPolicy& policy,
                                 std::uint8_t auth_refresh_count, std::uint16_t retry_count,
                                 std::chrono::nanoseconds elapsed);

namespace detail {

// What reading a 2xx body into the call's response type may fail with.
struct BodyFailure {
  std::string_view error_code;
  SharedCause cause;
};
using BodyReader = std::function<std::optional<BodyFailure>(std::string&& body)>;

struct ReplyParts {
  std::vector<std::uint16_t> retry_statuses;
  std::vector<std::string> retry_error_codes;
  SessionMap session_headers;
};

asio::awaitable<Result<ReplyParts>> send_with_retry(NvApiRequest request, BodyReader read_body);

// A text answer: the body must be UTF-8 and read as the contents of a JSON string.
std::optional<BodyFailure> read_text_body(std::string&& body, std::string& out);

}  // namespace detail

// Sends the call. T is the response record (read strictly from the 2xx body as JSON), or
// std::string for the calls whose answer is text (the account host lookup, the scoped token).
template <typename T>
requires std::same_as<T, std::string> || json::Decodable<T> asio::awaitable<Result<NvApiReply<T>>>
send_with_retry(NvApiRequest request) {
  std::optional<T> parsed;
  detail::BodyReader reader = [&parsed](std::string&& body) -> std::optional<detail::BodyFailure> {
    if constexpr (std::is_same_v<T, std::string>) {
      std::string text;
      if (auto failure = detail::read_text_body(std::move(body), text)) return failure;
      parsed.emplace(std::move(text));
    } else {
      auto value = json::from_str<T>(body);
      if (!value) {
        return detail::BodyFailure{"ResponseBodyDeserializationFailed", value.error().into_cause()};
      }
      parsed.emplace(*std::move(value));
    }
    return std::nullopt;
  };
  auto parts = co_await detail::send_with_retry(std::move(request), std::move(reader));
  if (!parts) co_return std::unexpected(std::move(parts).error());
  co_return NvApiReply<T>{*std::move(parsed), std::move(parts->retry_statuses),
                          std::move(parts->retry_error_codes), std::move(parts->session_headers)};
}

// The end of a call whose JSON body could not be written: counts one non-retryable error in the
// call's metric set and returns HttpClientNonRetryableError "SerializeJsonPayloadFailed" with
// the call's label and URL and the writer's error as source. Nothing is sent.
IngestError json_payload_failed(const NvApiRequest& request, const json::Error& error);

namespace detail {

template <typename T>
asio::awaitable<Result<NvApiReply<T>>> json_payload_failed_call(NvApiRequest request,
                                                                json::Error error) {
  co_return std::unexpected(json_payload_failed(request, error));
}

}  // namespace detail

// Writes `body` (B has `json::Expected<void> serialize(json::Writer&) const`) at once, before
// this function returns, and sends it as the JSON body of every attempt. A body that does not
// serialise ends the call, when awaited, with json_payload_failed().
template <typename T, typename B>
requires requires(const B& b, json::Writer& w) {
  { b.serialize(w) } -> std::same_as<json::Expected<void>>;
}
asio::awaitable<Result<NvApiReply<T>>> send_json_with_retry(NvApiRequest request, B body) {
  std::string text;
  json::Writer writer(text);
  if (auto written = body.serialize(writer); !written) {
    return detail::json_payload_failed_call<T>(std::move(request), std::move(written).error());
  }
  request.body = ApiBody::json(std::move(text));
  return send_with_retry<T>(std::move(request));
}

}  // namespace nv
