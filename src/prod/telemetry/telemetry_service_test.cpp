/*
 * Tests TelemetryService end to end: its delay schedule, the reports it posts to a fake server,
 * how it handles metrics of closed channels and clients, its error-event queue, and flush and
 * shutdown. The fixture builds a shared TelemetryRecorder, a client identifier, a config and a
 * process-info watch channel, and start() launches the service with the base fixture's runtime,
 * management client, auth and manual clock. Metrics are registered by creating them inside a
 * LocalRecorder scope over that recorder; reports then go out only when a test moves the clock. A
 * test sets config fields and queues held server answers before calling start().
 */
#include "prod/telemetry/telemetry_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <nlohmann/json.hpp>
#include <set>

#include "prod/metrics/metric_factory.h"
#include "prod/metrics/nv_api_metrics.h"
#include "prod/metrics/recorder.h"
#include "prod/metrics/telemetry_recorder.h"
#include "testing/engine_test.h"
#include "testing/poll.h"
#include "testing/runtime_idle.h"
#include "util/log/log_capture.h"
#include "util/process_info/free_heap.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using ::testing::HasSubstr;

// Successful answer body: the fixture makes it the server's default, and tests reuse it for
// answers they hold back.
constexpr const char* kOkAnswer = R"({"data":"ok","success":true})";

// next_delay is a step function of whole elapsed seconds: 5 s below 60 s, 30 s from 60 s to below
// 300 s, then the interval passed in. So 59.999 s still gets 5 s, and 300 s gets the passed 61 s.
TEST(TelemetrySchedule, DelayByElapsedTime) {
  struct Case {
    nanoseconds elapsed;
    nanoseconds delay;
  };
  const Case cases[] = {
      {0s, 5s},           {59s, 5s},           {59999ms, 5s},  // whole seconds: 59.999 s is 59
      {60s, 30s},         {299s, 30s},         {299999ms, 30s},
      {300s, 61s},        {3600s, 61s},
  };
  for (const auto& c : cases) {
    // The elapsed count is streamed so a failing row names its input.
    EXPECT_EQ(TelemetryService::next_delay(c.elapsed, 61s), c.delay) << c.elapsed.count();
  }
  struct Interval {
    std::chrono::seconds configured, effective;
  };
  // reporting_interval raises a configured value below 60 s to 60 s and keeps 60 s, 61 s and 300 s
  // as they are.
  for (const auto& i : {Interval{10s, 60s}, Interval{60s, 60s}, Interval{61s, 61s},
                        Interval{300s, 300s}}) {
    Config config;
    config.telemetry_reporting_interval_seconds = i.configured;
    EXPECT_EQ(TelemetryService::reporting_interval(config), i.effective);
  }
}

// Fixture whose service reports to the base fixture's fake server on its manual clock; a test
// drives time through advance() and expect_report_after().
class TelemetryServiceTest : public testing::EngineTest {
 protected:
  TelemetryServiceTest() {
    recorder = std::make_shared<TelemetryRecorder>();
    id = ClientIdentifier("db", "sch", "pipe", "cli");
    // Set so the report-content test can check that the secret never appears in a body.
    config.oauth_client_secret = "very-secret-client-secret";
    // Every request gets a 200 with kOkAnswer unless a test has queued another answer.
    server->set_default({200, kOkAnswer});
    // These figures are checked in the first report: 1048576 bytes becomes 1 MB, 1048575 bytes
    // becomes 0 MB because it falls short of one MB, and 12.3456 is written as 12.346.
    auto [tx, rx] = watch_channel(ProcessInfo{.process_used_memory_bytes = 1048576,
                                              .system_total_memory_bytes = 1048575,
                                              .cpu_usage_percent = 12.3456f});
    // The sender is kept in the fixture so it lives as long as the test; the optionals let both
    // ends be filled in the constructor body.
    process_tx.emplace(std::move(tx));
    process_rx.emplace(std::move(rx));
  }
  // Drops the service before the other members and the base fixture's runtime, server and clock
  // are torn down.
  ~TelemetryServiceTest() override { service.reset(); }

