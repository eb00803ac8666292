/*
 * Tests the data client against a scripted local server. Each test builds a client with
 * make_client() from the fixture's config, auth, HTTP client, error channel and clock, runs an
 * insert of rows or of file fragments, and checks the server's recorded requests (method, target,
 * query, headers, body) and the reply or error the call ends with. Tests whose calls sleep between
 * attempts spawn them on the runtime and step time forward instead of using run(). The fixture's
 * batch() fills every field so each row header can be checked, and target_without_request_id()
 * strips the per-attempt requestId so targets compare exactly.
 */
#include "prod/nv_client/nv_data_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "prod/nv_client/client_utils/reconnect_gate.h"
#include "testing/engine_test.h"
#include "testing/matchers.h"
#include "testing/recording_metrics.h"
#include "util/log/log_capture.h"
#include "util/text/case.h"

namespace nv {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using testing::HasErrorCode;
using testing::IsIngestError;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// Copies the view's bytes as they are, embedded non-text bytes included, so a test can build the
// chunks of a compressed frame as well as NDJSON rows.
Chunk bytes(std::string_view s) {
  return Chunk(s.begin(), s.end());
}

class DataClientTest : public testing::EngineTest {
 protected:
  std::shared_ptr<const DataClient> make_client() {
    return DataClient::create(config, id, "127.0.0.1", http, auth,
                              ExponentialBackoff::from_settings(config.data_retry()), *error_tx,
                              clock);
  }

  // Offset tokens "1" and "2" match the URLs the tests build; uncompressed_length 4242 comes back
  // as the x-norvane-uncompressed-content-length header of a compressed batch, and a
  // min_append_time of 1'700'000'000'123 ms after 1970 comes back as the timestamp header
  // "1700000000123".
  static InsertRowsBatch batch(ChunkList chunks, bool compressed = false) {
    InsertRowsBatch b;
    b.start_offset_token = "1";
    b.end_offset_token = "2";
    b.payload = std::move(chunks);
    b.uncompressed_length = 4242;
    b.min_append_time =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
    b.compressed = compressed;
    return b;
  }

  // Cuts from one character before "requestId=", which drops the '?' or '&' ahead of it:
  // ".../rows?a=1&requestId=x" gives ".../rows?a=1". This holds only while requestId is the last
  // query parameter; a target without it is kept whole.
  static std::string target_without_request_id(const RecordedRequest& r) {
    auto pos = r.target.find("requestId=");
    return r.target.substr(0, pos == std::string::npos ? r.target.size() : pos - 1);
  }
};

TEST_F(DataClientTest, InsertRowsSendsTheChunksWithTheRowHeaders) {
  // The two answers are taken in order, so the compressed insert gets "ct-2" and the plain one
  // "ct-3".
  server->enqueue(200, R"({"next_continuation_token":"ct-2"})");
  server->enqueue(200, R"({"next_continuation_token":"ct-3"})");
  auto client = make_client();
  // Both inserts use this one URL, so the loop below can expect the same target for each request.
  const std::string url = insert_rows_url(*client, "ch", "1", "2", "ct-1");

  auto compressed = batch({bytes("\x28\xb5\x2f\xfd"), bytes("frame-bytes")}, true);
  auto reply =
      run(client->insert_rows(url, "sess-1", "insert_rows", compressed, NvApiMetrics::empty()));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->response.next_continuation_token, "ct-2");
  // The payload was taken out of the batch by the call, leaving the optional empty.
  EXPECT_FALSE(compressed.payload);

