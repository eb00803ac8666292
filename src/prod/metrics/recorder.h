// The metrics facade's recorder: what the metric factory registers every metric with, and the
// process-wide slot that holds the installed one (set once at bootstrap, never replaced).
// Registration may be called from any thread at any time; the installed recorder lives until
// the process ends. Tests that need a recorder of their own set one for the calling thread
// with LocalRecorder instead of installing one for the whole process.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "prod/ingest_error.h"
#include "prod/metrics/metric_handles.h"
#include "prod/metrics/metric_key.h"

namespace nv {

class SummaryHistogram;

class Recorder {
 public:
  virtual ~Recorder() = default;

  // The system never describes its metrics; recorders accept and ignore descriptions.
  virtual void describe_counter(std::string_view /*name*/, std::string_view /*unit*/,
                                std::string_view /*description*/) {}
  virtual void describe_gauge(std::string_view /*name*/, std::string_view /*unit*/,
                              std::string_view /*description*/) {}
  virtual void describe_histogram(std::string_view /*name*/, std::string_view /*unit*/,
                                  std::string_view /*description*/) {}

  // The handle of `key`, or an empty handle when this recorder does not keep the metric.
  Counter register_counter(const MetricKey& key);
  Gauge register_gauge(const MetricKey& key);
  Histogram register_histogram(const MetricKey& key);

  // Registration in a chain of recorders that share one cell per metric, so that an update is
  // one operation however many recorders read it. When the recorder keeps `key`: returns the
  // cell it holds for the key, else adopts `offered` (or, when that is empty, makes a new cell)
  // and returns it. When it does not keep `key`: returns `offered` unchanged.
  virtual std::shared_ptr<CounterCell> counter_cell(const MetricKey& key,
                                                    std::shared_ptr<CounterCell> offered) = 0;
  virtual std::shared_ptr<GaugeCell> gauge_cell(const MetricKey& key,
                                                std::shared_ptr<GaugeCell> offered) = 0;
  virtual std::shared_ptr<SummaryHistogram> histogram_cell(
      const MetricKey& key, std::shared_ptr<SummaryHistogram> offered) = 0;

  // The cell this recorder holds for `key`, or null; nothing is registered. A fan-out offers
  // it to all its recorders, so that one that forgot the metric adopts the cell another still
  // holds instead of making a second one.
  virtual std::shared_ptr<CounterCell> held_counter_cell(const MetricKey& key) = 0;
  virtual std::shared_ptr<GaugeCell> held_gauge_cell(const MetricKey& key) = 0;
  virtual std::shared_ptr<SummaryHistogram> held_histogram_cell(const MetricKey& key) = 0;
};

// Joins several recorders: a registration is passed to each in order and yields one handle
// whose updates reach all of them. Each recorder may forget a metric on its own terms; a later
// registration then starts from the cell another recorder still holds (or a new one when none
// does). Its recorders must be registered with only through it (each would otherwise hold a
// cell of its own for a key that another already keeps).
class FanoutRecorder final : public Recorder {
 public:
  explicit FanoutRecorder(std::vector<std::shared_ptr<Recorder>> recorders)
      : recorders_(std::move(recorders)) {}

  std::shared_ptr<CounterCell> counter_cell(const MetricKey& key,
                                            std::shared_ptr<CounterCell> offered) override;
  std::shared_ptr<GaugeCell> gauge_cell(const MetricKey& key,
                                        std::shared_ptr<GaugeCell> offered) override;
  std::shared_ptr<SummaryHistogram> histogram_cell(const MetricKey& key,
                                                std::shared_ptr<SummaryHistogram> offered) override;
  std::shared_ptr<CounterCell> held_counter_cell(const MetricKey& key) override;
  std::shared_ptr<GaugeCell> held_gauge_cell(const MetricKey& key) override;
  std::shared_ptr<SummaryHistogram> held_histogram_cell(const MetricKey& key) override;

 private:
  std::vector<std::shared_ptr<Recorder>> recorders_;
};

// Installs the process-wide recorder. Refused with Fatal "attempted to set a recorder after the
// metrics system was already initialized" when one is installed already (the first stays).
Result<void> set_global_recorder(std::shared_ptr<Recorder> recorder);
// Whether a process-wide recorder is installed.
bool has_global_recorder() noexcept;

// The recorder in effect on the calling thread: the innermost LocalRecorder of this thread,
// else the process-wide one, else null.
Recorder* current_recorder() noexcept;

// Sets the recorder in effect for registrations on the calling thread while it lives
// (for tests; nests). Never cross threads with it.
class LocalRecorder {
 public:
  explicit LocalRecorder(std::shared_ptr<Recorder> recorder);
  ~LocalRecorder();
  LocalRecorder(const LocalRecorder&) = delete;
  LocalRecorder& operator=(const LocalRecorder&) = delete;

 private:
  std::shared_ptr<Recorder> recorder_;
  Recorder* previous_;
};

}  // namespace nv