  void start() {
    // The manual clock means no report after the first goes out until the test advances time;
    // table mode is off.
    auto s = TelemetryService::start_with(recorder, runtime->handle(), management_client(), auth,
                                          config, id, *process_rx, /*is_table_mode=*/false, clock);
    ASSERT_TRUE(s) << s.error().message();
    service = std::move(*s);
  }
  // Parses each request body in arrival order; ordered_json keeps key order so tests can check
  // field order.
  std::vector<nlohmann::ordered_json> bodies() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : server->requests()) out.push_back(nlohmann::ordered_json::parse(r.body));
    return out;
  }
  // Waits until the task sleeps, then moves the clock by `d`.
  void advance(nanoseconds d) {
    // Moving the clock only after the task is parked on its timer makes sure the advance counts
    // toward that sleep.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(d);
  }
  // Moves the clock to the next report and waits for it: `delay` after the previous one.
  void expect_report_after(nanoseconds delay, std::size_t count) {
    // Runs the clock to one second before the report is due and checks it has not gone early, then
    // lets the last second pass. For delay 5 s and count 2: advance 4 s, expect 1 request, advance
    // 1 s, wait for the 2nd. The delay must be at least 1 s.
    advance(delay - 1s);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(server->request_count(), count - 1) << "early report";
    clock->advance(1s);
    ASSERT_TRUE(server->wait_for_requests(count));
  }

  // Shared by the LocalRecorder scopes that register metrics and by the service that reads them.
  std::shared_ptr<TelemetryRecorder> recorder;
  std::optional<WatchSender<ProcessInfo>> process_tx;
  std::optional<WatchReceiver<ProcessInfo>> process_rx;
  // Empty until start() succeeds.
  std::shared_ptr<TelemetryService> service;
};

// With a 61 s interval: one report at once, twelve at 5 s steps up to 60 s, eight at 30 s steps
// from 90 s to 300 s, then 61 s steps, as next_delay gives for each elapsed time.
TEST_F(TelemetryServiceTest, ReportsOnTheWarmUpSchedule) {
  config.telemetry_reporting_interval_seconds = 61s;
  start();
  ASSERT_TRUE(server->wait_for_requests(1));  // at once
  std::size_t n = 1;
  // t only counts the steps; the report at 60 s is the thirteenth.
  for (int t = 5; t <= 60; t += 5) expect_report_after(5s, ++n);
  EXPECT_EQ(n, 13u);  // twelve after the initial one in the first minute
  // From 60 s the delay is 30 s, so reports fall at 90, 120 … 300: eight more, making 21.
  for (int t = 90; t <= 300; t += 30) expect_report_after(30s, ++n);
  // At 300 s the configured interval applies: the 22nd and 23rd reports come 61 s apart.
  expect_report_after(61s, ++n);
  expect_report_after(61s, ++n);
  const auto req = server->requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/telemetry/send/sessionless");
}

TEST_F(TelemetryServiceTest, ASlowReportPushesTheNextTickBack) {
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  // The second report's answer is held until release_held(), so that report stays in flight.
  server->enqueue({.status = 200, .body = kOkAnswer, .hold = true});
  advance(5s);
  ASSERT_TRUE(server->wait_for_requests(2));
  // The report at 5 s hangs while the clock passes 10 s and 15 s: no second report starts.
  clock->advance(10s);
  // A 200 ms real-time wait finds no third request: reports do not overlap.
  EXPECT_FALSE(server->wait_for_requests(3, 200ms));
  server->release_held();
  // The next delay counts from the end of the slow report (15 s): the next one is due at 20 s.
  expect_report_after(5s, 3);
}

