#include "prod/metrics/summary_histogram.h"

#include <cmath>
#include <limits>

#include "util/sync/mutex.h"

namespace nv {

SummaryHistogram::SummaryHistogram()
    : interval_(kSketchRelativeAccuracy, kSketchMaxBins, kSketchMinValue),
      total_(kSketchRelativeAccuracy, kSketchMaxBins, kSketchMinValue) {}

void SummaryHistogram::record(double value) { record_many(value, 1); }

void SummaryHistogram::record_many(double value, std::uint64_t count) {
  if (!std::isfinite(value) || count == 0) return;
  const double added = value * static_cast<double>(count);
  MutexLock lock(mutex_);
  if (interval_on_) {
    interval_.add(value, count);
    interval_sum_ += added;
  }
  if (exposition_on_) {
    total_.add(value, count);
    total_sum_ += added;
  }
}

void SummaryHistogram::keep_interval() {
  MutexLock lock(mutex_);
  interval_on_ = true;
}

void SummaryHistogram::keep_exposition() {
  MutexLock lock(mutex_);
  exposition_on_ = true;
}

Result<HistogramSummary> SummaryHistogram::summary(bool reset) {
  MutexLock lock(mutex_);
  HistogramSummary s;
  s.count = interval_.count();
  s.max = s.count ? interval_.max() : -std::numeric_limits<double>::infinity();
  s.min = s.count ? interval_.min() : std::numeric_limits<double>::infinity();
  s.mean = s.count ? interval_sum_ / static_cast<double>(s.count) : 0;
  s.median = interval_.quantile(0.5);
  s.p90 = interval_.quantile(0.9);
  s.p99 = interval_.quantile(0.99);
  if (reset) {
    interval_.clear();
    interval_sum_ = 0;
  }
  return s;
}

HistogramExposition SummaryHistogram::exposition(std::span<const double> quantiles) {
  MutexLock lock(mutex_);
  HistogramExposition e;
  e.count = total_.count();
  e.sum = total_sum_;
  e.quantiles.reserve(quantiles.size());
  for (double q : quantiles) e.quantiles.push_back(total_.quantile(q));
  return e;
}

}  // namespace nv
