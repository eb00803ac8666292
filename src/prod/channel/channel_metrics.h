// How a channel's components make their metric handles: one factory per channel. By default the
// handles are registered with the process-wide recorder under the channel's labels (client,
// database, schema, pipe, channel; `telemetry` marks handles also reported in telemetry); a
// function set here replaces that registration (tests record with their own cells). Copied into
// each component; the functions may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "prod/metrics/metric_factory.h"
#include "prod/metrics/metric_handles.h"
#include "prod/metrics/metric_labels.h"
#include "prod/metrics/nv_api_metrics.h"

namespace nv {

using ChannelGauge = Gauge;

struct MetricFactory {
  std::function<Counter(std::string_view name, bool telemetry)> counter;
  std::function<Histogram(std::string_view name, bool telemetry)> histogram;
  std::function<Gauge(std::string_view name, bool telemetry)> gauge;
  // The five request handles of one REST API of the channel ("insert_rows", "drop_channel", ...).
  std::function<NvApiMetrics(std::string_view api_name, bool telemetry)> api;
  // The channel's labels, for the default registration (set by Channel::create). Without them
  // (and without a function) a handle is empty.
  std::optional<MetricLabels> labels;

  Counter make_counter(std::string_view name, bool telemetry) const {
    if (counter) return counter(name, telemetry);
    return labels ? create_counter(name, labels_for(telemetry)) : Counter();
  }
  Histogram make_histogram(std::string_view name, bool telemetry) const {
    if (histogram) return histogram(name, telemetry);
    return labels ? create_histogram(name, labels_for(telemetry)) : Histogram();
  }
  Gauge make_gauge(std::string_view name, bool telemetry) const {
    if (gauge) return gauge(name, telemetry);
    return labels ? create_gauge(name, labels_for(telemetry)) : Gauge();
  }
  NvApiMetrics make_api(std::string_view api_name, bool telemetry) const {
    if (api) return api(api_name, telemetry);
    return labels ? NvApiMetrics::create(api_name, labels_for(telemetry)) : NvApiMetrics::empty();
  }

 private:
  MetricLabels labels_for(bool telemetry) const {
    return telemetry ? labels->with_telemetry() : *labels;
  }
};

}  // namespace nv