TEST_F(TelemetryServiceTest, ReportCarriesTheClientsMetricsEventsAndStatsInOrder) {
  // The owners keep their handles through the test.
  std::vector<Counter> counters;
  Gauge gauge;
  Histogram lat;
  NvApiMetrics api;
  {
    // Metrics created while this scope is alive register with the fixture's recorder; only those
    // built from labels marked with_telemetry() are reported.
    LocalRecorder local(recorder);
    const auto client = MetricLabels::for_client(id);
    const auto channel = MetricLabels::for_channel(id, "ch1");
    counters.push_back(create_counter("open_channel_error_count", client.with_telemetry()));
    counters.back().increment(2);
    api = NvApiMetrics::create("open_channel", client.with_telemetry());
    api.nv_api_total_count.increment(3);
    // Lacks the telemetry mark, so it must not appear in any report.
    counters.push_back(create_counter("initiate_flush_count", client));  // not telemetry
    counters.back().increment(9);
    // Never incremented: a zero counter is left out of the channel's metrics.
    counters.push_back(create_counter("append_bytes_count", channel.with_telemetry()));  // 0
    gauge = create_gauge("input_buffer_bytes", channel.with_telemetry());
    gauge.set(0.0);
    counters.push_back(
        create_counter("channel_close_count", MetricLabels::for_channel(id, "idle").with_telemetry()));
    auto other = MetricLabels::for_client(ClientIdentifier("db", "sch", "pipe", "other"));
    // Another client's metric never enters this client's report.
    counters.push_back(create_counter("open_channel_error_count", other.with_telemetry()));
    counters.back().increment(1);
    lat = create_histogram("input_buffer_delay_ms", channel.with_telemetry());
    lat.record(1);
    lat.record(3);
  }
  // Holding the first report's answer keeps both events queued until the second report.
  server->enqueue({.status = 200, .body = kOkAnswer, .hold = true});
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  // An event without a channel is written with no channel_name field, as the expected JSON below
  // shows.
  service->report_error_event(IngestError::fatal("boom"), std::nullopt);
  service->report_error_event(IngestError::fatal("bang"), "ch1");
  server->release_held();
  expect_report_after(5s, 2);

  const auto all = bodies();
  const auto& first = all[0]["logs"];
  // Client entry, "ch1" entry and the SDK entry; the "idle" channel and the other client add
  // nothing.
  ASSERT_EQ(first.size(), 3u) << first.dump();
  std::map<std::string, nlohmann::ordered_json> by_channel;
  // The first two entries hold the client and the channel in no fixed order; the client entry
  // carries an empty channel_name, which is why it is looked up under "".
  for (std::size_t i = 0; i < 2; ++i) {
    by_channel[first[i]["message"]["channel_name"].get<std::string>()] = first[i]["message"];
  }
  const auto& cli = by_channel.at("");
  EXPECT_EQ(cli["type"], "brv2_client_metrics");
  // Members of "metrics" have no defined order.
  EXPECT_EQ(nlohmann::json::parse(cli["metrics"].dump()),
            nlohmann::json::parse(
                R"({"open_channel_error_count":2,"nv_api_total_count_open_channel":3})"));
  const auto& ch = by_channel.at("ch1");
  EXPECT_EQ(ch["type"], "brv2_channel_metrics");
  EXPECT_EQ(ch["metrics"]["input_buffer_bytes"], 0.0);
  // Histograms are sent as summaries: values 1 and 3 give count 2 and mean 2.0.
  EXPECT_EQ(ch["metrics"]["input_buffer_delay_ms"]["count"], 2);
  EXPECT_EQ(ch["metrics"]["input_buffer_delay_ms"]["mean"], 2.0);
  EXPECT_FALSE(ch["metrics"].contains("append_bytes_count"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : ch.items()) keys.push_back(k);
  // Field order is part of the format, and ordered_json lets the test see it.
  EXPECT_THAT(keys, ::testing::ElementsAre("type", "sdk_id", "client_id", "client_name",
                                         "channel_name", "sdk_language", "db_name", "schema_name",
                                         "pipe_name", "is_table_mode", "metrics"));
  EXPECT_EQ(ch["client_id"], id.client_id);
  const auto& sdk = first[2]["message"];
  EXPECT_EQ(sdk["type"], "brv2_sdk_metrics");
  // These three checks follow the process figures set in the fixture's constructor.
  EXPECT_EQ(sdk["process_used_memory_mb"], 1);
  EXPECT_EQ(sdk["system_total_ram_memory_mb"], 0);
  EXPECT_EQ(sdk["cpu_usage_percent"].dump(), "12.346");
  EXPECT_EQ(sdk["sdk_language"], "unknown");
  // Entries of one report share a single timestamp.
  EXPECT_EQ(first[0]["timestamp"], first[2]["timestamp"]);

  // Second report: histograms were reset, the events come after the metrics, before the SDK.
  const auto& second = all[1]["logs"];
  // Client, "ch1", the channelless event, the "ch1" event, then the SDK entry.
  ASSERT_EQ(second.size(), 5u) << second.dump();
  EXPECT_EQ(second[0]["message"]["type"], "brv2_client_metrics");
  // The histogram, with nothing recorded since it was sent, drops out; the zero gauge stays.
  EXPECT_EQ(second[1]["message"]["metrics"].dump(), R"({"input_buffer_bytes":0.0})");
  // IngestError::fatal("boom") is written as error_type "Fatal" with message "Unexpected failure:
  // boom, source: None"; sdk_id and sdk_language read "unknown".
  EXPECT_EQ(second[2]["message"].dump(),
            R"({"type":"brv2_error_event","sdk_id":"unknown","client_id":")" + id.client_id +
                R"(","sdk_language":"unknown","error_type":"Fatal","message":"Unexpected failure: boom, source: None"})");
  EXPECT_EQ(second[3]["message"]["channel_name"], "ch1");
  EXPECT_EQ(second[4]["message"]["type"], "brv2_sdk_metrics");

  // The report carries no token or secret: those ride in the request's headers only.
  for (const auto& r : server->requests()) {
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("test-token")));
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("very-secret")));
    // The token comes from the base fixture's auth.
    EXPECT_THAT(r.header("Authorization").value_or(""), HasSubstr("test-token"));
  }
}

