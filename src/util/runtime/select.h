// Waiting for whichever comes first of several events, in the calling task, without a task per
// event and without taking anything: wait_any() only reports which source is ready (a queued
// value, a newer watch version, a pending kick, a closed source) and the caller then takes it
// synchronously (try_recv(), get_and_mark_seen(), take()), so a value is never lost to a losing
// side and a watch version is never marked seen by a wait that lost.
//
//   for (;;) {
//     auto which = co_await wait_any_until(clock, next_tick, control.when_ready(), kick.when_ready());
//     if (!which) { on_timer(); next_tick += period; continue; }       // the deadline came first
//     if (*which == 0) { while (auto m = control.try_recv()) handle(*m); ... }
//     if (*which == 1 && kick.take()) flush();
//   }
//
// Sources earlier in the list win when several are ready at once. A Readiness token is made by
// the source's when_ready() right before the wait; it holds the source's shared state, never
// the source object. Called from a task; an abort ends the wait and withdraws it from every
// source.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "util/runtime/detail/wait_list.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"

namespace nv {

namespace detail {
struct SelectAccess;
}

// "Is this source ready?" plus the list where a wait for it is registered. Copyable.
class Readiness {
 public:
  // For the primitives: `ready` is called with `owner`'s mutex held and must not take anything.
  Readiness(std::shared_ptr<detail::WaitOwner> owner, detail::WaitList& list,
            std::function<bool()> ready)
      : owner_(std::move(owner)), list_(&list), ready_(std::move(ready)) {}

  // Whether the source is ready now.
  bool ready_now() const {
    MutexLock lock(owner_->mutex);
    return ready_();
  }

 private:
  friend struct detail::SelectAccess;
  std::shared_ptr<detail::WaitOwner> owner_;
  detail::WaitList* list_;
  std::function<bool()> ready_;
};

namespace detail {
// The index of the first ready source; nullopt once `deadline` of `clock` has passed first
// (never without a clock).
asio::awaitable<std::optional<std::size_t>> wait_ready(
    std::vector<Readiness> sources, std::shared_ptr<Clock> clock,
    std::optional<std::chrono::steady_clock::time_point> deadline);
}  // namespace detail

// Waits until one of `sources` is ready and returns its index (the first ready one in order).
template <std::same_as<Readiness>... R>
  requires(sizeof...(R) > 0)
asio::awaitable<std::size_t> wait_any(R... sources) {
  auto which = co_await detail::wait_ready({std::move(sources)...}, nullptr, std::nullopt);
  co_return *which;
}

// As wait_any(), but gives nullopt once `deadline` of `clock` has come and no source is ready.
// The deadline is a timed wait on `clock` (a ManualClock counts it among its sleepers).
template <std::same_as<Readiness>... R>
asio::awaitable<std::optional<std::size_t>> wait_any_until(
    std::shared_ptr<Clock> clock, std::chrono::steady_clock::time_point deadline, R... sources) {
  return detail::wait_ready({std::move(sources)...}, std::move(clock), deadline);
}

// As wait_any_until(), with a deadline `timeout` from now.
template <std::same_as<Readiness>... R>
asio::awaitable<std::optional<std::size_t>> wait_any_for(std::shared_ptr<Clock> clock,
                                                        std::chrono::nanoseconds timeout,
                                                        R... sources) {
  const auto deadline = detail::saturating_deadline(clock->now(), timeout);
  return detail::wait_ready({std::move(sources)...}, std::move(clock), deadline);
}

}  // namespace nv
