// The threads on which one client's channels call their host back: a fixed pool of plain threads
// (one for Python, whose callbacks share the interpreter lock; a few for Java), started with the
// client, so that host code never runs on a runtime worker or inside a coroutine and no channel
// needs a thread of its own. Each channel's calls form a strand (its CompletionQueue): the
// dispatcher runs a strand's calls one round at a time, on whichever of its threads is free, and
// gives every strand with calls waiting its turn in the order they asked for it.
// Each thread takes the host's signal mask as it starts, not that of the thread that started it
// (a runtime worker blocks SIGPIPE): host code, and the threads and processes it starts, must
// find open the signals the host left open.
// Any thread may schedule a strand. Kept alive by the client and by every strand (a channel
// outlives its client while a host holds it); once the last holder lets it go, the threads run
// what is still scheduled and end. They are never joined: the last holder may be a runtime worker
// or a host thread holding what a callback waits for (Python's interpreter lock).
#pragma once

#include <signal.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>

#include "prod/ingest_error.h"

namespace nv {

class CallbackDispatcher {
 public:
  // A queue of calls that the dispatcher runs a round at a time.
  class Strand {
   public:
    virtual ~Strand() = default;
    // Runs the calls queued now, on a dispatcher thread; never called for one strand on two
    // threads at once (a strand is scheduled again only after its round).
    virtual void run_round() = 0;
  };

  // Starts a thread that runs `body`; the error that kept it from starting, else none. A seam
  // for tests that make thread creation fail.
  using StartThread = std::function<std::error_code(std::function<void()> body)>;
  // A detached std::thread.
  static std::error_code start_detached_thread(std::function<void()> body);

  // Starts `threads` threads (at least one), each of which runs with `signal_mask` (the host's:
  // see host_signal_mask()). Fails with Fatal "Failed to start the thread that calls the host
  // back: <the system's reason>" when one cannot start; the ones already started then end.
  static Result<std::shared_ptr<CallbackDispatcher>> start(std::size_t threads,
                                                           const sigset_t& signal_mask,
                                                           const StartThread& start_thread = {});
  // Lets the threads end once every strand scheduled has had its round; does not wait for them.
  ~CallbackDispatcher();
  CallbackDispatcher(const CallbackDispatcher&) = delete;
  CallbackDispatcher& operator=(const CallbackDispatcher&) = delete;

  // Gives `strand` a round on a dispatcher thread, after the strands scheduled before it. The
  // caller schedules a strand once per round it needs (see CompletionQueue). Any thread; never
  // waits.
  void schedule(std::shared_ptr<Strand> strand);

  std::size_t threads() const { return threads_; }

 private:
  struct Shared;
  CallbackDispatcher(std::shared_ptr<Shared> shared, std::size_t threads)
      : shared_(std::move(shared)), threads_(threads) {}
  std::shared_ptr<Shared> shared_;
  std::size_t threads_;
};

}  // namespace nv
