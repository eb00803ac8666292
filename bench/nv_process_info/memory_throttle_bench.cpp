// The memory check runs on every append: measures the accepting path (the common one), which
// must neither allocate nor wait, and the refusing path for comparison, on one thread and with
// readers on several threads while a writer publishes samples.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "util/process_info/memory_throttle.h"

namespace {

// Allocations made by the calling thread.
thread_local std::size_t t_allocations = 0;

}  // namespace

// Counts every allocation of the program, to show that an accepted check makes none. (GCC takes
// the free() of a replaced operator delete for a mismatch.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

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
  std::pair<nv::WatchSender<nv::ProcessInfo>, nv::WatchReceiver<nv::ProcessInfo>> channel;
  nv::MemoryThrottle throttle;
  explicit Setup(std::uint64_t system_used)
      : channel(nv::watch_channel(sample(system_used))), throttle{channel.second} {}
};

void BM_CheckAccepts(benchmark::State& state) {
  static Setup* setup = new Setup(8 * GiB);
  const std::size_t allocs_before = t_allocations;
  for (auto _ : state) {
    auto r = setup->throttle.check("db", "schema", "pipe", "client", "channel", 1 << 20);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_check"] = benchmark::Counter(
      static_cast<double>(t_allocations - allocs_before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CheckAccepts);
BENCHMARK(BM_CheckAccepts)->Threads(4);

void BM_CheckRefuses(benchmark::State& state) {
  static Setup* setup = new Setup(63 * GiB);
  for (auto _ : state) {
    auto r = setup->throttle.check("db", "schema", "pipe", "client", "channel", 1 << 20);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckRefuses);

// Readers while the sampler publishes a new sample as fast as it can (far more often than the
// real 50 ms pause).
void BM_CheckAcceptsWhilePublishing(benchmark::State& state) {
  static Setup* setup = new Setup(8 * GiB);
  static std::atomic<bool> stop{false};
  static std::thread* writer = nullptr;
  if (state.thread_index() == 0) {
    stop = false;
    writer = new std::thread([] {
      std::uint64_t i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        setup->channel.first.send(sample(8 * GiB + (++i % 1024)));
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
BENCHMARK(BM_CheckAcceptsWhilePublishing)->Threads(1)->Threads(3);

}  // namespace

BENCHMARK_MAIN();
