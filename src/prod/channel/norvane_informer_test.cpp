/*
 * Drives the informer against a scripted HTTP test server: each test builds a core through
 * InformerTest::start, feeds ProcessedBatch messages into the loop's bounded channel, and then
 * checks three things: the requests the server received, what the RecordingCallback recorded, and
 * how the task ended. Because the loop settles messages in queue order, an answered flush request
 * works as a barrier: every batch pushed before it has been settled. Table tests run several cases
 * in one fixture, so they abort the task and replace the server, HTTP client and port between
 * cases.
 */
#include "prod/channel/norvane_informer.h"

#include <gtest/gtest.h>

#include "prod/channel/channel_test_util.h"
#include "prod/channel/data_processor.h"
#include "prod/channel/registration_info.h"
#include "util/log/log_capture.h"

namespace nv::testing {
namespace {

// start() may run more than once per test; each call replaces the core, the channel error
// receiver, the batch sender and the task, so a case must reassign `callback` before calling it.
class InformerTest : public EngineTest {
 protected:
  InformerTest() {
    // Retries without back-off, so that a test needs no clock stepping through them.
    config.data_retry_initial_backoff_seconds = std::chrono::seconds(0);
    config.data_retry_max_backoff_seconds = std::chrono::seconds(0);
  }

  void start(bool elastic = false) {
    // Receives what the informer offers to the channel's error queue; the client's own error queue
    // stays the fixture's error_tx/error_rx.
    auto [err_tx, err_rx] = bounded_channel<IngestError>(4).value();
    channel_errors.emplace(std::move(err_rx));
    selector = std::make_shared<ModeSelector>("DB.SCH.PIPE.client.ch", config, clock);
    auto client = DataClient::create(config, id, "127.0.0.1", http, auth,
                                     ExponentialBackoff::from_settings(config.data_retry()),
                                     *error_tx, clock);
    // Positional aggregate init: the order must follow InformerCore's fields (identifier, config,
    // name, the opening token "ct-0", client, client errors, channel errors, metrics, selector,
    // callback, elastic, clock); `completions` stays null, so complete_futures calls the callback
    // on the informer's own thread.
    core = std::make_shared<const InformerCore>(InformerCore{
        "DB.SCH.PIPE.client.ch", config, "ch", "ct-0", client, *error_tx, std::move(err_tx),
        InformerMetrics::create(metrics.factory()), selector, callback, elastic, clock});
    // Capacity 8: push() and flushed() use try_send and fail the test rather than wait when more
    // than eight messages are pending.
    auto [tx, rx] = bounded_channel<ProcessedBatch>(8).value();
    batches.emplace(std::move(tx));
    // Spawned without a wind-down state, so this task ends only with an error or when aborted.
    task = runtime->handle().spawn(norvane_informer::run(core, std::move(rx)));
  }
  // The join result is ignored: after an abort, or after a case whose task already ended with an
  // error, there is nothing left to check.
  ~InformerTest() override {
    task.abort();
    (void)task.join_blocking();
  }

  // uncompressed_length is the body's size, so "{}\n" gives uncompressed_bytes=3 in the error
  // text. With the default empty ranges, a batch completes no host request and the callback
  // records nothing for it.
  static InlineBatch rows_batch(std::string body, std::vector<std::int64_t> ranges = {}) {
    InlineBatch b;
    b.rows.start_offset_token = "s";
    b.rows.end_offset_token = "e";
    b.rows.uncompressed_length = body.size();
    b.rows.payload = ChunkList{Chunk(body.begin(), body.end())};
    b.rows.min_append_time = ManualClock::default_wall_start();
    b.row_count = 1;
    b.future_id_ranges = std::move(ranges);
    return b;
  }

  void push(ProcessedBatch b) { ASSERT_TRUE(batches->try_send(std::move(b))); }

