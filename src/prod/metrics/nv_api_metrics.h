// The five metrics of one REST operation of the service, updated by the request engine on every
// attempt of a call. Built once by the owner of the operation and copied into each call; copies
// share the metrics. A default-made set holds five empty handles and records nothing (the account
// host lookup and the telemetry upload use such a set).
#pragma once

#include <string_view>

#include "prod/metrics/metric_handles.h"
#include "prod/metrics/metric_labels.h"

namespace nv {

struct NvApiMetrics {
  Counter nv_api_total_count;
  Counter nv_api_retryable_error_count;
  Counter nv_api_non_retryable_error_count;
  Counter nv_api_auth_error_count;
  Histogram nv_api_success_latency_ms;

  // Registers the five metrics under a copy of `labels` whose api_name is `api_name` (replacing
  // any it had); channel_name and telemetry stay as given.
  static NvApiMetrics create(std::string_view api_name, const MetricLabels& labels);

  // Five empty handles.
  static NvApiMetrics empty() { return {}; }
};

}  // namespace nv