// A counter released between reports is sent as its total in the next report (5, then 7), and
// after that the recorder no longer holds it.
TEST_F(TelemetryServiceTest, AClosedChannelsMetricsAreSentOnceMoreThenForgotten) {
  Counter appended;
  {
    LocalRecorder local(recorder);
    appended = create_counter("append_bytes_count",
                              MetricLabels::for_channel(id, "gone").with_telemetry());
  }
  // Incremented outside the LocalRecorder scope: the handle keeps its registration.
  appended.increment(5);
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  appended.increment(2);
  // Dropping the last handle is how the test closes the channel.
  appended = Counter();  // the channel closed
  expect_report_after(5s, 2);
  expect_report_after(5s, 3);
  const auto all = bodies();
  EXPECT_EQ(all[0]["logs"][0]["message"]["metrics"]["append_bytes_count"], 5);
  EXPECT_EQ(all[1]["logs"][0]["message"]["metrics"]["append_bytes_count"], 7);
  // Only the SDK entry is left in the third report.
  EXPECT_EQ(all[2]["logs"].size(), 1u) << all[2].dump();
  EXPECT_TRUE(recorder->counters().empty());
}

// A closed channel's metrics packed by the client's hand-back reach the next report with the
// values they had: counters as totals, gauges, histograms as the values since the last report.
TEST_F(TelemetryServiceTest, PackedMetricsOfAClosedChannelReachTheNextReport) {
  Counter appended;
  Gauge buffered;
  Histogram delay;
  {
    LocalRecorder local(recorder);
    const LabelList labels = MetricLabels::for_channel(id, "gone").with_telemetry().to_label_list();
    appended = create_counter("append_bytes_count", labels);
    buffered = create_gauge("input_buffer_bytes", labels);
    delay = create_histogram("input_buffer_delay_ms", labels);
  }
  appended.increment(5);
  delay.record(100);
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  appended.increment(2);
  buffered.set(64);
  for (double v : {1.0, 2.0, 3.0}) delay.record(v);
  // The channel closes; the hand-back packs what waits for the report.
  appended = Counter();
  buffered = Gauge();
  delay = Histogram();
  // Packing happens while the service is parked between reports.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // One packed entry each for the counter, the gauge and the histogram.
  EXPECT_EQ(recorder->pack_released(), 3u);
  expect_report_after(5s, 2);
  expect_report_after(5s, 3);
  const auto all = bodies();
  const auto& second = all[1]["logs"][0]["message"];
  EXPECT_EQ(second["channel_name"], "gone");
  EXPECT_EQ(second["metrics"]["append_bytes_count"], 7);
  // The gauge keeps its last value, 64.
  EXPECT_EQ(second["metrics"]["input_buffer_bytes"], 64.0);
  // Only values since the first report count: 1, 2 and 3 give count 3 and mean 2.0; the 100 went
  // out in the first report.
  EXPECT_EQ(second["metrics"]["input_buffer_delay_ms"]["count"], 3);
  EXPECT_EQ(second["metrics"]["input_buffer_delay_ms"]["mean"], 2.0);
  // After the report that carried them, the packed figures are gone from the recorder.
  EXPECT_EQ(all[2]["logs"].size(), 1u) << all[2].dump();
  EXPECT_TRUE(recorder->counters().empty());
  EXPECT_TRUE(recorder->gauges().empty());
  EXPECT_TRUE(recorder->histograms().empty());
}

