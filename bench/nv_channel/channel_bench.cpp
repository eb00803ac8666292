// The host's append path: Channel::append_rows of 1 KiB NDJSON rows on a channel whose metrics
// are registered with the installed recorders (Prometheus and telemetry behind the fan-out) and
// whose own pipeline drains the append queue to a loopback service that acknowledges every
// insert; beside it, in the same run, a plain mutex-protected std::deque push drained by a
// consumer thread. From 1 and 8 threads.
//
// Counters: `allocs` is operator new calls per call on the appending thread (the host's row
// buffers are made beforehand, outside the timing); `refused` is the share of appends the
// channel refused with ReceiverSaturated because the pipeline had fallen behind (refusal is the
// cheaper path, so a high share flatters the figure).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#include "acking_service.h"
#include "prod/channel/channel.h"
#include "prod/metrics/prometheus_exporter.h"
#include "prod/metrics/recorder.h"
#include "prod/metrics/telemetry_recorder.h"
#include "thread_allocations.h"
#include "util/log/log.h"

namespace nv {
namespace {

// A realistic NDJSON row of about 1 KiB: mixed fields, numbers, nested object, free text.
std::string make_row(std::mt19937_64& rng) {
  static const char* kWords[] = {"alpha", "delta", "orbit", "mesh", "quartz", "lumen", "vector",
                                 "sable", "pivot", "ember", "tide", "harbor", "cinder", "drift"};
  std::string text;
  while (text.size() < 700) {
    text += kWords[rng() % 14];
    text += ' ';
  }
  return fmt::format(
      R"({{"id":{},"ts":"2024-05-01T12:{:02}:{:02}.{:03}Z","user":{{"name":"user{}","tier":"{}",)"
      R"("score":{:.3f}}},"tags":["{}","{}"],"active":{},"amount":{},"note":"{}"}})",
      rng() % 1000000000, rng() % 60, rng() % 60, rng() % 1000, rng() % 100000,
      (rng() & 1) ? "gold" : "free", (rng() % 100000) / 1000.0, kWords[rng() % 14],
      kWords[rng() % 14], (rng() & 1) ? "true" : "false", rng() % 100000, text);
}

const std::vector<std::string>& rows() {
  static const std::vector<std::string> r = [] {
    std::mt19937_64 rng(7);
    std::vector<std::string> out;
    for (int i = 0; i < 256; ++i) out.push_back(make_row(rng));
    return out;
  }();
  return r;
}

struct Pipeline {
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<testing::HttpTestServer> server;
  std::shared_ptr<Channel> channel;
};

Pipeline& pipeline() {
  static Pipeline* p = [] {
    init_logger(std::getenv("BR_LOG_LEVEL") ? std::getenv("BR_LOG_LEVEL") : "error");
    auto* out = new Pipeline;
    out->runtime = Runtime::create(4).value();
    Config config;
    out->server = bench::start_acking_service(config);
    // Row mode throughout: this benchmark has no object store behind it.
    config.max_buffered_kb_for_rowset_mode = 1u << 20;
    config.max_rowset_payload_size_mb = 255;
    // Room for a whole run, so that every append is accepted while the pipeline (compression
    // at a few hundred MB/s) catches up behind it.
    config.max_append_bytes_to_buffer = std::uint64_t{1} << 30;
    auto data = bench::make_data_client(*out->runtime, config);
    auto prometheus = std::make_shared<PrometheusRecorder>(system_clock());
    auto telemetry = std::make_shared<TelemetryRecorder>();
    static auto fanout = std::make_shared<FanoutRecorder>(
        std::vector<std::shared_ptr<Recorder>>{prometheus, telemetry});
    LocalRecorder local(fanout);
    ChannelClientParts parts;
    parts.config = config;
    parts.data_client = data;
    parts.runtime = out->runtime->handle();
    parts.clock = system_clock();
    out->channel = Channel::create({"DB", "SCH", "PIPE", "client", "bench"}, "ct", parts,
                                   std::make_shared<bench::NullCallback>(), false)
                       .value();
    return out;
  }();
  return *p;
}

// The host's row buffers are made ahead, a block at a time with the timer paused, so that the
// figure is the append path alone (glibc's malloc of fresh 1 KiB buffers while the pipeline
// still holds megabytes of earlier ones costs more than the append itself).
constexpr std::size_t kBlock = 4096;

// One thread's supply of row buffers: `take` hands the next one, making the next block with the
// timer paused when the last is used up.
class RowFeed {
 public:
  explicit RowFeed(const benchmark::State& state)
      : i_(static_cast<std::size_t>(state.thread_index()) * 31) {}

