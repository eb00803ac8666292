/*
 * Keeps the cells of telemetry-labelled counters, gauges and histograms in a power-of-two number
 * of hash-map shards per kind, each shard under its own shared mutex, so that registering an
 * existing key takes only a reader lock. A cell is final once registries, and any copies a caller
 * declares, are its only holders. Final cells are removed in one of two ways: they are dropped
 * (forget_if_final, forget_unreported, the sweep in cell_of), or pack_released folds them into
 * varint-encoded records per client under packed_mutex_. take_packed later moves those records out
 * and decodes them. reporting_mutex_ is only ever taken inside a shard lock or packed_mutex_,
 * never the other way round.
 */
#include "prod/metrics/telemetry_recorder.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>

#include "util/numeric/thousandths.h"
#include "util/sync/mutex.h"

namespace nv {

namespace {
// hardware_concurrency() may itself return 0, hence the max with 1. Examples: 6 requested gives 8
// shards, and 0 on a machine reporting 0 gives 1. The power of two lets key.hash() & mask_ pick a
// shard.
std::size_t shard_count_for(std::size_t requested) {
  if (requested == 0) requested = std::thread::hardware_concurrency();
  return std::bit_ceil(std::max<std::size_t>(requested, 1));
}

// Whether only registries, and `extra_holders` copies a caller took, hold the cell: its owners
// are gone and its value is final.
template <typename Cell>
bool is_final(const std::shared_ptr<Cell>& cell, long extra_holders) {
  // The reference parameter adds no holder of its own. Example: a cell registered here and with
  // the exporter (registries 2), with one entry copy the caller took (extra 1), is final while
  // use_count is at most 3.
  return cell.use_count() <= cell->registries() + extra_holders;
}

// Drops the entry at `it` and this recorder's registration of its cell; the entry after it.
template <typename Map>
typename Map::iterator forget_entry(Map& map, typename Map::iterator it) {
  // Dropping this recorder's registry count first keeps is_final correct for any other recorder
  // that still holds the cell. erase returns the next iterator, so the callers' loops keep
  // walking.
  it->second->remove_registry();
  return map.erase(it);
}

}  // namespace

// mask_ is declared before the parts, so it is already set when their shard counts are computed
// from it.
TelemetryRecorder::TelemetryRecorder(std::size_t shards)
    : mask_(shard_count_for(shards) - 1),
      counters_(mask_ + 1),
      gauges_(mask_ + 1),
      histograms_(mask_ + 1) {}

// Matches the key and value exactly, at any position among the labels.
bool TelemetryRecorder::is_telemetry_key(const MetricKey& key) {
  for (const auto& label : key.labels()) {
    if (label.key == "telemetry" && label.value == "true") return true;
  }
  return false;
}

template <typename Cell, typename OnNew>
std::shared_ptr<Cell> TelemetryRecorder::cell_of(Part<Cell>& part, const MetricKey& key,
                                                 std::shared_ptr<Cell> offered, OnNew on_new) {
  // A key without the telemetry label is never stored here; the offered cell, possibly null, goes
  // straight back.
  if (!is_telemetry_key(key)) return offered;
  auto& shard = part[key.hash() & mask_];
  {
    // Fast path: an existing cell is returned and any offered cell is ignored, so each key keeps
    // one cell.
    ReaderLock lock(shard.mutex);
    if (auto it = shard.map.find(key); it != shard.map.end()) return it->second;
  }
  WriterLock lock(shard.mutex);
  // Checked again under the writer lock, because another thread may have inserted the key between
  // the two locks.
  if (auto it = shard.map.find(key); it != shard.map.end()) return it->second;
  // Reusing the offered cell lets a cell another recorder already keeps be shared rather than
  // duplicated.
  auto cell = offered ? std::move(offered) : std::make_shared<Cell>();
  // Runs only for a cell newly registered here; for histograms it switches on the interval part
  // before any reader sees the cell.
  on_new(*cell);
  cell->add_registry();
  shard.map.emplace(key, cell);
  // The cell just inserted is never swept: the local copy and the map entry give it at least 2
  // holders against 1 registry. With kFirstSweep 256, if 300 entries survive a sweep, the next
  // comes at 600; if 100 survive, at 256.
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
  // Looks only and never inserts; null for a key that is not telemetry or is not registered.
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
  // Each shard is copied under its own reader lock, so the result is not one snapshot across
  // shards. Each copy adds a holder to its cell, which is what extra_holders accounts for.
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
  // A missing key, or one re-registered and already forgotten, reports false.
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return false;
  if (!is_final(it->second, extra_holders)) return false;
  forget_entry(shard.map, it);
  return true;
}

template <typename Cell>
std::size_t TelemetryRecorder::forget_unreported_in(Shard<Cell>& shard) {
  // Requires the shard's writer lock. An entry stays if it is still held, has no client_name
  // label, or belongs to a reporting client.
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
  {
    // Folded figures of a client that no longer reports: no report will take them.
    MutexLock lock(packed_mutex_);
    // packed_mutex_ is held while has_reporting_client locks reporting_mutex_, which keeps the
    // lock order packed_mutex_ before reporting_mutex_.
    std::erase_if(packed_, [&](const auto& entry) { return !has_reporting_client(entry.first); });
  }
  return forget_unreported_of(counters_) + forget_unreported_of(gauges_) +
         forget_unreported_of(histograms_);
}

namespace {

// The encoding of folded figures. Integers are LEB128 varints. A floating-point figure is kept
// as a report writes it, rounded to three decimals: a whole number as itself, another as its
// thousandths, each zigzagged and tagged in the low two bits; a figure the rounding leaves as it
// is (not finite, too large for thousandths) or a negative zero follows its tag as 8 raw bytes.
enum NumberTag : std::uint64_t { kWhole = 0, kThousandths = 1, kRaw = 2 };
// The values equal the index of each alternative in PackedFigures::Value (uint64_t, double,
// HistogramSummary). encode_into writes value.index() as the kind, and take_packed switches on it.
enum Kind : std::uint64_t { kCounter = 0, kGauge = 1, kHistogram = 2 };
// Which figures of a histogram's summary repeat the one before them, and are not written again.
enum Repeats : std::uint8_t { kMinIsMax = 1, kMeanIsMax = 2, kP90IsMedian = 4, kP99IsP90 = 8 };
// A new block's size: records are appended to the last block while they fit.
constexpr std::size_t kBlockBytes = 16 * 1024;

// Seven bits per byte, low bits first, with the high bit marking more bytes to come. Example: 300
// becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Maps signed to unsigned so that small magnitudes stay short: 0→0, -1→1, 1→2, -2→3.
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

void put_string(std::string& out, std::string_view text) {
  put_varint(out, text.size());
  out += text;
}

// What a report would write of `x`: the value rounded to three decimals (halves away from
// zero), or `x` itself where that rounding leaves it as it is.
struct Rounded {
  bool raw = true;
  double value = 0;  // when raw
  std::int64_t thousandths = 0;
};
// Where whole_thousandths gives no value, x is kept as it is and written raw.
Rounded rounded(double x) {
  const std::optional<double> k = whole_thousandths(x);
  if (!k) return {true, x};
  // A thousandths count of negative zero is kept raw as -0.0, because the integer forms would lose
  // its sign.
  if (*k == 0 && std::signbit(*k)) return {true, -0.0};
  return {false, 0, static_cast<std::int64_t>(*k)};
}

// Example: 3000 thousandths (3.0) is a whole number, so it is written as zigzag(3)=6, shifted and
// tagged 0, giving 24 in one byte. 2500 thousandths (2.5) is written as zigzag(2500)<<2|1, giving
// 20001.
void put_number(std::string& out, double x) {
  const Rounded r = rounded(x);
  if (r.raw) {
    put_varint(out, kRaw);
    char bytes[sizeof r.value];
    std::memcpy(bytes, &r.value, sizeof r.value);
    out.append(bytes, sizeof r.value);
  } else if (r.thousandths % 1000 == 0) {
    put_varint(out, zigzag(r.thousandths / 1000) << 2 | kWhole);
  } else {
    put_varint(out, zigzag(r.thousandths) << 2 | kThousandths);
  }
}

bool same_figure(double a, double b) {
  const Rounded ra = rounded(a);
  const Rounded rb = rounded(b);
  // Raw figures never count as the same, so a non-finite value or -0.0 is always written out in
  // full.
  return !ra.raw && !rb.raw && ra.thousandths == rb.thousandths;
}

void put_summary(std::string& out, const HistogramSummary& h) {
  std::uint8_t repeats = 0;
  if (same_figure(h.min, h.max)) repeats |= kMinIsMax;
  if (same_figure(h.mean, h.max)) repeats |= kMeanIsMax;
  if (same_figure(h.p90, h.median)) repeats |= kP90IsMedian;
  if (same_figure(h.p99, h.p90)) repeats |= kP99IsP90;
  // The field order here must match Reader::summary exactly, because the repeats byte decides
  // which of the later figures are present.
  put_varint(out, h.count);
  out += static_cast<char>(repeats);
  put_number(out, h.max);
  if (!(repeats & kMinIsMax)) put_number(out, h.min);
  if (!(repeats & kMeanIsMax)) put_number(out, h.mean);
  put_number(out, h.median);
  if (!(repeats & kP90IsMedian)) put_number(out, h.p90);
  if (!(repeats & kP99IsP90)) put_number(out, h.p99);
}

// Reads what the functions above wrote; the blocks are the recorder's own, so a record is
// always whole.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  // Stops at the end of the bytes even if the last byte still has its continuation bit set.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; at_ < bytes_.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(bytes_[at_++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
  std::string string() {
    const std::size_t n = varint();
    std::string text(bytes_.substr(at_, n));
    at_ += n;
    return text;
  }
  std::uint8_t byte() { return static_cast<std::uint8_t>(bytes_[at_++]); }
  double number() {
    const std::uint64_t v = varint();
    // The low two bits are the NumberTag; any tag other than 0 or 1 is read as 8 raw bytes.
    switch (v & 3) {
      case kWhole:
        return static_cast<double>(unzigzag(v >> 2));
      case kThousandths:
        return static_cast<double>(unzigzag(v >> 2)) / 1000;
      default: {
        double x = 0;
        std::memcpy(&x, bytes_.data() + at_, sizeof x);
        at_ += sizeof x;
        return x;
      }
    }
  }
  // Reads in put_summary's order; each figure flagged as repeated is copied from the one it
  // repeats.
  HistogramSummary summary() {
    HistogramSummary h;
    h.count = varint();
    const std::uint8_t repeats = byte();
    h.max = number();
    h.min = repeats & kMinIsMax ? h.max : number();
    h.mean = repeats & kMeanIsMax ? h.max : number();
    h.median = number();
    h.p90 = repeats & kP90IsMedian ? h.median : number();
    h.p99 = repeats & kP99IsP90 ? h.p90 : number();
    return h;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The labels of a key that a report groups by, and the name it reports the metric under.
struct FoldedKey {
  MetricLabels labels;
  std::string reported_name;
};
FoldedKey folded_key(const MetricKey& key, std::string_view client) {
  // If the labels cannot be read from the key, the figure is grouped under empty labels.
  auto labels = MetricLabels::from_key(key, ClientIdentifier("", "", "", std::string(client)));
  FoldedKey folded{labels ? std::move(*labels) : MetricLabels{}, {}};
  // The name is taken before api_name is cleared, so it keeps the API suffix while the group drops
  // it. A missing channel becomes the empty name, which groups client-level figures together.
  folded.reported_name = reported_name(key, folded.labels);
  folded.labels.api_name.reset();
  folded.labels.telemetry = false;
  if (!folded.labels.channel_name) folded.labels.channel_name.emplace();
  return folded;
}

}  // namespace

std::string reported_name(const MetricKey& key, const MetricLabels& labels) {
  if (labels.api_name) return key.name() + "_" + *labels.api_name;
  return key.name();
}

std::optional<PackedFigures::Value> reported_figure(const CounterCell& counter) {
  // A counter at 0 reports nothing.
  if (const std::uint64_t v = counter.value(); v != 0) return v;
  return std::nullopt;
}

std::optional<PackedFigures::Value> reported_figure(const GaugeCell& gauge) {
  return gauge.value();
}

Result<std::optional<PackedFigures::Value>> reported_figure(SummaryHistogram& histogram) {
  // Reading the histogram resets its interval part, so its next report starts from no values.
  auto s = histogram.summary(/*reset=*/true);
  if (!s) return std::unexpected(std::move(s).error());
  if (s->count == 0) return std::nullopt;
  return *s;
}

// The figures of one pack_released() pass, grouped by client and channel until they are encoded.
class TelemetryRecorder::Folding {
 public:
  // Figures are grouped by client, database, schema, pipe and channel; std::map keeps the groups
  // in a fixed order for encoding.
  void add(const MetricKey& key, std::string_view client, PackedFigures::Value value) {
    FoldedKey folded = folded_key(key, client);
    auto& figures = groups_[std::tuple(folded.labels.client_name, folded.labels.db_name,
                                       folded.labels.schema_name, folded.labels.pipe_name,
                                       *folded.labels.channel_name)];
    figures.emplace_back(std::move(folded.reported_name), std::move(value));
  }

