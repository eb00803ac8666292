#include "util/process_info/free_heap.h"

#include <atomic>
#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nv {

namespace {
std::atomic<std::size_t> g_owners{0};
std::atomic<HeapHandBack> g_hand_back{nullptr};
}  // namespace

bool return_free_heap_to_os() noexcept {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
  return true;
#else
  return false;
#endif
}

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
