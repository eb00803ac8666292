/*
 * Builds the data-plane requests of one client: row batches and file-fragment lists, each sent as
 * a POST. `create` returns the client in a shared pointer, which `insert_rows` and
 * `insert_file_fragments` rely on through `shared_from_this`. `request` fills the fields common to
 * every call from the client's shared members. The URL helpers join the client's origin and
 * identifier with the channel. Each insert call does all its work before returning and passes the
 * finished request to `send_with_retry`.
 */
#include "prod/nv_client/nv_data_client.h"

#include <utility>

#include "prod/nv_client/service_urls.h"
#include "util/execution_env/execution_env.h"
#include "util/log/log.h"

namespace nv {

namespace {

// The target of the missing-timestamp message that the row header hook logs.
constexpr std::string_view kLogTarget = "core::prod::nv_client::nv_data_client";

// Whole milliseconds from the Unix epoch to `t`; none before the epoch.
std::optional<std::uint64_t> millis_since_epoch(std::chrono::system_clock::time_point t) {
  // `duration_cast` truncates, so an offset of 2.9999 s becomes 2999 ms.
  const auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Returned as a ready awaitable, so `insert_rows` can report a batch whose payload is gone without
// being a coroutine itself.
asio::awaitable<Result<NvApiReply<NvInsertRowsResponse>>> payload_already_taken() {
  co_return std::unexpected(IngestError::fatal("Data has already been taken"));
}

// Takes the error by value, so it lives in the coroutine frame after the caller's call has
// returned.
asio::awaitable<Result<NvApiReply<NvFileFragmentsResponse>>> fragments_not_serialized(
    IngestError error) {
  co_return std::unexpected(std::move(error));
}

}  // namespace

std::shared_ptr<const DataClient> DataClient::create(
    Config config, ClientIdentifier client_identifier, std::string host,
    SharedHttpClient http_client, SharedAuthManager auth_manager, ExponentialBackoff data_policy,
    std::optional<BoundedSender<IngestError>> invalidation_sender, std::shared_ptr<Clock> clock) {
  // The constructor takes a `Token`, so construction goes through this factory and every client is
  // owned by a `shared_ptr`, as `shared_from_this` requires.
  return std::make_shared<const DataClient>(
      Token{}, std::move(config), std::move(client_identifier), std::move(host),
      std::move(http_client), std::move(auth_manager), std::move(data_policy),
      std::move(invalidation_sender), std::move(clock));
}

DataClient::DataClient(Token, Config config, ClientIdentifier client_identifier, std::string host,
                       SharedHttpClient http_client, SharedAuthManager auth_manager,
                       ExponentialBackoff data_policy,
                       std::optional<BoundedSender<IngestError>> invalidation_sender,
                       std::shared_ptr<Clock> clock)
    : config_(std::move(config)),
      client_identifier_(std::move(client_identifier)),
      host_(std::move(host)),
      http_client_(std::move(http_client)),
      auth_manager_(std::move(auth_manager)),
      data_policy_(std::make_shared<const ExponentialBackoff>(data_policy)),
      invalidation_sender_(std::move(invalidation_sender)),
      clock_(std::move(clock)) {
  // Reads the member, because by this point the `config` parameter has been moved from.
  user_agent_ = nv::user_agent(config_.application);
}

std::string DataClient::origin() const {
  return service_origin(config_.scheme, host_, config_.port);
}

NvApiRequest DataClient::request(std::string api_name, std::string url, NvApiMetrics metrics,
                                 std::optional<std::string> session) const {
  NvApiRequest req;
  req.api_name = std::move(api_name);
  req.url = std::move(url);
  // Every data call is a POST bounded by the data timeout. The request holds shared references to
  // the client's parts, so it can outlive this call.
  req.method = HttpMethod::Post;
  req.timeout = config_.data_http_timeout_seconds;
  req.client = http_client_;
  req.auth_manager = auth_manager_;
  req.retry_policy = data_policy_;
  req.metrics = std::move(metrics);
  req.invalidation_sender = invalidation_sender_;
  req.session = std::move(session);
  req.user_agent = user_agent_;
  req.clock = clock_;
  return req;
}

std::string insert_rows_url(const DataClient& client, std::string_view channel_name,
                            std::string_view start_offset_token, std::string_view end_offset_token,
                            std::string_view continuation_token) {
  // The continuation token ends up in the URL, so each resumed call needs a fresh URL.
  return urls::insert_rows(client.origin(), client.client_identifier(), channel_name,
                           start_offset_token, end_offset_token, continuation_token);
}

std::string insert_file_fragments_url(const DataClient& client, std::string_view channel_name,
                                      std::string_view continuation_token) {
  return urls::insert_file_fragments(client.origin(), client.client_identifier(), channel_name,
                                     continuation_token);
}

std::string insert_rows_elastic_url(const DataClient& client, std::string_view channel_name) {
  return urls::insert_rows_elastic(client.origin(), client.client_identifier(), channel_name);
}

std::string insert_file_fragments_elastic_url(const DataClient& client,
                                              std::string_view channel_name) {
  return urls::insert_file_fragments_elastic(client.origin(), client.client_identifier(),
                                             channel_name);
}

// Neither call is a coroutine: each builds its request, holding a shared reference to the
// client, before it returns, so the awaitable never reads `this` or the caller's batch.
asio::awaitable<Result<NvApiReply<NvInsertRowsResponse>>> DataClient::insert_rows(
    std::string url, std::optional<std::string> session, std::string api_name,
    InsertRowsBatch& batch, NvApiMetrics metrics, InsertHooks hooks) const {
  // Kept alive by the header hook below, which reads the client's header overrides after this call
  // has returned.
  std::shared_ptr<const DataClient> client = shared_from_this();
  // Taken here, before the awaitable starts, so the batch is never read after this call returns.
  if (!batch.payload) return payload_already_taken();
  // One shared holder of the chunks: every attempt streams the same bytes, none copies them.
  // A compressed body's pooled segments go back for the next batch's frame after the last one.
  Stream payload(make_segment_chunks(std::move(*batch.payload)),
                 client->config().gcs_streaming_chunk_size_bytes);
  // Disengages the optional after the move, so a second call with the same batch fails with "Data
  // has already been taken" and never sends an empty body.
  batch.payload.reset();

  NvApiRequest req =
      client->request(std::move(api_name), std::move(url), std::move(metrics), std::move(session));
  req.body = ApiBody::rows(std::move(payload));
  hooks.apply(req);
  // Copies the batch's flags, length and timestamp, so the hook never touches the caller's batch.
  req.header_hook = [compressed = batch.compressed, uncompressed = batch.uncompressed_length,
                     min_append_ms = millis_since_epoch(batch.min_append_time),
                     client](HttpHeaders& h) {
    h.append("Content-Type", "application/x-ndjson");
    // The uncompressed length is sent only with zstd bodies, and the body is then the compressed
    // frame.
    if (compressed) {
      h.append("Content-Encoding", "zstd");
      h.append("x-norvane-uncompressed-content-length", std::to_string(uncompressed));
    }
    // This is empty only for an append time before the epoch.
    if (min_append_ms) {
      h.append("x-norvane-min-append-timestamp-ms", std::to_string(*min_append_ms));
    } else {
      // The request is still sent, just without the timestamp header.
      NV_LOG_INFO(kLogTarget, "No valid append timestamp found to attach to the request");
    }
    append_header_overrides(client->config().data_header_overrides, h);
  };
  return send_with_retry<NvInsertRowsResponse>(std::move(req));
}

asio::awaitable<Result<NvApiReply<NvFileFragmentsResponse>>> DataClient::insert_file_fragments(
    std::string url, std::vector<FileFragmentInfo> fragments, std::optional<std::string> session,
    std::string api_name, NvApiMetrics metrics, InsertHooks hooks) const {
  NvApiRequest req =
      request(std::move(api_name), std::move(url), std::move(metrics), std::move(session));
  hooks.apply(req);
  // Serialised once; every attempt sends the same bytes.
  auto body = serialize_file_fragments(fragments);
  // The parameter is emptied once its bytes are serialised, so the fragment list is never read
  // again.
  fragments = {};
  if (!body) return fragments_not_serialized(json_payload_failed(req, body.error()));
  req.body = ApiBody::json(*std::move(body));
  // Captures a shared reference, for the same reason as in `insert_rows`.
  req.header_hook = [client = shared_from_this()](HttpHeaders& h) {
    append_header_overrides(client->config().data_header_overrides, h);
  };
  return send_with_retry<NvFileFragmentsResponse>(std::move(req));
}

}  // namespace nv
