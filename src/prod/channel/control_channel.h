// A channel's control channel: the latest kick time of the append side, read by the data
// processor, which wakes on a kick it has not yet seen that is no older than its last wake-up
// and its last dequeue (an older kick was covered by a cycle). Many kicks before a wake-up
// collapse into one. Kicks are numbered, so a kick taken at the same clock reading as the last
// wake-up (a coarse or a test clock) still counts once, and never twice. The latest kick time
// only moves forward: two threads that kick at once may store their times in either order, and
// the later time must win, or a wake-up that came after the data processor's last look would
// read as one it had already covered.
// The sender may be used from any thread without waiting; the one receiver waits on the data
// processor's task. The channel closes for the receiver when the sender goes.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "prod/ingest_error.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/select.h"
#include "util/time/clock.h"

namespace nv {

namespace detail {
struct KickState {
  explicit KickState(std::chrono::steady_clock::time_point initial)
      : created(initial), latest(initial.time_since_epoch().count()) {}
  const std::chrono::steady_clock::time_point created;
  std::atomic<std::int64_t> latest;  // steady-clock nanoseconds of the latest kick
  std::atomic<std::uint64_t> count{0};  // kicks so far; raised after `latest` is stored
};
}  // namespace detail

// Why a wait of the receiver ended: a kick, its timer, the sender gone, or (a wait without a
// timer) the other source it watched became ready.
enum class ControlWake { Kick, Timer, Closed, Ready };

class ControlReceiver;

class ControlSender {
 public:
  // Stores `at` as the latest kick and rings the receiver; false when the receiver is gone.
  bool kick(std::chrono::steady_clock::time_point at) const {
    const std::int64_t t = at.time_since_epoch().count();
    std::int64_t seen = state_->latest.load();
    while (seen < t && !state_->latest.compare_exchange_weak(seen, t)) {
    }
    state_->count.fetch_add(1);
    auto rung = doorbell_.try_send(std::monostate{});
    // Full: a ring is already pending, which covers this kick too.
    return rung || rung.error().kind != SendErrorKind::Closed;
  }

 private:
  friend std::pair<ControlSender, ControlReceiver> control_channel(
      std::chrono::steady_clock::time_point initial);
  ControlSender(std::shared_ptr<detail::KickState> state, BoundedSender<std::monostate> doorbell)
      : state_(std::move(state)), doorbell_(std::move(doorbell)) {}
  std::shared_ptr<detail::KickState> state_;
  BoundedSender<std::monostate> doorbell_;
};

class ControlReceiver {
 public:
  // The channel's creation time: a loop that starts later counts every kick sent since, also
  // those sent before its task first ran.
  std::chrono::steady_clock::time_point created() const { return state_->created; }
  std::chrono::steady_clock::time_point latest() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(state_->latest.load()));
  }

  // Waits until the first of: an unseen kick at or after `after` (looked at at once, then on
  // every ring), `timeout` of `clock` from now, or the sender gone with no such kick pending. A
  // ring is never lost: the kick is stored before the ring, and a ring taken without a new kick
  // only sends the wait back to sleep until its deadline.
  asio::awaitable<ControlWake> wait(std::chrono::steady_clock::time_point after, Clock& clock,
                                    std::chrono::nanoseconds timeout) {
    const auto start = clock.now();
    for (;;) {
      if (take_kick(after)) co_return ControlWake::Kick;
      const auto elapsed = clock.now() - start;
      const auto remaining = elapsed >= timeout ? std::chrono::nanoseconds::zero()
                                                : timeout - elapsed;
      auto rung = co_await doorbell_.recv_timeout(clock, remaining);
      if (rung) continue;
      if (rung.error() == RecvError::Timeout) co_return ControlWake::Timer;
      co_return take_kick(after) ? ControlWake::Kick : ControlWake::Closed;
    }
  }

  // As wait(), but without a timer: ends with Ready once `other` is ready (a kick found first
  // wins). For a loop with nothing to do until a request comes.
  asio::awaitable<ControlWake> wait_without_timer(std::chrono::steady_clock::time_point after,
                                                  Readiness other) {
    for (;;) {
      if (take_kick(after)) co_return ControlWake::Kick;
      if (co_await wait_any(doorbell_.when_ready(), other) == 1) co_return ControlWake::Ready;
      auto rung = doorbell_.try_recv();
      if (rung || rung.error() == RecvError::Empty) continue;
      co_return take_kick(after) ? ControlWake::Kick : ControlWake::Closed;
    }
  }

 private:
  // Whether a kick arrived since the last look that is not older than `after`; marks it seen.
  bool take_kick(std::chrono::steady_clock::time_point after) {
    const std::uint64_t count = state_->count.load();
    if (count == seen_) return false;
    seen_ = count;
    return latest() >= after;
  }

  friend std::pair<ControlSender, ControlReceiver> control_channel(
      std::chrono::steady_clock::time_point initial);
  ControlReceiver(std::shared_ptr<detail::KickState> state,
                  BoundedReceiver<std::monostate> doorbell)
      : state_(std::move(state)), doorbell_(std::move(doorbell)) {}
  std::shared_ptr<detail::KickState> state_;
  BoundedReceiver<std::monostate> doorbell_;
  std::uint64_t seen_ = 0;
};

// A control channel holding `initial` (which wakes nobody that started after it).
inline std::pair<ControlSender, ControlReceiver> control_channel(
    std::chrono::steady_clock::time_point initial) {
  auto state = std::make_shared<detail::KickState>(initial);
  auto [tx, rx] = bounded_channel<std::monostate>(1).value();
  return {ControlSender(state, std::move(tx)), ControlReceiver(state, std::move(rx))};
}

}  // namespace nv
