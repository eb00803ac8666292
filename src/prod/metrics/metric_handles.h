// Handles of registered metrics: shared references to one metric value that any thread may
// update; copies update the same metric, and the value lives as long as any handle or recorder
// holds it. A default-made handle is empty and ignores every update, so code can count
// unconditionally before (or without) a recorder.
//
// Counters and gauges are concrete cells: an update is one relaxed atomic operation on the cell
// the handle resolved at registration (no lookup, no allocation, no virtual call). Histograms go
// through HistogramFn, whose recorder cell takes one lock of its own per record.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <utility>

namespace nv {

// How many recorder registries hold a cell, beside the handles of its owners: once a cell's
// use count falls to this number, no owner holds it any more and its value is final.
class RegisteredCell {
 public:
  void add_registry() noexcept { registries_.fetch_add(1, std::memory_order_relaxed); }
  void remove_registry() noexcept { registries_.fetch_sub(1, std::memory_order_relaxed); }
  long registries() const noexcept { return registries_.load(std::memory_order_relaxed); }

 private:
  std::atomic<long> registries_{0};
};

// The value of one counter: a 64-bit total.
class CounterCell : public RegisteredCell {
 public:
  void increment(std::uint64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  // Raises the stored value to `v` when it is larger.
  void absolute(std::uint64_t v) noexcept {
    std::uint64_t current = value_.load(std::memory_order_relaxed);
    while (v > current &&
           !value_.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
    }
  }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// The value of one gauge: a 64-bit float kept as its bits in an atomic cell.
class GaugeCell : public RegisteredCell {
 public:
  void set(double x) noexcept {
    bits_.store(std::bit_cast<std::uint64_t>(x), std::memory_order_relaxed);
  }
  void increment(double x) noexcept { add(x); }
  void decrement(double x) noexcept { add(-x); }
  double value() const noexcept {
    return std::bit_cast<double>(bits_.load(std::memory_order_relaxed));
  }

 private:
  void add(double x) noexcept {
    std::uint64_t current = bits_.load(std::memory_order_relaxed);
    while (!bits_.compare_exchange_weak(
        current, std::bit_cast<std::uint64_t>(std::bit_cast<double>(current) + x),
        std::memory_order_relaxed)) {
    }
  }
  std::atomic<std::uint64_t> bits_{std::bit_cast<std::uint64_t>(0.0)};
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

// What the handles share: the shared reference every update goes through, null in an empty
// handle.
template <typename Target>
class MetricHandle {
 public:
  MetricHandle() = default;  // empty
  explicit MetricHandle(std::shared_ptr<Target> target) : target_(std::move(target)) {}
  bool is_empty() const noexcept { return target_ == nullptr; }

 protected:
  std::shared_ptr<Target> target_;
};

class Counter : public MetricHandle<CounterCell> {
 public:
  using MetricHandle::MetricHandle;
  void increment(std::uint64_t value) const noexcept {
    if (target_) target_->increment(value);
  }
  void absolute(std::uint64_t value) const noexcept {
    if (target_) target_->absolute(value);
  }
  const std::shared_ptr<CounterCell>& cell() const noexcept { return target_; }
};

class Gauge : public MetricHandle<GaugeCell> {
 public:
  using MetricHandle::MetricHandle;
  void set(double value) const noexcept {
    if (target_) target_->set(value);
  }
  void increment(double value) const noexcept {
    if (target_) target_->increment(value);
  }
  void decrement(double value) const noexcept {
    if (target_) target_->decrement(value);
  }
  const std::shared_ptr<GaugeCell>& cell() const noexcept { return target_; }
};

class Histogram : public MetricHandle<HistogramFn> {
 public:
  using MetricHandle::MetricHandle;
  void record(double value) const {
    if (target_) target_->record(value);
  }
  void record_many(double value, std::uint64_t count) const {
    if (target_) target_->record_many(value, count);
  }
};

}  // namespace nv
