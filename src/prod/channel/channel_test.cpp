#include "prod/channel/channel.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "prod/channel/channel_data_sender.h"
#include "prod/channel/channel_test_util.h"
#include "prod/channel/completion_queue.h"
#include "prod/channel/norvane_informer.h"
#include "testing/outage_front.h"
#include "testing/poll.h"
#include "testing/runtime_idle.h"
#include "util/log/log_capture.h"
#include "util/sync/mutex.h"

namespace nv::testing {
namespace {

using std::chrono::seconds;

std::string code_of(const IngestError& e) {
  if (auto* r = e.get_if<errors::InvalidRequest>()) return std::string(r->error_code);
  return std::string(e.error_code());
}

TEST_F(ChannelTest, AppendChecksInOrder) {
  struct Case {
    std::string name;
    std::function<void(Config&)> configure;
    std::size_t length;
    std::int64_t num_rows;
    bool with_wait = false;
    std::string error;  // code (InvalidRequest: its error_code); empty for success
    std::string message = {};
    std::uint64_t error_count = 1;  // append_bytes_error_count afterwards
  };
  const auto none = [](Config&) {};
  const Case cases[] = {
      {"negative rows", none, 10, -1, false, "negative_num_rows",
       "Negative num_rows received, num_rows=-1 for DB.SCH.PIPE.client.ch"},
      {"zero rows", none, 10, 0, false, "zero_num_rows", "request contains 0 rows"},
      {"one row in two bytes", none, 2, 1, false, "", "", 0},
      {"one row in one byte", none, 1, 1, false, "invalid_request_length",
       "request contains 1 rows, but only has length of 1"},
      {"three rows in eight bytes", none, 8, 3, false, "", "", 0},
      {"three rows in seven bytes", none, 7, 3, false, "invalid_request_length"},
      // 3 × n wraps around to 2 in 64 bits: the check must not.
      {"row count whose triple wraps", none, 1, 6148914691236517206, false,
       "invalid_request_length",
       "request contains 6148914691236517206 rows, but only has length of 1"},
      {"largest row count", none, 1, INT64_MAX, false, "invalid_request_length"},
      {"request at the size limit", [](Config& c) { c.max_append_request_size_mb = 1; }, 1048576,
       1, false, "request_size_too_large",
       "A single append request cannot be larger than 1 MB. This request is 1048576 bytes."},
      {"request below the size limit", [](Config& c) { c.max_append_request_size_mb = 1; },
       1048575, 1, false, "", "", 0},
      {"byte budget at 100", [](Config& c) { c.max_append_bytes_to_buffer = 100; }, 100, 1, false,
       "ReceiverSaturated",
       "Inflight-data buffers for channel DB.SCH.PIPE.client.ch are running full and more "
       "append requests cannot be accepted at this point"},
      {"byte budget at 99", [](Config& c) { c.max_append_bytes_to_buffer = 100; }, 99, 1, false,
       "", "", 0},
      {"with_wait on a regular channel", none, 10, 1, true,
       "FutureApiNotSupportedForNonElasticChannel",
       "The future-based append API (with_wait=true) is only supported on elastic channels. "
       "channel_identifier=DB.SCH.PIPE.client.ch",
       0},
  };
  const Config base = config;
  for (const auto& c : cases) {
    config = base;
    c.configure(config);
    auto ch = open("ch");
    ASSERT_TRUE(ch);
    auto r = ch->append_rows(Chunk(c.length, 'x'), c.num_rows, std::nullopt, std::nullopt,
                             c.with_wait);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().fmt_display();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(code_of(r.error()), c.error) << c.name;
      if (!c.message.empty()) {
        const auto* invalid = r.error().get_if<errors::InvalidRequest>();
        EXPECT_EQ(invalid ? invalid->message : r.error().fmt_display(), c.message) << c.name;
      }
    }
    EXPECT_EQ(metrics.counter("append_bytes_error_count"), c.error_count) << c.name;
    EXPECT_EQ(metrics.counter("append_bytes_count"), c.error.empty() ? 1u : 0u) << c.name;
    ASSERT_TRUE(run(ch->close({})).has_value()) << c.name;
    metrics.reset();
  }
}

TEST_F(ChannelTest, QueueFullRefusesAndGivesTheBytesBack) {
  config.max_append_requests_to_buffer = 1;
  auto ch = open();
  // The data processor sleeps on the manual clock, so nothing drains the queue.
  ASSERT_TRUE(ch->append_rows(Chunk(40, 'x'), 1, std::nullopt, std::nullopt, false));
  auto full = ch->append_rows(Chunk(50, 'x'), 1, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(full);
  EXPECT_EQ(code_of(full.error()), "ReceiverSaturated");
  EXPECT_EQ(metrics.counter("input_buffer_full_count"), 1u);
  // The next append shows the in-flight total before it: the refused 50 bytes are not counted.
  (void)ch->append_rows(Chunk(60, 'x'), 1, std::nullopt, std::nullopt, false);
  EXPECT_EQ(metrics.gauge("input_buffer_bytes"), 40.0);
  EXPECT_EQ(metrics.counter("append_bytes_error_count"), 2u);
}

// Each queued append's record counts against the byte budget with its rows: a budget of tiny
// rows refuses appends long before the rows alone would fill it.
TEST_F(ChannelTest, QueuedRecordsCountAgainstTheByteBudget) {
  config.max_append_bytes_to_buffer = 10'000;
  auto ch = open();
  // The data processor sleeps on the manual clock, so nothing drains the queue.
  std::uint64_t accepted = 0;
  while (ch->append_rows(Chunk(10, 'x'), 1, std::nullopt, std::nullopt, false)) ++accepted;
  // With n appends queued, the next is refused once n × (10 + record) + 10 reaches the budget.
  const std::uint64_t per_append = 10 + kQueuedAppendCost;
  EXPECT_EQ(accepted, (10'000 - 10 + per_append - 1) / per_append);
  EXPECT_EQ(metrics.gauge("input_buffer_bytes"), static_cast<double>(accepted * 10));
}

TEST_F(ChannelTest, FutureIdsCountFromZeroOnElasticChannels) {
  auto ch = open("el", true);
  EXPECT_EQ(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true).value(), 0u);
  EXPECT_EQ(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, false).value(),
            std::nullopt);
  EXPECT_EQ(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true).value(), 1u);
}

TEST_F(ChannelTest, ClosedAndInvalidChannelsRefuseAppends) {
  auto closed = open("a");
  ASSERT_TRUE(run(closed->close({})));
  auto r = closed->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, false);
  EXPECT_EQ(code_of(r.error()), "ClosedChannelError");
  EXPECT_EQ(metrics.counter("append_bytes_error_count"), 0u);  // refused before any metric

  auto invalid = open("b");
  ASSERT_TRUE(invalid->invalidate_channel(IngestError::fatal("host gave up"),
                                          CallbackSite::kCallingHostThread));
  r = invalid->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "InvalidChannelError");
  EXPECT_EQ(metrics.counter("append_bytes_error_count"), 1u);
}

// A child forked after the runtime started has none of its workers: an append queued there would
// never be sent, so it is refused at once, as is a flush kick.
TEST_F(ChannelTest, ForkedChildRefusesAppendsAndFlushKicks) {
  auto ch = open("forked");
  ASSERT_TRUE(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, false));
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::alarm(20);  // a hang shows as a signal to the parent
    auto appended = ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, false);
    auto kicked = ch->initiate_flush();
    const auto forked = [](const auto& r) {
      return !r && r.error().fmt_display().find("forked") != std::string::npos;
    };
    ::_exit(forked(appended) && forked(kicked) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's channel goes on.
  EXPECT_TRUE(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, false));
  EXPECT_TRUE(ch->initiate_flush());
}

