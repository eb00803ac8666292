#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/write.hpp>
#include <cerrno>
#include <cmath>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <latch>
#include <map>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "prod/metrics/client_metrics.h"
#include "prod/metrics/dd_sketch.h"
#include "prod/metrics/metric_factory.h"
#include "prod/metrics/metric_labels.h"
#include "prod/metrics/metrics_test_util.h"
#include "prod/metrics/nv_api_metrics.h"
#include "prod/metrics/prometheus_exporter.h"
#include "prod/metrics/recorder.h"
#include "prod/metrics/summary_histogram.h"
#include "prod/metrics/telemetry_recorder.h"
#include "testing/poll.h"
#include "testing/descriptors.h"
#include "util/log/log.h"
#include "util/log/log_capture.h"
#include "util/runtime/runtime.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using metrics_test::closed_by_peer;
using metrics_test::connect_loopback;
using metrics_test::http_exchange;
using metrics_test::http_get;
using metrics_test::readable_now;
using metrics_test::run_command;

const ClientIdentifier kClient("db", "sch", "pipe", "cli");

// Fetches the exposition over HTTP and parses it with the reference Python client, printing one
// line per sample: type, name, labels sorted by key, value.
constexpr const char* kParseExposition = R"(
import sys
import urllib.request
from prometheus_client.parser import text_string_to_metric_families

body = urllib.request.urlopen(sys.argv[1], timeout=10).read().decode("utf-8")
for family in text_string_to_metric_families(body):
    for s in family.samples:
        labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
        print(f"{family.type} {s.name} {{{labels}}} {s.value!r}")
)";

std::vector<std::string> label_texts(const std::vector<MetricLabel>& labels) {
  std::vector<std::string> out;
  for (const auto& l : labels) out.push_back(l.key + "=" + l.value);
  return out;
}

