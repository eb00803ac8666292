// The management operations of the service for one client: pipe information, opening, dropping
// and querying channels, and the telemetry upload; and the account hostname lookup that decides
// the host of the management and data clients.
// A ManagementClient is made once at client creation (create()) and shared read-only (shared_ptr)
// by the ingest client, the pipe information manager and the telemetry service; its calls may be
// made from any thread and run on the worker runtime, any number at once. Each call's awaitable
// holds its own reference to the client, so a call outlives every other holder.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prod/client_identifier.h"
#include "prod/ingest_error.h"
#include "prod/metrics/nv_api_metrics.h"
#include "prod/nv_client/client_utils/auth_manager.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "prod/nv_client/client_utils/retry_policy.h"
#include "prod/nv_client/client_utils/send_with_retry.h"
#include "prod/nv_client/records/channel_records.h"
#include "prod/nv_client/records/pipe_info.h"
#include "prod/nv_client/records/request_bodies.h"
#include "util/config/config.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/kick.h"
#include "util/time/clock.h"

namespace nv {

// Whether `host` is a plain host name: one or more letters, digits, '.', '-' and '_'. The account
// hostname lookup's answer must be one, since every later bearer token is sent there.
bool is_plain_host_name(std::string_view host);

// Looks up the account's host with the configured (not the scoped) auth manager:
// GET {scheme}://{configured host}:{port}/v2/streaming/hostname, read as text. Fails with the
// call's error, or with NvApiUnexpectedBehaviorError when the answer is not a plain host name.
// `clock`: back-off sleeps.
asio::awaitable<Result<std::string>> get_subdomain_name(
    Config config, SharedHttpClient http_client, SharedAuthManager auth_manager,
    ExponentialBackoff policy, std::optional<BoundedSender<IngestError>> invalidation_sender,
    std::string user_agent, std::shared_ptr<Clock> clock);
// As above, under any retry policy.
asio::awaitable<Result<std::string>> get_subdomain_name(
    Config config, SharedHttpClient http_client, SharedAuthManager auth_manager,
    SharedRetryPolicy policy, std::optional<BoundedSender<IngestError>> invalidation_sender,
    std::string user_agent, std::shared_ptr<Clock> clock);

// What a call has left of a time limit that began before it (a close's timeout, part of which
// went on waiting for a flush): the call ends after `left`, and its error names `whole`.
struct TimeLimitLeft {
  std::chrono::nanoseconds left;
  std::chrono::nanoseconds whole;
};

// What the attempts of a management call had reached, as the error it ended with says it: the
// source of a call that a stop or its time limit cut off (whether an attempt had gone out, what
// the last one met), else the whole error.
SharedCause what_the_call_reached(IngestError error);

// What the calls for one thing at the service have reached across their attempts: whether an
// attempt of one may have been carried out although no answer said so, and a stop that ends the
// call under way. Any thread may call any member.
class CallRecord {
 public:
  // `stop`: a stop shared with others (copies of a Kick share its flag), such as a client's that
  // its close kicks; by default one of the record's own.
  explicit CallRecord(Kick stop = Kick()) : stop_(std::move(stop)) {}

  // An attempt went out and no answer of the service settled it (it was lost, or a 500, 502 or
  // 504): the service may have carried it out.
  bool may_have_run() const { return may_have_run_.load(); }
  void note_may_have_run() { may_have_run_.store(true); }
  // Ends the call under way, and any call that begins before clear_stop(), as a time limit that
  // ran out would: no further attempt of it starts, and it fails saying what its attempts
  // reached. A stop shared with others is never cleared (nor taken): every call waiting on it
  // must see it.
  void stop() const { stop_.kick(); }
  void clear_stop() const { (void)stop_.take(); }
  bool stopped() const { return stop_.pending(); }
  Readiness when_stopped() const { return stop_.when_ready(); }

 private:
  std::atomic<bool> may_have_run_{false};
  Kick stop_;
};

// The drops of one channel at the service: which channel under the name they are for, whether an
// attempt of one may have been carried out although no answer said so, and a stop for the drop
// under way. A channel keeps one across its closes, so that a later close knows what an earlier
// one's drop may have done; a client's drop by name alone gets one that shares the client's stop.
// Any thread may call any member.
class ChannelDrops : public CallRecord {
 public:
  // `created_on_ms`: the service's creation time of the channel the client opened, as the open's
  // status gave it; none for a drop by name alone.
  explicit ChannelDrops(std::optional<std::int64_t> created_on_ms = std::nullopt,
                        Kick stop = Kick())
      : CallRecord(std::move(stop)), created_on_ms_(created_on_ms) {}

