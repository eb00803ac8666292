/*
 * Tests the epoch split on a clock whose wall reading is fixed. It checks both the
 * seconds-and-nanoseconds result and the milliseconds form, and that a reading before the epoch
 * fails with a Fatal error. The error's message, source and display text are compared exactly.
 */
#include "util/time/since_epoch.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

using namespace std::chrono_literals;

// A wall clock fixed at a given reading.
class FixedWallClock : public Clock {
 public:
  explicit FixedWallClock(std::chrono::system_clock::duration since_epoch) : wall_(since_epoch) {}
  // now_since_epoch calls only wall_now, so the steady time and sleep here return trivial values.
  std::chrono::steady_clock::time_point now() const override { return {}; }
  std::chrono::system_clock::time_point wall_now() const override { return wall_; }
  asio::awaitable<void> sleep(std::chrono::nanoseconds) override { co_return; }

 private:
  std::chrono::system_clock::time_point wall_;
};

TEST(NowSinceEpochTest, SplitsTheWallClockIntoSecondsAndNanos) {
  struct Case {
    std::chrono::nanoseconds wall;
    DurationSinceEpoch expected;
    std::uint64_t millis;
  };
  // Millis are secs*1000 plus nanos/1'000'000. The last case gives 1'700'000'000'000 + 123 =
  // 1'700'000'000'123. The 999'999'999ns case truncates to 999.
  const Case cases[] = {
      {0ns, {0, 0}, 0},
      {1ns, {0, 1}, 0},
      {999'999'999ns, {0, 999'999'999}, 999},
      {1'700'000'000s + 123'456'789ns, {1'700'000'000, 123'456'789}, 1'700'000'000'123},
  };
  for (const auto& c : cases) {
    const FixedWallClock clock{c.wall};
    const auto got = now_since_epoch(clock);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(got->as_millis(), c.millis);
    // as_nanos must rebuild the exact wall reading from the split.
    EXPECT_EQ(got->as_nanos(), c.wall);
    EXPECT_EQ(now_since_epoch_ms(clock), c.millis);
  }
}

TEST(NowSinceEpochTest, FailsBeforeTheEpoch) {
  struct Case {
    std::chrono::nanoseconds wall;
    std::string_view cause_debug;
  };
  // The cause shows the distance to the epoch through format_duration_nanos. -2500us is 2'500'000
  // ns, which shows as "2.5ms".
  const Case cases[] = {
      {-1s, "SystemTimeError(1s)"},  // 1969-12-31 23:59:59 UTC
      {-1ns, "SystemTimeError(1ns)"},
      {-1500ms, "SystemTimeError(1.5s)"},
      {-2500us, "SystemTimeError(2.5ms)"},
  };
  for (const auto& c : cases) {
    const FixedWallClock clock{c.wall};
    const auto got = now_since_epoch(clock);
    ASSERT_FALSE(got);
    const IngestError& e = got.error();
    ASSERT_TRUE(e.is<errors::Fatal>());
    EXPECT_EQ(e.get_if<errors::Fatal>()->message,
              "Failed to get current time: second time provided was later than self");
    ASSERT_NE(e.source(), nullptr);
    EXPECT_EQ(e.source()->message(), "second time provided was later than self");
    EXPECT_EQ(e.source()->debug(), c.cause_debug);
    // The display puts a fixed prefix before the Fatal message and appends the source's debug
    // text.
    EXPECT_EQ(e.fmt_display(),
              "Unexpected failure: Failed to get current time: second time provided was later "
              "than self, source: Some(" +
                  std::string(c.cause_debug) + ")");
    // The milliseconds form fails along with it.
    EXPECT_FALSE(now_since_epoch_ms(clock));
  }
}

}  // namespace
}  // namespace nv
