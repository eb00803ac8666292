/*
 * Tests the platform text, how the user agent is built, and the write-once cell. Most tests use
 * private ExecutionEnvironmentCell instances, so only one test touches the process-wide record.
 * Expected user agents are rebuilt from platform_text, which keeps them independent of the build
 * target apart from the exact Linux x86_64 check.
 */
#include "util/execution_env/execution_env.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "util/execution_env/env.h"
#include "testing/matchers.h"

namespace nv {
namespace {

using ::testing::Field;
using testing::IsIngestError;

// Captured once and used to build the expected strings in the tests below.
const std::string kPlatform(platform_text());

TEST(PlatformText, ThreeLowerCaseWordsOfTheBuildTarget) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(platform_text(), "linux unix x86_64");
#endif
  // Holds on any target: three words means exactly two blanks.
  EXPECT_EQ(std::count(kPlatform.begin(), kPlatform.end(), ' '), 2);
}

TEST(UserAgent, FallbackBeforeInit) {
  ExecutionEnvironmentCell cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(cell.user_agent(""), "BrellinStreamingSDK/unknown");
  EXPECT_EQ(cell.user_agent("etl"), "BrellinStreamingSDK/unknown (app=etl)");
}

TEST(UserAgent, BuiltFromLowerCasedLanguageAndVerbatimVersion) {
  struct Case {
    std::string language, version, suffix;
  };
  const Case kCases[] = {
      {"java", "17.0.2", "java/17.0.2"},
      {"Python", "3.11.4", "python/3.11.4"},
      {"", "", "/"},
      {"PYTHON", "3.12.0RC1", "python/3.12.0RC1"},
      {"ÄSCII-ΣΑΣ", "v", "äscii-σας/v"},  // final sigma at the end of a word
      {"İ", "1", "i\u0307/1"},
  };
  for (const auto& c : kCases) {
    auto rec = ExecutionEnvironmentInfo::build(c.language, c.version, false, "id");
    EXPECT_EQ(rec.user_agent, "BrellinStreamingSDK/v1.5.0 (" + kPlatform + ") " + c.suffix)
        << c.language;
    EXPECT_EQ(rec.language, c.language);  // stored as given
    EXPECT_EQ(rec.language_version, c.version);
    EXPECT_EQ(rec.platform, kPlatform);
  }
}

TEST(UserAgent, AfterInitCarriesRecordAndApplication) {
  ExecutionEnvironmentCell cell;
  ASSERT_TRUE(cell.init("Python", "3.11.4", true, "sdk-1"));
  const std::string base = "BrellinStreamingSDK/v1.5.0 (" + kPlatform + ") python/3.11.4";
  EXPECT_EQ(cell.user_agent(""), base);
  EXPECT_EQ(cell.user_agent("etl"), base + " (app=etl)");
  // The application is inserted unchanged.
  EXPECT_EQ(cell.user_agent("a) (b"), base + " (app=a) (b)");
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(cell.get()->language, "Python");
  EXPECT_TRUE(cell.get()->shaded);
  EXPECT_EQ(cell.get()->sdk_id, "sdk-1");
}

TEST(ExecutionEnvironmentCell, SecondInitFailsAndKeepsFirstRecord) {
  ExecutionEnvironmentCell cell;
  ASSERT_TRUE(cell.init("java", "17", false, "first"));
  const auto* first = cell.get();
  auto again = cell.init("python", "3", true, "second");
  ASSERT_FALSE(again);
  EXPECT_THAT(again,
              IsIngestError<errors::Fatal>(Field(
                  &errors::Fatal::message,
                  "ExecutionEnvironmentInfo can only be initialized once per process")));
  // The fatal error wraps no underlying cause.
  EXPECT_EQ(again.error().source(), nullptr);
  // The same pointer, not just equal content: the first record stays in place.
  EXPECT_EQ(cell.get(), first);
  EXPECT_EQ(cell.get()->sdk_id, "first");
  EXPECT_EQ(cell.user_agent(""), "BrellinStreamingSDK/v1.5.0 (" + kPlatform + ") java/17");
}

TEST(ExecutionEnvironmentCell, ConcurrentInitsLeaveExactlyOneWinner) {
  ExecutionEnvironmentCell cell;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // Eight threads race on init; the compare-exchange lets exactly one succeed, and the rest get
  // Fatal.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (cell.init("java", "17", false, std::to_string(i))) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
}

TEST(ExecutionEnvironmentInfo, ProcessRecordIsWriteOnce) {
  // The only test in this program that touches the process-wide record.
  const bool was_unset = ExecutionEnvironmentInfo::get() == nullptr;
  // Other code in this binary may already have set the process record, so the fallback is checked
  // only when it is unset.
  if (was_unset) {
    EXPECT_EQ(user_agent("etl"), "BrellinStreamingSDK/unknown (app=etl)");
  }
  auto first = ExecutionEnvironmentInfo::init("java", "21", false, "a");
  // The first init succeeds only if nothing set the record earlier; the second always fails.
  EXPECT_EQ(first.has_value(), was_unset);
  EXPECT_FALSE(ExecutionEnvironmentInfo::init("java", "22", false, "b"));
  // With no application, the free user_agent returns the stored record's user agent unchanged.
  EXPECT_EQ(user_agent(""), ExecutionEnvironmentInfo::get()->user_agent);
}

}  // namespace
}  // namespace nv