  // Appends one record per channel to its client's blocks.
  void encode_into(std::map<std::string, PackedClient, std::less<>>& packed) {
    // The record layout is four strings (db, schema, pipe, channel), a figure count, then for each
    // figure a head varint and its value.
    std::string record;
    for (auto& [group, figures] : groups_) {
      const auto& [client, db, schema, pipe, channel] = group;
      PackedClient& to = packed[client];
      record.clear();
      put_string(record, db);
      put_string(record, schema);
      put_string(record, pipe);
      put_string(record, channel);
      put_varint(record, figures.size());
      for (auto& [name, value] : figures) {
        // Names are numbered per client by first appearance; a new name gets the current size of
        // the table as its id.
        const auto known = std::find(to.names.begin(), to.names.end(), name);
        const std::uint64_t id = static_cast<std::uint64_t>(known - to.names.begin());
        if (known == to.names.end()) to.names.push_back(std::move(name));
        // The name id above the two-bit kind.
        put_varint(record, id << 2 | value.index());
        std::visit(
            [&](const auto& v) {
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, std::uint64_t>) {
                put_varint(record, v);
              } else if constexpr (std::is_same_v<V, double>) {
                put_number(record, v);
              } else {
                put_summary(record, v);
              }
            },
            value);
      }
      // Example: a block holding 16,300 bytes cannot take a 200-byte record (16,500 > 16,384), so
      // a new block starts. A record bigger than kBlockBytes gets a block of its own size.
      if (to.blocks.empty() || to.blocks.back().size() + record.size() > kBlockBytes) {
        to.blocks.emplace_back().reserve(std::max(kBlockBytes, record.size()));
      }
      to.blocks.back() += record;
    }
  }

