#include "util/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/log/log.h"
#include "testing/runtime_idle.h"
#include "testing/signal_mask.h"
#include "util/log/log_capture.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/kick.h"
#include "util/runtime/oneshot.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::unique_ptr<Runtime> make_runtime(unsigned workers = 2) {
  auto rt = Runtime::create(workers);
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// The message of a Fatal error (its display text wraps it).
std::string message_of(const IngestError& e) {
  const auto* f = e.get_if<errors::Fatal>();
  return f != nullptr ? f->message : "not Fatal: " + e.fmt_display();
}

TEST(RuntimeTest, SpawnedTasksYieldTheirResultsFlattened) {
  auto rt = make_runtime();
  auto h = rt->handle();

  auto plain = h.spawn([]() -> asio::awaitable<int> { co_return 41 + 1; });
  auto ok = h.spawn([]() -> asio::awaitable<Result<std::string>> { co_return "fine"; });
  auto err = h.spawn([]() -> asio::awaitable<Result<int>> {
    co_return std::unexpected(IngestError::non_fatal("boom"));
  });
  auto unit = h.spawn([]() -> asio::awaitable<void> { co_return; });

  EXPECT_EQ(plain.join_blocking().value(), 42);
  EXPECT_EQ(ok.join_blocking().value(), "fine");
  auto e = err.join_blocking();
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().is<errors::NonFatal>());
  EXPECT_TRUE(unit.join_blocking().has_value());

  // The result is taken once.
  auto again = plain.join_blocking();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(message_of(again.error()), "Task result was already taken");
}

TEST(RuntimeTest, BlockOnRunsAnAwaitableAndJoinAwaitsAnotherTask) {
  auto rt = make_runtime();
  auto h = rt->handle();
  auto [tx, rx] = oneshot<int>();
  auto receiver = h.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<std::optional<int>> {
    co_return co_await rx.recv();
  });
  ASSERT_TRUE(std::move(tx).send(7).has_value());
  auto r = block_on(h, [&]() -> asio::awaitable<Result<std::optional<int>>> {
    co_return co_await receiver.join();
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value(), 7);
}

