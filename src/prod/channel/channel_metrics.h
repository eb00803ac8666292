// How a channel's components make their metric handles: one factory per channel. By default the
// handles are registered with the process-wide recorder under the channel's labels (client,
// database, schema, pipe, channel; MetricScope::kTelemetry marks handles also reported in
// telemetry); a function set here replaces that registration (tests record with their own
// cells). Copied into each component; the functions may be called from any thread.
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

// Where a channel's metric is read: only by the local recorders (the Prometheus exporter), or
// also in the client's telemetry reports to the service.
enum class MetricScope : bool { kLocal, kTelemetry };

struct MetricFactory {
  std::function<Counter(std::string_view name, MetricScope scope)> counter;
  std::function<Histogram(std::string_view name, MetricScope scope)> histogram;
  std::function<Gauge(std::string_view name, MetricScope scope)> gauge;
  // The five request handles of one REST API of the channel ("insert_rows", "drop_channel", ...).
  std::function<NvApiMetrics(std::string_view api_name, MetricScope scope)> api;
  // Sets the channel's labels, for the default registration (Channel::create does, unless a
  // function stands for them), and the label lists that the keys of its metrics share: one per
  // scope for some thirty metrics, instead of a copy of eight texts each. Without labels (and
  // without a function) a handle is empty.
  void set_labels(MetricLabels channel_labels) {
    local_list_ = channel_labels.to_label_list();
    telemetry_list_ = channel_labels.with_telemetry().to_label_list();
    labels_ = std::move(channel_labels);
  }
  bool has_labels() const { return labels_.has_value(); }

  Counter make_counter(std::string_view name, MetricScope scope) const {
    if (counter) return counter(name, scope);
    return labels_ ? create_counter(name, list_for(scope)) : Counter();
  }
  Histogram make_histogram(std::string_view name, MetricScope scope) const {
    if (histogram) return histogram(name, scope);
    return labels_ ? create_histogram(name, list_for(scope)) : Histogram();
  }
  Gauge make_gauge(std::string_view name, MetricScope scope) const {
    if (gauge) return gauge(name, scope);
    return labels_ ? create_gauge(name, list_for(scope)) : Gauge();
  }
  NvApiMetrics make_api(std::string_view api_name, MetricScope scope) const {
    if (api) return api(api_name, scope);
    if (!labels_) return NvApiMetrics::empty();
    return NvApiMetrics::create(api_name,
                                scope == MetricScope::kTelemetry ? labels_->with_telemetry()
                                                                 : *labels_);
  }

 private:
  const LabelList& list_for(MetricScope scope) const {
    return scope == MetricScope::kTelemetry ? telemetry_list_ : local_list_;
  }

  std::optional<MetricLabels> labels_;
  LabelList local_list_;
  LabelList telemetry_list_;
};

}  // namespace nv
