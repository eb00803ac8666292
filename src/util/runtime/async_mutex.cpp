#include "util/runtime/async_mutex.h"

#include "util/sync/mutex.h"

namespace nv {

struct AsyncMutexGuard::State : detail::WaitOwner {
  // While waiters exist the lock is held: unlock hands it to the first.
  bool locked NV_GUARDED_BY(mutex) = false;
  detail::WaitList waiters;  // guarded by mutex

  // The wait list's readiness check, which it calls with the mutex held: takes the lock when
  // it is free.
  bool take_if_free() {
    mutex.assert_held();
    if (locked) return false;
    locked = true;
    return true;
  }

  void release() NV_EXCLUDES(mutex) {
    std::shared_ptr<detail::WaitNode> next;
    {
      MutexLock lock(mutex);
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
    MutexLock lock(s->mutex);
    if (!s->locked) {
      s->locked = true;
      co_return AsyncMutexGuard(std::move(state));
    }
  }
  co_await detail::wait_for_handoff(
      state, s->waiters, [s] { return s->take_if_free(); }, [s] { s->release(); });
  co_return AsyncMutexGuard(std::move(state));
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  MutexLock lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return AsyncMutexGuard(state_);
}

}  // namespace nv