// A task spawned from a worker thread that ends in its first step must not complete inside
// spawn() itself: that once deadlocked the worker on the task's own lock.
TEST(RuntimeTest, ATaskSpawnedFromATaskMayEndAtOnce) {
  auto rt = make_runtime(4);
  auto h = rt->handle();
  auto r = block_on(h, [h]() -> asio::awaitable<int> {
    int sum = 0;
    for (int i = 0; i < 50; ++i) {
      auto child = h.spawn([i]() -> asio::awaitable<int> { co_return i; });
      sum += (co_await child.join()).value();
    }
    co_return sum;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 49 * 50 / 2);
}

TEST(RuntimeTest, BlockOnRefusesOnARuntimeThread) {
  auto rt = make_runtime();
  auto h = rt->handle();
  auto outer = block_on(h, [h]() -> asio::awaitable<Result<int>> {
    EXPECT_TRUE(on_runtime_thread());
    // Would hold the worker while waiting for work the pool may need it for.
    co_return block_on(h, []() -> asio::awaitable<int> { co_return 1; });
  });
  ASSERT_FALSE(outer.has_value());
  EXPECT_TRUE(outer.error().is<errors::Fatal>());
  EXPECT_THAT(message_of(outer.error()), HasSubstr("await the operation instead"));
  EXPECT_FALSE(on_runtime_thread());
}

TEST(RuntimeTest, HostWaitsAreRefusedOnWorkersAndInForkedProcessesAndCanBeInterrupted) {
  auto rt = make_runtime();
  auto h = rt->handle();
  Kick never;
  auto forever = [never]() -> asio::awaitable<int> {
    co_await never.wait();
    co_return 0;
  };

  // join_blocking on a worker is refused as block_on is.
  auto other = h.spawn(forever);
  auto on_worker = block_on(h, [&other]() -> asio::awaitable<Result<int>> {
    co_return other.join_blocking();
  });
  ASSERT_FALSE(on_worker.has_value());
  EXPECT_THAT(message_of(on_worker.error()), HasSubstr("await the operation instead"));

  // The host ends a wait through its periodic check; the abandoned task is aborted.
  int checks = 0;
  auto interrupted = block_on(
      h,
      [forever]() -> asio::awaitable<int> { co_return co_await forever(); },
      HostInterrupt{std::chrono::milliseconds(1), [&checks] { return ++checks == 3; }});
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_EQ(message_of(interrupted.error()), kHostWaitInterruptedMessage);
  EXPECT_EQ(checks, 3);
  // The aborted task has ended by then: what it held is let go before the host goes on.
  for (int round = 0; round < 20; ++round) {
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto holding = [forever, held]() -> asio::awaitable<int> {
      held->store(true);
      struct Release {
        std::shared_ptr<std::atomic<bool>> held;
        ~Release() { held->store(false); }
      } release{held};
      co_return co_await forever();
    };
    auto given_up = block_on(h, holding, HostInterrupt{std::chrono::milliseconds(1), [held] {
                               return held->load();
                             }});
    ASSERT_FALSE(given_up.has_value());
    EXPECT_FALSE(held->load()) << "round " << round;
  }
  // A plain join with an interrupt leaves the task running.
  HostInterrupt stop_at_once{std::chrono::milliseconds(1), [] { return true; }};
  EXPECT_EQ(message_of(other.join_blocking(&stop_at_once).error()), kHostWaitInterruptedMessage);
  EXPECT_FALSE(other.is_finished());
  other.abort();

  // A child forked after the runtime started has none of its workers: refused at once.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::alarm(20);  // a hang shows as a signal to the parent
    auto r = block_on(h, []() -> asio::awaitable<int> { co_return 1; });
    const bool refused = !r.has_value() && message_of(r.error()).find("forked") != std::string::npos;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RuntimeTest, AbortEndsAWaitingTaskAtItsAwait) {
  auto rt = make_runtime();
  auto h = rt->handle();
  auto [tx, rx] = oneshot<int>();
  std::atomic<bool> resumed{false};
  auto task = h.spawn([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    co_await rx.recv();
    resumed = true;
  });
  EXPECT_FALSE(task.is_finished());
  EXPECT_FALSE(task.abort());  // still running: not yet finished
  auto r = task.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(message_of(r.error()), kTaskAbortedMessage);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(task.abort());  // a finished task: no-op, reports finished
  EXPECT_FALSE(resumed);
  // The aborted receiver is gone with the task's frame: the sender sees it closed.
  EXPECT_TRUE(tx.is_closed());
}

TEST(RuntimeTest, AbortFromInsideTheTaskStopsItAtTheNextAwait) {
  auto rt = make_runtime();
  auto h = rt->handle();
  ManualClock clock;
  auto [tx, rx] = oneshot<AbortHandle>();
  std::atomic<int> steps{0};
  auto task = h.spawn([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    auto self = co_await rx.recv();
    steps = 1;
    self->abort();
    steps = 2;  // code up to the next await still runs
    co_await clock.sleep(1s);
    steps = 3;
  });
  ASSERT_TRUE(std::move(tx).send(task.abort_handle()).has_value());
  auto r = task.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(message_of(r.error()), kTaskAbortedMessage);
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(clock.pending_sleepers(), 0u);
}

TEST(RuntimeTest, AbortBeforeTheTaskRunsSkipsItsBody) {
  auto rt = make_runtime(1);
  auto h = rt->handle();
  // Hold the only worker so that the second task cannot start before it is aborted.
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto blocker = h.spawn([gate]() -> asio::awaitable<void> {
    gate.wait();
    co_return;
  });
  std::atomic<bool> ran{false};
  auto task = h.spawn([&]() -> asio::awaitable<void> {
    ran = true;
    co_await asio::post(asio::use_awaitable);
  });
  EXPECT_FALSE(task.abort());
  release.set_value();
  EXPECT_FALSE(task.join_blocking().has_value());
  EXPECT_TRUE(blocker.join_blocking().has_value());
  EXPECT_FALSE(ran);
  EXPECT_EQ(h.metrics().global_queue_depth, 0u);
}

TEST(RuntimeTest, AnEscapedExceptionBecomesAFatalResult) {
  auto rt = make_runtime();
  auto task = rt->handle().spawn([]() -> asio::awaitable<int> {
    throw std::runtime_error("broken invariant");
    co_return 0;
  });
  auto r = task.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(message_of(r.error()), "Task failed: broken invariant");
}

TEST(RuntimeTest, DroppingTheHandleDetachesTheTask) {
  auto rt = make_runtime();
  auto h = rt->handle();
  auto [tx, rx] = oneshot<int>();
  auto [done_tx, done_rx] = oneshot<int>();
  {
    auto task = h.spawn(
        [rx = std::move(rx), done_tx = std::move(done_tx)]() mutable -> asio::awaitable<void> {
          auto v = co_await rx.recv();
          (void)std::move(done_tx).send(*v * 2);
        });
  }
  ASSERT_TRUE(std::move(tx).send(21).has_value());
  auto r = block_on(
      h, [&]() -> asio::awaitable<std::optional<int>> { co_return co_await done_rx.recv(); });
  EXPECT_EQ(r.value(), 42);
}

TEST(RuntimeTest, MetricsCountWorkersAliveTasksAndQueuedWork) {
  auto rt = make_runtime(1);
  auto h = rt->handle();
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> started;
  auto blocker = h.spawn([gate, &started]() -> asio::awaitable<void> {
    started.set_value();
    gate.wait();  // holds the only worker
    co_return;
  });
  started.get_future().wait();
  std::vector<TaskHandle<void>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(h.spawn([]() -> asio::awaitable<void> { co_return; }));
  }
  auto m = h.metrics();
  EXPECT_EQ(m.num_workers, 1u);
  EXPECT_EQ(m.num_alive_tasks, 4u);
  EXPECT_EQ(m.global_queue_depth, 3u);

  release.set_value();
  for (auto& t : queued) EXPECT_TRUE(t.join_blocking().has_value());
  EXPECT_TRUE(blocker.join_blocking().has_value());
  m = h.metrics();
  EXPECT_EQ(m.num_alive_tasks, 0u);
  EXPECT_EQ(m.global_queue_depth, 0u);
}

