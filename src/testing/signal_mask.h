// Signal masks as numbers a test can compare and print: bit n-1 stands for signal n. Header
// only; any test thread.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdint>

namespace nv::testing {

// The signals 1 to 64 that `mask` holds.
inline std::uint64_t signal_bits(const sigset_t& mask) {
  std::uint64_t bits = 0;
  for (int sig = 1; sig <= 64; ++sig) {
    if (sigismember(&mask, sig) == 1) bits |= std::uint64_t{1} << (sig - 1);
  }
  return bits;
}

inline std::uint64_t signal_bit(int sig) {
  return std::uint64_t{1} << (sig - 1);
}

// The signals the calling thread blocks.
inline std::uint64_t blocked_signal_bits() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return signal_bits(mask);
}

}  // namespace nv::testing
