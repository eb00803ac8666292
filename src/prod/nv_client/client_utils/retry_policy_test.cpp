/*
 * Tests the retry policies through their public answers. ExponentialBackoff is fed fixed random
 * draws through delay_for, its random stretch is sampled through next_delay, and it is also built
 * from configuration groups and checked through its debug texts. The file also covers the short
 * duration form, which errors each policy ends a call on, and how OpenChannelRetryPolicy sends the
 * uncommitted-data 409 to its own schedule. WarningRetryPolicy's rate-limited warnings are driven
 * by a manual clock. Table cases stream their name so a failing row identifies itself.
 */
#include "prod/nv_client/client_utils/retry_policy.h"

#include <gtest/gtest.h>

#include "prod/nv_client/client_utils/http_client.h"
#include "util/config/config.h"
#include "util/log/log_capture.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// With the top 24 bits all zero the jitter factor is 0, so delay_for returns the capped base delay
// unchanged.
constexpr std::uint32_t kLowest = 0;            // jitter factor 0
constexpr std::uint32_t kHighest = 0xFFFFFFFF;  // jitter factor just below 1

// A 503 server error: not final under the default classification and not the uncommitted 409, so
// every backing-off policy retries it on its own schedule.
IngestError server_error() {
  return IngestError{errors::NvApiInternalServerError{"api", 503, "", "", "u", {}}};
}
// A user error is final by default; status and code vary per case to probe
// is_uncommitted_data_conflict.
IngestError user_error(std::uint16_t status, std::string code) {
  return IngestError{errors::NvApiUserError{"open_channel", status, std::move(code), "", "u"}};
}

TEST(ExponentialBackoffTest, DelaySchedule) {
  const ExponentialBackoff defaults;  // 1 s, 2, 60 s, 7200 s, 0.5
  struct Case {
    const char* name;
    ExponentialBackoff policy;
    std::uint16_t retry_count;
    nanoseconds elapsed;
    std::uint32_t random;
    std::optional<nanoseconds> expected;
  };
  // Worked numbers with the defaults: retry 3 gives 1 s * 2^3 = 8 s. Retry 6 gives 64 s, capped to
  // 60 s, and kHighest stretches the cap to 90 s. 0x80000000 has top 24 bits 0x800000, a factor of
  // 0.5, so 1 s * (1 + 0.5 * 0.5) = 1.25 s. At retry 5 the stretched 48 s is cut to the 500 ms
  // left of the 7200 s budget. Multiplier 0 gives 0^0 = 1 at retry 0 and zero after.
  const Case cases[] = {
      {"first retry, no stretch", defaults, 0, {}, kLowest, seconds(1)},
      // In 32-bit float arithmetic the largest factor rounds to 1.5.
      {"first retry, largest stretch", defaults, 0, {}, kHighest, milliseconds(1500)},
      {"first retry, middle stretch", defaults, 0, {}, 0x80000000u, milliseconds(1250)},
      {"doubles", defaults, 3, {}, kLowest, seconds(8)},
      {"capped", defaults, 6, {}, kLowest, seconds(60)},
      {"capped at retry 10", defaults, 10, {}, kLowest, seconds(60)},
      {"capped, stretched at most 90 s", defaults, 10, {}, kHighest, seconds(90)},
      {"huge retry count stays capped", defaults, 65535, {}, kLowest, seconds(60)},
      {"budget spent", defaults, 0, seconds(7200), kLowest, std::nullopt},
      {"budget overspent", defaults, 0, seconds(9000), kLowest, std::nullopt},
      {"budget nearly spent", defaults, 5, milliseconds(7'199'500), kHighest, milliseconds(500)},
      {"initial above max",
       {seconds(100), 2, seconds(60), seconds(7200), 0},
       0,
       {},
       kLowest,
       seconds(60)},
      {"multiplier 0, first",
       {seconds(1), 0, seconds(60), seconds(7200), 0},
       0,
       {},
       kLowest,
       seconds(1)},
      {"multiplier 0, later",
       {seconds(1), 0, seconds(60), seconds(7200), 0},
       1,
       {},
       kLowest,
       nanoseconds(0)},
      {"multiplier 1", {seconds(3), 1, seconds(60), seconds(7200), 0}, 9, {}, kHighest, seconds(3)},
      {"sub-second",
       {milliseconds(250), 2, seconds(60), seconds(7200), 0},
       1,
       {},
       kLowest,
       milliseconds(500)},
      {"no overflow near the largest duration",
       {seconds(1), 255, nanoseconds::max(), nanoseconds::max(), 0},
       100,
       {},
       kLowest,
       nanoseconds(9'223'371'776'000'000'000)},  // the cap as a 32-bit float
      {"negative jitter ratio waits nothing",
       {seconds(1), 2, seconds(60), seconds(7200), -5},
       0,
       {},
       kHighest,
       nanoseconds(0)},
  };
  // delay_for takes the draw as an argument instead of calling thread_random, so each row's
  // expected value is exact.
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy.delay_for(c.retry_count, c.elapsed, c.random), c.expected) << c.name;
  }
}