TEST(RuntimeTest, RuntimeInsideATaskIsTheTasksRuntime) {
  auto rt = make_runtime();
  auto h = rt->handle();
  auto inside =
      block_on(h, []() -> asio::awaitable<Result<RuntimeHandle>> { co_return runtime(); });
  ASSERT_TRUE(inside.has_value());
  EXPECT_TRUE(*inside == h);
}

TEST(RuntimeTest, WorkerThreadsAreNamedNvInLogLines) {
  auto rt = make_runtime();
  LogCapture capture(LogLevel::Info);
  auto r = block_on(rt->handle(), []() -> asio::awaitable<void> {
    NV_LOG_INFO("core::util::runtime_test", "hello from a task");
    co_return;
  });
  ASSERT_TRUE(r.has_value());
  auto lines = capture.matching("hello from a task");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" | INFO | core::util::runtime_test ("));
  EXPECT_THAT(lines[0], HasSubstr(") | nv | hello from a task"));
}

std::atomic<int> g_host_sigpipes{0};
void count_host_sigpipe(int) { g_host_sigpipes.fetch_add(1, std::memory_order_relaxed); }

// The host's SIGPIPE handler stands for its action, default included: a write on a worker to a
// pipe whose reader is gone fails with EPIPE and never reaches it, and the action stays the host's.
TEST(RuntimeTest, AWriteWithoutAReaderOnAWorkerFailsWithoutSignallingTheHost) {
  struct sigaction host {};
  host.sa_handler = count_host_sigpipe;
  sigemptyset(&host.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &host, &before), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);

  auto rt = make_runtime();
  auto written = rt->handle()
                     .spawn([fd = fds[1]]() -> asio::awaitable<int> {
                       const ssize_t n = ::write(fd, "x", 1);
                       co_return n < 0 ? errno : 0;
                     })
                     .join_blocking();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, EPIPE);
  EXPECT_EQ(g_host_sigpipes.load(), 0);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &count_host_sigpipe);

  ::close(fds[1]);
  ::sigaction(SIGPIPE, &before, nullptr);
}