  // Sends a flush request and waits until the informer answers it.
  bool flushed() {
    // Queues two flushes: first one with no senders, then one carrying tx. The result is true only
    // once the second is answered; if the informer ended first, recv yields no value and the
    // result is false.
    auto [tx, rx] = oneshot<std::monostate>();
    EXPECT_TRUE(batches->try_send(ProcessedBatch(FlushRequests{{}})));
    std::vector<FlushSender> senders;
    senders.push_back(std::move(tx));
    EXPECT_TRUE(batches->try_send(ProcessedBatch(FlushRequests{std::move(senders)})));
    return run([rx = std::move(rx)]() mutable -> asio::awaitable<bool> {
             co_return (co_await rx.recv()).has_value();
           }).value();
  }

  std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>();
  RecordingMetrics metrics;
  std::shared_ptr<ModeSelector> selector;
  std::shared_ptr<const InformerCore> core;
  std::optional<BoundedSender<ProcessedBatch>> batches;
  std::optional<BoundedReceiver<IngestError>> channel_errors;
  TaskHandle<Result<void>> task;
};

// Builds one scripted answer; `hold` is left false, so the server replies at once unless a test
// sets it.
ScriptedResponse answer(int status, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Moves the continuation token from the core's "ct-0" to "ct-1" for the next insert.
const std::string kOk = R"({"next_continuation_token":"ct-1"})";

// The request count must equal the number of scripted answers. That shows throttled (429) answers
// are retried until the 200, while the 400 is final, gets no retry, and ends the task. Two 429s
// leave the mode alone, but six force file mode. A code that is only a prefix of
// SWITCH_TO_FILE_MODE_NOW does not switch.
TEST_F(InformerTest, DeliveryTable) {
  struct Case {
    std::string name;
    std::vector<ScriptedResponse> answers;
    bool delivered;
    bool forces_file_mode;
  };
  const auto throttled = answer(429, R"({"code":"THROTTLED","message":"slow down"})");
  const Case cases[] = {
      {"success", {answer(200, kOk)}, true, false},
      {"two 429s", {throttled, throttled, answer(200, kOk)}, true, false},
      {"six 429s force file mode",
       {throttled, throttled, throttled, throttled, throttled, throttled, answer(200, kOk)},
       true,
       true},
      {"switch to file mode",
       {answer(429, R"({"code":"SWITCH_TO_FILE_MODE_NOW","message":"m"})"), answer(200, kOk)},
       true,
       true},
      {"code shorter than the switch",
       {answer(429, R"({"code":"SWITCH_TO_FILE","message":"m"})"), answer(200, kOk)},
       true,
       false},
      {"final error", {answer(400, R"({"code":"BAD","message":"no"})")}, false, false},
  };
  for (const auto& c : cases) {
    for (const auto& a : c.answers) server->enqueue(a);
    callback = std::make_shared<RecordingCallback>();
    start();
    // Ranges {0, 0} give the batch one host request, so each case expects exactly one completion.
    push(rows_batch("{}\n", {0, 0}));
    if (c.delivered) {
      EXPECT_TRUE(flushed()) << c.name;
      ASSERT_EQ(callback->completions().size(), 1u) << c.name;
      EXPECT_EQ(callback->completions()[0].error, std::nullopt) << c.name;
    } else {
      auto ended = task.join_blocking();
      ASSERT_FALSE(ended) << c.name;
      EXPECT_TRUE(ended.error().fmt_display().starts_with(
          "Unexpected failure: NorvaneInformer: InsertRows failed for DB.SCH.PIPE.client.ch "
          "row_count=1, uncompressed_bytes=3, compressed_bytes=None, compression_ratio=None, "
          "end_offset_token=e, continuation_token=ct-0"))
          << ended.error().fmt_display();
      ASSERT_EQ(callback->completions().size(), 1u) << c.name;
      EXPECT_TRUE(callback->completions()[0].error.has_value()) << c.name;
    }
    EXPECT_EQ(selector->is_file_mode_forced(), c.forces_file_mode) << c.name;
    EXPECT_EQ(server->request_count(), c.answers.size()) << c.name;
    // Resets for the next case: a fresh server starts with an empty answer queue and a zero
    // request count, and config.port must follow it before the next start() builds its client.
    task.abort();
    (void)task.join_blocking();
    server = HttpTestServer::start_http();
    http = make_http_client();
    config.port = server->port();
  }
}

// An insert wound down while its resend is on the wire ends with the resend's failure. When an
// earlier attempt's answer was lost (it timed out: the service may have committed the rows), or
// was a 504 (a gateway that gave up waiting for a service that may have committed them), a resend
// that met a failure saying nothing of that attempt (a 503, as a refused connection would) must
// not turn the rows into plain failures that a host replays: their outcome is unknown. With no
// such earlier attempt the failure is reported as it is.
TEST_F(InformerTest, AWoundDownInsertKeepsTheOpenOutcomeOfAnEarlierAttempt) {
  // A one-second HTTP timeout lets the held "lost" answer time out quickly; with zero back-off,
  // the resend follows at once.
  config.data_http_timeout_seconds = std::chrono::seconds(1);
  auto lost = answer(200, kOk);
  lost.hold = true;  // never answered in time
  auto unavailable = answer(503, R"({"code":"UNAVAILABLE","message":"restarting"})");
  // The resend is held, so it is still on the wire when the wind-down is requested.
  auto held_unavailable = unavailable;
  held_unavailable.hold = true;
  struct Case {
    std::string name;
    ScriptedResponse first;
    std::string reported;
  };
  const Case cases[] = {
      {"first answer lost", lost, "RequestOutcomeUnknown"},
      {"first answered 504", answer(504, R"({"message":"gateway time-out"})"),
       "RequestOutcomeUnknown"},
      {"first refused by the service", unavailable, "NvApiInternalServerError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue(c.first);
    server->enqueue(held_unavailable);
    callback = std::make_shared<RecordingCallback>();
    start(true);
    // The insert call gets its own wind-down state and runs beside the fixture's task. That task
    // only waits on its empty queue; start() is called here just to build the core.
    auto wind_down = std::make_shared<InformerWindDown>();
    auto insert = runtime->handle().spawn(norvane_informer::call_norvane_for_insert_rows(
        core, rows_batch("{}\n", {0, 0}), InformerCursor{}, wind_down));
    // Two requests mean the first attempt has ended (answered or timed out) and the resend is
    // waiting on the held 503.
    ASSERT_TRUE(server->wait_for_requests(2));
    EXPECT_FALSE(wind_down->request([] {}));  // the resend is on the wire
    // Releasing the held resend delivers its 503. Because of the wind-down, the insert stops after
    // this failure instead of retrying it.
    server->release_held();
    auto ended = insert.join_blocking();
    ASSERT_FALSE(ended);
    ASSERT_EQ(callback->completions().size(), 1u);
    // The lost answer and the 504 leave the first attempt possibly committed, so the outcome is
    // unknown. The 503 refusal does not, so the plain error name is reported.
    EXPECT_EQ(callback->completions()[0].error, c.reported);
    EXPECT_EQ(server->request_count(), 2u);  // no attempt after the wind-down
    task.abort();
    (void)task.join_blocking();
    server = HttpTestServer::start_http();
    http = make_http_client();
    config.port = server->port();
  }
}

// Each request carries the token from the previous answer (the first uses the core's "ct-0"). The
// session header is sent only when the previous answer had one; it is not kept from older answers.
TEST_F(InformerTest, TokenAndSessionCarryToTheNextInsert) {
  server->enqueue(answer(200, kOk, {{"x-norvane-session", "sess-1"}}));
  server->enqueue(answer(200, R"({"next_continuation_token":"ct-2"})"));
  server->enqueue(answer(200, kOk));
  start();
  for (int i = 0; i < 3; ++i) push(rows_batch("{}\n"));
  ASSERT_TRUE(flushed());
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].query_param("continuationToken"), "ct-0");
  EXPECT_EQ(requests[0].header("x-norvane-session"), std::nullopt);
  EXPECT_EQ(requests[1].query_param("continuationToken"), "ct-1");
  EXPECT_EQ(requests[1].header("x-norvane-session"), "sess-1");
  EXPECT_EQ(requests[2].query_param("continuationToken"), "ct-2");
  EXPECT_EQ(requests[2].header("x-norvane-session"), std::nullopt);  // last answer had none
  EXPECT_EQ(requests[0].query_param("startOffsetToken"), "s");
  EXPECT_EQ(requests[0].body, "{}\n");
}

// start(true) builds an elastic core: every insert goes to the same rows path, with neither token
// in its query.
TEST_F(InformerTest, ElasticInsertsCarryNoTokens) {
  server->set_default(answer(200, kOk));
  start(true);
  push(rows_batch("{}\n"));
  push(rows_batch("{}\n"));
  ASSERT_TRUE(flushed());
  for (const auto& r : server->requests()) {
    EXPECT_EQ(r.path, "/v2/streaming/data/databases/DB/schemas/SCH/pipes/PIPE/channels/ch/rows");
    EXPECT_EQ(r.query_param("continuationToken"), std::nullopt);
    EXPECT_EQ(r.query_param("startOffsetToken"), std::nullopt);
  }
}

// Runs a NorvaneInformer on its own capacity-1 channel. Its final error reaches the channel_errors
// receiver that start() created, while the fixture's task sits idle.
TEST_F(InformerTest, TheTasksErrorGoesToTheChannelsErrorQueue) {
  server->set_default(answer(400, R"({"code":"BAD","message":"no"})"));
  start();  // builds the core; the informer object below runs its own task
  auto [tx, rx] = bounded_channel<ProcessedBatch>(1).value();
  NorvaneInformer informer(core, std::move(rx), runtime->handle());
  ASSERT_TRUE(informer.start());
  // A second start() is refused with NonFatal.
  EXPECT_TRUE(informer.start().error().is<errors::NonFatal>());
  ASSERT_TRUE(tx.try_send(ProcessedBatch(rows_batch("{}\n"))));
  auto error = run([this]() -> asio::awaitable<std::optional<IngestError>> {
    co_return co_await channel_errors->recv();
  });
  ASSERT_TRUE(error.value());
  EXPECT_TRUE(error.value()->fmt_display().starts_with(
      "Unexpected failure: NorvaneInformer: InsertRows failed"));
  EXPECT_TRUE(informer.shutdown());
}

// Every answer is held until released. The flush must stay unanswered while the first insert
// waits, and only two inserts are ever sent for the two batches.
TEST_F(InformerTest, FlushIsAnsweredOnlyAfterEveryEarlierBatch) {
  auto held = answer(200, kOk);
  held.hold = true;
  server->set_default(held);
  start();
  push(rows_batch("{}\n"));
  push(rows_batch("[]\n"));
  auto [tx, rx] = oneshot<std::monostate>();
  std::vector<FlushSender> senders;
  senders.push_back(std::move(tx));
  push(ProcessedBatch(FlushRequests{std::move(senders)}));
  ASSERT_TRUE(server->wait_for_requests(1));
  // Only the first insert has been sent, and it is held, so the flush behind it has not been
  // answered.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  server->release_held();
  ASSERT_TRUE(server->wait_for_requests(2));
  server->release_held();
  auto fired = run([rx = std::move(rx)]() mutable -> asio::awaitable<bool> {
    co_return (co_await rx.recv()).has_value();
  });
  EXPECT_TRUE(fired.value());
  EXPECT_EQ(server->request_count(), 2u);
}

// A host that refuses mark_complete ends the informer with that fatal error and sends a copy to
// the client's error queue. The refused completion was still recorded with the batch's ranges.
TEST_F(InformerTest, FailingMarkCompleteGoesToTheClientAndEndsTheInformer) {
  server->set_default(answer(200, kOk));
  callback->fail_mark_complete();
  start();
  push(rows_batch("{}\n", {3, 5}));
  auto ended = task.join_blocking();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().fmt_display(), IngestError::fatal("host refused mark_complete").fmt_display());
  EXPECT_TRUE(error_rx->try_recv());  // the client's error queue
  EXPECT_EQ(callback->completions()[0].ranges, (std::vector<std::int64_t>{3, 5}));
}

// A failed upload completes its batch's requests with FileUploadError and ends the task. No
// insert_files request is ever sent.
TEST_F(InformerTest, FailedUploadFailsItsBatchInOrder) {
  server->set_default(answer(200, kOk));
  start();
  auto sink = std::make_shared<MemoryFileSink>();
  sink->fail_upload = true;
  FileBatch file;
  file.future_id_ranges = {1, 1};
  file.upload.emplace(runtime->handle().spawn(
      file_flush_task(FileFragmentInfo{}, sink, EncryptedFile{}, ManualClock::default_wall_start())));
  push(ProcessedBatch(std::move(file)));
  auto ended = task.join_blocking();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().fmt_display().starts_with(
      "Unexpected failure: NorvaneInformer: InsertFiles failed for DB.SCH.PIPE.client.ch"));
  ASSERT_EQ(callback->completions().size(), 1u);
  EXPECT_EQ(callback->completions()[0].error, "FileUploadError");
  EXPECT_EQ(server->request_count(), 0u);
}

