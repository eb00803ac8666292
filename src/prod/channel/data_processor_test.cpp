#include "prod/channel/data_processor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "prod/channel/channel_test_util.h"
#include "prod/channel/registration_info.h"
#include "testing/poll.h"
#include "util/runtime/scoped_task.h"
#include "util/log/log_capture.h"
#include "util/runtime/runtime.h"
#include "util/time/manual_clock.h"

namespace nv::testing {
namespace {

using std::chrono::seconds;

AppendRequest request(std::string_view rows, std::uint64_t num_rows,
                      std::optional<std::uint64_t> future_id = std::nullopt,
                      std::optional<std::string> start = std::nullopt,
                      std::optional<std::string> end = std::nullopt) {
  AppendRequest r;
  r.rows = Chunk(rows.begin(), rows.end());
  r.rows.shrink_to_fit();
  r.num_rows = num_rows;
  r.payload_bytes = r.rows.size();
  r.future_id = future_id;
  r.start_offset_token = std::move(start);
  r.end_offset_token = std::move(end);
  r.append_time = ManualClock::default_wall_start();
  return r;
}

std::string joined(const ChunkList& chunks) {
  std::string out;
  for (const auto& c : chunks) out.append(c.begin(), c.end());
  return out;
}

// Decompresses a zstd frame with the zstd command-line tool.
std::string zstd_decompress(const Chunk& frame) {
  char path[] = "/tmp/nv_channel_frame_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()),
                                              static_cast<std::streamsize>(frame.size()));
  std::string out;
  FILE* p = popen((std::string("zstd -dc ") + path).c_str(), "r");
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  std::remove(path);
  return out;
}

class DataProcessorTest : public ::testing::Test {
 protected:
  DataProcessorTest() {
    runtime = Runtime::create(2).value();
    auto [out_tx, out_rx] = bounded_channel<ProcessedBatch>(batch_capacity).value();
    output_rx.emplace(std::move(out_rx));
    auto [err_tx, err_rx] = bounded_channel<IngestError>(4).value();
    error_rx.emplace(std::move(err_rx));
    core = std::make_shared<DataProcessorCore>(DataProcessorCore{
        "DB.SCH.PIPE.client.ch", config, std::make_shared<ModeSelector>("id", config, clock), sink,
        inflight, std::move(out_tx), std::move(err_tx), Gauge(),
        DataProcessorMetrics::create(metrics.factory()), clock, runtime->handle()});
  }

  Result<ProcessedBatch> build(std::vector<AppendRequest> requests, FlushMode mode,
                               std::vector<std::uint64_t> ids = {}) {
    std::uint64_t bytes = 0;
    for (auto& r : requests) bytes += r.payload_bytes;
    return data_processor::process_batch(*core, std::move(requests), bytes, mode, std::move(ids));
  }