// What a worker of `rt` blocks, and what host_signal_mask() gives there.
struct WorkerMasks {
  std::uint64_t worker, host;
};
TaskResult<WorkerMasks> masks_on_a_worker(Runtime& rt) {
  return rt.handle()
      .spawn([]() -> asio::awaitable<WorkerMasks> {
        co_return WorkerMasks{testing::blocked_signal_bits(),
                              testing::signal_bits(host_signal_mask())};
      })
      .join_blocking();
}

// A thread the library starts for host code takes host_signal_mask(): on a worker, the mask of
// the host thread that built the runtime (here one that blocks SIGUSR1), not the worker's own,
// which blocks SIGPIPE besides; on a host thread, that thread's own; on a thread that blocks
// every signal to do a host thread's work, the host's that it was given.
TEST(RuntimeTest, TheHostsSignalMaskIsTheBuildersOnAWorker) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  const std::uint64_t builder = testing::blocked_signal_bits();
  auto rt = make_runtime();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);

  auto seen = masks_on_a_worker(*rt);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->worker, builder | testing::signal_bit(SIGPIPE));
  EXPECT_EQ(seen->host, builder);
  EXPECT_EQ(testing::signal_bits(host_signal_mask()), testing::blocked_signal_bits());
  EXPECT_NE(testing::blocked_signal_bits(), builder);
  {
    // A thread doing a host thread's work with every signal blocked gives the host's mask.
    sigset_t all;
    sigfillset(&all);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &all, &before), 0);
    const sigset_t host = usr1;
    {
      const HostSignalMaskScope scope(host);
      EXPECT_EQ(testing::signal_bits(host_signal_mask()), testing::signal_bit(SIGUSR1));
    }
    EXPECT_EQ(testing::signal_bits(host_signal_mask()), testing::blocked_signal_bits());
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
}

// A runtime built on a thread that blocks every signal to do a host thread's work (a C host's
// bootstrap) gives its workers the host's mask it was given, with SIGPIPE blocked, as a runtime
// built on the host's own thread does.
TEST(RuntimeTest, WorkersTakeTheHostsMaskGivenToTheThreadThatBuildsThem) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  std::unique_ptr<Runtime> rt;
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    const HostSignalMaskScope scope(usr1);
    rt = make_runtime();
  }).join();
  ASSERT_NE(rt, nullptr);
  auto seen = masks_on_a_worker(*rt);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->worker, testing::signal_bit(SIGUSR1) | testing::signal_bit(SIGPIPE));
  EXPECT_EQ(seen->host, testing::signal_bit(SIGUSR1));
}

