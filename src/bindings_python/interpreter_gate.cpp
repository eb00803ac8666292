// The gate between library threads and an exiting interpreter (see py_module.h). One process-wide
// gate: whether it is closed, and how many threads are inside the library holding or waiting for
// the interpreter lock, both atomics, so that a method call passes it with two atomic updates and
// one load, and no lock or system call; a thread's own nesting is thread-local. Only a thread
// that finds the gate closed takes its mutex, to learn which thread closed it.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "bindings_python/py_module.h"
#include "util/sync/mutex.h"

namespace nv::py {
namespace {

// How long the atexit hook waits for library threads to let go of the interpreter lock. A
// callback that runs longer is still inside the interpreter when finalization begins; the
// interpreter ends that thread when it next takes the lock, and the callback lets it go without
// touching the interpreter again (InterpreterLock::call).
constexpr auto kDrainBound = std::chrono::seconds(5);
// How long closing the main thread's calls waits for threads queuing one (a few instructions
// under the interpreter's own short lock).
constexpr auto kQueuingBound = std::chrono::seconds(1);

struct Gate {
  // The entry protocol is Dekker's: an entering thread counts itself in and then reads `closed`;
  // the closer sets `closed` and then reads the count. Sequentially consistent order makes at
  // least one of them see the other.
  std::atomic<bool> closed{false};
  // Threads inside the library that hold the interpreter lock or are about to take it.
  std::atomic<int> inside{0};
  // Whether calls may still be queued to the main thread, and how many threads are queuing one.
  std::atomic<bool> calls_closed{false};
  std::atomic<int> queuing{0};

