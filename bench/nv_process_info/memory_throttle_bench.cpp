// The memory check runs on every append from every host thread: measures the accepting path
// (the common one), which must neither allocate, wait nor write shared memory, from 1 to 8
// threads, beside the same check over a latest-value channel (a shared lock per check), and the
// refusing path for comparison. The CPU column is the CPU time of one check (all threads' CPU
// over all their checks); with readers that share no written cache line it stays flat as
// threads are added.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "thread_allocations.h"
#include "util/config/config.h"
#include "util/process_info/memory_throttle.h"

namespace {

constexpr std::uint64_t GiB = 1ull << 30;

nv::ProcessInfo sample(std::uint64_t system_used) {
  nv::ProcessInfo p;
  p.process_used_memory_bytes = 2 * GiB;
  p.process_total_memory_bytes = 8 * GiB;
  p.pod_used_memory_bytes = 3 * GiB;
  p.pod_total_memory_bytes = 16 * GiB;
  p.system_used_memory_bytes = system_used;
  p.system_total_memory_bytes = 64 * GiB;
  return p;
}

struct Setup {
  std::shared_ptr<nv::ProcessInfoCell> cell;
  std::pair<nv::WatchSender<nv::ProcessInfo>, nv::WatchReceiver<nv::ProcessInfo>> channel;
  nv::MemoryThrottle throttle;  // reads the cell
  nv::MemoryThrottle watched;   // reads the channel
  explicit Setup(std::uint64_t system_used)
      : cell(std::make_shared<nv::ProcessInfoCell>(sample(system_used))),
        channel(nv::watch_channel(sample(system_used))),
        throttle{cell},
        watched(nv::MemoryThrottle::from_config(channel.second, nv::Config{})) {
    watched.mem_throttle_threshold_percentage = throttle.mem_throttle_threshold_percentage;
    watched.skip_mem_throttle_if_available_bytes = throttle.skip_mem_throttle_if_available_bytes;
  }
  void publish(std::uint64_t system_used) {
    cell->store(sample(system_used));
    channel.first.send(sample(system_used));
  }
};

Setup& accepting() {
  static Setup* setup = new Setup(8 * GiB);
  return *setup;
}

void BM_CheckAccepts(benchmark::State& state) {
  const nv::MemoryThrottle& throttle = accepting().throttle;
  const std::size_t allocs_before = t_allocations;
  for (auto _ : state) {
    auto r = throttle.check("db", "schema", "pipe", "client", "channel", 1 << 20);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_check"] = benchmark::Counter(
      static_cast<double>(t_allocations - allocs_before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CheckAccepts)->ThreadRange(1, 8);

// The same check over the latest-value channel: every reader writes the channel's lock.
void BM_CheckAcceptsOverChannel(benchmark::State& state) {
  const nv::MemoryThrottle& throttle = accepting().watched;
  for (auto _ : state) {
    auto r = throttle.check("db", "schema", "pipe", "client", "channel", 1 << 20);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckAcceptsOverChannel)->ThreadRange(1, 8);

void BM_CheckRefuses(benchmark::State& state) {
  static Setup* setup = new Setup(63 * GiB);
  for (auto _ : state) {
    auto r = setup->throttle.check("db", "schema", "pipe", "client", "channel", 1 << 20);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckRefuses);

// Readers while the sampler publishes a new sample every 50 microseconds (a thousand times
// more often than its real 50 ms pause).
void BM_CheckAcceptsWhilePublishing(benchmark::State& state) {
  static Setup* setup = new Setup(8 * GiB);
  static std::atomic<bool> stop{false};
  static std::thread* writer = nullptr;
  if (state.thread_index() == 0) {
    stop = false;
    writer = new std::thread([] {
      std::uint64_t i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        setup->publish(8 * GiB + (++i % 1024));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  for (auto _ : state) {
    auto r = setup->throttle.check("db", "schema", "pipe", "client", "channel", 1 << 20);
    benchmark::DoNotOptimize(r);
  }
  if (state.thread_index() == 0) {
    stop = true;
    writer->join();
    delete writer;
  }
}
BENCHMARK(BM_CheckAcceptsWhilePublishing)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