  auto plain = batch({bytes("{\"a\":1}\n"), bytes("{\"a\":2}\n")});
  // No session here, so the second request must carry no x-norvane-session header.
  ASSERT_TRUE(
      run(client->insert_rows(url, std::nullopt, "insert_rows", plain, NvApiMetrics::empty())));

  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(target_without_request_id(r),
              "/v2/streaming/data/databases/DB/schemas/SCH/pipes/PIPE/channels/ch/rows?"
              "startOffsetToken=1&endOffsetToken=2&continuationToken=ct-1");
    // header_values checks that exactly one Content-Type value was sent, not only that one is
    // present.
    EXPECT_EQ(r.header_values("Content-Type"), std::vector<std::string>{"application/x-ndjson"});
    EXPECT_EQ(r.header("x-norvane-min-append-timestamp-ms"), "1700000000123");
    EXPECT_EQ(r.header("Authorization"), "Bearer test-token");
    EXPECT_EQ(r.header("X-Norvane-Authorization-Token-Type"), "OAUTH");
  }
  // The body is the chunks joined in their order, with no framing between them.
  EXPECT_EQ(reqs[0].body, std::string("\x28\xb5\x2f\xfd") + "frame-bytes");
  EXPECT_EQ(reqs[0].header("Content-Encoding"), "zstd");
  EXPECT_EQ(reqs[0].header("x-norvane-uncompressed-content-length"), "4242");
  EXPECT_EQ(reqs[0].header("x-norvane-session"), "sess-1");
  EXPECT_EQ(reqs[1].body, "{\"a\":1}\n{\"a\":2}\n");
  // A plain batch gets none of the compression headers, although its uncompressed_length is still
  // set.
  EXPECT_FALSE(reqs[1].header("Content-Encoding"));
  EXPECT_FALSE(reqs[1].header("x-norvane-uncompressed-content-length"));
  EXPECT_FALSE(reqs[1].header("x-norvane-session"));
}

// A call's awaitable holds the client and owns the batch's payload: neither the client holder
// nor the batch need outlive it.
TEST_F(DataClientTest, ACallOutlivesTheClientHolderAndTheBatch) {
  // A default answer serves every request, however many the two calls make.
  server->set_default(ScriptedResponse{200, R"({"next_continuation_token":"ct"})"});
  auto client = make_client();
  std::weak_ptr<const DataClient> weak = client;
  const std::string url = insert_rows_url(*client, "ch", "", "", "ct");
  auto b = std::make_unique<InsertRowsBatch>(batch({bytes("{}\n")}));
  // Both awaitables are created but not run yet; insert_rows has already moved the payload into
  // its awaitable.
  auto rows = client->insert_rows(url, std::nullopt, "insert_rows", *b, NvApiMetrics::empty());
  auto fragments =
      client->insert_file_fragments(insert_file_fragments_url(*client, "ch", "ct"), {},
                                    std::nullopt, "insert_file_fragments", NvApiMetrics::empty());
  // The batch and the only named holder of the client go before either call runs.
  b.reset();
  client.reset();
  EXPECT_TRUE(run(std::move(rows)));
  EXPECT_TRUE(run(std::move(fragments)));
  // Once both calls ended nothing held the client, so the awaitables' references were the last
  // ones.
  EXPECT_TRUE(weak.expired());
  ASSERT_EQ(server->request_count(), 2u);
  // The body is the payload of the batch destroyed before the call ran.
  EXPECT_EQ(server->requests()[0].body, "{}\n");
}

TEST_F(DataClientTest, ABatchIsSentOnlyOnce) {
  server->set_default(ScriptedResponse{200, R"({"next_continuation_token":"ct"})"});
  auto client = make_client();
  auto b = batch({bytes("{}\n")});
  const std::string url = insert_rows_url(*client, "ch", "", "", "ct");
  ASSERT_TRUE(run(client->insert_rows(url, std::nullopt, "insert_rows", b, NvApiMetrics::empty())));
  // The same batch, whose payload the first insert took, is sent again.
  auto again = run(client->insert_rows(url, std::nullopt, "insert_rows", b, NvApiMetrics::empty()));
  ASSERT_FALSE(again);
  EXPECT_THAT(again, IsIngestError<errors::Fatal>(
                         Field(&errors::Fatal::message, "Data has already been taken")));
  // The refused second insert reached nothing: one request in all.
  EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(DataClientTest, RetriedAttemptsResendTheWholePayload) {
  // A 429 with an error code, then a success: one retry.
  server->enqueue(ScriptedResponse{429, R"({"error_code":"SWITCH_TO_FILE_MODE"})"});
  server->enqueue(200, R"({"next_continuation_token":"ct-9"})");
  LogCapture logs(LogLevel::Info);
  auto client = make_client();
  auto b = batch({bytes("{\"r\":1}\n"), bytes("{\"r\":2}\n")});
  // One second before 1970, so no timestamp header may be attached.
  b.min_append_time = std::chrono::system_clock::time_point(-std::chrono::seconds(1));
  // Spawned and stepped with step_until_done so that the back-off sleep between the two attempts
  // passes.
  auto task = runtime->handle().spawn(
      client->insert_rows(insert_rows_url(*client, "ch", "", "", "ct"), std::nullopt, "insert_rows",
                          b, NvApiMetrics::empty()));
  auto reply = step_until_done(task);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->response.next_continuation_token, "ct-9");
  // The reply keeps the status and error code of the failed attempt it retried past.
  EXPECT_THAT(reply->retry_statuses, ElementsAre(429));
  EXPECT_THAT(reply->retry_error_codes, ElementsAre("SWITCH_TO_FILE_MODE"));

  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(reqs[1].body, "{\"r\":1}\n{\"r\":2}\n");
  // Each attempt carries its own requestId, while the body stays the same.
  EXPECT_NE(reqs[0].query_param("requestId"), reqs[1].query_param("requestId"));
  // Before 1970: no timestamp header, and one info line per attempt.
  EXPECT_FALSE(reqs[0].header("x-norvane-min-append-timestamp-ms"));
  // The missing timestamp is logged on each attempt: two attempts, two lines.
  EXPECT_EQ(logs.matching("No valid append timestamp found to attach to the request").size(), 2u);
}