TEST(MetricLabels, LabelListOrder) {
  const MetricLabels client = MetricLabels::for_client(kClient);
  MetricLabels api = client;
  api.api_name = "open_channel";
  struct Case {
    MetricLabels labels;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> base = {"client_name=cli", "db_name=db", "schema_name=sch",
                                         "pipe_name=pipe"};
  auto with = [&](std::vector<std::string> tail) {
    auto v = base;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const Case cases[] = {
      {client, with({"channel_name="})},
      {client.with_telemetry(), with({"channel_name=", "telemetry=true"})},
      {api, with({"channel_name=", "api_name=open_channel"})},
      {api.with_telemetry(), with({"channel_name=", "api_name=open_channel", "telemetry=true"})},
      {MetricLabels::for_channel(kClient, "ch1"), with({"channel_name=ch1"})},
      {MetricLabels::for_channel(kClient, "ch1").with_telemetry(),
       with({"channel_name=ch1", "telemetry=true"})},
  };
  for (const auto& c : cases) EXPECT_EQ(label_texts(c.labels.to_labels()), c.expected);
}

TEST(MetricLabels, FromKeyRoundTrip) {
  MetricLabels api = MetricLabels::for_channel(kClient, "ch");
  api.api_name = "insert_rows";
  const MetricLabels client = MetricLabels::for_client(kClient);
  for (const MetricLabels& labels : {client, client.with_telemetry(), api, api.with_telemetry()}) {
    const MetricKey key("m", labels.to_labels());
    auto back = MetricLabels::from_key(key, kClient);
    ASSERT_TRUE(back);
    MetricLabels expected = labels;
    // A client-level key carries an empty channel_name label: present and empty, not absent.
    if (!expected.channel_name) expected.channel_name = "";
    EXPECT_EQ(*back, expected);
  }
}

TEST(MetricLabels, FromKeyRules) {
  struct Case {
    std::vector<MetricLabel> labels;
    std::optional<std::string> channel;
    std::optional<std::string> api;
    bool telemetry;
    bool matches;
  };
  const Case cases[] = {
      // Another client of the process.
      {{{"client_name", "other"}}, std::nullopt, std::nullopt, false, false},
      // Client names compare byte for byte.
      {{{"client_name", "CLI"}}, std::nullopt, std::nullopt, false, false},
      // Unknown labels are ignored; a repeated key: the later label wins.
      {{{"client_name", "x"}, {"zone", "a"}, {"client_name", "cli"}, {"api_name", ""}},
       std::nullopt, "", false, true},
      {{{"client_name", "cli"}, {"telemetry", "True"}}, std::nullopt, std::nullopt, false, true},
      {{{"client_name", "cli"}, {"telemetry", "1"}}, std::nullopt, std::nullopt, false, true},
      {{{"client_name", "cli"}, {"channel_name", "c"}, {"telemetry", "true"}}, "c", std::nullopt,
       true, true},
  };
  for (const auto& c : cases) {
    auto got = MetricLabels::from_key(MetricKey("m", c.labels), kClient);
    ASSERT_EQ(got.has_value(), c.matches);
    if (!got) continue;
    EXPECT_EQ(got->channel_name, c.channel);
    EXPECT_EQ(got->api_name, c.api);
    EXPECT_EQ(got->telemetry, c.telemetry);
  }
}

TEST(TelemetryRecorder, KeepsOnlyTelemetryMarkedMetrics) {
  auto recorder = std::make_shared<TelemetryRecorder>(3);
  EXPECT_EQ(recorder->shard_count(), 4u);
  LocalRecorder local(recorder);
  const auto plain = MetricLabels::for_client(kClient);
  EXPECT_TRUE(create_counter("plain", plain).is_empty());
  const MetricKey upper("c", {{"client_name", "cli"}, {"telemetry", "True"}});
  EXPECT_TRUE(recorder->register_counter(upper).is_empty());
  EXPECT_TRUE(recorder->counters().empty());

  // The same key twice: one cell.
  auto a = create_counter("c", plain.with_telemetry());
  auto b = create_counter("c", plain.with_telemetry());
  a.increment(1);
  b.increment(1);
  auto entries = recorder->counters();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second->value(), 2u);
  a.absolute(1);
  EXPECT_EQ(entries[0].second->value(), 2u);
  a.absolute(9);
  EXPECT_EQ(entries[0].second->value(), 9u);

  auto g = create_gauge("g", plain.with_telemetry());
  g.set(5);
  g.increment(2.5);
  EXPECT_EQ(recorder->gauges().at(0).second->value(), 7.5);
  g.decrement(0.5);
  EXPECT_EQ(recorder->gauges().at(0).second->value(), 7.0);
}

TEST(TelemetryRecorder, ClientsShareMetricsExactlyWhenTheirNamesAreEqual) {
  auto recorder = std::make_shared<TelemetryRecorder>();
  LocalRecorder local(recorder);
  const ClientMetrics a = ClientMetrics::create(ClientIdentifier("db", "sch", "pipe", "cli"));
  const ClientMetrics same = ClientMetrics::create(ClientIdentifier("db", "sch", "pipe", "cli"));
  const ClientMetrics other = ClientMetrics::create(ClientIdentifier("db", "sch", "pipe", "cli2"));
  EXPECT_EQ(a.open_channel_error_count.cell(), same.open_channel_error_count.cell());
  EXPECT_NE(a.open_channel_error_count.cell(), other.open_channel_error_count.cell());
  EXPECT_EQ(a.open_channel_api_metrics.nv_api_total_count.cell(),
            same.open_channel_api_metrics.nv_api_total_count.cell());
  // Plain members are not kept by the telemetry recorder.
  EXPECT_TRUE(a.initiate_flush_count.is_empty());
}

TEST(TelemetryRecorder, ForgetsAMetricOnlyWhenNoOwnerHoldsIt) {
  auto recorder = std::make_shared<TelemetryRecorder>();
  LocalRecorder local(recorder);
  auto c = create_counter("c", MetricLabels::for_channel(kClient, "ch").with_telemetry());
  c.increment(3);
  {
    auto entries = recorder->counters();
    EXPECT_FALSE(recorder->forget_counter_if_final(entries[0].first, 1));
  }
  c = Counter();
  auto entries = recorder->counters();
  EXPECT_EQ(entries[0].second->value(), 3u);
  EXPECT_TRUE(recorder->forget_counter_if_final(entries[0].first, 1));
  EXPECT_TRUE(recorder->counters().empty());
}

// A metric whose owners are gone waits for a report of its client; one whose client never
// reports is forgotten, on demand and by registration once a shard has grown enough.
TEST(TelemetryRecorder, ForgetsReleasedMetricsOfClientsThatDoNotReport) {
  auto recorder = std::make_shared<TelemetryRecorder>(1);
  LocalRecorder local(recorder);
  const ClientIdentifier quiet("db", "sch", "pipe", "quiet");
  const ClientIdentifier reporting("db", "sch", "pipe", "reporting");
  recorder->add_reporting_client("reporting");
  const auto telemetry = [](const ClientIdentifier& client, const std::string& channel) {
    return MetricLabels::for_channel(client, channel).with_telemetry();
  };
  auto held = create_counter("held", telemetry(quiet, "a"));
  create_counter("released", telemetry(quiet, "a")).increment(1);
  create_histogram("released", telemetry(reporting, "a")).record(1);
  recorder->register_gauge(MetricKey("unlabelled", {{"telemetry", "true"}})).set(1);
  EXPECT_EQ(recorder->forget_unreported(), 1u);
  EXPECT_EQ(recorder->counters().size(), 1u);
  EXPECT_EQ(recorder->counters()[0].second, held.cell());
  EXPECT_EQ(recorder->histograms().size(), 1u) << "its client's next report reads it";
  EXPECT_EQ(recorder->gauges().size(), 1u) << "no client to tell whether one reports it";

  // Its client stops reporting (a second client of the name still does), then the last one.
  recorder->add_reporting_client("reporting");
  recorder->remove_reporting_client("reporting");
  EXPECT_EQ(recorder->forget_unreported(), 0u);
  recorder->remove_reporting_client("reporting");
  EXPECT_EQ(recorder->forget_unreported(), 1u);
  EXPECT_TRUE(recorder->histograms().empty());

  // Channels come and go under a client that never reports and no one calls forget_unreported():
  // what they leave stays within a multiple of what lives.
  for (int k = 0; k < 20000; ++k) {
    create_counter("released", telemetry(quiet, std::to_string(k))).increment(1);
  }
  EXPECT_LT(recorder->counters().size(), 2000u);
  recorder->forget_unreported();
  ASSERT_EQ(recorder->counters().size(), 1u);
  EXPECT_EQ(recorder->counters()[0].second, held.cell());
}

// Keys built from one label list share it and every copy of a name is one text, so that a key a
// recorder holds costs a few words; keys of equal content are equal however they were built.
TEST(MetricKey, SharesItsLabelListAndName) {
  const LabelList list = MetricLabels::for_channel(kClient, "ch").with_telemetry().to_label_list();
  const MetricKey a("input_buffer_delay_ms", list);
  const MetricKey b("input_buffer_delay_ms", list);
  const MetricKey other_name("output_buffer_delay_ms", list);
  const MetricKey separate("input_buffer_delay_ms", *list);
  EXPECT_EQ(a.label_list(), list);
  EXPECT_EQ(&a.name(), &b.name());
  EXPECT_EQ(&a.name(), &separate.name());
  EXPECT_NE(separate.label_list(), list);
  EXPECT_EQ(a, separate);
  EXPECT_EQ(a.hash(), separate.hash());
  EXPECT_FALSE(a == other_name);
  const MetricKey bare("m", std::vector<MetricLabel>{});
  EXPECT_TRUE(bare.labels().empty());
  EXPECT_EQ(bare, MetricKey("m", LabelList()));
}

// The released metrics of a reporting client wait for its next report folded into their final
// figures, grouped by channel, and their keys and cells go; those with nothing to report leave
// no figure. A metric still held, one of a client that does not report, stay as they are. The
// report takes the figures once.
TEST(TelemetryRecorder, FoldsReleasedMetricsUntilTheirReport) {
  auto recorder = std::make_shared<TelemetryRecorder>(1);
  LocalRecorder local(recorder);
  recorder->add_reporting_client("cli");
  const LabelList channel =
      MetricLabels::for_channel(kClient, "ch").with_telemetry().to_label_list();
  const auto quiet =
      MetricLabels::for_channel(ClientIdentifier("db", "sch", "pipe", "quiet"), "ch");
  auto held = create_counter("held", channel);
  held.increment(1);
  create_counter("sent", channel).increment(7);
  create_counter("zero", channel);
  create_gauge("buffered", channel).set(3.5);
  {
    auto delay = create_histogram("delay", channel);
    for (double v : {1.0, 2.0, 3.0}) delay.record(v);
  }
  create_histogram("idle", channel);
  NvApiMetrics::create("insert_rows", MetricLabels::for_channel(kClient, "ch").with_telemetry())
      .nv_api_total_count.increment(2);
  auto quiet_cell = recorder->register_counter(MetricKey("sent", quiet.with_telemetry().to_labels()));
  quiet_cell.increment(1);
  const auto quiet_ptr = quiet_cell.cell();
  quiet_cell = Counter();

  // sent, zero, buffered, delay, idle and the API's five
  EXPECT_EQ(recorder->pack_released(), 10u);
  EXPECT_EQ(recorder->pack_released(), 0u) << "folded again";
  std::map<std::string, std::shared_ptr<CounterCell>> counters;
  for (auto& [k, c] : recorder->counters())
    counters.emplace(k.name() + "/" + k.labels()[0].value, c);
  ASSERT_EQ(counters.size(), 2u);
  EXPECT_EQ(counters.at("held/cli"), held.cell());
  EXPECT_EQ(counters.at("sent/quiet"), quiet_ptr) << "its client's metrics are not folded";
  EXPECT_TRUE(recorder->gauges().empty());
  EXPECT_TRUE(recorder->histograms().empty());
  EXPECT_TRUE(recorder->take_packed("quiet").empty());

  auto figures = recorder->take_packed("cli");
  ASSERT_EQ(figures.size(), 1u);
  EXPECT_EQ(figures[0].labels, MetricLabels::for_channel(kClient, "ch"));
  std::map<std::string, PackedFigures::Value> values(figures[0].metrics.begin(),
                                                     figures[0].metrics.end());
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(std::get<std::uint64_t>(values.at("sent")), 7u);
  EXPECT_EQ(std::get<std::uint64_t>(values.at("nv_api_total_count_insert_rows")), 2u);
  EXPECT_EQ(std::get<double>(values.at("buffered")), 3.5);
  const auto& delay = std::get<HistogramSummary>(values.at("delay"));
  EXPECT_EQ(delay.count, 3u);
  EXPECT_EQ(delay.mean, 2);
  EXPECT_EQ(delay.max, 3);
  EXPECT_EQ(delay.min, 1);
  EXPECT_NEAR(delay.median, 2, 0.02);
  EXPECT_TRUE(recorder->take_packed("cli").empty()) << "taken once";
  EXPECT_EQ(recorder->packed_bytes(), 0u);

  // The channel opens again: a new counter.
  auto again = create_counter("sent", channel);
  EXPECT_EQ(again.cell()->value(), 0u);
}

// A folded figure reads back as a report writes it: rounded to three decimals (halves away from
// zero), or as it was where that rounding leaves it as it is.
TEST(TelemetryRecorder, FoldedFiguresKeepWhatAReportWrites) {
  const double kCases[] = {
      0.0,     -0.0, 1.5,   1234.5678, -2.0004,  1e-4,      -1e-4, 0.0005,
      -0.0005, 7e15, 1e300, -1e300,    INFINITY, -INFINITY, NAN,   123456789.123456,
      2.675,   1e-9};
  const auto written = [](double x) {
    const double scaled = x * 1000;
    if (!std::isfinite(scaled) || std::abs(scaled) >= 4503599627370496.0) return x;
    return std::round(scaled) / 1000;
  };
  const auto same = [](double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
  };
  auto recorder = std::make_shared<TelemetryRecorder>(1);
  LocalRecorder local(recorder);
  recorder->add_reporting_client("cli");
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    create_gauge("g" + std::to_string(i), MetricLabels::for_channel(kClient, "ch").with_telemetry())
        .set(kCases[i]);
  }
  {
    auto h = create_histogram("h", MetricLabels::for_channel(kClient, "ch").with_telemetry());
    for (int v = 1; v <= 100; ++v) h.record(v * 1.25);
  }
  ASSERT_EQ(recorder->pack_released(), std::size(kCases) + 1);
  auto figures = recorder->take_packed("cli");
  ASSERT_EQ(figures.size(), 1u);
  for (const auto& [name, value] : figures[0].metrics) {
    if (name == "h") {
      const auto& h = std::get<HistogramSummary>(value);
      EXPECT_EQ(h.count, 100u);
      EXPECT_EQ(h.min, 1.25);
      EXPECT_EQ(h.max, 125);
      EXPECT_EQ(h.mean, written(63.125));
      EXPECT_LT(h.median, h.p90);
      EXPECT_LT(h.p90, h.p99);
      continue;
    }
    const double x = kCases[std::stoul(name.substr(1))];
    EXPECT_TRUE(same(std::get<double>(value), written(x)))
        << x << " read back as " << std::get<double>(value);
  }
}

