// A coalescing wake-up flag: kick() from anywhere marks it pending and wakes the one task that
// waits on it; any number of kicks before the task looks fold into one. The task consumes it
// with take() (after wait_any() reported it) or waits with wait().
//
//   Kick kick;                      // copies share the flag: hand one to each kicker
//   kick.kick();                    // any thread, never blocks
//   co_await kick.wait();           // in the task: until pending, then clears it
//   co_await wait_any(rx.when_ready(), kick.when_ready()); if (kick.take()) ...
//
// Any thread may call any member; one task should consume it. The shared flag lives as long as
// its last copy; nothing needs stopping.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "util/runtime/select.h"

namespace nv {

class Kick {
 public:
  Kick();

  // Marks the flag pending and wakes its waiter.
  void kick() const;
  // Clears the flag; whether it was pending.
  bool take() const;
  // Whether the flag is pending (does not clear it).
  bool pending() const;
  // Waits until the flag is pending, then clears it.
  asio::awaitable<void> wait() const;
  // For wait_any(): ready while pending.
  Readiness when_ready() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nv
