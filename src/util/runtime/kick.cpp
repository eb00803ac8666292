#include "util/runtime/kick.h"

namespace nv {

struct Kick::State : detail::WaitOwner {
  bool pending = false;     // guarded by mutex
  detail::WaitList waiters;  // idem
};

Kick::Kick() : state_(std::make_shared<State>()) {}

void Kick::kick() const {
  std::vector<std::shared_ptr<detail::WaitNode>> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->pending = true;
    detail::take_all(state_->waiters, woken);
  }
  detail::complete_all(woken);
}

bool Kick::take() const {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->pending, false);
}

bool Kick::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

asio::awaitable<void> Kick::wait() const {
  auto state = state_;
  auto* s = state.get();
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (std::exchange(s->pending, false)) co_return;
    }
    co_await detail::wait_for_notify(state, s->waiters, [s] { return s->pending; });
  }
}

Readiness Kick::when_ready() const {
  auto* s = state_.get();
  return Readiness(state_, s->waiters, [s] { return s->pending; });
}

}  // namespace nv
