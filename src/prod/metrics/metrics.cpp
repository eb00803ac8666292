/*
 * Installs the process-wide recorders once and keeps the telemetry recorder for later reads.
 * install_recorders() parses the address, needs the worker runtime, and refuses when a telemetry
 * recorder or any global recorder is already set. It then starts the Prometheus exporter and
 * installs a fan-out of the Prometheus and telemetry recorders; install_telemetry_recorder()
 * installs the telemetry recorder alone. Both run under g_install_mutex. The telemetry slot is
 * filled only after the global recorder is set.
 */
#include "prod/metrics/metrics.h"

#include <atomic>
#include <mutex>
#include <string>

#include "prod/metrics/prometheus_exporter.h"
#include "prod/metrics/recorder.h"
#include "prod/metrics/telemetry_recorder.h"
#include "util/log/log.h"
#include "util/runtime/runtime.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"

namespace nv {

namespace {

constexpr std::string_view kLogTarget = "core::prod::metrics";

// Both installations run under this lock, so the slots checked before binding are still empty
// when they are filled.
Mutex g_install_mutex;
// Points at a heap shared_ptr that is never freed; the atomic raw pointer lets
// global_telemetry_recorder() read it without the lock, its acquire load pairing with the release
// store.
std::atomic<std::shared_ptr<TelemetryRecorder>*> g_telemetry{nullptr};
// The installed exporter; never destroyed (it serves until the process ends).
PrometheusExporter* g_exporter NV_GUARDED_BY(g_install_mutex) = nullptr;

IngestError already_initialized() {
  return IngestError::fatal("Telemetry recorder already initialized!");
}

void set_global_telemetry_recorder(std::shared_ptr<TelemetryRecorder> recorder) {
  // Kept for the life of the process on purpose.
  g_telemetry.store(new std::shared_ptr<TelemetryRecorder>(std::move(recorder)),
                    std::memory_order_release);
}

}  // namespace

std::shared_ptr<TelemetryRecorder> global_telemetry_recorder() noexcept {
  auto* slot = g_telemetry.load(std::memory_order_acquire);
  return slot ? *slot : nullptr;
}

namespace {
Result<asio::ip::tcp::endpoint> recorder_endpoint(std::string_view address, std::string_view port) {
  // Joins the parts as "address:port", so an unbracketed IPv6 address such as ::1 yields
  // "::1:9000", which the parser refuses.
  auto endpoint = parse_socket_address(std::string(address) + ":" + std::string(port));
  if (!endpoint) {
    return std::unexpected(
        IngestError::fatal("Invalid address: " + endpoint.error(), make_cause(endpoint.error())));
  }
  return *endpoint;
}
}  // namespace

Result<void> check_recorder_address(std::string_view address, std::string_view port) {
  auto endpoint = recorder_endpoint(address, port);
  if (!endpoint) return std::unexpected(std::move(endpoint).error());
  return {};
}

Result<void> install_recorders(std::string_view address, std::string_view port) {
  MutexLock lock(g_install_mutex);
  // Parsing comes before the runtime check, so a bad address is reported even when no runtime
  // exists yet.
  auto endpoint = recorder_endpoint(address, port);
  if (!endpoint) return std::unexpected(std::move(endpoint).error());
  NV_LOG_INFO(kLogTarget, "Starting Prometheus exporter on {}", socket_address_text(*endpoint));
  auto rt = runtime();
  if (!rt) return std::unexpected(std::move(rt).error());
  // Refuse a second installation before binding: a refused call must leave the port free.
  if (global_telemetry_recorder()) return std::unexpected(already_initialized());
  if (has_global_recorder()) {
    return std::unexpected(IngestError::fatal(
        "Failed to install Prometheus recorder: attempted to set a recorder after the metrics "
        "system was already initialized"));
  }
  auto prometheus = std::make_shared<PrometheusRecorder>(system_clock());
  // Binding happens here, after both refusal checks have passed.
  auto exporter = PrometheusExporter::start(*rt, *endpoint, prometheus);
  if (!exporter) {
    return std::unexpected(IngestError::fatal(
        "Failed to build prometheus server: " + exporter.error().message(),
        make_cause(exporter.error())));
  }
  auto telemetry = std::make_shared<TelemetryRecorder>();
  auto fanout = std::make_shared<FanoutRecorder>(
      std::vector<std::shared_ptr<Recorder>>{prometheus, telemetry});
  // set_global_recorder may still refuse; the exporter started above is then shut down so its port
  // is freed.
  if (auto installed = set_global_recorder(fanout); !installed) {
    (*exporter)->shutdown();
    return std::unexpected(IngestError::fatal("Failed to install Prometheus recorder: " +
                                              installed.error().message()));
  }
  // Filled only once the global recorder is set, so any later call sees it and gets
  // already_initialized().
  set_global_telemetry_recorder(std::move(telemetry));
  // The exporter serves until the process ends.
  g_exporter = exporter->release();
  NV_LOG_INFO(kLogTarget, "Prometheus recorder and telemetry exporter initialized");
  return {};
}

Result<void> install_telemetry_recorder() {
  MutexLock lock(g_install_mutex);
  // Built before the check, so a refused call only discards an unused recorder; no
  // has_global_recorder() check is made here, and set_global_recorder's own refusal covers that
  // case.
  auto telemetry = std::make_shared<TelemetryRecorder>();
  if (global_telemetry_recorder()) return std::unexpected(already_initialized());
  if (auto installed = set_global_recorder(telemetry); !installed) {
    return std::unexpected(IngestError::fatal("Failed to install telemetry recorder: " +
                                              installed.error().message()));
  }
  set_global_telemetry_recorder(std::move(telemetry));
  NV_LOG_INFO(kLogTarget, "Telemetry exporter initialized without Prometheus recorder");
  return {};
}

}  // namespace nv
