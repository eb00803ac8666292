#include "util/process_info/process_info_provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/log/log_capture.h"
#include "util/process_info/fixture_tree.h"
#include "util/time/manual_clock.h"
#include "testing/matchers.h"

namespace nv {
namespace {

using ::testing::AllOf;
using ::testing::Field;
using testing::HasErrorCode;
using testing::IsIngestError;

using namespace std::chrono_literals;
using testing::FixtureTree;

constexpr int kPid = 4242;
constexpr std::uint64_t GiB = 1ull << 30;

EnvGetter env_with_kubernetes(bool in_pod) {
  return [in_pod](std::string_view name) -> std::optional<std::string> {
    if (in_pod && name == "KUBERNETES_SERVICE_HOST") return "10.0.0.1";
    return std::nullopt;
  };
}

class ProcessInfoProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.write("/proc/meminfo", FixtureTree::meminfo(16 * 1024 * 1024, 12 * 1024 * 1024));
    write_stat(0);
    tree.write("/sys/fs/cgroup/memory.current", " 524288\n");
    tree.write("/sys/fs/cgroup/memory.max", "1073741824\n");
    auto created = Runtime::create(2);
    ASSERT_TRUE(created);
    rt = std::move(*created);
  }

  void write_stat(std::uint64_t utime) {
    tree.write("/proc/4242/stat", FixtureTree::stat_line(kPid, "java", utime, 0, 4 * GiB, 1000));
  }

  ProcessInfoProviderOptions options(bool in_pod = true, int pid = kPid) {
    return {tree.root(), pid, env_with_kubernetes(in_pod), clock, rt->handle()};
  }

  // Waits (for real, on the runtime) until the receiver sees a newer sample, and returns it.
  ProcessInfo next_sample(WatchReceiver<ProcessInfo>& rx) {
    auto changed = block_on(rt->handle(),
                            [&rx]() -> asio::awaitable<bool> { co_return co_await rx.changed(); });
    EXPECT_TRUE(changed && *changed);
    return rx.get();
  }

  // Runs one sampling cycle: lets the task reach its sleep, then advances the clock by `pause`.
  void advance_one_cycle(std::chrono::nanoseconds pause) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(pause);
  }

  const long page = ::sysconf(_SC_PAGESIZE);
  const long tck = ::sysconf(_SC_CLK_TCK);
  FixtureTree tree;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Runtime> rt;
};

TEST_F(ProcessInfoProviderTest, FirstSampleAndStartLogs) {
  LogCapture logs(LogLevel::Info);
  ProcessInfoProvider provider(options());
  EXPECT_EQ(provider.receiver(), nullptr);
  ASSERT_TRUE(provider.init(0, true));
  ASSERT_NE(provider.receiver(), nullptr);
  const ProcessInfo s = provider.receiver()->get();
  EXPECT_EQ(s.process_used_memory_bytes, 1000u * page);
  EXPECT_EQ(s.process_total_memory_bytes, 4 * GiB);
  EXPECT_EQ(s.pod_used_memory_bytes, 524288u);
  EXPECT_EQ(s.pod_total_memory_bytes, 1073741824u);
  EXPECT_EQ(s.system_total_memory_bytes, 16 * GiB);
  EXPECT_EQ(s.system_used_memory_bytes, 4 * GiB);
  EXPECT_EQ(s.cpu_usage_percent, 0.0f);
  // Built on the calling (host) thread, which runs on no runtime.
  EXPECT_EQ(s.num_workers, 0u);
  EXPECT_EQ(s.num_tasks, 0u);
  EXPECT_EQ(s.queue_depth, 0u);
  EXPECT_EQ(s.jemalloc, JemallocStats{});

  const auto pod = logs.matching("Running in Kubernetes pod: true");
  ASSERT_EQ(pod.size(), 1u);
  EXPECT_NE(pod[0].find("core::util::process_info_provider"), std::string::npos) << pod[0];
  EXPECT_TRUE(logs.contains("Initialized process_info_provider with refresh duration: 0 ms"));
}

TEST_F(ProcessInfoProviderTest, PauseBetweenCycles) {
  // The CPU usage of a cycle is the CPU time added since the previous refresh over the clock
  // time elapsed, so one second of CPU time reveals the pause exactly.
  struct Case {
    std::int64_t period_ms;
    std::chrono::nanoseconds pause;
  };
  const Case kCases[] = {{0, 50ms}, {1, 1ms}, {1500, 1500ms}};
  for (const auto& c : kCases) {
    clock = std::make_shared<ManualClock>();  // no sleeper of an earlier case can interfere
    write_stat(0);
    ProcessInfoProvider provider(options());
    ASSERT_TRUE(provider.init(c.period_ms, true));
    WatchReceiver<ProcessInfo> rx = *provider.receiver();
    write_stat(static_cast<std::uint64_t>(tck));
    // Just short of the pause nothing happens; the cycle runs once the pause is complete.
    advance_one_cycle(c.pause - 1us);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(1us);
    const ProcessInfo s = next_sample(rx);
    const double expected = 100.0 / std::chrono::duration<double>(c.pause).count();
    EXPECT_NEAR(s.cpu_usage_percent, expected, expected * 1e-4) << c.period_ms;
  }
}

