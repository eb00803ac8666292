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

std::string ManagementClient::channel_url(std::string_view channel_name) const {
  return urls::channel(origin(), client_identifier_, channel_name);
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

namespace {

// How a management call's errors name it and what an attempt of it that the service carried out
// did there.
struct CallWording {
  std::string_view call;  // "drop", "open", "channel status query"
  // "dropped the channel"; empty for a query, which changes nothing at the service.
  std::string_view effect;
};

constexpr CallWording kDropWording{"drop", "dropped the channel"};
constexpr CallWording kOpenWording{
    "open", "opened the channel, and so taken the name over from a channel another client holds"};
constexpr CallWording kStatusQueryWording{"channel status query", ""};

// What the attempts of one management call reached: for the error of a call that its time limit
// or a stop ended, and for what a drop does before it sends again. The request's hooks (see
// watcher()) call begun() and failed() within the call's frame, starting() on the transport's
// thread, possibly after the call ended.
class CallAttempts {
 public:
  CallAttempts(std::shared_ptr<CallRecord> record, CallWording wording)
      : record_(std::move(record)), wording_(wording) {}
  virtual ~CallAttempts() = default;
  CallAttempts(const CallAttempts&) = delete;
  CallAttempts& operator=(const CallAttempts&) = delete;

  const CallRecord& record() const { return *record_; }

  // Sets a request's hooks to report its attempts here.
  static std::function<void(NvApiRequest&)> watcher(std::shared_ptr<CallAttempts> attempts) {
    return [attempts = std::move(attempts)](NvApiRequest& req) {
      req.on_backoff = [attempts](const IngestError& error) { attempts->failed(error); };
      req.on_attempt = [attempts] { attempts->begun(); };
      req.on_start = [attempts] { return attempts->starting(); };
    };
  }

  // An attempt was handed to the transport.
  void begun() {
    MutexLock lock(mu_);
    under_way_ = true;
    started_ = false;
  }
  // The attempt is about to go out on a ready connection. False once the call was ended or
  // stopped: it does not go out. Decided under the lock that cut_off() takes, so that a call
  // stopped while its attempt connects never sends it, and its error says so.
  bool starting() {
    MutexLock lock(mu_);
    if (cut_off_ || record_->stopped()) return false;
    started_ = true;
    return true;
  }
  // As starting(), for a request the call makes besides its own attempts (a drop's status
  // query): refused once the call was ended or stopped, and not counted as an attempt of it.
  bool may_start() const {
    MutexLock lock(mu_);
    return !cut_off_ && !record_->stopped();
  }
  // An attempt failed (the call goes on with another, or ends with this failure).
  void failed(const IngestError& error) {
    MutexLock lock(mu_);
    under_way_ = false;
    if (!wording_.effect.empty() && may_have_been_carried_out(error)) record_->note_may_have_run();
    last_failure_ = error;
  }

  // What ended a call: the client's close, or its time limit.
  std::string stopped_lead() const {
    return fmt::format("the {} was stopped by the client's close before the service answered it",
                       wording_.call);
  }
  std::string time_limit_lead(std::chrono::nanoseconds whole) const {
    return fmt::format(
        "the {} was stopped when its time limit of {} ran out, before the service "
        "answered it",
        wording_.call, format_duration_short(whole));
  }
  // What the last attempt of a call that ended with it may have done: its answer was lost, or
  // was a 500, 502 or 504.
  std::string last_attempt_left_open() const {
    return fmt::format(
        "its last attempt had gone out and its answer, lost or a 500, 502 or 504, "
        "left open whether the service carried it out, so the service may have {}",
        wording_.effect);
  }

  // Ends the call's attempts (none starts afterwards) and gives the error the call ends with;
  // `lead` says what ended it.
  IngestError cut_off(std::string api_name, const std::string& url, std::string lead) {
    MutexLock lock(mu_);
    cut_off_ = true;
    const bool acts = !wording_.effect.empty();
    const bool on_the_wire = under_way_ && started_;
    const bool earlier = record_->may_have_run();
    std::string text = std::move(lead);
    if (on_the_wire) {
      text += "; its attempt under way had gone out";
      if (acts) {
        text += fmt::format(", so the service may have {}", wording_.effect);
        record_->note_may_have_run();
      }
    } else if (under_way_) {
      text +=
          fmt::format("; its attempt under way was still connecting to {}", service_address(url));
      text += ": nothing of it was sent";
    } else if (!last_failure_) {
      text += "; no attempt of it had gone out";
    }
    if (earlier && !on_the_wire) {
      text += fmt::format("; {}", earlier_attempt());
    } else if (acts && !on_the_wire && last_failure_) {
      text += "; none of its attempts was carried out";
    }
    if (last_failure_) {
      text +=
          fmt::format("; {} failed: {}", under_way_ ? "the attempt before it" : "its last attempt",
                      last_failure_->fmt_display());
    }
    text += pending_locked();
    return IngestError{errors::HttpRetryableClientError{
        "RequestSendFailed", std::move(api_name), url,
        std::make_shared<const HttpError>(HttpErrorKind::Timeout, std::move(text),
                                          on_the_wire || earlier)}};
  }

 protected:
  // What an earlier attempt of the call left open, as its errors and log lines say it.
  std::string earlier_attempt() const {
    return fmt::format(
        "an earlier attempt of the {} had gone out and its answer, lost or a 500, "
        "502 or 504, left open whether the service carried it out, so the service "
        "may have {}",
        wording_.call, wording_.effect);
  }
  // What else the call was doing when it was cut off, for the end of its error.
  virtual std::string pending_locked() const NV_REQUIRES(mu_) { return {}; }

  mutable Mutex mu_;
  // The failure of the latest attempt that failed.
  std::optional<IngestError> last_failure_ NV_GUARDED_BY(mu_);

 private:
  const std::shared_ptr<CallRecord> record_;
  const CallWording wording_;
  // An attempt was handed to the transport and its failure is not known yet; it has started to
  // go out (else it is still connecting).
  bool under_way_ NV_GUARDED_BY(mu_) = false;
  bool started_ NV_GUARDED_BY(mu_) = false;
  bool cut_off_ NV_GUARDED_BY(mu_) = false;
};

}  // namespace

SharedCause what_the_call_reached(IngestError error) {
  // The error CallAttempts::cut_off() ends a call with.
  const auto* cut = error.get_if<errors::HttpRetryableClientError>();
  if (cut && dynamic_cast<const HttpError*>(cut->source_error.get()) != nullptr) {
    return cut->source_error;
  }
  return std::move(error).into_cause();
}

namespace {

// Runs `call` until it ends, its `time_limit` runs out or the record of `attempts` is stopped (a
// client's close), either of which takes its attempt off the wire and ends it with the error of a
// call cut off, naming the stop or the limit. Nothing is sent when the record was stopped, or
// nothing was left of the limit, before the call began.
template <typename T>
asio::awaitable<Result<T>> until_stopped(std::shared_ptr<Clock> clock,
                                         std::shared_ptr<CallAttempts> attempts,
                                         std::string api_name, std::string url,
                                         asio::awaitable<Result<T>> call,
                                         std::optional<TimeLimitLeft> time_limit = std::nullopt) {
  // A limit too far off to add to the clock's time is none.
  if (time_limit &&
      time_limit->left >= std::chrono::steady_clock::time_point::max() - clock->now()) {
    time_limit.reset();
  }
  const CallRecord& record = attempts->record();
  if (!record.stopped() && (!time_limit || time_limit->left > std::chrono::nanoseconds::zero())) {
    std::optional<std::chrono::nanoseconds> limit;
    if (time_limit) limit = time_limit->left;
    auto ended = co_await with_timeout_or_stop(std::move(clock), limit, record.when_stopped(),
                                               std::move(call));
    if (ended) co_return *std::move(ended);
  }
  const std::string lead = record.stopped() ? attempts->stopped_lead()
                                            : attempts->time_limit_lead(time_limit->whole);
  co_return std::unexpected(attempts->cut_off(std::move(api_name), url, lead));
}

}  // namespace

asio::awaitable<Result<NvApiReply<NvOpenChannelResult>>> ManagementClient::open_channel(
    std::string channel_name, std::optional<std::string> offset_token, NvApiMetrics metrics,
    std::optional<Kick> stop) const {
  if (!stop) {
    return open_channel_call(shared_from_this(), std::move(channel_name), std::move(offset_token),
                             std::move(metrics), {});
  }
  auto attempts =
      std::make_shared<CallAttempts>(std::make_shared<CallRecord>(*std::move(stop)), kOpenWording);
  std::string url = channel_url(channel_name);
  return until_stopped(
      clock_, attempts, "open_channel", std::move(url),
      open_channel_call(shared_from_this(), std::move(channel_name), std::move(offset_token),
                        std::move(metrics), CallAttempts::watcher(attempts)));
}

asio::awaitable<Result<NvApiReply<NvOpenChannelResult>>> ManagementClient::open_channel_call(
    Self self, std::string channel_name, std::optional<std::string> offset_token,
    NvApiMetrics metrics, std::function<void(NvApiRequest&)> watch) {
  const std::string url = self->channel_url(channel_name);
  NvOpenChannelRequest body{std::move(offset_token), true};
  NvApiRequest first =
      self->request("open_channel", url, HttpMethod::Put, self->open_channel_policy_, metrics);
  if (watch) watch(first);
  auto reply = co_await send_json_with_retry<NvOpenChannelResult>(std::move(first), body);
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
  NvApiRequest forced = self->request("open_channel", url, HttpMethod::Put,
                                      self->management_policy_, std::move(metrics));
  if (watch) watch(forced);
  co_return co_await send_json_with_retry<NvOpenChannelResult>(std::move(forced), std::move(body));
}

namespace {

// A drop's attempts, with what a drop learns besides: whether what the service holds under the
// name settled it, and the status query it asks before it sends again.
class DropAttempts final : public CallAttempts {
 public:
  explicit DropAttempts(std::shared_ptr<ChannelDrops> drops)
      : CallAttempts(drops, kDropWording), drops_(std::move(drops)) {}

  const ChannelDrops& drops() const { return *drops_; }
  // What the service holds under the name showed that an earlier attempt dropped the channel.
  void settle() {
    MutexLock lock(mu_);
    settled_ = true;
  }
  bool settled() const {
    MutexLock lock(mu_);
    return settled_;
  }
  // The status query asked before an attempt: begun, an attempt of it failed, ended. A call cut
  // off during the query (its frame unwound without ending it) says what the query had met.
  void query_begun() {
    MutexLock lock(mu_);
    query_under_way_ = true;
    query_failure_.reset();
  }
  void query_failed(const IngestError& error) {
    MutexLock lock(mu_);
    query_failure_ = error;
  }
  void query_ended() {
    MutexLock lock(mu_);
    query_under_way_ = false;
  }
  // Sets the status query's hooks: its attempts report here, and one still connecting when the
  // call is cut off or stopped never goes out, as the drop's own attempts.
  static std::function<void(NvApiRequest&)> query_watcher(std::shared_ptr<DropAttempts> attempts) {
    return [attempts = std::move(attempts)](NvApiRequest& req) {
      req.on_backoff = [attempts](const IngestError& error) { attempts->query_failed(error); };
      req.on_start = [attempts] { return attempts->may_start(); };
    };
  }
  // The error of a drop by name alone that finds a channel under the name after an attempt that
  // may have dropped the one it was sent for.
  IngestError undecided(const std::string& url, std::int64_t created_on_ms) const {
    return may_have_dropped(
        url, fmt::format("the name now holds a channel created at {} ms, which a drop by name "
                         "cannot tell from a channel opened since, so the drop was not sent again",
                         created_on_ms));
  }
  // The error of a drop whose query of what the name holds, made because an earlier attempt may
  // have dropped the channel, failed: that failure never settles the drop either way.
  IngestError status_unknown(const std::string& url, const IngestError& status) const {
    return may_have_dropped(
        url, fmt::format("the status query that would tell whether it did failed, so the drop "
                         "was not sent again: {}",
                         status.fmt_display()));
  }

 private:
  // A failure that says an earlier attempt may have dropped the channel, then `why` the drop
  // ended, then what its last attempt met.
  IngestError may_have_dropped(const std::string& url, std::string why) const {
    MutexLock lock(mu_);
    std::string text = fmt::format("{}; {}", earlier_attempt(), why);
    if (last_failure_) {
      text += fmt::format("; its last attempt failed: {}", last_failure_->fmt_display());
    }
    return IngestError{errors::HttpRetryableClientError{
        "RequestSendFailed", "drop_channel", url,
        std::make_shared<const HttpError>(HttpErrorKind::Receive, std::move(text), true)}};
  }
  // A drop cut off while it asked what the name holds names what that query met: its retries
  // are why the drop's time ran out.
  std::string pending_locked() const override NV_REQUIRES(mu_) {
    if (!query_under_way_) return {};
    if (!query_failure_) {
      return "; the status query that would tell whether it did was cut off too, before it was "
             "answered";
    }
    return fmt::format(
        "; the status query that would tell whether it did was cut off too, "
        "after its last attempt failed: {}",
        query_failure_->fmt_display());
  }

  const std::shared_ptr<ChannelDrops> drops_;
  bool settled_ NV_GUARDED_BY(mu_) = false;
  bool query_under_way_ NV_GUARDED_BY(mu_) = false;
  std::optional<IngestError> query_failure_ NV_GUARDED_BY(mu_);
};

// Ends the attempts of a drop that check_before_attempt found settled; never reaches a caller.
IngestError settled_drop() { return IngestError::non_fatal("the drop is settled"); }

// The bulk status request for one channel, its request's hooks set by the given function.
using StatusQuery = std::function<asio::awaitable<Result<NvChannelStatus>>(
    std::string, std::function<void(NvApiRequest&)>)>;

// Before each attempt of a drop: once an attempt of it may have been carried out although no
// answer said so (it was lost, or a 500, 502 or 504), the service may have dropped the channel,
// and another client may since have opened a new channel under the name, which a DELETE by name
// would drop. What the service holds under the name decides: nothing, or a channel created at
// another time than the one the drop is for, settles the drop; that same channel is dropped
// again. A status query that fails decides nothing: the drop ends with an error saying so (a 404
// to the query, from a front without its route, is not the DELETE's and never settles it).
asio::awaitable<std::optional<IngestError>> check_before_attempt(
    StatusQuery query, std::string channel_name, std::string url,
    std::shared_ptr<DropAttempts> attempts) {
  const ChannelDrops& drops = attempts->drops();
  if (!drops.may_have_run()) co_return std::nullopt;
  attempts->query_begun();
  auto status = co_await query(channel_name, DropAttempts::query_watcher(attempts));
  attempts->query_ended();
  if (!status) {
    if (!status.error().is<errors::ChannelNotFound>()) {
      co_return attempts->status_unknown(url, status.error());
    }
    NV_LOG_INFO(kLogTarget,
                "drop_channel: channel={} is gone after an attempt that the service may have "
                "carried out; that attempt dropped it",
                channel_name);
    attempts->settle();
    co_return settled_drop();
  }
  const std::optional<std::int64_t> ours = drops.created_on_ms();
  if (!ours) co_return attempts->undecided(url, status->created_on_ms);
  if (status->created_on_ms == *ours) co_return std::nullopt;  // still there: sent again
  NV_LOG_INFO(kLogTarget,
              "drop_channel: channel={} now belongs to a channel created at {} ms, not to the one "
              "created at {} ms that the drop is for: an attempt that the service may have carried "
              "out dropped that one, and the newer channel is left as it is",
              channel_name, status->created_on_ms, *ours);
  attempts->settle();
  co_return settled_drop();
}

}  // namespace

asio::awaitable<Result<NvDropChannelResult>> ManagementClient::drop_channel(
    std::string channel_name, NvApiMetrics metrics, std::optional<TimeLimitLeft> time_limit,
    std::shared_ptr<ChannelDrops> drops) const {
  return drop_channel_call(shared_from_this(), std::move(channel_name), std::move(metrics),
                           time_limit, std::move(drops));
}

asio::awaitable<Result<NvDropChannelResult>> ManagementClient::drop_channel_call(
    Self self, std::string channel_name, NvApiMetrics metrics,
    std::optional<TimeLimitLeft> time_limit, std::shared_ptr<ChannelDrops> drops) {
  if (!drops) drops = std::make_shared<ChannelDrops>();
  // Cleared however the call ends, also when its task is aborted.
  drops->under_way_.store(true);
  struct UnderWay {
    ChannelDrops& drops;
    ~UnderWay() { drops.under_way_.store(false); }
  } under_way{*drops};
  NvApiRequest req = self->request(
      "drop_channel", self->channel_url(channel_name),
      HttpMethod::Delete, self->management_policy_, std::move(metrics));
  const std::string url = req.url;
  auto attempts = std::make_shared<DropAttempts>(drops);
  CallAttempts::watcher(attempts)(req);
  StatusQuery query = [self](std::string name, std::function<void(NvApiRequest&)> watch) {
    return channel_status_of(self, std::move(name), NvApiMetrics::empty(), std::move(watch));
  };
  req.before_attempt = [query, channel_name, url, attempts] {
    return check_before_attempt(query, channel_name, url, attempts);
  };
  // Ending the call takes its attempt off the wire and sends nothing more.
  auto reply = co_await until_stopped(self->clock_, attempts, "drop_channel", url,
                                      send_with_retry<NvDropChannelResult>(std::move(req)),
                                      time_limit);
  if (attempts->settled()) co_return NvDropChannelResult{};
  if (!reply) {
    // The service dropped the channel on an attempt whose answer was lost (or was a 500, 502 or
    // 504), so a resend finds no channel: the drop succeeded. A 404 to a first attempt still
    // means the channel never was. Only the DELETE's own 404 counts: a failed status query ends
    // the call as an HttpRetryableClientError.
    const auto* user = reply.error().get_if<errors::NvApiUserError>();
    if (drops->may_have_run() && user && user->http_status_code == 404) {
      NV_LOG_INFO(kLogTarget,
                  "drop_channel: channel={} not found after an attempt that the service may have "
                  "carried out; that attempt dropped it",
                  channel_name);
      co_return NvDropChannelResult{};
    }
    attempts->failed(reply.error());
    // The budget ran out right after an attempt that the service may have carried out: no status
    // query followed it, so the service may have dropped the channel, and the error says so as
    // the cut-off's does.
    const auto* exhausted = reply.error().get_if<errors::HttpRetriesExhaustedError>();
    if (exhausted && may_have_been_carried_out(reply.error())) {
      errors::HttpRetriesExhaustedError told = *exhausted;
      told.outcome = make_cause(attempts->last_attempt_left_open());
      co_return std::unexpected(IngestError{std::move(told)});
    }
    co_return std::unexpected(std::move(reply).error());
  }
  co_return std::move(reply->response);
}

NvApiRequest ManagementClient::channel_status_request(NvApiMetrics metrics) const {
  return request("get_channel_status_batch",
                 urls::bulk_channel_status(origin(), client_identifier_), HttpMethod::Post,
                 management_policy_, std::move(metrics));
}

asio::awaitable<Result<NvApiReply<NvChannelStatusBatchResponse>>>
ManagementClient::get_channel_status_batch(std::vector<std::string> channel_names,
                                           NvApiMetrics metrics) const {
  // Not a coroutine: the request is built, and the body written, before this returns, so the
  // awaitable holds copies only.
  NvChannelStatusBatchRequest body{std::move(channel_names)};
  return send_json_with_retry<NvChannelStatusBatchResponse>(
      channel_status_request(std::move(metrics)), std::move(body));
}

asio::awaitable<Result<NvChannelStatus>> ManagementClient::get_channel_status(
    std::string channel_name, NvApiMetrics metrics, std::optional<Kick> stop) const {
  if (!stop)
    return channel_status_of(shared_from_this(), std::move(channel_name), std::move(metrics), {});
  auto attempts = std::make_shared<CallAttempts>(std::make_shared<CallRecord>(*std::move(stop)),
                                                 kStatusQueryWording);
  std::string url = urls::bulk_channel_status(origin(), client_identifier_);
  return until_stopped(clock_, attempts, "get_channel_status_batch", std::move(url),
                       channel_status_of(shared_from_this(), std::move(channel_name),
                                         std::move(metrics), CallAttempts::watcher(attempts)));
}

asio::awaitable<Result<NvChannelStatus>> ManagementClient::channel_status_of(
    Self self, std::string channel_name, NvApiMetrics metrics,
    std::function<void(NvApiRequest&)> watch) {
  NvApiRequest req = self->channel_status_request(std::move(metrics));
  if (watch) watch(req);
  auto reply = co_await send_json_with_retry<NvChannelStatusBatchResponse>(
      std::move(req), NvChannelStatusBatchRequest{{channel_name}});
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
