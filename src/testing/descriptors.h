// The descriptors this process has open, for tests that check sockets and files are given back.
#pragma once

#include <cstddef>
#include <filesystem>

namespace nv::testing {

// Descriptors open now (the listing's own descriptor is not counted).
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

}  // namespace nv::testing