  std::optional<std::int64_t> created_on_ms() const { return created_on_ms_; }
  // A drop is waiting for the service's answer (set by drop_channel() for as long as it runs,
  // however it ends): a close waiting for another close says so when its time runs out.
  bool under_way() const { return under_way_.load(); }

 private:
  friend class ManagementClient;
  const std::optional<std::int64_t> created_on_ms_;
  std::atomic<bool> under_way_{false};
};

class ManagementClient : public std::enable_shared_from_this<ManagementClient> {
  struct Token {};

 public:
  // Logs the management back-off policy at info. `host` is the account host that the lookup
  // answered (after the ingest client's rewrite); `clock` times the back-off sleeps and the pipe
  // information schedule. Cannot fail.
  static std::shared_ptr<const ManagementClient> create(
      Config config, ClientIdentifier client_identifier, std::string host,
      SharedHttpClient http_client, SharedAuthManager auth_manager,
      ExponentialBackoff management_policy,
      std::optional<BoundedSender<IngestError>> invalidation_sender, std::shared_ptr<Clock> clock);
  // Through create() only: every call takes a shared reference to the client.
  ManagementClient(Token, Config config, ClientIdentifier client_identifier, std::string host,
                   SharedHttpClient http_client, SharedAuthManager auth_manager,
                   ExponentialBackoff management_policy,
                   std::optional<BoundedSender<IngestError>> invalidation_sender,
                   std::shared_ptr<Clock> clock);

  // PUT .../channels/{channel} with fail_on_uncommitted_rows=true. A 409 with the
  // uncommitted-data code is retried on the uncommitted-data schedule; once that budget is
  // spent, the channel is opened once more with fail_on_uncommitted_rows=false, under the
  // management policy, and that answer is the outcome. The JSON-bodied calls (this one, the
  // channel status batch and the pipe information) end with HttpClientNonRetryableError
  // "SerializeJsonPayloadFailed", without sending anything, when a text of the body is not valid
  // UTF-8 (an offset token or channel name the service would otherwise receive altered).
  // Once `stop` is kicked (a client's close), the open ends at once as a stopped drop does: the
  // attempt under way is taken off the wire, none starts afterwards (one still connecting never
  // sends), and the call fails with HttpRetryableClientError "RequestSendFailed" whose source (a
  // Timeout HttpError) says whether an attempt had gone out that the service may have carried
  // out (it may then have opened the channel, taking the name over from another client's).
  asio::awaitable<Result<NvApiReply<NvOpenChannelResult>>> open_channel(
      std::string channel_name, std::optional<std::string> offset_token, NvApiMetrics metrics,
      std::optional<Kick> stop = std::nullopt) const;
  // DELETE .../channels/{channel}, retried under the management policy. A drop goes by name, so
  // the service drops whatever channel holds the name when the request arrives. Once an attempt
  // (of this drop, or of an earlier one of `drops`) may have been carried out although its answer
  // was lost, the drop first asks the service's channel status for the name before it sends again:
  // the name gone, or held by a channel created at another time than the one `drops` is for,
  // means that the earlier attempt dropped it, and the drop succeeds without a DELETE (and without
  // the committed offset token); the same channel still there is dropped again. A drop by name
  // alone (`drops` null or without a creation time) that finds a channel there fails instead,
  // since it cannot tell that channel from a newer one. A 404 after such an attempt means that the
  // earlier attempt dropped the channel. A retry budget spent right after an attempt that may have
  // been carried out ends the call with HttpRetriesExhaustedError whose outcome says that the
  // service may have dropped the channel. With `time_limit`, or once `drops` is stopped, the call
  // ends at once: the attempt under way is taken off the wire, no further one goes out, and the
  // call fails with HttpRetryableClientError "RequestSendFailed" whose source (a Timeout
  // HttpError) names the limit or the stop and says whether an attempt had started to go out (the
  // service may then have dropped the channel), what the last failed attempt met, and what the
  // status query under way had met. Nothing is sent when nothing is left of the limit or the drop
  // was stopped before it began.
  asio::awaitable<Result<NvDropChannelResult>> drop_channel(
      std::string channel_name, NvApiMetrics metrics,
      std::optional<TimeLimitLeft> time_limit = std::nullopt,
      std::shared_ptr<ChannelDrops> drops = nullptr) const;
  // POST ...:bulk-channel-status with the names in the given order.
  asio::awaitable<Result<NvApiReply<NvChannelStatusBatchResponse>>> get_channel_status_batch(
      std::vector<std::string> channel_names, NvApiMetrics metrics) const;
  // The bulk status request for the one channel: its status, or ChannelNotFound (the bare
  // name) when the answer does not list it. `stop` ends it as it ends open_channel().
  asio::awaitable<Result<NvChannelStatus>> get_channel_status(
      std::string channel_name, NvApiMetrics metrics,
      std::optional<Kick> stop = std::nullopt) const;
  // POST ...:pipe-info, under the management policy. Every stage upload of the client waits for
  // this answer when the service has restarted with its stage elsewhere: while the service does
  // not take connections, the HTTP client's reconnect gate holds it and lets it go as soon as
  // the service does again.
  asio::awaitable<Result<NvApiReply<NvPipeInfoResult>>> get_pipe_info(NvPipeInfoRequest request,
                                                                      NvApiMetrics metrics) const;
  // POST {configured host}/telemetry/send/sessionless with the JSON payload (an object with the
  // one member "logs") as given, once (no retry), authorized by `auth_manager` (the configured
  // manager, not the scoped one). The answer is logged at debug.
  asio::awaitable<Result<NvApiReply<TelemetryResponse>>> send_telemetry(
      std::string payload_json, SharedAuthManager auth_manager) const;