// Workers whose start is held (as a dlopen that holds the loader's lock holds a start that needs
// it) are reported, with the likely cause, once the wait's limit has passed; once they have
// started the wait ends at once and they serve.
TEST(RuntimeTest, AWaitForWorkersThatHaveNotStartedEndsNamingTheLikelyCause) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto built = Runtime::create(2, [released] { released.wait(); });
  ASSERT_TRUE(built.has_value());
  auto rt = std::move(*built);
  // Whatever fails below, the workers are let go before the runtime is destroyed, which joins
  // them.
  struct LetGo {
    std::promise<void>& release;
    ~LetGo() {
      if (!released) release.set_value();
    }
    bool released = false;
  } let_go{release};

  auto waited = rt->handle().workers_started(1ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(message_of(waited.error()),
            "2 of the worker runtime's 2 threads have not started within 1ms. A new thread can "
            "wait for the dynamic loader's lock, which a dlopen holds while the loaded objects' "
            "constructors run: was the library started from the constructor of a shared object "
            "being loaded? Call bootstrap and new_client once the load has finished");

  release.set_value();
  let_go.released = true;
  EXPECT_TRUE(rt->handle().workers_started(std::chrono::minutes(1)).has_value());
  EXPECT_TRUE(rt->handle().workers_started(0ms).has_value());
  auto ran = rt->handle().spawn([]() -> asio::awaitable<int> { co_return 7; }).join_blocking();
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(*ran, 7);
}

TEST(RuntimeTest, ZeroWorkersIsRefused) {
  auto rt = Runtime::create(0);
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(rt.error().is<errors::Fatal>());
}

