// Handles to tasks spawned on the worker runtime (see runtime.h: RuntimeHandle::spawn).
// A TaskHandle may be used from any thread; abort() may also be called by the task itself.
// Dropping a TaskHandle detaches the task: it keeps running until it ends or is aborted.
//
// Abort is cooperative: the task stops at its next co_await (or before its first), where the
// pending wait ends with asio::error::operation_aborted, thrown as asio::system_error, and the
// coroutine unwinds. Task code must therefore never swallow that exception (no catch (...)
// around awaits; catch the specific exceptions of a library where they enter).
// Once abort() has returned, the task runs no more of its own code: a wake-up already queued for
// it (a value arrived, a sleep ended) resumes it inside the runtime's primitives and clocks,
// which then end with operation_aborted instead of returning to the task. (An asio I/O object
// used directly returns normally there and the task stops at its next co_await.)
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <condition_variable>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "prod/ingest_error.h"
#include "util/runtime/detail/wait_list.h"
#include "util/sync/mutex.h"
#include "util/text/secret.h"

namespace nv {

// Message of the Fatal error that join()/block_on() report for an aborted task.
inline constexpr std::string_view kTaskAbortedMessage = "Task was aborted";
// Message of the Fatal error of a host wait that its host interrupted.
inline constexpr std::string_view kHostWaitInterruptedMessage =
    "Interrupted while waiting for the worker runtime";

// Lets the host interrupt a blocking wait (join_blocking, block_on): `should_stop` is called on
// the waiting thread every `every` of real time (the Python front end checks for signals
// there); when it returns true the wait ends with Fatal kHostWaitInterruptedMessage.
struct HostInterrupt {
  std::chrono::milliseconds every{100};
  std::function<bool()> should_stop;
};

// How long an interrupted block_on() waits for the task it aborted to end.
inline constexpr std::chrono::milliseconds kAbandonedTaskGrace{500};

// What joining a task of result type T yields: Result<T>, or Result<U> itself when the task
// already returns a Result<U> (no nesting). An aborted task yields Fatal kTaskAbortedMessage; a
// task that ended by an exception yields Fatal "Task failed: <what>".
namespace detail {
template <typename T>
struct TaskResultOf {
  using type = Result<T>;
};
template <typename U>
struct TaskResultOf<std::expected<U, IngestError>> {
  using type = std::expected<U, IngestError>;
};
}  // namespace detail
template <typename T>
using TaskResult = typename detail::TaskResultOf<T>::type;

namespace detail {

struct RuntimeShared;
using TaskExecutor = asio::strand<asio::io_context::executor_type>;
class TaskCore;

// Whether the calling thread is a worker thread of `rt`.
bool is_worker_of(const RuntimeShared* rt) noexcept;
// Why the calling thread may not block waiting on `rt`: it is a worker thread (which must
// co_await instead: blocking a worker on its own pool can deadlock it), or the process was
// forked after `rt` started (its workers do not exist here, the wait would never end).
std::optional<IngestError> host_wait_refusal(const RuntimeShared* rt);
// The second reason alone: the process was forked after `rt` started.
std::optional<IngestError> forked_refusal(const RuntimeShared* rt);

// A runtime's counts of the handlers of its tasks: handed to a task's strand, and run to the end
// or dropped unrun. Both only grow; their difference is the task work queued or running.
struct StepCounts {
  std::atomic<std::uint64_t> handed{0};
  std::atomic<std::uint64_t> done{0};
};

// Counts one handler of a task in StepCounts: handed when made, done when destroyed (after it
// ran, or unrun). A copy is one more handler, since both are destroyed. Null counts (a runtime
// that does not count, as in production: two shared atomics per handler cost every request)
// count nothing.
class PendingStep {
 public:
  explicit PendingStep(StepCounts* counts) noexcept : counts_(counts) {
    if (counts_ != nullptr) counts_->handed.fetch_add(1, std::memory_order_relaxed);
  }
  PendingStep(const PendingStep& other) noexcept : PendingStep(other.counts_) {}
  PendingStep(PendingStep&& other) noexcept : counts_(std::exchange(other.counts_, nullptr)) {}
  PendingStep& operator=(const PendingStep&) = delete;
  PendingStep& operator=(PendingStep&&) = delete;
  ~PendingStep() {
    if (counts_ != nullptr) counts_->done.fetch_add(1, std::memory_order_release);
  }