// next_delay draws from thread_random; 200 draws at retry 0 with the defaults must stay within 1 s
// times [1, 1.5].
TEST(ExponentialBackoffTest, RandomStretchStaysInRange) {
  const ExponentialBackoff policy;
  for (int i = 0; i < 200; ++i) {
    auto d = policy.next_delay(server_error(), 0, {});
    ASSERT_TRUE(d.has_value());
    EXPECT_GE(*d, seconds(1));
    EXPECT_LE(*d, milliseconds(1500));
  }
}

// A default Config's management group matches ExponentialBackoff's own defaults, while the
// uncommitted group caps at 20 s and gives up after 120 s.
TEST(ExponentialBackoffTest, FromConfigurationGroups) {
  Config config;
  EXPECT_EQ(ExponentialBackoff::from_settings(config.mgmt_retry()).fmt_debug(),
            "ExponentialBackoff { initial_backoff: 1s, backoff_multiplier: 2, max_backoff: 60s, "
            "total_backoff: 7200s, jitter_ratio: 0.5 }");
  EXPECT_EQ(ExponentialBackoff::from_settings(config.uncommitted_retry()).fmt_debug(),
            "ExponentialBackoff { initial_backoff: 1s, backoff_multiplier: 2, max_backoff: 20s, "
            "total_backoff: 120s, jitter_ratio: 0.5 }");
}

// Durations print in the short form and the jitter ratio with one decimal; the open-channel text
// nests both inner texts in field order.
TEST(RetryPolicyTest, DebugTexts) {
  EXPECT_EQ(NoRetryPolicy().fmt_debug(), "NoRetryPolicy");
  const ExponentialBackoff odd{milliseconds(1500), 3, milliseconds(750), seconds(2), 1.0f};
  EXPECT_EQ(odd.fmt_debug(),
            "ExponentialBackoff { initial_backoff: 1.5s, backoff_multiplier: 3, max_backoff: "
            "750ms, total_backoff: 2s, jitter_ratio: 1.0 }");
  const OpenChannelRetryPolicy open{ExponentialBackoff{}, odd};
  EXPECT_EQ(open.fmt_debug(),
            "OpenChannelRetryPolicy { transient_policy: ExponentialBackoff { initial_backoff: 1s, "
            "backoff_multiplier: 2, max_backoff: 60s, total_backoff: 7200s, jitter_ratio: 0.5 }, "
            "uncommitted_409_policy: ExponentialBackoff { initial_backoff: 1.5s, "
            "backoff_multiplier: 3, max_backoff: 750ms, total_backoff: 2s, jitter_ratio: 1.0 } }");
}

