#include "prod/telemetry/telemetry_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "prod/metrics/metric_factory.h"
#include "prod/metrics/nv_api_metrics.h"
#include "prod/metrics/recorder.h"
#include "prod/metrics/telemetry_recorder.h"
#include "testing/engine_test.h"
#include "testing/runtime_idle.h"
#include "util/process_info/free_heap.h"
#include "util/log/log_capture.h"
#include "testing/poll.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using ::testing::HasSubstr;

constexpr const char* kOkAnswer = R"({"data":"ok","success":true})";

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
    EXPECT_EQ(TelemetryService::next_delay(c.elapsed, 61s), c.delay) << c.elapsed.count();
  }
  struct Interval {
    std::chrono::seconds configured, effective;
  };
  for (const auto& i : {Interval{10s, 60s}, Interval{60s, 60s}, Interval{61s, 61s},
                        Interval{300s, 300s}}) {
    Config config;
    config.telemetry_reporting_interval_seconds = i.configured;
    EXPECT_EQ(TelemetryService::reporting_interval(config), i.effective);
  }
}

class TelemetryServiceTest : public testing::EngineTest {
 protected:
  TelemetryServiceTest() {
    recorder = std::make_shared<TelemetryRecorder>();
    id = ClientIdentifier("db", "sch", "pipe", "cli");
    config.oauth_client_secret = "very-secret-client-secret";
    server->set_default({200, kOkAnswer});
    auto [tx, rx] = watch_channel(ProcessInfo{.process_used_memory_bytes = 1048576,
                                              .system_total_memory_bytes = 1048575,
                                              .cpu_usage_percent = 12.3456f});
    process_tx.emplace(std::move(tx));
    process_rx.emplace(std::move(rx));
  }
  ~TelemetryServiceTest() override { service.reset(); }

  void start() {
    auto s = TelemetryService::start_with(recorder, runtime->handle(), management_client(), auth,
                                          config, id, *process_rx, /*is_table_mode=*/false, clock);
    ASSERT_TRUE(s) << s.error().message();
    service = std::move(*s);
  }
  std::vector<nlohmann::ordered_json> bodies() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : server->requests()) out.push_back(nlohmann::ordered_json::parse(r.body));
    return out;
  }
  // Waits until the task sleeps, then moves the clock by `d`.
  void advance(nanoseconds d) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(d);
  }
  // Moves the clock to the next report and waits for it: `delay` after the previous one.
  void expect_report_after(nanoseconds delay, std::size_t count) {
    advance(delay - 1s);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(server->request_count(), count - 1) << "early report";
    clock->advance(1s);
    ASSERT_TRUE(server->wait_for_requests(count));
  }

  std::shared_ptr<TelemetryRecorder> recorder;
  std::optional<WatchSender<ProcessInfo>> process_tx;
  std::optional<WatchReceiver<ProcessInfo>> process_rx;
  std::shared_ptr<TelemetryService> service;
};

TEST_F(TelemetryServiceTest, ReportsOnTheWarmUpSchedule) {
  config.telemetry_reporting_interval_seconds = 61s;
  start();
  ASSERT_TRUE(server->wait_for_requests(1));  // at once
  std::size_t n = 1;
  for (int t = 5; t <= 60; t += 5) expect_report_after(5s, ++n);
  EXPECT_EQ(n, 13u);  // twelve after the initial one in the first minute
  for (int t = 90; t <= 300; t += 30) expect_report_after(30s, ++n);
  expect_report_after(61s, ++n);
  expect_report_after(61s, ++n);
  const auto req = server->requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/telemetry/send/sessionless");
}