TEST_F(ChannelTest, KickOnlyWhenTheInFlightTotalCrossesTheTarget) {
  Config c = config;
  c.target_buffer_file_size_mb = 1;
  auto [data_tx, data_rx] = bounded_channel<AppendMessage>(16).value();
  auto [control_tx, control_rx] = control_channel(clock->now());
  auto [error_tx2, error_rx2] = bounded_channel<IngestError>(4).value();
  ChannelDataSender sender("id", c, data_tx, std::make_shared<std::atomic<std::uint64_t>>(0),
                           std::move(control_tx), error_tx2, Gauge(), MetricFactory(), clock);
  const auto start = control_rx.latest();
  struct Step {
    std::size_t length;
    bool kicks;
  };
  const Step steps[] = {{600'000, false}, {600'000, true}, {600'000, false}};
  for (const auto& s : steps) {
    clock->advance(seconds(1));
    const auto before = control_rx.latest();
    ASSERT_TRUE(sender.send(Chunk(s.length, 'x'), 1, std::nullopt, std::nullopt, {}, false));
    EXPECT_EQ(control_rx.latest() != before, s.kicks);
  }
  EXPECT_GT(control_rx.latest(), start);
}

// Where the configuration builds row batches of their full size, queued bytes that make a full
// row batch kick the data processor as well, except in a forced file-mode window; with the
// defaults (files from 1 MiB queued) only the file target kicks.
TEST_F(ChannelTest, AFullRowBatchKicksWhereRowBatchesCanBeFull) {
  struct Case {
    std::uint32_t rowset_kb;   // max_buffered_kb_for_rowset_mode
    std::uint8_t max_rows_mb;  // max_rowset_payload_size_mb
    bool forced;
    bool kicks_at_4_mib;
  };
  const Case cases[] = {
      {1024, 4, false, false},      // defaults
      {1u << 20, 4, false, false},  // a full batch of 4 MiB and its rows is a file
      {1024, 8, false, false},      // 4 MiB queued is file mode
      {1u << 20, 8, false, true},
      {1u << 20, 8, true, false},
  };
  for (const auto& c : cases) {
    Config conf = config;
    conf.max_buffered_kb_for_rowset_mode = c.rowset_kb;
    conf.max_rowset_payload_size_mb = c.max_rows_mb;
    auto modes = std::make_shared<ModeSelector>("id", conf, clock);
    if (c.forced) ASSERT_TRUE(modes->force_file_mode());
    auto [data_tx, data_rx] = bounded_channel<AppendMessage>(16).value();
    auto [control_tx, control_rx] = control_channel(clock->now());
    auto [error_tx2, error_rx2] = bounded_channel<IngestError>(4).value();
    ChannelDataSender sender("id", conf, data_tx, std::make_shared<std::atomic<std::uint64_t>>(0),
                             std::move(control_tx), error_tx2, Gauge(), MetricFactory(), clock,
                             modes);
    const std::size_t lengths[] = {3'000'000, 3'000'000, 3'000'000};  // crosses 4 MiB once
    for (std::size_t i = 0; i < 3; ++i) {
      clock->advance(seconds(1));
      const auto before = control_rx.latest();
      ASSERT_TRUE(sender.send(Chunk(lengths[i], 'x'), 1, std::nullopt, std::nullopt, {}, false));
      EXPECT_EQ(control_rx.latest() != before, c.kicks_at_4_mib && i == 1)
          << c.rowset_kb << " " << int{c.max_rows_mb} << " " << c.forced << " " << i;
    }
  }
}

// Small appends are copied into shared blocks (the host's buffer is freed at once, a lender's let
// go at once). Large ones are queued as the host's own buffer: moved in, or read from the lent
// bytes while the request holds their owner, or copied when nothing owns them. Either way the
// queued bytes are the appended ones.
TEST_F(ChannelTest, SmallAppendsArePackedIntoBlocksAndLargeOnesTakenAsTheyAre) {
  auto [data_tx, data_rx] = bounded_channel<AppendMessage>(64).value();
  auto [control_tx, control_rx] = control_channel(clock->now());
  auto [error_tx2, error_rx2] = bounded_channel<IngestError>(4).value();
  ChannelDataSender sender("id", config, data_tx, std::make_shared<std::atomic<std::uint64_t>>(0),
                           std::move(control_tx), error_tx2, Gauge(), MetricFactory(), clock);
  enum class Given { kMoved, kLent, kUnowned };
  enum class Queued { kPacked, kHostBuffer, kCopy };
  struct Step {
    std::size_t length;
    Given given;
    Queued queued;
    bool new_block = false;  // packed at the start of a block other than the previous one's
  };
  std::vector<Step> steps = {{600, Given::kMoved, Queued::kPacked, true},
                             {16'384, Given::kLent, Queued::kPacked},
                             {16'385, Given::kMoved, Queued::kHostBuffer},
                             {20'000, Given::kLent, Queued::kHostBuffer},
                             {20'000, Given::kUnowned, Queued::kCopy},
                             {100, Given::kUnowned, Queued::kPacked}};
  // 17,084 + 15 × 16 KiB do not fit in a block of 256 KiB: the 15th starts the next block.
  for (int i = 1; i <= 15; ++i) steps.push_back({16'384, Given::kMoved, Queued::kPacked, i == 15});
  const std::uint8_t* previous_block = nullptr;
  std::vector<AppendMessage> queued;  // kept, so that no block is freed and its address reused
  std::vector<std::shared_ptr<Chunk>> lenders;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    Chunk rows(s.length, static_cast<std::uint8_t>('a' + i % 26));
    const auto* host_buffer = rows.data();
    AppendedRows given = std::move(rows);
    if (s.given != Given::kMoved) {
      auto lender = std::make_shared<Chunk>(std::move(std::get<Chunk>(given)));
      given = LentBytes{*lender, s.given == Given::kLent ? lender : nullptr};
      lenders.push_back(std::move(lender));
    }
    ASSERT_TRUE(sender.send(std::move(given), 1, std::nullopt, std::nullopt, {}, false));
    auto message = data_rx.try_recv();
    ASSERT_TRUE(message);
    queued.push_back(std::move(*message));
    const auto& r = std::get<AppendRequest>(queued.back());
    EXPECT_EQ(r.payload_bytes, s.length);
    ASSERT_EQ(r.row_bytes().size(), s.length) << i;
    EXPECT_TRUE(std::all_of(r.row_bytes().begin(), r.row_bytes().end(),
                            [&](std::uint8_t b) { return b == 'a' + i % 26; }))
        << i;
    if (s.given == Given::kLent) {
      // The request holds the lender exactly when it reads the lender's bytes.
      EXPECT_EQ(lenders.back().use_count(), s.queued == Queued::kHostBuffer ? 2 : 1) << i;
    }
    EXPECT_EQ(r.row_bytes().data() == host_buffer, s.queued == Queued::kHostBuffer) << i;
    EXPECT_EQ(r.packed.block != nullptr && r.packed.block.get() != host_buffer,
              s.queued == Queued::kPacked)
        << i;
    if (s.queued != Queued::kPacked) continue;
    EXPECT_TRUE(r.rows.empty()) << i;
    EXPECT_EQ(r.packed.block.get() != previous_block, s.new_block) << i;
    if (s.new_block) EXPECT_EQ(r.packed.offset, 0u) << i;
    previous_block = r.packed.block.get();
  }
  // Taken by the data processor, the requests let go of what they hold.
  queued.clear();
  for (const auto& lender : lenders) EXPECT_EQ(lender.use_count(), 1);
}

TEST_F(ChannelTest, InvalidatingTwiceCallsTheHostOnce) {
  auto ch = open();
  ASSERT_TRUE(
      ch->invalidate_channel(IngestError::fatal("first"), CallbackSite::kCallingHostThread));
  ASSERT_TRUE(
      ch->invalidate_channel(IngestError::fatal("second"), CallbackSite::kCallingHostThread));
  ASSERT_EQ(callback->invalidations().size(), 1u);
  EXPECT_EQ(callback->invalidations()[0].get_if<errors::Fatal>()->message, "first");
  EXPECT_EQ(metrics.counter("channel_invalidate_count"), 2u);
  auto inner = ch->get_channel_inner().value();
  auto err = inner->check_valid().error();
  ASSERT_TRUE(err.is<errors::InvalidChannelError>());
  EXPECT_NE(err.fmt_display().find("first"), std::string::npos);
  // Flush kicks on an invalid channel fail and count.
  EXPECT_FALSE(ch->initiate_flush());
  EXPECT_EQ(metrics.counter("initiate_flush_error_count"), 1u);
}

// The first invalidation is held inside its error event; a second one, which finds the channel
// already marked, returns meanwhile. From then on no append may be accepted.
TEST_F(ChannelTest, NoAppendIsAcceptedOnceAnInvalidationHasReturned) {
  Mutex mu;
  std::condition_variable cv;
  bool in_event = false;
  bool release_event = false;
  auto p = parts();
  p.report_error_event = [&](const IngestError&, std::optional<std::string>) {
    UniqueLock lock(mu);
    in_event = true;
    cv.notify_all();
    cv.wait(lock.native(), [&] { return release_event; });
  };
  auto ch =
      Channel::create({"DB", "SCH", "PIPE", "client", "held"}, "ct", p, callback, false).value();
  std::thread first([&] {
    (void)ch->invalidate_channel(IngestError::fatal("first"), CallbackSite::kCallingHostThread);
  });
  {
    UniqueLock lock(mu);
    cv.wait(lock.native(), [&] { return in_event; });
  }
  ASSERT_TRUE(
      ch->invalidate_channel(IngestError::fatal("second"), CallbackSite::kCallingHostThread));
  auto appended = ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, false);
  EXPECT_FALSE(appended);
  if (!appended) {
    EXPECT_TRUE(appended.error().is<errors::InvalidChannelError>());
    EXPECT_NE(appended.error().fmt_display().find("first"), std::string::npos);
  }
  {
    MutexLock lock(mu);
    release_event = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(callback->invalidations().size(), 1u);
}

TEST_F(ChannelTest, FailingHostInvalidationIsCountedAndTheChannelStaysInvalid) {
  callback->fail_invalidate();
  auto ch = open();
  EXPECT_FALSE(ch->invalidate_channel(IngestError::fatal("x"), CallbackSite::kCallingHostThread));
  EXPECT_EQ(metrics.counter("channel_invalidate_error_count"), 1u);
  EXPECT_FALSE(ch->get_channel_inner().value()->is_valid());
}

TEST_F(ChannelTest, FlushWaitOnAnIdleChannelSucceeds) {
  LogCapture logs(LogLevel::Info);
  auto ch = open();
  ASSERT_TRUE(ch->append_rows(rows(R"({"a":1})"), 1, "o1", "o1", false));
  EXPECT_TRUE(run(ch->wait_for_flush(std::nullopt)));
  EXPECT_EQ(metrics.counter("wait_for_flush_count"), 1u);
  EXPECT_TRUE(logs.contains("Flush completed successfully for channel DB.SCH.PIPE.client.ch"));
  ASSERT_EQ(server->request_count(), 1u);  // the row batch went out before the flush fired
}

TEST_F(ChannelTest, FlushWaitTimesOutOnTheInjectedClock) {
  auto ch = open();
  // A zero timeout fails the first pass, after the flush request was queued.
  auto r = run(ch->wait_for_flush(std::chrono::nanoseconds(0)));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<errors::ChannelWaitForFlushTimeout>());
  EXPECT_EQ(r.error().fmt_display(),
            "Wait for flush failed with timeout=0 seconds. Channel = DB.SCH.PIPE.client.ch");

  // A service that does not answer holds the batch; the wait ends when the clock passes 10 s.
  server->set_handler([](const RecordedRequest&) {
    ScriptedResponse held;
    held.hold = true;
    held.body = R"({"next_continuation_token":"x"})";
    return held;
  });
  ASSERT_TRUE(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(ch->initiate_flush());
  ASSERT_TRUE(server->wait_for_requests(1));
  const auto start = clock->now();
  auto waiting = runtime->handle().spawn(ch->wait_for_flush(seconds(10)));
  r = step_until_done(waiting);
  EXPECT_GE(clock->now() - start, seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<errors::ChannelWaitForFlushTimeout>(r.error().variant()).timeout_in_seconds,
            10u);
  EXPECT_EQ(metrics.counter("wait_for_flush_error_count"), 2u);
  server->release_held();
}

TEST_F(ChannelTest, FlushWaitIsRefusedOnElasticChannels) {
  auto ch = open("el", true);
  auto r = run(ch->wait_for_flush(std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<errors::WaitForFlushNotSupportedForElasticChannel>());
  EXPECT_EQ(metrics.counter("wait_for_flush_error_count"), 0u);
}

TEST_F(ChannelTest, CloseOrders) {
  struct Case {
    std::string name;
    bool drop;
    int delete_status;
    bool ok;
    bool cached_after;
  };
  const Case cases[] = {
      {"close without drop", false, 200, true, false},
      {"drop succeeding", true, 200, true, false},
      {"drop failing leaves the channel cached", true, 400, false, true},
  };
  for (const auto& c : cases) {
    server->set_handler([status = c.delete_status](const RecordedRequest& r) {
      ScriptedResponse a;
      a.status = r.method == "DELETE" ? status : 200;
      a.body = a.status == 200 ? R"({"last_committed_offset_token":"42"})"
                               : R"({"code":"ERR","message":"no"})";
      return a;
    });
    LogCapture logs(LogLevel::Info);
    auto ch = open(c.name);
    auto r = run(ch->close({.drop = c.drop}));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    {
      MutexLock lock(cache_mu);
      EXPECT_EQ(cache.contains(c.name), c.cached_after) << c.name;
    }
    auto append = ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, false);
    EXPECT_EQ(code_of(append.error()), "ClosedChannelError") << c.name;
    if (c.drop && c.ok) {
      EXPECT_TRUE(logs.contains("successfully dropped with latest committed offset token "
                                "Some(\"42\")"))
          << c.name;
    }
    EXPECT_EQ(ch->get_channel_inner().has_value(), !c.ok) << c.name;
  }
  EXPECT_EQ(metrics.counter("channel_close_count"), 2u);
  EXPECT_EQ(metrics.counter("channel_close_error_count"), 1u);
}

// The host may keep a closed channel's handle for as long as it likes: the close already gives
// back the live state, with the rows still queued and the block small appends are packed into.
TEST_F(ChannelTest, CloseFreesTheBuffersWhileTheHostStillHoldsTheChannel) {
  auto ch = open();
  // The data processor sleeps on the manual clock, so both appends stay queued.
  ASSERT_TRUE(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(ch->append_rows(Chunk(100'000, 'x'), 1, std::nullopt, std::nullopt, false));
  std::weak_ptr<ChannelInner> live = ch->get_channel_inner().value();
  ASSERT_TRUE(run(ch->close({})).has_value());
  // The stopped tasks unwind on the workers after the close returns.
  EXPECT_TRUE(testing::eventually([&] { return live.expired(); }));
  EXPECT_EQ(ch->get_channel_inner().error().kind(), ErrorKind::ClosedChannelError);
}

// A close with flush of an invalid channel skips the flush and closes it with success: the
// invalidation already told the host that its pending requests are lost.
TEST_F(ChannelTest, CloseWithFlushOnAnInvalidChannelClosesIt) {
  auto ch = open();
  ASSERT_TRUE(ch->invalidate_channel(IngestError::fatal("lost the service"),
                                     CallbackSite::kCallingHostThread));
  auto r = run(ch->close({.wait_for_flush = true}));
  ASSERT_TRUE(r) << r.error().fmt_display();
  EXPECT_FALSE(ch->get_channel_inner());
  EXPECT_EQ(metrics.counter("channel_close_count"), 1u);
  EXPECT_EQ(metrics.counter("channel_close_error_count"), 0u);
  MutexLock lock(cache_mu);
  EXPECT_FALSE(cache.contains("ch"));
}

// The service refuses the batch that the close's flush request kicks out: the channel is
// invalidated and its pipeline stops while the close waits. The close goes on as if the channel
// had been invalid when it began: it closes the channel with success, and says at warn that it
// closed it without the flush.
TEST_F(ChannelTest, CloseWhoseFlushMeetsAnInvalidationStillCloses) {
  server->set_handler([](const RecordedRequest&) {
    ScriptedResponse refused;
    refused.status = 400;
    refused.body = R"({"code":"ERR","message":"bad rows"})";
    return refused;
  });
  LogCapture logs;
  auto ch = open();
  ASSERT_TRUE(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, false));
  auto closing = runtime->handle().spawn(ch->close({.wait_for_flush = true}));
  // The flush request kicks the batch out without the clock. Hold the clock until the refusal
  // has invalidated the channel, so that the wait's grace after the stopped pipeline cannot
  // pass first.
  ASSERT_TRUE(testing::eventually([&] { return callback->invalidations().size() == 1; }));
  auto r = step_until_done(closing, std::chrono::milliseconds(100));
  ASSERT_TRUE(r) << r.error().fmt_display();
  EXPECT_FALSE(ch->get_channel_inner());
  EXPECT_TRUE(logs.contains("became invalid while its close waited for the flush"));
  EXPECT_EQ(metrics.counter("channel_close_count"), 1u);
  MutexLock lock(cache_mu);
  EXPECT_FALSE(cache.contains("ch"));
}

// Two closes at once: one does the flush, the drop and the teardown; the other is refused with
// the closed error and repeats none of them.
TEST_F(ChannelTest, ConcurrentClosesDoTheWorkOnce) {
  server->set_handler([](const RecordedRequest& r) {
    ScriptedResponse a;
    if (r.method == "DELETE") {
      a.hold = true;  // the first close waits here until the second has been answered
      a.body = R"({"last_committed_offset_token":"42"})";
    } else {
      a.body = R"({"next_continuation_token":"x"})";
    }
    return a;
  });
  auto ch = open();
  // A row still queued, which the one close that does the work gives up to the host once.
  ASSERT_TRUE(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, false));
  auto first = runtime->handle().spawn(ch->close({.drop = true}));
  ASSERT_TRUE(server->wait_for_requests(1));
  auto racing = runtime->handle().spawn(ch->close({.drop = true}));
  // Ends without a request of its own (a repeated close would send a second DELETE).
  while (!racing.is_finished() && server->request_count() < 2) std::this_thread::yield();
  EXPECT_EQ(server->request_count(), 1u);
  server->release_held();
  auto second = racing.join_blocking();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<errors::ClosedChannelError>()) << second.error().fmt_display();
  // It says that it sent no drop of its own.
  EXPECT_THAT(second.error().fmt_display(),
              ::testing::HasSubstr("The drop asked of it: none was sent, since another close of "
                                   "the channel was under way"));
  auto r = first.join_blocking();
  EXPECT_TRUE(r) << (r ? "" : r.error().fmt_display());
  EXPECT_EQ(server->request_count(), 1u);  // one DELETE
  EXPECT_EQ(metrics.counter("channel_close_count"), 1u);
  EXPECT_EQ(metrics.counter("channel_close_error_count"), 1u);
  EXPECT_TRUE(testing::eventually([&] { return callback->invalidations().size() == 1; }));
  // A close after the channel closed fails at once and counts nothing.
  auto third = run(ch->close({}));
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().is<errors::ClosedChannelError>());
  EXPECT_EQ(metrics.counter("channel_close_error_count"), 1u);
}

// A close that failed leaves the channel closing and cached; a later close finishes the work.
TEST_F(ChannelTest, CloseAfterAFailedCloseFinishesIt) {
  auto ch = open();
  auto r = run(ch->close({.wait_for_flush = true, .timeout = std::chrono::nanoseconds(0)}));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<errors::ChannelWaitForFlushTimeout>());
  EXPECT_EQ(code_of(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, false).error()),
            "ClosedChannelError");
  ASSERT_TRUE(run(ch->close({})));
  EXPECT_FALSE(ch->get_channel_inner());
  MutexLock lock(cache_mu);
  EXPECT_FALSE(cache.contains("ch"));
}

// A close that waits for running closes (the client's) meets the host's close of the channel,
// held at its drop: it ends when that close ends, with success either way. When the host's close
// closed the channel, it does no work of its own; when that close failed or was abandoned, it
// closes the channel itself (without a drop, as it was asked). A channel already closed counts as
// closed; the wait ends at the waiting close's timeout, with the flush wait's error.
TEST_F(ChannelTest, ACloseAfterRunningClosesWaitsForTheRunningOne) {
  enum class End { Answered, Aborted, TimeoutFirst, AlreadyClosed };
  struct Case {
    std::string name;
    End end;
    int delete_status;  // the answer to the host's drop
    bool waiting_ok;
    std::uint64_t closes;        // channel_close_count
    std::uint64_t close_errors;  // channel_close_error_count
  };
  const Case cases[] = {
      {"the running close closes it", End::Answered, 200, true, 1, 0},
      {"the running close fails", End::Answered, 400, true, 1, 1},
      {"the running close is abandoned", End::Aborted, 200, true, 1, 0},
      {"the wait reaches its timeout", End::TimeoutFirst, 200, false, 1, 1},
      {"the channel is already closed", End::AlreadyClosed, 200, true, 1, 0},
  };
  runtime->handle().count_task_steps();
  for (const auto& c : cases) {
    metrics.reset();
    server->set_handler([status = c.delete_status](const RecordedRequest& r) {
      ScriptedResponse a;
      a.hold = r.method == "DELETE";
      a.status = r.method == "DELETE" ? status : 200;
      a.body = a.status == 200 ? R"({"last_committed_offset_token":"42"})"
                               : R"({"code":"ERR","message":"no"})";
      return a;
    });
    const std::size_t before = server->request_count();
    auto ch = open(c.name);
    auto hosts = runtime->handle().spawn(ch->close({.drop = true}));
    ASSERT_TRUE(server->wait_for_requests(before + 1)) << c.name;
    if (c.end == End::AlreadyClosed) {
      server->release_held();
      ASSERT_TRUE(hosts.join_blocking()) << c.name;
    }
    const std::optional<std::chrono::nanoseconds> timeout =
        c.end == End::TimeoutFirst ? std::optional<std::chrono::nanoseconds>(seconds(30))
                                   : std::nullopt;
    auto waiting = runtime->handle().spawn(
        ch->close({.wait_for_flush = true, .timeout = timeout, .after_running_close = true}));
    if (c.end != End::AlreadyClosed) {
      ASSERT_TRUE(wait_runtime_idle(runtime->handle())) << c.name;
      EXPECT_FALSE(waiting.is_finished()) << c.name;
    }
    switch (c.end) {
      case End::Answered:
        server->release_held();
        break;
      case End::Aborted:
        hosts.abort();
        break;
      case End::TimeoutFirst:
        clock->advance(seconds(30));
        break;
      case End::AlreadyClosed:
        break;
    }
    auto r = waiting.join_blocking();
    ASSERT_EQ(r.has_value(), c.waiting_ok) << c.name << ": " << r.error().fmt_display();
    if (c.end == End::TimeoutFirst) {
      // It waited for the host's drop, and says so, not for a flush.
      EXPECT_TRUE(r.error().is<errors::HttpRetryableClientError>()) << r.error().fmt_display();
      EXPECT_THAT(r.error().fmt_display(),
                  ::testing::HasSubstr("the close's time limit of 30s ran out while another "
                                       "close of the channel waited for the service to answer "
                                       "its drop"));
      server->release_held();
      ASSERT_TRUE(hosts.join_blocking()) << c.name;
    }
    EXPECT_FALSE(ch->get_channel_inner()) << c.name;
    {
      MutexLock lock(cache_mu);
      EXPECT_FALSE(cache.contains(c.name)) << c.name;
    }
    EXPECT_EQ(server->request_count(), before + 1) << c.name;  // the host's drop alone
    EXPECT_EQ(metrics.counter("channel_close_count"), c.closes) << c.name;
    EXPECT_EQ(metrics.counter("channel_close_error_count"), c.close_errors) << c.name;
  }
}

TEST_F(ChannelTest, CloseRemovesTheCacheEntryOnlyWhenItIsThisChannel) {
  auto old_channel = open("same");
  auto new_channel = open("same");  // the client replaced the entry with a newer channel
  auto r = run(old_channel->close({}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<errors::ChannelNotFound>());
  // The old channel is closed nonetheless: its state is released and a second close is refused
  // as for any closed channel instead of missing the entry again.
  EXPECT_FALSE(old_channel->get_channel_inner());
  auto again = run(old_channel->close({}));
  ASSERT_FALSE(again);
  EXPECT_EQ(code_of(again.error()), "ClosedChannelError");
  ASSERT_TRUE(new_channel->get_channel_inner());
  MutexLock lock(cache_mu);
  EXPECT_EQ(cache.at("same"), new_channel);
}

// An elastic channel's insert is on the wire (the service holds its answer) and a second
// append waits behind it when the channel is invalidated or dropped by its last holder. The
// insert is allowed to finish: its answer decides what the host is told of its rows, and only
// then is the request that was never sent failed.
TEST_F(ChannelTest, AnInsertOnTheWireSettlesItsRowsBeforePendingOnesFail) {
  enum class Stop { Invalidate, Drop };
  struct Case {
    Stop stop;
    int status;                       // the held answer's status; 0: no answer in time
    std::optional<std::string> code;  // what the first row is completed with
    std::string invalidation;         // the error the waiting row fails with
  };
  const Case kCases[] = {
      {Stop::Invalidate, 200, std::nullopt, "Fatal"},
      {Stop::Invalidate, 503, "NvApiInternalServerError", "Fatal"},
      {Stop::Invalidate, 0, "RequestOutcomeUnknown", "Fatal"},
      {Stop::Drop, 200, std::nullopt, "ClosedElasticChannelError"},
  };
  config.data_http_timeout_seconds = seconds(1);
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(n);
    callback = std::make_shared<RecordingCallback>();
    server->set_handler([status = c.status](const RecordedRequest&) {
      ScriptedResponse held;
      held.status = status == 0 ? 200 : status;
      held.hold = true;
      held.body = status == 200 ? R"({"next_continuation_token":""})"
                                : R"({"code":"BUSY","message":"try later"})";
      return held;
    });
    const std::size_t sent_before = server->request_count();
    auto ch = open("el" + std::to_string(n++), true);
    ASSERT_EQ(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true).value(), 0u);
    ASSERT_TRUE(ch->initiate_flush());
    ASSERT_TRUE(server->wait_for_requests(sent_before + 1));
    ASSERT_EQ(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true).value(), 1u);

    switch (c.stop) {
      case Stop::Invalidate:
        ASSERT_TRUE(
            ch->invalidate_channel(IngestError::fatal("host"), CallbackSite::kCallingHostThread));
        EXPECT_FALSE(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true));
        break;
      case Stop::Drop: {
        MutexLock lock(cache_mu);
        cache.clear();
        ch.reset();
        break;
      }
    }
    // Nothing is reported while the insert is on the wire.
    EXPECT_TRUE(callback->invalidations().empty());
    EXPECT_TRUE(callback->completions().empty());
    if (c.status != 0) server->release_held();
    ASSERT_TRUE(testing::eventually([&] { return !callback->invalidations().empty(); }));
    ASSERT_EQ(callback->invalidations().size(), 1u);
    EXPECT_EQ(code_of(callback->invalidations()[0]), c.invalidation);
    const auto done = callback->completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].ranges, (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(done[0].error, c.code);
    EXPECT_FALSE(done[0].after_invalidation);
    // The wound-down insert made no further attempt, and the waiting row was never sent.
    EXPECT_EQ(server->request_count(), sent_before + 1);
    server->release_held();
  }
}

// A close without flush gives the host control back at once while the service holds its answer
// to the insert on the wire (default HTTP time-outs): the insert is abandoned, its rows complete
// as of unknown outcome (never as failed), the row behind it fails with the closed error, and
// nothing of the channel is left running or sends anything more. A close that waits for its
// flush (here of a channel invalidated before) still waits for the answer, which decides.
TEST_F(ChannelTest, ACloseWithoutFlushDoesNotWaitForTheInsertOnTheWire) {
  struct Case {
    std::string_view name;
    bool elastic;
    bool invalidated_first;
    bool wait_for_flush;
    std::optional<std::string> first_row;  // what the row on the wire completes with
    std::string invalidation;              // what the row behind it fails with
  };
  const Case kCases[] = {
      {"elastic", true, false, false, "RequestOutcomeUnknown", "ClosedElasticChannelError"},
      {"plain", false, false, false, std::nullopt, "ClosedChannelError"},
      {"elastic, invalidated first", true, true, false, "RequestOutcomeUnknown", "Fatal"},
      {"elastic, invalidated first, with flush", true, true, true, std::nullopt, "Fatal"},
  };
  runtime->handle().count_task_steps();
  hold_every_answer();
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    callback = std::make_shared<RecordingCallback>();
    LogCapture logs;
    const std::size_t sent_before = server->request_count();
    auto ch = open_with_an_insert_on_the_wire("wire" + std::to_string(n++), c.elastic);
    ASSERT_TRUE(ch);
    const std::size_t tasks_on_the_wire = runtime->handle().metrics().num_alive_tasks;
    ASSERT_TRUE(ch->append_rows(rows("{}"), 1, "1", "1", c.elastic));
    if (c.invalidated_first) {
      ASSERT_TRUE(
          ch->invalidate_channel(IngestError::fatal("host"), CallbackSite::kCallingHostThread));
    }

    const auto began = std::chrono::steady_clock::now();
    auto closing = runtime->handle().spawn(ch->close({.wait_for_flush = c.wait_for_flush}));
    if (c.wait_for_flush) {
      ASSERT_TRUE(wait_runtime_idle(runtime->handle()));
      EXPECT_FALSE(closing.is_finished());
      EXPECT_TRUE(callback->completions().empty());
      server->release_held();
    }
    auto closed = closing.join_blocking();
    const auto took = std::chrono::steady_clock::now() - began;
    if (c.wait_for_flush) {
      // The row behind the insert was never delivered, which the invalidation told the host: the
      // close skips the flush of the invalid channel and succeeds.
      EXPECT_TRUE(closed) << closed.error().fmt_display();
    } else {
      EXPECT_TRUE(closed) << closed.error().fmt_display();
      EXPECT_LT(took, seconds(1));
      EXPECT_TRUE(logs.contains("abandoned before its answer came"));
      // The channel's three tasks are gone, the informer's with its request.
      EXPECT_TRUE(eventually([&] {
        return runtime->handle().metrics().num_alive_tasks + 3 <= tasks_on_the_wire;
      })) << runtime->handle().metrics().num_alive_tasks << " alive, " << tasks_on_the_wire
          << " with the insert on the wire";
    }
    ASSERT_TRUE(testing::eventually([&] { return !callback->invalidations().empty(); }));
    ASSERT_EQ(callback->invalidations().size(), 1u);
    EXPECT_EQ(code_of(callback->invalidations()[0]), c.invalidation);
    const auto done = callback->completions();
    if (c.elastic) {
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].ranges, (std::vector<std::int64_t>{0, 0}));
      EXPECT_EQ(done[0].error, c.first_row);
      EXPECT_FALSE(done[0].after_invalidation);
    } else {
      EXPECT_TRUE(done.empty());
    }
    // A late answer changes nothing, and the row behind the insert was never sent.
    server->release_held();
    ASSERT_TRUE(wait_runtime_idle(runtime->handle()));
    EXPECT_EQ(callback->completions().size(), done.size());
    EXPECT_EQ(callback->invalidations().size(), 1u);
    EXPECT_EQ(server->request_count(), sent_before + 1);
  }
}

