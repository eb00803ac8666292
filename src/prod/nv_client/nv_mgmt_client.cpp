#include "prod/nv_client/nv_mgmt_client.h"

#include <fmt/format.h>

#include <utility>

#include "prod/nv_client/client_utils/reconnect_gate.h"
#include "prod/nv_client/service_urls.h"
#include "util/execution_env/execution_env.h"
#include "util/log/log.h"
#include "util/runtime/timeout.h"
#include "util/sync/mutex.h"
#include "util/text/ascii.h"
#include "util/time/duration_text.h"

namespace nv {

namespace {

constexpr std::string_view kLogTarget = "core::prod::nv_client::nv_mgmt_client";

// The answer as the error shows it: quoted, escaped, and cut to a sane length.
std::string shown_answer(std::string_view text) {
  constexpr std::size_t kMax = 256;
  if (text.size() <= kMax) return debug_quoted(text);
  return debug_quoted(text.substr(0, kMax)) + "...";
}

}  // namespace

bool is_plain_host_name(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

asio::awaitable<Result<std::string>> get_subdomain_name(
    Config config, SharedHttpClient http_client, SharedAuthManager auth_manager,
    ExponentialBackoff policy, std::optional<BoundedSender<IngestError>> invalidation_sender,
    std::string user_agent, std::shared_ptr<Clock> clock) {
  return get_subdomain_name(std::move(config), std::move(http_client), std::move(auth_manager),
                            std::make_shared<const ExponentialBackoff>(policy),
                            std::move(invalidation_sender), std::move(user_agent),
                            std::move(clock));
}

asio::awaitable<Result<std::string>> get_subdomain_name(
    Config config, SharedHttpClient http_client, SharedAuthManager auth_manager,
    SharedRetryPolicy policy, std::optional<BoundedSender<IngestError>> invalidation_sender,
    std::string user_agent, std::shared_ptr<Clock> clock) {
  std::string url = urls::hostname(service_origin(config.scheme, config.host, config.port));
  NvApiRequest req;
  req.api_name = "get_subdomain_name";
  req.url = url;
  req.method = HttpMethod::Get;
  req.timeout = config.mgmt_http_timeout_seconds;
  req.client = std::move(http_client);
  req.auth_manager = std::move(auth_manager);
  req.retry_policy = std::move(policy);
  req.metrics = NvApiMetrics::empty();
  req.invalidation_sender = std::move(invalidation_sender);
  req.user_agent = std::move(user_agent);
  req.clock = std::move(clock);
  auto reply = co_await send_with_retry<std::string>(std::move(req));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  // Every later request, bearer token included, goes to this host: an answer that could carry
  // a port, a path, credentials or a second URL is refused rather than trusted.
  if (!is_plain_host_name(reply->response)) {
    co_return std::unexpected(IngestError{errors::NvApiUnexpectedBehaviorError{
        "get_subdomain_name", 200, std::move(url),
        fmt::format("the account hostname lookup answered {}, which is not a plain host name "
                    "(letters, digits, '.', '-' and '_' only)",
                    shown_answer(reply->response))}});
  }
  co_return std::move(reply->response);
}

std::shared_ptr<const ManagementClient> ManagementClient::create(
    Config config, ClientIdentifier client_identifier, std::string host,
    SharedHttpClient http_client, SharedAuthManager auth_manager,
    ExponentialBackoff management_policy,
    std::optional<BoundedSender<IngestError>> invalidation_sender, std::shared_ptr<Clock> clock) {
  return std::make_shared<const ManagementClient>(
      Token{}, std::move(config), std::move(client_identifier), std::move(host),
      std::move(http_client), std::move(auth_manager), std::move(management_policy),
      std::move(invalidation_sender), std::move(clock));
}

ManagementClient::ManagementClient(Token, Config config, ClientIdentifier client_identifier,
                                   std::string host, SharedHttpClient http_client,
                                   SharedAuthManager auth_manager,
                                   ExponentialBackoff management_policy,
                                   std::optional<BoundedSender<IngestError>> invalidation_sender,
                                   std::shared_ptr<Clock> clock)
    : config_(std::move(config)),
      client_identifier_(std::move(client_identifier)),
      host_(std::move(host)),
      management_policy_(std::make_shared<const ExponentialBackoff>(management_policy)),
      telemetry_policy_(std::make_shared<const NoRetryPolicy>()),
      http_client_(std::move(http_client)),
      auth_manager_(std::move(auth_manager)),
      invalidation_sender_(std::move(invalidation_sender)),
      clock_(std::move(clock)) {
  NV_LOG_INFO(kLogTarget, "ManagementClient backoff policy: {}", management_policy.fmt_debug());
  open_channel_policy_ = std::make_shared<const OpenChannelRetryPolicy>(
      management_policy, ExponentialBackoff::from_settings(config_.uncommitted_retry()));
  user_agent_ = nv::user_agent(config_.application);
}

std::string ManagementClient::origin() const {
  return service_origin(config_.scheme, host_, config_.port);
}

NvApiRequest ManagementClient::request(std::string api_name, std::string url, HttpMethod method,
                                       SharedRetryPolicy policy, NvApiMetrics metrics) const {
  NvApiRequest req;
  req.api_name = std::move(api_name);
  req.url = std::move(url);
  req.method = method;
  req.timeout = config_.mgmt_http_timeout_seconds;
  req.client = http_client_;
  req.auth_manager = auth_manager_;
  req.retry_policy = std::move(policy);
  req.metrics = std::move(metrics);
  req.invalidation_sender = invalidation_sender_;
  req.user_agent = user_agent_;
  req.clock = clock_;
  return req;
}

asio::awaitable<Result<NvApiReply<NvOpenChannelResult>>> ManagementClient::open_channel(
    std::string channel_name, std::optional<std::string> offset_token, NvApiMetrics metrics) const {
  return open_channel_call(shared_from_this(), std::move(channel_name), std::move(offset_token),
                           std::move(metrics));
}

asio::awaitable<Result<NvApiReply<NvOpenChannelResult>>> ManagementClient::open_channel_call(
    Self self, std::string channel_name, std::optional<std::string> offset_token,
    NvApiMetrics metrics) {
  const std::string url = urls::channel(self->origin(), self->client_identifier_, channel_name);
  NvOpenChannelRequest body{std::move(offset_token), true};
  auto reply = co_await send_json_with_retry<NvOpenChannelResult>(
      self->request("open_channel", url, HttpMethod::Put, self->open_channel_policy_, metrics),
      body);
  if (reply) co_return reply;

  // The service kept refusing the open while the channel held uncommitted rows and the
  // uncommitted-data budget is spent: open it once more without failing on those rows.
  const auto* exhausted = reply.error().get_if<errors::HttpRetriesExhaustedError>();
  if (exhausted == nullptr || !exhausted->original_error ||
      !OpenChannelRetryPolicy::is_uncommitted_data_conflict(*exhausted->original_error)) {
    co_return reply;
  }
  NV_LOG_WARN(kLogTarget,
              "open_channel: 409 retries exhausted for channel={}, force-reopening with "
              "fail_on_uncommitted_rows=false",
              channel_name);
  body.fail_on_uncommitted_rows = false;
  co_return co_await send_json_with_retry<NvOpenChannelResult>(
      self->request("open_channel", url, HttpMethod::Put, self->management_policy_,
                    std::move(metrics)),
      std::move(body));
}

namespace {

// Whether a failed attempt may have been run by the service: its answer was lost after the
// request went out (a time-out, a failed send or read), or the service failed while running it
// (a 5xx answer). A refused connection, a throttled or refused request were not run.
bool may_have_run(const IngestError& error) {
  if (const auto* server = error.get_if<errors::NvApiInternalServerError>()) {
    return server->http_status_code >= 500;
  }
  const HttpError* http = attempt_transport_error(error);
  if (!http) return false;
  switch (http->kind()) {
    case HttpErrorKind::Timeout:
    case HttpErrorKind::Send:
    case HttpErrorKind::Receive:
      return true;
    default:
      return false;
  }
}

// What a drop's attempts reached, for the error of a drop that its time limit ended. on_attempt
// and on_backoff write it within the call's frame; on_start on the transport's thread, possibly
// after the limit ended the call.
class DropAttempts {
 public:
  void begun() {
    MutexLock lock(mu_);
    under_way_ = true;
    started_ = false;
  }
  // False once the limit has ended the call: the attempt does not go out.
  bool starting() {
    MutexLock lock(mu_);
    if (cut_off_) return false;
    started_ = true;
    return true;
  }
  void failed(const IngestError& error) {
    MutexLock lock(mu_);
    under_way_ = false;
    if (may_have_run(error)) earlier_may_have_run_ = true;
    last_failure_ = error;
  }
  bool earlier_may_have_run() const {
    MutexLock lock(mu_);
    return earlier_may_have_run_;
  }
  // Ends the call's attempts (none starts afterwards) and gives the error the call ends with.
  IngestError cut_off(const std::string& url, std::chrono::nanoseconds limit) {
    MutexLock lock(mu_);
    cut_off_ = true;
    const bool on_the_wire = under_way_ && started_;
    std::string text = fmt::format(
        "the drop was stopped when its time limit of {} ran out, before the service answered it",
        format_duration_short(limit));
    if (on_the_wire) {
      text += "; its attempt under way had gone out, so the service may have dropped the channel";
    } else if (under_way_) {
      text +=
          fmt::format("; its attempt under way was still connecting to {}", service_address(url));
      text += ": nothing of it was sent";
    } else if (!last_failure_) {
      text += "; no attempt of it had gone out";
    }
    if (earlier_may_have_run_ && !on_the_wire) {
      text += "; an earlier attempt may have reached the service";
      text += ", which may have dropped the channel";
    }
    if (last_failure_) {
      text +=
          fmt::format("; {} failed: {}", under_way_ ? "the attempt before it" : "its last attempt",
                      last_failure_->fmt_display());
    }
    return IngestError{errors::HttpRetryableClientError{
        "RequestSendFailed", "drop_channel", url,
        std::make_shared<const HttpError>(HttpErrorKind::Timeout, std::move(text),
                                          on_the_wire || earlier_may_have_run_)}};
  }

 private:
  mutable Mutex mu_;
  // An attempt was handed to the transport and its failure is not known yet; it has started to
  // go out (else it is still connecting).
  bool under_way_ NV_GUARDED_BY(mu_) = false;
  bool started_ NV_GUARDED_BY(mu_) = false;
  bool earlier_may_have_run_ NV_GUARDED_BY(mu_) = false;
  bool cut_off_ NV_GUARDED_BY(mu_) = false;
  std::optional<IngestError> last_failure_ NV_GUARDED_BY(mu_);
};

}  // namespace

asio::awaitable<Result<NvDropChannelResult>> ManagementClient::drop_channel(
    std::string channel_name, NvApiMetrics metrics, std::optional<TimeLimitLeft> time_limit) const {
  return drop_channel_call(shared_from_this(), std::move(channel_name), std::move(metrics),
                           time_limit);
}

asio::awaitable<Result<NvDropChannelResult>> ManagementClient::drop_channel_call(
    Self self, std::string channel_name, NvApiMetrics metrics,
    std::optional<TimeLimitLeft> time_limit) {
  NvApiRequest req = self->request(
      "drop_channel", urls::channel(self->origin(), self->client_identifier_, channel_name),
      HttpMethod::Delete, self->management_policy_, std::move(metrics));
  const std::string url = req.url;
  auto attempts = std::make_shared<DropAttempts>();
  req.on_backoff = [attempts](const IngestError& error) { attempts->failed(error); };
  // A limit too far off to add to the clock's time is none.
  if (time_limit &&
      time_limit->left >= std::chrono::steady_clock::time_point::max() - self->clock_->now()) {
    time_limit.reset();
  }
  if (time_limit) {
    req.on_attempt = [attempts] { attempts->begun(); };
    req.on_start = [attempts] { return attempts->starting(); };
  }
  std::optional<Result<NvApiReply<NvDropChannelResult>>> answered;
  if (!time_limit) {
    answered = co_await send_with_retry<NvDropChannelResult>(std::move(req));
  } else if (time_limit->left > std::chrono::nanoseconds::zero()) {
    // Ending the call takes its attempt off the wire and sends nothing more.
    auto timed = co_await with_timeout(self->clock_, time_limit->left,
                                       send_with_retry<NvDropChannelResult>(std::move(req)));
    if (timed) answered = *std::move(timed);
  }
  if (!answered) co_return std::unexpected(attempts->cut_off(url, time_limit->whole));
  auto& reply = *answered;
  if (!reply) {
    // The service dropped the channel on an attempt whose answer was lost (it timed out after
    // the service ran it), so the resend finds no channel: the drop succeeded. A 404 to a
    // first attempt still means the channel never was.
    const auto* user = reply.error().get_if<errors::NvApiUserError>();
    if (attempts->earlier_may_have_run() && user && user->http_status_code == 404) {
      NV_LOG_INFO(kLogTarget,
                  "drop_channel: channel={} not found after an attempt whose answer was lost; "
                  "that attempt dropped it",
                  channel_name);
      co_return NvDropChannelResult{};
    }
    co_return std::unexpected(std::move(reply).error());
  }
  co_return std::move(reply->response);
}

asio::awaitable<Result<NvApiReply<NvChannelStatusBatchResponse>>>
ManagementClient::get_channel_status_batch(std::vector<std::string> channel_names,
                                           NvApiMetrics metrics) const {
  // Not a coroutine: the request is built, and the body written, before this returns, so the
  // awaitable holds copies only.
  NvChannelStatusBatchRequest body{std::move(channel_names)};
  return send_json_with_retry<NvChannelStatusBatchResponse>(
      request("get_channel_status_batch", urls::bulk_channel_status(origin(), client_identifier_),
              HttpMethod::Post, management_policy_, std::move(metrics)),
      std::move(body));
}

asio::awaitable<Result<NvChannelStatus>> ManagementClient::get_channel_status(
    std::string channel_name, NvApiMetrics metrics) const {
  return get_channel_status_call(shared_from_this(), std::move(channel_name), std::move(metrics));
}

asio::awaitable<Result<NvChannelStatus>> ManagementClient::get_channel_status_call(
    Self self, std::string channel_name, NvApiMetrics metrics) {
  auto reply = co_await self->get_channel_status_batch({channel_name}, std::move(metrics));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  auto& statuses = reply->response.channel_statuses;
  auto it = statuses.find(channel_name);
  if (it == statuses.end()) {
    co_return std::unexpected(IngestError{errors::ChannelNotFound{std::move(channel_name)}});
  }
  co_return std::move(it->second);
}

asio::awaitable<Result<NvApiReply<NvPipeInfoResult>>> ManagementClient::get_pipe_info(
    NvPipeInfoRequest body, NvApiMetrics metrics) const {
  // Not a coroutine, as get_channel_status_batch().
  return send_json_with_retry<NvPipeInfoResult>(
      request("get_pipe_info", urls::pipe_info(origin(), client_identifier_), HttpMethod::Post,
              management_policy_, std::move(metrics)),
      std::move(body));
}

asio::awaitable<Result<NvApiReply<TelemetryResponse>>> ManagementClient::send_telemetry(
    std::string payload_json, SharedAuthManager auth_manager) const {
  return send_telemetry_call(shared_from_this(), std::move(payload_json), std::move(auth_manager));
}

asio::awaitable<Result<NvApiReply<TelemetryResponse>>> ManagementClient::send_telemetry_call(
    Self self, std::string payload_json, SharedAuthManager auth_manager) {
  const Config& config = self->config_;
  // The telemetry endpoint lives on the configured host, not on the looked-up account host.
  NvApiRequest req = self->request(
      "send_telemetry", urls::telemetry(service_origin(config.scheme, config.host, config.port)),
      HttpMethod::Post, self->telemetry_policy_, NvApiMetrics::empty());
  req.auth_manager = std::move(auth_manager);
  req.body = ApiBody::json(std::move(payload_json));
  auto reply = co_await send_with_retry<TelemetryResponse>(std::move(req));
  if (reply) NV_LOG_DEBUG(kLogTarget, "Telemetry response: {}", reply->response.fmt_debug());
  co_return reply;
}

}  // namespace nv
