#include "prod/metrics/telemetry_recorder.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <thread>

#include "util/sync/mutex.h"

namespace nv {

namespace {
std::size_t shard_count_for(std::size_t requested) {
  if (requested == 0) requested = std::thread::hardware_concurrency();
  return std::bit_ceil(std::max<std::size_t>(requested, 1));
}

// Whether only registries, and `extra_holders` copies a caller took, hold the cell: its owners
// are gone and its value is final.
template <typename Cell>
bool is_final(const std::shared_ptr<Cell>& cell, long extra_holders) {
  return cell.use_count() <= cell->registries() + extra_holders;
}

// Drops the entry at `it` and this recorder's registration of its cell; the entry after it.
template <typename Map>
typename Map::iterator forget_entry(Map& map, typename Map::iterator it) {
  it->second->remove_registry();
  return map.erase(it);
}

}  // namespace

TelemetryRecorder::TelemetryRecorder(std::size_t shards)
    : mask_(shard_count_for(shards) - 1),
      counters_(mask_ + 1),
      gauges_(mask_ + 1),
      histograms_(mask_ + 1) {}

bool TelemetryRecorder::is_telemetry_key(const MetricKey& key) {
  for (const auto& label : key.labels()) {
    if (label.key == "telemetry" && label.value == "true") return true;
  }
  return false;
}

template <typename Cell, typename OnNew>
std::shared_ptr<Cell> TelemetryRecorder::cell_of(Part<Cell>& part, const MetricKey& key,
                                                 std::shared_ptr<Cell> offered, OnNew on_new) {
  if (!is_telemetry_key(key)) return offered;
  auto& shard = part[key.hash() & mask_];
  // A packed cell taken up by an owner again is packed anew once that owner goes.
  const auto taken_up = [](const std::shared_ptr<Cell>& cell) {
    cell->set_packed(false);
    return cell;
  };
  {
    ReaderLock lock(shard.mutex);
    if (auto it = shard.map.find(key); it != shard.map.end()) return taken_up(it->second);
  }
  WriterLock lock(shard.mutex);
  if (auto it = shard.map.find(key); it != shard.map.end()) return taken_up(it->second);
  auto cell = offered ? std::move(offered) : std::make_shared<Cell>();
  on_new(*cell);
  cell->add_registry();
  shard.map.emplace(key, cell);
  if (shard.map.size() >= shard.sweep_at) {
    forget_unreported_in(shard);
    shard.sweep_at = std::max(kFirstSweep, 2 * shard.map.size());
  }
  return cell;
}

std::shared_ptr<CounterCell> TelemetryRecorder::counter_cell(const MetricKey& key,
                                                             std::shared_ptr<CounterCell> offered) {
  return cell_of(counters_, key, std::move(offered), [](CounterCell&) {});
}

std::shared_ptr<GaugeCell> TelemetryRecorder::gauge_cell(const MetricKey& key,
                                                         std::shared_ptr<GaugeCell> offered) {
  return cell_of(gauges_, key, std::move(offered), [](GaugeCell&) {});
}

std::shared_ptr<SummaryHistogram> TelemetryRecorder::histogram_cell(
    const MetricKey& key, std::shared_ptr<SummaryHistogram> offered) {
  return cell_of(histograms_, key, std::move(offered),
                 [](SummaryHistogram& h) { h.keep_interval(); });
}

template <typename Cell>
std::shared_ptr<Cell> TelemetryRecorder::held_of(Part<Cell>& part, const MetricKey& key) {
  if (!is_telemetry_key(key)) return nullptr;
  auto& shard = part[key.hash() & mask_];
  ReaderLock lock(shard.mutex);
  auto it = shard.map.find(key);
  return it == shard.map.end() ? nullptr : it->second;
}

std::shared_ptr<CounterCell> TelemetryRecorder::held_counter_cell(const MetricKey& key) {
  return held_of(counters_, key);
}
std::shared_ptr<GaugeCell> TelemetryRecorder::held_gauge_cell(const MetricKey& key) {
  return held_of(gauges_, key);
}
std::shared_ptr<SummaryHistogram> TelemetryRecorder::held_histogram_cell(const MetricKey& key) {
  return held_of(histograms_, key);
}

template <typename Cell>
TelemetryRecorder::Entries<Cell> TelemetryRecorder::entries_of(const Part<Cell>& part) const {
  Entries<Cell> out;
  for (const auto& shard : part) {
    ReaderLock lock(shard.mutex);
    for (const auto& [key, cell] : shard.map) out.emplace_back(key, cell);
  }
  return out;
}

TelemetryRecorder::Entries<CounterCell> TelemetryRecorder::counters() const {
  return entries_of(counters_);
}
TelemetryRecorder::Entries<GaugeCell> TelemetryRecorder::gauges() const {
  return entries_of(gauges_);
}
TelemetryRecorder::Entries<SummaryHistogram> TelemetryRecorder::histograms() const {
  return entries_of(histograms_);
}

template <typename Cell>
bool TelemetryRecorder::forget_if_final(Part<Cell>& part, const MetricKey& key,
                                        long extra_holders) {
  auto& shard = part[key.hash() & mask_];
  // Registration hands out cells under the shard lock, so no new holder can appear while the
  // use count is tested here.
  WriterLock lock(shard.mutex);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return false;
  if (!is_final(it->second, extra_holders)) return false;
  forget_entry(shard.map, it);
  return true;
}

template <typename Cell>
std::size_t TelemetryRecorder::forget_unreported_in(Shard<Cell>& shard) {
  std::size_t forgotten = 0;
  MutexLock lock(reporting_mutex_);
  for (auto it = shard.map.begin(); it != shard.map.end();) {
    const auto client = client_name_of(it->first);
    if (!is_final(it->second, 0) || !client || reporting_.contains(*client)) {
      ++it;
      continue;
    }
    it = forget_entry(shard.map, it);
    ++forgotten;
  }
  return forgotten;
}

template <typename Cell>
std::size_t TelemetryRecorder::forget_unreported_of(Part<Cell>& part) {
  std::size_t forgotten = 0;
  for (auto& shard : part) {
    WriterLock lock(shard.mutex);
    forgotten += forget_unreported_in(shard);
  }
  return forgotten;
}

std::size_t TelemetryRecorder::forget_unreported() {
  return forget_unreported_of(counters_) + forget_unreported_of(gauges_) +
         forget_unreported_of(histograms_);
}

// The label lists of the keys packed in one pass, each copied once.
class TelemetryRecorder::LabelCopies {
 public:
  LabelList copy_of(const LabelList& list) {
    auto [it, added] = copies_.try_emplace(list.get());
    if (added) it->second = make_label_list(*list);
    return it->second;
  }

