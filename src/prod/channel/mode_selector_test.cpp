/*
 * Tests ModeSelector's choice between inline and file-fragment mode, driving time with a
 * ManualClock so forced-window expiry can be checked to the second. Each test builds its own clock
 * and selector. The tests cover the byte thresholds of final_mode and estimate, how
 * force_file_mode opens and restarts the window, what the ignore_switch_to_file_mode override
 * does, and the fallback used when the configured window is too large to add to the clock.
 */
#include "prod/channel/mode_selector.h"

#include <gtest/gtest.h>

#include "util/log/log_capture.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using std::chrono::seconds;

TEST(ModeSelectorTest, FinalModeAroundOneAndFourMiB) {
  struct Case {
    std::string name;
    std::uint32_t max_buffered_kb;
    std::uint64_t bytes;
    std::uint64_t rows;
    bool forced;
    FlushMode mode;
  };
  // Payload bytes plus rows are compared to the threshold: 1,048,575 + 1 reaches 1 MiB with a 1024
  // KB buffer, and 4,194,303 + 1 reaches 4 MiB with 8192 KB.
  const Case cases[] = {
      {"just below 1 MiB", 1024, 1'048'575, 0, false, FlushMode::Inline},
      {"rows count towards 1 MiB", 1024, 1'048'575, 1, false, FlushMode::FileFragment},
      {"small batch, forced window", 1024, 10, 1, true, FlushMode::FileFragment},
      {"raised buffer: just below 4 MiB", 8192, 4'194'303, 0, false, FlushMode::Inline},
      {"raised buffer: at 4 MiB", 8192, 4'194'303, 1, false, FlushMode::FileFragment},
      {"raised buffer: 2 MiB", 8192, 2'097'152, 5, false, FlushMode::Inline},
  };
  for (const auto& c : cases) {
    // A fresh clock and selector per case keeps one case's forced window out of the next.
    auto clock = std::make_shared<ManualClock>();
    Config config;
    config.max_buffered_kb_for_rowset_mode = c.max_buffered_kb;
    ModeSelector selector("id", config, clock);
    if (c.forced) ASSERT_TRUE(selector.force_file_mode());
    EXPECT_EQ(selector.final_mode(c.bytes, c.rows), c.mode) << c.name;
  }
}

TEST(ModeSelectorTest, EstimateSetsTheCycleLimit) {
  auto clock = std::make_shared<ManualClock>();
  ModeSelector selector("id", Config{}, clock);
  EXPECT_EQ(selector.estimate(1'048'575).mode, FlushMode::Inline);
  // Below 1 MiB in flight the cycle may take up to 4 MiB; from 1 MiB on it is file mode with a 64
  // MiB limit.
  EXPECT_EQ(selector.estimate(1'048'575).batch_size_limit, 4u * 1'048'576);
  EXPECT_EQ(selector.estimate(1'048'576).mode, FlushMode::FileFragment);
  EXPECT_EQ(selector.estimate(1'048'576).batch_size_limit, 64u * 1'048'576);
}

TEST(ModeSelectorTest, ForcedWindowFollowsTheClock) {
  auto clock = std::make_shared<ManualClock>();
  ModeSelector selector("id", Config{}, clock);
  EXPECT_FALSE(selector.is_file_mode_forced());  // closed at creation
  ASSERT_TRUE(selector.force_file_mode());
  clock->advance(seconds(200));
  EXPECT_TRUE(selector.is_file_mode_forced());
  ASSERT_TRUE(selector.force_file_mode());  // restarts: ends 300 s after this call
  clock->advance(seconds(299));
  EXPECT_TRUE(selector.is_file_mode_forced());
  // Exactly 300 s after the restart the window has already closed.
  clock->advance(seconds(1));
  EXPECT_FALSE(selector.is_file_mode_forced());
  EXPECT_EQ(selector.final_mode(10, 1), FlushMode::Inline);
}

TEST(ModeSelectorTest, IgnoredSwitchStillOpensTheWindowButNeverForces) {
  auto clock = std::make_shared<ManualClock>();
  Config config;
  config.ignore_switch_to_file_mode = true;
  ModeSelector selector("id", config, clock);
  ASSERT_TRUE(selector.force_file_mode());
  clock->advance(seconds(100));
  // The capture starts after the advance: 300 s minus 100 s leaves the logged 200000 ms.
  LogCapture logs(LogLevel::Warn);
  EXPECT_FALSE(selector.is_file_mode_forced());
  EXPECT_TRUE(logs.contains(
      "Ignoring SWITCH_TO_FILE_MODE server instruction because of config override for 200000 ms."));
  EXPECT_EQ(selector.final_mode(2'000'000, 1), FlushMode::FileFragment);  // sizes still apply
}

TEST(ModeSelectorTest, UnrepresentableWindowFallsBackTo1200Seconds) {
  auto clock = std::make_shared<ManualClock>();
  Config config;
  config.force_file_mode_seconds = std::chrono::nanoseconds::max();
  ModeSelector selector("id", config, clock);
  const auto now = clock->now();
  ASSERT_TRUE(selector.force_file_mode());
  // A window that cannot be represented ends 1200 s after the call.
  EXPECT_EQ(selector.force_file_mode_end_time(), now + seconds(1200));
}

}  // namespace
}  // namespace nv
