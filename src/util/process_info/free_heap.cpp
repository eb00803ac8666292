#include "util/process_info/free_heap.h"

#include <atomic>
#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>

#include <mutex>
#endif

namespace nv {

namespace {
#if defined(__GLIBC__)
// One trim at a time. Where glibc's malloc is not the process's allocator (a host linked with
// jemalloc or tcmalloc, the sanitizer builds), glibc's allocator has not started, and its trim
// starts it on the calling thread without a lock: two first trims at once, from the hand-back
// after the last client and an engine's requested trim on two workers, broke its state (a crash
// there, or an abort as their threads ended). There the trim finds nothing to give back.
std::mutex g_trim_mutex;
#endif

std::atomic<std::size_t> g_owners{0};
std::atomic<HeapHandBack> g_hand_back{nullptr};
// A trim is queued and has not started yet: later requests fold into it.
std::atomic<bool> g_trim_queued{false};
std::atomic<std::uint64_t> g_requested_trims{0};

asio::awaitable<void> requested_trim() {
  // Cleared before the trim, so that memory freed while it runs asks for another.
  g_trim_queued.store(false);
  (void)return_free_heap_to_os();
  g_requested_trims.fetch_add(1);
  co_return;
}
}  // namespace

bool return_free_heap_to_os() noexcept {
#if defined(__GLIBC__)
  const std::scoped_lock lock(g_trim_mutex);
  (void)malloc_trim(0);
  return true;
#else
  return false;
#endif
}

void request_heap_trim(const RuntimeHandle& runtime) {
  if (!runtime.usable_here()) return;
  if (g_trim_queued.exchange(true)) return;
  (void)runtime.spawn(requested_trim());
}

std::uint64_t requested_heap_trims() noexcept { return g_requested_trims.load(); }

HeapOwner::HeapOwner(std::optional<RuntimeHandle> runtime) noexcept
    : runtime_(std::move(runtime)) {
  g_owners.fetch_add(1);
}

HeapOwner::~HeapOwner() {
  if (g_owners.fetch_sub(1) != 1) return;
  const HeapHandBack hand_back = g_hand_back.load();
  if (hand_back == nullptr || !runtime_ || !runtime_->usable_here()) return;
  hand_back(*runtime_);
}

void set_heap_hand_back(HeapHandBack hand_back) noexcept { g_hand_back.store(hand_back); }

std::size_t live_heap_owners() noexcept { return g_owners.load(); }

}  // namespace nv
