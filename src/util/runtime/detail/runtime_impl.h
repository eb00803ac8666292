// Templates of runtime.h; included from there only.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>

#include "util/sync/mutex.h"


namespace nv {

namespace detail {

// The body every spawned task runs in: records the task's value in its shared state.
template <typename T, typename F>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, F f) {
  state->on_started();
  // Aborted before it was first scheduled: the body never runs.
  if (state->abort_requested()) throw asio::system_error(asio::error::operation_aborted);
  if constexpr (std::is_void_v<T>) {
    co_await f();
    MutexLock lock(state->mutex);
    state->value.emplace();
  } else {
    T v = co_await f();
    MutexLock lock(state->mutex);
    state->value.emplace(std::move(v));
  }
}

// Completion of a task's coroutine; runs on the task's strand.
struct TaskCompletion {
  std::shared_ptr<TaskCore> core;
  void operator()(std::exception_ptr e) const noexcept { core->on_completed(std::move(e)); }
};

// Marks the calling host thread as blocked on a runtime, for runtime().
class BlockedOnScope {
 public:
  explicit BlockedOnScope(RuntimeShared* rt) noexcept;
  ~BlockedOnScope();
  BlockedOnScope(const BlockedOnScope&) = delete;
  BlockedOnScope& operator=(const BlockedOnScope&) = delete;

 private:
  RuntimeShared* previous_;
};

// Fatal error of block_on() on a worker thread.
IngestError block_on_worker_error();

}  // namespace detail

template <typename T>
TaskHandle<T> RuntimeHandle::spawn(asio::awaitable<T> task) const {
  return spawn([t = std::move(task)]() mutable { return std::move(t); });
}

template <detail::AwaitableFactory F>
auto RuntimeHandle::spawn(F f) const -> TaskHandle<typename decltype(f())::value_type> {
  using T = typename decltype(f())::value_type;
  auto state = std::make_shared<detail::TaskState<T>>(shared_, asio::make_strand(executor()));
  if (!state->on_spawned()) return TaskHandle<T>(std::move(state));
  state->launch([state, f = std::move(f)]() mutable {
    asio::co_spawn(
        detail::TaskStrand<detail::TaskExecutor>(state->strand(), state),
        detail::run_task<T>(state, std::move(f)),
        asio::bind_cancellation_slot(state->cancellation_slot(), detail::TaskCompletion{state}));
  });
  return TaskHandle<T>(std::move(state));
}

template <typename T>
TaskResult<T> block_on(const RuntimeHandle& handle, asio::awaitable<T> task) {
  return block_on(handle, [t = std::move(task)]() mutable { return std::move(t); });
}

template <detail::AwaitableFactory F>
auto block_on(const RuntimeHandle& handle, F f, const HostInterrupt& interrupt)
    -> TaskResult<typename decltype(f())::value_type> {
  if (auto refused = detail::host_wait_refusal(handle.shared().get())) {
    return std::unexpected(std::move(*refused));
  }
  detail::BlockedOnScope scope(handle.shared().get());
  auto task = handle.spawn(std::move(f));
  auto result = task.join_blocking(&interrupt);
  // The caller gave up on the operation: it is not left running unowned. The host goes on once
  // the aborted task has ended (for at most kAbandonedTaskGrace), so that what it held is let go
  // first: a channel close that the host interrupted no longer counts as running when the host
  // closes the channel or its client again.
  if (!task.is_finished()) {
    task.abort();
    const auto give_up = std::chrono::steady_clock::now() + kAbandonedTaskGrace;
    const HostInterrupt grace{std::chrono::milliseconds(5),
                              [give_up] { return std::chrono::steady_clock::now() >= give_up; }};
    (void)task.join_blocking(&grace);
  }
  return result;
}

template <detail::AwaitableFactory F>
auto block_on(const RuntimeHandle& handle, F f) -> TaskResult<typename decltype(f())::value_type> {
  return block_on(handle, std::move(f), HostInterrupt{});
}

template <typename T>
TaskResult<T> block_on(const RuntimeHandle& handle, asio::awaitable<T> task,
                       const HostInterrupt& interrupt) {
  return block_on(
      handle, [t = std::move(task)]() mutable { return std::move(t); }, interrupt);
}

}  // namespace nv
