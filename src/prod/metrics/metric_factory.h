// Registers metrics with the recorder in effect (current_recorder(), recorder.h) and returns
// their handles; an empty handle when no recorder is installed or the recorder does not keep
// the metric. Owners call it once when they are built and keep the handles. Any thread; never
// fails; holds no state.
#pragma once

#include <string_view>

#include "prod/metrics/metric_handles.h"
#include "prod/metrics/metric_labels.h"

namespace nv {

Counter create_counter(std::string_view name, const MetricLabels& labels);
Gauge create_gauge(std::string_view name, const MetricLabels& labels);
Histogram create_histogram(std::string_view name, const MetricLabels& labels);

// The same with a label list made once (MetricLabels::to_label_list()) for an owner's many
// metrics: their keys share it instead of holding a copy each.
Counter create_counter(std::string_view name, const LabelList& labels);
Gauge create_gauge(std::string_view name, const LabelList& labels);
Histogram create_histogram(std::string_view name, const LabelList& labels);

}  // namespace nv