// The service holds its answer to the insert on the wire (default time-outs) when the host
// invalidates the channel: the host hears invalidate_all_pending_futures once the informer's
// grace has passed on the channel's clock, not when the answer comes. The insert's rows are then
// of unknown outcome, the row behind it fails with the invalidation and is never sent, and a
// close that waited for the flush behind that insert returns with success.
TEST_F(ChannelTest, AnInvalidationWaitsForAHeldAnswerOnlyForTheGrace) {
  struct Case {
    std::string_view name;
    bool elastic;
    bool closing;  // a close with flush waits behind the insert when the invalidation comes
  };
  const Case kCases[] = {
      {"elastic", true, false},
      {"elastic, closing", true, true},
      {"plain, closing", false, true},
  };
  runtime->handle().count_task_steps();
  hold_every_answer();
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    callback = std::make_shared<RecordingCallback>();
    const std::size_t sent_before = server->request_count();
    auto ch = open_with_an_insert_on_the_wire("held" + std::to_string(n++), c.elastic);
    ASSERT_TRUE(ch);
    ASSERT_TRUE(ch->append_rows(rows("{}"), 1, "1", "1", c.elastic));
    std::optional<TaskHandle<Result<void>>> closing;
    if (c.closing) closing = runtime->handle().spawn(ch->close({.wait_for_flush = true}));
    ASSERT_TRUE(
        ch->invalidate_channel(IngestError::fatal("host"), CallbackSite::kCallingHostThread));
    ASSERT_TRUE(wait_runtime_idle(runtime->handle()));
    // Within the grace the answer may still come and settle the rows: nothing is told yet.
    clock->advance(norvane_informer::kAnswerGrace - std::chrono::milliseconds(1));
    ASSERT_TRUE(wait_runtime_idle(runtime->handle()));
    EXPECT_TRUE(callback->invalidations().empty());
    EXPECT_TRUE(callback->completions().empty());
    if (closing) EXPECT_FALSE(closing->is_finished());

    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(testing::eventually([&] { return !callback->invalidations().empty(); }));
    ASSERT_EQ(callback->invalidations().size(), 1u);
    EXPECT_EQ(code_of(callback->invalidations()[0]), "Fatal");
    const auto done = callback->completions();
    if (c.elastic) {
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].ranges, (std::vector<std::int64_t>{0, 0}));
      EXPECT_EQ(done[0].error, "RequestOutcomeUnknown");
      EXPECT_FALSE(done[0].after_invalidation);
    } else {
      EXPECT_TRUE(done.empty());
    }
    if (closing) {
      auto closed = closing->join_blocking();
      EXPECT_TRUE(closed) << closed.error().fmt_display();
      EXPECT_FALSE(ch->get_channel_inner());
    }
    // A late answer changes nothing, and the row behind the insert was never sent.
    server->release_held();
    ASSERT_TRUE(wait_runtime_idle(runtime->handle()));
    EXPECT_EQ(callback->completions().size(), done.size());
    EXPECT_EQ(callback->invalidations().size(), 1u);
    EXPECT_EQ(server->request_count(), sent_before + 1);
    if (!closing) EXPECT_TRUE(run(ch->close({})));
  }
}