TEST_F(DataClientTest, TokensWithReservedCharactersRoundTrip) {
  server->set_default(ScriptedResponse{200, R"({"next_continuation_token":"n"})"});
  auto client = make_client();
  // Each value holds characters ('&', '=', ' ', '#', '%', '/', '?', '+') that would split, end or
  // alter a query left unencoded.
  const std::string start = "offset&x=1 #2", end = "50%/?", token = "a+b/c==&d";
  auto b = batch({bytes("{}\n")});
  // A channel name with a space checks that the path segment is encoded too.
  ASSERT_TRUE(run(client->insert_rows(insert_rows_url(*client, "c h", start, end, token),
                                      std::nullopt, "insert_rows", b, NvApiMetrics::empty())));
  ASSERT_TRUE(run(client->insert_file_fragments(insert_file_fragments_url(*client, "c h", token),
                                                {}, std::nullopt, "insert_file_fragments",
                                                NvApiMetrics::empty())));

  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  using Q = std::vector<std::pair<std::string, std::string>>;
  // Takes the query by value and removes requestId, so the order and the values of the other
  // parameters are compared.
  auto without_request_id = [](Q q) {
    std::erase_if(q, [](const auto& p) { return p.first == "requestId"; });
    return q;
  };
  EXPECT_EQ(
      without_request_id(reqs[0].query),
      (Q{{"startOffsetToken", start}, {"endOffsetToken", end}, {"continuationToken", token}}));
  // The expected path holds the raw space, so the name reached the server exactly as given.
  EXPECT_EQ(reqs[0].path,
            "/v2/streaming/data/databases/DB/schemas/SCH/pipes/PIPE/channels/c h/rows");
  EXPECT_EQ(without_request_id(reqs[1].query), (Q{{"continuationToken", token}}));
  EXPECT_EQ(reqs[1].path,
            "/v2/streaming/data/databases/DB/schemas/SCH/pipes/PIPE/channels/c h/filebuffer");
}

TEST_F(DataClientTest, ElasticCallsCarryOnlyTheRequestId) {
  server->set_default(ScriptedResponse{200, R"({"next_continuation_token":"n"})"});
  auto client = make_client();
  auto b = batch({bytes("{}\n")});
  ASSERT_TRUE(run(client->insert_rows(insert_rows_elastic_url(*client, "ch"), std::nullopt,
                                      "insert_rows_elastic", b, NvApiMetrics::empty())));
  ASSERT_TRUE(run(client->insert_file_fragments(
      insert_file_fragments_elastic_url(*client, "ch"), {FileFragmentInfo{}}, std::nullopt,
      "insert_file_fragments_elastic", NvApiMetrics::empty())));
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path,
            "/v2/streaming/data/databases/DB/schemas/SCH/pipes/PIPE/channels/ch/rows");
  EXPECT_EQ(reqs[1].path,
            "/v2/streaming/data/databases/DB/schemas/SCH/pipes/PIPE/channels/ch/filebuffer");
  for (const auto& r : reqs) {
    // The requestId is each elastic request's one and only query parameter.
    ASSERT_EQ(r.query.size(), 1u);
    EXPECT_EQ(r.query[0].first, "requestId");
  }
}

