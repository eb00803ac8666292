// Internal building block of the async primitives: a list of coroutines suspended until a
// notification, guarded by the owning primitive's mutex, with cancellation (task abort) and an
// optional timeout measured on an injected Clock.
//
// Invariants that keep wake-ups from being lost:
// - a waiter's readiness check and its enqueueing happen under the owner's mutex, so a notifier
//   that changes the state under that mutex either sees the waiter or the waiter sees the change;
// - exactly one of {notify, cancel, timeout} unlinks a waiter (under the owner's mutex) and that
//   one decides how the wait ends; a waiter unlinked by notify always resumes normally, so what
//   the notifier handed over (a free slot, a lock, a value) is never dropped by a late abort;
// - resumption is always queued to the waiter's own executor (its task's strand), which is also
//   where cancellation is emitted, so cancellation slots are never touched from two threads;
// - a waiter whose task was aborted before its queued resumption ran ends as aborted, never
//   returning to the task's code (what a notifier handed over is given back first).
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/system_error.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/numeric/saturating.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"

namespace nv::detail {

// The run-queue counter of the runtime whose worker is the calling thread, or null. Wake-ups
// posted by the primitives count as queued until the woken coroutine runs.
std::atomic<std::int64_t>* current_run_queue_counter() noexcept;

// `now + d`, held at the largest representable time instead of wrapping around, so that a
// timeout of nanoseconds::max() means "no deadline in practice".
inline std::chrono::steady_clock::time_point saturating_deadline(
    std::chrono::steady_clock::time_point now, std::chrono::nanoseconds d) noexcept {
  using Dur = std::chrono::steady_clock::duration;
  static_assert(std::is_same_v<Dur, std::chrono::nanoseconds>);
  return std::chrono::steady_clock::time_point(
      Dur(saturating_add<std::int64_t>(now.time_since_epoch().count(), d.count())));
}

// Base of every primitive's shared state: the one mutex that guards its fields and its waiters.
// Never held across a co_await. The fields are NV_GUARDED_BY(mutex); the wait lists are guarded
// as well but carry no annotation, as each is handed by reference to wait_for_notify(), which
// takes the mutex itself where the analysis cannot see the list and the owner go together.
struct WaitOwner : std::enable_shared_from_this<WaitOwner> {
  virtual ~WaitOwner() = default;
  mutable Mutex mutex;
};

// How a wait ended.
enum class WaitOutcome { Notified, TimedOut };

class WaitList;

// One suspended coroutine. Shared between the list (while linked), its cancellation handler
// and, for timed waits, the timer coroutine.
class WaitNode : public std::enable_shared_from_this<WaitNode> {
 public:
  virtual ~WaitNode() = default;
  // Ends the wait; called once, after the node was unlinked, without the owner's mutex held.
  // The waiting coroutine resumes on its own executor.
  virtual void complete(std::error_code ec, WaitOutcome outcome) = 0;
  void complete(WaitOutcome outcome = WaitOutcome::Notified) { complete({}, outcome); }

 private:
  friend class WaitList;
  bool linked_ = false;
  std::multimap<std::int64_t, std::shared_ptr<WaitNode>>::iterator pos_;
};

// Waiters ordered by a key: an arrival number for FIFO lists, a deadline for sleepers.
// Every member is called with the owner's mutex held.
class WaitList {
 public:
  void push(std::shared_ptr<WaitNode> node) { push_keyed(next_seq_++, std::move(node)); }
  void push_keyed(std::int64_t key, std::shared_ptr<WaitNode> node);
  // Unlinks `node` if it is still linked and returns it; null when another path unlinked it
  // first.
  std::shared_ptr<WaitNode> remove(WaitNode& node);
  // Unlinks and returns the first waiter (smallest key), or null.
  std::shared_ptr<WaitNode> pop_front();
  // The smallest key; only when !empty().
  std::int64_t front_key() const { return nodes_.begin()->first; }
  bool empty() const noexcept { return nodes_.empty(); }
  std::size_t size() const noexcept { return nodes_.size(); }
  // Notified (under the owner's mutex) whenever the list changes; for tests that wait until
  // some number of waiters is pending.
  void set_observer(std::condition_variable* cv) noexcept { observer_ = cv; }

 private:
  void changed() {
    if (observer_ != nullptr) observer_->notify_all();
  }
  std::condition_variable* observer_ = nullptr;
  std::multimap<std::int64_t, std::shared_ptr<WaitNode>> nodes_;
  std::int64_t next_seq_ = 0;
};

// Suspends the calling coroutine until the waiter is notified through `list`. Before
// suspending, and again under the owner's mutex, `ready()` is called (with the mutex held; the
// check says so with mutex.assert_held(), as the analysis cannot follow the call there);
// when it returns true the wait ends at once as Notified. With a `clock`, the wait ends as
// TimedOut after `timeout` of that clock. An abort of the task throws
// asio::system_error(operation_aborted) from the wait. `owner` must stay alive while suspended
// (the caller keeps the shared_ptr).
//
// The key (when not FIFO) orders the node in the list; used by the manual clock for deadlines.
template <typename Ready>
asio::awaitable<WaitOutcome> wait_for_notify(std::shared_ptr<WaitOwner> owner, WaitList& list,
                                             Ready ready, Clock* clock = nullptr,
                                             std::chrono::nanoseconds timeout = {},
                                             std::optional<std::int64_t> key = std::nullopt);

// As wait_for_notify() without a clock, for a wait that is handed something when notified (a
// lock): when the task is aborted while that hand-over is queued, `release()` gives it back
// before the wait ends as aborted.
template <typename Ready, typename Release>
asio::awaitable<void> wait_for_handoff(std::shared_ptr<WaitOwner> owner, WaitList& list,
                                       Ready ready, Release release);

// Completes every node of `nodes` (taken from lists under the owner's mutex) after the caller
// released that mutex.
inline void complete_all(std::vector<std::shared_ptr<WaitNode>>& nodes) {
  for (auto& n : nodes) n->complete();
  nodes.clear();
}
// Unlinks every waiter of `list` into `out` (owner's mutex held).
inline void take_all(WaitList& list, std::vector<std::shared_ptr<WaitNode>>& out) {
  while (auto n = list.pop_front()) out.push_back(std::move(n));
}

// Whether the task whose coroutine runs on `ex` has been asked to stop (false for a coroutine
// that is not a task's). A wait whose source is ready completes without suspending, and a task
// whose waits all complete that way never lets the abort queued on its strand run: such waits
// ask this first and end as aborted.
bool abort_requested_on(const asio::any_io_executor& ex) noexcept;

}  // namespace nv::detail

#include "util/runtime/detail/wait_list_impl.h"