// A close without flush abandons an insert that its call is still retrying, and tells the host
// what the insert's attempts reached: rows none of whose attempts reached the service (every
// connection refused) or whose attempt the service refused (a 503, the resend not yet due) failed
// with that attempt's error; rows whose attempt is on the wire, or was answered 500, 502 or 504
// (which a gateway or the service gives also after the rows were committed), are of unknown
// outcome, which the elastic channel's text tells the host to replay and deduplicate downstream
// (it has no committed offset token to read), and the warning says which it was. The server
// counts what reached it.
TEST_F(ChannelTest, AnAbandonedInsertIsReportedByWhatItsAttemptsReached) {
  struct Case {
    std::string_view name;
    bool refusing;  // the data client's port refuses connections
    int status;     // the service's answer; 0: held
    std::string first_row;
    std::size_t at_server;  // inserts that reached the server
    std::string_view warning;  // of an insert of unknown outcome
  };
  constexpr std::string_view kHeld = "abandoned before its answer came";
  constexpr std::string_view kLeftOpen =
      "abandoned after an attempt whose answer, lost or a 500, 502 or 504, left open whether the "
      "service carried it out";
  const Case kCases[] = {
      {"connections refused", true, 0, "HttpRetryableClientError", 0, ""},
      {"503, resend not yet due", false, 503, "NvApiInternalServerError", 1, ""},
      {"500, resend not yet due", false, 500, "RequestOutcomeUnknown", 1, kLeftOpen},
      {"502, resend not yet due", false, 502, "RequestOutcomeUnknown", 1, kLeftOpen},
      {"504, resend not yet due", false, 504, "RequestOutcomeUnknown", 1, kLeftOpen},
      {"answer held", false, 0, "RequestOutcomeUnknown", 1, kHeld},
  };
  runtime->handle().count_task_steps();
  const int listening = config.port;
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    callback = std::make_shared<RecordingCallback>();
    server->set_handler([status = c.status](const RecordedRequest&) {
      ScriptedResponse a;
      a.status = status == 0 ? 200 : status;
      a.hold = status == 0;
      a.body = status == 0 ? R"({"next_continuation_token":""})"
                           : R"({"code":"BUSY","message":"try later"})";
      return a;
    });
    LogCapture logs;
    const std::size_t sent_before = server->request_count();
    config.port = c.refusing ? closed_loopback_port() : listening;
    auto ch = open("abandoned" + std::to_string(n++), true);
    config.port = listening;
    ASSERT_EQ(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true).value(), 0u);
    ASSERT_TRUE(ch->initiate_flush());
    if (c.status == 0 && !c.refusing) {
      ASSERT_TRUE(server->wait_for_requests(sent_before + 1));
    } else {
      // The call sleeps its back-off on the manual clock, which the test does not move, or,
      // refused, waits at the reconnect gate for a probe that the clock does not bring either.
      ASSERT_TRUE(testing::eventually(
          [&] { return logs.contains(c.refusing ? "Retrying when" : "Retrying after"); }));
    }
    auto closed = run(ch->close({}));
    ASSERT_TRUE(closed) << closed.error().fmt_display();
    ASSERT_TRUE(testing::eventually([&] { return !callback->invalidations().empty(); }));
    const auto done = callback->completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].ranges, (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(done[0].error, c.first_row);
    EXPECT_FALSE(done[0].after_invalidation);
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.contains(c.warning));
      EXPECT_FALSE(logs.contains(c.warning == kHeld ? kLeftOpen : kHeld));
      EXPECT_THAT(done[0].message, ::testing::HasSubstr("replay them and remove duplicates "
                                                        "downstream"));
      EXPECT_THAT(done[0].message, ::testing::Not(::testing::HasSubstr("offset token before")));
    }
    EXPECT_EQ(code_of(callback->invalidations()[0]), "ClosedElasticChannelError");
    server->release_held();
    ASSERT_TRUE(wait_runtime_idle(runtime->handle()));
    EXPECT_EQ(server->request_count() - sent_before, c.at_server);
  }
}

// Sends two elastic inserts on `ch`: the first is answered and leaves its connection kept alive,
// the second (its row says "held", which the test's server holds the answer of) goes out on it.
void send_answered_then_held(Channel& ch, const RecordingCallback& callback,
                             HttpTestServer& server) {
  auto row = [](std::string_view text) { return Chunk(text.begin(), text.end()); };
  ASSERT_EQ(ch.append_rows(row(R"({"a":"first"})"), 1, std::nullopt, std::nullopt, true).value(),
            0u);
  ASSERT_TRUE(ch.initiate_flush());
  ASSERT_TRUE(testing::eventually([&] { return callback.completions().size() == 1; }));
  ASSERT_EQ(ch.append_rows(row(R"({"a":"held"})"), 1, std::nullopt, std::nullopt, true).value(),
            1u);
  ASSERT_TRUE(ch.initiate_flush());
  ASSERT_TRUE(server.wait_for_requests(2));
  ASSERT_EQ(server.requests()[0].remote_port, server.requests()[1].remote_port)
      << "the held insert did not go out on the kept-alive connection";
}

