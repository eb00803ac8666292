// The recorder that keeps the metrics marked for telemetry (label telemetry = "true") and
// ignores all others; each client's telemetry report reads it. One per process, created at
// installation and kept in global_telemetry_recorder() until the process ends. Any thread may
// register and read; registrations of keys in different shards never contend.
//
// A metric whose owners are gone is kept until a report of its client has read its final value.
// Clients that do not report (reporting off, or their task ended) would leave theirs for good:
// those are forgotten by forget_unreported(), and by registration itself whenever a shard has
// doubled since it was last swept, so that they never outgrow the live metrics. Until its report,
// pack_released() folds such metrics into their final figures, a few bytes each, which the
// report takes with take_packed().
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "prod/metrics/metric_labels.h"
#include "prod/metrics/recorder.h"
#include "prod/metrics/summary_histogram.h"
#include "util/sync/mutex.h"

namespace nv {

// The final figures of one channel's released metrics (or of a client's, channel name empty) as
// its client's next report reads them: a counter's total, a gauge's value, a histogram's summary
// of the values since the last report. Floating-point figures are kept to the three decimals a
// report shows.
struct PackedFigures {
  using Value = std::variant<std::uint64_t, double, HistogramSummary>;
  MetricLabels labels;  // client, database, schema, pipe and channel names
  // The reported names (with the API name appended, where the metric has one) and values.
  std::vector<std::pair<std::string, Value>> metrics;
};

// The name a report gives the metric of `key`, whose labels read from the key are `labels`: the
// metric's name, with "_" and the API name appended where it has one. Folded and live figures
// of one metric are added together by this name.
std::string reported_name(const MetricKey& key, const MetricLabels& labels);

// What a report carries of a cell, read now: a counter's total unless it is 0, a gauge's value
// whatever it is, the summary of a histogram's values since the last report unless there were
// none (the histogram starts again from none). Nullopt: nothing. The report reads its live
// metrics with these, pack_released() the metrics it folds.
std::optional<PackedFigures::Value> reported_figure(const CounterCell& counter);
std::optional<PackedFigures::Value> reported_figure(const GaugeCell& gauge);
Result<std::optional<PackedFigures::Value>> reported_figure(SummaryHistogram& histogram);

class TelemetryRecorder final : public Recorder {
 public:
  template <typename Cell>
  using Entries = std::vector<std::pair<MetricKey, std::shared_ptr<Cell>>>;

  // `shards` is rounded up to a power of two; 0: the processor count (rounded up).
  explicit TelemetryRecorder(std::size_t shards = 0);

  std::shared_ptr<CounterCell> counter_cell(const MetricKey& key,
                                            std::shared_ptr<CounterCell> offered) override;
  std::shared_ptr<GaugeCell> gauge_cell(const MetricKey& key,
                                        std::shared_ptr<GaugeCell> offered) override;
  std::shared_ptr<SummaryHistogram> histogram_cell(
      const MetricKey& key, std::shared_ptr<SummaryHistogram> offered) override;
  std::shared_ptr<CounterCell> held_counter_cell(const MetricKey& key) override;
  std::shared_ptr<GaugeCell> held_gauge_cell(const MetricKey& key) override;
  std::shared_ptr<SummaryHistogram> held_histogram_cell(const MetricKey& key) override;

  // Copies of the entries of each kind, taken shard by shard.
  Entries<CounterCell> counters() const;
  Entries<GaugeCell> gauges() const;
  Entries<SummaryHistogram> histograms() const;

  // Removes `key` when no owner holds its cell any more, i.e. its value is final: the cell is
  // held only by registries and by `extra_holders` copies the caller took (the entry copy it
  // read). A registration of the key racing with this keeps the entry. Returns whether removed.
  bool forget_counter_if_final(const MetricKey& key, long extra_holders);
  bool forget_gauge_if_final(const MetricKey& key, long extra_holders);
  bool forget_histogram_if_final(const MetricKey& key, long extra_holders);

