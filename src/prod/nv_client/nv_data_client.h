// The data operations of the service for one client: inserting a batch of rows inline, and
// registering fragments of a file already put on the pipe's stage, each with an elastic variant
// that sends no tokens. The DataClient is made once at client creation (create()) and shared
// read-only (shared_ptr) by every channel's informer; its calls may be made from any thread and
// run on the worker runtime, any number at once. Each call's awaitable holds its own reference to
// the DataClient, as the ManagementClient's do.
#pragma once

#include <asio/awaitable.hpp>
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
#include "prod/nv_client/client_utils/http_client.h"
#include "prod/nv_client/client_utils/retry_policy.h"
#include "prod/nv_client/client_utils/send_with_retry.h"
#include "prod/nv_client/records/channel_records.h"
#include "prod/nv_client/records/request_bodies.h"
#include "prod/nv_client/client_utils/auth_manager.h"
#include "util/config/config.h"
#include "util/runtime/bounded_channel.h"
#include "util/stream/stream.h"
#include "util/time/clock.h"

namespace nv {

// What a row insert reads of a channel's processed batch. The payload is taken out by the first
// insert of the batch; the other fields stay.
struct InsertRowsBatch {
  std::string start_offset_token;  // empty when the appends gave none
  std::string end_offset_token;    // empty when the appends gave none
  // The NDJSON rows, or one chunk holding their zstd frame when `compressed`.
  std::optional<ChunkList> payload;
  std::uint64_t uncompressed_length = 0;
  // The earliest append time of the batch's rows.
  std::chrono::system_clock::time_point min_append_time;
  bool compressed = false;
};

// How the caller of an insert follows and stops its attempts; each field is the NvApiRequest
// field of the same name.
struct InsertHooks {
  std::optional<Kick> wind_down;
  std::function<void(const IngestError&)> on_backoff;
  std::function<void()> on_attempt;
  std::function<bool()> on_start;

  void apply(NvApiRequest& req) {
    req.wind_down = std::move(wind_down);
    req.on_backoff = std::move(on_backoff);
    req.on_attempt = std::move(on_attempt);
    req.on_start = std::move(on_start);
  }
};

class DataClient : public std::enable_shared_from_this<DataClient> {
  struct Token {};

 public:
  // `host` is the account host that the lookup answered (after the ingest client's rewrite);
  // `clock` times the back-off sleeps. Cannot fail.
  static std::shared_ptr<const DataClient> create(
      Config config, ClientIdentifier client_identifier, std::string host,
      SharedHttpClient http_client, SharedAuthManager auth_manager, ExponentialBackoff data_policy,
      std::optional<BoundedSender<IngestError>> invalidation_sender, std::shared_ptr<Clock> clock);
  // Through create() only: every call takes a shared reference to the client.
  DataClient(Token, Config config, ClientIdentifier client_identifier, std::string host,
             SharedHttpClient http_client, SharedAuthManager auth_manager,
             ExponentialBackoff data_policy,
             std::optional<BoundedSender<IngestError>> invalidation_sender,
             std::shared_ptr<Clock> clock);

  // Sends the batch's rows: POST with Content-Type application/x-ndjson, plus Content-Encoding
  // zstd and x-norvane-uncompressed-content-length when compressed,
  // x-norvane-min-append-timestamp-ms when the batch's minimum append time is not before 1970,
  // and the configuration's data_header_overrides. `api_name`: "insert_rows" or
  // "insert_rows_elastic". Takes the payload out of `batch` at once, when called (the awaitable
  // owns it and never reads `batch` again); a batch whose payload was already taken gives Fatal
  // "Data has already been taken" and sends nothing.
  // `hooks`: see InsertHooks.
  asio::awaitable<Result<NvApiReply<NvInsertRowsResponse>>> insert_rows(
      std::string url, std::optional<std::string> session, std::string api_name,
      InsertRowsBatch& batch, NvApiMetrics metrics, InsertHooks hooks = {}) const;

  // Registers the fragments: POST with the JSON array of the fragments (serialised once) and the
  // configuration's data_header_overrides. `api_name`: "insert_file_fragments" or
  // "insert_file_fragments_elastic". A fragment with a text that is not valid UTF-8 ends the
  // call with HttpClientNonRetryableError "SerializeJsonPayloadFailed", counted as
  // non-retryable; nothing is sent.
  asio::awaitable<Result<NvApiReply<NvFileFragmentsResponse>>> insert_file_fragments(
      std::string url, std::vector<FileFragmentInfo> fragments, std::optional<std::string> session,
      std::string api_name, NvApiMetrics metrics, InsertHooks hooks = {}) const;

  const Config& config() const { return config_; }
  const ClientIdentifier& client_identifier() const { return client_identifier_; }
  const std::string& host() const { return host_; }
  const std::string& user_agent() const { return user_agent_; }
  const ExponentialBackoff& data_policy() const { return *data_policy_; }
  // "{scheme}://{host}:{port}" of the data calls.
  std::string origin() const;

  // The call description shared by both data calls (POST, data timeout, data policy).
  NvApiRequest request(std::string api_name, std::string url, NvApiMetrics metrics,
                       std::optional<std::string> session) const;

 private:
  Config config_;
  std::string user_agent_;
  ClientIdentifier client_identifier_;
  std::string host_;
  SharedHttpClient http_client_;
  SharedAuthManager auth_manager_;
  // The policy of both data calls. An attempt that could not connect sent nothing: the HTTP
  // client's reconnect gate holds the resend until the service takes connections again, and
  // lets it go at the pace of the service's return then (reconnect_gate.h).
  std::shared_ptr<const ExponentialBackoff> data_policy_;
  std::optional<BoundedSender<IngestError>> invalidation_sender_;
  std::shared_ptr<Clock> clock_;
};

// The URLs of the data calls on the data client's host. Names and tokens are percent-encoded,
// so each reaches the service exactly as given.
std::string insert_rows_url(const DataClient& client, std::string_view channel_name,
                            std::string_view start_offset_token, std::string_view end_offset_token,
                            std::string_view continuation_token);
std::string insert_file_fragments_url(const DataClient& client, std::string_view channel_name,
                                      std::string_view continuation_token);
// Elastic channels: no query at all.
std::string insert_rows_elastic_url(const DataClient& client, std::string_view channel_name);
std::string insert_file_fragments_elastic_url(const DataClient& client,
                                              std::string_view channel_name);

}  // namespace nv