// A thousand closed channels' figures, as a client past its first minutes keeps them for up to
// five minutes until its next report, take a few bytes per metric.
TEST(TelemetryRecorder, AThousandClosedChannelsFoldIntoLittleMemory) {
  auto recorder = std::make_shared<TelemetryRecorder>(1);
  LocalRecorder local(recorder);
  recorder->add_reporting_client("cli");
  for (int i = 0; i < 1000; ++i) {
    const LabelList labels = MetricLabels::for_channel(kClient, fmt::format("channel_{}", i))
                                 .with_telemetry()
                                 .to_label_list();
    create_counter("append_bytes_count", labels).increment(20000 + i);
    create_counter("channel_close_count", labels).increment(1);
    create_gauge("input_buffer_bytes", labels).set(0);
    for (const char* name : {"input_payload_bytes", "input_payload_rows", "input_buffer_delay_ms",
                             "output_payload_rows", "output_payload_compressed_bytes",
                             "output_payload_uncompressed_bytes", "payload_compression_ratio",
                             "output_buffer_delay_ms", "processing_delay_rows_ms",
                             "client_processing_delay_rows_ms"}) {
      create_histogram(name, labels).record(1000.0 / (i + 7));
    }
  }
  EXPECT_EQ(recorder->pack_released(), 13000u);
  EXPECT_LT(recorder->packed_bytes(), 200'000u);
  EXPECT_EQ(recorder->take_packed("cli").size(), 1000u);
}

TEST(SummaryHistogram, SummaryAndReset) {
  SummaryHistogram h;
  h.keep_interval();
  auto empty = h.summary(true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count, 0u);
  EXPECT_EQ(empty->max, -INFINITY);
  EXPECT_EQ(empty->min, INFINITY);
  EXPECT_EQ(empty->mean, 0);
  EXPECT_EQ(empty->median, 0);
  EXPECT_EQ(empty->p99, 0);

  for (double v : {1.0, 2.0, 3.0}) h.record(v);
  h.record(NAN);  // dropped
  auto peek = h.summary(false);
  auto s = h.summary(true);
  ASSERT_TRUE(s);
  EXPECT_EQ(peek->count, 3u);
  EXPECT_EQ(s->count, 3u);
  EXPECT_EQ(s->max, 3);
  EXPECT_EQ(s->min, 1);
  EXPECT_EQ(s->mean, 2);
  EXPECT_NEAR(s->median, 2, 0.02);
  EXPECT_EQ(h.summary(true)->count, 0u);

  h.record_many(4, 3);
  EXPECT_EQ(h.summary(true)->mean, 4);
}

double exact_quantile(std::vector<double> sorted, double q) {
  std::sort(sorted.begin(), sorted.end());
  return sorted[static_cast<std::size_t>(std::floor(q * static_cast<double>(sorted.size() - 1)))];
}

TEST(DDSketch, QuantilesWithinRelativeAccuracy) {
  std::mt19937_64 rng(7);
  auto draw = [&](auto dist, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(dist(rng));
    return v;
  };
  struct Case {
    const char* name;
    std::vector<double> values;
  };
  std::vector<double> mixed = draw(std::normal_distribution<double>(0, 50), 5000);
  for (int i = 0; i < 300; ++i) mixed.push_back(0.0);
  const Case cases[] = {
      {"uniform latencies", draw(std::uniform_real_distribution<double>(0.5, 2000), 20000)},
      {"lognormal sizes", draw(std::lognormal_distribution<double>(8, 3), 20000)},
      {"negative, zero and positive", mixed},
      {"constant", std::vector<double>(100, 42.0)},
      {"single", {3.25}},
  };
  for (const auto& c : cases) {
    DDSketch sketch(kSketchRelativeAccuracy, kSketchMaxBins, kSketchMinValue);
    for (double v : c.values) sketch.add(v);
    for (double q : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99, 1.0}) {
      const double exact = exact_quantile(c.values, q);
      EXPECT_LE(std::abs(sketch.quantile(q) - exact), 0.01 * std::abs(exact) + 1e-12)
          << c.name << " q=" << q;
    }
  }
}

