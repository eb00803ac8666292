// The append path records several metrics per call: measures a counter increment, a gauge set
// and a histogram record through handles registered with the installed recorder set (Prometheus
// and telemetry recorders behind the fan-out, telemetry-marked metrics), against a plain
// std::atomic add and store in the same run, from 1 and 8 threads updating the same metric.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "prod/metrics/metric_factory.h"
#include "prod/metrics/prometheus_exporter.h"
#include "prod/metrics/recorder.h"
#include "prod/metrics/telemetry_recorder.h"

namespace nv {
namespace {

struct Handles {
  Counter counter;
  Gauge gauge;
  Histogram histogram;
  Histogram plain_histogram;  // exporter only (not telemetry-marked)
};

const Handles& handles() {
  static const Handles h = [] {
    auto prometheus = std::make_shared<PrometheusRecorder>(system_clock());
    auto telemetry = std::make_shared<TelemetryRecorder>();
    static auto fanout = std::make_shared<FanoutRecorder>(
        std::vector<std::shared_ptr<Recorder>>{prometheus, telemetry});
    LocalRecorder local(fanout);
    const MetricLabels labels =
        MetricLabels::for_channel(ClientIdentifier("db", "schema", "pipe", "client"), "channel");
    return Handles{create_counter("append_bytes_count", labels.with_telemetry()),
                   create_gauge("input_buffer_bytes", labels.with_telemetry()),
                   create_histogram("input_buffer_delay_ms", labels.with_telemetry()),
                   create_histogram("processing_delay_ms", labels)};
  }();
  return h;
}

std::atomic<std::uint64_t> g_reference{0};

// Latencies in milliseconds over four orders of magnitude, as the engine records them.
constexpr double kLatencies[] = {0.4, 1.7, 3.2, 12.5, 48.0, 130.0, 870.0, 2400.0};

void BM_AtomicAdd(benchmark::State& state) {
  for (auto _ : state) g_reference.fetch_add(3, std::memory_order_relaxed);
}
BENCHMARK(BM_AtomicAdd)->Threads(1)->Threads(8);

void BM_AtomicStore(benchmark::State& state) {
  double x = 0;
  for (auto _ : state) {
    g_reference.store(std::bit_cast<std::uint64_t>(x), std::memory_order_relaxed);
    x += 1;
  }
}
BENCHMARK(BM_AtomicStore)->Threads(1)->Threads(8);

void BM_CounterIncrement(benchmark::State& state) {
  const Counter& c = handles().counter;
  for (auto _ : state) c.increment(3);
}
BENCHMARK(BM_CounterIncrement)->Threads(1)->Threads(8);

void BM_GaugeSet(benchmark::State& state) {
  const Gauge& g = handles().gauge;
  double x = 0;
  for (auto _ : state) {
    g.set(x);
    x += 1;
  }
}
BENCHMARK(BM_GaugeSet)->Threads(1)->Threads(8);

void BM_GaugeIncrement(benchmark::State& state) {
  const Gauge& g = handles().gauge;
  for (auto _ : state) g.increment(1.5);
}
BENCHMARK(BM_GaugeIncrement)->Threads(1)->Threads(8);

void BM_HistogramRecordTelemetryAndExporter(benchmark::State& state) {
  const Histogram& h = handles().histogram;
  std::size_t i = 0;
  for (auto _ : state) h.record(kLatencies[i++ & 7]);
}
BENCHMARK(BM_HistogramRecordTelemetryAndExporter)->Threads(1)->Threads(8);

void BM_HistogramRecordExporterOnly(benchmark::State& state) {
  const Histogram& h = handles().plain_histogram;
  std::size_t i = 0;
  for (auto _ : state) h.record(kLatencies[i++ & 7]);
}
BENCHMARK(BM_HistogramRecordExporterOnly)->Threads(1)->Threads(8);

void BM_EmptyCounter(benchmark::State& state) {
  const Counter c;
  for (auto _ : state) c.increment(3);
}
BENCHMARK(BM_EmptyCounter)->Threads(1);

}  // namespace
}  // namespace nv

BENCHMARK_MAIN();
