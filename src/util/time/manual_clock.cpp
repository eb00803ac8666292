#include "util/time/manual_clock.h"

#include <mutex>

#include "util/runtime/detail/wait_list.h"

namespace nv {

struct ManualClock::Shared : detail::WaitOwner {
  // All guarded by the mutex.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall;
  detail::WaitList sleepers;  // keyed by deadline (steady nanoseconds)
  std::condition_variable sleepers_changed;

  std::int64_t now_ns() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  }
};

ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start)
    : shared_(std::make_shared<Shared>()) {
  shared_->wall = wall_start;
  shared_->sleepers.set_observer(&shared_->sleepers_changed);
}

ManualClock::~ManualClock() = default;

std::chrono::system_clock::time_point ManualClock::default_wall_start() {
  return std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
}

std::chrono::steady_clock::time_point ManualClock::now() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->now;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->wall;
}

asio::awaitable<void> ManualClock::sleep(std::chrono::nanoseconds d) {
  // Keeps its own reference: the frame must not touch `this` once suspended.
  auto shared = shared_;
  if (d <= std::chrono::nanoseconds::zero()) co_return;
  std::int64_t deadline = 0;
  {
    std::lock_guard lock(shared->mutex);
    deadline = detail::saturating_add(shared->now_ns(), d.count());
  }
  auto* s = shared.get();
  co_await detail::wait_for_notify(
      shared, s->sleepers, [s, deadline] { return s->now_ns() >= deadline; }, nullptr, {},
      deadline);
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::vector<std::shared_ptr<detail::WaitNode>> woken;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    shared_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    const std::int64_t now = shared_->now_ns();
    while (!shared_->sleepers.empty() && shared_->sleepers.front_key() <= now) {
      woken.push_back(shared_->sleepers.pop_front());
    }
  }
  detail::complete_all(woken);
}

std::size_t ManualClock::pending_sleepers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sleepers.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->sleepers_changed.wait_for(lock, real_timeout,
                                            [&] { return shared_->sleepers.size() >= n; });
}

}  // namespace nv
