#include "util/runtime/runtime.h"

#include <algorithm>
#include <cassert>
#include <cxxabi.h>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "util/log/log.h"
#include "util/runtime/once_cell.h"
#include "util/sync/mutex.h"
#include "util/time/duration_text.h"

namespace nv {

namespace {
constexpr std::string_view kLogTarget = "core::util::runtime";
// How long a standalone runtime's destructor waits for its aborted tasks to unwind before it
// stops the threads anyway (a task stuck in an await that cannot be cancelled).
constexpr auto kShutdownGrace = std::chrono::seconds(5);
// How long the process's exit waits for the process-wide runtime's workers to leave the handler
// they are in (a compression, a signature) before it goes on without them.
constexpr auto kExitGrace = std::chrono::seconds(2);
}  // namespace

namespace detail {

// The runtime's io_context, with a way to drop its queued work without destroying it.
class RuntimeIoContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  // Destroys every handler still queued or pending (posted closures, strand queues, timer and
  // socket waits) and with them the coroutine frames and references they own. The context and
  // its services stay, so I/O objects bound to it can still be destroyed afterwards; work
  // handed to it later is never run. Only once no thread runs the context any more.
  void abandon_pending_work() { shutdown(); }
};

struct RuntimeShared : std::enable_shared_from_this<RuntimeShared> {
  RuntimeShared(unsigned workers, const sigset_t& host_mask, std::function<void()> before_serving)
      : io(static_cast<int>(workers)),
        work(asio::make_work_guard(io)),
        num_workers(workers),
        host_mask(host_mask),
        before_serving(std::move(before_serving)) {}

  // The process that started the workers; a forked child has none of them.
  const ::pid_t pid = ::getpid();
  RuntimeIoContext io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  const unsigned num_workers;
  // The mask of the host thread that built the runtime; each worker takes it, with SIGPIPE
  // blocked, as its first act.
  const sigset_t host_mask;
  const std::function<void()> before_serving;

  // Workers that have started and serve; the front ends wait for them before they hand work over.
  std::atomic<unsigned> started_workers{0};
  Mutex start_mutex;
  std::condition_variable started_changed;

  std::atomic<std::int64_t> run_queue{0};
  // Handlers of tasks made after count_task_steps(); off by default (tests turn it on).
  std::atomic<bool> counting_steps{false};
  StepCounts steps;

  // Set when the process exits; workers then park once out of the context (with the count of
  // parked ones).
  Mutex exit_mutex;
  std::condition_variable exit_changed;
  bool exiting NV_GUARDED_BY(exit_mutex) = false;
  unsigned parked_workers NV_GUARDED_BY(exit_mutex) = 0;

  Mutex tasks_mutex;
  std::condition_variable tasks_done;
  // Alive tasks.
  std::unordered_map<const TaskCore*, std::weak_ptr<TaskCore>> tasks NV_GUARDED_BY(tasks_mutex);
  bool stopping NV_GUARDED_BY(tasks_mutex) = false;

