// Installation of the process-wide recorders: once per process, so the whole story is one test.
#include <gtest/gtest.h>

#include "prod/metrics/metric_factory.h"
#include "prod/metrics/metrics.h"
#include "prod/metrics/metrics_test_util.h"
#include "prod/metrics/recorder.h"
#include "prod/metrics/telemetry_recorder.h"
#include "util/log/log_capture.h"
#include "util/runtime/runtime.h"

namespace nv {
namespace {

using metrics_test::free_port;
using metrics_test::http_get;
using metrics_test::port_is_free;

// The steps depend on each other and on process-wide state: refused addresses first, then the
// runtime, one successful install, then the refusals of every later attempt.
TEST(InstallRecorders, OncePerProcessAndARefusalLeavesThePortFree) {
  const MetricLabels labels = MetricLabels::for_client(ClientIdentifier("db", "s", "p", "c"));
  ASSERT_FALSE(has_global_recorder());
  // Before installation every handle is a no-op.
  EXPECT_TRUE(create_counter("early_count", labels.with_telemetry()).is_empty());
  EXPECT_TRUE(create_histogram("early_ms", labels).is_empty());

  struct Refused {
    std::string address, port;
  };
  // Each is refused by parsing: an unbracketed IPv6 address, a host name, a port above 65535, a
  // service name, and an unclosed bracket. The runtime does not exist yet, so these also show that
  // the address is checked before the runtime.
  const Refused refused[] = {{"::1", "9000"}, {"localhost", "9000"}, {"127.0.0.1", "65536"},
                             {"127.0.0.1", "http"}, {"[::1", "9000"}};
  for (const auto& r : refused) {
    auto result = install_recorders(r.address, r.port);
    ASSERT_FALSE(result) << r.address;
    EXPECT_TRUE(result.error().message().starts_with(
        "Unexpected failure: Invalid address: invalid socket address syntax"))
        << result.error().message();
  }
  EXPECT_FALSE(has_global_recorder());
  EXPECT_EQ(global_telemetry_recorder(), nullptr);

  // install_recorders() asks runtime() for the runtime and returns its error when it is missing.
  ASSERT_TRUE(init_runtime(2));
  const int port = free_port();
  {
    LogCapture log;
    ASSERT_TRUE(install_recorders("127.0.0.1", std::to_string(port)));
    EXPECT_TRUE(log.contains("Starting Prometheus exporter on 127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(log.contains("Prometheus recorder and telemetry exporter initialized"));
  }
  ASSERT_NE(global_telemetry_recorder(), nullptr);

  create_counter("plain_count", labels).increment(4);
  // Only the telemetry-marked counter reaches the telemetry recorder, while Prometheus shows both,
  // which shows that the fan-out was installed.
  create_counter("marked_count", labels.with_telemetry()).increment(6);
  const std::string body = http_get(port, "/metrics").body;
  EXPECT_NE(body.find("plain_count{"), std::string::npos) << body;
  EXPECT_NE(body.find("marked_count{"), std::string::npos) << body;
  auto telemetry = global_telemetry_recorder()->counters();
  ASSERT_EQ(telemetry.size(), 1u);
  EXPECT_EQ(telemetry[0].first.name(), "marked_count");
  EXPECT_EQ(telemetry[0].second->value(), 6u);

  // A second installation is refused before anything is bound: another port stays free, and
  // the same port gives the same refusal rather than a bind failure.
  const int other = free_port();
  // other is a free port and port is the bound one; both give the telemetry refusal, so the check
  // runs before any bind.
  for (int p : {other, port}) {
    auto again = install_recorders("127.0.0.1", std::to_string(p));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "Unexpected failure: Telemetry recorder already initialized!, source: None");
  }
  EXPECT_TRUE(port_is_free(other));
  // The telemetry-only path is refused by the same check.
  auto telemetry_only = install_telemetry_recorder();
  ASSERT_FALSE(telemetry_only);
  EXPECT_EQ(telemetry_only.error().message(),
            "Unexpected failure: Telemetry recorder already initialized!, source: None");
  // The first installation still serves.
  EXPECT_EQ(http_get(port, "/metrics").status_line, "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace nv
