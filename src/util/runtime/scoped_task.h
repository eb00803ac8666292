// Owning task handles: a ScopedTask aborts its task when it is destroyed (or reassigned), and a
// TaskGroup aborts all of its tasks when it is destroyed, so per-upload and per-channel tasks
// cannot outlive their owner by accident. (A plain TaskHandle still detaches when dropped.)
//
//   ScopedTask<void> flusher{rt.spawn(flush_loop(weak_from_this()))};   // member of the owner
//   TaskGroup uploads;  uploads.spawn(rt, upload(blob));                 // one per upload
//
// Usable from any thread; abort is cooperative (the task stops at its next await, see task.h).
// Destroying either never waits for the task to end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "util/runtime/runtime.h"
#include "util/runtime/task.h"
#include "util/sync/mutex.h"

namespace nv {

// A TaskHandle that aborts its task on destruction. Move-only.
template <typename T = void>
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(TaskHandle<T> handle) : handle_(std::move(handle)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& other) noexcept {
    if (this != &other) {
      handle_.abort();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ScopedTask(const ScopedTask&) = delete;
  ScopedTask& operator=(const ScopedTask&) = delete;
  ~ScopedTask() { handle_.abort(); }

  bool valid() const noexcept { return handle_.valid(); }
  bool is_finished() const noexcept { return handle_.is_finished(); }
  // Asks the task to stop; whether it had already finished.
  bool abort() const { return handle_.abort(); }
  AbortHandle abort_handle() const { return handle_.abort_handle(); }
  asio::awaitable<TaskResult<T>> join() { return handle_.join(); }
  TaskResult<T> join_blocking() { return handle_.join_blocking(); }
  // Gives up ownership: the returned plain handle detaches the task when dropped.
  TaskHandle<T> release() && { return std::move(handle_); }

 private:
  TaskHandle<T> handle_;
};

// Tasks that end with their owner: destroying the group (or abort_all()) aborts every task
// still running. Finished tasks are forgotten as new ones come. Any thread; not movable.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { abort_all(); }

  // Spawns `f` (an awaitable, or a callable returning one) on `rt` as a task of the group. The
  // returned handle may be joined or dropped; the group aborts the task either way.
  template <typename F>
  auto spawn(const RuntimeHandle& rt, F f) {
    auto handle = rt.spawn(std::move(f));
    add(handle.abort_handle());
    return handle;
  }
  // Makes the group abort a task spawned elsewhere.
  void add(AbortHandle task) NV_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::erase_if(tasks_, [](const AbortHandle& t) { return t.is_finished(); });
    tasks_.push_back(std::move(task));
  }
  // Aborts every task of the group; returns how many were still running.
  std::size_t abort_all() NV_EXCLUDES(mutex_) {
    std::vector<AbortHandle> tasks;
    {
      MutexLock lock(mutex_);
      tasks.swap(tasks_);
    }
    std::size_t running = 0;
    for (const auto& t : tasks) running += t.abort() ? 0 : 1;
    return running;
  }
  // Tasks of the group that have not finished.
  std::size_t running() const {
    MutexLock lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(tasks_.begin(), tasks_.end(), [](const AbortHandle& t) {
          return !t.is_finished();
        }));
  }

 private:
  mutable Mutex mutex_;
  std::vector<AbortHandle> tasks_ NV_GUARDED_BY(mutex_);
};

}  // namespace nv