  // False once the runtime is being destroyed: the task would never run.
  bool register_task(const std::shared_ptr<TaskCore>& task) NV_EXCLUDES(tasks_mutex) {
    MutexLock lock(tasks_mutex);
    if (stopping) return false;
    run_queue.fetch_add(1, std::memory_order_relaxed);
    tasks.emplace(task.get(), task);
    return true;
  }
  void unregister_task(const TaskCore* task) NV_EXCLUDES(tasks_mutex) {
    MutexLock lock(tasks_mutex);
    tasks.erase(task);
    if (tasks.empty()) tasks_done.notify_all();
  }
  std::size_t alive_tasks() NV_EXCLUDES(tasks_mutex) {
    MutexLock lock(tasks_mutex);
    return tasks.size();
  }
  // The registered tasks still referenced by someone.
  std::vector<std::shared_ptr<TaskCore>> alive_tasks_locked() const NV_REQUIRES(tasks_mutex) {
    std::vector<std::shared_ptr<TaskCore>> alive;
    for (const auto& [_, weak] : tasks) {
      if (auto t = weak.lock()) alive.push_back(std::move(t));
    }
    return alive;
  }
};

namespace {
thread_local RuntimeShared* t_worker_of = nullptr;
thread_local RuntimeShared* t_blocked_on = nullptr;
// A worker's signal mask before it blocked SIGPIPE: that of the host thread that started it.
thread_local sigset_t t_mask_before_block;
// The host's mask that the innermost HostSignalMaskScope on this thread gives, if any.
thread_local const sigset_t* t_host_mask = nullptr;

// Once the process exits, a worker out of the context says so and waits for the end of the
// process: its thread's own clean-up (thread-local destructors, libcrypto's per-thread state)
// must not run beside the exit handlers.
void park_if_exiting(RuntimeShared& rt) {
  UniqueLock lock(rt.exit_mutex);
  if (!rt.exiting) return;
  ++rt.parked_workers;
  rt.exit_changed.notify_all();
  rt.exit_changed.wait(lock.native(), [] { return false; });
}

// A write to a pipe or socket whose reader is gone raises SIGPIPE in the writing thread unless the
// write says otherwise (libcurl's socket writes do), and a host that keeps the signal's default
// action ends there. The action is the host's, which the library never changes (a JVM checks
// it); its workers block the signal instead, so that any other such write fails with EPIPE: a TLS
// library that writes its close-notify to a dropped connection through plain write(), the log
// sink writing to a standard error whose reader left. The threads they start (zstd's, libcurl's
// name lookups) inherit the mask. Host code never runs on a worker, and a thread the library
// starts on a worker to run host code takes the host's mask first (host_signal_mask()), so no
// host thread, nor anything a host starts, finds the signal blocked by the library.
// A worker starts with every signal blocked (the builder blocks them around the starts) and takes
// the mask of the host thread that built the runtime, whichever thread that was: the host's own,
// or one the library started to do its work with every signal blocked (a C host's bootstrap).
void block_sigpipe(const sigset_t& host_mask) {
  t_mask_before_block = host_mask;
  sigset_t mask = host_mask;
  sigaddset(&mask, SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

// Nothing here may take the dynamic loader's lock (a thread_local with a destructor would, to
// register it): a host's dlopen holds it while it runs constructors, and a plugin's constructor
// may start the runtime.
void mark_started(RuntimeShared& rt) {
  if (rt.before_serving) rt.before_serving();
  MutexLock lock(rt.start_mutex);
  rt.started_workers.fetch_add(1, std::memory_order_release);
  rt.started_changed.notify_all();
}

void worker_main(RuntimeShared* rt) {
  block_sigpipe(rt->host_mask);
  set_thread_name("nv");
  t_worker_of = rt;
  mark_started(*rt);
  for (;;) {
    try {
      rt->io.run();
      park_if_exiting(*rt);
      return;
    } catch (const std::exception& e) {
      // Task bodies are wrapped and cannot throw here; a raw handler posted by other code can.
      NV_LOG_ERROR(kLogTarget, "Runtime.worker: handler threw, worker continues: {}", e.what());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      NV_LOG_ERROR(kLogTarget, "Runtime.worker: handler threw, worker continues");
    }
  }
}

// Stops the workers; true when every one was joined (none runs the context any more).
bool stop_and_join(RuntimeShared& rt) {
  rt.work.reset();
  rt.io.stop();
  bool all_joined = true;
  for (auto& t : rt.threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // destroyed from its own worker: cannot join itself
      all_joined = false;
    } else {
      t.join();
    }
  }
  rt.threads.clear();
  return all_joined;
}

// Stops the process-wide runtime's workers at exit and waits a bounded while for each to leave
// the handler it runs and park. Exit handlers registered before the runtime started run after
// this one: libcrypto's clean-up (it frees its locks, and a worker signing a token or encrypting
// a file would then crash the exiting process), static destructors, the leak checker. A worker
// held in a host callback must not hold up the exit for good, hence the bound.
void stop_workers_for_exit(RuntimeShared& rt) {
  if (rt.pid != ::getpid()) return;  // a forked child has none of the workers
  const unsigned others = rt.num_workers - (t_worker_of == &rt ? 1 : 0);  // exit() on a worker
  UniqueLock lock(rt.exit_mutex);
  rt.exiting = true;
  rt.io.stop();
  rt.exit_changed.wait_for(lock.native(), kExitGrace, [&]() NV_REQUIRES(rt.exit_mutex) {
    return rt.parked_workers >= others;
  });
}
}  // namespace

bool is_worker_of(const RuntimeShared* rt) noexcept {
  return t_worker_of != nullptr && t_worker_of == rt;
}

std::atomic<std::int64_t>* current_run_queue_counter() noexcept {
  return t_worker_of != nullptr ? &t_worker_of->run_queue : nullptr;
}

BlockedOnScope::BlockedOnScope(RuntimeShared* rt) noexcept : previous_(t_blocked_on) {
  t_blocked_on = rt;
}
BlockedOnScope::~BlockedOnScope() {
  t_blocked_on = previous_;
}

namespace {
// This process's id, kept current across fork() by a child handler, so that the check of every
// append makes no system call.
std::atomic<::pid_t> g_this_pid{::getpid()};
[[maybe_unused]] const int g_pid_tracked = ::pthread_atfork(
    nullptr, nullptr, [] { g_this_pid.store(::getpid(), std::memory_order_relaxed); });
}  // namespace

std::optional<IngestError> forked_refusal(const RuntimeShared* rt) {
  if (rt != nullptr && rt->pid != g_this_pid.load(std::memory_order_relaxed)) {
    return IngestError::fatal(
        "The worker runtime was started in another process: this process was forked after it "
        "started and has none of its threads; create the client in this process instead");
  }
  return std::nullopt;
}

IngestError block_on_worker_error() {
  return IngestError::fatal(
      "Cannot block a worker runtime thread waiting on the runtime; await the operation instead");
}

std::optional<IngestError> host_wait_refusal(const RuntimeShared* rt) {
  if (t_worker_of != nullptr) return block_on_worker_error();
  return forked_refusal(rt);
}

// ---- TaskCore ----

TaskCore::TaskCore(std::shared_ptr<RuntimeShared> rt, TaskExecutor strand)
    : rt_(std::move(rt)),
      step_counts_(rt_->counting_steps.load(std::memory_order_relaxed) ? &rt_->steps : nullptr),
      strand_(std::move(strand)) {}

TaskCore::~TaskCore() = default;

bool TaskCore::on_spawned() {
  if (rt_->register_task(std::static_pointer_cast<TaskCore>(shared_from_this()))) return true;
  started_.store(true);
  finish(IngestError::fatal("The worker runtime is shut down"));
  return false;
}

void TaskCore::on_started() noexcept {
  if (!started_.exchange(true, std::memory_order_acq_rel)) {
    rt_->run_queue.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool TaskCore::abort() {
  if (is_finished()) return true;
  {
    // Until launch() returns, the spawning thread binds the slot and runs the coroutine's first
    // step, so an emit must wait; a task not launched yet sees the request when it starts and
    // skips its body.
    MutexLock lock(mutex);
    abort_requested_.store(true, std::memory_order_release);
    if (!launched_) return false;
  }
  // The signal is only touched on the task's strand, where the coroutine installs and clears
  // its cancellation handlers; from inside the task this emits at once, so its next await ends.
  // Weak: a closure still queued when a runtime stops must not keep the task (and through it
  // the runtime) alive.
  std::weak_ptr<TaskCore> weak = std::static_pointer_cast<TaskCore>(shared_from_this());
  asio::dispatch(strand_, [weak = std::move(weak)] {
    if (auto self = weak.lock()) self->redeliver_abort();
  });
  return false;
}

void TaskCore::redeliver_abort() noexcept {
  // An abort emitted by a handler that ran while the task was between waits (or while a wait
  // was still installing its cancellation handlers, e.g. the children of a time limit) reached
  // no wait. This closure runs once that handler has returned, when the task is suspended with
  // its handlers in place, so it emits again; a task that already ended needs nothing.
  if (is_finished() || !abort_requested_.load(std::memory_order_acquire)) return;
  emit_abort();
}

bool abort_requested_on(const asio::any_io_executor& ex) noexcept {
  // A task's coroutine and the children it spawns on its executor run on its TaskStrand.
  const auto* strand = ex.target<TaskStrand<TaskExecutor>>();
  return strand != nullptr && strand->core() && strand->core()->abort_requested();
}

void TaskCore::emit_abort() noexcept {
  // The signal and the coroutine's cancellation handlers are touched on the strand only.
  assert(strand_.running_in_this_thread());
  emitted_ = true;
  signal_.emit(asio::cancellation_type::terminal);
}

void TaskCore::on_completed(std::exception_ptr e) noexcept {
  assert(strand_.running_in_this_thread());
  signal_.slot().clear();
  on_started();  // an abort before the first resumption skips the body
  std::optional<IngestError> failure;
  if (e) {
    std::string what;
    bool aborted = false;
    try {
      std::rethrow_exception(e);
    } catch (const asio::system_error& se) {
      aborted = se.code() == asio::error::operation_aborted &&
                abort_requested_.load(std::memory_order_acquire);
      what = se.what();
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      what = "unknown exception";
    }
    if (aborted) {
      failure = IngestError::fatal(std::string(kTaskAbortedMessage));
    } else {
      NV_LOG_ERROR(kLogTarget, "Runtime.task: task ended by an exception: {}", what);
      failure = IngestError::fatal("Task failed: " + what);
    }
  }
  // No longer alive once anyone can see it finished.
  rt_->unregister_task(this);
  finish(std::move(failure));
}

void TaskCore::on_abandoned() noexcept {
  finish(IngestError::fatal(std::string(kTaskAbortedMessage)));
}

void TaskCore::finish(std::optional<IngestError> failure) noexcept {
  std::vector<std::shared_ptr<WaitNode>> woken;
  {
    MutexLock lock(mutex);
    if (finished_.load(std::memory_order_acquire)) return;
    failure_ = std::move(failure);
    finished_.store(true, std::memory_order_release);
    take_all(joiners_, woken);
  }
  blocked_.notify_all();
  complete_all(woken);
}

asio::awaitable<void> TaskCore::wait_finished() {
  if (is_finished()) co_return;
  co_await wait_for_notify(shared_from_this(), joiners_,
                           [this] { return finished_.load(std::memory_order_acquire); });
}

bool TaskCore::wait_finished_blocking(const HostInterrupt* interrupt) {
  auto finished = [this] { return finished_.load(std::memory_order_acquire); };
  UniqueLock lock(mutex);
  if (interrupt == nullptr || !interrupt->should_stop) {
    blocked_.wait(lock.native(), finished);
    return true;
  }
  const auto every = std::max(interrupt->every, std::chrono::milliseconds(1));
  while (!blocked_.wait_for(lock.native(), every, finished)) {
    lock.unlock();
    const bool stop = interrupt->should_stop();
    lock.lock();
    if (stop && !finished()) return false;
  }
  return true;
}

}  // namespace detail

// ---- Runtime ----

Result<std::unique_ptr<Runtime>> Runtime::create(std::optional<unsigned> worker_count,
                                                 std::function<void()> before_serving) {
  if (worker_count && *worker_count == 0) {
    return std::unexpected(
        IngestError::fatal("Failed to create the worker runtime: the worker count must be at "
                           "least 1"));
  }
  const unsigned workers = worker_count.value_or(std::max(1u, std::thread::hardware_concurrency()));
  std::shared_ptr<detail::RuntimeShared> shared;
  try {
    shared = std::make_shared<detail::RuntimeShared>(workers, host_signal_mask(),
                                                     std::move(before_serving));
    shared->threads.reserve(workers);
    const BlockAllSignals blocked;
    for (unsigned i = 0; i < workers; ++i) {
      shared->threads.emplace_back(detail::worker_main, shared.get());
    }
  } catch (const std::exception& e) {  // std::system_error when a thread cannot start
    if (shared) detail::stop_and_join(*shared);
    return std::unexpected(
        IngestError::fatal("Failed to create the worker runtime", make_cause(e.what())));
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(shared)));
}

Runtime::Runtime(std::shared_ptr<detail::RuntimeShared> shared) : shared_(std::move(shared)) {}

void Runtime::stop_workers_for_exit() { detail::stop_workers_for_exit(*shared_); }

Runtime::~Runtime() {
  auto& rt = *shared_;
  // Abort what still runs so that suspended tasks unwind (and release what they hold) while
  // the workers are still there to resume them.
  std::vector<std::shared_ptr<detail::TaskCore>> alive;
  {
    MutexLock lock(rt.tasks_mutex);
    rt.stopping = true;
    alive = rt.alive_tasks_locked();
  }
  for (auto& t : alive) t->abort();
  alive.clear();
  if (detail::t_worker_of != &rt) {
    UniqueLock lock(rt.tasks_mutex);
    rt.tasks_done.wait_for(lock.native(), kShutdownGrace,
                           [&]() NV_REQUIRES(rt.tasks_mutex) { return rt.tasks.empty(); });
  }
  if (!detail::stop_and_join(rt)) return;  // a detached worker may still be in a handler
  // Work still queued now would never run, and it may own what owns this state: a closure that
  // captured a handle, a task frame (which holds its task, which holds the runtime), a timer
  // wait. Since the state owns the io_context that holds that work, such a cycle would keep all
  // of it alive for good. Destroying the work here releases those references.
  rt.io.abandon_pending_work();
  rt.run_queue.store(0, std::memory_order_relaxed);
  // Tasks still alive now did not unwind within the grace and will never run again (their
  // frames went with that work or wait on a primitive with nothing left to resume them here);
  // finish them so that nobody joins them forever.
  std::vector<std::shared_ptr<detail::TaskCore>> abandoned;
  {
    MutexLock lock(rt.tasks_mutex);
    abandoned = rt.alive_tasks_locked();
    rt.tasks.clear();
  }
  for (auto& t : abandoned) t->on_abandoned();
}

// ---- RuntimeHandle ----

asio::io_context::executor_type RuntimeHandle::executor() const {
  return shared_->io.get_executor();
}

Result<void> RuntimeHandle::usable_here() const {
  if (auto refused = detail::forked_refusal(shared_.get())) return std::unexpected(*refused);
  return {};
}

Result<void> RuntimeHandle::workers_started(std::chrono::milliseconds within) const {
  auto& rt = *shared_;
  auto all_started = [&rt] {
    return rt.started_workers.load(std::memory_order_acquire) >= rt.num_workers;
  };
  if (all_started()) return {};
  {
    UniqueLock lock(rt.start_mutex);
    if (rt.started_changed.wait_for(lock.native(), within, all_started)) return {};
  }
  return std::unexpected(IngestError::fatal(fmt::format(
      "{} of the worker runtime's {} threads have not started within {}. A new thread can wait "
      "for the dynamic loader's lock, which a dlopen holds while the loaded objects' "
      "constructors run: was the library started from the constructor of a shared object being "
      "loaded? Call bootstrap and new_client once the load has finished",
      rt.num_workers - std::min(rt.num_workers, rt.started_workers.load()), rt.num_workers,
      format_duration_short(within))));
}

void RuntimeHandle::count_task_steps() const {
  shared_->counting_steps.store(true, std::memory_order_relaxed);
}

RuntimeMetrics RuntimeHandle::metrics() const {
  RuntimeMetrics m;
  m.num_workers = shared_->num_workers;
  m.num_alive_tasks = shared_->alive_tasks();
  m.global_queue_depth = static_cast<std::size_t>(
      std::max<std::int64_t>(0, shared_->run_queue.load(std::memory_order_relaxed)));
  // Done before handed: every handler is handed before it is done, so the difference is never
  // negative.
  const std::uint64_t done = shared_->steps.done.load(std::memory_order_acquire);
  m.task_steps_handed = shared_->steps.handed.load(std::memory_order_acquire);
  m.pending_task_steps = static_cast<std::size_t>(m.task_steps_handed - done);
  m.counting_task_steps = shared_->counting_steps.load(std::memory_order_relaxed);
  return m;
}

// ---- the process-wide runtime ----

namespace {
// Never destroyed: the runtime lives until the process ends, and worker threads must not see
// it torn down by static destructors at exit.
OnceCell<std::shared_ptr<Runtime>>& process_runtime_cell() {
  static auto* cell = new OnceCell<std::shared_ptr<Runtime>>();
  return *cell;
}
}  // namespace

Result<void> init_runtime(std::optional<unsigned> worker_count) {
  auto& cell = process_runtime_cell();
  if (cell.is_set()) return std::unexpected(IngestError::fatal("Cannot double-initialize runtime"));
  auto built = Runtime::create(worker_count);
  if (!built) return std::unexpected(std::move(built).error());
  if (!cell.set(std::shared_ptr<Runtime>(std::move(*built)))) {
    return std::unexpected(IngestError::fatal(
        "Runtime initialization raced with another one; the runtime stored first is kept"));
  }
  // Registered after the libraries the workers use have registered theirs (the caller sets up
  // libcrypto first), so it runs before their clean-up.
  std::atexit([] {
    if (const auto* rt = process_runtime_cell().get()) (*rt)->stop_workers_for_exit();
  });
  return {};
}

Result<RuntimeHandle> runtime() {
  detail::RuntimeShared* current =
      detail::t_worker_of != nullptr ? detail::t_worker_of : detail::t_blocked_on;
  if (current != nullptr) {
    if (auto shared = current->weak_from_this().lock()) return RuntimeHandle(std::move(shared));
  }
  if (const auto* rt = process_runtime_cell().get()) return (*rt)->handle();
  return std::unexpected(IngestError::fatal("Runtime is not initialized"));
}

asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

bool on_runtime_thread() noexcept {
  return detail::t_worker_of != nullptr;
}

sigset_t host_signal_mask() noexcept {
  if (detail::t_worker_of != nullptr) return detail::t_mask_before_block;
  if (detail::t_host_mask != nullptr) return *detail::t_host_mask;
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

HostSignalMaskScope::HostSignalMaskScope(const sigset_t& mask) noexcept
    : outer_(detail::t_host_mask) {
  detail::t_host_mask = &mask;
}

HostSignalMaskScope::~HostSignalMaskScope() {
  detail::t_host_mask = outer_;
}

BlockAllSignals::BlockAllSignals() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before_);
}

BlockAllSignals::~BlockAllSignals() {
  pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

}  // namespace nv