TEST(RuntimeTest, DestroyingARuntimeAbortsItsSuspendedTasks) {
  auto rt = make_runtime();
  auto [tx, rx] = oneshot<int>();
  auto task = rt->handle().spawn(
      [rx = std::move(rx)]() mutable -> asio::awaitable<void> { co_await rx.recv(); });
  auto h = rt->handle();
  rt.reset();
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(tx.is_closed());
  // A handle that outlived its runtime refuses new work instead of queueing it forever.
  auto late = block_on(h, []() -> asio::awaitable<int> { co_return 1; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(message_of(late.error()), "The worker runtime is shut down");
}

// The state a runtime's handles share, observed without keeping it alive.
std::weak_ptr<detail::RuntimeShared> state_of(const Runtime& rt) {
  return rt.handle().shared();
}

// An abort queues a closure on the task's strand. When the runtime is destroyed right after,
// that closure (or any other work) may still be queued; had it kept the task, and through it
// the runtime that owns the queue, alive, the whole runtime would leak. The race is narrow,
// hence the loop; each round checks that the state is freed.
TEST(RuntimeTest, DestroyingARuntimeRightAfterAnAbortFreesIt) {
  enum class Entry { SleepingAlready, EnteringTheSleep, AfterAStep, TimedWait };
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    const auto entry = static_cast<Entry>(i % 4);
    auto rt = make_runtime(1 + i % 2);
    auto state = state_of(*rt);
    ManualClock clock;
    auto [tx, rx] = std::move(bounded_channel<int>(1).value());
    auto task =
        rt->handle().spawn([&clock, entry, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          if (entry == Entry::AfterAStep) co_await asio::post(asio::use_awaitable);
          if (entry == Entry::TimedWait) {
            (void)co_await rx.recv_timeout(clock, 1h);
          } else {
            co_await clock.sleep(1h);
          }
        });
    if (entry == Entry::SleepingAlready) {
      ASSERT_TRUE(clock.wait_for_sleepers(1));
    }
    task.abort();
    rt.reset();
    EXPECT_TRUE(task.is_finished()) << "round " << i;
    EXPECT_EQ(clock.pending_sleepers(), 0u) << "round " << i;
    task = {};
    ASSERT_TRUE(state.expired()) << "round " << i;
  }
}

// Work that is still queued or pending when a runtime stops never runs; whatever it captured
// must be released with the runtime even when it refers back to the runtime.
TEST(RuntimeTest, WorkLeftQueuedAtShutdownIsDroppedWithWhatItCaptured) {
  // A handler that posts itself again each time it runs: one is always queued when the
  // workers stop.
  struct Repost {
    std::function<void(std::function<void()>)> post;
    RuntimeHandle handle;
    void operator()() {
      auto p = post;
      p(std::move(*this));
    }
  };
  // An owner of I/O objects that keeps a handle beside them, the way a client built on the
  // runtime's executor does; its pending wait holds the owner itself.
  struct Owner {
    RuntimeHandle handle;
    asio::steady_timer timer;
  };
  struct Case {
    const char* name;
    // Arms the work; returns what the test still holds after the runtime is gone.
    std::function<std::shared_ptr<void>(const RuntimeHandle&)> arm;
  };
  const Case kCases[] = {
      {"closure on the context",
       [](const RuntimeHandle& h) -> std::shared_ptr<void> {
         auto ex = h.executor();
         asio::post(ex, Repost{[ex](std::function<void()> f) { asio::post(ex, std::move(f)); }, h});
         return nullptr;
       }},
      {"closure on a strand",
       [](const RuntimeHandle& h) -> std::shared_ptr<void> {
         auto strand = asio::make_strand(h.executor());
         asio::post(
             strand,
             Repost{[strand](std::function<void()> f) { asio::post(strand, std::move(f)); }, h});
         return nullptr;
       }},
      {"pending timer wait, owner destroyed after the runtime",
       [](const RuntimeHandle& h) -> std::shared_ptr<void> {
         auto owner = std::make_shared<Owner>(Owner{h, asio::steady_timer(h.executor(), 1h)});
         owner->timer.async_wait([owner](std::error_code) {});
         return owner;
       }},
  };
  for (const auto& c : kCases) {
    auto rt = make_runtime();
    auto state = state_of(*rt);
    auto held = c.arm(rt->handle());
    rt.reset();
    EXPECT_EQ(held.use_count(), held ? 1 : 0) << c.name;
    held.reset();  // an owner's timer is destroyed here, after its runtime
    EXPECT_TRUE(state.expired()) << c.name;
  }
}

// A runtime may be destroyed while another thread still spawns on it: every task is either
// refused or started and then aborted, never left waiting.
TEST(RuntimeTest, DestroyingARuntimeWhileAnotherThreadSpawnsEndsEveryTask) {
  for (int round = 0; round < 20; ++round) {
    auto rt = make_runtime();
    auto h = rt->handle();
    auto state = state_of(*rt);
    ManualClock clock;
    std::vector<TaskHandle<void>> tasks;
    std::promise<void> first_spawned;
    std::thread spawner([&] {
      for (;;) {
        auto t = h.spawn([&clock]() -> asio::awaitable<void> { co_await clock.sleep(1h); });
        const bool refused = t.is_finished();
        tasks.push_back(std::move(t));
        if (tasks.size() == 1) first_spawned.set_value();
        if (refused) return;
      }
    });
    first_spawned.get_future().wait();
    rt.reset();
    spawner.join();
    for (auto& t : tasks) {
      auto r = t.join_blocking();
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(message_of(r.error()),
                  ::testing::AnyOf(std::string(kTaskAbortedMessage),
                                   std::string("The worker runtime is shut down")));
    }
    EXPECT_EQ(clock.pending_sleepers(), 0u);
    tasks.clear();
    h = RuntimeHandle(nullptr);
    EXPECT_TRUE(state.expired());
  }
}

// The process-wide cell is set once per process, so its whole life is checked in one test.
// Once abort() has returned the task runs none of its own code, whether its wake-up (a value
// arrived, the clock moved past its sleep) was already queued or comes afterwards.
TEST(RuntimeTest, AnAbortedTaskRunsNoCodeAfterAbortReturned) {
  auto rt = make_runtime(1);  // one worker, so that the test can hold it while wake-ups queue
  auto h = rt->handle();
  auto clock = std::make_shared<ManualClock>();
  struct Case {
    const char* name;
    bool by_value;     // woken by a value; else by the clock
    bool wake_first;   // the wake-up is queued before abort(); else it comes after
  };
  const Case kCases[] = {
      {"queued value", true, true},
      {"value after abort", true, false},
      {"queued clock wake-up", false, true},
      {"clock advanced after abort", false, false},
  };
  for (const auto& c : kCases) {
    int ran_on_after_abort = 0;
    for (int i = 0; i < 100; ++i) {
      auto [tx, rx] = std::move(bounded_channel<int>(1).value());
      auto ran_on = std::make_shared<std::atomic<bool>>(false);
      auto task = h.spawn([rx = std::move(rx), clock, ran_on,
                           by_value = c.by_value]() mutable -> asio::awaitable<void> {
        if (by_value) {
          (void)co_await rx.recv_timeout(*clock, 1h);  // the timer shows the test it waits
        } else {
          co_await clock->sleep(1s);
        }
        ran_on->store(true);
      });
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      auto wake = [&] {
        if (c.by_value) {
          ASSERT_TRUE(tx.try_send(1).has_value());
        } else {
          clock->advance(1s);
        }
      };
      // Hold the only worker so that a wake-up stays queued behind the hold.
      testing::HeldWorker hold(h);
      if (c.wake_first) wake();
      task.abort();
      if (!c.wake_first) wake();
      hold.release();
      EXPECT_FALSE(task.join_blocking().has_value()) << c.name;
      ran_on_after_abort += ran_on->load() ? 1 : 0;
      clock->advance(1h);  // ends a timer a receive left behind
    }
    EXPECT_EQ(ran_on_after_abort, 0) << c.name;
  }
}

TEST(ProcessRuntimeTest, InitialisesOnceAndServesEveryThread) {
  if (runtime().has_value()) GTEST_SKIP() << "the process runtime was set by an earlier run";
  auto before = runtime();
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(message_of(before.error()), "Runtime is not initialized");
  EXPECT_TRUE(before.error().source() == nullptr);

  // A refused build leaves the cell empty.
  ASSERT_FALSE(init_runtime(0u).has_value());
  ASSERT_FALSE(runtime().has_value());

  // Concurrent first initialisations: exactly one wins.
  constexpr int kCallers = 4;
  std::vector<Result<void>> results(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&results, i] { results[i] = init_runtime(2u); });
    }
  }
  int winners = 0;
  for (const auto& r : results) {
    if (r.has_value()) {
      ++winners;
    } else {
      EXPECT_TRUE(r.error().is<errors::Fatal>());
      EXPECT_TRUE(r.error().source() == nullptr);
    }
  }
  EXPECT_EQ(winners, 1);

  auto again = init_runtime(std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(message_of(again.error()), "Cannot double-initialize runtime");
  EXPECT_TRUE(again.error().source() == nullptr);

  auto h1 = runtime();
  auto h2 = runtime();
  ASSERT_TRUE(h1.has_value());
  ASSERT_TRUE(h2.has_value());
  EXPECT_TRUE(*h1 == *h2);
  EXPECT_EQ(h1->metrics().num_workers, 2u);
  auto inside =
      block_on(*h1, []() -> asio::awaitable<Result<RuntimeHandle>> { co_return runtime(); });
  ASSERT_TRUE(inside.has_value());
  EXPECT_TRUE(*inside == *h1);
}

// Exit handlers registered around the process runtime's start, for the test below.
std::atomic<bool> g_worker_entered{false};
std::atomic<bool> g_exit_began{false};
std::atomic<bool> g_worker_done{false};

// A worker busy in a handler when the process exits leaves it before the exit handlers that were
// registered ahead of the runtime (libcrypto's clean-up among them) run.
TEST(ProcessRuntimeExitTest, WorkersLeaveTheirHandlersBeforeEarlierExitHandlersRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {  // runs last
          std::_Exit(g_worker_done.load() ? 0 : 3);
        });
        if (!init_runtime(2u)) std::_Exit(4);
        std::atexit([] { g_exit_began.store(true); });  // runs first
        asio::post(runtime()->executor(), [] {
          g_worker_entered.store(true);
          while (!g_exit_began.load()) std::this_thread::yield();
          // Still at work when the exit starts: a signature, a compression.
          std::this_thread::sleep_for(200ms);
          g_worker_done.store(true);
        });
        while (!g_worker_entered.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nv