 private:
  StepCounts* counts_;
};

// The executor a task's coroutine runs on: its strand, plus its task, so that every handler run
// for the task first delivers an abort requested meanwhile (TaskCore::on_resume). Everything
// else is the strand's.
template <typename Inner>
class TaskStrand {
 public:
  TaskStrand(Inner inner, std::shared_ptr<TaskCore> core) noexcept
      : inner_(std::move(inner)), core_(std::move(core)) {}

  template <typename P>
  auto query(const P& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <typename P>
  auto require(const P& p) const
      -> TaskStrand<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), core_};
  }
  template <typename P>
  auto prefer(const P& p) const
      -> TaskStrand<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), core_};
  }
  template <typename F>
  void execute(F&& f) const;

  const std::shared_ptr<TaskCore>& core() const noexcept { return core_; }

  friend bool operator==(const TaskStrand& a, const TaskStrand& b) noexcept {
    return a.inner_ == b.inner_ && a.core_ == b.core_;
  }
  friend bool operator!=(const TaskStrand& a, const TaskStrand& b) noexcept { return !(a == b); }

 private:
  template <typename F>
  struct Resume {
    std::shared_ptr<TaskCore> core;
    F f;
    PendingStep step;
    void operator()();
  };
  Inner inner_;
  std::shared_ptr<TaskCore> core_;
};

// The part of a task's shared state that does not depend on its result type. Owned jointly by
// the task's coroutine, its handles and the runtime's registry of alive tasks.
class TaskCore : public WaitOwner {
 public:
  TaskCore(std::shared_ptr<RuntimeShared> rt, TaskExecutor strand);
  ~TaskCore() override;
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  bool abort_requested() const noexcept { return abort_requested_.load(std::memory_order_acquire); }
  // Requests cancellation; returns whether the task had already finished.
  bool abort();
  // Runs on the task's strand before each of its handlers: delivers a requested abort to the
  // coroutine's cancellation state first, so that the wait the handler ends sees it.
  void on_resume() noexcept {
    assert(strand_.running_in_this_thread() && "a task's handlers run on its strand");
    if (abort_requested_.load(std::memory_order_acquire) && !emitted_) emit_abort();
  }
  // Waits, suspending the calling coroutine, until the task has finished.
  asio::awaitable<void> wait_finished();
  // Blocks the calling (non-runtime) thread until the task has finished, or until
  // `interrupt.should_stop` says so (then false).
  bool wait_finished_blocking(const HostInterrupt* interrupt = nullptr);
  const RuntimeShared* runtime_shared() const noexcept { return rt_.get(); }
  // Why the task ended without a value (aborted or failed); nullopt when it returned.
  // Read only once is_finished() is true (it is written before the task is marked finished).
  const std::optional<IngestError>& failure() const noexcept { return failure_; }

  const TaskExecutor& strand() const noexcept { return strand_; }
  // The runtime's counts of task handlers (PendingStep); null when the runtime did not count
  // them when the task was made.
  StepCounts* step_counts() const noexcept { return step_counts_; }
  asio::cancellation_slot cancellation_slot() noexcept { return signal_.slot(); }
  // Registers the task with its runtime as alive and queued; called once before it starts.
  // False when the runtime is shut down: the task is then finished with a Fatal error.
  bool on_spawned();
  // Starts the coroutine: queues `start` on the task's strand, where it binds
  // cancellation_slot() and runs the first step. Queued under the lock, so an abort() that
  // follows is dispatched to the strand after it and finds the slot bound. Never runs `start`
  // inline: spawned from a worker thread, a task that ends in its first step would otherwise
  // complete (and take this lock) inside this call.
  // From a worker of the same runtime the start is deferred: it runs on this worker once the
  // spawning handler returns (a parent that spawns and then awaits the child resumes it here)
  // unless an idle worker takes it first.
  template <typename Start>
  void launch(Start&& start) {
    MutexLock lock(mutex);
    if (is_worker_of(rt_.get())) {
      asio::defer(strand_, std::forward<Start>(start));
    } else {
      asio::post(strand_, std::forward<Start>(start));
    }
    launched_ = true;
  }
  // Called by the task's coroutine once it runs: no longer queued.
  void on_started() noexcept;
  // Called on the task's strand when its coroutine has ended (e: the escaped exception).
  void on_completed(std::exception_ptr e) noexcept;
  // Called by a destroyed runtime, after its threads are gone, for a task whose coroutine can
  // never end any more (its frame was dropped with the runtime's queued work): finishes it as
  // aborted so that joiners do not wait forever.
  void on_abandoned() noexcept;

