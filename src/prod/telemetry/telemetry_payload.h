// The telemetry report body and its writer: log entries of client or channel metrics, error
// events and SDK and process statistics, written as compact JSON with members in a fixed
// order and every float rounded to three decimals (halves away from zero, null when not
// finite). Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "prod/ingest_error.h"
#include "prod/metrics/summary_histogram.h"
#include "util/execution_env/execution_env.h"

namespace nv {

inline constexpr std::size_t kErrorMessageMaxBytes = 1000;

struct MetricValue {
  std::variant<std::uint64_t, double, HistogramSummary> value;  // counter, gauge, histogram
};

struct MetricsMessage {
  std::string type;  // "brv2_client_metrics" or "brv2_channel_metrics"
  std::string sdk_id;
  std::string client_id;
  std::string client_name;
  std::optional<std::string> channel_name;
  std::string sdk_language;
  std::string db_name;
  std::string schema_name;
  std::string pipe_name;
  bool is_table_mode = false;
  // Written in this order (the service reads members by name).
  std::vector<std::pair<std::string, MetricValue>> metrics;
};

struct ErrorMessage {
  std::string type;  // "brv2_error_event"
  std::string sdk_id;
  std::string client_id;
  std::optional<std::string> channel_name;
  std::string sdk_language;
  std::string error_type;
  std::string message;

  // A message longer than 1000 bytes becomes its first 1000 characters and "...[truncated]".
  static ErrorMessage create(std::string type, std::string sdk_id, std::string client_id,
                             std::optional<std::string> channel_name, std::string sdk_language,
                             std::string error_type, std::string message);
};

struct SDKMessage {
  std::string type = "brv2_sdk_metrics";
  std::string sdk_id;
  std::string platform;
  std::string sdk_version = std::string(kSdkVersion);
  std::string sdk_language;
  std::string language_version;
  bool is_shaded = false;
  std::uint32_t pod_used_memory_mb = 0;
  std::uint32_t pod_total_memory_mb = 0;
  std::uint32_t process_used_memory_mb = 0;
  std::uint32_t process_total_memory_mb = 0;
  std::uint32_t system_used_ram_memory_mb = 0;
  std::uint32_t system_total_ram_memory_mb = 0;
  float cpu_usage_percent = 0;
  std::uint64_t num_workers = 0;
  std::uint64_t num_tasks = 0;
  std::uint64_t queue_depth = 0;
  std::uint32_t jemalloc_allocated_mb = 0;
  std::uint32_t jemalloc_active_mb = 0;
  std::uint32_t jemalloc_metadata_mb = 0;
  std::uint32_t jemalloc_resident_mb = 0;
  std::uint32_t jemalloc_mapped_mb = 0;
  std::uint32_t jemalloc_retained_mb = 0;
};

using TelemetryMessage = std::variant<MetricsMessage, ErrorMessage, SDKMessage>;

// The metrics map of a MetricsMessage; InvalidRequest "UnsupportedOperation" on other kinds.
Result<std::vector<std::pair<std::string, MetricValue>>*> get_metrics(TelemetryMessage& message);
// Sets `name` to `value` in a MetricsMessage (replacing an entry of that name).
Result<void> add_metric(TelemetryMessage& message, std::string name, MetricValue value);

struct TelemetryLogEntry {
  std::string timestamp;  // milliseconds since the UNIX epoch, decimal
  TelemetryMessage message;
};

struct TelemetryRequest {
  std::vector<TelemetryLogEntry> logs;
};

// round(x * 1000) / 1000 with halves away from zero, the sign of a negative zero kept; a value
// that is not finite, or whose product overflows, stays not finite (written as null).
double round3(double x);
float round3(float x);

// The JSON text of the body; Fatal when a text in it is not valid UTF-8 (JSON cannot carry it
// unaltered).
Result<std::string> write_telemetry_request(const TelemetryRequest& request);

}  // namespace nv
