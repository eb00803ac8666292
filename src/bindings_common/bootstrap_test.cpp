// Bootstrap is once per process: each case runs in a child process of its own.
#include "bindings_common/bootstrap.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/execution_env/execution_env.h"
#include "util/runtime/runtime.h"

namespace nv {
namespace {

// Settings that every bootstrap step accepts; the cases below spoil one field of a copy, and the
// language fields are the values checked against the recorded environment.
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
  // The exit code is the only result EXPECT_EXIT gets from the child; the stderr lines the lambdas
  // print are diagnostics, and the empty pattern matches any output.
  std::exit(check() ? 0 : 1);
}

TEST(Bootstrap, FirstSucceedsSecondFailsAtTheRuntimeStep) {
  EXPECT_EXIT(child([] {
                // An empty optional means success; otherwise it holds the failure message.
                auto first = bootstrap_internal(settings());
                if (first) std::fprintf(stderr, "first: %s\n", first->c_str());
                auto second = bootstrap_internal(settings());
                // Compared with rfind(want, 0) == 0, a prefix test, so the message may carry more
                // after it.
                const std::string want =
                    "Failed to initialize runtime: Unexpected failure: Cannot double-initialize "
                    "runtime";
                if (second) std::fprintf(stderr, "second: %s\n", second->c_str());
                // Read after both calls: the failed second call must leave the first call's record
                // intact, with language "c", not shaded, and an sdk_id 36 characters long.
                const auto* env = ExecutionEnvironmentInfo::get();
                return !first && second && second->rfind(want, 0) == 0 && env &&
                       env->language == "c" && !env->shaded && env->sdk_id.size() == 36;
              }),
              testing::ExitedWithCode(0), "");
}

// A setting that a step would refuse starts nothing, and the call with the setting corrected
// brings the process up; a third call then fails at the runtime step as any second one does.
struct RefusedSetting {
  // Used as the scoped trace that names a failing entry.
  const char* name;
  // Spoils a copy of the baseline settings in place.
  void (*spoil)(BootstrapSettings&);
  // Expected prefix of the refusal message.
  const char* failure;
};

// The negative period is refused by the backpressure handler step. Both metrics entries set
// enable_metrics together with the spoiled field: a host name in place of an address, and a port
// that is not a number.
const RefusedSetting kRefusedSettings[] = {
    {"negative refresh period",
     [](BootstrapSettings& s) { s.process_info_refresh_duration_ms = -5; },
     "Failed to initialize backpressure_handler: "},
    {"metrics host name",
     [](BootstrapSettings& s) {
       s.enable_metrics = true;
       s.metrics_ip = "localhost";
     },
     "Failed to initialize metrics: "},
    {"metrics port not a number",
     [](BootstrapSettings& s) {
       s.enable_metrics = true;
       s.metrics_port = "http";
     },
     "Failed to initialize metrics: "},
};

TEST(Bootstrap, RefusedSettingStartsNothingAndACorrectedCallSucceeds) {
  // Each entry runs in a child of its own, so every call sequence starts in a process that has not
  // been bootstrapped.
  for (const auto& c : kRefusedSettings) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(child([&] {
                  auto bad = settings();
                  c.spoil(bad);
                  auto refused = bootstrap_internal(bad);
                  if (refused) std::fprintf(stderr, "refused: %s\n", refused->c_str());
                  // Read before the corrected call: after the refusal, runtime() must still be
                  // empty.
                  const bool nothing_started = !runtime().has_value();
                  auto corrected = bootstrap_internal(settings());
                  if (corrected) std::fprintf(stderr, "corrected: %s\n", corrected->c_str());
                  // Checked with find rather than as a prefix, since only the runtime step's
                  // reason is fixed.
                  auto third = bootstrap_internal(settings());
                  return refused && refused->rfind(c.failure, 0) == 0 && nothing_started &&
                         !corrected && runtime().has_value() && third &&
                         third->find("Cannot double-initialize runtime") != std::string::npos;
                }),
                testing::ExitedWithCode(0), "");
  }
}

// The exporter's port is taken: the call fails after the runtime started, and the next call
// takes that runtime over instead of failing at the runtime step for good.
TEST(Bootstrap, CallAfterAFailureBeyondTheRuntimeStepGoesOn) {
  EXPECT_EXIT(child([] {
                // The listening socket holds a loopback port. Binding to port 0 lets the kernel
                // pick a free one, and getsockname reads it back into addr. If any step fails, the
                // child exits 1.
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t len = sizeof addr;
                if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
                    ::listen(fd, 1) != 0 ||
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
                  return false;
                }
                auto taken = settings();
                taken.enable_metrics = true;
                // ntohs turns the port from network order into host order, so a port of 45678
                // becomes the text "45678".
                taken.metrics_port = std::to_string(ntohs(addr.sin_port));
                auto failed = bootstrap_internal(taken);
                if (failed) std::fprintf(stderr, "taken port: %s\n", failed->c_str());
                // Read before the socket is closed: the metrics failure came after the runtime was
                // up.
                const bool runtime_started = runtime().has_value();
                ::close(fd);
                // Same settings, with the port now free; this call must succeed.
                auto again = bootstrap_internal(taken);
                if (again) std::fprintf(stderr, "again: %s\n", again->c_str());
                return failed && failed->rfind("Failed to initialize metrics: ", 0) == 0 &&
                       runtime_started && !again;
              }),
              testing::ExitedWithCode(0), "");
}

TEST(Bootstrap, AbsentLanguageAndVersionAreUnknown) {
  EXPECT_EXIT(child([] {
                auto s = settings();
                // reset() leaves both optionals empty, so bootstrap must fill in "unknown" for
                // each.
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
