// Hands a channel's calls of the host's callback to a thread of its own, so that host code never
// runs on a runtime worker or inside a coroutine: the informer queues a batch's ranges and goes on
// with its next insert instead of waiting for the host (the Python callback waits for the
// interpreter lock). The calls reach the host one per batch, in the order they were queued, as
// the informer would have made them itself; a call that must come after them (the channel's
// invalidation) waits its turn in the same queue, or is made at once on a host thread that asked
// for it when nothing is queued before it.
// Any thread may push and call after_queued(). The thread starts with the first call queued and
// ends once the queue is let go and every call queued has reached the host; it is never joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "prod/channel/futures_callback.h"
#include "prod/ingest_error.h"

namespace nv {

class CompletionQueue {
 public:
  // Called on the delivering thread with the error of the first failed call; nothing queued
  // after that call reaches the host.
  using FailureHandler = std::function<void(const IngestError&)>;

  // The thread starts with the first call queued; `capacity` calls may wait for it at once.
  CompletionQueue(SharedFuturesCallback callback, FailureHandler on_failure,
                  std::size_t capacity = kDefaultCapacity);
  // Leaves the thread to deliver every call still queued and end, without waiting for it: the
  // queue may be let go on a runtime worker, or on a host thread that holds what the host's calls
  // wait for (Python's interpreter lock, while a PyChannel is deallocated).
  ~CompletionQueue();
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;

  // Queues one mark_complete call. Returns the error of an earlier call that failed, so the
  // informer ends with it as it would have with a call of its own. Waits while `capacity` calls
  // are queued: a host that takes none for that long holds the pipeline back.
  Result<void> push(std::span<const std::int64_t> ranges, const Result<void>& result);

  // Runs `call` once every call queued before it has reached the host: on the queue's thread
  // right after them (false), or here, at once, when `here` allows it, nothing is queued or being
  // handed over and this is not a runtime worker (true). `here` is for a host thread that called
  // into the library itself, outside any coroutine. It runs even after a failed call, and never
  // waits for room: a host told to give up its pending requests must hear it. Never waits for
  // the host's other calls either.
  bool after_queued(std::function<void()> call, bool here = false);

  static constexpr std::size_t kDefaultCapacity = 1024;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nv