// The largest unit that keeps the value at least 1 is chosen, with a decimal fraction: 1500 ms is
// "1.5s" and 750 ms stays in ms. Seconds are never turned into larger units, as 7200s shows.
TEST(RetryPolicyTest, ShortDurationForm) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {seconds(2), "2s"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(1'234'567'891), "1.234567891s"},
      {milliseconds(750), "750ms"},
      {nanoseconds(1'500'000), "1.5ms"},
      {nanoseconds(2'500), "2.5\u00b5s"},
      {nanoseconds(7), "7ns"},
      {nanoseconds(0), "0ns"},
      {seconds(7200), "7200s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_duration_short(d), text);
}

// Auth errors are not final here, because classify_attempt in the send loop refreshes the token
// for them before asking for a delay. Only a 409 whose code matches exactly, ignoring case,
// escapes the default finality under the open-channel policy. A trailing space, a 400 status or
// another code keeps it final.
TEST(RetryPolicyTest, Classification) {
  const ExponentialBackoff transient{seconds(1), 2, seconds(60), seconds(7200), 0};
  const ExponentialBackoff uncommitted{seconds(5), 2, seconds(20), seconds(120), 0};
  const OpenChannelRetryPolicy open{transient, uncommitted};
  const IngestError auth{errors::NvApiAuthError{"a", 401, "", "", "u", {}}};
  const IngestError failed_over{errors::NvApiPipeFailedOverError{"a", 410, "", "", "u"}};
  const IngestError client{
      errors::HttpClientNonRetryableError{"ResponseBodyReadFailed", "a", "u", nullptr}};
  const IngestError send{errors::HttpRetryableClientError{"RequestSendFailed", "a", "u", nullptr}};

  struct Case {
    const char* name;
    IngestError error;
    bool default_final;
    bool open_final;
    nanoseconds open_first_delay;  // the open-channel policy's delay at retry_count 0
  };
  const Case cases[] = {
      {"server error", server_error(), false, false, seconds(1)},
      {"transport", send, false, false, seconds(1)},
      {"auth", auth, false, false, seconds(1)},
      {"user error", user_error(404, "NOT_FOUND"), true, true, seconds(1)},
      {"pipe failed over", failed_over, true, true, seconds(1)},
      {"client error", client, true, true, seconds(1)},
      {"uncommitted 409", user_error(409, "ERR_CHANNEL_HAS_UNCOMMITTED_DATA"), true, false,
       seconds(5)},
      {"uncommitted 409, lower case", user_error(409, "err_channel_has_uncommitted_data"), true,
       false, seconds(5)},
      {"uncommitted code, trailing space", user_error(409, "ERR_CHANNEL_HAS_UNCOMMITTED_DATA "),
       true, true, seconds(1)},
      {"uncommitted code on 400", user_error(400, "ERR_CHANNEL_HAS_UNCOMMITTED_DATA"), true, true,
       seconds(1)},
      {"other 409", user_error(409, "ERR_OTHER"), true, true, seconds(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExponentialBackoff().is_non_retryable(c.error), c.default_final) << c.name;
    EXPECT_EQ(NoRetryPolicy().is_non_retryable(c.error), c.default_final) << c.name;
    EXPECT_EQ(open.is_non_retryable(c.error), c.open_final) << c.name;
    // next_delay still answers for final errors, from the transient policy (1 s); the send loop
    // asks is_non_retryable first, so that delay is never used for them.
    EXPECT_EQ(open.next_delay(c.error, 0, {}), c.open_first_delay) << c.name;
    EXPECT_EQ(NoRetryPolicy().next_delay(c.error, 0, {}), std::nullopt) << c.name;
  }
  // Both inner policies see the call's one retry count and elapsed time.
  EXPECT_EQ(open.next_delay(user_error(409, "ERR_CHANNEL_HAS_UNCOMMITTED_DATA"), 3, {}),
            seconds(20));
  // Elapsed equals the uncommitted policy's 120 s budget, so the 409 gives up even though the
  // transient 7200 s budget would allow more.
  EXPECT_EQ(open.next_delay(user_error(409, "ERR_CHANNEL_HAS_UNCOMMITTED_DATA"), 0, seconds(120)),
            std::nullopt);
}

// Zero back-off lets 1000 failures land on one manual-clock instant, exercising the rate limit
// without sleeping.
TEST(WarningRetryPolicyTest, WarnsOfRetriedFailuresAtMostOncePerInterval) {
  LogCapture log(LogLevel::Warn);
  auto clock = std::make_shared<ManualClock>();
  // No back-off at all: the failures come as fast as the service refuses.
  const ExponentialBackoff inner{nanoseconds(0), 2, nanoseconds(0), seconds(3600), 0};
  const WarningRetryPolicy policy(std::make_shared<const ExponentialBackoff>(inner),
                                  "IngestClient.new: account host lookup for D.S.P.c", clock,
                                  seconds(10));
  // Every answer must equal the inner policy's for the same input; logging never changes the
  // delay.
  for (std::uint16_t attempt = 0; attempt < 1000; ++attempt) {
    ASSERT_EQ(policy.next_delay(server_error(), attempt, {}),
              inner.next_delay(server_error(), attempt, {}));
  }
  // The first failure always warns; attempts 2 through 1000 fall inside the 10 s interval and are
  // only counted.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(" | WARN | "), std::string::npos) << log.lines()[0];
  const std::string first = "IngestClient.new: account host lookup for D.S.P.c: attempt 1 failed: " +
                            server_error().fmt_display() + ". Retrying after 0ns.";
  EXPECT_NE(log.lines()[0].find(first), std::string::npos)
      << log.lines()[0];
  // Advancing by exactly `every` is enough for the next line, so the interval boundary is
  // inclusive. That line shows attempt 1001 (retry_count 1000 plus one) and the 999 failures left
  // out since the first warning.
  clock->advance(seconds(10));
  EXPECT_TRUE(policy.next_delay(server_error(), 1000, {}).has_value());
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_NE(log.lines()[1].find("attempt 1001 failed (999 more failed since the last warning): "),
            std::string::npos)
      << log.lines()[1];
  // A failure the call ends with is not warned of here (the caller reports it), nor is one
  // that is not retried; the answers stay the inner policy's.
  clock->advance(seconds(10));
  // Elapsed equals the inner 3600 s budget, so the inner policy gives up and no warning is
  // written.
  EXPECT_FALSE(policy.next_delay(server_error(), 0, seconds(3600)).has_value());
  // is_non_retryable passes through the decorator to the inner ExponentialBackoff's default
  // classification.
  EXPECT_TRUE(policy.is_non_retryable(user_error(400, "ERR_X")));
  EXPECT_FALSE(policy.is_non_retryable(server_error()));
  EXPECT_EQ(log.lines().size(), 2u);
}

}  // namespace
}  // namespace nv
