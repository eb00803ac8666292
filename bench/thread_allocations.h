// Counts each thread's calls of operator new, so that a benchmark can show what the code under
// test allocates on the calling thread. It replaces the program's global operator new and
// delete: include it in the one source file of a benchmark program, and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// Allocations made by the calling thread.
constinit thread_local std::uint64_t t_allocations = 0;

// GCC takes the free() of a replaced operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc{};
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