// A channel closed and opened again, once or more, before the report: its counters count on from
// the folded totals, its gauges and histograms are those of its last life, open or folded.
TEST_F(TelemetryServiceTest, AChannelOpenedAgainCountsOnFromItsFoldedFigures) {
  struct Life {
    std::uint64_t appended;
    double buffered;
    double delay;
  };
  struct Case {
    std::string channel;
    std::vector<Life> lives;
    bool last_open;  // else the last life was closed and folded too
    std::uint64_t appended;
    double buffered;
    double delay;
  };
  // Worked case "thrice_closed": counters 5 + 1 + 2 = 8; the gauge is the last life's 8 and the
  // histogram only holds the last life's 4.
  const Case cases[] = {
      {"again", {{5, 64, 100}, {2, 8, 4}}, true, 7, 8, 4},
      {"twice_closed", {{5, 64, 100}, {2, 8, 4}}, false, 7, 8, 4},
      {"thrice_closed", {{5, 64, 100}, {1, 32, 50}, {2, 8, 4}}, false, 8, 8, 4},
      {"thrice_open", {{5, 64, 100}, {1, 32, 50}, {2, 8, 4}}, true, 8, 8, 4},
  };
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  // The first report has gone and the task sleeps, so all lives fall within the second report.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The handles of the lives still open.
  std::vector<Counter> appended;
  std::vector<Gauge> buffered;
  std::vector<Histogram> delay;
  for (const Case& c : cases) {
    const LabelList labels =
        MetricLabels::for_channel(id, c.channel).with_telemetry().to_label_list();
    for (std::size_t i = 0; i < c.lives.size(); ++i) {
      {
        LocalRecorder local(recorder);
        appended.push_back(create_counter("append_bytes_count", labels));
        buffered.push_back(create_gauge("input_buffer_bytes", labels));
        delay.push_back(create_histogram("input_buffer_delay_ms", labels));
      }
      appended.back().increment(c.lives[i].appended);
      buffered.back().set(c.lives[i].buffered);
      delay.back().record(c.lives[i].delay);
      // With last_open the last life's handles stay in the vectors until the test ends.
      if (c.last_open && i + 1 == c.lives.size()) break;
      // The channel closes; the hand-back folds its figures.
      appended.pop_back();
      buffered.pop_back();
      delay.pop_back();
      // Each close packs three figures, even when the channel already has folded figures from an
      // earlier life.
      EXPECT_EQ(recorder->pack_released(), 3u) << c.channel;
    }
  }
  expect_report_after(5s, 2);
  const auto logs = bodies()[1]["logs"];
  // One channel entry per case plus the SDK entry; the client itself has no metrics, so no client
  // entry appears.
  ASSERT_EQ(logs.size(), std::size(cases) + 1) << logs.dump();
  std::map<std::string, nlohmann::ordered_json> by_channel;
  for (const auto& entry : logs) {
    if (entry["message"]["type"] != "brv2_channel_metrics") continue;
    by_channel[entry["message"]["channel_name"].get<std::string>()] = entry["message"]["metrics"];
  }
  for (const Case& c : cases) {
    ASSERT_TRUE(by_channel.contains(c.channel)) << c.channel;
    const auto& metrics = by_channel.at(c.channel);
    EXPECT_EQ(metrics["append_bytes_count"], c.appended) << c.channel;
    EXPECT_EQ(metrics["input_buffer_bytes"], c.buffered) << c.channel;
    // Count 1 shows that an earlier life's histogram is replaced by the later one, not merged with
    // it.
    EXPECT_EQ(metrics["input_buffer_delay_ms"]["count"], 1) << c.channel;
    EXPECT_EQ(metrics["input_buffer_delay_ms"]["max"], c.delay) << c.channel;
  }
}

