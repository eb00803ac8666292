// A DDSketch quantile sketch: values are counted in logarithmic bins, so every quantile it
// answers lies within a fixed relative accuracy of the exact one. Positive and negative values
// have bin stores of their own, each bounded: when a store would need more bins than allowed,
// its lowest bins are merged into one (the large quantiles stay accurate). Not thread-safe: the
// owner (SummaryHistogram) serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace nv {

class DDSketch {
 public:
  // relative_accuracy in (0, 1); max_bins per store >= 1; values whose magnitude is at most
  // min_value are counted as zeros.
  DDSketch(double relative_accuracy, std::size_t max_bins, double min_value);

  // Adds `value` `n` times. A value that is not finite is not added.
  void add(double value, std::uint64_t n = 1);
  // The value at quantile q in [0, 1] (0 gives the smallest value, 1 the largest); 0 when empty.
  double quantile(double q) const;
  void clear();

  std::uint64_t count() const noexcept { return count_; }
  double min() const noexcept { return min_; }
  double max() const noexcept { return max_; }
  double relative_accuracy() const noexcept { return alpha_; }

 private:
  // Counts per bin index, from offset_ to offset_ + counts.size() - 1.
  struct Store {
    std::vector<std::uint64_t> counts;
    int offset = 0;
    std::uint64_t total = 0;
    void add(int index, std::uint64_t n, std::size_t max_bins);
    void clear();
    int top() const { return offset + static_cast<int>(counts.size()) - 1; }
    // Re-spans the store over [lo, hi]; counts below lo are folded into lo.
    void rebase(int lo, int hi);
  };
  int index_of(double magnitude) const;
  double value_of(int index) const;

  double alpha_;
  double gamma_;
  double log_gamma_;
  std::size_t max_bins_;
  double min_value_;
  Store positive_;
  Store negative_;
  std::uint64_t zeros_ = 0;
  std::uint64_t count_ = 0;
  double min_ = std::numeric_limits<double>::infinity();
  double max_ = -std::numeric_limits<double>::infinity();
};

}  // namespace nv
