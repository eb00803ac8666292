// Metric handles that remember what they were given, for tests of code that counts and records:
// the counters keep their sum, the histograms every recorded value. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "prod/metrics/metric_handles.h"
#include "prod/metrics/nv_api_metrics.h"
#include "util/sync/mutex.h"

namespace nv::testing {

// A counter cell is what a recorder gives; it keeps its total.
using RecordingCounter = CounterCell;

class RecordingHistogram final : public HistogramFn {
 public:
  void record(double value) override {
    MutexLock lock(mu_);
    values_.push_back(value);
  }
  std::vector<double> values() const {
    MutexLock lock(mu_);
    return values_;
  }

 private:
  mutable Mutex mu_;
  std::vector<double> values_ NV_GUARDED_BY(mu_);
};

// An NvApiMetrics set whose five handles record.
struct RecordingApiMetrics {
  std::shared_ptr<RecordingCounter> total = std::make_shared<RecordingCounter>();
  std::shared_ptr<RecordingCounter> retryable = std::make_shared<RecordingCounter>();
  std::shared_ptr<RecordingCounter> non_retryable = std::make_shared<RecordingCounter>();
  std::shared_ptr<RecordingCounter> auth = std::make_shared<RecordingCounter>();
  std::shared_ptr<RecordingHistogram> latency = std::make_shared<RecordingHistogram>();

  NvApiMetrics handles() const {
    return NvApiMetrics{Counter(total), Counter(retryable), Counter(non_retryable), Counter(auth),
                        Histogram(latency)};
  }
};

}  // namespace nv::testing
