// The value of one histogram metric, shared by the recorders that keep it: the telemetry
// recorder reads it as a summary of the values since its previous reading (then resets that
// part), the Prometheus exporter as totals and quantiles since registration. Each part exists
// (is allocated) only once a recorder keeps it. Any thread may record and read; one lock guards
// the cell and is held only for the sketch update (never across a wait).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "prod/ingest_error.h"
#include "prod/metrics/dd_sketch.h"
#include "prod/metrics/metric_handles.h"
#include "util/sync/mutex.h"

namespace nv {

// The sketch parameters of every histogram.
inline constexpr double kSketchRelativeAccuracy = 0.01;
inline constexpr std::size_t kSketchMaxBins = 1024;
inline constexpr double kSketchMinValue = 1e-9;

struct HistogramSummary {
  std::uint64_t count = 0;
  double max = 0;  // -infinity when count is 0
  double min = 0;  // +infinity when count is 0
  double mean = 0;
  double median = 0;
  double p90 = 0;
  double p99 = 0;
};

// What the exporter shows of a histogram: totals since registration and the quantiles asked for.
struct HistogramExposition {
  std::uint64_t count = 0;
  double sum = 0;
  std::vector<double> quantiles;
};

class SummaryHistogram final : public HistogramFn, public RegisteredCell {
 public:
  SummaryHistogram();

  // A value that is not finite is dropped (it would make every later sum and mean meaningless).
  void record(double value) override;
  void record_many(double value, std::uint64_t count) override;

  // Switch on the part a recorder reads (at registration; values recorded before are not in it).
  void keep_interval();
  void keep_exposition();

  // The values recorded since the previous summary with reset (or since keep_interval()).
  // With reset, that part starts empty again. Never fails in this build (a mutex cannot
  // be left poisoned); the result type keeps the lock failure reportable.
  Result<HistogramSummary> summary(bool reset);
  // Totals since keep_exposition() and the values at `quantiles`.
  HistogramExposition exposition(std::span<const double> quantiles);

 private:
  // The values of one part and their running sum.
  struct Part {
    Part() : sketch(kSketchRelativeAccuracy, kSketchMaxBins, kSketchMinValue) {}
    DDSketch sketch;
    double sum = 0;
    void add(double value, std::uint64_t count, double added) {
      sketch.add(value, count);
      sum += added;
    }
  };

  mutable Mutex mutex_;
  std::unique_ptr<Part> interval_ NV_GUARDED_BY(mutex_);
  std::unique_ptr<Part> total_ NV_GUARDED_BY(mutex_);
};

}  // namespace nv