// The bytes glibc's heap has in use (0 where another allocator, a sanitizer's, answers).
std::size_t heap_in_use() {
  // uordblks counts bytes in allocated ordinary chunks and hblkhd bytes in mmapped blocks; their
  // sum is the heap in use.
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A client past five minutes of age reports only every reporting interval. Five cycles of 1,000
// channels that record their figures and close: after each, once the client's hand-back after
// closes has folded what the closed channels leave for the report, the heap in use is back within
// 1 MB of its figure before the first cycle. The next report carries every channel's figures.
TEST_F(TelemetryServiceTest, ClosedChannelsGiveTheirMemoryBackLongBeforeTheirReport) {
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  std::size_t n = 1;
  // Runs through warm-up so that the next report is a full interval away and all cycles fit before
  // it.
  for (int t = 5; t <= 60; t += 5) expect_report_after(5s, ++n);
  for (int t = 90; t <= 300; t += 30) expect_report_after(30s, ++n);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Baseline taken while the task sleeps between reports.
  const std::size_t idle = heap_in_use();
  if (idle == 0) GTEST_SKIP() << "the heap in use is not known in this build";
  constexpr int kChannels = 1000;
  constexpr int kCycles = 5;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    {
      LocalRecorder local(recorder);
      std::vector<Counter> counters;
      std::vector<Gauge> gauges;
      std::vector<Histogram> histograms;
      std::vector<NvApiMetrics> apis;
      for (int i = 0; i < kChannels; ++i) {
        const auto labels = MetricLabels::for_channel(id, fmt::format("cycle{}_{}", cycle, i));
        const LabelList list = labels.with_telemetry().to_label_list();
        counters.push_back(create_counter("append_bytes_count", list));
        // For channel 993 this is 20993, the figure checked in the report.
        counters.back().increment(20000 + i);
        counters.push_back(create_counter("channel_close_count", list));
        counters.back().increment(1);
        counters.push_back(create_counter("append_bytes_error_count", list));
        gauges.push_back(create_gauge("input_buffer_bytes", list));
        for (const char* name :
             {"input_payload_bytes", "input_payload_rows", "input_buffer_delay_ms",
              "output_payload_rows", "output_payload_compressed_bytes",
              "output_payload_uncompressed_bytes", "payload_compression_ratio",
              "output_buffer_delay_ms", "processing_delay_rows_ms",
              "client_processing_delay_rows_ms", "output_file_rows"}) {
          histograms.push_back(create_histogram(name, list));
          // 1000 / (993 + 7) = 1.0 for channel 993, the max checked below.
          histograms.back().record(1000.0 / (i + 7));
        }
        apis.push_back(NvApiMetrics::create("insert_rows", labels.with_telemetry()));
        apis.back().nv_api_total_count.increment(1);
        apis.back().nv_api_success_latency_ms.record(12.5);
      }
    }                           // the channels close
    recorder->pack_released();  // the client's hand-back after closes
    // 1 << 20 bytes is the 1 MB allowance over the idle figure.
    EXPECT_LT(heap_in_use(), idle + (1 << 20))
        << "cycle " << cycle + 1 << ": " << heap_in_use() << " bytes in use, " << idle << " idle";
  }
  // The clock has not moved since warm-up, so all cycles land in one report.
  EXPECT_EQ(server->request_count(), n) << "a report came between the cycles";
  // After warm-up the default interval applies, here 300 s.
  expect_report_after(300s, ++n);
  const auto report = bodies().back()["logs"];
  std::set<std::string> channels;
  for (const auto& entry : report) {
    const auto& m = entry["message"];
    if (m["type"] != "brv2_channel_metrics") continue;
    channels.insert(m["channel_name"].get<std::string>());
    if (m["channel_name"] == "cycle4_993") {
      EXPECT_EQ(m["metrics"]["append_bytes_count"], 20993);
      EXPECT_EQ(m["metrics"]["channel_close_count"], 1);
      // Never incremented, so it is omitted.
      EXPECT_FALSE(m["metrics"].contains("append_bytes_error_count"));
      // Never set, yet a gauge is reported as 0.0.
      EXPECT_EQ(m["metrics"]["input_buffer_bytes"], 0.0);
      EXPECT_EQ(m["metrics"]["nv_api_total_count_insert_rows"], 1);
      EXPECT_EQ(m["metrics"]["nv_api_success_latency_ms_insert_rows"]["mean"], 12.5);
      EXPECT_EQ(m["metrics"]["input_buffer_delay_ms"]["count"], 1);
      EXPECT_EQ(m["metrics"]["input_buffer_delay_ms"]["max"], 1.0);
      EXPECT_EQ(m["db_name"], "db");
      EXPECT_EQ(m["client_name"], "cli");
    }
  }
  // 1,000 channels over five cycles: 5,000 entries.
  EXPECT_EQ(channels.size(), static_cast<std::size_t>(kChannels * kCycles));
  EXPECT_TRUE(recorder->counters().empty());
  // Sending the report freed every packed byte.
  EXPECT_EQ(recorder->packed_bytes(), 0u);
}

