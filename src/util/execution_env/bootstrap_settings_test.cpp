/*
 * Tests bootstrap_settings_from_env against a getter backed by a map. It covers the defaults,
 * texts passed on unchanged, the exact-word switches, the forms the refresh-period parser accepts
 * and rejects, and the order in which the variables are read. One test also reads the real process
 * environment through process_env_text.
 */
#include "util/execution_env/bootstrap_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nv {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The returned getter captures env by reference, so the map must outlive every call; each test
// keeps it in scope while it calls.
EnvGetter table(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(BootstrapSettings, DefaultsWhenNothingIsSet) {
  const Env env;
  const auto s = bootstrap_settings_from_env("python", "3.11.4", table(env));
  EXPECT_EQ(s.log_level, "info");
  EXPECT_TRUE(s.enable_logger);
  EXPECT_EQ(s.metrics_ip, "127.0.0.1");
  EXPECT_EQ(s.metrics_port, "50000");
  EXPECT_FALSE(s.enable_metrics);
  EXPECT_EQ(s.process_info_refresh_duration_ms, 50);
  EXPECT_EQ(s.language, "python");
  EXPECT_EQ(s.language_version, "3.11.4");
  EXPECT_EQ(s.shaded, std::nullopt);
  EXPECT_TRUE(s.check_kubectl_memory);
}

TEST(BootstrapSettings, TextsAreHandedOnUnchanged) {
  // Empty, padded and non-numeric texts pass through exactly as given, since nothing here trims or
  // validates them.
  const Env env{{"BR_LOG_LEVEL", ""}, {"BR_METRICS_IP", " 0.0.0.0 "}, {"BR_METRICS_PORT", "http"}};
  const auto s = bootstrap_settings_from_env("python", "3", table(env));
  EXPECT_EQ(s.log_level, "");
  EXPECT_EQ(s.metrics_ip, " 0.0.0.0 ");
  EXPECT_EQ(s.metrics_port, "http");
}

TEST(BootstrapSettings, SwitchesTakeOnlyTheExactLowerCaseWord) {
  struct Case {
    std::string value;
    bool metrics_on;
    bool kubectl_on;
  };
  // Each value goes to both switches at once, which shows their opposite defaults: only "true"
  // sets metrics and only "false" clears the kubectl check.
  const Case kCases[] = {
      {"true", true, true},   {"TRUE", false, true},   {"1", false, true},
      {"true ", false, true}, {"false", false, false}, {"False", false, true},
      {"0", false, true},     {"no", false, true},     {"", false, true},
  };
  for (const auto& c : kCases) {
    const Env env{{"BR_ENABLE_METRICS", c.value}, {"BR_CHECK_KUBECTL_MEMORY", c.value}};
    const auto s = bootstrap_settings_from_env("python", "3", table(env));
    EXPECT_EQ(s.enable_metrics, c.metrics_on) << '"' << c.value << '"';
    EXPECT_EQ(s.check_kubectl_memory, c.kubectl_on) << '"' << c.value << '"';
  }
}

TEST(BootstrapSettings, RefreshPeriodIsAWholeSignedDecimalOrFifty) {
  struct Case {
    std::string value;
    std::int64_t expected;
  };
  // INT64_MAX and INT64_MIN parse, while one step beyond either falls back to 50. A single sign
  // and leading zeros are accepted; whitespace, suffixes and repeated signs are not.
  const Case kCases[] = {
      {"100", 100},
      {"+100", 100},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 50},
      {"-9223372036854775809", 50},
      {"100ms", 50},
      {"1e3", 50},
      {"+", 50},
      {"-", 50},
      {"", 50},
      {" 100", 50},
      {"100 ", 50},
      {"+-5", 50},
      {"--5", 50},
      {"١٠", 50},  // non-ASCII digits
  };
  for (const auto& c : kCases) {
    const Env env{{"BR_PROCESS_INFO_REFRESH_DURATION_MS", c.value}};
    EXPECT_EQ(
        bootstrap_settings_from_env("python", "3", table(env)).process_info_refresh_duration_ms,
        c.expected)
        << '"' << c.value << '"';
  }
}

TEST(BootstrapSettings, ReadsTheSixVariablesInOrder) {
  std::vector<std::string> seen;
  // Records each requested name and returns none, so every default path runs and all six reads are
  // seen.
  EnvGetter recorder = [&](std::string_view name) -> std::optional<std::string> {
    seen.emplace_back(name);
    return std::nullopt;
  };
  bootstrap_settings_from_env("python", "3", recorder);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "BR_LOG_LEVEL", "BR_METRICS_IP", "BR_METRICS_PORT", "BR_ENABLE_METRICS",
                      "BR_PROCESS_INFO_REFRESH_DURATION_MS", "BR_CHECK_KUBECTL_MEMORY"}));
}

TEST(ProcessEnv, ReadsTheRealEnvironment) {
  // Assumes that this name is unset and that PATH is set where the tests run.
  EXPECT_EQ(process_env_text("NV_SURELY_UNSET_VARIABLE_7f3a"), std::nullopt);
  EXPECT_TRUE(process_env_text("PATH").has_value());
}

}  // namespace
}  // namespace nv
