// The worker runtime: one asio io_context run by a pool of threads named "nv", on which all
// engine work runs as coroutine tasks. The process has one, created by init_runtime() at
// bootstrap and never torn down; runtime() hands out cheap handles to it from any thread.
// Tests may build standalone Runtime objects; the process-wide cell is separate from them.
//
// Every task runs on a strand of its own (its coroutine never runs on two threads at once) and
// can be aborted at its next await (task.h). Host threads wait for the engine with block_on();
// runtime threads never block: they co_await.
#pragma once

#include <signal.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "prod/ingest_error.h"
#include "util/runtime/task.h"

namespace nv {

// The load of a runtime, read without stopping it (all figures are momentary).
struct RuntimeMetrics {
  // Worker threads of the runtime.
  std::size_t num_workers = 0;
  // Tasks spawned and not yet ended.
  std::size_t num_alive_tasks = 0;
  // Work that is ready to run and waits for a worker: tasks spawned but not yet started, plus
  // coroutines woken by the runtime's primitives (queues, channels, one-shots, mutex, manual
  // clock) but not yet resumed. asio does not expose its scheduler queue, so completions of
  // timers and sockets are not counted.
  std::size_t global_queue_depth = 0;
  // Handlers of tasks (resumptions of their coroutines) handed to the tasks' strands: those not
  // yet run to the end (queued behind another handler of the task, queued for a worker, or
  // running), and all since the runtime started. A completed timer or socket wait counts once
  // its completion reaches the strand.
  std::size_t pending_task_steps = 0;
  std::uint64_t task_steps_handed = 0;
  // Whether the two figures above are counted (count_task_steps()).
  bool counting_task_steps = false;
};

class RuntimeHandle;

namespace detail {
template <typename F>
concept AwaitableFactory = requires(F f) {
  { f() } -> std::same_as<asio::awaitable<typename decltype(f())::value_type>>;
};
}  // namespace detail

// A cheap, copyable reference to a running runtime; usable from any thread.
class RuntimeHandle {
 public:
  // Starts `task` on the runtime and returns its handle. The awaitable must own everything it
  // uses (by-value parameters of a coroutine function, shared_ptr / weak_ptr to its owner).
  template <typename T>
  TaskHandle<T> spawn(asio::awaitable<T> task) const;
  // Same, for a callable returning an awaitable; the callable is kept alive until the task
  // ends, so a lambda's captures are safe to use across awaits.
  template <detail::AwaitableFactory F>
  auto spawn(F f) const -> TaskHandle<typename decltype(f())::value_type>;

  // The io_context's executor, for I/O objects and timers created outside a task. The executor
  // does not keep the io_context alive: an object bound to it (timer, socket, strand) must be
  // destroyed before the last Runtime, RuntimeHandle and TaskHandle of the runtime goes, so an
  // object that may outlive its Runtime keeps a RuntimeHandle beside it.
  asio::io_context::executor_type executor() const;
  RuntimeMetrics metrics() const;
  // From now on, counts the handlers of tasks made afterwards (RuntimeMetrics'
  // pending_task_steps): for tests that wait until the runtime is idle. Not for production, where
  // the counts would cost two shared atomic updates per handler.
  void count_task_steps() const;
  // Fatal in a process forked after the runtime started, which has none of its workers: work
  // handed to the runtime there (a queued append, a flush kick) would never run. Cheap: no system
  // call.
  Result<void> usable_here() const;
  // Waits at most `within` until every worker has started (named, its signal mask set, ready to
  // serve); Fatal, naming the likely cause, when some have not by then. A thread's start can wait
  // for the dynamic loader's lock, which a host's dlopen holds while the loaded objects'
  // constructors run: work handed to a runtime whose workers wait there would wait with them.
  // Cheap once they have started: one atomic load.
  Result<void> workers_started(std::chrono::milliseconds within) const;

  friend bool operator==(const RuntimeHandle& a, const RuntimeHandle& b) noexcept {
    return a.shared_ == b.shared_;
  }