  // The clients, by name, whose telemetry task runs and reads this recorder. Clients of one
  // name share their metrics, so a name is counted once for each.
  void add_reporting_client(const std::string& name);
  void remove_reporting_client(const std::string& name);
  bool has_reporting_client(std::string_view name) const;

  // Forgets every metric no owner holds whose client has no reporting task: nothing will read
  // it again. Returns how many went.
  std::size_t forget_unreported();

  // Folds the metrics no owner holds that wait for a report of their client into their final
  // figures (PackedFigures), encoded in a few bytes each beside the other figures of their
  // channel, and lets their keys and cells go. A metric with nothing to report (a counter at 0,
  // a histogram with no value since the last report) goes without a figure. A metric that
  // another recorder holds too is left alone. For the hand-back after closes: a closed channel's
  // thirty-odd cells and sketches held some 6 KB until the report, which comes only every
  // reporting interval (five minutes) once a client is past its first minutes; its figures take
  // about 150 bytes. A later registration of the same key starts a new cell; the report adds
  // the folded total of a counter to it. Returns how many metrics were folded or dropped.
  std::size_t pack_released();

  // Takes the figures that pack_released() folded for the client `client_name`, oldest first;
  // they are gone from the recorder afterwards.
  std::vector<PackedFigures> take_packed(std::string_view client_name);
  // The bytes the folded figures of every client take (tests).
  std::size_t packed_bytes() const;

  std::size_t shard_count() const noexcept { return mask_ + 1; }

  // Whether the key carries a label telemetry = "true" (exactly).
  static bool is_telemetry_key(const MetricKey& key);
  // The value of the key's label client_name (the last one when repeated), if it has one.
  static std::optional<std::string_view> client_name_of(const MetricKey& key);

 private:
  template <typename Cell>
  struct Shard {
    mutable SharedMutex mutex;
    std::unordered_map<MetricKey, std::shared_ptr<Cell>, MetricKeyHash> map NV_GUARDED_BY(mutex);
    // The size at which registration sweeps the shard (forget_unreported_in).
    std::size_t sweep_at NV_GUARDED_BY(mutex) = kFirstSweep;
  };
  // The entries a shard holds before registration first sweeps it.
  static constexpr std::size_t kFirstSweep = 256;
  template <typename Cell>
  using Part = std::vector<Shard<Cell>>;

  template <typename Cell, typename OnNew>
  std::shared_ptr<Cell> cell_of(Part<Cell>& part, const MetricKey& key,
                                std::shared_ptr<Cell> offered, OnNew on_new);
  template <typename Cell>
  std::shared_ptr<Cell> held_of(Part<Cell>& part, const MetricKey& key);
  template <typename Cell>
  Entries<Cell> entries_of(const Part<Cell>& part) const;
  template <typename Cell>
  bool forget_if_final(Part<Cell>& part, const MetricKey& key, long extra_holders);
  template <typename Cell>
  std::size_t forget_unreported_in(Shard<Cell>& shard) NV_REQUIRES(shard.mutex);
  template <typename Cell>
  std::size_t forget_unreported_of(Part<Cell>& part);
  class Folding;
  template <typename Cell, typename Fold>
  std::size_t pack_released_of(Part<Cell>& part, Folding& folding, Fold fold);
  // One client's folded figures: records of one channel each, appended to blocks of bytes.
  struct PackedClient {
    std::vector<std::string> names;  // the reported metric names, by number
    std::vector<std::string> blocks;
  };

  std::size_t mask_;
  Part<CounterCell> counters_;
  Part<GaugeCell> gauges_;
  Part<SummaryHistogram> histograms_;

  mutable Mutex reporting_mutex_;
  std::multiset<std::string, std::less<>> reporting_ NV_GUARDED_BY(reporting_mutex_);

  mutable Mutex packed_mutex_;
  std::map<std::string, PackedClient, std::less<>> packed_ NV_GUARDED_BY(packed_mutex_);
};

// The installed telemetry recorder, or null before installation.
std::shared_ptr<TelemetryRecorder> global_telemetry_recorder() noexcept;

}  // namespace nv