  Chunk take(benchmark::State& state) {
    if (next_ == kBlock) {
      state.PauseTiming();
      refill();
      next_ = 0;
      state.ResumeTiming();
    }
    return std::move(block_[next_++]);
  }

 private:
  void refill() {
    const auto& r = rows();
    block_.clear();
    block_.reserve(kBlock);
    for (std::size_t k = 0; k < kBlock; ++k) {
      const std::string& row = r[i_++ % r.size()];
      block_.emplace_back(row.begin(), row.end());
    }
  }

  std::size_t i_;
  std::vector<Chunk> block_;
  std::size_t next_ = kBlock;
};

void BM_AppendRows(benchmark::State& state) {
  auto& channel = *pipeline().channel;
  RowFeed feed(state);
  std::uint64_t refused = 0;
  std::uint64_t calls = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    Chunk row = feed.take(state);
    const std::uint64_t before = t_allocations;
    auto out = channel.append_rows(std::move(row), 1, std::nullopt, std::nullopt, false);
    allocs += t_allocations - before;
    if (!out) {
      if (refused++ == 0 && state.thread_index() == 0) {
        state.SetLabel(std::string(out.error().error_code()));
      }
    }
    ++calls;
  }
  const double n = static_cast<double>(calls ? calls : 1);
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs) / n, benchmark::Counter::kAvgThreads);
  state.counters["refused"] =
      benchmark::Counter(static_cast<double>(refused) / n, benchmark::Counter::kAvgThreads);
  state.SetBytesProcessed(static_cast<std::int64_t>(calls * 1024));
}
BENCHMARK(BM_AppendRows)->Threads(1)->Threads(8)->Iterations(200'000)->UseRealTime();

// The reference: a mutex-protected deque of row buffers, drained by a consumer thread.
struct PlainQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Chunk> queue;
  std::atomic<bool> stop{false};
  std::thread consumer;
  PlainQueue() {
    consumer = std::thread([this] {
      std::deque<Chunk> taken;
      while (!stop.load()) {
        {
          std::unique_lock lock(mu);
          cv.wait_for(lock, std::chrono::milliseconds(1), [this] { return !queue.empty(); });
          taken.swap(queue);
        }
        taken.clear();
      }
    });
  }
};

PlainQueue& plain() {
  static PlainQueue* q = new PlainQueue;
  return *q;
}

void BM_PlainDequePush(benchmark::State& state) {
  auto& q = plain();
  RowFeed feed(state);
  std::uint64_t calls = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    Chunk row = feed.take(state);
    const std::uint64_t before = t_allocations;
    {
      std::lock_guard lock(q.mu);
      q.queue.push_back(std::move(row));
    }
    allocs += t_allocations - before;
    ++calls;
  }
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(allocs) / static_cast<double>(calls ? calls : 1),
      benchmark::Counter::kAvgThreads);
  state.SetBytesProcessed(static_cast<std::int64_t>(calls * 1024));
}
BENCHMARK(BM_PlainDequePush)->Threads(1)->Threads(8)->Iterations(200'000)->UseRealTime();

}  // namespace
}  // namespace nv

BENCHMARK_MAIN();
