#include "util/process_info/free_heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace nv {
namespace {

// Each round is a fresh process whose first trims come from several threads at once. Where
// glibc's malloc was never used (a host with jemalloc or tcmalloc, the sanitizer builds), glibc's
// trim starts its allocator on the calling thread without a lock: the process crashed there or
// aborted as the threads ended ("malloc assertion failure in __malloc_arena_thread_freeres").
TEST(FreeHeap, FirstTrimsFromManyThreadsAtOnceLeaveTheProcessSound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 5; ++round) {
    EXPECT_EXIT(
        {
          std::atomic<bool> go{false};
          std::vector<std::thread> threads;
          for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&go] {
              while (!go.load()) std::this_thread::yield();
              (void)return_free_heap_to_os();
            });
          }
          go.store(true);
          for (auto& t : threads) t.join();
          std::exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace nv