// A report that forgot the metrics of many closed channels has the allocator's free pages
// returned once it is sent; one that forgot a few does not.
TEST_F(TelemetryServiceTest, AReportThatForgotManyMetricsHasTheHeapTrimmed) {
  runtime->handle().count_task_steps();
  std::vector<Counter> channels;
  {
    LocalRecorder local(recorder);
    // One channel more than kTrimAfterForgottenMetrics, each with one telemetry counter.
    for (std::size_t i = 0; i <= kTrimAfterForgottenMetrics; ++i) {
      channels.push_back(create_counter(
          "append_bytes_count",
          MetricLabels::for_channel(id, "ch" + std::to_string(i)).with_telemetry()));
      channels.back().increment(1);
    }
  }
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Baseline count of heap trims taken after the first report.
  const std::uint64_t trims = requested_heap_trims();
  // Releases only the last channel, so the next report forgets a single metric.
  channels.resize(kTrimAfterForgottenMetrics);
  expect_report_after(5s, 2);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Waiting for the runtime to go idle lets any trim request happen before the count is compared.
  EXPECT_TRUE(testing::wait_runtime_idle(runtime->handle()));
  EXPECT_EQ(requested_heap_trims(), trims) << "a report that forgot one metric";
  // Releases the remaining kTrimAfterForgottenMetrics channels, enough for the next report to
  // request a trim.
  channels.clear();
  expect_report_after(5s, 3);
  EXPECT_TRUE(testing::eventually([&] { return requested_heap_trims() > trims; }));
  EXPECT_TRUE(recorder->counters().empty());
}

TEST_F(TelemetryServiceTest, FullErrorQueueDropsAndCounts) {
  // The held first report keeps the queue from draining while it fills.
  server->enqueue({.status = 200, .body = kOkAnswer, .hold = true});
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  LogCapture log;
  // 101 events against a capacity of 100: the last one, "event 100", is dropped and counted.
  for (int i = 0; i < 101; ++i) {
    service->report_error_event(IngestError::non_fatal("event " + std::to_string(i)), "ch");
  }
  EXPECT_EQ(service->dropped_error_events(), 1u);
  EXPECT_TRUE(log.contains(
      "Error event telemetry queue is full (capacity: 100). Dropping error event: type='NonFatal'"));
  server->release_held();
  expect_report_after(5s, 2);
  const auto logs = bodies()[1]["logs"];
  // The client has no metrics, so the entries are the 100 queued events in order and the SDK
  // entry.
  ASSERT_EQ(logs.size(), 101u);  // 100 events and the SDK entry
  EXPECT_EQ(logs[0]["message"]["channel_name"], "ch");
  EXPECT_THAT(logs[0]["message"]["message"].get<std::string>(), HasSubstr("event 0"));
  EXPECT_THAT(logs[99]["message"]["message"].get<std::string>(), HasSubstr("event 99"));
}

TEST_F(TelemetryServiceTest, FlushAndShutdownSendsALastReport) {
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  LogCapture log;
  // The flush sends one last report, the second request.
  ASSERT_TRUE(run(service->flush_and_shutdown()));
  EXPECT_EQ(server->request_count(), 2u);
  EXPECT_TRUE(log.contains("Received shutdown signal, performing final flush for client: db.sch.pipe.cli"));
  EXPECT_TRUE(log.contains("Flush and Shutdown: Graceful shutdown completed for client: db.sch.pipe.cli"));
  EXPECT_TRUE(service->is_finished());
  // A second flush after the task ended succeeds and only logs that it had finished.
  ASSERT_TRUE(run(service->flush_and_shutdown()));
  EXPECT_TRUE(log.contains("Flush and Shutdown: Task for client db.sch.pipe.cli was already finished."));
  // The task has ended: its queue is closed.
  service->report_error_event(IngestError::non_fatal("late"), std::nullopt);
  EXPECT_TRUE(log.contains(
      "Error event telemetry queue is closed. Cannot report error event: type='NonFatal'"));
}

TEST_F(TelemetryServiceTest, FlushDuringASlowReportIsTakenWhenTheReportEnds) {
  server->enqueue({.status = 200, .body = kOkAnswer, .hold = true});
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  LogCapture log;
  // The flush runs on the runtime so the test can release the held report while it waits.
  auto flush = runtime->handle().spawn([s = service] { return s->flush_and_shutdown(); });
  // The flush waits (on the manual clock) while the report hangs; then the last report goes.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  server->release_held();
  ASSERT_TRUE(flush.join_blocking());
  EXPECT_EQ(server->request_count(), 2u);
  EXPECT_TRUE(log.contains("Flush and Shutdown: Graceful shutdown completed for client: db.sch.pipe.cli"));
}