TEST(DDSketch, BoundedBinsKeepHighQuantilesAccurate) {
  // Values over 24 orders of magnitude need more than 1024 bins (about 9 orders): the lowest
  // ones are merged, and the quantiles in the upper 9 orders stay accurate.
  std::vector<double> values;
  for (int e = -12; e < 12; ++e) {
    for (int i = 1; i <= 100; ++i) values.push_back(std::pow(10.0, e) * (1 + i / 100.0));
  }
  DDSketch sketch(kSketchRelativeAccuracy, kSketchMaxBins, kSketchMinValue);
  for (double v : values) sketch.add(v);
  for (double q : {0.7, 0.9, 0.99, 1.0}) {
    const double exact = exact_quantile(values, q);
    EXPECT_LE(std::abs(sketch.quantile(q) - exact), 0.01 * exact) << q;
  }
}

TEST(SocketAddress, Table) {
  struct Case {
    std::string address;
    std::string port;
    std::optional<std::string> parsed;  // none: refused
  };
  const Case cases[] = {
      {"127.0.0.1", "50000", "127.0.0.1:50000"},
      {"0.0.0.0", "0", "0.0.0.0:0"},
      {"[::1]", "9000", "[::1]:9000"},
      {"[2001:db8::7]", "65535", "[2001:db8::7]:65535"},
      {"::1", "9000", std::nullopt},
      {"localhost", "9000", std::nullopt},
      {"example.com", "80", std::nullopt},
      {"127.0.0.1", "65536", std::nullopt},
      {"127.0.0.1", "9x", std::nullopt},
      {"127.0.0.1", "", std::nullopt},
      {"127.0.0.1", "-1", std::nullopt},
      {"127.1", "80", std::nullopt},
      {"[fe80::1%eth0]", "80", std::nullopt},
      {"127.0.0.1:80", "80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_socket_address(c.address + ":" + c.port);
    ASSERT_EQ(got.has_value(), c.parsed.has_value()) << c.address << " " << c.port;
    if (got) {
      EXPECT_EQ(socket_address_text(*got), *c.parsed);
    } else {
      EXPECT_EQ(got.error(), "invalid socket address syntax");
    }
  }
}

class Exposition : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    clock_ = std::make_shared<ManualClock>();
    prometheus_ = std::make_shared<PrometheusRecorder>(clock_);
    telemetry_ = std::make_shared<TelemetryRecorder>();
    fanout_ = std::make_shared<FanoutRecorder>(
        std::vector<std::shared_ptr<Recorder>>{prometheus_, telemetry_});
  }
  void TearDown() override {
    exporter_.reset();
    runtime_.reset();
  }
  int serve() {
    auto exporter = PrometheusExporter::start(
        runtime_->handle(), {asio::ip::make_address("127.0.0.1"), 0}, prometheus_, clock_);
    EXPECT_TRUE(exporter);
    exporter_ = std::move(*exporter);
    return exporter_->local_endpoint().port();
  }

  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<PrometheusRecorder> prometheus_;
  std::shared_ptr<TelemetryRecorder> telemetry_;
  std::shared_ptr<FanoutRecorder> fanout_;
  std::unique_ptr<PrometheusExporter> exporter_;
};

