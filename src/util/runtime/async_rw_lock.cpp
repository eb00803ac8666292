#include "util/runtime/async_rw_lock.h"

#include <asio/system_error.hpp>
#include <vector>

#include "util/sync/mutex.h"

namespace nv {

namespace detail {

struct RwLockState : WaitOwner {
  // A waiter taken off a list has been handed its share (readers counted, writer set) before
  // it is woken, so nothing handed over is lost to a late abort.
  std::size_t readers NV_GUARDED_BY(mutex) = 0;
  bool writer NV_GUARDED_BY(mutex) = false;
  // Guarded by the mutex.
  WaitList read_waiters;
  WaitList write_waiters;

  bool can_read() const NV_REQUIRES(mutex) { return !writer && write_waiters.empty(); }
  bool can_write() const NV_REQUIRES(mutex) { return !writer && readers == 0; }

  // The wait lists' readiness checks, which they call with the mutex held: each takes its
  // share when it can.
  bool take_read() {
    mutex.assert_held();
    if (!can_read()) return false;
    ++readers;
    return true;
  }
  bool take_write() {
    mutex.assert_held();
    if (!can_write()) return false;
    writer = true;
    return true;
  }

  // Hands the free lock to whoever is next, mutex held: every waiting reader after a writer
  // (so a stream of writers cannot starve them), else the first writer, else every reader.
  void hand_over(bool after_writer, std::vector<std::shared_ptr<WaitNode>>& woken)
      NV_REQUIRES(mutex) {
    if (writer || readers > 0) {
      if (!writer && write_waiters.empty()) take_readers(woken);
      return;
    }
    if (after_writer && !read_waiters.empty()) {
      take_readers(woken);
      return;
    }
    if (auto w = write_waiters.pop_front()) {
      writer = true;
      woken.push_back(std::move(w));
      return;
    }
    take_readers(woken);
  }

  void take_readers(std::vector<std::shared_ptr<WaitNode>>& woken) NV_REQUIRES(mutex) {
    while (auto r = read_waiters.pop_front()) {
      ++readers;
      woken.push_back(std::move(r));
    }
  }

  void release_read() NV_EXCLUDES(mutex) {
    std::vector<std::shared_ptr<WaitNode>> woken;
    {
      MutexLock lock(mutex);
      --readers;
      hand_over(false, woken);
    }
    complete_all(woken);
  }

  void release_write() NV_EXCLUDES(mutex) {
    std::vector<std::shared_ptr<WaitNode>> woken;
    {
      MutexLock lock(mutex);
      writer = false;
      hand_over(true, woken);
    }
    complete_all(woken);
  }

  // A writer that stopped waiting no longer holds back the readers queued behind it.
  void writer_withdrawn() NV_EXCLUDES(mutex) {
    std::vector<std::shared_ptr<WaitNode>> woken;
    {
      MutexLock lock(mutex);
      hand_over(false, woken);
    }
    complete_all(woken);
  }
};

}  // namespace detail

AsyncReadGuard& AsyncReadGuard::operator=(AsyncReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncReadGuard::unlock() {
  if (auto state = std::move(state_)) state->release_read();
}

AsyncWriteGuard& AsyncWriteGuard::operator=(AsyncWriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncWriteGuard::unlock() {
  if (auto state = std::move(state_)) state->release_write();
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwLockState>()) {}

asio::awaitable<AsyncReadGuard> AsyncRwLock::read() {
  auto state = state_;
  auto* s = state.get();
  co_await detail::wait_for_handoff(
      state, s->read_waiters, [s] { return s->take_read(); }, [s] { s->release_read(); });
  co_return AsyncReadGuard(std::move(state));
}

asio::awaitable<AsyncWriteGuard> AsyncRwLock::write() {
  auto state = state_;
  auto* s = state.get();
  bool withdrawn = false;
  try {
    co_await detail::wait_for_handoff(
        state, s->write_waiters, [s] { return s->take_write(); }, [s] { s->release_write(); });
  } catch (const asio::system_error&) {
    // Only an abort ends the wait with an exception (a lock handed over meanwhile was given
    // back); the exception goes on below.
    withdrawn = true;
  }
  if (withdrawn) {
    s->writer_withdrawn();
    throw asio::system_error(asio::error::operation_aborted);
  }
  co_return AsyncWriteGuard(std::move(state));
}

std::optional<AsyncReadGuard> AsyncRwLock::try_read() {
  MutexLock lock(state_->mutex);
  if (!state_->can_read()) return std::nullopt;
  ++state_->readers;
  return AsyncReadGuard(state_);
}

std::optional<AsyncWriteGuard> AsyncRwLock::try_write() {
  MutexLock lock(state_->mutex);
  if (!state_->can_write()) return std::nullopt;
  state_->writer = true;
  return AsyncWriteGuard(state_);
}

}  // namespace nv
