#include "prod/metrics/metric_factory.h"

#include <string>

#include "prod/metrics/recorder.h"
#include "prod/metrics/summary_histogram.h"

namespace nv {

namespace {
MetricKey key_of(std::string_view name, const MetricLabels& labels) {
  return MetricKey(name, labels.to_label_list());
}
MetricKey key_of(std::string_view name, const LabelList& labels) { return MetricKey(name, labels); }
}  // namespace

Counter create_counter(std::string_view name, const MetricLabels& labels) {
  Recorder* recorder = current_recorder();
  if (recorder == nullptr) return Counter();
  return recorder->register_counter(key_of(name, labels));
}

Gauge create_gauge(std::string_view name, const MetricLabels& labels) {
  Recorder* recorder = current_recorder();
  if (recorder == nullptr) return Gauge();
  return recorder->register_gauge(key_of(name, labels));
}

Histogram create_histogram(std::string_view name, const MetricLabels& labels) {
  Recorder* recorder = current_recorder();
  if (recorder == nullptr) return Histogram();
  return recorder->register_histogram(key_of(name, labels));
}

Counter create_counter(std::string_view name, const LabelList& labels) {
  Recorder* recorder = current_recorder();
  if (recorder == nullptr) return Counter();
  return recorder->register_counter(key_of(name, labels));
}

Gauge create_gauge(std::string_view name, const LabelList& labels) {
  Recorder* recorder = current_recorder();
  if (recorder == nullptr) return Gauge();
  return recorder->register_gauge(key_of(name, labels));
}

Histogram create_histogram(std::string_view name, const LabelList& labels) {
  Recorder* recorder = current_recorder();
  if (recorder == nullptr) return Histogram();
  return recorder->register_histogram(key_of(name, labels));
}

}  // namespace nv