  // For the runtime implementation.
  explicit RuntimeHandle(std::shared_ptr<detail::RuntimeShared> shared)
      : shared_(std::move(shared)) {}
  const std::shared_ptr<detail::RuntimeShared>& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<detail::RuntimeShared> shared_;
};

// Owns a runtime's threads. The process-wide one lives in a cell and is never destroyed;
// a standalone one (tests) is destroyed by its owner: the destructor aborts the alive tasks,
// waits briefly for them to unwind, stops and joins the threads, then destroys the work still
// queued (closures, timer waits, frames of tasks that did not unwind in time), which would never
// run, so that nothing it captured stays alive; such tasks end as aborted. Handles that outlive
// it refuse new tasks; the io_context itself lives until the last handle goes. Never destroy a
// Runtime from one of its own threads, nor while another thread still wakes its tasks.
class Runtime {
 public:
  // Builds a runtime with `worker_count` threads (default: the number of hardware threads).
  // Fails with Fatal when the count is 0 or when the threads cannot be started. Each worker
  // takes host_signal_mask() of the calling thread with SIGPIPE blocked; `before_serving`, when
  // given, runs on each worker as it starts, before it counts as started (tests hold the
  // workers' start with it).
  static Result<std::unique_ptr<Runtime>> create(std::optional<unsigned> worker_count,
                                                 std::function<void()> before_serving = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeHandle handle() const { return RuntimeHandle(shared_); }

  // At process exit: stops the workers and waits a bounded while until none is in a handler.
  // The runtime takes no more work afterwards. For the process-wide runtime's exit handler.
  void stop_workers_for_exit();

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeShared> shared);
  std::shared_ptr<detail::RuntimeShared> shared_;
};

// Creates the process-wide runtime and stores it in its write-once cell. Fails with Fatal
// "Cannot double-initialize runtime" when it exists already, with Fatal (cause: the system
// error) when it cannot be built, and with Fatal when a concurrent call stored its runtime
// first (the runtime built here is dropped; the stored one stays). The process-wide runtime is
// never destroyed; when the process exits, its workers are stopped before the exit handlers
// registered ahead of this call run (set up the libraries the tasks use first).
Result<void> init_runtime(std::optional<unsigned> worker_count);

// The runtime the caller is to use: the one whose worker (or block_on caller) the calling
// thread is, else the process-wide one; Fatal "Runtime is not initialized" when neither exists.
Result<RuntimeHandle> runtime();

// Whether the calling thread is a worker thread of any runtime.
bool on_runtime_thread() noexcept;

// The signal mask that host code expects on a thread the library starts for it: the calling
// thread's own, or on a runtime worker the mask the worker had before it blocked SIGPIPE (that of
// the host thread that started the runtime), or the one a HostSignalMaskScope on the calling
// thread gives.
sigset_t host_signal_mask() noexcept;

// Has host_signal_mask() give `mask` on the calling thread while it lives. For a thread the
// library starts with every signal blocked to do a host thread's work (new_client's creation),
// so that what it starts for host code takes the mask of the host thread that asked.
class HostSignalMaskScope {
 public:
  explicit HostSignalMaskScope(const sigset_t& mask) noexcept;
  ~HostSignalMaskScope();
  HostSignalMaskScope(const HostSignalMaskScope&) = delete;
  HostSignalMaskScope& operator=(const HostSignalMaskScope&) = delete;

 private:
  const sigset_t* outer_;
};

// Blocks every signal on the calling thread for its lifetime (those the C library keeps for
// itself excepted), then puts its mask back: a thread started meanwhile starts with every signal
// blocked.
class BlockAllSignals {
 public:
  BlockAllSignals() noexcept;
  ~BlockAllSignals();
  BlockAllSignals(const BlockAllSignals&) = delete;
  BlockAllSignals& operator=(const BlockAllSignals&) = delete;

 private:
  sigset_t before_;
};

// Lets the tasks this task has woken run first: a wake-up caused on a worker thread is queued on
// that same worker and runs only once the current handler returns, so a task that goes on to
// compute for long after waking another (compressing the next batch after handing one over)
// steps aside once with this. For task code only (co_await on a worker).
asio::awaitable<void> yield_now();

// Whether the task whose coroutine runs on `ex` (co_await asio::this_coro::executor) has been
// asked to stop; false for a coroutine that is not a task's. Any thread, with a copy of `ex`. An
// abort that comes while a task runs between waits ends it only at its next wait: work the task
// starts outside the runtime, which goes on once begun (a request written to the wire), asks this
// first and again at its last moment, so that a task whose owner has stopped it (a client closed
// or let go) starts none.
inline bool task_abort_requested(const asio::any_io_executor& ex) noexcept {
  return detail::abort_requested_on(ex);
}

// Runs `task` on the runtime and blocks the calling host thread until it ends; yields its
// result as TaskResult (an aborted task or escaped exception becomes Fatal). Refuses with Fatal,
// without running anything, when called on a runtime worker thread, which must co_await instead
// (blocking a worker on its own pool can deadlock it), and in a process forked after the
// runtime started (none of its workers exist there).
template <typename T>
TaskResult<T> block_on(const RuntimeHandle& handle, asio::awaitable<T> task);
template <detail::AwaitableFactory F>
auto block_on(const RuntimeHandle& handle, F f) -> TaskResult<typename decltype(f())::value_type>;
// As block_on(), calling `interrupt.should_stop` every `interrupt.every` while it waits: when it
// returns true the task is aborted and the wait ends with Fatal kHostWaitInterruptedMessage, once
// the task has ended (its frame, and what it held, released) or kAbandonedTaskGrace has passed.
template <typename T>
TaskResult<T> block_on(const RuntimeHandle& handle, asio::awaitable<T> task,
                       const HostInterrupt& interrupt);
template <detail::AwaitableFactory F>
auto block_on(const RuntimeHandle& handle, F f, const HostInterrupt& interrupt)
    -> TaskResult<typename decltype(f())::value_type>;

}  // namespace nv

#include "util/runtime/detail/runtime_impl.h"
