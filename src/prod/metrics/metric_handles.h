// Handles of registered metrics: shared references to one metric value that any thread may
// update; copies update the same metric. A handle made without a metric behind it is empty and
// ignores every update, so code can count unconditionally before (or without) a recorder.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace nv {

// What a recorder gives for a registered counter.
class CounterFn {
 public:
  virtual ~CounterFn() = default;
  virtual void increment(std::uint64_t value) = 0;
  // Raises the stored value to `value` when it is larger.
  virtual void absolute(std::uint64_t value) = 0;
};

// What a recorder gives for a registered histogram.
class HistogramFn {
 public:
  virtual ~HistogramFn() = default;
  virtual void record(double value) = 0;
  virtual void record_many(double value, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) record(value);
  }
};

class Counter {
 public:
  Counter() = default;  // empty
  explicit Counter(std::shared_ptr<CounterFn> fn) : fn_(std::move(fn)) {}
  void increment(std::uint64_t value) const {
    if (fn_) fn_->increment(value);
  }
  void absolute(std::uint64_t value) const {
    if (fn_) fn_->absolute(value);
  }
  bool is_empty() const { return fn_ == nullptr; }

 private:
  std::shared_ptr<CounterFn> fn_;
};

class Histogram {
 public:
  Histogram() = default;  // empty
  explicit Histogram(std::shared_ptr<HistogramFn> fn) : fn_(std::move(fn)) {}
  void record(double value) const {
    if (fn_) fn_->record(value);
  }
  void record_many(double value, std::uint64_t count) const {
    if (fn_) fn_->record_many(value, count);
  }
  bool is_empty() const { return fn_ == nullptr; }

 private:
  std::shared_ptr<HistogramFn> fn_;
};

}  // namespace nv
