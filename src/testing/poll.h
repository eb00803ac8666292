// A bounded poll for what other threads bring about (a task that ends on a worker, a request a
// server thread records). Never a way to let time pass for the code under test: that runs on the
// manual clock. Header only; any test thread.
#pragma once

#include <chrono>
#include <thread>

namespace nv::testing {

// Calls `done` until it returns true, at most for `limit` of real time; its last answer.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace nv::testing