// The host heard the first insert of send_answered_then_held succeed and the held one end of
// unknown outcome, before its invalidation.
void expect_held_insert_of_unknown_outcome(const RecordingCallback& callback) {
  ASSERT_TRUE(testing::eventually([&] { return !callback.invalidations().empty(); }));
  const auto done = callback.completions();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].error, std::nullopt);
  EXPECT_EQ(done[1].ranges, (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(done[1].error, "RequestOutcomeUnknown");
  EXPECT_FALSE(done[1].after_invalidation);
}

// An insert that the service read on a kept-alive connection which then closed without an answer
// (the service died holding it, a proxy cut it), while the address took no new connections:
// libcurl's resend of it was refused, or over HTTPS its handshake reset. The service may have
// committed the rows, so however the insert then ends (a close without flush, an invalidation,
// the retry budget running out while the address stays down) its rows are of unknown outcome,
// never a plain failure that a host would replay.
TEST_F(ChannelTest, AnInsertWhoseAnswerWasLostIsNeverAPlainFailure) {
  enum class End { kCloseWithoutFlush, kInvalidation, kRetryBudget };
  struct Case {
    std::string_view name;
    bool https;
    End end;
  };
  const Case kCases[] = {
      {"refused, closed without flush", false, End::kCloseWithoutFlush},
      {"refused, invalidated", false, End::kInvalidation},
      {"refused, retry budget spent", false, End::kRetryBudget},
      {"handshakes reset, closed without flush", true, End::kCloseWithoutFlush},
      {"handshakes reset, invalidated", true, End::kInvalidation},
      {"handshakes reset, retry budget spent", true, End::kRetryBudget},
  };
  config.data_retry_total_backoff_seconds = seconds(10);
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server = c.https ? https_server() : HttpTestServer::start_http();
    server->set_handler([](const RecordedRequest& r) {
      ScriptedResponse a;
      a.body = R"({"next_continuation_token":""})";
      a.hold = r.body.find("held") != std::string::npos;
      return a;
    });
    OutageFront front(server->port());
    config.scheme = c.https ? "https" : "http";
    config.port = front.port();
    start_http_client();  // no connection or gate of an earlier case
    callback = std::make_shared<RecordingCallback>();
    LogCapture logs;
    auto ch = open("lost" + std::to_string(n++), true);
    ASSERT_NO_FATAL_FAILURE(send_answered_then_held(*ch, *callback, *server));
    front.set_mode(c.https ? OutageFront::Mode::Reset : OutageFront::Mode::Refuse);
    // The resend met the outage: the call now waits for the address to take connections.
    ASSERT_TRUE(testing::eventually([&] { return logs.contains("Retrying when"); }));
    switch (c.end) {
      case End::kCloseWithoutFlush:
        ASSERT_TRUE(run(ch->close({})));
        break;
      case End::kInvalidation:
        ASSERT_TRUE(ch->invalidate_channel(IngestError::fatal("host"),
                                           CallbackSite::kCallingHostThread));
        clock->advance(norvane_informer::kAnswerGrace);
        break;
      case End::kRetryBudget:
        break;
    }
    while (callback->completions().size() < 2) {
      if (clock->wait_for_sleepers(1, std::chrono::milliseconds(5))) clock->advance(seconds(1));
    }
    ASSERT_NO_FATAL_FAILURE(expect_held_insert_of_unknown_outcome(*callback));
    if (c.end == End::kRetryBudget) {
      EXPECT_EQ(code_of(callback->invalidations()[0]), "Fatal");
      EXPECT_THAT(callback->invalidations()[0].fmt_display(),
                  ::testing::HasSubstr("RequestOutcomeUnknown"));
    }
    EXPECT_EQ(server->request_count(), 2u);  // no attempt got through the outage
    server->release_held();
    if (c.end != End::kCloseWithoutFlush) (void)run(ch->close({}));
  }
}

// An insert none of whose attempts started to go out fails with why, as a plain failure a host
// may replay: here its connect never completed (the address drops every connection attempt)
// when the host closed the channel without flush.
TEST_F(ChannelTest, AnInsertStoppedWhileConnectingFailsNamingTheConnect) {
  runtime->handle().count_task_steps();
  UnansweredListener unanswered;
  ASSERT_NE(unanswered.port(), 0);
  config.port = unanswered.port();
  auto ch = open("connecting", true);
  ASSERT_EQ(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true).value(), 0u);
  ASSERT_TRUE(ch->initiate_flush());
  ASSERT_TRUE(wait_runtime_idle(runtime->handle()));
  ASSERT_TRUE(run(ch->close({})));
  ASSERT_TRUE(testing::eventually([&] { return !callback->invalidations().empty(); }));
  const auto done = callback->completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].error, "HttpRetryableClientError");
  EXPECT_THAT(done[0].message,
              ::testing::HasSubstr("the insert was stopped while its attempt was still connecting "
                                   "to http://127.0.0.1:" +
                                   std::to_string(unanswered.port()) +
                                   ": nothing of it was sent"));
  ASSERT_TRUE(wait_runtime_idle(runtime->handle()));
}

// The telemetry error events of a test's channels: code, and the channel named.
struct ErrorEvents {
  Mutex mu;
  std::vector<std::pair<std::string, std::optional<std::string>>> seen NV_GUARDED_BY(mu);
};

// The service has committed an elastic insert whose answer never comes when the host closes the
// channel with drop and without flush, given 5 s, while the drop finds the service refusing
// connections (the insert's connection was cut and its resend refused) or holding its answer
// (default management retries, which would go on for 2 hours). The close returns when the 5 s
// have passed on the channel's clock and fails as a failed drop does: counted, reported as an
// error event, with the drop's last failure in its error. While the drop still waits, the host
// has heard that the insert's rows are of unknown outcome. The channel stays cached and closed to
// appends, nothing more of it goes out, and a later close (the client's) finishes it.
TEST_F(ChannelTest, ACloseWithATimeoutReturnsByItWhileItsDropIsUnanswered) {
  struct Case {
    std::string_view name;
    bool refusing;        // else the service holds its answer to the drop
    std::size_t waiting;  // sleepers on the clock while the drop waits
    std::string says;     // of what the drop reached
  };
  const Case kCases[] = {
      {"refusing", true, 2, "its last attempt failed: "},
      {"holding its answer", false, 1,
       "its attempt under way had gone out, so the service may have dropped the channel"},
  };
  runtime->handle().count_task_steps();
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    metrics.reset();
    server = HttpTestServer::start_http();
    server->set_handler([](const RecordedRequest& r) {
      ScriptedResponse a;
      a.body = r.method == "DELETE" ? R"({"last_committed_offset_token":null})"
                                    : R"({"next_continuation_token":""})";
      a.hold = r.method == "DELETE" || r.body.find("held") != std::string::npos;
      return a;
    });
    OutageFront front(server->port());
    config.port = front.port();
    start_http_client();  // no connection or gate of an earlier case
    callback = std::make_shared<RecordingCallback>();
    auto events = std::make_shared<ErrorEvents>();
    report_error_event = [events](const IngestError& e, std::optional<std::string> channel) {
      MutexLock lock(events->mu);
      events->seen.emplace_back(std::string(e.error_code()), std::move(channel));
    };
    LogCapture logs;
    const std::string name = "dropping" + std::to_string(n++);
    auto ch = open(name, true);
    ASSERT_NO_FATAL_FAILURE(send_answered_then_held(*ch, *callback, *server));
    if (c.refusing) {
      front.set_mode(OutageFront::Mode::Refuse);
      // The resend met the outage: the insert now waits for the address to take connections.
      ASSERT_TRUE(testing::eventually([&] { return logs.contains("Retrying when"); }));
    }

    const auto began = clock->now();
    auto closing = runtime->handle().spawn(ch->close({.drop = true, .timeout = seconds(5)}));
    // The close has stopped the pipeline (whose timers slept on the clock) and its drop waits:
    // at the gate, or for the answer to its DELETE.
    ASSERT_TRUE(wait_runtime_idle(runtime->handle()));
    if (!c.refusing) ASSERT_TRUE(server->wait_for_requests(3));
    // The host hears what became of the held insert while the drop still waits.
    ASSERT_TRUE(testing::eventually([&] { return callback->completions().size() == 2; }));
    EXPECT_FALSE(closing.is_finished());
    // The clock moves only while the drop waits on it (for its time limit, and at the reconnect
    // gate between refused attempts), never while an attempt of it connects, and each step is
    // taken up by the runtime before the next.
    ASSERT_TRUE(step_while_sleeping([&] { return closing.is_finished(); },
                                    [&] { return c.waiting; }))
        << "the close was still waiting for its drop";
    auto closed = closing.join_blocking();
    EXPECT_EQ(clock->now() - began, seconds(5));
    ASSERT_FALSE(closed);
    EXPECT_EQ(code_of(closed.error()), "HttpRetryableClientError");
    EXPECT_THAT(closed.error().fmt_display(),
                ::testing::AllOf(::testing::HasSubstr("for API drop_channel"),
                                 ::testing::HasSubstr("time limit of 5s ran out"),
                                 ::testing::HasSubstr(c.says)));
    if (c.refusing) {
      EXPECT_THAT(closed.error().fmt_display(), ::testing::HasSubstr("Connection refused"));
    }
    EXPECT_TRUE(logs.contains("Failed to drop channel DB.SCH.PIPE.client." + name));
    EXPECT_EQ(metrics.counter("channel_close_error_count"), 1u);
    EXPECT_EQ(metrics.counter("channel_close_count"), 0u);
    {
      MutexLock lock(events->mu);
      ASSERT_EQ(events->seen.size(), 1u);
      EXPECT_EQ(events->seen[0].first, "HttpRetryableClientError");
      EXPECT_EQ(events->seen[0].second, name);
    }
    // The host heard of every row: the held insert's are of unknown outcome.
    ASSERT_NO_FATAL_FAILURE(expect_held_insert_of_unknown_outcome(*callback));
    // Still the client's, closed to appends.
    ASSERT_TRUE(ch->get_channel_inner());
    {
      MutexLock lock(cache_mu);
      EXPECT_TRUE(cache.contains(name));
    }
    EXPECT_EQ(code_of(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true).error()),
              "ClosedElasticChannelError");
    // Nothing more goes out: not the insert, not another attempt of the drop.
    server->release_held();
    ASSERT_TRUE(wait_runtime_idle(runtime->handle()));
    const std::size_t sent = server->request_count();
    EXPECT_EQ(sent, c.refusing ? 2u : 3u);

    // The client's close finishes it, with nothing to flush or send.
    auto later = run(ch->close({.wait_for_flush = true, .after_running_close = true}));
    ASSERT_TRUE(later) << later.error().fmt_display();
    EXPECT_FALSE(ch->get_channel_inner());
    {
      MutexLock lock(cache_mu);
      EXPECT_FALSE(cache.contains(name));
    }
    EXPECT_EQ(metrics.counter("channel_close_count"), 1u);
    EXPECT_EQ(server->request_count(), sent);
    EXPECT_EQ(callback->invalidations().size(), 1u);
    EXPECT_EQ(callback->completions().size(), 2u);
    report_error_event = nullptr;
  }
}

