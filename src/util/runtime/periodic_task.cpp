/*
 * Runs a PeriodicTask as one coroutine. Each pass waits on the clock until a deadline or an
 * accepted kick, then awaits the round with the wake reason and uses its result as the next wait.
 * A long wait is slept in steps of at most max_step, and each step that runs out is reported to
 * on_step. Move-assignment and destruction abort the running task before replacing or dropping it.
 */
#include "util/runtime/periodic_task.h"

#include <algorithm>

#include "util/runtime/select.h"

namespace nv {

namespace {

using std::chrono::nanoseconds;

asio::awaitable<void> run_periodic(std::shared_ptr<Clock> clock, Kick kick, nanoseconds wait,
                                   PeriodicTask::Round round, PeriodicTask::Options options) {
  for (;;) {
    // Waits `wait` from now, or until an accepted kick.
    auto wake = PeriodicTask::Wake::Period;
    const auto began = clock->now();
    const auto deadline = detail::saturating_deadline(began, wait);
    for (auto now = began; now < deadline && wake == PeriodicTask::Wake::Period;
         now = clock->now()) {
      // Example: with wait 700s and max_step 300s, the steps are 300s, 300s and 100s.
      const nanoseconds step = std::min<nanoseconds>(deadline - now, options.max_step);
      const auto step_end = detail::saturating_deadline(now, step);
      // A refused kick does not move the end of the step.
      for (;;) {
        auto woke = co_await wait_any_until(clock, step_end, kick.when_ready());
        if (!woke) {
          if (options.on_step) options.on_step(step, wait);
          break;
        }
        // Clears the flag before deciding, so a refused kick is spent and does not wake this loop
        // again at once.
        kick.take();
        if (!options.accept_kick || options.accept_kick(began)) {
          wake = PeriodicTask::Wake::Kick;
          break;
        }
      }
    }
    auto next = co_await round(wake);
    if (!next) co_return;
    wait = *next;
  }
}

}  // namespace

PeriodicTask& PeriodicTask::operator=(PeriodicTask&& other) noexcept {
  if (this != &other) {
    task_.abort();
    kick_ = std::move(other.kick_);
    task_ = std::move(other.task_);
  }
  return *this;
}

PeriodicTask::~PeriodicTask() {
  task_.abort();
}

PeriodicTask PeriodicTask::start(const RuntimeHandle& rt, std::shared_ptr<Clock> clock,
                                 nanoseconds first_wait, Round round, Options options) {
  PeriodicTask task;
  // A Kick handed in is copied, so kicks made on it before start() are still pending for the first
  // wait.
  if (options.kick) task.kick_ = *options.kick;
  task.task_ = rt.spawn(
      run_periodic(std::move(clock), task.kick_, first_wait, std::move(round), std::move(options)));
  return task;
}

TaskHandle<void> PeriodicTask::detach() && {
  return std::move(task_);
}

}  // namespace nv