TEST_F(DataClientTest, FileFragmentsBodyAndHeaders) {
  // Set before make_client(), which copies the configuration.
  config.data_header_overrides = {{"X-Extra", "v1"}};
  server->enqueue(200, R"({"next_continuation_token":"ct-5"})");
  auto client = make_client();
  // Positional fields in the order the JSON body lists them; the quote in "s\"1" must come out
  // escaped, and the 128-bit timestamp 1'700'000'000'123 as a plain number.
  FileFragmentInfo encrypted{"stage/f1.bdec",
                             "application/x-ndjson",
                             "etag-1",
                             100,
                             90,
                             300,
                             "s\"1",
                             "e2",
                             7,
                             10,
                             "div",
                             "key-1",
                             "aXY=",
                             "AES-CTR-128.1",
                             (unsigned __int128)1'700'000'000'123};
  // Unset optional fields serialise as null and empty tokens as "", so both kinds of field show up
  // in the body.
  FileFragmentInfo plain{
      "f2",         "application/x-ndjson", "etag-2",     5, 5, 5, "", "", 1, 0, std::nullopt,
      std::nullopt, std::nullopt,           std::nullopt, 0};
  auto reply = run(client->insert_file_fragments(insert_file_fragments_url(*client, "ch", "ct-4"),
                                                 {encrypted, plain}, "sess",
                                                 "insert_file_fragments", NvApiMetrics::empty()));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->response.next_continuation_token, "ct-5");
  // No retry happened, so the reply lists no retry statuses.
  EXPECT_THAT(reply->retry_statuses, IsEmpty());

  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(target_without_request_id(r),
            "/v2/streaming/data/databases/DB/schemas/SCH/pipes/PIPE/channels/ch/filebuffer?"
            "continuationToken=ct-4");
  EXPECT_EQ(
      r.body,
      R"([{"file_path":"stage/f1.bdec","content_type":"application/x-ndjson","file_etag":"etag-1",)"
      R"("file_length_bytes":100,"fragment_length_bytes":90,"fragment_length_uncompressed_bytes":300,)"
      R"("fragment_start_offset_token":"s\"1","fragment_end_offset_token":"e2","fragment_row_count":7,)"
      R"("fragment_start_byte_offset":10,"diversifier":"div","master_key_id":"key-1",)"
      R"("iv_base64":"aXY=","encryption_version":"AES-CTR-128.1","min_append_timestamp_ms":1700000000123},)"
      R"({"file_path":"f2","content_type":"application/x-ndjson","file_etag":"etag-2",)"
      R"("file_length_bytes":5,"fragment_length_bytes":5,"fragment_length_uncompressed_bytes":5,)"
      R"("fragment_start_offset_token":"","fragment_end_offset_token":"","fragment_row_count":1,)"
      R"("fragment_start_byte_offset":0,"diversifier":null,"master_key_id":null,"iv_base64":null,)"
      R"("encryption_version":null,"min_append_timestamp_ms":0}])");
  // Fragments go as JSON, unlike rows, which go as NDJSON.
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Extra"), "v1");
  EXPECT_EQ(r.header("x-norvane-session"), "sess");
}

// A fragment text that is not UTF-8 ends the call before anything is sent, counted as a
// non-retryable error: the service must never register an offset token the channel did not give.
TEST_F(DataClientTest, FragmentThatIsNotUtf8IsNeverSent) {
  server->set_default(ScriptedResponse{200, R"({"next_continuation_token":"ct-5"})"});
  auto client = make_client();
  testing::RecordingApiMetrics metrics;
  FileFragmentInfo good;
  good.file_path = "f1";
  FileFragmentInfo bad = good;
  // Only the second fragment is bad, so the check covers every fragment in the array, not just the
  // first.
  bad.fragment_end_offset_token = "\xff\xfe";
  const std::string url = insert_file_fragments_url(*client, "ch", "ct-4");
  auto reply = run(client->insert_file_fragments(url, {good, bad}, "sess", "insert_file_fragments",
                                                 metrics.handles()));
  using E = errors::HttpClientNonRetryableError;
  // The error names the call and its URL as well as the serialisation code.
  ASSERT_THAT(reply, IsIngestError<E>(AllOf(HasErrorCode("SerializeJsonPayloadFailed"),
                                            Field(&E::api_name, "insert_file_fragments"),
                                            Field(&E::url, url))));
  const auto* e = reply.error().get_if<E>();
  ASSERT_NE(e->source_error, nullptr);
  EXPECT_EQ(e->source_error->message(),
            "cannot write a string that is not valid UTF-8: invalid utf-8 sequence of 1 bytes "
            "from index 0");
  // Counted as non-retryable while the total stays 0: no attempt was ever made.
  EXPECT_EQ(metrics.non_retryable->value(), 1u);
  EXPECT_EQ(metrics.total->value(), 0u);
  // Serialisation fails before a token is asked for, so the auth manager is never reached.
  EXPECT_EQ(auth->get_token_calls(), 0);
  EXPECT_EQ(server->request_count(), 0u);
}