TEST_F(TelemetryServiceTest, ASlowReportPushesTheNextTickBack) {
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  server->enqueue({.status = 200, .body = kOkAnswer, .hold = true});
  advance(5s);
  ASSERT_TRUE(server->wait_for_requests(2));
  // The report at 5 s hangs while the clock passes 10 s and 15 s: no second report starts.
  clock->advance(10s);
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
    LocalRecorder local(recorder);
    const auto client = MetricLabels::for_client(id);
    const auto channel = MetricLabels::for_channel(id, "ch1");
    counters.push_back(create_counter("open_channel_error_count", client.with_telemetry()));
    counters.back().increment(2);
    api = NvApiMetrics::create("open_channel", client.with_telemetry());
    api.nv_api_total_count.increment(3);
    counters.push_back(create_counter("initiate_flush_count", client));  // not telemetry
    counters.back().increment(9);
    counters.push_back(create_counter("append_bytes_count", channel.with_telemetry()));  // 0
    gauge = create_gauge("input_buffer_bytes", channel.with_telemetry());
    gauge.set(0.0);
    counters.push_back(
        create_counter("channel_close_count", MetricLabels::for_channel(id, "idle").with_telemetry()));
    auto other = MetricLabels::for_client(ClientIdentifier("db", "sch", "pipe", "other"));
    counters.push_back(create_counter("open_channel_error_count", other.with_telemetry()));
    counters.back().increment(1);
    lat = create_histogram("input_buffer_delay_ms", channel.with_telemetry());
    lat.record(1);
    lat.record(3);
  }
  server->enqueue({.status = 200, .body = kOkAnswer, .hold = true});
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  service->report_error_event(IngestError::fatal("boom"), std::nullopt);
  service->report_error_event(IngestError::fatal("bang"), "ch1");
  server->release_held();
  expect_report_after(5s, 2);

  const auto all = bodies();
  const auto& first = all[0]["logs"];
  ASSERT_EQ(first.size(), 3u) << first.dump();
  std::map<std::string, nlohmann::ordered_json> by_channel;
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
  EXPECT_EQ(ch["metrics"]["input_buffer_delay_ms"]["count"], 2);
  EXPECT_EQ(ch["metrics"]["input_buffer_delay_ms"]["mean"], 2.0);
  EXPECT_FALSE(ch["metrics"].contains("append_bytes_count"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : ch.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("type", "sdk_id", "client_id", "client_name",
                                         "channel_name", "sdk_language", "db_name", "schema_name",
                                         "pipe_name", "is_table_mode", "metrics"));
  EXPECT_EQ(ch["client_id"], id.client_id);
  const auto& sdk = first[2]["message"];
  EXPECT_EQ(sdk["type"], "brv2_sdk_metrics");
  EXPECT_EQ(sdk["process_used_memory_mb"], 1);
  EXPECT_EQ(sdk["system_total_ram_memory_mb"], 0);
  EXPECT_EQ(sdk["cpu_usage_percent"].dump(), "12.346");
  EXPECT_EQ(sdk["sdk_language"], "unknown");
  EXPECT_EQ(first[0]["timestamp"], first[2]["timestamp"]);

  // Second report: histograms were reset, the events come after the metrics, before the SDK.
  const auto& second = all[1]["logs"];
  ASSERT_EQ(second.size(), 5u) << second.dump();
  EXPECT_EQ(second[0]["message"]["type"], "brv2_client_metrics");
  EXPECT_EQ(second[1]["message"]["metrics"].dump(), R"({"input_buffer_bytes":0.0})");
  EXPECT_EQ(second[2]["message"].dump(),
            R"({"type":"brv2_error_event","sdk_id":"unknown","client_id":")" + id.client_id +
                R"(","sdk_language":"unknown","error_type":"Fatal","message":"Unexpected failure: boom, source: None"})");
  EXPECT_EQ(second[3]["message"]["channel_name"], "ch1");
  EXPECT_EQ(second[4]["message"]["type"], "brv2_sdk_metrics");

  // The report carries no token or secret: those ride in the request's headers only.
  for (const auto& r : server->requests()) {
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("test-token")));
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("very-secret")));
    EXPECT_THAT(r.header("Authorization").value_or(""), HasSubstr("test-token"));
  }
}

TEST_F(TelemetryServiceTest, AClosedChannelsMetricsAreSentOnceMoreThenForgotten) {
  Counter appended;
  {
    LocalRecorder local(recorder);
    appended = create_counter("append_bytes_count",
                              MetricLabels::for_channel(id, "gone").with_telemetry());
  }
  appended.increment(5);
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  appended.increment(2);
  appended = Counter();  // the channel closed
  expect_report_after(5s, 2);
  expect_report_after(5s, 3);
  const auto all = bodies();
  EXPECT_EQ(all[0]["logs"][0]["message"]["metrics"]["append_bytes_count"], 5);
  EXPECT_EQ(all[1]["logs"][0]["message"]["metrics"]["append_bytes_count"], 7);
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
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(recorder->pack_released(), 3u);
  expect_report_after(5s, 2);
  expect_report_after(5s, 3);
  const auto all = bodies();
  const auto& second = all[1]["logs"][0]["message"];
  EXPECT_EQ(second["channel_name"], "gone");
  EXPECT_EQ(second["metrics"]["append_bytes_count"], 7);
  EXPECT_EQ(second["metrics"]["input_buffer_bytes"], 64.0);
  EXPECT_EQ(second["metrics"]["input_buffer_delay_ms"]["count"], 3);
  EXPECT_EQ(second["metrics"]["input_buffer_delay_ms"]["mean"], 2.0);
  EXPECT_EQ(all[2]["logs"].size(), 1u) << all[2].dump();
  EXPECT_TRUE(recorder->counters().empty());
  EXPECT_TRUE(recorder->gauges().empty());
  EXPECT_TRUE(recorder->histograms().empty());
}

