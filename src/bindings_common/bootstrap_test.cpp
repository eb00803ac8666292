// Bootstrap is once per process: each case runs in a child process of its own.
#include "bindings_common/bootstrap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "util/execution_env/execution_env.h"

namespace nv {
namespace {

BootstrapSettings settings() {
  BootstrapSettings s;
  s.log_level = "info";
  s.metrics_ip = "127.0.0.1";
  s.metrics_port = "0";
  s.process_info_refresh_duration_ms = 50;
  s.language = "c";
  s.language_version = "17";
  s.check_kubectl_memory = false;
  return s;
}

// Exits 0 when `check` holds, else prints what it saw and exits 1.
template <typename F>
[[noreturn]] void child(F check) {
  std::exit(check() ? 0 : 1);
}

TEST(Bootstrap, FirstSucceedsSecondFailsAtTheRuntimeStep) {
  EXPECT_EXIT(child([] {
                auto first = bootstrap_internal(settings());
                if (first) std::fprintf(stderr, "first: %s\n", first->c_str());
                auto second = bootstrap_internal(settings());
                const std::string want =
                    "Failed to initialize runtime: Unexpected failure: Cannot double-initialize "
                    "runtime";
                if (second) std::fprintf(stderr, "second: %s\n", second->c_str());
                const auto* env = ExecutionEnvironmentInfo::get();
                return !first && second && second->rfind(want, 0) == 0 && env &&
                       env->language == "c" && !env->shaded && env->sdk_id.size() == 36;
              }),
              testing::ExitedWithCode(0), "");
}

TEST(Bootstrap, NegativeRefreshPeriodFailsAtTheSamplerAfterTheLogger) {
  EXPECT_EXIT(child([] {
                auto s = settings();
                s.process_info_refresh_duration_ms = -5;
                auto r = bootstrap_internal(s);
                if (r) std::fprintf(stderr, "%s\n", r->c_str());
                return r && r->rfind("Failed to initialize backpressure_handler: ", 0) == 0;
              }),
              testing::ExitedWithCode(0), "Logger initialized with level: INFO");
}

TEST(Bootstrap, BadMetricsAddressFailsAtTheMetricsStep) {
  EXPECT_EXIT(child([] {
                auto s = settings();
                s.enable_metrics = true;
                s.metrics_ip = "localhost";
                auto r = bootstrap_internal(s);
                if (r) std::fprintf(stderr, "%s\n", r->c_str());
                return r && r->rfind("Failed to initialize metrics: ", 0) == 0;
              }),
              testing::ExitedWithCode(0), "");
}

TEST(Bootstrap, AbsentLanguageAndVersionAreUnknown) {
  EXPECT_EXIT(child([] {
                auto s = settings();
                s.language.reset();
                s.language_version.reset();
                auto r = bootstrap_internal(s);
                const auto* env = ExecutionEnvironmentInfo::get();
                return !r && env && env->language == "unknown" &&
                       env->language_version == "unknown";
              }),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nv
