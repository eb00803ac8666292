/*
 * Implements Kick over one shared State. kick() sets the pending flag and takes every waiter under
 * the state mutex, then completes them after unlocking. take() and wait() clear the flag with
 * std::exchange, so any number of kicks before a consume fold into one. wait() checks the flag
 * again after each wake-up, because it may have been taken meanwhile.
 */
#include "util/runtime/kick.h"

#include "util/sync/mutex.h"

namespace nv {

struct Kick::State : detail::WaitOwner {
  bool pending NV_GUARDED_BY(mutex) = false;
  detail::WaitList waiters;  // guarded by mutex

  // The wait list's readiness check, which it calls with the mutex held.
  bool ready() const {
    mutex.assert_held();
    return pending;
  }
};

Kick::Kick() : state_(std::make_shared<State>()) {}

void Kick::kick() const {
  std::vector<std::shared_ptr<detail::WaitNode>> woken;
  {
    MutexLock lock(state_->mutex);
    state_->pending = true;
    detail::take_all(state_->waiters, woken);
  }
  detail::complete_all(woken);
}

bool Kick::take() const {
  MutexLock lock(state_->mutex);
  return std::exchange(state_->pending, false);
}

bool Kick::pending() const {
  MutexLock lock(state_->mutex);
  return state_->pending;
}

asio::awaitable<void> Kick::wait() const {
  auto state = state_;
  auto* s = state.get();
  for (;;) {
    {
      MutexLock lock(s->mutex);
      if (std::exchange(s->pending, false)) co_return;
    }
    // start_wait runs this check under the same mutex before linking, so a kick that lands between
    // the check above and linking is not missed.
    co_await detail::wait_for_notify(state, s->waiters, [s] { return s->ready(); });
  }
}

Readiness Kick::when_ready() const {
  auto* s = state_.get();
  return Readiness(state_, s->waiters, [s] { return s->ready(); });
}

}  // namespace nv