// While the service refuses connections (it restarts), an insert waits for the address and goes
// with its probe, about once a second however far its back-off has grown: a refused attempt
// sent nothing, and the service should see the insert soon after it takes connections again. An
// attempt that reached the service (answered 503) keeps the back-off that grows towards a
// minute. Both data calls, rows and file fragments, go the same way.
TEST_F(DataClientTest, RefusedConnectionsWaitForTheProbeOtherFailuresBackOff) {
  // Every request that reaches the server is answered 503.
  server->set_default(ScriptedResponse{503, R"({"code":"ERR_UNAVAILABLE"})"});
  const auto listening_port = config.port;
  // Four runs: refused or answered, each for rows and for fragments.
  for (bool refused : {true, false}) {
    for (bool rows : {true, false}) {
      SCOPED_TRACE(std::string(refused ? "refused" : "answered 503") +
                   (rows ? ", rows" : ", fragments"));
      // A closed loopback port makes every connect fail, so no attempt sends anything.
      config.port = refused ? testing::closed_loopback_port() : listening_port;
      auto client = make_client();
      testing::RecordingApiMetrics metrics;
      LogCapture log(LogLevel::Info);
      auto b = batch({bytes("{}\n")});
      // The client is captured by value so the task keeps it alive; `b` and `metrics` by reference
      // are still valid because the task is joined before this loop iteration ends.
      auto call = [&, client]() -> asio::awaitable<void> {
        if (rows) {
          (void)co_await client->insert_rows(insert_rows_url(*client, "ch", "", "", "t"),
                                             std::nullopt, "insert_rows", b, metrics.handles());
        } else {
          (void)co_await client->insert_file_fragments(
              insert_file_fragments_url(*client, "ch", "t"), {}, std::nullopt,
              "insert_file_fragments", metrics.handles());
        }
      };
      auto task = runtime->handle().spawn(call);
      // The back-off's first six retries come 1, 2, 4, 8, 16 and 32 s apart: 63 s.
      step_for(std::chrono::seconds(63), std::chrono::milliseconds(50));
      // The call is left sleeping on the clock before it is aborted, so the counts below are
      // final.
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      task.abort();
      (void)task.join_blocking();
      const std::uint64_t attempts = metrics.total->value();
      if (refused) {
        // At about one attempt a second over 63 s, spacing 0.75 to 1.25 s gives 63 / 1.25 ≈ 50 to
        // 63 / 0.75 = 84 attempts.
        EXPECT_GE(attempts, 50u);  // 0.75 to 1.25 s apart
        EXPECT_LE(attempts, 85u);
        // The refused connects left the gate of the client's origin down.
        EXPECT_TRUE(http->reconnect_gates()->gate(client->origin()).is_down());
      } else {
        // Attempts at 0, 1, 3, 7, 15, 31 and 63 s: the first and six retries. The seventh failure
        // logs a further 60 s wait, capped at a minute, before its sleep.
        EXPECT_EQ(attempts, 7u);
        std::vector<std::string> delays;
        for (const auto& line : log.matching("Retrying after")) {
          // The delay is the last space-separated word of each log line, such as "1s.".
          delays.push_back(line.substr(line.rfind(' ') + 1));
        }
        EXPECT_THAT(delays, ElementsAre("1s.", "2s.", "4s.", "8s.", "16s.", "32s.", "60s."));
      }
    }
  }
}

