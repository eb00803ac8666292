// A clock for tests: time stands still until the test calls advance(). Sleepers (tasks in
// sleep(), and the timed waits of the runtime's queues and one-shots given this clock) wake when an
// advance moves the clock past their deadline, in deadline order; an aborted sleeper stops sleeping
// at once. A test waits with wait_for_sleepers(n) until its tasks have reached their sleeps, then
// advances: deterministic, with no real waiting. Any thread may call any member; sleep() is awaited
// on the worker runtime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>

#include "util/time/clock.h"

namespace nv {

class ManualClock final : public Clock {
 public:
  // Steady time starts at an arbitrary fixed point; wall time at `wall_start`
  // (default: 2024-01-01T00:00:00Z).
  explicit ManualClock(std::chrono::system_clock::time_point wall_start = default_wall_start());
  ~ManualClock() override;

  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  // Ends once the clock has been advanced by `d` from now (at once for d <= 0).
  asio::awaitable<void> sleep(std::chrono::nanoseconds d) override;

  // Moves steady and wall time forward by `d` and wakes every sleeper whose deadline is now
  // reached, earliest deadline first. Woken tasks then run concurrently; to observe the state
  // between two deadlines, advance in steps and wait_for_sleepers() in between.
  void advance(std::chrono::nanoseconds d);

  // Sleepers pending now.
  std::size_t pending_sleepers() const;
  // Blocks the calling (test) thread until at least `n` sleepers are pending; false if that
  // does not happen within `real_timeout` of real time (a safety net against a hung test).
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds real_timeout = std::chrono::seconds(30)) const;

  static std::chrono::system_clock::time_point default_wall_start();

  struct Shared;  // the state sleepers share; internal

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace nv