// A report that forgot the metrics of many closed channels has the allocator's free pages
// returned once it is sent; one that forgot a few does not.
TEST_F(TelemetryServiceTest, AReportThatForgotManyMetricsHasTheHeapTrimmed) {
  runtime->handle().count_task_steps();
  std::vector<Counter> channels;
  {
    LocalRecorder local(recorder);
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
  const std::uint64_t trims = requested_heap_trims();
  channels.resize(kTrimAfterForgottenMetrics);
  expect_report_after(5s, 2);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_TRUE(testing::wait_runtime_idle(runtime->handle()));
  EXPECT_EQ(requested_heap_trims(), trims) << "a report that forgot one metric";
  channels.clear();
  expect_report_after(5s, 3);
  EXPECT_TRUE(testing::eventually([&] { return requested_heap_trims() > trims; }));
  EXPECT_TRUE(recorder->counters().empty());
}

TEST_F(TelemetryServiceTest, FullErrorQueueDropsAndCounts) {
  server->enqueue({.status = 200, .body = kOkAnswer, .hold = true});
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  LogCapture log;
  for (int i = 0; i < 101; ++i) {
    service->report_error_event(IngestError::non_fatal("event " + std::to_string(i)), "ch");
  }
  EXPECT_EQ(service->dropped_error_events(), 1u);
  EXPECT_TRUE(log.contains(
      "Error event telemetry queue is full (capacity: 100). Dropping error event: type='NonFatal'"));
  server->release_held();
  expect_report_after(5s, 2);
  const auto logs = bodies()[1]["logs"];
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
  ASSERT_TRUE(run(service->flush_and_shutdown()));
  EXPECT_EQ(server->request_count(), 2u);
  EXPECT_TRUE(log.contains("Received shutdown signal, performing final flush for client: db.sch.pipe.cli"));
  EXPECT_TRUE(log.contains("Flush and Shutdown: Graceful shutdown completed for client: db.sch.pipe.cli"));
  EXPECT_TRUE(service->is_finished());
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
  auto flush = runtime->handle().spawn([s = service] { return s->flush_and_shutdown(); });
  // The flush waits (on the manual clock) while the report hangs; then the last report goes.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  server->release_held();
  ASSERT_TRUE(flush.join_blocking());
  EXPECT_EQ(server->request_count(), 2u);
  EXPECT_TRUE(log.contains("Flush and Shutdown: Graceful shutdown completed for client: db.sch.pipe.cli"));
}

TEST_F(TelemetryServiceTest, FlushAndShutdownGivesUpOnAHeldEndpoint) {
  config.telemetry_flush_timeout_seconds = 7s;
  server->enqueue({.status = 200, .body = kOkAnswer, .hold = true});
  start();
  ASSERT_TRUE(server->wait_for_requests(1));  // the first report hangs
  LogCapture log;
  auto flush = runtime->handle().spawn([s = service] { return s->flush_and_shutdown(); });
  advance(6s);
  EXPECT_FALSE(flush.is_finished());
  advance(1s);
  ASSERT_TRUE(flush.join_blocking());
  EXPECT_TRUE(log.contains("Flush and Shutdown: Timeout waiting for flush completion for client: "
                           "db.sch.pipe.cli, aborting task"));
  server->release_held();
  EXPECT_TRUE(testing::eventually([&] { return service->is_finished(); }));
  EXPECT_EQ(server->request_count(), 1u);
}

TEST(TelemetryServiceStart, RefusedWithoutARecorder) {
  Config config;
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
    create_counter("open_channel_error_count", gone.with_telemetry()).increment(1);
    // Another client's metric that its owner still holds stays.
    kept = create_counter("open_channel_error_count",
                          MetricLabels::for_client(ClientIdentifier("db", "sch", "pipe", "alive"))
                              .with_telemetry());
  }
  ASSERT_EQ(recorder->counters().size(), 2u);
  start();
  ASSERT_TRUE(server->wait_for_requests(1));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  auto left = recorder->counters();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].second, kept.cell());
  // Nothing of either client went into this client's report.
  EXPECT_EQ(bodies()[0]["logs"].size(), 1u);
}

}  // namespace
}  // namespace nv
