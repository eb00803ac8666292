/*
 * Turns a metric name and labels into a handle registered with the recorder that
 * current_recorder() returns. The MetricLabels overloads build a fresh label list and pass it on
 * to the LabelList overloads, which do the work. With no recorder they return a default-made,
 * empty handle; otherwise they return what the recorder's register call gives for the key.
 */
#include "prod/metrics/metric_factory.h"

#include <string>

#include "prod/metrics/recorder.h"
#include "prod/metrics/summary_histogram.h"

namespace nv {

Counter create_counter(std::string_view name, const MetricLabels& labels) {
  // Each call builds its own label list; an owner with many metrics can build one list with
  // to_label_list() and share it through the LabelList overloads.
  return create_counter(name, labels.to_label_list());
}

Gauge create_gauge(std::string_view name, const MetricLabels& labels) {
  return create_gauge(name, labels.to_label_list());
}

Histogram create_histogram(std::string_view name, const MetricLabels& labels) {
  return create_histogram(name, labels.to_label_list());
}

Counter create_counter(std::string_view name, const LabelList& labels) {
  Recorder* recorder = current_recorder();
  if (recorder == nullptr) return Counter();
  return recorder->register_counter(MetricKey(name, labels));
}

Gauge create_gauge(std::string_view name, const LabelList& labels) {
  Recorder* recorder = current_recorder();
  if (recorder == nullptr) return Gauge();
  return recorder->register_gauge(MetricKey(name, labels));
}

Histogram create_histogram(std::string_view name, const LabelList& labels) {
  Recorder* recorder = current_recorder();
  if (recorder == nullptr) return Histogram();
  return recorder->register_histogram(MetricKey(name, labels));
}

}  // namespace nv