 private:
  // Records why the task ended (nullopt: it returned), marks it finished and wakes its joiners;
  // a no-op once finished.
  void finish(std::optional<IngestError> failure) noexcept;
  // Emits the terminal cancellation; on the strand.
  void emit_abort() noexcept;
  // The closure queued by abort(): emits again unless the task has finished; on the strand.
  void redeliver_abort() noexcept;

  std::shared_ptr<RuntimeShared> rt_;
  StepCounts* const step_counts_;  // in *rt_, or null
  TaskExecutor strand_;
  asio::cancellation_signal signal_;  // touched on the strand only
  bool emitted_ = false;              // idem
  std::atomic<bool> finished_{false};
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> started_{false};
  bool launched_ NV_GUARDED_BY(mutex) = false;
  WaitList joiners_;                    // guarded by mutex
  std::condition_variable blocked_;     // host threads in wait_finished_blocking()
  std::optional<IngestError> failure_;  // written once, before finished_ is set
};

template <typename T>
struct TaskState : TaskCore {
  using TaskCore::TaskCore;
  // Set by the task's coroutine before it ends; taken after it finished.
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value
      NV_GUARDED_BY(mutex);
  bool taken NV_GUARDED_BY(mutex) = false;

  TaskResult<T> take_result();
};

}  // namespace detail

// Can abort a task and tell whether it finished; cheap to copy, usable from any thread.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  // Whether the task has ended (returned, failed or been aborted). An empty handle: true.
  bool is_finished() const noexcept { return !core_ || core_->is_finished(); }
  // Asks the task to stop at its next await. Safe from any thread and from inside the task;
  // a no-op for a finished task. Returns whether the task had already finished.
  bool abort() const { return !core_ || core_->abort(); }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

// The owner's handle of one spawned task. Move-only; dropping it detaches the task.
template <typename T = void>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  // False for a default-constructed (or moved-from) handle.
  bool valid() const noexcept { return state_ != nullptr; }
  // Whether the task has ended (returned, failed or been aborted). An empty handle: true.
  bool is_finished() const noexcept { return !state_ || state_->is_finished(); }
  // Asks the task to stop at its next await. Safe from any thread and from inside the task;
  // a no-op for a finished task. Returns whether the task had already finished, which is what
  // a component's shutdown() reports.
  bool abort() const { return !state_ || state_->abort(); }
  // A copyable handle that can only abort and observe the task.
  AbortHandle abort_handle() const { return AbortHandle(state_); }

  // Awaits the end of the task (from a coroutine) and takes its result. Callable once: a second
  // join yields Fatal "Task result was already taken". Aborting the joining coroutine leaves
  // the joined task running.
  asio::awaitable<TaskResult<T>> join() {
    if (!state_) co_return std::unexpected(IngestError::fatal("Task handle is empty"));
    auto state = state_;
    co_await state->wait_finished();
    co_return state->take_result();
  }

  // Blocks the calling host thread until the task ends and takes its result. Refused with
  // Fatal on a runtime worker thread (which would hold a worker; use join() there) and in a
  // process forked after the runtime started. With `interrupt`, the host may end the wait
  // early (Fatal kHostWaitInterruptedMessage; the task goes on).
  TaskResult<T> join_blocking(const HostInterrupt* interrupt = nullptr) {
    if (!state_) return std::unexpected(IngestError::fatal("Task handle is empty"));
    if (auto refused = detail::host_wait_refusal(state_->runtime_shared())) {
      return std::unexpected(std::move(*refused));
    }
    if (!state_->wait_finished_blocking(interrupt)) {
      return std::unexpected(IngestError::fatal(std::string(kHostWaitInterruptedMessage)));
    }
    return state_->take_result();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// ---- implementation ----

template <typename Inner>
template <typename F>
void detail::TaskStrand<Inner>::execute(F&& f) const {
  inner_.execute(
      Resume<std::decay_t<F>>{core_, std::forward<F>(f), PendingStep(core_->step_counts())});
}

template <typename Inner>
template <typename F>
void detail::TaskStrand<Inner>::Resume<F>::operator()() {
  // A step may have handled secrets (a token, a request's head, a key): the worker that ran it
  // keeps none of their bytes in its registers when it goes on to other work, or to sleep.
  VectorRegistersWipedAtExit wiped;
  core->on_resume();
  std::move(f)();
}

template <typename T>
TaskResult<T> detail::TaskState<T>::take_result() {
  if (const auto& f = failure()) return std::unexpected(*f);
  MutexLock lock(mutex);
  if (taken || !value) return std::unexpected(IngestError::fatal("Task result was already taken"));
  taken = true;
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return TaskResult<T>(std::move(*value));
  }
}

}  // namespace nv