  // The URL of the channel's resource, which opens and drops it.
  std::string channel_url(std::string_view channel_name) const;

  const Config& config() const { return config_; }
  const ClientIdentifier& client_identifier() const { return client_identifier_; }
  const std::string& host() const { return host_; }
  const std::string& user_agent() const { return user_agent_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  const ExponentialBackoff& management_policy() const { return *management_policy_; }
  const OpenChannelRetryPolicy& open_channel_policy() const { return *open_channel_policy_; }

 private:
  using Self = std::shared_ptr<const ManagementClient>;
  // The calls' bodies: each holds `self`, never a bare `this`, across its awaits.
  // `watch` (when set) sets the hooks of each request the call sends.
  static asio::awaitable<Result<NvApiReply<NvOpenChannelResult>>> open_channel_call(
      Self self, std::string channel_name, std::optional<std::string> offset_token,
      NvApiMetrics metrics, std::function<void(NvApiRequest&)> watch);
  static asio::awaitable<Result<NvDropChannelResult>> drop_channel_call(
      Self self, std::string channel_name, NvApiMetrics metrics,
      std::optional<TimeLimitLeft> time_limit, std::shared_ptr<ChannelDrops> drops);
  // The bulk status request for the one channel, `watch` (when set) setting the request's hooks.
  static asio::awaitable<Result<NvChannelStatus>> channel_status_of(
      Self self, std::string channel_name, NvApiMetrics metrics,
      std::function<void(NvApiRequest&)> watch);
  static asio::awaitable<Result<NvApiReply<TelemetryResponse>>> send_telemetry_call(
      Self self, std::string payload_json, SharedAuthManager auth_manager);

  NvApiRequest request(std::string api_name, std::string url, HttpMethod method,
                       SharedRetryPolicy policy, NvApiMetrics metrics) const;
  NvApiRequest channel_status_request(NvApiMetrics metrics) const;
  std::string origin() const;

  Config config_;
  std::string user_agent_;
  ClientIdentifier client_identifier_;
  std::string host_;
  std::shared_ptr<const ExponentialBackoff> management_policy_;
  std::shared_ptr<const OpenChannelRetryPolicy> open_channel_policy_;
  std::shared_ptr<const NoRetryPolicy> telemetry_policy_;
  SharedHttpClient http_client_;
  SharedAuthManager auth_manager_;
  std::optional<BoundedSender<IngestError>> invalidation_sender_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace nv
