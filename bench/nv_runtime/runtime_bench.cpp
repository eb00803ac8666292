// Spawn plus join of a trivial task on the worker runtime, against the same shape in bare asio
// (co_spawn on a fresh strand of a thread-pool io_context, awaited by the spawning coroutine)
// in the same run. Both run the loop inside one coroutine on a 4-thread pool.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <thread>
#include <vector>

#include "util/runtime/runtime.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kBatch = 1000;

asio::awaitable<int> trivial(int i) {
  co_return i + 1;
}

void BM_RuntimeSpawnJoin(benchmark::State& state) {
  auto rt = std::move(nv::Runtime::create(kWorkers).value());
  auto h = rt->handle();
  for (auto _ : state) {
    auto sum = nv::block_on(h, [h]() -> asio::awaitable<long> {
      long total = 0;
      for (int i = 0; i < kBatch; ++i) {
        auto task = h.spawn(trivial(i));
        total += (co_await task.join()).value();
      }
      co_return total;
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RuntimeSpawnJoin)->UseRealTime();

void BM_AsioCoSpawnAwait(benchmark::State& state) {
  asio::io_context io(kWorkers);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto _ : state) {
    std::promise<long> done;
    asio::co_spawn(
        asio::make_strand(io),
        [&io]() -> asio::awaitable<long> {
          long total = 0;
          for (int i = 0; i < kBatch; ++i) {
            total += co_await asio::co_spawn(asio::make_strand(io), trivial(i), asio::use_awaitable);
          }
          co_return total;
        },
        [&done](std::exception_ptr, long total) { done.set_value(total); });
    benchmark::DoNotOptimize(done.get_future().get());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  work.reset();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_AsioCoSpawnAwait)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
