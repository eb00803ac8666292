#include "prod/channel/callback_dispatcher.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <string>
#include <thread>

#include "util/log/log.h"
#include "util/runtime/runtime.h"
#include "util/sync/mutex.h"

namespace nv {
namespace {
constexpr std::string_view kLogTarget = "core::prod::channel::callback_dispatcher";
constexpr std::string_view kThreadName = "nv-callback";
}  // namespace

struct CallbackDispatcher::Shared {
  explicit Shared(const sigset_t& mask) : signal_mask(mask) {}
  const sigset_t signal_mask;  // the host's, which every thread takes first
  Mutex mu;
  std::condition_variable ready_cv;  // a strand scheduled, or the dispatcher let go
  std::deque<std::shared_ptr<Strand>> ready NV_GUARDED_BY(mu);
  bool stopping NV_GUARDED_BY(mu) = false;

  void stop() NV_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      stopping = true;
    }
    ready_cv.notify_all();
  }

  // One thread's loop. Nothing here catches: a host that ends the thread inside a callback
  // (CPython once it finalizes) unwinds it through this frame, which must let that unwind pass.
  void run() NV_EXCLUDES(mu) {
    pthread_sigmask(SIG_SETMASK, &signal_mask, nullptr);
    set_thread_name(kThreadName);
    UniqueLock lock(mu);
    for (;;) {
      ready_cv.wait(lock.native(), [&]() NV_REQUIRES(mu) { return !ready.empty() || stopping; });
      if (ready.empty()) return;
      std::shared_ptr<Strand> strand = std::move(ready.front());
      ready.pop_front();
      lock.unlock();
      strand->run_round();
      // The strand may hold the last reference to the host's callback object, or to the
      // dispatcher itself: both are let go here, on this thread, without the lock.
      strand.reset();
      lock.lock();
    }
  }
};

std::error_code CallbackDispatcher::start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

Result<std::shared_ptr<CallbackDispatcher>> CallbackDispatcher::start(
    std::size_t threads, const sigset_t& signal_mask, const StartThread& start_thread) {
  const std::size_t count = std::max<std::size_t>(threads, 1);
  auto shared = std::make_shared<Shared>(signal_mask);
  // Held from the first thread on: returning without it lets the threads already started end.
  std::shared_ptr<CallbackDispatcher> dispatcher(new CallbackDispatcher(shared, count));
  const StartThread start = start_thread ? start_thread : StartThread(start_detached_thread);
  // A new thread starts with the mask of the one that starts it, a runtime worker's as a rule:
  // it blocks every signal until it has taken the host's mask, so that no signal the host
  // blocks reaches it meanwhile.
  BlockAllSignals blocked;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::error_code failed = start([shared] { shared->run(); })) {
      std::string message = "Failed to start the thread that calls the host back: " +
                            failed.message();
      NV_LOG_ERROR(kLogTarget, "{}", message);
      return std::unexpected(IngestError::fatal(std::move(message)));
    }
  }
  return dispatcher;
}

CallbackDispatcher::~CallbackDispatcher() { shared_->stop(); }

void CallbackDispatcher::schedule(std::shared_ptr<Strand> strand) {
  // Once queued, the strand may run and let go of the last holder of this dispatcher before the
  // wake-up below: the shared state is kept here for it.
  const std::shared_ptr<Shared> shared = shared_;
  {
    MutexLock lock(shared->mu);
    shared->ready.push_back(std::move(strand));
  }
  shared->ready_cv.notify_one();
}

}  // namespace nv
