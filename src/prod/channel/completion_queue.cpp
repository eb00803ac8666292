#include "prod/channel/completion_queue.h"

#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "util/log/log.h"
#include "util/runtime/runtime.h"
#include "util/sync/mutex.h"

namespace nv {
namespace {
constexpr std::string_view kLogTarget = "core::prod::channel::completion_queue";
}  // namespace

struct CompletionQueue::State {
  // One queued call: a mark_complete, or a call that waits for the ones before it.
  using Entry = std::variant<FuturesCallback::Completion, std::function<void()>>;

  SharedFuturesCallback callback;
  FailureHandler on_failure;
  std::size_t capacity;
  Mutex mu;
  std::condition_variable queued;  // a call queued, the queue stopping, or a hand-over ended
  std::condition_variable taken;   // room made for a waiting push
  std::deque<Entry> calls NV_GUARDED_BY(mu);
  std::optional<IngestError> failure NV_GUARDED_BY(mu);
  bool stopping NV_GUARDED_BY(mu) = false;
  bool started NV_GUARDED_BY(mu) = false;
  // Calls taken off the queue are being handed to the host (by the thread, or by an
  // after_queued() call running on its caller's thread); nothing else reaches the host meanwhile.
  bool busy NV_GUARDED_BY(mu) = false;

  // Starts the delivering thread unless it runs already; false when no thread can be started.
  // The thread keeps the state alive and is never joined: it ends once the queue is let go and
  // nothing is left to deliver.
  static bool start(const std::shared_ptr<State>& state) NV_REQUIRES(state->mu) {
    if (state->started) return true;
    try {
      std::thread([state] { state->deliver(); }).detach();
    } catch (const std::system_error& e) {
      NV_LOG_ERROR(kLogTarget, "Failed to start the thread that calls the host back: {}",
                   e.what());
      return false;
    }
    state->started = true;
    return true;
  }

  // Takes every call queued at once and hands them to the host together, so that a host that
  // must be waited for (an interpreter lock) is waited for once per round, not once per call.
  void deliver() NV_EXCLUDES(mu) {
    set_thread_name("nv-complete");
    std::vector<Entry> round;
    UniqueLock lock(mu);
    for (;;) {
      queued.wait(lock.native(), [&]() NV_REQUIRES(mu) {
        return (!calls.empty() || stopping) && !busy;
      });
      if (calls.empty()) return;
      round.assign(std::make_move_iterator(calls.begin()), std::make_move_iterator(calls.end()));
      calls.clear();
      taken.notify_all();
      busy = true;
      const bool failed_before = failure.has_value();
      lock.unlock();
      auto failed = hand_over(round, failed_before);
      round.clear();
      lock.lock();
      busy = false;
      if (failed && !failure) failure = std::move(failed);
    }
  }

  // Hands one round to the host in queue order: each run of mark_complete calls together, each
  // other call in its place. After a failed mark_complete no further one reaches the host.
  std::optional<IngestError> hand_over(std::vector<Entry>& round, bool failed_before) {
    std::optional<IngestError> failed;
    std::vector<FuturesCallback::Completion> run;
    auto mark_run = [&] {
      if (!run.empty() && !failed_before && !failed) {
        if (auto marked = callback->mark_complete_all(run); !marked) {
          if (on_failure) on_failure(marked.error());
          failed = std::move(marked).error();
        }
      }
      run.clear();
    };
    for (auto& entry : round) {
      if (auto* completion = std::get_if<FuturesCallback::Completion>(&entry)) {
        run.push_back(std::move(*completion));
        continue;
      }
      mark_run();
      std::get<std::function<void()>>(entry)();
    }
    mark_run();
    return failed;
  }
};

CompletionQueue::CompletionQueue(SharedFuturesCallback callback, FailureHandler on_failure,
                                 std::size_t capacity)
    : state_(std::make_shared<State>()) {
  state_->callback = std::move(callback);
  state_->on_failure = std::move(on_failure);
  state_->capacity = capacity == 0 ? 1 : capacity;
}

CompletionQueue::~CompletionQueue() {
  {
    MutexLock lock(state_->mu);
    state_->stopping = true;
  }
  state_->queued.notify_all();
}

Result<void> CompletionQueue::push(std::span<const std::int64_t> ranges,
                                   const Result<void>& result) {
  UniqueLock lock(state_->mu);
  state_->taken.wait(lock.native(), [&]() NV_REQUIRES(state_->mu) {
    return state_->calls.size() < state_->capacity || state_->failure.has_value();
  });
  if (state_->failure) return std::unexpected(*state_->failure);
  if (!State::start(state_)) {
    return std::unexpected(
        IngestError::fatal("Failed to start the thread that completes the host's requests"));
  }
  state_->calls.push_back(FuturesCallback::Completion{
      std::vector<std::int64_t>(ranges.begin(), ranges.end()), result});
  lock.unlock();
  state_->queued.notify_one();
  return {};
}

bool CompletionQueue::after_queued(std::function<void()> call, bool here) {
  UniqueLock lock(state_->mu);
  if (here && state_->calls.empty() && !state_->busy && !on_runtime_thread()) {
    // Nothing before it: made here, while the thread keeps anything queued meanwhile for after.
    state_->busy = true;
    lock.unlock();
    call();
    lock.lock();
    state_->busy = false;
    lock.unlock();
    state_->queued.notify_all();
    return true;
  }
  if (!State::start(state_)) {
    // No thread to make it (threads ran out): made here, as late as this caller can make it,
    // rather than never; the host must hear that its requests are given up.
    lock.unlock();
    call();
    return true;
  }
  state_->calls.push_back(std::move(call));
  lock.unlock();
  state_->queued.notify_one();
  return false;
}

}  // namespace nv
