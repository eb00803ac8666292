#include "util/runtime/async_mutex.h"

namespace nv {

struct AsyncMutexGuard::State : detail::WaitOwner {
  // Guarded by the mutex. While waiters exist the lock is held: unlock hands it to the first.
  bool locked = false;
  detail::WaitList waiters;

  void release() {
    std::shared_ptr<detail::WaitNode> next;
    {
      std::lock_guard lock(mutex);
      next = waiters.pop_front();
      if (!next) locked = false;
    }
    // A waiter taken off the list always resumes normally, so the lock handed over here is
    // never lost, even when that waiter's task is aborted meanwhile.
    if (next) next->complete();
  }
};

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutexGuard::unlock() {
  if (auto state = std::move(state_)) state->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<AsyncMutexGuard::State>()) {}

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  auto state = state_;
  auto* s = state.get();
  {
    std::lock_guard lock(s->mutex);
    if (!s->locked) {
      s->locked = true;
      co_return AsyncMutexGuard(std::move(state));
    }
  }
  co_await detail::wait_for_handoff(
      state, s->waiters,
      [s] {
        if (s->locked) return false;
        s->locked = true;
        return true;
      },
      [s] { s->release(); });
  co_return AsyncMutexGuard(std::move(state));
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return AsyncMutexGuard(state_);
}

}  // namespace nv
