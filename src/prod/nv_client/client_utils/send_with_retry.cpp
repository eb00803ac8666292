#include "prod/nv_client/client_utils/send_with_retry.h"

#include <fmt/format.h>

#include "prod/nv_client/records/api_error_response.h"
#include "prod/nv_client/client_utils/auth_manager.h"
#include "prod/nv_client/client_utils/reconnect_gate.h"
#include "util/text/escape.h"
#include "util/text/utf8.h"
#include "util/log/log.h"
#include "util/runtime/select.h"
#include "util/text/secret.h"

namespace nv {

namespace {

constexpr std::string_view kTarget = kClientUtilsLogTarget;
// Error bodies are logged up to this many bytes: enough for any error record of the service,
// little enough that a proxy's HTML page cannot flood the log.
constexpr std::size_t kMaxLoggedBody = 2048;

}  // namespace

std::pair<std::string, std::size_t> largest_url_part(std::string_view url) {
  std::pair<std::string, std::size_t> largest{"URL", url.size()};
  std::size_t best = 0;
  const std::size_t scheme = url.find("://");
  std::size_t at = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t query = std::min(url.find('?', at), url.size());
  std::string_view previous = "the origin";
  // Path segments, after the origin.
  at = std::min(url.find('/', at), query);
  while (at < query) {
    const std::size_t end = std::min(url.find('/', at + 1), query);
    const std::string_view segment = url.substr(at + 1, end - at - 1);
    if (segment.size() > best) {
      best = segment.size();
      largest = {fmt::format("path segment after {}", previous), segment.size()};
    }
    previous = segment.size() > 64 ? std::string_view("a long segment") : segment;
    at = end;
  }
  // Query parameters.
  for (at = query; at < url.size();) {
    const std::size_t end = std::min(url.find('&', at + 1), url.size());
    const std::string_view param = url.substr(at + 1, end - at - 1);
    const std::size_t eq = std::min(param.find('='), param.size());
    const std::size_t value = eq < param.size() ? param.size() - eq - 1 : 0;
    if (value > best) {
      best = value;
      largest = {fmt::format("query parameter {}", cut_for_log(param.substr(0, eq), 64)), value};
    }
    at = end;
  }
  return largest;
}

AttemptDecision classify_attempt(const IngestError* error, const RetryPolicy& policy,
                                 std::uint8_t auth_refresh_count, std::uint16_t retry_count,
                                 std::chrono::nanoseconds elapsed) {
  if (!error) return {AttemptNext::Done};
  if (policy.is_non_retryable(*error)) return {AttemptNext::Fail};
  if (error->get_if<errors::NvApiAuthError>()) {
    return {auth_refresh_count >= 3 ? AttemptNext::Fail : AttemptNext::RefreshAuth};
  }
  if (auto delay = policy.next_delay(*error, retry_count, elapsed)) {
    return {AttemptNext::BackOff, *delay};
  }
  return {AttemptNext::GiveUp};
}

std::string content_type_text(const HttpHeaders& headers) {
  const auto value = headers.get("Content-Type");
  if (!value) return "<missing>";
  return is_visible_ascii_header_value(*value) ? std::string(*value) : "<can't read>";
}

std::string content_length_text(const HttpResponse& response) {
  return response.content_length ? std::to_string(*response.content_length) : "<not found>";
}

IngestError read_response(const HttpResponse& response, std::string_view api_name,
                          std::string_view content_type, std::string_view content_length,
                          std::string_view url, std::vector<std::string>& retry_error_codes,
                          const BoundedSender<IngestError>* invalidation_sender) {
  SessionMap session = capture_session_header(response.headers);
  std::string body_text;
  if (response.body_error) {
    NV_LOG_WARN(kTarget, "Failed to read response body: {}",
                escape_for_log(response.body_error->message()));
    body_text = "<failed to read body>";
  } else {
    body_text = utf8_lossy(response.body);
  }

  std::string code;
  std::string message;
  if (auto parsed = NvApiErrorResponse::parse(body_text)) {
    if (parsed->error_code) {
      code = *std::move(parsed->error_code);
    } else if (parsed->code) {
      code = *std::move(parsed->code);
    }
    message = std::move(parsed->message).value_or("");
  } else {
    NV_LOG_INFO(kTarget,
                "Failed to get the server error code from the response body for api={} url={}. "
                "response_body={} status_code={} Content-Type={} Content-Length={}",
                api_name, escape_for_log(url), escape_for_log(cut_for_log(body_text, kMaxLoggedBody)),
                response.status, escape_for_log(content_type), content_length);
  }
  retry_error_codes.push_back(code);

  const std::uint16_t status = response.status;
  std::string api(api_name);
  std::string sent_url(url);
  if (status == 410) {
    IngestError error{errors::NvApiPipeFailedOverError{std::move(api), status, std::move(code),
                                                       std::move(message), std::move(sent_url)}};
    // The client must be invalidated, but the failing call never waits for the receiver.
    std::string_view why = "channel closed";
    bool sent = false;
    if (invalidation_sender) {
      auto r = invalidation_sender->try_send(error.clone());
      sent = r.has_value();
      if (!sent && r.error().kind == SendErrorKind::Full) why = "channel full";
    }
    if (!sent) NV_LOG_WARN(kTarget, "Failed to send client invalidation error: {}", why);
    return error;
  }
  if (status >= 500 || status == 408 || status == 429) {
    return IngestError{errors::NvApiInternalServerError{std::move(api), status, std::move(code),
                                                        std::move(message), std::move(sent_url),
                                                        std::move(session)}};
  }
  if (status == 401 || status == 403) {
    return IngestError{errors::NvApiAuthError{std::move(api), status, std::move(code),
                                              std::move(message), std::move(sent_url),
                                              std::move(session)}};
  }
  return IngestError{errors::NvApiUserError{std::move(api), status, std::move(code),
                                            std::move(message), std::move(sent_url)}};
}

IngestError json_payload_failed(const NvApiRequest& request, const json::Error& error) {
  request.metrics.nv_api_non_retryable_error_count.increment(1);
  return IngestError{errors::HttpClientNonRetryableError{
      "SerializeJsonPayloadFailed", request.api_name, request.url, error.into_cause()}};
}

namespace detail {

std::optional<BodyFailure> read_text_body(std::string&& body, std::string& out) {
  if (auto fault = utf8_error(body)) {
    return BodyFailure{"ResponseBodyUtf8ConversionFailed", make_cause(*std::move(fault))};
  }
  // The text is the inside of a JSON string: escapes are decoded, and a bare quote, a lone
  // backslash or a control character makes it fail.
  std::string quoted;
  quoted.reserve(body.size() + 2);
  quoted.push_back('"');
  quoted.append(body);
  quoted.push_back('"');
  auto text = json::from_str<std::string>(quoted);
  if (!text) return BodyFailure{"ResponseBodyStringConversionFailed", text.error().into_cause()};
  out = *std::move(text);
  return std::nullopt;
}

namespace {

// The error of a call that the gate held before it could send anything: the failure the
// address's last attempt met, for this call's label and URL.
IngestError held_error(const NvApiRequest& req, SharedHttpError cause) {
  if (!cause) {
    cause = std::make_shared<const HttpError>(HttpErrorKind::Connect,
                                              "the address does not take connections");
  }
  return IngestError{
      errors::HttpRetryableClientError{"RequestSendFailed", req.api_name, req.url, std::move(cause)}};
}

// The error of a call its policy gave up on after `retries` retries, the last of which failed
// with `last`; logged.
IngestError retries_exhausted(const NvApiRequest& req, std::uint16_t retries,
                              const IngestError& last) {
  NV_LOG_INFO(kTarget,
              "Failed to execute the request after {} retries for api={} url={} with error={}",
              retries, req.api_name, escape_for_log(req.url), escape_for_log(last.fmt_display()));
  return IngestError{errors::HttpRetriesExhaustedError{req.api_name, req.url, last.share()}};
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Where a call stands in its retries: kept by the loop, and moved on by the gate's wait.
struct Retries {
  std::uint16_t count = 0;  // wraps after 65,535 like the policy's counter type
  SteadyTime start;
  // The error of the call's last attempt: a call that the gate holds ends with it.
  std::optional<IngestError> last_error;
  // While the call is held at the gate after an attempt that could not reach the address: when
  // its back-off ends, and its policy is asked again whether it goes on (within its budget) or
  // gives up. The address coming back, or the call's turn to probe, ends the wait earlier.
  std::optional<SteadyTime> check_in;

  std::chrono::nanoseconds elapsed(const Clock& clock) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start);
  }
};

// Lets the call's next attempt through its address's gate: at once while the address is up,
// else when it comes back and its pace lets the call go, or when the call's turn to probe it
// comes. Each time a back-off ends with the address still down, the policy decides, as after a
// resend that met it, whether the call waits on. The call ends, with its last attempt's error
// (or, when it sent nothing yet, the failure the address's last attempt met), when its policy
// gives up or it is wound down meanwhile.
asio::awaitable<Result<ReconnectGates::Turn>> pass_gate(const ReconnectGates::Gate& gate,
                                                        const NvApiRequest& req,
                                                        const RetryPolicy& policy,
                                                        Retries& retries) {
  const std::shared_ptr<Clock>& clock = req.clock;
  std::optional<ReconnectGates::Turn> turn = gate.try_pass(clock);
  if (!turn) {
    // Set when the policy ends the call while the gate holds it.
    std::optional<IngestError> given_up;
    auto on_due = [&](const SharedHttpError& cause) -> std::optional<SteadyTime> {
      IngestError held = retries.last_error ? *retries.last_error : held_error(req, cause);
      if (retries.check_in) ++retries.count;
      const auto delay = policy.next_delay(held, retries.count, retries.elapsed(*clock));
      if (!delay) {
        given_up.emplace(std::move(held));
        return std::nullopt;
      }
      retries.check_in = clock->now() + *delay;
      return retries.check_in;
    };
    auto passage = co_await gate.pass(clock, req.wind_down,
                                      retries.check_in.value_or(SteadyTime::min()), on_due);
    if (!passage.turn) {
      // A call that never sent counts its end once, as an attempt would have.
      if (!retries.last_error) req.metrics.nv_api_retryable_error_count.increment(1);
      if (passage.wound_down || !given_up) {
        co_return std::unexpected(retries.last_error ? *std::move(retries.last_error)
                                                     : held_error(req, std::move(passage.cause)));
      }
      co_return std::unexpected(retries_exhausted(req, retries.count, *given_up));
    }
    turn = std::move(passage.turn);
  }
  // The wait stood for a back-off sleep: the attempt it lets go is a retry.
  if (retries.check_in) {
    ++retries.count;
    retries.check_in.reset();
  }
  co_return std::move(*turn);
}

// The answer of one sent attempt as the loop sees it: nothing (success, the reply's session in
// `reply_session`) or the attempt's error.
std::optional<IngestError> read_attempt(HttpResult sent, const NvApiRequest& req,
                                        const std::string& sent_url, const BodyReader& read_body,
                                        ReplyParts& parts, SessionMap& reply_session) {
  if (!sent) {
    if (sent.error()->kind() == HttpErrorKind::InvalidRequest) {
      // The transport refused to form the request: every attempt would meet the same refusal.
      return IngestError{errors::HttpClientNonRetryableError{
          "RequestNotSendable", req.api_name, cut_for_log(sent_url, 256), sent.error()}};
    }
    return IngestError{
        errors::HttpRetryableClientError{"RequestSendFailed", req.api_name, sent_url, sent.error()}};
  }
  HttpResponse& response = *sent;
  if (response.status < 200 || response.status > 299) {
    parts.retry_statuses.push_back(response.status);
    return read_response(response, req.api_name, content_type_text(response.headers),
                         content_length_text(response), sent_url, parts.retry_error_codes,
                         req.invalidation_sender ? &*req.invalidation_sender : nullptr);
  }
  reply_session = capture_session_header(response.headers);
  if (response.body_error) {
    return IngestError{errors::HttpClientNonRetryableError{"ResponseBodyReadFailed", req.api_name,
                                                           sent_url, response.body_error}};
  }
  if (auto failure = read_body(std::move(response.body))) {
    return IngestError{errors::HttpClientNonRetryableError{
        std::string(failure->error_code), req.api_name, sent_url, std::move(failure->cause)}};
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<ReplyParts>> send_with_retry(NvApiRequest req, BodyReader read_body) {
  const NvApiMetrics& metrics = req.metrics;
  if ((req.method == HttpMethod::Get || req.method == HttpMethod::Delete) && req.body) {
    metrics.nv_api_non_retryable_error_count.increment(1);
    co_return std::unexpected(IngestError{
        errors::HttpClientNonRetryableError{"PayloadNotAllowed", req.api_name, req.url, nullptr}});
  }
  if (!req.clock || !req.client || !req.auth_manager) {
    co_return std::unexpected(IngestError::fatal(
        fmt::format("send_with_retry for api={} needs a clock, a client and an auth manager",
                    req.api_name)));
  }
  if (req.url.size() > kMaxRequestUrlBytes) {
    // libcurl would refuse it on every attempt: the call fails now, naming what made it long.
    metrics.nv_api_non_retryable_error_count.increment(1);
    const auto [part, size] = largest_url_part(req.url);
    co_return std::unexpected(IngestError{errors::HttpClientNonRetryableError{
        "RequestUrlTooLong", req.api_name, cut_for_log(req.url, 256),
        make_cause(fmt::format("The request URL is {} bytes long, above the limit of {} bytes; "
                               "its largest part is the {} ({} bytes)",
                               req.url.size(), kMaxRequestUrlBytes, part, size))}});
  }
  const std::shared_ptr<Clock> clock = req.clock;
  // Never destroyed: built by the first call, after the runtime's exit handler was registered,
  // its destructor would run at exit before that handler stops the workers still calling.
  static const auto* no_retry = new NoRetryPolicy();
  const RetryPolicy& policy = req.retry_policy ? *req.retry_policy : *no_retry;
  const ApiBody* body = req.body ? &*req.body : nullptr;

  Retries retries;
  retries.start = clock->now();
  std::uint8_t auth_refresh_count = 0;
  ReplyParts parts;
  std::optional<std::string> session = req.session;
  auto wound_down = [&req] { return req.wind_down && req.wind_down->pending(); };

  // While the service's address cannot be connected, or drops every connection, the client's
  // calls to it wait at its gate instead of each resending on its own schedule; one attempt at
  // a time probes it.
  const std::shared_ptr<ReconnectGates> gates = req.client->reconnect_gates();
  std::optional<ReconnectGates::Gate> gate;
  if (gates) gate.emplace(gates->gate(req.url));

  for (;;) {
    if (req.before_attempt) {
      if (auto ended = co_await req.before_attempt()) co_return std::unexpected(*std::move(ended));
    }
    std::optional<ReconnectGates::Turn> turn;
    if (gate) {
      auto passed = co_await pass_gate(*gate, req, policy, retries);
      if (!passed) co_return std::unexpected(std::move(passed).error());
      turn.emplace(*std::move(passed));
    }

    // Every attempt is a new request with a new requestId.
    Result<std::string> got = req.auth_manager->get_token();
    if (!got) {
      metrics.nv_api_non_retryable_error_count.increment(1);
      co_return std::unexpected(std::move(got).error());
    }
    const SecretString token(std::move(*got));  // wiped when the attempt ends
    Result<HttpRequest> built =
        build_request(req.api_name, req.url, token, req.method, body, req.header_hook,
                      *req.auth_manager, req.timeout, session, req.user_agent);
    if (!built) {
      metrics.nv_api_non_retryable_error_count.increment(1);
      co_return std::unexpected(std::move(built).error());
    }
    const std::string sent_url = built->url;
    built->on_start = req.on_start;
    const auto attempt_start = clock->now();

    if (req.on_attempt) req.on_attempt();
    HttpResult sent = co_await req.client->send(*std::move(built));
    const ConnectOutcome reached = connect_outcome(sent);
    ReconnectGates::Reported standing;
    if (turn) standing = turn->report(reached, sent ? nullptr : sent.error());
    SessionMap reply_session;
    std::optional<IngestError> error =
        read_attempt(std::move(sent), req, sent_url, read_body, parts, reply_session);
    metrics.nv_api_total_count.increment(1);

    const AttemptDecision decision =
        classify_attempt(error ? &*error : nullptr, policy, auth_refresh_count, retries.count,
                         retries.elapsed(*clock));
    if (error) retries.last_error = *error;
    // A call wound down while this attempt was on the wire ends with what the attempt gave.
    if (wound_down() && (decision.next == AttemptNext::RefreshAuth ||
                         decision.next == AttemptNext::BackOff)) {
      (decision.next == AttemptNext::RefreshAuth ? metrics.nv_api_auth_error_count
                                                 : metrics.nv_api_retryable_error_count)
          .increment(1);
      co_return std::unexpected(*std::move(error));
    }
    switch (decision.next) {
      case AttemptNext::Done: {
        const auto latency =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - attempt_start);
        metrics.nv_api_success_latency_ms.record(static_cast<double>(latency.count()));
        parts.session_headers = std::move(reply_session);
        co_return std::move(parts);
      }
      case AttemptNext::Fail:
        if (error->get_if<errors::NvApiAuthError>() && !policy.is_non_retryable(*error)) {
          metrics.nv_api_auth_error_count.increment(1);  // the refresh limit was reached
        } else {
          metrics.nv_api_non_retryable_error_count.increment(1);
        }
        co_return std::unexpected(*std::move(error));
      case AttemptNext::RefreshAuth: {
        const auto& auth = *error->get_if<errors::NvApiAuthError>();
        metrics.nv_api_auth_error_count.increment(1);
        NV_LOG_INFO(kTarget,
                    "Failed to execute the request with {} error at retry_count={} for api={} "
                    "url={} error_code={}. Refreshing the auth token and retrying.",
                    auth.http_status_code, retries.count, auth.api_name, escape_for_log(auth.url),
                    escape_for_log(auth.error_code));
        RefreshKick kick{auth.api_name,
                         fmt::format("{} error with client request", auth.http_status_code),
                         token};
        Result<std::string> refreshed =
            co_await req.auth_manager->refresh_auth_token(std::move(kick));
        if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
        secure_wipe(*refreshed);  // the next attempt takes the token from the manager again
        ++auth_refresh_count;
        session = session_header_value(auth.response_headers);
        break;
      }
      case AttemptNext::GiveUp:
        metrics.nv_api_retryable_error_count.increment(1);
        co_return std::unexpected(retries_exhausted(req, retries.count, *error));
      case AttemptNext::BackOff: {
        metrics.nv_api_retryable_error_count.increment(1);
        if (req.on_backoff) req.on_backoff(*error);
        if (gate && (reached == ConnectOutcome::Unconnected ||
                     (reached == ConnectOutcome::Dropped && standing.down))) {
          // The address takes no connections, or no requests: the gate holds the next attempt
          // until it answers again (or this call's turn to probe it comes), and it logs the
          // outage once for all the client's calls, not once per call and attempt.
          NV_LOG_DEBUG(
              kTarget,
              "Failed to execute the request at retry_count={} for api={} url={} with "
              "error={}. Retrying when {} {}.",
              retries.count, req.api_name, escape_for_log(req.url),
              escape_for_log(error->fmt_display()), gate->address(),
              reached == ConnectOutcome::Unconnected ? "takes connections" : "answers again");
          retries.check_in = clock->now() + decision.delay;
          break;
        }
        NV_LOG_INFO(kTarget,
                    "Failed to execute the request at retry_count={} for api={} url={} with "
                    "error={}. Retrying after {}.",
                    retries.count, req.api_name, escape_for_log(req.url),
                    escape_for_log(error->fmt_display()), format_duration_short(decision.delay));
        // A wind-down during the back-off ends the call at once with this attempt's error.
        bool went_on = true;
        if (gate && reached == ConnectOutcome::Dropped) {
          // A dropped connection while its address still answers others: the back-off ends
          // sooner once the address answers again.
          went_on = co_await gate->rest(clock, req.wind_down, clock->now() + decision.delay,
                                        standing.answers);
        } else if (req.wind_down) {
          went_on = !co_await wait_any_for(clock, decision.delay, req.wind_down->when_ready());
        } else {
          co_await clock->sleep(decision.delay);
        }
        if (!went_on) co_return std::unexpected(*std::move(error));
        ++retries.count;
        // The service may move the session while it fails: the next attempt replays what its
        // last server-error answer handed out (or nothing). A transport failure leaves it.
        if (const auto* server = error->get_if<errors::NvApiInternalServerError>()) {
          session = session_header_value(server->response_headers);
        }
        break;
      }
    }
  }
}

}  // namespace detail

}  // namespace nv
