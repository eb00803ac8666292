/*
 * Registers the five metrics of one operation, four counters and a histogram, each by its fixed
 * name under one shared label list whose api_name is replaced by the given name.
 */
#include "prod/metrics/nv_api_metrics.h"

#include <string>

#include "prod/metrics/metric_factory.h"

namespace nv {

NvApiMetrics NvApiMetrics::create(std::string_view api_name, const MetricLabels& labels) {
  // A copy, so the caller's labels keep their own api_name.
  MetricLabels l = labels;
  l.api_name = std::string(api_name);
  // One list for the five keys.
  const LabelList list = l.to_label_list();
  NvApiMetrics m;
  m.nv_api_total_count = create_counter("nv_api_total_count", list);
  m.nv_api_retryable_error_count = create_counter("nv_api_retryable_error_count", list);
  m.nv_api_non_retryable_error_count = create_counter("nv_api_non_retryable_error_count", list);
  m.nv_api_auth_error_count = create_counter("nv_api_auth_error_count", list);
  m.nv_api_success_latency_ms = create_histogram("nv_api_success_latency_ms", list);
  return m;
}

}  // namespace nv