  Mutex mutex;
  std::condition_variable drained;
  bool closer_known NV_GUARDED_BY(mutex) = false;
  pthread_t closer NV_GUARDED_BY(mutex){};
};

// Library scopes on this thread's stack that hold the interpreter lock.
thread_local int t_depth = 0;

Gate& gate();

// A process forking while a thread held the gate's mutex (one that found the gate closed) would
// leave the child a mutex that no thread of its own will ever unlock. The child counts only the
// forking thread as inside. The mutex is taken in one handler and let go in another, which the
// analysis cannot pair up.
void gate_before_fork() noexcept NV_NO_THREAD_SAFETY_ANALYSIS { gate().mutex.lock(); }
void gate_after_fork_parent() noexcept NV_NO_THREAD_SAFETY_ANALYSIS { gate().mutex.unlock(); }
void gate_after_fork_child() noexcept NV_NO_THREAD_SAFETY_ANALYSIS {
  Gate& g = gate();
  g.inside.store(t_depth > 0 ? 1 : 0);
  g.queuing.store(0);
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

// Two system calls: asked only once the gate is closed or the interpreter finalizes.
bool is_main_thread() noexcept {
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

// Whether the calling thread finalizes the interpreter: the one that closed the gate, else the
// main thread. It is never kept out.
bool is_finalizer(Gate& g) noexcept {
  MutexLock lock(g.mutex);
  return g.closer_known ? pthread_equal(g.closer, pthread_self()) != 0 : is_main_thread();
}

void leave_one(Gate& g) noexcept {
  g.inside.fetch_sub(1);
  if (g.closed.load()) {
    MutexLock lock(g.mutex);
    g.drained.notify_all();
  }
}

// Counts the calling thread in, unless the gate is closed to it. `finalizing_too` also keeps it
// out once the interpreter finalizes without the gate closed; a thread that holds the interpreter
// lock need not ask: no other thread holds it while the interpreter finalizes.
bool enter(Gate& g, bool finalizing_too) noexcept {
  g.inside.fetch_add(1);
  if (!g.closed.load() && !(finalizing_too && interpreter_finalizing())) return true;
  if (is_finalizer(g)) return true;
  leave_one(g);
  return false;
}

// The thread never runs library or interpreter code again. It holds no lock of the library and
// not the interpreter lock; the process is exiting.
[[noreturn]] void park_for_good() noexcept {
  for (;;) ::pause();
}

// Waits, for a bounded time, until no thread is queuing a call to the main thread.
void close_main_thread_calls(Gate& g) noexcept {
  g.calls_closed.store(true);
  const auto until = std::chrono::steady_clock::now() + kQueuingBound;
  while (g.queuing.load() != 0 && std::chrono::steady_clock::now() < until) ::sched_yield();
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
  close_main_thread_calls(g);
  {
    UniqueLock lock(g.mutex);
    g.closer = pthread_self();
    g.closer_known = true;
    g.closed.store(true);
    g.drained.wait_for(lock.native(), kDrainBound, [&] { return g.inside.load() <= own; });
  }
  PyEval_RestoreThread(saved);
}

namespace {

// CPython's raw memory allocator (PyMemAllocatorEx of the raw domain, not in the limited API).
struct RawAllocator {
  void* ctx;
  void* (*malloc)(void* ctx, std::size_t size);
  void* (*calloc)(void* ctx, std::size_t count, std::size_t size);
  void* (*realloc)(void* ctx, void* ptr, std::size_t size);
  void (*free)(void* ctx, void* ptr);
};
constexpr int kRawDomain = 0;  // PYMEM_DOMAIN_RAW
using GetRawAllocator = void (*)(int domain, RawAllocator* allocator);
using SetRawAllocator = void (*)(int domain, RawAllocator* allocator);
using CurrentInterpreter = void* (*)();

// The allocator the interpreter had, which every call goes on to, and the one block it keeps.
// Written once, before the allocator that reads them is installed.
RawAllocator g_raw_before{};
std::atomic<void*> g_kept_block{nullptr};

void* raw_malloc(void*, std::size_t size) {
  return g_raw_before.malloc(g_raw_before.ctx, size);
}
void* raw_calloc(void*, std::size_t count, std::size_t size) {
  return g_raw_before.calloc(g_raw_before.ctx, count, size);
}
void* raw_realloc(void*, void* ptr, std::size_t size) {
  return g_raw_before.realloc(g_raw_before.ctx, ptr, size);
}
void raw_free(void*, void* ptr) {
  if (ptr != nullptr && ptr == g_kept_block.load(std::memory_order_relaxed)) return;
  g_raw_before.free(g_raw_before.ctx, ptr);
}

}  // namespace

// CPython 3.10 frees the main interpreter's state at the end of finalization, while host daemon
// threads may still wait for the lock in take_gil: one that timed out there earlier and asked the
// holder to drop the lock withdraws that request in the interpreter's state when it next wakes
// (every switch interval) and finds the interpreter finalizing, before it ends itself. After the
// state was freed that write lands in freed memory, and the process crashes once the allocator
// has reused or returned those pages, which the exit handlers that run after finalization (this
// library's among them: its workers stop and libcrypto cleans up) make likely. 3.11 on keep that
// state inside the runtime, never freed; 3.9 and older do not touch it there. On 3.10 the block
// is not freed: the raw allocator is wrapped to skip it, the process is ending. The wrapper keeps
// the context of the allocator it wraps, so that a thread that reads the domain's fields while
// they are replaced calls either allocator with its own context.
void keep_interpreter_state_past_exit() noexcept {
  if (!std::string_view(Py_GetVersion()).starts_with("3.10.")) return;
  if (g_kept_block.load() != nullptr) return;
  auto get = reinterpret_cast<GetRawAllocator>(::dlsym(RTLD_DEFAULT, "PyMem_GetAllocator"));
  auto set = reinterpret_cast<SetRawAllocator>(::dlsym(RTLD_DEFAULT, "PyMem_SetAllocator"));
  auto current =
      reinterpret_cast<CurrentInterpreter>(::dlsym(RTLD_DEFAULT, "PyInterpreterState_Get"));
  if (get == nullptr || set == nullptr || current == nullptr) return;
  void* interpreter = current();
  if (interpreter == nullptr) return;
  get(kRawDomain, &g_raw_before);
  g_kept_block.store(interpreter);
  RawAllocator keeping{g_raw_before.ctx, raw_malloc, raw_calloc, raw_realloc, raw_free};
  set(kRawDomain, &keeping);
}

bool queue_main_thread_call(int (*call)(void*)) noexcept {
  Gate& g = gate();
  g.queuing.fetch_add(1);
  const bool queued = !g.calls_closed.load() && !interpreter_finalizing() &&
                      Py_IsInitialized() != 0 && Py_AddPendingCall(call, nullptr) == 0;
  g.queuing.fetch_sub(1);
  return queued;
}

namespace {

// threading._shutdown, then no more calls queued to the main thread.
PyObject* shut_threads_down(PyObject* original, PyObject* args, PyObject* kwargs) {
  PyObject* done = PyObject_Call(original, args, kwargs);
  close_main_thread_calls(gate());
  return done;
}

PyMethodDef g_shut_threads_down = {
    "_shutdown", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(shut_threads_down)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

// The interpreter's (major, minor) version; false with the error set when it cannot be read.
bool interpreter_version(long& major, long& minor) {
  PyObject* info = PySys_GetObject("version_info");  // borrowed
  PyObject* first = info != nullptr ? PySequence_GetItem(info, 0) : nullptr;
  PyObject* second = first != nullptr ? PySequence_GetItem(info, 1) : nullptr;
  major = first != nullptr ? PyLong_AsLong(first) : -1;
  minor = second != nullptr ? PyLong_AsLong(second) : -1;
  Py_XDECREF(first);
  Py_XDECREF(second);
  if (info == nullptr && PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "sys.version_info is missing");
  }
  return PyErr_Occurred() == nullptr;
}

}  // namespace

bool create_interpreter_lock() {
  long major = 0, minor = 0;
  if (!interpreter_version(major, minor)) return false;
  if (major > 3 || (major == 3 && minor >= 7)) return true;
  // Not in the limited API of the version the module is built for: looked up in the interpreter.
  using InitThreads = void (*)();
  if (auto init = reinterpret_cast<InitThreads>(::dlsym(RTLD_DEFAULT, "PyEval_InitThreads"))) {
    init();
  }
  return true;
}

bool watch_threading_shutdown() {
  long major = 0, minor = 0;
  if (!interpreter_version(major, minor)) return false;
  // From 3.9 on, the interpreter takes such calls until it finalizes.
  if (major > 3 || (major == 3 && minor >= 9)) return true;
  PyObject* threading = PyImport_ImportModule("threading");
  if (threading == nullptr) return false;
  PyObject* original = PyObject_GetAttrString(threading, "_shutdown");
  PyObject* wrapped =
      original != nullptr ? PyCFunction_NewEx(&g_shut_threads_down, original, nullptr) : nullptr;
  const bool done =
      wrapped != nullptr && PyObject_SetAttrString(threading, "_shutdown", wrapped) == 0;
  Py_XDECREF(wrapped);
  Py_XDECREF(original);
  Py_DECREF(threading);
  return done;
}

InterpreterScope::InterpreterScope() {
  if (t_depth > 0) {
    ++t_depth;
    return;
  }
  if (enter(gate(), /*finalizing_too=*/false)) {
    t_depth = 1;
    return;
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
    if (!enter(g, /*finalizing_too=*/true)) return;
    if (Py_IsInitialized() == 0) {
      leave_one(g);
      return;
    }
  }
  ++t_depth;
  state_ = PyGILState_Ensure();
  held_ = true;
}

InterpreterLock::~InterpreterLock() {
  if (!held_) return;
  // A thread that the interpreter ended inside call() no longer holds the lock, nor its thread
  // state; releasing it would end the process.
  if (!ended_) PyGILState_Release(state_);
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
  if (enter(gate(), /*finalizing_too=*/true)) {
    t_depth = depth > 0 ? depth : 1;
    return;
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
