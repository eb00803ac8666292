// Hands the allocator's free memory back to the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/runtime/runtime.h"

namespace nv {

// Returns the free pages of every malloc arena to the system (glibc's malloc_trim), so that
// the resident size shrinks after a burst of allocations was freed: glibc keeps freed memory
// in its arenas, and gives back on its own only the free top of each. Takes every arena's lock
// in turn and walks its free lists: call it when the process is quiet (the last client closed),
// never where data flows. False where the allocator offers no such call (nothing is done).
bool return_free_heap_to_os() noexcept;

// Asks for return_free_heap_to_os() soon, on a worker of `runtime`, for a holder that has just
// freed much memory after the last hand-back (connections an idle engine let go, metrics a
// telemetry report read for the last time): freed blocks among live ones stay resident
// otherwise, since glibc gives back on its own only the free top of each arena. Requests made
// before that worker gets to it are served by one trim. Never waits; any thread. Nothing is done
// in a process forked after the runtime started.
void request_heap_trim(const RuntimeHandle& runtime);

// The trims request_heap_trim() has made so far (tests).
std::uint64_t requested_heap_trims() noexcept;

// Marks an owner of much memory that is freed when it goes: a client's live state, an HTTP
// engine with its connections. When the last owner of the process goes, the hand-back set with
// set_heap_hand_back() is called with the runtime that owner was made on, on the thread that let
// it go: it should only hand work to that runtime. Nothing is called in a process forked after
// the runtime started, which has none of its workers.
class HeapOwner {
 public:
  explicit HeapOwner(std::optional<RuntimeHandle> runtime) noexcept;
  ~HeapOwner();
  HeapOwner(const HeapOwner&) = delete;
  HeapOwner& operator=(const HeapOwner&) = delete;

 private:
  std::optional<RuntimeHandle> runtime_;
};

// What runs when the last HeapOwner goes; the latest one set counts.
using HeapHandBack = void (*)(const RuntimeHandle& runtime);
void set_heap_hand_back(HeapHandBack hand_back) noexcept;

// The owners alive now (a hand-back that finds one skips its work).
std::size_t live_heap_owners() noexcept;

}  // namespace nv