  std::size_t batch_capacity = 1;
  Config config;
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MemoryFileSink> sink = std::make_shared<MemoryFileSink>();
  std::shared_ptr<std::atomic<std::uint64_t>> inflight =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  RecordingMetrics metrics;
  std::shared_ptr<DataProcessorCore> core;
  std::optional<BoundedReceiver<ProcessedBatch>> output_rx;
  std::optional<BoundedReceiver<IngestError>> error_rx;
};

TEST(FutureIdRangesTest, RunsAreMerged) {
  struct Case {
    std::vector<std::uint64_t> ids;
    std::vector<std::int64_t> ranges;
  };
  const Case cases[] = {
      {{}, {}},
      {{3, 4, 5, 9}, {3, 5, 9, 9}},
      {{7, 3, 4, 5}, {3, 5, 7, 7}},
      {{7, 8}, {7, 8}},
      {{7, 9}, {7, 7, 9, 9}},
      {{0}, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(future_id_ranges(c.ids), c.ranges);
}

TEST_F(DataProcessorTest, RowModeBodyIsEachRequestFollowedByANewline) {
  struct Case {
    bool compression;
  };
  for (bool compression : {false, true}) {
    core->config.enable_rowset_compression = compression;
    auto batch = build({request(R"({"a":1})", 1, std::nullopt, "s1", "e1"),
                        request(R"({"b":2}|{"c":3})", 2, std::nullopt, "s2", "e2")},
                       FlushMode::Inline);
    ASSERT_TRUE(batch);
    auto& rows = std::get<InlineBatch>(*batch);
    EXPECT_EQ(rows.row_count, 3u);
    EXPECT_EQ(rows.rows.uncompressed_length, 24u);
    EXPECT_EQ(rows.rows.start_offset_token, "s1");
    EXPECT_EQ(rows.rows.end_offset_token, "e2");
    const std::string expected = "{\"a\":1}\n{\"b\":2}|{\"c\":3}\n";
    ASSERT_TRUE(rows.rows.payload);
    if (compression) {
      ASSERT_EQ(rows.rows.payload->size(), 1u);
      EXPECT_EQ(rows.compressed_size, rows.rows.payload->front().size());
      EXPECT_EQ(zstd_decompress(rows.rows.payload->front()), expected);
    } else {
      EXPECT_EQ(rows.compressed_size, std::nullopt);
      EXPECT_EQ(joined(*rows.rows.payload), expected);
    }
  }
}

TEST_F(DataProcessorTest, NewlineGoesIntoSpareCapacityWithoutACopy) {
  core->config.enable_rowset_compression = false;
  std::vector<AppendRequest> requests;
  requests.push_back(request("{}", 1));
  requests.back().rows.reserve(64);
  const auto* roomy = requests.back().rows.data();
  requests.push_back(request("[]", 1));  // full: its newline costs a chunk of its own
  const auto* full = requests.back().rows.data();
  auto batch = build(std::move(requests), FlushMode::Inline);
  auto& chunks = *std::get<InlineBatch>(*batch).rows.payload;
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].data(), roomy);  // the host's own buffers
  EXPECT_EQ(chunks[1].data(), full);
  EXPECT_EQ(joined(chunks), "{}\n[]\n");
}

// Small appends arrive packed into shared blocks, large ones as the host's buffers; every kind
// of body keeps their order with one newline after each.
TEST_F(DataProcessorTest, PackedAndMovedAppendsMakeTheSameBody) {
  const auto block = std::make_shared_for_overwrite<std::uint8_t[]>(64);
  std::memcpy(block.get(), "{\"a\":1}{\"b\":2}{\"c\":3}", 21);
  const auto packed = [&](std::uint32_t offset) {
    AppendRequest r = request("", 1);
    r.packed = PackedRows{block, offset, 7};
    r.payload_bytes = 7;
    return r;
  };
  const std::string expected = "{\"a\":1}\n{\"b\":2}\n[1,2]\n{\"c\":3}\n";
  struct Case {
    FlushMode mode;
    bool compression;
  };
  const Case cases[] = {{FlushMode::Inline, true},
                        {FlushMode::Inline, false},
                        {FlushMode::FileFragment, true}};
  for (const auto& c : cases) {
    core->config.enable_rowset_compression = c.compression;
    std::vector<AppendRequest> requests;
    requests.push_back(packed(0));
    requests.push_back(packed(7));
    requests.push_back(request("[1,2]", 1));
    requests.push_back(packed(14));
    auto batch = build(std::move(requests), c.mode);
    ASSERT_TRUE(batch);
    if (c.mode == FlushMode::FileFragment) {
      auto fragment = block_on(runtime->handle(),
                               wait_for_upload(std::move(std::get<FileBatch>(*batch).upload)));
      ASSERT_TRUE(fragment);
      EXPECT_EQ(fragment->fragment_row_count, 4u);
      EXPECT_EQ(sink->files().back().second, expected);
      continue;
    }
    auto& rows = std::get<InlineBatch>(*batch);
    EXPECT_EQ(rows.rows.uncompressed_length, expected.size());
    EXPECT_EQ(c.compression ? zstd_decompress(rows.rows.payload->front())
                            : joined(*rows.rows.payload),
              expected);
  }
}

TEST_F(DataProcessorTest, FileModeUploadsTheEncryptedBody) {
  auto batch = build({request(R"({"a":1})", 1, 7), request(R"({"b":2}|{"c":3})", 2, 8)},
                     FlushMode::FileFragment, {7, 8});
  ASSERT_TRUE(batch);
  auto& file = std::get<FileBatch>(*batch);
  EXPECT_EQ(file.future_id_ranges, (std::vector<std::int64_t>{7, 8}));
  auto fragment =
      block_on(runtime->handle(), wait_for_upload(std::exchange(file.upload, std::nullopt)));
  ASSERT_TRUE(fragment) << fragment.error().fmt_display();
  EXPECT_EQ(fragment->fragment_length_uncompressed_bytes, 25u);  // 22 bytes + 3 rows
  EXPECT_EQ(fragment->fragment_row_count, 3u);
  EXPECT_EQ(fragment->file_length_bytes, 24u);
  EXPECT_EQ(fragment->content_type, "application/x-ndjson");
  EXPECT_EQ(fragment->file_path, "stage/0.ndjson");
  EXPECT_EQ(fragment->file_etag, "etag-0");
  EXPECT_EQ(fragment->master_key_id, "key-1");
  EXPECT_EQ(fragment->fragment_start_offset_token, "");
  ASSERT_EQ(sink->files().size(), 1u);
  EXPECT_EQ(sink->files()[0].second, "{\"a\":1}\n{\"b\":2}|{\"c\":3}\n");
  // The handle is taken once.
  auto again =
      block_on(runtime->handle(), wait_for_upload(std::exchange(file.upload, std::nullopt)));
  EXPECT_EQ(again.error().fmt_display(), IngestError::fatal("Data has already been taken").fmt_display());
}

TEST_F(DataProcessorTest, FailedUploadIsTheBatchsResult) {
  sink->fail_upload = true;
  auto batch = build({request("{}", 1)}, FlushMode::FileFragment);
  auto fragment = block_on(runtime->handle(),
                           wait_for_upload(std::move(std::get<FileBatch>(*batch).upload)));
  ASSERT_FALSE(fragment);
  EXPECT_TRUE(fragment.error().is<errors::FileUploadError>());
}

TEST_F(DataProcessorTest, BatchesWithManyGapsAreCounted) {
  struct Case {
    std::vector<std::uint64_t> ids;
    FlushMode mode;
    std::uint64_t counted;
  };
  const Case cases[] = {
      {{1, 3, 5}, FlushMode::Inline, 0},
      {{1, 3, 5}, FlushMode::FileFragment, 1},
      {{1, 3, 5, 7, 9}, FlushMode::Inline, 1},
      {{1, 3, 5, 7, 9}, FlushMode::FileFragment, 1},
  };
  for (const auto& c : cases) {
    metrics.reset();
    core->metrics = DataProcessorMetrics::create(metrics.factory());
    ASSERT_TRUE(build({request("{}", 1)}, c.mode, c.ids));
    EXPECT_EQ(metrics.counter("future_id_batch_with_many_gaps_count"), c.counted);
  }
}

// A hand-over that finds the batch queue full says so at debug: a steady stream finds it full on
// nearly every batch. It warns once it has waited a minute, and every minute after that.
TEST_F(DataProcessorTest, FullBatchQueueWaitsAndWarnsEveryMinute) {
  LogCapture logs(LogLevel::Debug);
  ASSERT_TRUE(core->output_data.try_send(ProcessedBatch(FlushRequests{})));  // queue now full
  auto putting = runtime->handle().spawn(
      data_processor::try_send(core, ProcessedBatch(FlushRequests{})));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(seconds(60));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(seconds(60));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(seconds(30));
  ASSERT_TRUE(output_rx->try_recv());  // room at 150 s
  ASSERT_TRUE(putting.join_blocking());
  const auto first = logs.matching("DataProcessor.try_send: backpressure");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find(" | DEBUG | "), std::string::npos) << first[0];
  const auto waited = logs.matching("DataProcessor.send: backpressure");
  ASSERT_EQ(waited.size(), 2u);
  for (const auto& line : waited) EXPECT_NE(line.find(" | WARN | "), std::string::npos) << line;
  EXPECT_EQ(metrics.counter("output_buffer_full_count"), 3u);
  EXPECT_EQ(metrics.histogram("output_buffer_backpressure_delay_ms"),
            (std::vector<double>{150'000}));
}

// A batch that finds the queue full and gets room within the minute logs nothing at warn.
TEST_F(DataProcessorTest, AHandOverThatWaitsUnderAMinuteDoesNotWarn) {
  LogCapture logs(LogLevel::Warn);
  ASSERT_TRUE(core->output_data.try_send(ProcessedBatch(FlushRequests{})));  // queue now full
  auto putting = runtime->handle().spawn(
      data_processor::try_send(core, ProcessedBatch(FlushRequests{})));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(seconds(59));
  ASSERT_TRUE(output_rx->try_recv());
  ASSERT_TRUE(putting.join_blocking());
  EXPECT_TRUE(logs.matching("backpressure").empty());
  EXPECT_EQ(metrics.counter("output_buffer_full_count"), 1u);
}

// A batch's hand-over time is the moment it entered the queue, however long it waited for room
// before: the informer's output_buffer_delay_ms counts from there.
TEST_F(DataProcessorTest, HandOverTimeIsWhenTheBatchFoundRoom) {
  ASSERT_TRUE(core->output_data.try_send(ProcessedBatch(FlushRequests{})));  // queue now full
  auto putting = runtime->handle().spawn(data_processor::try_send(core, ProcessedBatch(InlineBatch{})));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(seconds(60));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(seconds(45));
  ASSERT_TRUE(output_rx->try_recv());  // room at 105 s, 45 s into the second wait
  ASSERT_TRUE(putting.join_blocking());
  auto batch = output_rx->try_recv();
  ASSERT_TRUE(batch);
  ASSERT_TRUE(std::holds_alternative<InlineBatch>(*batch));
  EXPECT_EQ(std::get<InlineBatch>(*batch).handover_time,
            ManualClock::default_wall_start() + seconds(105));
}

// The loop, driven through its queues. It starts in SetUp(), after a derived fixture's
// constructor has set the configuration up.
class DataProcessorLoopTest : public DataProcessorTest {
 protected:
  void SetUp() override {
    auto [in_tx, in_rx] = bounded_channel<AppendMessage>(64).value();
    input_tx.emplace(std::move(in_tx));
    auto [c_tx, c_rx] = control_channel(clock->now());
    control_tx.emplace(std::move(c_tx));
    task = runtime->handle().spawn(data_processor::run(core, std::move(in_rx), std::move(c_rx)));
  }
  ~DataProcessorLoopTest() override {
    task.abort();
    (void)task.join_blocking();
  }
  void append(std::string_view rows, std::optional<std::uint64_t> id = std::nullopt) {
    auto r = request(rows, 1, id);
    inflight->fetch_add(r.payload_bytes);
    ASSERT_TRUE(input_tx->try_send(AppendMessage(std::move(r))));
  }
  // Appends `size` bytes of `fill`, moved in (as large appends are) or packed into a block of
  // its own, and returns them with their newline.
  std::string append_filled(char fill, std::size_t size, bool packed = false) {
    std::string rows(size, fill);
    AppendRequest r = request(packed ? "" : rows, 1);
    if (packed) {
      const auto block = std::make_shared_for_overwrite<std::uint8_t[]>(size + 8);
      std::memcpy(block.get() + 8, rows.data(), size);
      r.packed = PackedRows{block, 8, static_cast<std::uint32_t>(size)};
      r.payload_bytes = size;
    }
    inflight->fetch_add(r.payload_bytes);
    EXPECT_TRUE(input_tx->try_send(AppendMessage(std::move(r))));
    return rows + "\n";
  }
  FlushReceiver flush() {
    auto [tx, rx] = oneshot<std::monostate>();
    EXPECT_TRUE(input_tx->try_send(AppendMessage(std::move(tx))));
    return std::move(rx);
  }
  ProcessedBatch next_batch() {
    return block_on(runtime->handle(), [rx = &*output_rx]() -> asio::awaitable<ProcessedBatch> {
             co_return *co_await rx->recv();
           }).value();
  }

  std::optional<BoundedSender<AppendMessage>> input_tx;
  std::optional<ControlSender> control_tx;
  TaskHandle<Result<void>> task;
};

TEST_F(DataProcessorLoopTest, TimerDrainsDataThenPassesFlushRequestsOn) {
  append("{}", 4);
  auto waiter = flush();
  append("[]", 5);  // queued after the flush request, still in the same cycle
  // The first append wakes the idle loop, which then sleeps until the period's end: the clock
  // must not pass that end before it does.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::milliseconds(1000));
  auto first = next_batch();
  ASSERT_TRUE(std::holds_alternative<InlineBatch>(first));
  EXPECT_EQ(std::get<InlineBatch>(first).future_id_ranges, (std::vector<std::int64_t>{4, 5}));
  EXPECT_EQ(inflight->load(), 0u);  // taken off the in-flight count as dequeued
  auto second = next_batch();
  ASSERT_TRUE(std::holds_alternative<FlushRequests>(second));
  EXPECT_EQ(std::get<FlushRequests>(second).senders.size(), 1u);
}

TEST_F(DataProcessorLoopTest, KickWakesItBeforeTheTimer) {
  auto waiter = flush();
  ASSERT_TRUE(control_tx->kick(clock->now()));
  auto only = next_batch();
  EXPECT_TRUE(std::holds_alternative<FlushRequests>(only));
}

// An idle loop sleeps without a timer: a thousand idle channels of a client would otherwise wake
// a thousand times a second, to find nothing. A request that comes is taken at the wake-up the
// timer would have given it, so a batch gathers what it gathered with the timer.
TEST_F(DataProcessorLoopTest, AnIdleLoopSleepsUntilARequestComes) {
  auto waiter = flush();
  ASSERT_TRUE(control_tx->kick(clock->now()));
  ASSERT_TRUE(std::holds_alternative<FlushRequests>(next_batch()));
  // Idle now: five buffering periods pass with no timer to wake the loop.
  EXPECT_FALSE(clock->wait_for_sleepers(1, std::chrono::milliseconds(200)));
  clock->advance(std::chrono::milliseconds(5300));
  append("{}", 1);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  append("[]", 2);
  clock->advance(std::chrono::milliseconds(699));  // the sixth period ends 700 ms on
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_FALSE(output_rx->try_recv());
  clock->advance(std::chrono::milliseconds(1));
  auto batch = next_batch();
  ASSERT_TRUE(std::holds_alternative<InlineBatch>(batch));
  EXPECT_EQ(std::get<InlineBatch>(batch).future_id_ranges, (std::vector<std::int64_t>{1, 2}));
}

// A flush asked for right after the channel opened, before its data processor's task first ran
// (a close with flush right after the open): the kick counts from the channel's creation, so
// the flush is passed on at once, not after the whole buffering time.
TEST_F(DataProcessorTest, AKickBeforeTheTaskFirstRanWakesIt) {
  auto [in_tx, in_rx] = bounded_channel<AppendMessage>(8).value();
  auto [c_tx, c_rx] = control_channel(clock->now());
  clock->advance(std::chrono::milliseconds(1));
  auto [done_tx, done_rx] = oneshot<std::monostate>();
  ASSERT_TRUE(in_tx.try_send(AppendMessage(std::move(done_tx))));
  ASSERT_TRUE(c_tx.kick(clock->now()));
  clock->advance(std::chrono::milliseconds(1));  // the task's first step comes after the kick
  ScopedTask<Result<void>> task(
      runtime->handle().spawn(data_processor::run(core, std::move(in_rx), std::move(c_rx))));
  std::optional<ProcessedBatch> passed;
  EXPECT_TRUE(nv::testing::eventually(
      [&] {
        auto got = output_rx->try_recv();
        if (got) passed.emplace(std::move(*got));
        return passed.has_value();
      },
      std::chrono::seconds(5)))
      << "the flush waited for the buffering timer";
  ASSERT_TRUE(passed);
  EXPECT_TRUE(std::holds_alternative<FlushRequests>(*passed));
}

// Two host threads kick at once and store their times in the opposite order: the later time
// stays, so a kick that came after the loop's last look is not read as one already covered.
TEST_F(DataProcessorTest, AnEarlierKickStoredLastDoesNotHideALaterOne) {
  auto [tx, rx] = control_channel(clock->now());
  const auto later = clock->now() + std::chrono::milliseconds(2);
  ASSERT_TRUE(tx.kick(later));
  ASSERT_TRUE(tx.kick(clock->now() + std::chrono::milliseconds(1)));
  EXPECT_EQ(rx.latest(), later);
  // A zero time limit: the wait answers from what the channel holds, without sleeping.
  auto woke = block_on(runtime->handle(),
                       [rx = &rx, clock = clock, later]() -> asio::awaitable<ControlWake> {
                         co_return co_await rx->wait(later, *clock, std::chrono::nanoseconds(0));
                       });
  ASSERT_TRUE(woke);
  EXPECT_EQ(*woke, ControlWake::Kick);
}

TEST_F(DataProcessorLoopTest, ClosedControlChannelEndsTheLoop) {
  append("{}");
  LogCapture logs(LogLevel::Warn);
  control_tx.reset();
  auto ended = task.join_blocking();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().fmt_display(),
            "DataProcessor: Input channel DB.SCH.PIPE.client.ch has been closed down by its "
            "receiver.");
  EXPECT_TRUE(logs.contains("DataProcessor.run: input_control has been closed"));
  EXPECT_TRUE(input_tx->try_send(AppendMessage(request("{}", 1))).error().kind ==
              SendErrorKind::Closed);
}

// A small batch waits to be sent holding about its own size, compressed or not: its payload is
// not kept in buffers sized for the largest batches.
TEST_F(DataProcessorLoopTest, ASmallBatchHoldsAboutItsSize) {
  for (const bool compression : {true, false}) {
    SCOPED_TRACE(compression ? "compressed" : "uncompressed");
    core->config.enable_rowset_compression = compression;
    std::string body;
    for (int i = 0; i < 40; ++i) body += append_filled(static_cast<char>('a' + i % 26), 2500, true);
    // After the first batch the loop is idle: the appends wake it, and it then sleeps until the
    // period's end, which the clock must not pass before it does.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::milliseconds(1000));
    auto batch = next_batch();
    ASSERT_TRUE(std::holds_alternative<InlineBatch>(batch));
    auto& rows = std::get<InlineBatch>(batch);
    ASSERT_TRUE(rows.rows.payload);
    std::size_t size = 0;
    std::size_t held = 0;
    for (const Chunk& c : *rows.rows.payload) {
      size += c.size();
      held += c.capacity();
    }
    EXPECT_LE(held, size + size / 8 + 4096) << size << " bytes";
    EXPECT_EQ(compression ? zstd_decompress(rows.rows.payload->front()) : joined(*rows.rows.payload),
              body);
  }
}

// The loop with row batches of 1 MiB, so that a few large appends make several full batches.
class DataProcessorRowBatchesTest : public DataProcessorLoopTest {
 protected:
  DataProcessorRowBatchesTest() {
    core->config.target_rowset_payload_size_mb = 1;
    core->config.max_rowset_payload_size_mb = 255;
    core->config.max_buffered_kb_for_rowset_mode = 1u << 20;
    core->mode_selector = std::make_shared<ModeSelector>("id", core->config, clock);
  }
};

// A batch is compressed while the next is taken off the queue; they still reach the batch
// queue whole and in order, and the flush request behind them comes last.
TEST_F(DataProcessorRowBatchesTest, FullBatchesAreHandedOverInOrder) {
  std::vector<std::string> expected(4);
  for (int i = 0; i < 7; ++i) {
    expected[i / 2] += append_filled(static_cast<char>('a' + i), 600'000);
  }
  auto [flush_tx, flush_rx] = oneshot<std::monostate>();
  ASSERT_TRUE(input_tx->try_send(AppendMessage(std::move(flush_tx))));
  ASSERT_TRUE(control_tx->kick(clock->now()));
  for (const auto& body : expected) {
    auto batch = next_batch();
    ASSERT_TRUE(std::holds_alternative<InlineBatch>(batch));
    auto& rows = std::get<InlineBatch>(batch);
    ASSERT_TRUE(rows.rows.payload);
    ASSERT_EQ(rows.rows.payload->size(), 1u);
    EXPECT_EQ(rows.rows.uncompressed_length, body.size());
    EXPECT_TRUE(zstd_decompress(rows.rows.payload->front()) == body) << body.front();
  }
  EXPECT_TRUE(std::holds_alternative<FlushRequests>(next_batch()));
  EXPECT_EQ(inflight->load(), 0u);
}

// Many appends queued at once: a batch ends with the append that reaches its limit and the ones
// behind it make the next batch; a flush request taken with a batch's appends follows that batch
// and comes before the next one.
TEST_F(DataProcessorRowBatchesTest, ABatchEndsWithTheAppendThatReachesItsLimit) {
  // 53 appends of 20,000 bytes are the first to reach 1 MiB.
  constexpr int kFirst = 53;
  std::string first;
  std::string second;
  auto [early_tx, early_rx] = oneshot<std::monostate>();
  for (int i = 0; i < 62; ++i) {
    (i < kFirst ? first : second) += append_filled(static_cast<char>('a' + i % 26), 20'000);
    if (i == 30) ASSERT_TRUE(input_tx->try_send(AppendMessage(std::move(early_tx))));
  }
  auto [last_tx, last_rx] = oneshot<std::monostate>();
  ASSERT_TRUE(input_tx->try_send(AppendMessage(std::move(last_tx))));
  ASSERT_TRUE(control_tx->kick(clock->now()));
  for (const auto& [body, rows] : {std::pair{first, kFirst}, std::pair{second, 62 - kFirst}}) {
    auto batch = next_batch();
    ASSERT_TRUE(std::holds_alternative<InlineBatch>(batch));
    auto& inline_batch = std::get<InlineBatch>(batch);
    EXPECT_EQ(inline_batch.row_count, static_cast<std::uint64_t>(rows));
    ASSERT_TRUE(inline_batch.rows.payload);
    ASSERT_EQ(inline_batch.rows.payload->size(), 1u);
    EXPECT_EQ(inline_batch.rows.uncompressed_length, body.size());
    EXPECT_TRUE(zstd_decompress(inline_batch.rows.payload->front()) == body);
    auto flushes = next_batch();
    ASSERT_TRUE(std::holds_alternative<FlushRequests>(flushes));
    EXPECT_EQ(std::get<FlushRequests>(flushes).senders.size(), 1u);
  }
  EXPECT_EQ(inflight->load(), 0u);
}

// While the oldest built batch waits for room on the batch queue, two row batches are being
// built and the batch taken after them is still counted against the append budget: the channel
// holds no more batches beyond that budget than the queue and the builds allow.
TEST_F(DataProcessorRowBatchesTest, BytesTakenStayCountedWhileTheBatchQueueIsFull) {
  ASSERT_TRUE(core->output_data.try_send(ProcessedBatch(FlushRequests{})));  // queue now full
  for (int i = 0; i < 6; ++i) append_filled(static_cast<char>('a' + i), 600'000);
  // The appends woke the idle loop, which sleeps until the period's end before taking them.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the first batch waits for room
  EXPECT_EQ(inflight->load(), 1'200'000u);
  EXPECT_EQ(metrics.counter("output_buffer_full_count"), 1u);
  ASSERT_TRUE(output_rx->try_recv());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::holds_alternative<InlineBatch>(next_batch()));
  EXPECT_EQ(inflight->load(), 0u);
}

// The loop with files of 1 MiB: once 1 KiB is queued, what the loop takes is a file, compressed
// as it is taken.
class DataProcessorFileBatchesTest : public DataProcessorLoopTest {
 protected:
  DataProcessorFileBatchesTest() {
    core->config.target_buffer_file_size_mb = 1;
    core->config.max_buffered_kb_for_rowset_mode = 1;
    core->mode_selector = std::make_shared<ModeSelector>("id", core->config, clock);
  }
  std::string uploaded(ProcessedBatch batch, std::uint64_t rows) {
    EXPECT_TRUE(std::holds_alternative<FileBatch>(batch));
    if (!std::holds_alternative<FileBatch>(batch)) return "";
    auto fragment = block_on(runtime->handle(),
                             wait_for_upload(std::move(std::get<FileBatch>(batch).upload)));
    EXPECT_TRUE(fragment);
    if (!fragment) return "";
    EXPECT_EQ(fragment->fragment_row_count, rows);
    EXPECT_EQ(fragment->fragment_length_uncompressed_bytes, fragment->fragment_row_count * 20'001);
    for (const auto& [name, bytes] : sink->files()) {
      if ("stage/" + name + ".ndjson" == fragment->file_path) return bytes;
    }
    ADD_FAILURE() << "no file " << fragment->file_path;
    return "";
  }
};

// Files are cut as row batches are (at the append that reaches the target), each one frame of
// exactly its rows, uploaded in order, with the flush request taken among them in its place;
// the bytes taken leave the append budget.
TEST_F(DataProcessorFileBatchesTest, FilesAreCompressedAsTakenAndCutAtTheirTarget) {
  constexpr int kFirst = 53;  // the first 53 appends of 20,000 bytes reach 1 MiB
  std::string first;
  std::string second;
  auto [early_tx, early_rx] = oneshot<std::monostate>();
  for (int i = 0; i < 62; ++i) {
    (i < kFirst ? first : second) +=
        append_filled(static_cast<char>('a' + i % 26), 20'000, i % 3 == 0);
    if (i == 30) ASSERT_TRUE(input_tx->try_send(AppendMessage(std::move(early_tx))));
  }
  ASSERT_TRUE(control_tx->kick(clock->now()));
  EXPECT_TRUE(uploaded(next_batch(), kFirst) == first);
  EXPECT_TRUE(std::holds_alternative<FlushRequests>(next_batch()));
  EXPECT_TRUE(uploaded(next_batch(), 62 - kFirst) == second);
  EXPECT_EQ(inflight->load(), 0u);
}

// Bytes counted against the budget but not yet queued make the loop take a file, yet the batch
// it takes is small enough for rows: it goes out as rows, compressed or not as configured.
class DataProcessorFileTakenAsRowsTest : public DataProcessorFileBatchesTest,
                                         public ::testing::WithParamInterface<bool> {
 protected:
  DataProcessorFileTakenAsRowsTest() { core->config.enable_rowset_compression = GetParam(); }
};

TEST_P(DataProcessorFileTakenAsRowsTest, IsSentAsRows) {
  inflight->fetch_add(4096);  // an append counted, its message not yet queued
  const std::string body = append_filled('a', 100, true) + append_filled('b', 200, false);
  ASSERT_TRUE(control_tx->kick(clock->now()));
  auto batch = next_batch();
  ASSERT_TRUE(std::holds_alternative<InlineBatch>(batch));
  auto& rows = std::get<InlineBatch>(batch);
  EXPECT_EQ(rows.rows.compressed, GetParam());
  EXPECT_EQ(rows.rows.uncompressed_length, body.size());
  EXPECT_EQ(GetParam() ? zstd_decompress(rows.rows.payload->front()) : joined(*rows.rows.payload),
            body);
  EXPECT_EQ(inflight->load(), 4096u);
}

INSTANTIATE_TEST_SUITE_P(Compression, DataProcessorFileTakenAsRowsTest, ::testing::Bool());

// A row batch that passes the largest row batch (here the size of a full one) goes out as a
// file of the same rows, whether it was gathered into one buffer to compress or as the host's
// buffers and packed segments.
class DataProcessorRowsSentAsAFileTest : public DataProcessorRowBatchesTest,
                                         public ::testing::WithParamInterface<bool> {
 protected:
  DataProcessorRowsSentAsAFileTest() {
    core->config.enable_rowset_compression = GetParam();
    core->config.max_rowset_payload_size_mb = 1;
    core->mode_selector = std::make_shared<ModeSelector>("id", core->config, clock);
  }
};

TEST_P(DataProcessorRowsSentAsAFileTest, IsUploadedWhole) {
  std::string rows;
  for (int i = 0; i < 3; ++i) rows += append_filled(static_cast<char>('a' + i), 400'000, i == 1);
  ASSERT_TRUE(control_tx->kick(clock->now()));
  auto batch = next_batch();
  ASSERT_TRUE(std::holds_alternative<FileBatch>(batch));
  auto fragment = block_on(runtime->handle(),
                           wait_for_upload(std::move(std::get<FileBatch>(batch).upload)));
  ASSERT_TRUE(fragment) << fragment.error().fmt_display();
  EXPECT_EQ(fragment->fragment_row_count, 3u);
  EXPECT_EQ(fragment->fragment_length_uncompressed_bytes, rows.size());
  ASSERT_EQ(sink->files().size(), 1u);
  EXPECT_TRUE(sink->files()[0].second == rows);
  EXPECT_EQ(inflight->load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Compression, DataProcessorRowsSentAsAFileTest, ::testing::Bool());

}  // namespace
}  // namespace nv::testing