// The service drops the channel on a DELETE that came on a kept-alive connection, which is then
// cut before the answer; from then on the address refuses connections (over HTTPS, resets the
// handshakes), so libcurl's resend of the DELETE cannot connect. The attempt went out, so the
// drop may have been carried out: when the service is back, the drop asks what the name holds
// before it sends again. Gone, or held by a channel another client opened since (created later),
// the close succeeds with no second DELETE, leaving the newer channel as it is. A service that
// never comes back ends a close given 5 s with an error that says the attempt had gone out; the
// host's later close with drop asks first too.
TEST_F(ChannelTest, ADropWhoseAnswerWasLostIsDoneAndNeverDropsANewerChannel) {
  enum class Then { kGone, kNewer, kNeverBack };
  struct Case {
    std::string_view name;
    bool https;
    Then then;
  };
  const Case kCases[] = {
      {"refused, then gone", false, Then::kGone},
      {"refused, then a newer channel", false, Then::kNewer},
      {"refused for good", false, Then::kNeverBack},
      {"handshakes reset, then gone", true, Then::kGone},
      {"handshakes reset, then a newer channel", true, Then::kNewer},
      {"handshakes reset for good", true, Then::kNeverBack},
  };
  runtime->handle().count_task_steps();
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    metrics.reset();
    const std::string name = "lost_drop" + std::to_string(n++);
    server = c.https ? https_server() : HttpTestServer::start_http();
    server->set_handler([then = c.then, name](const RecordedRequest& r) {
      ScriptedResponse a;
      if (r.method == "DELETE") {
        a.body = R"({"last_committed_offset_token":"49"})";
        a.hold = true;
      } else if (r.path.ends_with(":bulk-channel-status")) {
        a.body = then == Then::kNewer
                     ? R"({"channel_statuses":{")" + name +
                           R"(":{"database_name":"DB","schema_name":"SCH","pipe_name":"PIPE",)"
                           R"("channel_name":")" + name +
                           R"(","channel_status_code":"SUCCESS","last_committed_offset_token":)"
                           R"("29","created_on_ms":2,"rows_inserted":30,"rows_parsed":30,)"
                           R"("rows_error_count":0}}})"
                     : R"({"channel_statuses":{}})";
      } else {
        a.body = R"({"next_continuation_token":""})";
      }
      return a;
    });
    OutageFront front(server->port());
    config.scheme = c.https ? "https" : "http";
    config.port = front.port();
    start_http_client();  // no connection or gate of an earlier case
    callback = std::make_shared<RecordingCallback>();
    LogCapture logs;
    auto ch = open(name, true);
    ASSERT_EQ(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true).value(), 0u);
    ASSERT_TRUE(ch->initiate_flush());
    ASSERT_TRUE(testing::eventually([&] { return callback->completions().size() == 1; }));

    std::optional<std::chrono::nanoseconds> timeout;
    if (c.then == Then::kNeverBack) timeout = seconds(5);
    auto closing = runtime->handle().spawn(ch->close({.drop = true, .timeout = timeout}));
    ASSERT_TRUE(server->wait_for_requests(2));
    ASSERT_EQ(server->requests()[1].method, "DELETE");
    ASSERT_EQ(server->requests()[0].remote_port, server->requests()[1].remote_port)
        << "the DELETE did not go out on the kept-alive connection";
    front.set_mode(c.https ? OutageFront::Mode::Reset : OutageFront::Mode::Refuse);
    // The resend met the outage: the drop now waits for the address to take connections.
    ASSERT_TRUE(testing::eventually([&] { return logs.contains("Retrying when"); }));
    const auto down = clock->now();
    ASSERT_TRUE(step_while_sleeping([&] {
      // The service is back 2 s after it went down.
      if (c.then != Then::kNeverBack && clock->now() - down >= seconds(2)) {
        front.set_mode(OutageFront::Mode::Up);
      }
      return closing.is_finished();
    })) << "the close was still waiting for its drop";
    auto closed = closing.join_blocking();
    server->release_held();
    ASSERT_TRUE(wait_runtime_idle(runtime->handle()));
    std::vector<std::string> sent;
    for (const auto& r : server->requests()) sent.push_back(r.method);
    if (c.then == Then::kNeverBack) {
      ASSERT_FALSE(closed);
      EXPECT_EQ(code_of(closed.error()), "HttpRetryableClientError");
      EXPECT_THAT(closed.error().fmt_display(),
                  ::testing::HasSubstr("an earlier attempt of the drop had gone out and its "
                                       "answer, lost or a 500, 502 or 504, left open whether the "
                                       "service carried it out, so the service may have dropped "
                                       "the channel"));
      EXPECT_EQ(sent, (std::vector<std::string>{"POST", "DELETE"}));
      // The host's later close with drop, the service back, first asks what the name holds:
      // nothing, so it sends no DELETE.
      front.set_mode(OutageFront::Mode::Up);
      auto later = runtime->handle().spawn(ch->close({.drop = true}));
      // The address's gate lets the query through at its next probe, on the channel's clock.
      ASSERT_TRUE(step_while_sleeping([&] { return later.is_finished(); }));
      auto again = later.join_blocking();
      ASSERT_TRUE(again) << again.error().fmt_display();
      sent.clear();
      for (const auto& r : server->requests()) sent.push_back(r.method);
      EXPECT_EQ(sent, (std::vector<std::string>{"POST", "DELETE", "POST"}));
      continue;
    }
    ASSERT_TRUE(closed) << closed.error().fmt_display();
    // One DELETE, then the status query: the drop was not sent again.
    EXPECT_EQ(sent, (std::vector<std::string>{"POST", "DELETE", "POST"}));
    EXPECT_TRUE(logs.contains(c.then == Then::kGone
                                  ? "is gone after an attempt that the service may have carried out"
                                  : "now belongs to a channel created at 2 ms, not to the one "
                                    "created at 1 ms that the drop is for"));
    EXPECT_FALSE(logs.contains("\"29\""));  // the newer channel's offset is not taken as its own
    EXPECT_FALSE(ch->get_channel_inner());
    MutexLock lock(cache_mu);
    EXPECT_FALSE(cache.contains(name));
  }
}

// A client's close without flush meets a host's close whose drop waits for the service: its
// DELETE on the wire with the answer held, or its attempts refused at a service that takes no
// connections. The client's close does not wait for the service: it stops the drop at once (the
// attempt on the wire is taken off it, no further one goes out), the host's close fails with the
// closed error, its warning saying whether the drop may have reached the service, and the
// client's close closes the channel.
TEST_F(ChannelTest, AClientsCloseWithoutFlushStopsAHostsDropUnderWay) {
  struct Case {
    std::string_view name;
    bool refusing;
    std::size_t at_server;
    std::string says;
  };
  const Case kCases[] = {
      {"held on the wire", false, 1,
       "its attempt under way had gone out, so the service may have dropped the channel"},
      {"refused", true, 0, "its last attempt failed: "},
  };
  runtime->handle().count_task_steps();
  const int listening = config.port;
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    metrics.reset();
    server->set_handler([](const RecordedRequest&) {
      return ScriptedResponse{.body = R"({"last_committed_offset_token":"42"})", .hold = true};
    });
    config.port = c.refusing ? testing::closed_loopback_port() : listening;
    start_http_client();
    const std::string name = "stopped_drop" + std::to_string(n++);
    auto ch = open(name);
    config.port = listening;
    LogCapture logs;
    const std::size_t before = server->request_count();
    auto hosts = runtime->handle().spawn(ch->close({.drop = true}));
    if (c.refusing) {
      ASSERT_TRUE(testing::eventually([&] { return logs.contains("Retrying when"); }));
    } else {
      ASSERT_TRUE(server->wait_for_requests(before + 1));
    }
    const auto began = clock->now();
    auto clients = run(ch->close({.after_running_close = true}));
    ASSERT_TRUE(clients) << clients.error().fmt_display();
    EXPECT_EQ(clock->now(), began);  // no time passed for it on the channel's clock
    auto host = hosts.join_blocking();
    ASSERT_FALSE(host);
    EXPECT_EQ(code_of(host.error()), "ClosedChannelError");
    // The host's close says what its drop reached, as the log line does.
    EXPECT_THAT(host.error().fmt_display(),
                ::testing::HasSubstr("The drop asked of it: the drop was stopped by the client's "
                                     "close before the service answered it"));
    EXPECT_THAT(host.error().fmt_display(), ::testing::HasSubstr(c.says));
    EXPECT_TRUE(logs.contains("Failed to drop channel DB.SCH.PIPE.client." + name));
    EXPECT_TRUE(logs.contains(
        "the drop was stopped by the client's close before the service answered it"));
    EXPECT_TRUE(logs.contains(c.says));
    EXPECT_FALSE(ch->get_channel_inner());
    {
      MutexLock lock(cache_mu);
      EXPECT_FALSE(cache.contains(name));
    }
    EXPECT_EQ(metrics.counter("channel_close_count"), 1u);
    EXPECT_EQ(metrics.counter("channel_close_error_count"), 1u);
    // Nothing more of the drop goes out.
    server->release_held();
    clock->advance(seconds(120));
    ASSERT_TRUE(wait_runtime_idle(runtime->handle()));
    EXPECT_EQ(server->request_count() - before, c.at_server);
  }
}

// A continuation token above the cap cannot go into the next insert's URL: it refuses the open
// when the open answer carries it, and invalidates the channel when an insert's answer does,
// after that insert's rows were acknowledged.
TEST_F(ChannelTest, AnOversizedContinuationTokenEndsTheChannel) {
  const std::string huge(kMaxContinuationTokenBytes + 1, 't');
  auto refused = Channel::create({"DB", "SCH", "PIPE", "client", "big"}, huge, parts(), callback,
                                 false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().fmt_display(),
              ::testing::HasSubstr("next_continuation_token for channel DB.SCH.PIPE.client.big is "
                                   "65537 bytes long, above the limit of 65536 bytes"));
  ASSERT_TRUE(Channel::create({"DB", "SCH", "PIPE", "client", "fits"},
                              std::string(kMaxContinuationTokenBytes, 't'), parts(), callback,
                              false));

  server->set_handler([huge](const RecordedRequest&) {
    ScriptedResponse ok;
    ok.body = R"({"next_continuation_token":")" + huge + R"("})";
    return ok;
  });
  auto ch = open("grows");
  ASSERT_TRUE(ch->append_rows(rows("{}"), 1, "o1", "o1", false));
  ASSERT_TRUE(ch->initiate_flush());
  auto inner = ch->get_channel_inner().value();
  ASSERT_TRUE(testing::eventually([&] { return !inner->is_valid(); }));
  EXPECT_THAT(inner->invalidation_error().fmt_display(),
              ::testing::HasSubstr("65537 bytes long, above the limit of 65536 bytes"));
  EXPECT_EQ(server->request_count(), 1u);
}

// An elastic channel closed on its own says so; only one closed with its client (the client's
// close marks it first) says the client was closed.
TEST_F(ChannelTest, ClosedElasticChannelTellsWhyItIsClosed) {
  for (const bool with_client : {false, true}) {
    auto ch = open(with_client ? "el_client" : "el_own", true);
    const std::string id = ch->identifier_text();
    if (with_client) ch->mark_closing_with_client();
    ASSERT_TRUE(run(ch->close({})));
    auto appended = ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true);
    auto again = run(ch->close({}));
    for (const IngestError& e : {appended.error(), again.error()}) {
      EXPECT_EQ(code_of(e), "ClosedElasticChannelError");
      EXPECT_EQ(e.message(), with_client ? "Elastic channel '" + id +
                                               "' is closed because the client was closed."
                                         : "Elastic channel '" + id + "' is closed.");
    }
  }
}

// A close asked to drop a channel that is closed, or that another close is closing, sends no
// DELETE and fails saying so, so that the host never takes the channel for dropped; a close
// without drop of a closed channel keeps its plain closed error.
TEST_F(ChannelTest, ADropAskedOfAChannelThatCannotDropSaysNoneWasSent) {
  server->set_handler([](const RecordedRequest& r) {
    return ScriptedResponse{.body = R"({"last_committed_offset_token":"42"})",
                            .hold = r.method == "DELETE"};
  });
  int n = 0;
  for (const bool elastic : {false, true}) {
    for (const bool closed_before : {true, false}) {
      SCOPED_TRACE(std::string(elastic ? "elastic" : "plain") +
                   (closed_before ? ", closed before" : ", another close under way"));
      auto ch = open("cannot_drop" + std::to_string(n++), elastic);
      const std::size_t before = server->request_count();
      std::optional<TaskHandle<Result<void>>> other;
      if (closed_before) {
        ASSERT_TRUE(run(ch->close({})));
      } else {
        other = runtime->handle().spawn(ch->close({.drop = true}));
        ASSERT_TRUE(server->wait_for_requests(before + 1));  // its DELETE, held
      }
      auto dropped = run(ch->close({.drop = true}));
      ASSERT_FALSE(dropped);
      EXPECT_EQ(code_of(dropped.error()),
                elastic ? "ClosedElasticChannelError" : "ClosedChannelError");
      EXPECT_THAT(dropped.error().fmt_display(),
                  ::testing::HasSubstr(closed_before
                                           ? "The drop asked of it: none was sent, since the "
                                             "channel was closed already; drop it by name with "
                                             "the client's drop_channel"
                                           : "The drop asked of it: none was sent, since another "
                                             "close of the channel was under way"));
      EXPECT_EQ(server->request_count(), before + (closed_before ? 0u : 1u));
      if (closed_before) {
        auto again = run(ch->close({}));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().get_if<errors::ClosedChannelError>() != nullptr
                      ? again.error().get_if<errors::ClosedChannelError>()->source_error
                      : nullptr,
                  nullptr);
      } else {
        server->release_held();
        EXPECT_TRUE(other->join_blocking());
      }
    }
  }
}