 private:
  std::unordered_map<const std::vector<MetricLabel>*, LabelList> copies_;
};

template <typename Cell, typename Pack>
std::size_t TelemetryRecorder::pack_released_of(Part<Cell>& part, LabelCopies& labels,
                                                Pack pack) {
  std::size_t done = 0;
  for (auto& shard : part) {
    WriterLock lock(shard.mutex);
    Entries<Cell> packed;
    {
      MutexLock reporting_lock(reporting_mutex_);
      for (auto it = shard.map.begin(); it != shard.map.end();) {
        const Cell& cell = *it->second;
        const auto client = client_name_of(it->first);
        // Unreported metrics are forget_unreported()'s; a metric the exporter holds too keeps
        // its one cell.
        if (cell.packed() || cell.registries() != 1 || !is_final(it->second, 0) || !client ||
            !reporting_.contains(*client)) {
          ++it;
          continue;
        }
        if (std::shared_ptr<Cell> copy = pack(cell)) {
          copy->set_packed(true);
          packed.emplace_back(it->first.with_label_list(labels.copy_of(it->first.label_list())),
                              std::move(copy));
        }
        it = forget_entry(shard.map, it);
        ++done;
      }
    }
    for (auto& [key, cell] : packed) {
      cell->add_registry();
      shard.map.emplace(std::move(key), std::move(cell));
    }
  }
  return done;
}

std::size_t TelemetryRecorder::pack_released() {
  LabelCopies labels;
  std::size_t done = pack_released_of(counters_, labels, [](const CounterCell& c) {
    std::shared_ptr<CounterCell> copy;
    if (const std::uint64_t v = c.value(); v != 0) {
      copy = std::make_shared<CounterCell>();
      copy->increment(v);
    }
    return copy;
  });
  done += pack_released_of(gauges_, labels, [](const GaugeCell& g) {
    // A gauge is reported whatever its value.
    auto copy = std::make_shared<GaugeCell>();
    copy->set(g.value());
    return copy;
  });
  done += pack_released_of(histograms_, labels,
                           [](const SummaryHistogram& h) { return h.packed_interval(); });
  return done;
}

void TelemetryRecorder::add_reporting_client(const std::string& name) {
  MutexLock lock(reporting_mutex_);
  reporting_.insert(name);
}

void TelemetryRecorder::remove_reporting_client(const std::string& name) {
  MutexLock lock(reporting_mutex_);
  if (auto it = reporting_.find(name); it != reporting_.end()) reporting_.erase(it);
}

bool TelemetryRecorder::has_reporting_client(std::string_view name) const {
  MutexLock lock(reporting_mutex_);
  return reporting_.contains(name);
}

std::optional<std::string_view> TelemetryRecorder::client_name_of(const MetricKey& key) {
  std::optional<std::string_view> name;
  for (const auto& l : key.labels()) {
    if (l.key == "client_name") name = l.value;
  }
  return name;
}

bool TelemetryRecorder::forget_counter_if_final(const MetricKey& key, long extra_holders) {
  return forget_if_final(counters_, key, extra_holders);
}
bool TelemetryRecorder::forget_gauge_if_final(const MetricKey& key, long extra_holders) {
  return forget_if_final(gauges_, key, extra_holders);
}
bool TelemetryRecorder::forget_histogram_if_final(const MetricKey& key, long extra_holders) {
  return forget_if_final(histograms_, key, extra_holders);
}

}  // namespace nv
