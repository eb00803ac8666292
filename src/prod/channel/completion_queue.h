// Hands a channel's completions to a thread of its own, for a host callback that waits for the
// host (the Python one takes the interpreter lock): the informer queues a batch's ranges and goes
// on with its next insert instead of waiting until the host's threads let go of that lock. The
// calls reach the host one per batch, in the order they were queued, as the informer would have
// made them itself; a call that must come after them (the channel's invalidation) waits its turn
// in the same queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>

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
  // Delivers every call still queued, then ends the thread (a queue dropped on its own thread,
  // by a host callback letting go of the channel, leaves the thread to end by itself).
  ~CompletionQueue();
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;

  // Queues one mark_complete call. Returns the error of an earlier call that failed, so the
  // informer ends with it as it would have with a call of its own. Waits while `capacity` calls
  // are queued: a host that takes none for that long holds the pipeline back.
  Result<void> push(std::span<const std::int64_t> ranges, const Result<void>& result);

  // Runs `call` once every call queued before it has reached the host: here, at once, when
  // nothing is queued or being handed over (true), else on the queue's thread right after them
  // (false). It runs even after a failed call, and never waits for room: a host told to give up
  // its pending requests must hear it. Never waits for the host's other calls either.
  bool after_queued(std::function<void()> call);

  static constexpr std::size_t kDefaultCapacity = 1024;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace nv