TEST_F(ChannelTest, DroppingTheLastReferenceReleasesPendingRequests) {
  auto ch = open("gone");
  {
    MutexLock lock(cache_mu);
    cache.clear();
  }
  ch.reset();
  // Told on a callback dispatcher thread, which the channel's end does not wait for.
  ASSERT_TRUE(testing::eventually([&] { return !callback->invalidations().empty(); }));
  ASSERT_EQ(callback->invalidations().size(), 1u);
  EXPECT_TRUE(callback->invalidations()[0].is<errors::ClosedChannelError>());
}

TEST_F(ChannelTest, StatusComesFromTheClientsStatusCache) {
  auto p = parts();
  p.get_channel_statuses = [](std::vector<std::string> names)
      -> asio::awaitable<Result<std::map<std::string, ChannelStatus>>> {
    std::map<std::string, ChannelStatus> out;
    for (auto& n : names) {
      if (n == "known") out[n] = ChannelStatus{.channel_name = n, .status_code = "SUCCESS"};
    }
    co_return out;
  };
  for (auto name : {"known", "unknown"}) {
    auto ch = Channel::create({"DB", "SCH", "PIPE", "client", name}, "ct", p, callback, false);
    auto status = run(ch.value()->get_channel_status());
    if (std::string_view(name) == "known") {
      EXPECT_EQ(status.value().status_code, "SUCCESS");
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().fmt_display(), "Channel unknown not found.");
    }
  }
  EXPECT_EQ(metrics.counter("get_channel_status_error_count"), 1u);
}

// Hosts append from many threads while another closes or invalidates the channel; run under
// ThreadSanitizer. Every append ends with an answer, and the host callback is called once: by
// the invalidation, and by the close when it took an append (else nothing is pending).
TEST_F(ChannelTest, AppendsRacingCloseAndInvalidation) {
  std::size_t expected_calls = 0;
  for (bool invalidate : {false, true}) {
    auto ch = open(invalidate ? "inv" : "close");
    std::atomic<bool> go{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          if (ch->append_rows(rows(R"({"k":1})"), 1, std::nullopt, std::nullopt, false)) ++accepted;
          if (i % 50 == 0) (void)ch->initiate_flush();
        }
      });
    }
    go = true;
    if (invalidate) {
      (void)ch->invalidate_channel(IngestError::fatal("host"), CallbackSite::kCallingHostThread);
    } else {
      EXPECT_TRUE(run(ch->close({})));
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, false));
    if (invalidate || accepted.load() > 0) ++expected_calls;
  }
  EXPECT_TRUE(
      testing::eventually([&] { return callback->invalidations().size() == expected_calls; }));
}

}  // namespace
}  // namespace nv::testing

namespace nv::testing {
namespace {

// Rows appended to a channel reach the service in order, in row mode and in file mode.
TEST_F(ChannelTest, RowsReachTheServiceInOrderInBothModes) {
  for (bool file_mode : {false, true}) {
    if (file_mode) config.max_buffered_kb_for_rowset_mode = 0;  // every batch becomes a file
    config.enable_rowset_compression = false;
    auto ch = open(file_mode ? "files" : "rows");
    std::string expected;
    for (int batch = 0; batch < 3; ++batch) {
      for (int i = 0; i < 4; ++i) {
        const std::string row = fmt::format(R"({{"batch":{},"i":{}}})", batch, i);
        expected += row + "\n";
        ASSERT_TRUE(ch->append_rows(rows(row), 1, std::to_string(batch * 4 + i),
                                    std::to_string(batch * 4 + i), false));
      }
      ASSERT_TRUE(run(ch->wait_for_flush(std::nullopt)));
    }
    std::string delivered;
    if (file_mode) {
      for (const auto& [name, bytes] : file_sink->files()) delivered += bytes;
      auto requests = server->requests();
      std::size_t registered = 0;
      for (const auto& r : requests) {
        if (r.path.ends_with("/filebuffer")) ++registered;
      }
      EXPECT_EQ(registered, 3u);
    } else {
      for (const auto& r : server->requests()) {
        if (r.path.ends_with("/channels/rows/rows")) delivered += r.body;
      }
    }
    EXPECT_EQ(delivered, expected) << (file_mode ? "file mode" : "row mode");
    ASSERT_TRUE(run(ch->close({.wait_for_flush = true})));
  }
}

}  // namespace
}  // namespace nv::testing

namespace nv::testing {
namespace {

// A host callback that waits for its host: the first completion is held until the test lets it
// go, as a Python callback is while other host threads keep the interpreter lock.
class HostHeldCallback final : public FuturesCallback {
 public:
  Result<void> mark_complete(std::span<const std::int64_t> ranges,
                             const Result<void>&) override {
    UniqueLock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock.native(), [&]() NV_REQUIRES(mu_) { return released_; });
    completed_.emplace_back(ranges.begin(), ranges.end());
    changed_.notify_all();
    return {};
  }
  Result<void> invalidate_all_pending_futures(const IngestError&) override { return {}; }

  bool wait_entered() {
    UniqueLock lock(mu_);
    return changed_.wait_for(lock.native(), seconds(10),
                             [&]() NV_REQUIRES(mu_) { return entered_; });
  }
  void release() {
    MutexLock lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::vector<std::int64_t>> wait_completed(std::size_t n) {
    UniqueLock lock(mu_);
    changed_.wait_for(lock.native(), seconds(10),
                      [&]() NV_REQUIRES(mu_) { return completed_.size() >= n; });
    return completed_;
  }

 private:
  Mutex mu_;
  std::condition_variable changed_;
  bool entered_ NV_GUARDED_BY(mu_) = false;
  bool released_ NV_GUARDED_BY(mu_) = false;
  std::vector<std::vector<std::int64_t>> completed_ NV_GUARDED_BY(mu_);
};

// While the host holds a completion, the channel goes on inserting its next batches; the host
// then gets every completion, in order, once.
TEST_F(ChannelTest, AHostHoldingACompletionDoesNotHoldTheInserts) {
  auto host = std::make_shared<HostHeldCallback>();
  auto ch = open("held", true, host);
  ASSERT_TRUE(ch);
  for (std::size_t batch = 0; batch < 3; ++batch) {
    ASSERT_TRUE(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true));
    ASSERT_TRUE(ch->initiate_flush());
    const bool sent = server->wait_for_requests(batch + 1);
    if (batch == 0) ASSERT_TRUE(host->wait_entered());
    EXPECT_TRUE(sent) << "batch " << batch << " waited for the host";
    if (!sent) break;
  }
  host->release();
  EXPECT_EQ(host->wait_completed(3),
            (std::vector<std::vector<std::int64_t>>{{0, 0}, {1, 1}, {2, 2}}));
  ASSERT_TRUE(run(ch->close({})));
}

// A host that takes no completions: once the completions of CompletionQueue::kDefaultCapacity
// batches wait for it, the channel refuses appends that would wait for more, as a full queue
// refuses them (ReceiverSaturated, counted in input_buffer_full_count), on the appending thread;
// appends without a wait go on, and so do the inserts. Once the host takes its completions, it
// hears each once, in order, and appends wait for completion again.
TEST_F(ChannelTest, AppendsThatWaitAreRefusedWhileTheHostTakesNoCompletions) {
  auto host = std::make_shared<HostHeldCallback>();
  auto ch = open("saturated", true, host);
  ASSERT_TRUE(ch);
  std::size_t accepted = 0;
  Result<std::optional<std::uint64_t>> appended;
  for (;;) {
    appended = ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true);
    if (!appended) break;
    ++accepted;
    ASSERT_TRUE(ch->initiate_flush());
    // One append a batch: the next waits for this one's insert.
    ASSERT_TRUE(server->wait_for_requests(accepted)) << accepted;
    if (accepted == 1) ASSERT_TRUE(host->wait_entered());
  }
  EXPECT_EQ(code_of(appended.error()), "ReceiverSaturated");
  EXPECT_GE(accepted, CompletionQueue::kDefaultCapacity);
  EXPECT_EQ(metrics.counter("input_buffer_full_count"), 1u);
  EXPECT_EQ(metrics.counter("append_bytes_error_count"), 1u);
  ASSERT_TRUE(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(ch->initiate_flush());
  EXPECT_TRUE(server->wait_for_requests(accepted + 1));
  host->release();
  const auto heard = host->wait_completed(accepted);
  ASSERT_EQ(heard.size(), accepted);
  for (std::size_t i = 0; i < accepted; ++i) {
    const auto id = static_cast<std::int64_t>(i);
    EXPECT_EQ(heard[i], (std::vector<std::int64_t>{id, id})) << i;
  }
  EXPECT_TRUE(eventually([&] {
    return ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true).has_value();
  }));
  ASSERT_TRUE(run(ch->close({})));
}

// Records what the host hears, in order, and holds its first completion until the test lets it
// go; that one then fails when `fails_first` (a callback that raises).
class OrderedHostCallback final : public FuturesCallback {
 public:
  explicit OrderedHostCallback(bool fails_first = false) : fails_first_(fails_first) {}
  Result<void> mark_complete(std::span<const std::int64_t> ranges,
                             const Result<void>& result) override {
    UniqueLock lock(mu_);
    const bool first = !entered_;
    if (first) {
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock.native(), [&]() NV_REQUIRES(mu_) { return released_; });
    }
    heard_.push_back(fmt::format("complete {}-{} {}", ranges.front(), ranges.back(),
                                 result ? std::string("ok") : code_of(result.error())));
    changed_.notify_all();
    if (first && fails_first_) return std::unexpected(IngestError::fatal("host refused"));
    return {};
  }
  Result<void> invalidate_all_pending_futures(const IngestError& error) override {
    MutexLock lock(mu_);
    heard_.push_back("invalidate " + code_of(error));
    changed_.notify_all();
    return {};
  }
  bool wait_entered() {
    UniqueLock lock(mu_);
    return changed_.wait_for(lock.native(), seconds(10),
                             [&]() NV_REQUIRES(mu_) { return entered_; });
  }
  void release() {
    MutexLock lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> wait_heard(std::size_t n) {
    UniqueLock lock(mu_);
    changed_.wait_for(lock.native(), seconds(10),
                      [&]() NV_REQUIRES(mu_) { return heard_.size() >= n; });
    return heard_;
  }

 private:
  const bool fails_first_;
  Mutex mu_;
  std::condition_variable changed_;
  bool entered_ NV_GUARDED_BY(mu_) = false;
  bool released_ NV_GUARDED_BY(mu_) = false;
  std::vector<std::string> heard_ NV_GUARDED_BY(mu_);
};

