// Host bytes objects lent to the library (see py_module.h). A channel lets go of lent rows on
// whichever thread drops them last, usually a runtime worker that must not wait for the
// interpreter lock, so the reference goes to a list that a thread holding the lock empties.
#include <pthread.h>

#include <atomic>
#include <memory>
#include <vector>

#include "bindings_python/py_module.h"
#include "util/sync/mutex.h"

namespace nv::py {
namespace {

struct Released {
  Mutex mutex;
  std::vector<PyObject*> objects NV_GUARDED_BY(mutex);
  std::atomic<bool> any{false};  // whether `objects` may hold something
  // A pending call into the main thread is queued and has not run yet.
  bool drain_queued NV_GUARDED_BY(mutex) = false;
};

Released& released();

// A fork while a worker let go of rows would leave the child a mutex nobody unlocks.
void released_before_fork() noexcept NV_NO_THREAD_SAFETY_ANALYSIS { released().mutex.lock(); }
void released_after_fork() noexcept NV_NO_THREAD_SAFETY_ANALYSIS { released().mutex.unlock(); }

// Never destroyed: rows are let go while the process exits.
Released& released() {
  static auto* r = [] {
    auto* created = new Released();
    ::pthread_atfork(released_before_fork, released_after_fork, released_after_fork);
    return created;
  }();
  return *r;
}

// Runs on the main thread, holding the lock, at its next turn in the interpreter.
int drain_queued(void* /*unused*/) {
  {
    Released& r = released();
    MutexLock lock(r.mutex);
    r.drain_queued = false;
  }
  release_lent_bytes();
  return 0;
}

void let_go(const void* object) noexcept {
  Released& r = released();
  bool queue_drain = false;
  {
    MutexLock lock(r.mutex);
    try {
      r.objects.push_back(static_cast<PyObject*>(const_cast<void*>(object)));
    } catch (...) {
      return;  // out of memory: the object stays alive rather than be freed without the lock
    }
    r.any.store(true, std::memory_order_release);
    queue_drain = !std::exchange(r.drain_queued, true);
  }
  // A host that stops calling the library still gets its objects back: the main thread frees
  // them at its next turn in the interpreter. Not once the interpreter is exiting; a full queue
  // of pending calls leaves them to the host's next call.
  if (queue_drain && !queue_main_thread_call(drain_queued)) {
    MutexLock lock(r.mutex);
    r.drain_queued = false;
  }
}

}  // namespace

LentBytes lend_bytes(PyObject* bytes, char* data, Py_ssize_t size) {
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(data),
                                           static_cast<std::size_t>(size));
  if (static_cast<std::size_t>(size) <= kPackedRowsMax || !PyBytes_CheckExact(bytes)) {
    // Copied as it is queued, or a subclass whose release could run host code on any thread.
    return LentBytes{view, nullptr};
  }
  Py_INCREF(bytes);
  // On a failed allocation the deleter runs at once, as a later release would.
  return LentBytes{view, std::shared_ptr<const void>(bytes, let_go)};
}

void release_lent_bytes() {
  Released& r = released();
  if (!r.any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    MutexLock lock(r.mutex);
    objects.swap(r.objects);
    r.any.store(false, std::memory_order_relaxed);
  }
  for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace nv::py
