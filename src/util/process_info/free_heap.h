// Hands the allocator's free memory back to the operating system.
#pragma once

namespace nv {

// Returns the free pages of every malloc arena to the system (glibc's malloc_trim), so that
// the resident size shrinks after a burst of allocations was freed: glibc keeps freed memory
// in its arenas, and gives back on its own only the free top of each. Takes every arena's lock
// in turn and walks its free lists: call it when the process is quiet (the last client closed),
// never where data flows. False where the allocator offers no such call (nothing is done).
bool return_free_heap_to_os() noexcept;

}  // namespace nv
