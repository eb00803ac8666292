// A read-write lock for coroutines: any number of readers or one writer, waited for without
// blocking a worker thread, so a guard may be held across co_await (a std::shared_mutex never
// may). A waiting writer holds back new readers; a releasing writer lets every waiting reader
// in before the next writer, so neither side starves.
//
//   AsyncRwLock lock;                           // share it (shared_ptr) between the tasks
//   { auto r = co_await lock.read();  use(*slot); }          // released at scope end
//   { auto w = co_await lock.write(); slot = co_await open(); }
//
// Any thread and task may use it; a guard may be released on another thread. Aborting a waiting
// task withdraws its wait (and lets the readers queued behind a withdrawn writer in).
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "util/runtime/detail/wait_list.h"

namespace nv {

namespace detail {
struct RwLockState;
}

// Holds a share of the lock (read) until destroyed or unlock()ed. Move-only.
class [[nodiscard]] AsyncReadGuard {
 public:
  AsyncReadGuard(AsyncReadGuard&& other) noexcept = default;
  AsyncReadGuard& operator=(AsyncReadGuard&& other) noexcept;
  AsyncReadGuard(const AsyncReadGuard&) = delete;
  AsyncReadGuard& operator=(const AsyncReadGuard&) = delete;
  ~AsyncReadGuard() { unlock(); }

  void unlock();
  bool owns_lock() const noexcept { return state_ != nullptr; }

 private:
  friend class AsyncRwLock;
  explicit AsyncReadGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::RwLockState> state_;
};

// Holds the lock exclusively (write) until destroyed or unlock()ed. Move-only.
class [[nodiscard]] AsyncWriteGuard {
 public:
  AsyncWriteGuard(AsyncWriteGuard&& other) noexcept = default;
  AsyncWriteGuard& operator=(AsyncWriteGuard&& other) noexcept;
  AsyncWriteGuard(const AsyncWriteGuard&) = delete;
  AsyncWriteGuard& operator=(const AsyncWriteGuard&) = delete;
  ~AsyncWriteGuard() { unlock(); }

  void unlock();
  bool owns_lock() const noexcept { return state_ != nullptr; }

 private:
  friend class AsyncRwLock;
  explicit AsyncWriteGuard(std::shared_ptr<detail::RwLockState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::RwLockState> state_;
};

class AsyncRwLock {
 public:
  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Waits for a share of the lock.
  asio::awaitable<AsyncReadGuard> read();
  // Waits for the lock alone.
  asio::awaitable<AsyncWriteGuard> write();
  // The lock without waiting, when it can be had now.
  std::optional<AsyncReadGuard> try_read();
  std::optional<AsyncWriteGuard> try_write();

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

}  // namespace nv
