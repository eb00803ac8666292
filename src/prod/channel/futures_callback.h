// The host's callback object of one channel: completes the host's appends that were made with a
// wait for completion, and gives up every request still pending when the channel is invalidated.
// Host code runs in its calls, so the channel never makes them on a runtime worker or inside a
// coroutine: mark_complete() is called on a thread of the client's callback dispatcher, in the
// channel's turn (CompletionQueue), and so is invalidate_all_pending_futures(), except that a
// host thread invalidating the channel itself (a host's invalidate request, an append whose
// queueing failed) makes that call at once when no completion is still to reach the host before
// it. An implementation may block for the length of a call (holding up the client's other
// callbacks on that thread meanwhile) and never throws.
// Shared (shared_ptr) by the channel's live state, its informer, the informer's task and the
// channel's completion queue.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "prod/ingest_error.h"

namespace nv {

class FuturesCallback {
 public:
  virtual ~FuturesCallback() = default;
  // `ranges`: inclusive (first, last) pairs of future ids, ascending, never empty;
  // `result`: success, or the error with which the batch's appends failed.
  virtual Result<void> mark_complete(std::span<const std::int64_t> ranges,
                                     const Result<void>& result) = 0;
  // Called once per channel, by its first invalidation, with the error given to it.
  virtual Result<void> invalidate_all_pending_futures(const IngestError& error) = 0;
  // One mark_complete call.
  struct Completion {
    std::vector<std::int64_t> ranges;
    Result<void> result;
  };
  // Makes the mark_complete calls of `completions` one after the other, in order, every one of
  // them also after one failed (each tells of a batch the service answered), and returns the
  // error of the first that failed. The dispatcher hands over every call of the channel queued at
  // once; a host whose calls wait for it overrides this to wait once for all of them (the Python
  // callback takes the interpreter lock once).
  virtual Result<void> mark_complete_all(std::span<const Completion> completions) {
    return mark_each(completions,
                     [this](const Completion& c) { return mark_complete(c.ranges, c.result); });
  }

 protected:
  // Calls `mark` (Result<void>(const Completion&)) on every one of `completions`, in order, also
  // after one failed, and returns the first failure: an override of mark_complete_all keeps the
  // base's promise with it.
  template <typename Mark>
  static Result<void> mark_each(std::span<const Completion> completions, Mark&& mark) {
    Result<void> first;
    for (const auto& c : completions) {
      auto marked = mark(c);
      if (!marked && first) first = std::move(marked);
    }
    return first;
  }
};

using SharedFuturesCallback = std::shared_ptr<FuturesCallback>;

}  // namespace nv
