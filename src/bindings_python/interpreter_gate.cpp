// The gate between library threads and an exiting interpreter (see py_module.h). One process-wide
// gate behind a mutex: whether it is closed, by which thread, and how many threads are inside the
// library holding or waiting for the interpreter lock. A thread's own nesting is thread-local.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bindings_python/py_module.h"
#include "util/sync/mutex.h"

namespace nv::py {
namespace {

// How long the atexit hook waits for library threads to let go of the interpreter lock. A
// callback that runs longer may still be inside the interpreter when finalization begins.
constexpr auto kDrainBound = std::chrono::seconds(5);

struct Gate {
  Mutex mutex;
  std::condition_variable drained;
  bool closed NV_GUARDED_BY(mutex) = false;
  bool closer_known NV_GUARDED_BY(mutex) = false;
  pthread_t closer NV_GUARDED_BY(mutex){};
  // Threads inside the library that hold the interpreter lock or are about to take it.
  int inside NV_GUARDED_BY(mutex) = 0;
};

// Library scopes on this thread's stack that hold the interpreter lock.
thread_local int t_depth = 0;

Gate& gate();

// A process forking while a library thread held the gate's mutex (a completion taking the
// interpreter lock) would leave the child a mutex that no thread of its own will ever unlock: the
// fork waits for the mutex, and the child counts only the forking thread as inside. The mutex is
// taken in one handler and let go in another, which the analysis cannot pair up.
void gate_before_fork() noexcept NV_NO_THREAD_SAFETY_ANALYSIS { gate().mutex.lock(); }
void gate_after_fork_parent() noexcept NV_NO_THREAD_SAFETY_ANALYSIS { gate().mutex.unlock(); }
void gate_after_fork_child() noexcept NV_NO_THREAD_SAFETY_ANALYSIS {
  Gate& g = gate();
  g.inside = t_depth > 0 ? 1 : 0;
  g.mutex.unlock();
}

// Never destroyed: threads pass it while the process exits.
Gate& gate() {
  static auto* g = [] {
    auto* created = new Gate();
    ::pthread_atfork(gate_before_fork, gate_after_fork_parent, gate_after_fork_child);
    return created;
  }();
  return *g;
}

using IsFinalizing = int (*)();
// Py_IsFinalizing is public from 3.13 on, _Py_IsFinalizing exported before; neither is in the
// limited API, so both are looked up in the interpreter that loaded the module.
IsFinalizing find_is_finalizing() noexcept {
  for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
    if (void* f = ::dlsym(RTLD_DEFAULT, name)) return reinterpret_cast<IsFinalizing>(f);
  }
  return nullptr;
}

bool is_main_thread() noexcept {
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

// Whether the calling thread must stay out of the interpreter. The thread that finalizes (the
// one that closed the gate, else the main thread) is never kept out.
bool refused(const Gate& g) noexcept NV_REQUIRES(g.mutex) {
  const bool finalizer =
      g.closer_known ? pthread_equal(g.closer, pthread_self()) != 0 : is_main_thread();
  if (finalizer) return false;
  return g.closed || interpreter_finalizing();
}

void leave_one(Gate& g) noexcept {
  MutexLock lock(g.mutex);
  if (--g.inside == 0) g.drained.notify_all();
}

// The thread never runs library or interpreter code again. It holds no lock of the library and
// not the interpreter lock; the process is exiting.
[[noreturn]] void park_for_good() noexcept {
  for (;;) ::pause();
}

}  // namespace

bool interpreter_finalizing() noexcept {
  static const IsFinalizing is_finalizing = find_is_finalizing();
  return is_finalizing != nullptr && is_finalizing() != 0;
}

void close_interpreter_gate() {
  Gate& g = gate();
  const int own = t_depth > 0 ? 1 : 0;
  PyThreadState* saved = PyEval_SaveThread();
  {
    UniqueLock lock(g.mutex);
    g.closed = true;
    g.closer = pthread_self();
    g.closer_known = true;
    g.drained.wait_for(lock.native(), kDrainBound,
                       [&]() NV_REQUIRES(g.mutex) { return g.inside <= own; });
  }
  PyEval_RestoreThread(saved);
}

bool queue_main_thread_call(int (*call)(void*)) noexcept {
  Gate& g = gate();
  {
    MutexLock lock(g.mutex);
    if (g.closed || interpreter_finalizing() || Py_IsInitialized() == 0) return false;
    ++g.inside;
  }
  const bool queued = Py_AddPendingCall(call, nullptr) == 0;
  leave_one(g);
  return queued;
}

InterpreterScope::InterpreterScope() {
  if (t_depth > 0) {
    ++t_depth;
    return;
  }
  Gate& g = gate();
  {
    MutexLock lock(g.mutex);
    if (!refused(g)) {
      ++g.inside;
      t_depth = 1;
      return;
    }
  }
  (void)PyEval_SaveThread();
  park_for_good();
}

InterpreterScope::~InterpreterScope() {
  if (--t_depth == 0) leave_one(gate());
}

InterpreterLock::InterpreterLock() {
  if (t_depth == 0) {
    Gate& g = gate();
    MutexLock lock(g.mutex);
    if (refused(g) || Py_IsInitialized() == 0) return;
    ++g.inside;
  }
  ++t_depth;
  state_ = PyGILState_Ensure();
  held_ = true;
}

InterpreterLock::~InterpreterLock() {
  if (!held_) return;
  PyGILState_Release(state_);
  if (--t_depth == 0) leave_one(gate());
}

namespace detail {

int gate_leave() noexcept {
  const int depth = t_depth;
  if (depth > 0) {
    t_depth = 0;
    leave_one(gate());
  }
  return depth;
}

void gate_retake(int depth) {
  Gate& g = gate();
  {
    MutexLock lock(g.mutex);
    if (!refused(g)) {
      ++g.inside;
      t_depth = depth > 0 ? depth : 1;
      return;
    }
  }
  park_for_good();
}

void gate_retaken(int depth) noexcept {
  if (depth == 0) {
    t_depth = 0;
    leave_one(gate());
  }
}

}  // namespace detail
}  // namespace nv::py
