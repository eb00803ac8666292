// A mutex for coroutines: lock() suspends the task instead of blocking its worker thread, so
// the guard may be held across co_await (a std::mutex never may). Fair: waiters get the lock
// in arrival order, handed over directly on unlock. Any thread may use it; the guard may be
// released on another thread than the one that locked it.
#pragma once

#include <memory>
#include <optional>

#include "util/runtime/detail/wait_list.h"

namespace nv {

class AsyncMutex;

// Holds the lock until destroyed or unlock()ed. Move-only.
class [[nodiscard]] AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : state_(std::move(other.state_)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  void unlock();
  bool owns_lock() const noexcept { return state_ != nullptr; }

 private:
  friend class AsyncMutex;
  struct State;
  explicit AsyncMutexGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Aborting the waiting task withdraws it from the queue.
  asio::awaitable<AsyncMutexGuard> lock();
  // The lock if it is free now (and nobody waits for it).
  std::optional<AsyncMutexGuard> try_lock();

 private:
  std::shared_ptr<AsyncMutexGuard::State> state_;
};

}  // namespace nv
