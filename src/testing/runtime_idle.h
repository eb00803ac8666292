// Test tools that order a test's steps against a worker runtime's: a barrier for tests that
// check that nothing more happens (waits until the runtime has nothing ready to run and nothing
// running), and a hold on one worker that keeps work queued behind it. Header only; from a host
// thread (never a worker).
#pragma once

#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>

#include "testing/poll.h"
#include "util/runtime/runtime.h"
#include "util/sync/mutex.h"

namespace nv::testing {

namespace detail {

// Nothing of the runtime's own bookkeeping is ready or running: no task spawned and not started,
// no wake-up of its primitives pending, no task handler queued or running.
inline bool runtime_counts_quiet(const RuntimeHandle& handle) {
  const RuntimeMetrics m = handle.metrics();
  return m.global_queue_depth == 0 && m.pending_task_steps == 0;
}

// One handler per worker, each held until all have arrived: then no worker runs anything else,
// and every handler queued ahead of them (the scheduler runs them in order) has run.
struct Rendezvous {
  Mutex mutex;
  std::condition_variable changed;
  unsigned arrived NV_GUARDED_BY(mutex) = 0;
  bool released NV_GUARDED_BY(mutex) = false;
};

// The runtime's figures taken while every worker was held; nullopt when the workers were not
// all held before `deadline` (one is stuck in a handler).
inline std::optional<RuntimeMetrics> metrics_with_all_workers_held(
    const RuntimeHandle& handle, std::chrono::steady_clock::time_point deadline) {
  auto r = std::make_shared<Rendezvous>();
  const unsigned workers = static_cast<unsigned>(handle.metrics().num_workers);
  for (unsigned i = 0; i < workers; ++i) {
    // A probe that runs only after the wait gave up returns at once.
    asio::post(handle.executor(), [r, deadline] {
      UniqueLock lock(r->mutex);
      ++r->arrived;
      r->changed.notify_all();
      while (!r->released) {
        if (r->changed.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
      }
    });
  }
  UniqueLock lock(r->mutex);
  while (r->arrived < workers) {
    if (r->changed.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
  }
  std::optional<RuntimeMetrics> held;
  if (r->arrived == workers) held = handle.metrics();
  r->released = true;
  r->changed.notify_all();
  return held;
}

}  // namespace detail

// Waits until the runtime of `handle` is idle: at three moments in a row at which the barrier
// holds every worker, its figures show nothing ready or running (tasks not started, wake-ups of
// its primitives, task handlers queued or running), and no task handler was handed out between
// the first and the last. Holding every worker runs the handlers queued ahead of the hold; a
// timer or socket wait that had completed by the first moment reaches its task's strand (and so
// the figures) by the third, whatever the place of the reactor in the queue. Work that comes
// from outside later (a server's answer, a timer that expires later) is not waited for.
// False when the runtime is not idle within `limit`, or does not count its task handlers (call
// RuntimeHandle::count_task_steps() before the tasks waited for are made).
inline bool wait_runtime_idle(const RuntimeHandle& handle,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  if (!handle.metrics().counting_task_steps) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int quiet_moments = 0;
  std::uint64_t handed_at_first = 0;
  while (quiet_moments < 3) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!eventually([&] { return detail::runtime_counts_quiet(handle); }, left)) return false;
    const std::optional<RuntimeMetrics> held =
        detail::metrics_with_all_workers_held(handle, deadline);
    if (!held) return false;
    const bool quiet = held->global_queue_depth == 0 && held->pending_task_steps == 0;
    if (!quiet || (quiet_moments > 0 && held->task_steps_handed != handed_at_first)) {
      quiet_moments = 0;
      if (!quiet) continue;
    }
    if (quiet_moments == 0) handed_at_first = held->task_steps_handed;
    ++quiet_moments;
  }
  return true;
}

// Holds one worker of a runtime in a handler from construction, which returns once the worker is
// held, until release() or destruction: work queued for the runtime meanwhile stays queued
// behind the hold (on a one-worker runtime, all of it).
class HeldWorker {
 public:
  explicit HeldWorker(const RuntimeHandle& handle) {
    std::promise<void> holding;
    std::future<void> held = holding.get_future();
    asio::post(handle.executor(), [holding = std::move(holding),
                                   released = release_.get_future()]() mutable {
      holding.set_value();
      released.wait();
    });
    held.wait();
  }
  ~HeldWorker() { release(); }
  HeldWorker(const HeldWorker&) = delete;
  HeldWorker& operator=(const HeldWorker&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

}  // namespace nv::testing
