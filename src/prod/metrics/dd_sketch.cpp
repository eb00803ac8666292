/*
 * Counts each finite value in a logarithmic bin of a positive or negative store, or as a zero when
 * tiny, and tracks count, min and max; quantile walks the bins in ascending value order to the one
 * holding the requested rank. Each store is a contiguous window of at most max_bins indices,
 * rebased when a value falls outside it.
 */
#include "prod/metrics/dd_sketch.h"

#include <algorithm>
#include <cmath>

namespace nv {

DDSketch::DDSketch(double relative_accuracy, std::size_t max_bins, double min_value)
    : alpha_(relative_accuracy),
      gamma_((1 + relative_accuracy) / (1 - relative_accuracy)),
      log_gamma_(std::log(gamma_)),
      max_bins_(std::max<std::size_t>(max_bins, 1)),
      min_value_(min_value) {}

// With that gamma, magnitude 1.5 gives ln 1.5 / ln gamma ≈ 20.3, rounded up to bin 21.
int DDSketch::index_of(double magnitude) const {
  // Bin i holds (gamma^(i-1), gamma^i]; its representative 2 gamma^i / (gamma + 1) is within
  // alpha of every value of the bin.
  return static_cast<int>(std::ceil(std::log(magnitude) / log_gamma_));
}

double DDSketch::value_of(int index) const {
  return 2 * std::pow(gamma_, index) / (gamma_ + 1);
}

// Callers pass hi at or above top(), so no count is lost; counts below lo are summed into slot 0.
void DDSketch::Store::rebase(int lo, int hi) {
  std::vector<std::uint64_t> next(static_cast<std::size_t>(hi - lo + 1), 0);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const int index = offset + static_cast<int>(i);
    if (index > hi) break;
    next[static_cast<std::size_t>(std::max(index, lo) - lo)] += counts[i];
  }
  counts = std::move(next);
  offset = lo;
}

void DDSketch::Store::add(int index, std::uint64_t n, std::size_t max_bins) {
  const int span = static_cast<int>(max_bins);
  if (counts.empty()) {
    counts.assign(1, 0);
    offset = index;
  } else if (index > top()) {
    // Keep the highest bins: the lowest ones are folded together when the span is exceeded.
    rebase(std::max(offset, index - span + 1), index);
  } else if (index < offset) {
    // An index below the window that the span cannot reach is clamped to the lowest slot, merging
    // its count there.
    const int lowest_allowed = top() - span + 1;
    index = std::max(index, lowest_allowed);
    if (index < offset) rebase(index, top());
  }
  counts[static_cast<std::size_t>(index - offset)] += n;
  total += n;
}

void DDSketch::Store::clear() {
  counts.clear();
  offset = 0;
  total = 0;
}

void DDSketch::add(double value, std::uint64_t n) {
  if (!std::isfinite(value) || n == 0) return;
  const double magnitude = std::abs(value);
  if (magnitude <= min_value_) {
    zeros_ += n;
  } else if (value > 0) {
    positive_.add(index_of(magnitude), n, max_bins_);
  } else {
    negative_.add(index_of(magnitude), n, max_bins_);
  }
  count_ += n;
  min_ = std::min(min_, value);
  max_ = std::max(max_, value);
}

double DDSketch::quantile(double q) const {
  if (count_ == 0) return 0;
  if (q <= 0) return min_;
  if (q >= 1) return max_;
  // With 5 values and q 0.5, rank is 2: the answer is the first bin whose running count exceeds 2,
  // the third smallest value.
  const double rank = q * static_cast<double>(count_ - 1);
  double result = 0;
  std::uint64_t seen = 0;
  bool found = false;
  // Most negative first: the negative store's highest magnitude.
  for (std::size_t i = negative_.counts.size(); i-- > 0 && !found;) {
    seen += negative_.counts[i];
    if (static_cast<double>(seen) > rank) {
      result = -value_of(negative_.offset + static_cast<int>(i));
      found = true;
    }
  }
  if (!found) {
    seen += zeros_;
    if (static_cast<double>(seen) > rank) found = true;  // result stays 0
  }
  for (std::size_t i = 0; i < positive_.counts.size() && !found; ++i) {
    seen += positive_.counts[i];
    if (static_cast<double>(seen) > rank) {
      result = value_of(positive_.offset + static_cast<int>(i));
      found = true;
    }
  }
  if (!found) result = max_;
  // A bin's representative can fall outside the observed range, so it is clamped to [min_, max_].
  return std::clamp(result, min_, max_);
}

void DDSketch::clear() {
  positive_.clear();
  negative_.clear();
  zeros_ = 0;
  count_ = 0;
  min_ = std::numeric_limits<double>::infinity();
  max_ = -std::numeric_limits<double>::infinity();
}

}  // namespace nv