TEST_F(ProcessInfoProviderTest, CyclesRereadTheFilesAndCarryRuntimeLoad) {
  ProcessInfoProvider provider(options());
  ASSERT_TRUE(provider.init(100, true));
  WatchReceiver<ProcessInfo> rx = *provider.receiver();
  tree.write("/sys/fs/cgroup/memory.current", "2048\n");
  tree.write("/proc/meminfo", FixtureTree::meminfo(16 * 1024 * 1024, 8 * 1024 * 1024));
  advance_one_cycle(100ms);
  const ProcessInfo s = next_sample(rx);
  EXPECT_EQ(s.pod_used_memory_bytes, 2048u);
  EXPECT_EQ(s.system_used_memory_bytes, 8 * GiB);
  EXPECT_EQ(s.num_workers, 2u);
  EXPECT_GE(s.num_tasks, 1u);
}

TEST_F(ProcessInfoProviderTest, MissingProcessInACycleKeepsTheLastSample) {
  LogCapture logs(LogLevel::Error);
  ProcessInfoProvider provider(options());
  ASSERT_TRUE(provider.init(10, true));
  WatchReceiver<ProcessInfo> rx = *provider.receiver();
  tree.remove("/proc/4242/stat");
  advance_one_cycle(10ms);
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the failed cycle is over
  // The next cycle finds the process again; the failed one published nothing.
  write_stat(0);
  tree.write("/sys/fs/cgroup/memory.current", "4096\n");
  advance_one_cycle(10ms);
  const ProcessInfo s = next_sample(rx);
  EXPECT_EQ(s.pod_used_memory_bytes, 4096u);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(
      logs.matching("Process with PID 4242 not found, cannot monitor process information.").size(),
      1u);
}

// A stat file that is there but cannot be read is not a missing process: the log names the
// system's error (as it would EMFILE when the process has used up its descriptors).
TEST_F(ProcessInfoProviderTest, UnreadableProcessFileLogsTheSystemError) {
  LogCapture logs(LogLevel::Error);
  ProcessInfoProvider provider(options());
  ASSERT_TRUE(provider.init(10, true));
  tree.remove("/proc/4242/stat");
  tree.mkdir("/proc/4242/stat");
  advance_one_cycle(10ms);
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the failed cycle is over
  EXPECT_EQ(logs.matching("Failed to read the information of process with PID 4242: Is a "
                          "directory (os error 21), cannot monitor process information.")
                .size(),
            1u);
  EXPECT_TRUE(logs.matching("not found").empty());
}

// The same failure in every cycle (out of descriptors it lasts as long as the shortage) is
// logged at once, then at most once a minute with the number of failures since the last line.
TEST_F(ProcessInfoProviderTest, RepeatedReadFailureIsLoggedAtABoundedRate) {
  LogCapture logs(LogLevel::Error);
  ProcessInfoProvider provider(options());
  ASSERT_TRUE(provider.init(1000, true));
  tree.remove("/proc/4242/stat");
  tree.mkdir("/proc/4242/stat");
  const std::string line =
      "Failed to read the information of process with PID 4242: Is a directory (os error 21), "
      "cannot monitor process information.";
  std::vector<std::size_t> lines_after;  // after cycle 1, 2, ...
  for (int cycle = 1; cycle <= 121; ++cycle) {
    advance_one_cycle(1s);
    ASSERT_TRUE(clock->wait_for_sleepers(1));  // the failed cycle is over
    lines_after.push_back(logs.matching("Failed to read the information").size());
  }
  EXPECT_EQ(lines_after[0], 1u);
  EXPECT_EQ(lines_after[59], 1u);   // cycle 60, 59 s after the first line
  EXPECT_EQ(lines_after[60], 2u);   // cycle 61, a minute after it
  EXPECT_EQ(lines_after[119], 2u);
  EXPECT_EQ(lines_after[120], 3u);
  const auto all = logs.matching("Failed to read the information");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].ends_with(line)) << all[0];
  EXPECT_TRUE(all[1].ends_with(line + " (60 failures since the previous report)")) << all[1];
  EXPECT_TRUE(all[2].ends_with(line + " (60 failures since the previous report)")) << all[2];
}

TEST_F(ProcessInfoProviderTest, CommandNameThatIsNotUtf8) {
  // A name cut inside a character must neither fail the start nor freeze the samples.
  tree.write("/proc/4242/stat", FixtureTree::stat_line(kPid, "abcdefghijklmn\xC3", 0, 0, GiB, 10));
  ProcessInfoProvider provider(options());
  ASSERT_TRUE(provider.init(10, true));
  WatchReceiver<ProcessInfo> rx = *provider.receiver();
  EXPECT_EQ(rx.get().process_total_memory_bytes, GiB);
  tree.write("/proc/4242/stat", FixtureTree::stat_line(kPid, "\xFF", 0, 0, 2 * GiB, 20));
  advance_one_cycle(10ms);
  const ProcessInfo s = next_sample(rx);
  EXPECT_EQ(s.process_total_memory_bytes, 2 * GiB);
  EXPECT_EQ(s.process_used_memory_bytes, 20u * page);
}