 private:
  using Group = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  std::map<Group, std::vector<std::pair<std::string, PackedFigures::Value>>> groups_;
};

template <typename Cell, typename Fold>
std::size_t TelemetryRecorder::pack_released_of(Part<Cell>& part, Folding& folding, Fold fold) {
  std::size_t done = 0;
  for (auto& shard : part) {
    WriterLock lock(shard.mutex);
    // Shard lock first, then reporting_mutex_, the same order as in forget_unreported_in.
    MutexLock reporting_lock(reporting_mutex_);
    for (auto it = shard.map.begin(); it != shard.map.end();) {
      const auto client = client_name_of(it->first);
      // Unreported metrics are forget_unreported()'s; a metric the exporter holds too keeps
      // its one cell.
      if (it->second->registries() != 1 || !is_final(it->second, 0) || !client ||
          !reporting_.contains(*client)) {
        ++it;
        continue;
      }
      // fold may reset a histogram. The entry is removed even when there is no figure to report.
      if (std::optional<PackedFigures::Value> value = fold(*it->second)) {
        folding.add(it->first, *client, std::move(*value));
      }
      it = forget_entry(shard.map, it);
      ++done;
    }
  }
  return done;
}

std::size_t TelemetryRecorder::pack_released() {
  Folding folding;
  std::size_t done =
      pack_released_of(counters_, folding, [](const CounterCell& c) { return reported_figure(c); });
  done += pack_released_of(gauges_, folding, [](const GaugeCell& g) { return reported_figure(g); });
  // A histogram whose summary fails has nothing to fold.
  done += pack_released_of(histograms_, folding, [](SummaryHistogram& h) {
    // A failed summary becomes "no figure", and the metric is still forgotten.
    return reported_figure(h).value_or(std::nullopt);
  });
  // packed_mutex_ is taken only after every shard lock has been released.
  MutexLock lock(packed_mutex_);
  folding.encode_into(packed_);
  return done;
}

std::vector<PackedFigures> TelemetryRecorder::take_packed(std::string_view client_name) {
  PackedClient taken;
  {
    MutexLock lock(packed_mutex_);
    auto it = packed_.find(client_name);
    if (it == packed_.end()) return {};
    // The client's figures are moved out under the lock and decoded outside it.
    taken = std::move(it->second);
    packed_.erase(it);
  }
  std::vector<PackedFigures> out;
  for (const std::string& block : taken.blocks) {
    for (Reader r(block); !r.done();) {
      PackedFigures& f = out.emplace_back();
      f.labels.client_name = std::string(client_name);
      f.labels.db_name = r.string();
      f.labels.schema_name = r.string();
      f.labels.pipe_name = r.string();
      f.labels.channel_name = r.string();
      const std::size_t n = r.varint();
      f.metrics.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t head = r.varint();
        // at() throws on an id that is not in the names table.
        std::string name = taken.names.at(head >> 2);
        switch (head & 3) {
          case kCounter:
            f.metrics.emplace_back(std::move(name), r.varint());
            break;
          case kGauge:
            f.metrics.emplace_back(std::move(name), r.number());
            break;
          default:
            f.metrics.emplace_back(std::move(name), r.summary());
            break;
        }
      }
    }
  }
  return out;
}

