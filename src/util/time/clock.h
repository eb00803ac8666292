// The time source of all timing logic: back-off, refresh schedules, idle windows, timeouts.
// Production code takes a Clock and never reads std::chrono clocks or sleeps directly, so that a
// test can hand in a ManualClock, advance it and check a schedule exactly without real waiting.
// Any thread may call now()/wall_now(); sleep() is awaited on the worker runtime and ends early
// with asio::error::operation_aborted when its task is aborted.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <utility>

namespace nv {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for deadlines and elapsed times.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Wall-clock time, for timestamps sent to the service and token expiry.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Suspends the calling coroutine for `d` of this clock's time.
  virtual asio::awaitable<void> sleep(std::chrono::nanoseconds d) = 0;
};

// The real clock: std::chrono clocks and an asio steady timer.
std::shared_ptr<Clock> system_clock();

// `clock`, or the real clock when none is given (components take an optional injected clock).
inline std::shared_ptr<Clock> or_system_clock(std::shared_ptr<Clock> clock) {
  return clock ? std::move(clock) : system_clock();
}

// What `clock` leaves of `timeout` counted from `start`; zero once it has run out.
inline std::chrono::nanoseconds time_left(const Clock& clock,
                                          std::chrono::steady_clock::time_point start,
                                          std::chrono::nanoseconds timeout) {
  return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds::zero(),
                                            timeout - (clock.now() - start));
}

}  // namespace nv
