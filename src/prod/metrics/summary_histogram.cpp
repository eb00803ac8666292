/*
 * Records values into up to two parts, each a DDSketch plus a running sum, all guarded by one
 * mutex. The interval part is read by summary() and may be reset there. The cumulative part feeds
 * exposition() and is never cleared. Neither part exists until keep_interval() or
 * keep_exposition() creates it, and values recorded before then are not kept by that part.
 */
#include "prod/metrics/summary_histogram.h"

#include <cmath>
#include <limits>

#include "util/sync/mutex.h"

namespace nv {

SummaryHistogram::SummaryHistogram() = default;

void SummaryHistogram::record(double value) { record_many(value, 1); }

void SummaryHistogram::record_many(double value, std::uint64_t count) {
  // Non-finite values and zero counts are dropped. As an example, record_many(2.5, 4) adds four
  // samples and 10 to each part's sum.
  if (!std::isfinite(value) || count == 0) return;
  const double added = value * static_cast<double>(count);
  MutexLock lock(mutex_);
  if (interval_) interval_->add(value, count, added);
  if (total_) total_->add(value, count, added);
}

void SummaryHistogram::keep_interval() {
  MutexLock lock(mutex_);
  if (!interval_) interval_ = std::make_unique<Part>();
}

void SummaryHistogram::keep_exposition() {
  MutexLock lock(mutex_);
  if (!total_) total_ = std::make_unique<Part>();
}

Result<HistogramSummary> SummaryHistogram::summary(bool reset) {
  MutexLock lock(mutex_);
  HistogramSummary s;
  // With no samples, max stays at -infinity and min at +infinity, and the mean keeps its default.
  s.max = -std::numeric_limits<double>::infinity();
  s.min = std::numeric_limits<double>::infinity();
  if (!interval_) return s;
  const DDSketch& sketch = interval_->sketch;
  s.count = sketch.count();
  if (s.count) {
    s.max = sketch.max();
    s.min = sketch.min();
    s.mean = interval_->sum / static_cast<double>(s.count);
  }
  s.median = sketch.quantile(0.5);
  s.p90 = sketch.quantile(0.9);
  s.p99 = sketch.quantile(0.99);
  if (reset) {
    interval_->sketch.clear();
    interval_->sum = 0;
  }
  return s;
}

HistogramExposition SummaryHistogram::exposition(std::span<const double> quantiles) {
  MutexLock lock(mutex_);
  HistogramExposition e;
  if (!total_) {
    // Without a cumulative part, the count and sum keep their defaults and each quantile reads 0.
    e.quantiles.assign(quantiles.size(), 0);
    return e;
  }
  e.count = total_->sketch.count();
  e.sum = total_->sum;
  e.quantiles.reserve(quantiles.size());
  for (double q : quantiles) e.quantiles.push_back(total_->sketch.quantile(q));
  return e;
}

}  // namespace nv
