// The calls of one channel's host callback, kept in the order the channel makes them and made on
// its client's CallbackDispatcher, so that host code never runs on a runtime worker or inside a
// coroutine, and the informer queues a batch's ranges and goes on with its next insert instead of
// waiting for the host (the Python callback waits for the interpreter lock). The calls reach the
// host one per batch, in queue order, as the informer would have made them itself; a call that
// must come after them (the channel's invalidation) waits its turn in the same queue, or is made
// at once on a host thread that asked for it when nothing is queued before it.
// Any thread may push and call after_queued(); neither ever waits. The queue is a strand of the
// dispatcher: one round of its calls at a time, on whichever dispatcher thread is free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "prod/channel/callback_dispatcher.h"
#include "prod/channel/futures_callback.h"
#include "prod/ingest_error.h"

namespace nv {

class CompletionQueue {
 public:
  // Called on the delivering thread with the error of the first failed call (the host's
  // callback object is broken, and its client must be invalidated). The calls queued after it
  // still reach the host: each tells of a batch the service answered, which a host told to
  // replay its pending requests would otherwise send twice.
  using FailureHandler = std::function<void(const IngestError&)>;

  // `capacity`: how many completions may wait for the host before saturated() says so.
  CompletionQueue(SharedFuturesCallback callback, FailureHandler on_failure,
                  std::shared_ptr<CallbackDispatcher> dispatcher,
                  std::size_t capacity = kDefaultCapacity);
  // Leaves the dispatcher to deliver every call still queued, without waiting for it: the queue
  // may be let go on a runtime worker, or on a host thread that holds what the host's calls wait
  // for (Python's interpreter lock, while a PyChannel is deallocated). The host's callback object
  // is let go on a dispatcher thread when the queue held it last.
  ~CompletionQueue();
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;

  // Queues one mark_complete call, also after an earlier call failed: the batch was answered,
  // and its host hears how. Then returns that earlier error, so that the informer ends with it as
  // it would have with a call of its own. Never waits: a host that takes no completions holds
  // back the appends that would wait for more (saturated()), not the informer.
  Result<void> push(std::span<const std::int64_t> ranges, const Result<void>& result);

  // Runs `call` once every call queued before it has reached the host: on a dispatcher thread
  // right after them (false), or here, at once, when `here` allows it, nothing is queued or being
  // handed over and this is not a runtime worker (true). `here` is for a host thread that called
  // into the library itself, outside any coroutine. It runs even after a failed call: a host told
  // to give up its pending requests must hear it. Never waits for the host's other calls.
  bool after_queued(std::function<void()> call, bool here = false);

  // Whether `capacity` completions were queued and have not reached the host yet (the host takes
  // none, or the dispatcher is busy with another channel's host code): the channel then refuses
  // appends that would add more.
  bool saturated() const;

  static constexpr std::size_t kDefaultCapacity = 1024;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nv