TEST_F(TelemetryServiceTest, FlushAndShutdownGivesUpOnAHeldEndpoint) {
  // Gives the flush a 7 s limit, measured on the manual clock.
  config.telemetry_flush_timeout_seconds = 7s;
  server->enqueue({.status = 200, .body = kOkAnswer, .hold = true});
  start();
  ASSERT_TRUE(server->wait_for_requests(1));  // the first report hangs
  LogCapture log;
  auto flush = runtime->handle().spawn([s = service] { return s->flush_and_shutdown(); });
  // After 6 s the flush still waits for the hung report.
  advance(6s);
  EXPECT_FALSE(flush.is_finished());
  // The 7th second ends the wait: the task is aborted and the flush returns.
  advance(1s);
  ASSERT_TRUE(flush.join_blocking());
  EXPECT_TRUE(log.contains("Flush and Shutdown: Timeout waiting for flush completion for client: "
                           "db.sch.pipe.cli, aborting task"));
  server->release_held();
  EXPECT_TRUE(testing::eventually([&] { return service->is_finished(); }));
  // The aborted task never sent a last report; only the hung first request exists.
  EXPECT_EQ(server->request_count(), 1u);
}

// A flush with a limit shorter than telemetry_flush_timeout_seconds gives up after it, also while
// it waits behind an earlier flush; the task is aborted then, which ends the earlier flush too.
TEST_F(TelemetryServiceTest, AFlushWithALimitGivesUpAfterItBehindAnEarlierOne) {
  server->enqueue({.status = 200, .body = kOkAnswer, .hold = true});
  start();
  ASSERT_TRUE(server->wait_for_requests(1));  // the first report hangs
  LogCapture log;
  // The first flush waits on the hung report with the configured timeout.
  auto first = runtime->handle().spawn([s = service] { return s->flush_and_shutdown(); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The second flush queues behind the first with its own 500 ms limit; two sleepers then exist.
  auto second = runtime->handle().spawn([s = service] { return s->flush_and_shutdown(500ms); });
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  // At 499 ms the second flush still waits.
  clock->advance(499ms);
  EXPECT_FALSE(testing::eventually([&] { return second.is_finished(); }, 100ms));
  // The 500th millisecond times out the second flush, which aborts the task and so ends the first
  // flush.
  clock->advance(1ms);
  ASSERT_TRUE(second.join_blocking());
  ASSERT_TRUE(first.join_blocking());
  EXPECT_TRUE(
      log.contains("Flush and Shutdown: Timeout waiting for an earlier flush for client: "
                   "db.sch.pipe.cli, aborting task"));
  EXPECT_TRUE(testing::eventually([&] { return service->is_finished(); }));
  server->release_held();
  // The aborted task sent no last report.
  EXPECT_EQ(server->request_count(), 1u);
}

TEST(TelemetryServiceStart, RefusedWithoutARecorder) {
  Config config;
  // A null recorder is refused before anything starts, with the error text checked below.
  auto s = TelemetryService::start(nullptr, nullptr, config, ClientIdentifier("d", "s", "p", "c"),
                                   watch_channel(ProcessInfo{}).second, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Unexpected failure: Telemetry recorder is not initialized, source: None");
}

}  // namespace
}  // namespace nv

namespace nv {
namespace {

TEST_F(TelemetryServiceTest, ForgetsReleasedMetricsOfClientsThatNoLongerReport) {
  Counter kept;
  {
    LocalRecorder local(recorder);
    const auto gone = MetricLabels::for_client(ClientIdentifier("db", "sch", "pipe", "gone"));
    // The temporary handle is released at the end of the statement, so no owner keeps this
    // client's counter.
    create_counter("open_channel_error_count", gone.with_telemetry()).increment(1);
    // Another client's metric that its owner still holds stays.
    kept = create_counter("open_channel_error_count",
                          MetricLabels::for_client(ClientIdentifier("db", "sch", "pipe", "alive"))
                              .with_telemetry());
  }
  // Both clients' counters are registered before the service starts.
  ASSERT_EQ(recorder->counters().size(), 2u);
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The first report's pass dropped the released counter of the other client and kept the one
  // still held.
  auto left = recorder->counters();
  ASSERT_EQ(left.size(), 1u);
  // The survivor is the very cell that kept's handle refers to.
  EXPECT_EQ(left[0].second, kept.cell());
  // Nothing of either client went into this client's report.
  EXPECT_EQ(bodies()[0]["logs"].size(), 1u);
}

}  // namespace
}  // namespace nv
