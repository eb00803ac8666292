#include "prod/channel/completion_queue.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <optional>
#include <variant>
#include <vector>

#include "util/runtime/runtime.h"
#include "util/sync/mutex.h"

namespace nv {

struct CompletionQueue::State final : CallbackDispatcher::Strand,
                                      std::enable_shared_from_this<State> {
  // One queued call: a mark_complete, or a call that waits for the ones before it.
  using Entry = std::variant<FuturesCallback::Completion, std::function<void()>>;
  // Where the queue's next round stands. A round is asked of the dispatcher only from kIdle, so
  // the queue is never on two threads at once and its calls keep their order.
  enum class Turn { kIdle, kScheduled, kRunning };

  SharedFuturesCallback callback;
  FailureHandler on_failure;
  std::shared_ptr<CallbackDispatcher> dispatcher;
  std::size_t capacity = kDefaultCapacity;
  // Completions pushed and not yet handed to the host (read without the lock by every append
  // that waits for completion).
  std::atomic<std::size_t> undelivered{0};
  Mutex mu;
  std::deque<Entry> calls NV_GUARDED_BY(mu);
  std::optional<IngestError> failure NV_GUARDED_BY(mu);
  Turn turn NV_GUARDED_BY(mu) = Turn::kIdle;

  // True when the caller is to schedule a round: nothing was scheduled or running.
  bool claim_round() NV_REQUIRES(mu) {
    if (turn != Turn::kIdle) return false;
    turn = Turn::kScheduled;
    return true;
  }
  // After a round: true when the caller is to schedule the next one for the calls queued
  // meanwhile (behind the other channels' rounds, so that channels take turns).
  bool end_round() NV_REQUIRES(mu) {
    turn = calls.empty() ? Turn::kIdle : Turn::kScheduled;
    return turn == Turn::kScheduled;
  }

  // Takes every call queued at once and hands them to the host together, so that a host that
  // must be waited for (an interpreter lock) is waited for once per round, not once per call.
  void run_round() override NV_EXCLUDES(mu) {
    std::vector<Entry> round;
    {
      MutexLock lock(mu);
      turn = Turn::kRunning;
      round.assign(std::make_move_iterator(calls.begin()), std::make_move_iterator(calls.end()));
      calls.clear();
    }
    const auto completions = static_cast<std::size_t>(
        std::count_if(round.begin(), round.end(), [](const Entry& e) {
          return std::holds_alternative<FuturesCallback::Completion>(e);
        }));
    hand_over(round);
    round.clear();
    undelivered.fetch_sub(completions);
    bool again = false;
    {
      MutexLock lock(mu);
      again = end_round();
    }
    if (again) dispatcher->schedule(shared_from_this());
  }

  // Hands one round to the host in queue order: each run of mark_complete calls together, each
  // other call in its place. Every call is made, also after one failed: the host must hear of
  // every batch the service answered before the invalidation that the failure brings tells it to
  // replay what is still pending.
  void hand_over(std::vector<Entry>& round) NV_EXCLUDES(mu) {
    std::vector<FuturesCallback::Completion> run;
    auto mark_run = [&] {
      if (run.empty()) return;
      if (auto marked = callback->mark_complete_all(run); !marked) record_failure(marked.error());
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
  }

  // Keeps the queue's first failure, for the pushes after it to return, and reports it; a later
  // one of the same broken callback is not reported again.
  void record_failure(const IngestError& error) NV_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (failure) return;
      failure = error;
    }
    if (on_failure) on_failure(error);
  }
};

CompletionQueue::CompletionQueue(SharedFuturesCallback callback, FailureHandler on_failure,
                                 std::shared_ptr<CallbackDispatcher> dispatcher,
                                 std::size_t capacity)
    : state_(std::make_shared<State>()) {
  state_->callback = std::move(callback);
  state_->on_failure = std::move(on_failure);
  state_->dispatcher = std::move(dispatcher);
  state_->capacity = capacity == 0 ? 1 : capacity;
}

CompletionQueue::~CompletionQueue() {
  // An idle queue is given one more (empty) round, so that a dispatcher thread, not this one,
  // lets go of the host's callback object when nothing else holds it; a queue with a round
  // coming is let go there anyway.
  bool schedule = false;
  {
    MutexLock lock(state_->mu);
    schedule = state_->claim_round();
  }
  if (schedule) {
    std::shared_ptr<CallbackDispatcher> dispatcher = state_->dispatcher;
    dispatcher->schedule(std::move(state_));
  }
}

Result<void> CompletionQueue::push(std::span<const std::int64_t> ranges,
                                   const Result<void>& result) {
  bool schedule = false;
  std::optional<IngestError> failed_before;
  {
    MutexLock lock(state_->mu);
    state_->calls.push_back(FuturesCallback::Completion{
        std::vector<std::int64_t>(ranges.begin(), ranges.end()), result});
    state_->undelivered.fetch_add(1);
    schedule = state_->claim_round();
    failed_before = state_->failure;
  }
  if (schedule) state_->dispatcher->schedule(state_);
  if (failed_before) return std::unexpected(std::move(*failed_before));
  return {};
}

bool CompletionQueue::after_queued(std::function<void()> call, bool here) {
  UniqueLock lock(state_->mu);
  if (here && state_->calls.empty() && state_->turn == State::Turn::kIdle &&
      !on_runtime_thread()) {
    // Nothing before it: made here, while calls queued meanwhile wait for the round after it.
    state_->turn = State::Turn::kRunning;
    lock.unlock();
    call();
    lock.lock();
    const bool again = state_->end_round();
    lock.unlock();
    if (again) state_->dispatcher->schedule(state_);
    return true;
  }
  state_->calls.push_back(std::move(call));
  const bool schedule = state_->claim_round();
  lock.unlock();
  if (schedule) state_->dispatcher->schedule(state_);
  return false;
}

bool CompletionQueue::saturated() const {
  return state_->undelivered.load() >= state_->capacity;
}

}  // namespace nv