// A stage that takes an upload and never finishes it (its clock stands still).
class HeldFileSink final : public ChannelFileSink {
 public:
  explicit HeldFileSink(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  Result<EncryptedFile> encrypt_frame(ChunkList) override { return EncryptedFile{}; }
  std::string next_file_name() override { return "held"; }
  asio::awaitable<Result<UploadedFileRef>> upload(std::string, EncryptedFile) override {
    // Set before the sleep, so a test can wait until the upload has really begun. The fixture's
    // clock is never advanced, so the sleep ends only by abort.
    uploading = true;
    co_await clock_->sleep(std::chrono::hours(1));
    co_return UploadedFileRef{"stage/held.ndjson", "etag"};
  }
  std::atomic<bool> uploading{false};

 private:
  std::shared_ptr<Clock> clock_;
};

// The informer stopped while it waits for a file batch's upload (a channel closed without flush,
// or its client's close that ran out of time) ends the upload too: nothing of a stopped channel
// goes on uploading, and the file is never registered.
TEST_F(InformerTest, AnUploadEndsWithTheInformerThatWaitsForIt) {
  server->set_default(answer(200, kOk));
  start();
  auto sink = std::make_shared<HeldFileSink>(clock);
  FileBatch file;
  file.future_id_ranges = {1, 1};
  file.upload.emplace(runtime->handle().spawn(
      file_flush_task(FileFragmentInfo{}, sink, EncryptedFile{}, ManualClock::default_wall_start())));
  // The handle is taken before the batch is moved into the message, so the upload can still be
  // observed after the informer is aborted.
  AbortHandle upload = file.upload->abort_handle();
  push(ProcessedBatch(std::move(file)));
  ASSERT_TRUE(eventually([&] { return sink->uploading.load(); }));
  // Aborting the informer while it waits on the upload must also finish the upload task, even
  // though its clock never advances.
  task.abort();
  (void)task.join_blocking();
  EXPECT_TRUE(eventually([&] { return upload.is_finished(); }));
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(InformerTest, FileBatchIsRegisteredOnceUploaded) {
  server->set_default(answer(200, kOk));
  start();
  auto sink = std::make_shared<MemoryFileSink>();
  FileFragmentInfo skeleton;
  skeleton.content_type = "application/x-ndjson";
  skeleton.fragment_row_count = 2;
  skeleton.fragment_length_bytes = 10;
  // 10 compressed and 40 uncompressed bytes give the expected file_compression_ratio of 4.0.
  skeleton.fragment_length_uncompressed_bytes = 40;
  FileBatch file;
  file.future_id_ranges = {4, 4};
  file.upload.emplace(runtime->handle().spawn(file_flush_task(
      skeleton, sink, EncryptedFile{.payload = Stream(make_chunks(ChunkList{Chunk(10, 'z')}))},
      ManualClock::default_wall_start())));
  push(ProcessedBatch(std::move(file)));
  ASSERT_TRUE(flushed());
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path,
            "/v2/streaming/data/databases/DB/schemas/SCH/pipes/PIPE/channels/ch/filebuffer");
  // The registration body must name the path that MemoryFileSink returned for the upload.
  EXPECT_NE(requests[0].body.find(R"("file_path":"stage/0.ndjson")"), std::string::npos);
  EXPECT_EQ(metrics.histogram("file_compression_ratio"), (std::vector<double>{4.0}));
  EXPECT_EQ(callback->completions().size(), 1u);
}

}  // namespace
}  // namespace nv::testing