TEST_F(ProcessInfoProviderTest, PeriodicLogAtMostOncePerMinute) {
  LogCapture logs(LogLevel::Info);
  ProcessInfoProvider provider(options());
  ASSERT_TRUE(provider.init(20000, true));
  WatchReceiver<ProcessInfo> rx = *provider.receiver();
  // Cycles end 20, 40, 60, 80, 100, 120 and 140 s after the start: exactly 60 s does not count,
  // 80 s does; the next line needs more than 60 s after that one.
  const std::size_t expected_lines[] = {0, 0, 0, 1, 1, 1, 1};
  for (std::size_t cycle = 0; cycle < std::size(expected_lines); ++cycle) {
    advance_one_cycle(20s);
    next_sample(rx);
    const auto lines = logs.matching("Current process info: ProcessInfo { ");
    EXPECT_EQ(lines.size(), expected_lines[cycle]) << "cycle " << cycle + 1;
  }
  EXPECT_TRUE(logs.contains("pod_used_memory_bytes: 524288, pod_total_memory_bytes: 1073741824"));
}

TEST_F(ProcessInfoProviderTest, WithoutTheSwitchNoControlGroupFileIsRead) {
  LogCapture logs(LogLevel::Info);
  ProcessInfoProvider provider(options(/*in_pod=*/true));
  ASSERT_TRUE(provider.init(0, false));
  const ProcessInfo s = provider.receiver()->get();
  EXPECT_EQ(s.pod_used_memory_bytes, 0u);
  EXPECT_EQ(s.pod_total_memory_bytes, 0u);
  EXPECT_TRUE(logs.contains("Running in Kubernetes pod: false"));
}

TEST_F(ProcessInfoProviderTest, OutsideAPodNoPodFigures) {
  ProcessInfoProvider provider(options(/*in_pod=*/false));
  ASSERT_TRUE(provider.init(0, true));
  EXPECT_EQ(provider.receiver()->get().pod_total_memory_bytes, 0u);
}

TEST_F(ProcessInfoProviderTest, NegativePeriodRefusedUntilStarted) {
  ProcessInfoProvider provider(options());
  auto r = provider.init(-5, true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, IsIngestError<errors::InvalidRequest>(AllOf(
                     HasErrorCode("NEGATIVE_PROCESS_INFO_REFRESH_DURATION_MS"),
                     Field(&errors::InvalidRequest::message,
                           "process_info_refresh_duration_ms can not be negative, but get value -5"))));
  EXPECT_EQ(provider.receiver(), nullptr);

  ASSERT_TRUE(provider.init(0, true));
  const auto* rx = provider.receiver();
  // Once started, any later call succeeds and changes nothing.
  EXPECT_TRUE(provider.init(-5, true));
  EXPECT_EQ(provider.receiver(), rx);
}

TEST_F(ProcessInfoProviderTest, LargestPeriodIsAccepted) {
  ProcessInfoProvider provider(options());
  ASSERT_TRUE(provider.init(INT64_MAX, true));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  WatchReceiver<ProcessInfo> rx = *provider.receiver();
  clock->advance(std::chrono::hours(24 * 365));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(ProcessInfoProviderTest, MissingOwnProcessFailsInitialisation) {
  LogCapture logs(LogLevel::Info);
  ProcessInfoProvider provider(options(true, /*pid=*/9999));
  auto r = provider.init(0, true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, IsIngestError<errors::Fatal>(
                     Field(&errors::Fatal::message, "Failed to get process from pid")));
  EXPECT_EQ(r.error().source(), nullptr);
  EXPECT_EQ(provider.receiver(), nullptr);
  EXPECT_FALSE(logs.contains("Running in Kubernetes pod"));
}

TEST_F(ProcessInfoProviderTest, ConcurrentFirstStartsLeaveOneSamplingTask) {
  LogCapture logs(LogLevel::Info);
  ProcessInfoProvider provider(options());
  const std::size_t tasks_before = rt->handle().metrics().num_alive_tasks;
  std::atomic<bool> go{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (provider.init(0, true)) ++ok;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(rt->handle().metrics().num_alive_tasks, tasks_before + 1);
  EXPECT_EQ(logs.matching("Initialized process_info_provider").size(), 1u);
  EXPECT_FALSE(logs.contains("Race condition"));
}

TEST(ProcessWideProvider, NeedsTheWorkerRuntime) {
  // This program never initialises the process-wide runtime.
  auto r = init_process_info_provider(50, false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, IsIngestError<errors::Fatal>(
                     Field(&errors::Fatal::message, "Runtime is not initialized")));
  EXPECT_EQ(process_info_receiver(), std::nullopt);
}

}  // namespace
}  // namespace nv
