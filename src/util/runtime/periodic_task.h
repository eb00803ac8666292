// A periodic task woken early by kicks: it waits a period on the injected clock, runs a round
// of work, and waits the period the round returns; kick() ends the current wait at once (kicks
// made while a wait or a round runs fold into one early round).
//
//   auto task = PeriodicTask::start(rt, clock, 10s,
//       [weak = weak_from_this()](PeriodicTask::Wake) -> asio::awaitable<std::optional<nanoseconds>> {
//         auto self = weak.lock();
//         if (!self) co_return std::nullopt;      // owner gone: the task ends
//         co_await self->report();
//         co_return 10s;                          // next period
//       });
//   task->kick();                                 // any thread: report now
//
// kick() may be called from any thread (also through a copy of kicker()); stop() and the
// destructor from any thread. The round holds what it needs by value or weak reference; the
// owner keeps the PeriodicTask, whose destruction (or stop()) aborts the task at its next await.
// A round that returns nullopt ends the task.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "util/runtime/kick.h"
#include "util/runtime/runtime.h"
#include "util/runtime/task.h"
#include "util/time/clock.h"

namespace nv {

// How a PeriodicTask treats kicks and long waits.
struct PeriodicTaskOptions {
  // Decides, for each kick, whether it ends the wait (true) or is dropped and the wait goes
  // on (false). Called on the task, without awaiting, with the time the wait began. Default:
  // every kick ends the wait.
  std::function<bool(std::chrono::steady_clock::time_point wait_began)> accept_kick;
  // The longest single sleep: a longer wait is slept in steps of at most this (so that time
  // stays visible in logs); each completed step is reported to on_step.
  std::chrono::nanoseconds max_step = std::chrono::nanoseconds::max();
  std::function<void(std::chrono::nanoseconds step, std::chrono::nanoseconds wait)> on_step;
  // The flag the task waits on; give one made earlier so that kicks sent before start() count.
  // Default: a new one.
  std::optional<Kick> kick;
};

class PeriodicTask {
 public:
  // What ended the wait before a round.
  enum class Wake { Period, Kick };
  // One round of work; gives the wait before the next round, or nullopt to end the task.
  using Round = std::function<asio::awaitable<std::optional<std::chrono::nanoseconds>>(Wake)>;

  using Options = PeriodicTaskOptions;

  PeriodicTask() = default;
  PeriodicTask(PeriodicTask&&) noexcept = default;
  PeriodicTask& operator=(PeriodicTask&& other) noexcept;
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  // Aborts the task.
  ~PeriodicTask();

  // Spawns the task on `rt`: it first waits `first_wait` (or a kick), then runs rounds.
  static PeriodicTask start(const RuntimeHandle& rt, std::shared_ptr<Clock> clock,
                            std::chrono::nanoseconds first_wait, Round round,
                            Options options = {});

  // Ends the current wait early (or the next one, when a round runs). Never blocks.
  void kick() const { kick_.kick(); }
  // The task's kick flag, to hand to others that may kick it.
  Kick kicker() const { return kick_; }

  // Aborts the task; returns whether it had already finished (an empty task: true).
  bool stop() const { return task_.abort(); }
  bool is_finished() const { return task_.is_finished(); }
  bool valid() const { return task_.valid(); }
  // Gives up ownership: the task then runs until a round ends it or the handle aborts it.
  TaskHandle<void> detach() &&;

 private:
  Kick kick_;
  TaskHandle<void> task_;
};

}  // namespace nv