TEST_F(Exposition, FanoutSharesOneCellBetweenRecorders) {
  LocalRecorder local(fanout_);
  const auto labels = MetricLabels::for_client(kClient);
  ClientMetrics m = ClientMetrics::create(kClient);
  m.open_channel_error_count.increment(2);
  m.initiate_flush_count.increment(5);
  // Telemetry sees only the marked one; Prometheus both.
  std::vector<std::string> telemetry_names;
  for (const auto& [key, cell] : telemetry_->counters()) {
    if (cell->value() != 0) telemetry_names.push_back(key.name());
  }
  EXPECT_EQ(telemetry_names, std::vector<std::string>{"open_channel_error_count"});
  const std::string text = prometheus_->render();
  EXPECT_NE(text.find("initiate_flush_count{client_name=\"cli\",db_name=\"db\",schema_name=\"sch\","
                      "pipe_name=\"pipe\",channel_name=\"\"} 5\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("open_channel_error_count{client_name=\"cli\",db_name=\"db\","
                      "schema_name=\"sch\",pipe_name=\"pipe\",channel_name=\"\",telemetry=\"true\"} 2"),
            std::string::npos)
      << text;
  // The API set's keys end with channel_name "", api_name, telemetry "true".
  EXPECT_NE(text.find("nv_api_total_count{client_name=\"cli\",db_name=\"db\",schema_name=\"sch\","
                      "pipe_name=\"pipe\",channel_name=\"\",api_name=\"open_channel\","
                      "telemetry=\"true\"} 0"),
            std::string::npos)
      << text;

  // A histogram recorded once reaches both readers through one lock.
  auto h = create_histogram("lat", labels.with_telemetry());
  h.record(10);
  h.record(30);
  EXPECT_EQ(telemetry_->histograms().at(0).second->summary(true)->count, 2u);
  EXPECT_NE(prometheus_->render().find("lat_count{"), std::string::npos);
  EXPECT_NE(prometheus_->render().find("} 40\n"), std::string::npos);
}

// A released metric that the exporter still shows keeps its one cell: folding would take it
// from the exporter.
TEST_F(Exposition, PackingLeavesMetricsTheExporterHolds) {
  {
    LocalRecorder local(fanout_);
    create_counter("sent", MetricLabels::for_channel(kClient, "ch").with_telemetry()).increment(3);
  }
  telemetry_->add_reporting_client("cli");
  const auto before = telemetry_->counters();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(telemetry_->pack_released(), 0u);
  EXPECT_EQ(telemetry_->counters().at(0).second, before[0].second);
}

TEST_F(Exposition, ScrapeOverLoopbackPassesPromtoolAndPythonParser) {
  LocalRecorder local(fanout_);
  const auto labels = MetricLabels::for_channel(kClient, "ch \"quoted\"\\ \n");
  create_counter("append_bytes_count", labels.with_telemetry()).increment(1234);
  create_gauge("input_buffer_bytes", labels).set(7.5);
  create_gauge("unbounded_value", labels).set(INFINITY);
  auto h = create_histogram("input_buffer_delay_ms", labels);
  for (int i = 1; i <= 100; ++i) h.record(i);
  NvApiMetrics::create("insert_rows", labels.with_telemetry()).nv_api_total_count.increment(3);
  create_histogram("never_recorded_ms", labels);
  const int port = serve();

  auto answer = http_get(port, "/metrics");
  EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(answer.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_EQ(http_get(port, "/").body, answer.body);
  EXPECT_EQ(http_get(port, "/other").status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(http_get(port, "/metrics", false, "POST").status_line,
            "HTTP/1.1 405 Method Not Allowed");

  // promtool: no parse error; only the lint remarks that the fixed metric names and the
  // absence of descriptions cause.
  auto lint = run_command("promtool check metrics", answer.body);
  EXPECT_TRUE(lint.exit_code == 0 || lint.exit_code == 3) << lint.output;
  std::istringstream lines(lint.output);
  for (std::string line; std::getline(lines, line);) {
    const bool expected = line.ends_with(" no help text") ||
                          line.ends_with(" counter metrics should have \"_total\" suffix") ||
                          line.ends_with(" metric names should not contain abbreviated units") ||
                          line.ends_with(" non-histogram and non-summary metrics should not have "
                                         "\"_count\" suffix");
    EXPECT_TRUE(expected) << line;
  }

  auto parsed = run_command(
      "/usr/bin/python3 - http://127.0.0.1:" + std::to_string(port) + "/metrics",
      kParseExposition);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.output;
  const std::string ch = "channel_name=ch \"quoted\"\\ \n,client_name=cli,db_name=db,";
  for (const std::string& expected : {
           // The reference parser names a counter's sample with the "_total" suffix.
           "counter append_bytes_count_total {" + ch + "pipe_name=pipe,schema_name=sch,telemetry=true} 1234.0",
           "gauge input_buffer_bytes {" + ch + "pipe_name=pipe,schema_name=sch} 7.5",
           "gauge unbounded_value {" + ch + "pipe_name=pipe,schema_name=sch} inf",
           "summary input_buffer_delay_ms {" + ch + "pipe_name=pipe,quantile=0,schema_name=sch} 1.0",
           "summary input_buffer_delay_ms {" + ch + "pipe_name=pipe,quantile=1,schema_name=sch} 100.0",
           "summary input_buffer_delay_ms_sum {" + ch + "pipe_name=pipe,schema_name=sch} 5050.0",
           "summary input_buffer_delay_ms_count {" + ch + "pipe_name=pipe,schema_name=sch} 100.0",
           "counter nv_api_total_count_total {api_name=insert_rows," + ch +
               "pipe_name=pipe,schema_name=sch,telemetry=true} 3.0",
           "summary never_recorded_ms_count {" + ch + "pipe_name=pipe,schema_name=sch} 0.0",
       }) {
    EXPECT_NE(parsed.output.find(expected + "\n"), std::string::npos) << expected << "\n"
                                                                      << parsed.output;
  }
  // The median of 1..100 within 1%.
  const std::string median_label = "quantile=0.5,schema_name=sch} ";
  const auto median_at = parsed.output.find(median_label);
  ASSERT_NE(median_at, std::string::npos);
  const double median = std::stod(parsed.output.substr(median_at + median_label.size()));
  EXPECT_NEAR(median, 50, 0.5);
}

TEST_F(Exposition, MetricIdleForTheTimeoutIsNoLongerExposed) {
  LocalRecorder local(fanout_);
  const auto labels = MetricLabels::for_client(kClient);
  auto kept = create_counter("kept_count", labels);
  auto idle = create_gauge("idle_gauge", labels);
  auto dropped = create_counter("dropped_count", labels);
  idle.set(1);
  dropped.increment(1);
  auto present = [&](std::string_view name) {
    return prometheus_->render().find(std::string(name) + "{") != std::string::npos;
  };
  EXPECT_TRUE(present("idle_gauge"));
  dropped = Counter();  // its owner is gone
  clock_->advance(299s);
  kept.increment(1);
  EXPECT_TRUE(present("idle_gauge"));
  EXPECT_TRUE(present("dropped_count"));
  clock_->advance(1s);
  EXPECT_FALSE(present("idle_gauge"));
  EXPECT_FALSE(present("dropped_count"));
  EXPECT_TRUE(present("kept_count"));
  // Setting the same value again is no change; a new value shows the gauge again.
  idle.set(1);
  EXPECT_FALSE(present("idle_gauge"));
  idle.set(2);
  EXPECT_TRUE(present("idle_gauge"));
  // The released metric was forgotten: registering it again starts from zero.
  EXPECT_EQ(create_counter("dropped_count", labels).cell()->value(), 0u);
}


// A channel reopened under its name (or a client re-created with the same names) registers its
// metrics again, possibly after one recorder forgot them while the other still held them: the
// new handle must reach both, carrying on from the value the holder kept.
TEST_F(Exposition, MetricRegisteredAgainAfterOneRecorderForgotItKeepsOneCell) {
  LocalRecorder local(fanout_);
  const auto labels = MetricLabels::for_client(kClient).with_telemetry();
  const std::string sample_labels =
      "{client_name=\"cli\",db_name=\"db\",schema_name=\"sch\",pipe_name=\"pipe\","
      "channel_name=\"\",telemetry=\"true\"}";
  auto exposed = [&](std::string_view name) {
    const std::string text = prometheus_->render();
    const std::string prefix = std::string(name) + sample_labels + " ";
    const auto at = text.find(prefix);
    if (at == std::string::npos) return std::string("absent");
    return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
  };
  auto telemetry_counter = [&](std::string_view name) {
    for (const auto& [key, cell] : telemetry_->counters()) {
      if (key.name() == name) return std::to_string(cell->value());
    }
    return std::string("absent");
  };

  struct Owner {  // a channel's handles of one counter, gauge and histogram
    Counter counter;
    Gauge gauge;
    Histogram histogram;
  };
  auto open = [&] {
    return Owner{create_counter("reopened_count", labels), create_gauge("reopened_gauge", labels),
                 create_histogram("reopened_ms", labels)};
  };

  // The exporter forgets first (idle, no owner); telemetry still holds the cells.
  {
    Owner first = open();
    first.counter.increment(6);
    first.gauge.set(2.5);
    first.histogram.record(4);
    EXPECT_EQ(exposed("reopened_count"), "6");
  }
  clock_->advance(kPrometheusIdleTimeout);
  EXPECT_EQ(exposed("reopened_count"), "absent");
  EXPECT_EQ(exposed("reopened_gauge"), "absent");
  EXPECT_EQ(exposed("reopened_ms_count"), "absent");
  Owner again = open();
  again.counter.increment(1);
  again.gauge.increment(1);
  again.histogram.record(6);
  EXPECT_EQ(exposed("reopened_count"), "7");
  EXPECT_EQ(telemetry_counter("reopened_count"), "7");
  EXPECT_EQ(exposed("reopened_gauge"), "3.5");
  EXPECT_EQ(telemetry_->gauges().at(0).second->value(), 3.5);
  EXPECT_EQ(exposed("reopened_ms_count"), "2");
  EXPECT_EQ(telemetry_->histograms().at(0).second->summary(true)->count, 2u);

  // Telemetry forgets first (final value reported); the exporter still holds the cell.
  again.counter = Counter();
  auto entries = telemetry_->counters();
  ASSERT_TRUE(telemetry_->forget_counter_if_final(entries.at(0).first, 1));
  entries.clear();
  again.counter = create_counter("reopened_count", labels);
  again.counter.increment(1);
  EXPECT_EQ(exposed("reopened_count"), "8");
  EXPECT_EQ(telemetry_counter("reopened_count"), "8");
}


// Peers that connect and send nothing (or stall) must not take the endpoint dark: a new
// connection beyond the limit takes the slot of the oldest one still waiting for its request
// head, and the head deadline closes the others. The exporter's clock stands still here, so
// only the eviction can serve the scrape.
TEST_F(Exposition, ScrapeBesideIdleConnectionsIsAnswered) {
  LocalRecorder local(fanout_);
  create_counter("scraped_count", MetricLabels::for_client(kClient)).increment(1);
  const int port = serve();
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  // One more than the exporter holds: the newest takes the slot of the oldest.
  for (std::size_t i = 0; i <= kPrometheusMaxConnections; ++i) {
    idle.push_back(connect_loopback(io, port));
  }
  EXPECT_TRUE(closed_by_peer(idle[0]));
  // One of them has sent half a request head and stalled: it is waiting all the same.
  asio::write(idle[1], asio::buffer(std::string_view("GET /metrics HTTP/1.1\r\nHo")));

  auto answer = http_get(port, "/metrics");
  EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(answer.body.find("scraped_count{"), std::string::npos) << answer.body;
  EXPECT_TRUE(closed_by_peer(idle[1]));
  EXPECT_FALSE(readable_now(idle[2]));

  // The rest wait for their heads until the deadline.
  ASSERT_TRUE(clock_->wait_for_sleepers(idle.size() - 2));
  clock_->advance(kPrometheusRequestHeadTimeout - 1s);
  EXPECT_FALSE(readable_now(idle[2]));
  clock_->advance(1s);
  for (std::size_t i = 2; i < idle.size(); ++i) EXPECT_TRUE(closed_by_peer(idle[i])) << i;
}

// Honest scrapers that connect at the same moment are all answered, none reset.
TEST_F(Exposition, ConcurrentScrapersAreAllAnswered) {
  LocalRecorder local(fanout_);
  create_counter("scraped_count", MetricLabels::for_client(kClient)).increment(1);
  const int port = serve();
  constexpr int kScrapers = 32;
  for (int round = 0; round < 3; ++round) {
    std::latch connected(kScrapers);
    std::vector<std::string> status(kScrapers);
    std::vector<std::thread> scrapers;
    for (int i = 0; i < kScrapers; ++i) {
      scrapers.emplace_back([&, i] {
        asio::io_context io;
        auto socket = connect_loopback(io, port);
        // All connected before any sends its request: every one holds a connection at once.
        connected.arrive_and_wait();
        status[i] = http_exchange(socket, "/metrics").status_line;
      });
    }
    for (auto& t : scrapers) t.join();
    for (int i = 0; i < kScrapers; ++i) {
      EXPECT_EQ(status[i], "HTTP/1.1 200 OK") << "round " << round << ", scraper " << i;
    }
  }
}


// Scrapes that arrive within a short time of a rendering's start share it: the page is
// rendered about once per that time however many scrapes come, and a later scrape sees the
// values of its own time.
TEST_F(Exposition, ScrapesOfOneGenerationShareARendering) {
  LocalRecorder local(fanout_);
  auto counter = create_counter("scraped_count", MetricLabels::for_client(kClient));
  counter.increment(1);
  const int port = serve();
  auto scraped = [&] {
    const std::string body = http_get(port, "/metrics").body;
    const std::string prefix = "scraped_count{";
    const auto at = body.find(prefix);
    if (at == std::string::npos) return std::string("absent");
    const auto value = body.find("} ", at) + 2;
    return body.substr(value, body.find('\n', value) - value);
  };
  EXPECT_EQ(scraped(), "1");
  counter.increment(1);
  clock_->advance(kPrometheusPageReuse - 1ms);
  EXPECT_EQ(scraped(), "1");
  clock_->advance(1ms);
  EXPECT_EQ(scraped(), "2");
}

// What 200 busy channels expose: several histograms each, a page of megabytes.
std::vector<Histogram> register_large_page() {
  std::vector<Histogram> held;
  for (int channel = 0; channel < 200; ++channel) {
    const auto labels = MetricLabels::for_channel(kClient, fmt::format("channel_{:03}", channel));
    for (int metric = 0; metric < 24; ++metric) {
      held.push_back(create_histogram(fmt::format("channel_operation_{:02}_latency_ms", metric),
                                      labels));
      held.back().record(channel + metric);
    }
  }
  return held;
}

// Whether a scrape's answer is whole: a 200 whose body has the announced length.
::testing::AssertionResult whole_answer(const metrics_test::TimedAnswer& t) {
  const auto& a = t.answer;
  const std::string length_field = "Content-Length: ";
  const auto at = a.head.find(length_field);
  if (a.status_line != "HTTP/1.1 200 OK" || at == std::string::npos ||
      std::stoull(a.head.substr(at + length_field.size())) != a.body.size()) {
    return ::testing::AssertionFailure()
           << "status \"" << a.status_line << "\", " << a.body.size() << " body bytes after "
           << t.took.count() << " ms";
  }
  return ::testing::AssertionSuccess();
}

// How long an honest scrape may take beside peers that hold the exporter's connections: well
// below the request head timeout (kPrometheusRequestHeadTimeout, 5 s) and the reader's safety
// net of 5 s that a scrape kept out would meet, and above what a two-core machine running the
// other suites beside this one under a sanitizer takes (1.6 s seen).
constexpr std::chrono::seconds kHonestScrape{3};

// Peers that send a whole request and never read the answer hold their connections for the
// answer deadline (which the standing clock here never reaches). Beside as many of them as the
// exporter holds, with a page of megabytes, an honest scrape is answered at once (within
// kHonestScrape), and the answers the connections hold share their renderings instead of one
// copy each.
TEST_F(Exposition, ScrapeBesideNonReadingConnectionsIsAnsweredAtOnce) {
  LocalRecorder local(fanout_);
  const auto held = register_large_page();
  const std::size_t page = prometheus_->render().size();
  ASSERT_GE(page, std::size_t{4} << 20);
  const int port = serve();
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> non_readers;
  for (std::size_t i = 0; i < kPrometheusMaxConnections; ++i) {
    non_readers.push_back(connect_loopback(io, port));
    asio::write(non_readers.back(),
                asio::buffer(std::string_view("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  // Every one has its answer under way, and stalls once its socket buffers are full.
  ASSERT_TRUE(testing::eventually([&] {
    return std::ranges::all_of(non_readers, [](auto& s) { return readable_now(s); });
  }));

  for (int scrape = 0; scrape < 3; ++scrape) {
    const auto t = metrics_test::timed_http_get(port, "/metrics");
    EXPECT_TRUE(whole_answer(t)) << "scrape " << scrape;
    EXPECT_LT(t.took, kHonestScrape) << "scrape " << scrape;
    EXPECT_GE(t.answer.body.size(), page) << "scrape " << scrape;
  }
  // The exporter's clock stands still: every answer is of one scrape generation, one rendering.
  EXPECT_EQ(exporter_->answer_bytes(), page);
}

// Connections opened flat out (held open, never sending a byte) take every slot again and
// again: an honest scrape that arrives in the middle of such a burst is still answered at once
// (within kHonestScrape), not evicted before its request is read.
TEST_F(Exposition, ScrapeBesideAConnectFloodIsAnsweredAtOnce) {
  LocalRecorder local(fanout_);
  create_counter("scraped_count", MetricLabels::for_client(kClient)).increment(1);
  const int port = serve();
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(port));
  asio::io_context io;
  std::deque<asio::ip::tcp::socket> flood;  // the newest 256 stay open
  auto burst = [&](int connections) {
    for (int i = 0; i < connections; ++i) {
      asio::ip::tcp::socket s(io);
      std::error_code ec;
      s.connect(endpoint, ec);
      if (ec) continue;
      flood.push_back(std::move(s));
      if (flood.size() > 256) flood.pop_front();
    }
  };
  // 8 rounds of 256 connections, each with a scrape amid them: about 2,000 in all.
  for (int scrape = 0; scrape < 8; ++scrape) {
    burst(128);
    auto get = metrics_test::start_http_get(port, "/metrics");
    burst(128);
    const auto t = metrics_test::finish_http_get(get);
    EXPECT_TRUE(whole_answer(t)) << "scrape " << scrape;
    EXPECT_LT(t.took, kHonestScrape) << "scrape " << scrape;
  }
}

using testing::open_descriptors;

// Holds the process at its descriptor limit while it lives: lowers the soft limit to just above
// the highest descriptor open now and fills every free number below it.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int spare = ::open("/dev/null", O_RDONLY);
    int highest = spare;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    fillers_.push_back(spare);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::dup(spare)) >= 0;) fillers_.push_back(fd);
    exhausted_ = errno == EMFILE;
  }
  ~DescriptorsExhausted() { release(); }
  bool exhausted() const { return exhausted_; }
  void release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool exhausted_ = false;
};

// Out of descriptors, every accept fails while the connection stays in the listen backlog:
// the loop pauses between attempts (one attempt per pause, on the exporter's clock) and logs
// the failure at a bounded rate; once descriptors are free again, scrapes are answered.
TEST_F(Exposition, AcceptFailureBacksOffAndIsLoggedAtABoundedRate) {
  LocalRecorder local(fanout_);
  create_counter("scraped_count", MetricLabels::for_client(kClient)).increment(1);
  const int port = serve();
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(port));
  LogCapture log(LogLevel::Warn);
  // Peers opened now, connected (one per step) when no descriptor is left.
  constexpr int kSteps = 61;
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> peers;
  for (int i = 0; i < kSteps; ++i) peers.emplace_back(io).open(asio::ip::tcp::v4());
  // Out of descriptors, UndefinedBehaviorSanitizer cannot check a dynamic type it has not seen
  // yet (its memory probe needs a pipe): the failure path's types are seen here first.
  const std::size_t descriptors_before_scrape = open_descriptors();
  ASSERT_EQ(http_get(port, "/metrics").status_line, "HTTP/1.1 200 OK");
  // The exporter closes its side of the scrape once it reads the end of the request stream. A
  // descriptor freed after the exhaustion below would let one accept succeed, and the connection
  // it serves would sleep on the clock beside the accept loop.
  ASSERT_TRUE(testing::eventually([&] { return open_descriptors() == descriptors_before_scrape; }));
  NV_LOG_WARN("core::prod::metrics", "before exhaustion: {}",
              std::error_code(EMFILE, std::system_category()).message());
  log.clear();
  // The scrape's deadlines have left the clock: from here on its only sleeper is the accept loop.
  ASSERT_TRUE(testing::eventually([&] { return clock_->pending_sleepers() == 0; }));

  // Out of descriptors, a failed check could not even be reported (see above): what happens
  // is noted first and checked once descriptors are free again.
  DescriptorsExhausted exhausted;
  const bool was_exhausted = exhausted.exhausted();
  peers[0].connect(endpoint);
  // The first failure is logged at once, then the loop sleeps its pause (it does not spin).
  const bool paused = clock_->wait_for_sleepers(1, 5s);
  const auto lines_at_first_pause = log.matching("accept failed").size();
  // One attempt per second of the clock (the longest pause); the next line comes a minute
  // after the first and counts the failures since.
  int paused_seconds = 0;
  std::size_t lines_before_a_minute = 0;
  for (int second = 1; paused && second < kSteps; ++second) {
    peers[second].connect(endpoint);
    clock_->advance(1s);
    if (!clock_->wait_for_sleepers(1, 5s)) break;
    if (second == 59) lines_before_a_minute = log.matching("accept failed").size();
    paused_seconds = second;
  }
  const auto lines = log.matching("accept failed");
  exhausted.release();

  ASSERT_TRUE(was_exhausted);
  ASSERT_TRUE(paused);
  EXPECT_EQ(lines_at_first_pause, 1u);
  EXPECT_EQ(paused_seconds, kSteps - 1);
  EXPECT_EQ(lines_before_a_minute, 1u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Prometheus exporter: accept failed: Too many open files"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("accept failed: Too many open files (60 failures since the previous "
                          "report)"),
            std::string::npos)
      << lines[1];

  clock_->advance(1s);
  EXPECT_EQ(http_get(port, "/metrics").status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(log.matching("accept failed").size(), 2u);
}

}  // namespace
}  // namespace nv
