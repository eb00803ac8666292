// How a channel's components make their metric handles: one factory per channel, whose handles
// carry the channel's labels (client, database, schema, pipe, channel; `telemetry` marks handles
// that are also reported in telemetry). Any empty function yields empty handles, which record
// nothing. Copied into each component; the functions may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "prod/metrics/metric_handles.h"
#include "prod/metrics/nv_api_metrics.h"

namespace nv {

// A value that is set, not added to (the channel's in-flight bytes).
class GaugeFn {
 public:
  virtual ~GaugeFn() = default;
  virtual void set(double value) = 0;
};

class ChannelGauge {
 public:
  ChannelGauge() = default;  // empty
  explicit ChannelGauge(std::shared_ptr<GaugeFn> fn) : fn_(std::move(fn)) {}
  void set(double value) const {
    if (fn_) fn_->set(value);
  }

 private:
  std::shared_ptr<GaugeFn> fn_;
};

struct MetricFactory {
  std::function<Counter(std::string_view name, bool telemetry)> counter;
  std::function<Histogram(std::string_view name, bool telemetry)> histogram;
  std::function<ChannelGauge(std::string_view name, bool telemetry)> gauge;
  // The five request handles of one REST API of the channel ("insert_rows", "drop_channel", ...).
  std::function<NvApiMetrics(std::string_view api_name, bool telemetry)> api;

  Counter make_counter(std::string_view name, bool telemetry) const {
    return counter ? counter(name, telemetry) : Counter();
  }
  Histogram make_histogram(std::string_view name, bool telemetry) const {
    return histogram ? histogram(name, telemetry) : Histogram();
  }
  ChannelGauge make_gauge(std::string_view name, bool telemetry) const {
    return gauge ? gauge(name, telemetry) : ChannelGauge();
  }
  NvApiMetrics make_api(std::string_view api_name, bool telemetry) const {
    return api ? api(api_name, telemetry) : NvApiMetrics::empty();
  }
};

}  // namespace nv