TEST_F(DataClientTest, HeaderOverridesAddValuesAndBadOnesAreRefused) {
  // Content-Type is an override here, to check that an override is sent alongside the insert's own
  // value rather than in place of it.
  config.data_header_overrides = {{"Content-Type", "text/plain"}};
  server->set_default(ScriptedResponse{200, R"({"next_continuation_token":"n"})"});
  auto client = make_client();
  auto b = batch({bytes("{}\n")});
  ASSERT_TRUE(run(client->insert_rows(insert_rows_url(*client, "ch", "", "", "t"), std::nullopt,
                                      "insert_rows", b, NvApiMetrics::empty())));
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto types = reqs[0].header_values("Content-Type");
  // Sorted because the order of the two values is not fixed.
  std::sort(types.begin(), types.end());
  EXPECT_THAT(types, ElementsAre("application/x-ndjson", "text/plain"));

  for (const HeaderOverrides& bad :
       {HeaderOverrides{{"Bad Name", "v"}}, HeaderOverrides{{"X-Ok", "line\r\nInjected: 1"}}}) {
    config.data_header_overrides = bad;
    auto refusing = make_client();
    auto rows = batch({bytes("{}\n")});
    auto sent =
        run(refusing->insert_rows(insert_rows_url(*refusing, "ch", "", "", "t"), std::nullopt,
                                  "insert_rows", rows, NvApiMetrics::empty()));
    // Both data calls refuse to build the request, so nothing goes out.
    EXPECT_THAT(sent, IsIngestError<errors::HttpClientNonRetryableError>(
                          HasErrorCode("RequestBuilderBuildFailed")));
    auto fragments = run(refusing->insert_file_fragments(
        insert_file_fragments_url(*refusing, "ch", "t"), {}, std::nullopt, "insert_file_fragments",
        NvApiMetrics::empty()));
    EXPECT_THAT(fragments, IsIngestError<errors::HttpClientNonRetryableError>(
                               HasErrorCode("RequestBuilderBuildFailed")));
  }
  // Only the first, valid insert reached the server.
  EXPECT_EQ(server->request_count(), 1u);
}

// An override named like a header the inserts already carry is sent as a second value, which a
// proxy or the service may take instead of the library's: the configuration refuses every name
// an insert of rows or of fragments carries, so a header the inserts gain is refused too.
TEST_F(DataClientTest, EveryHeaderAnInsertCarriesIsRefusedAsAnOverride) {
  server->set_default(ScriptedResponse{200, R"({"next_continuation_token":"n"})"});
  auto client = make_client();
  // Compressed and with a session, so the headers that appear only in those cases are among the
  // names collected.
  auto rows = batch({bytes("\x28\xb5\x2f\xfd")}, /*compressed=*/true);
  ASSERT_TRUE(run(client->insert_rows(insert_rows_url(*client, "ch", "1", "2", "t"), "sess",
                                      "insert_rows", rows, NvApiMetrics::empty())));
  ASSERT_TRUE(run(client->insert_file_fragments(insert_file_fragments_url(*client, "ch", "t"), {},
                                                "sess", "insert_file_fragments",
                                                NvApiMetrics::empty())));
  // Every header name sent by either kind of insert.
  std::set<std::string> names;
  for (const auto& r : server->requests()) {
    for (const auto& [name, value] : r.headers) names.insert(name);
  }
  // Guards the loop below: without these headers the set would miss names that only some inserts
  // carry.
  ASSERT_TRUE(names.contains("x-norvane-uncompressed-content-length")) << names.size();
  ASSERT_TRUE(names.contains("x-norvane-session")) << names.size();
  // A further value of a request default leaves the insert as it is, so those may be added.
  const std::set<std::string, std::less<>> kFurtherValueAllowed = {"User-Agent", "Accept",
                                                                   "Accept-Charset"};
  for (const std::string& name : names) {
    // Header names compare case-insensitively, so the exemption holds however the server recorded
    // the name.
    if (std::ranges::any_of(kFurtherValueAllowed,
                            [&](std::string_view h) { return ascii_iequals(name, h); })) {
      continue;
    }
    // Minimal properties that otherwise load, so the only refusal can come from the override named
    // like this header.
    const ConfigProperties props{{"account", "a"},
                                 {"authorization_type", "PAT"},
                                 {"personal_access_token", "t"},
                                 {"url", "https://a.b.c"},
                                 {"data_header_overrides", "{\"" + name + "\":\"v\"}"}};
    EXPECT_THAT(Config::from_json(props),
                IsIngestError<errors::ConfigError>(
                    Field(&errors::ConfigError::key, "data_header_overrides")))
        << name;
  }
}

}  // namespace
}  // namespace nv