// The host holds its first completion while the channel is invalidated (by the host itself, on
// its own thread) or closed without flush. It hears of every batch completed before that (the
// first, and the next one, which the channel went on inserting meanwhile) before it is told to
// give up its pending requests: a host that replays on that word must not replay rows the service
// committed. Neither the invalidation nor the close waits for the host meanwhile.
TEST_F(ChannelTest, TheHostHearsEveryCompletionQueuedBeforeTheInvalidation) {
  enum class Stop { Invalidate, Close };
  struct Case {
    Stop stop;
    std::vector<std::string> heard;
  };
  const Case kCases[] = {
      {Stop::Invalidate, {"complete 0-0 ok", "complete 1-1 ok", "invalidate Fatal"}},
      {Stop::Close, {"complete 0-0 ok", "complete 1-1 ok", "invalidate ClosedElasticChannelError"}},
  };
  runtime->handle().count_task_steps();
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "close=" << (c.stop == Stop::Close));
    metrics.reset();
    auto host = std::make_shared<OrderedHostCallback>();
    auto ch = open("order" + std::to_string(n++), true, host);
    ASSERT_TRUE(ch);
    ASSERT_TRUE(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true));
    ASSERT_TRUE(ch->initiate_flush());
    ASSERT_TRUE(host->wait_entered());
    ASSERT_TRUE(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true));
    ASSERT_TRUE(ch->initiate_flush());
    // The informer went on: the second batch was inserted and its completion queued behind the
    // held one (the insert's metrics are recorded right before that, in the same step).
    ASSERT_TRUE(eventually([&] { return metrics.histogram("output_payload_rows").size() == 2; }));
    ASSERT_TRUE(wait_runtime_idle(runtime->handle()));
    std::optional<TaskHandle<Result<void>>> closing;
    if (c.stop == Stop::Invalidate) {
      ASSERT_TRUE(
          ch->invalidate_channel(IngestError::fatal("host"), CallbackSite::kCallingHostThread));
    } else {
      // The close ends while the host still holds its completion (it would wait for good).
      closing = runtime->handle().spawn(ch->close({}));
      EXPECT_TRUE(eventually([&] { return closing->is_finished(); }, std::chrono::seconds(5)));
    }
    host->release();
    EXPECT_EQ(host->wait_heard(c.heard.size()), c.heard);
    if (closing) {
      EXPECT_TRUE(closing->join_blocking());
    } else {
      EXPECT_TRUE(run(ch->close({})));
    }
  }
}

// The host's first completion fails (a callback that raises) while the completions of the two
// batches inserted meanwhile wait behind it, and a fourth batch is inserted after the failure.
// The host hears of every batch the service committed, each ok, in order, before the
// invalidation that the failure brings (the informer ends with it at its next completion), so
// that none is among the pending requests a host replays. The failure reaches the client's error
// queue, which invalidates the client.
TEST_F(ChannelTest, AFailedCallbackStillHearsOfEveryCommittedBatchBeforeTheInvalidation) {
  runtime->handle().count_task_steps();
  auto host = std::make_shared<OrderedHostCallback>(/*fails_first=*/true);
  auto ch = open("failing", true, host);
  ASSERT_TRUE(ch);
  auto insert_one = [&](std::size_t inserted_before) {
    ASSERT_TRUE(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, true));
    ASSERT_TRUE(ch->initiate_flush());
    // Answered and completed: the insert's metrics are recorded right before its completion is
    // queued, in the same step.
    ASSERT_TRUE(eventually(
        [&] { return metrics.histogram("output_payload_rows").size() == inserted_before + 1; }));
    ASSERT_TRUE(wait_runtime_idle(runtime->handle()));
  };
  insert_one(0);
  ASSERT_TRUE(host->wait_entered());
  insert_one(1);
  insert_one(2);
  host->release();
  EXPECT_EQ(host->wait_heard(3),
            (std::vector<std::string>{"complete 0-0 ok", "complete 1-1 ok", "complete 2-2 ok"}));
  EXPECT_EQ(next_error().fmt_display(), IngestError::fatal("host refused").fmt_display());
  insert_one(3);
  EXPECT_EQ(host->wait_heard(5),
            (std::vector<std::string>{"complete 0-0 ok", "complete 1-1 ok", "complete 2-2 ok",
                                      "complete 3-3 ok", "invalidate Fatal"}));
  EXPECT_EQ(server->request_count(), 4u);
  EXPECT_TRUE(run(ch->close({})));
}

// Which of the channel's metrics its components register for the client's telemetry reports,
// and which only for the local recorders.
TEST_F(ChannelTest, EachMetricIsRegisteredInItsScope) {
  struct Seen {
    Mutex mu;
    std::map<std::string, MetricScope, std::less<>> scopes NV_GUARDED_BY(mu);
    void note(std::string_view name, MetricScope scope) {
      MutexLock lock(mu);
      scopes.insert_or_assign(std::string(name), scope);
    }
    std::optional<MetricScope> scope_of(std::string_view name) {
      MutexLock lock(mu);
      auto it = scopes.find(name);
      return it == scopes.end() ? std::nullopt : std::optional<MetricScope>(it->second);
    }
  };
  auto seen = std::make_shared<Seen>();
  auto p = parts();
  p.metrics.counter = [seen](std::string_view name, MetricScope scope) {
    seen->note(name, scope);
    return Counter();
  };
  p.metrics.histogram = [seen](std::string_view name, MetricScope scope) {
    seen->note(name, scope);
    return Histogram();
  };
  p.metrics.gauge = [seen](std::string_view name, MetricScope scope) {
    seen->note(name, scope);
    return Gauge();
  };
  p.metrics.api = [seen](std::string_view name, MetricScope scope) {
    seen->note(name, scope);
    return NvApiMetrics::empty();
  };
  ChannelIdentifier cid{"DB", "SCH", "PIPE", "client", "scopes"};
  auto ch = Channel::create(cid, "ct-0", std::move(p), callback, false);
  ASSERT_TRUE(ch) << ch.error().fmt_display();
  {
    MutexLock lock(cache_mu);
    cache[cid.channel_name] = *ch;
  }

  constexpr auto kTelemetry = MetricScope::kTelemetry;
  constexpr auto kLocal = MetricScope::kLocal;
  const std::pair<std::string_view, MetricScope> expected[] = {
      {"append_bytes_count", kTelemetry},
      {"append_bytes_error_count", kTelemetry},
      {"channel_invalidate_count", kTelemetry},
      {"channel_close_count", kTelemetry},
      {"memory_limit_reached_count", kTelemetry},
      {"input_payload_bytes", kTelemetry},
      {"input_buffer_bytes", kTelemetry},
      {"drop_channel", kTelemetry},
      {"insert_rows", kTelemetry},
      {"insert_files", kTelemetry},
      {"output_buffer_full_count", kTelemetry},
      {"input_buffer_delay_ms", kTelemetry},
      {"output_payload_rows", kTelemetry},
      {"client_processing_delay_files_ms", kTelemetry},
      {"channel_invalidate_error_count", kLocal},
      {"channel_close_error_count", kLocal},
      {"get_channel_status_error_count", kLocal},
      {"initiate_flush_count", kLocal},
      {"initiate_flush_error_count", kLocal},
      {"wait_for_flush_count", kLocal},
      {"wait_for_flush_error_count", kLocal},
      {"input_buffer_full_count", kLocal},
      {"input_buffer_byte_limit_reached_count", kLocal},
  };
  for (const auto& [name, scope] : expected) {
    EXPECT_EQ(seen->scope_of(name), scope) << name;
  }
  ASSERT_TRUE(run((*ch)->close({})));
}

}  // namespace
}  // namespace nv::testing

namespace nv::testing {
namespace {

// Notes every call of the host callback, and those made on a runtime worker: host code must never
// run there (nor inside a coroutine, which only workers run), since a host that ends the thread
// under it (CPython at exit) would meet the coroutine frame and abort the process.
class ThreadNotingCallback final : public FuturesCallback {
 public:
  Result<void> mark_complete(std::span<const std::int64_t>, const Result<void>& result) override {
    note(result ? "complete ok" : "complete failed");
    return {};
  }
  Result<void> invalidate_all_pending_futures(const IngestError&) override {
    note("invalidate");
    return {};
  }
  std::vector<std::string> wait_heard(std::size_t n) {
    UniqueLock lock(mu_);
    changed_.wait_for(lock.native(), seconds(10),
                      [&]() NV_REQUIRES(mu_) { return heard_.size() >= n; });
    return heard_;
  }
  std::vector<std::string> on_workers() {
    MutexLock lock(mu_);
    return on_workers_;
  }

 private:
  void note(std::string what) {
    MutexLock lock(mu_);
    if (on_runtime_thread()) on_workers_.push_back(what);
    heard_.push_back(std::move(what));
    changed_.notify_all();
  }
  Mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> heard_ NV_GUARDED_BY(mu_);
  std::vector<std::string> on_workers_ NV_GUARDED_BY(mu_);
};

// Every way a channel calls its host back, on a channel that nothing else calls back first: the
// host hears each call, and none on a runtime worker.
TEST_F(ChannelTest, TheHostIsNeverCalledBackOnARuntimeWorker) {
  enum class End { Refused, ClosedWithFlush, ClosedWithoutFlush, Dropped, InvalidatedByTask,
                   LetGoOnTask };
  struct Case {
    std::string_view name;
    bool elastic;
    End end;
    std::vector<std::string> heard;
  };
  const Case kCases[] = {
      {"service refuses a plain insert", false, End::Refused, {"invalidate"}},
      {"service refuses an elastic insert", true, End::Refused,
       {"complete failed", "invalidate"}},
      // Everything was delivered and completed: nothing is left to give up.
      {"close with flush", true, End::ClosedWithFlush, {"complete ok"}},
      {"close without flush", false, End::ClosedWithoutFlush, {"invalidate"}},
      {"close with drop", false, End::Dropped, {"invalidate"}},
      {"client invalidates the channel", false, End::InvalidatedByTask, {"invalidate"}},
      {"last reference let go on a runtime task", false, End::LetGoOnTask, {"invalidate"}},
  };
  std::atomic<bool> refuse{false};
  server->set_handler([&refuse](const RecordedRequest& r) {
    ScriptedResponse answer;
    if (r.method == "DELETE") {
      answer.body = R"({"last_committed_offset_token":"42"})";
    } else if (refuse.load()) {
      answer.status = 400;
      answer.body = R"({"code":"ERR_INVALID_ROWS","message":"refused"})";
    } else {
      answer.body = R"({"next_continuation_token":"ct-next"})";
    }
    return answer;
  });
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    refuse = c.end == End::Refused;
    auto host = std::make_shared<ThreadNotingCallback>();
    auto ch = open("threads" + std::to_string(n++), c.elastic, host);
    ASSERT_TRUE(ch);
    const std::size_t sent_before = server->request_count();
    if (c.end == End::Refused || c.end == End::ClosedWithFlush) {
      ASSERT_TRUE(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, c.elastic));
      ASSERT_TRUE(ch->initiate_flush());
      ASSERT_TRUE(server->wait_for_requests(sent_before + 1));
    } else if (c.end == End::ClosedWithoutFlush || c.end == End::Dropped) {
      // A row still queued when the close comes: the host has something to give up.
      ASSERT_TRUE(ch->append_rows(rows("{}"), 1, std::nullopt, std::nullopt, c.elastic));
    }
    switch (c.end) {
      case End::Refused:
        break;
      case End::ClosedWithFlush:
        ASSERT_TRUE(run(ch->close({.wait_for_flush = true})));
        break;
      case End::ClosedWithoutFlush:
        ASSERT_TRUE(run(ch->close({})));
        break;
      case End::Dropped:
        ASSERT_TRUE(run(ch->close({.drop = true})));
        break;
      case End::InvalidatedByTask:
        ASSERT_TRUE(runtime->handle()
                        .spawn([ch]() -> asio::awaitable<Result<void>> {
                          co_return ch->invalidate_channel(IngestError::fatal("client"));
                        })
                        .join_blocking());
        break;
      case End::LetGoOnTask: {
        {
          MutexLock lock(cache_mu);
          cache.clear();
        }
        auto last = std::move(ch);
        ASSERT_TRUE(runtime->handle()
                        .spawn([last = std::move(last)]() mutable -> asio::awaitable<void> {
                          last.reset();
                          co_return;
                        })
                        .join_blocking());
        break;
      }
    }
    EXPECT_EQ(host->wait_heard(c.heard.size()), c.heard);
    EXPECT_EQ(host->on_workers(), std::vector<std::string>{});
    if (ch) (void)run(ch->close({}));
  }
}

}  // namespace
}  // namespace nv::testing