std::size_t TelemetryRecorder::packed_bytes() const {
  MutexLock lock(packed_mutex_);
  std::size_t bytes = 0;
  for (const auto& [client, p] : packed_) {
    // Capacity rather than size is counted, so reserved block space is included.
    for (const auto& b : p.blocks) bytes += b.capacity();
    for (const auto& n : p.names) bytes += n.capacity();
  }
  return bytes;
}

void TelemetryRecorder::add_reporting_client(const std::string& name) {
  MutexLock lock(reporting_mutex_);
  // A multiset, so each client of one name adds an occurrence.
  reporting_.insert(name);
}

void TelemetryRecorder::remove_reporting_client(const std::string& name) {
  MutexLock lock(reporting_mutex_);
  // Erasing through the iterator removes one occurrence only; the name keeps reporting while other
  // clients of that name remain.
  if (auto it = reporting_.find(name); it != reporting_.end()) reporting_.erase(it);
}

bool TelemetryRecorder::has_reporting_client(std::string_view name) const {
  MutexLock lock(reporting_mutex_);
  return reporting_.contains(name);
}

std::optional<std::string_view> TelemetryRecorder::client_name_of(const MetricKey& key) {
  std::optional<std::string_view> name;
  for (const auto& l : key.labels()) {
    // When client_name is repeated, the last label wins.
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
