#include "prod/metrics/nv_api_metrics.h"

#include <string>

#include "prod/metrics/metric_factory.h"

namespace nv {

NvApiMetrics NvApiMetrics::create(std::string_view api_name, const MetricLabels& labels) {
  MetricLabels l = labels;
  l.api_name = std::string(api_name);
  NvApiMetrics m;
  m.nv_api_total_count = create_counter("nv_api_total_count", l);
  m.nv_api_retryable_error_count = create_counter("nv_api_retryable_error_count", l);
  m.nv_api_non_retryable_error_count = create_counter("nv_api_non_retryable_error_count", l);
  m.nv_api_auth_error_count = create_counter("nv_api_auth_error_count", l);
  m.nv_api_success_latency_ms = create_histogram("nv_api_success_latency_ms", l);
  return m;
}

}  // namespace nv
