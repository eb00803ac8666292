#include "prod/channel/completion_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include "util/log/log.h"
#include "util/sync/mutex.h"

namespace nv {

struct CompletionQueue::State {
  SharedFuturesCallback callback;
  FailureHandler on_failure;
  std::size_t capacity;
  Mutex mu;
  std::condition_variable queued;  // a call queued, or the queue stopping
  std::condition_variable taken;   // room made for a waiting push
  std::deque<FuturesCallback::Completion> calls NV_GUARDED_BY(mu);
  std::optional<IngestError> failure NV_GUARDED_BY(mu);
  bool stopping NV_GUARDED_BY(mu) = false;

  // Takes every call queued at once and hands them to the host together, so that a host that
  // must be waited for (an interpreter lock) is waited for once per round, not once per call.
  void deliver() NV_EXCLUDES(mu) {
    set_thread_name("nv-complete");
    std::vector<FuturesCallback::Completion> round;
    UniqueLock lock(mu);
    for (;;) {
      queued.wait(lock.native(), [&]() NV_REQUIRES(mu) { return !calls.empty() || stopping; });
      if (calls.empty()) return;
      round.assign(std::make_move_iterator(calls.begin()), std::make_move_iterator(calls.end()));
      calls.clear();
      taken.notify_all();
      if (failure) continue;
      lock.unlock();
      auto marked = callback->mark_complete_all(round);
      round.clear();
      if (!marked && on_failure) on_failure(marked.error());
      lock.lock();
      if (!marked && !failure) failure = std::move(marked).error();
    }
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
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

Result<void> CompletionQueue::push(std::span<const std::int64_t> ranges,
                                   const Result<void>& result) {
  UniqueLock lock(state_->mu);
  state_->taken.wait(lock.native(), [&]() NV_REQUIRES(state_->mu) {
    return state_->calls.size() < state_->capacity || state_->failure.has_value();
  });
  if (state_->failure) return std::unexpected(*state_->failure);
  state_->calls.push_back({std::vector<std::int64_t>(ranges.begin(), ranges.end()), result});
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([state = state_] { state->deliver(); });
    } catch (const std::system_error& e) {
      state_->calls.pop_back();
      return std::unexpected(IngestError::fatal(
          "Failed to start the thread that completes the host's requests", make_cause(e.what())));
    }
  }
  lock.unlock();
  state_->queued.notify_one();
  return {};
}

}  // namespace nv
