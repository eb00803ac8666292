/*
 * Implements registration through a chain of recorders and the slots that choose the recorder in
 * effect. A plain registration calls the virtual cell method with no offered cell and wraps
 * whatever cell comes back in a handle. The fan-out first looks for a cell any member still holds,
 * then passes that cell through every member in order, each result becoming the next member's
 * offer. The process-wide slot is written once under a mutex and read without locking through an
 * atomic pointer. A thread-local pointer set by LocalRecorder takes precedence over it.
 */
#include "prod/metrics/recorder.h"

#include <atomic>
#include <mutex>

#include "prod/metrics/summary_histogram.h"
#include "util/sync/mutex.h"

namespace nv {

namespace {
// Installed once and never released: handles and the exporter may use it until the process ends.
std::atomic<Recorder*> g_recorder{nullptr};
// Serializes installers so the check and the store in set_global_recorder cannot interleave
// between two threads.
Mutex g_install_mutex;
// Heap-allocated and never deleted, so the installed recorder is not destroyed even during static
// destruction.
std::shared_ptr<Recorder>* g_recorder_owner NV_GUARDED_BY(g_install_mutex) = nullptr;
thread_local Recorder* t_local_recorder = nullptr;
}  // namespace

Counter Recorder::register_counter(const MetricKey& key) {
  // With nothing offered, a recorder that keeps the key returns its own cell or a new one;
  // otherwise the handle is empty.
  return Counter(counter_cell(key, nullptr));
}
Gauge Recorder::register_gauge(const MetricKey& key) { return Gauge(gauge_cell(key, nullptr)); }
Histogram Recorder::register_histogram(const MetricKey& key) {
  return Histogram(histogram_cell(key, nullptr));
}

namespace {
template <typename Cell, typename Held>
std::shared_ptr<Cell> held_in_chain(const std::vector<std::shared_ptr<Recorder>>& recorders,
                                    const MetricKey& key, Held held) {
  for (const auto& r : recorders) {
    // The first recorder in order that still holds a cell wins; later holders are not consulted.
    if (auto cell = ((*r).*held)(key)) return cell;
  }
  return nullptr;
}

// Offers every recorder, in order, the cell one of them still holds. Holding it here also keeps
// the holder from forgetting it meanwhile: a recorder forgets only a cell that no owner holds.
template <typename Cell, typename Held, typename Register>
std::shared_ptr<Cell> register_in_chain(const std::vector<std::shared_ptr<Recorder>>& recorders,
                                        const MetricKey& key, std::shared_ptr<Cell> offered,
                                        Held held, Register register_cell) {
  // A caller's own offered cell skips the lookup entirely.
  if (!offered) offered = held_in_chain<Cell>(recorders, key, held);
  // Each recorder's result becomes the next one's offer. For example, if A still holds c1 and B
  // has forgotten the key, the lookup yields c1, A returns c1 and B adopts c1, so both share one
  // cell.
  for (const auto& r : recorders) offered = ((*r).*register_cell)(key, std::move(offered));
  return offered;
}
}  // namespace

std::shared_ptr<CounterCell> FanoutRecorder::counter_cell(const MetricKey& key,
                                                          std::shared_ptr<CounterCell> offered) {
  return register_in_chain(recorders_, key, std::move(offered), &Recorder::held_counter_cell,
                           &Recorder::counter_cell);
}

std::shared_ptr<GaugeCell> FanoutRecorder::gauge_cell(const MetricKey& key,
                                                      std::shared_ptr<GaugeCell> offered) {
  return register_in_chain(recorders_, key, std::move(offered), &Recorder::held_gauge_cell,
                           &Recorder::gauge_cell);
}

std::shared_ptr<SummaryHistogram> FanoutRecorder::histogram_cell(
    const MetricKey& key, std::shared_ptr<SummaryHistogram> offered) {
  return register_in_chain(recorders_, key, std::move(offered), &Recorder::held_histogram_cell,
                           &Recorder::histogram_cell);
}

std::shared_ptr<CounterCell> FanoutRecorder::held_counter_cell(const MetricKey& key) {
  return held_in_chain<CounterCell>(recorders_, key, &Recorder::held_counter_cell);
}
std::shared_ptr<GaugeCell> FanoutRecorder::held_gauge_cell(const MetricKey& key) {
  return held_in_chain<GaugeCell>(recorders_, key, &Recorder::held_gauge_cell);
}
std::shared_ptr<SummaryHistogram> FanoutRecorder::held_histogram_cell(const MetricKey& key) {
  return held_in_chain<SummaryHistogram>(recorders_, key, &Recorder::held_histogram_cell);
}

Result<void> set_global_recorder(std::shared_ptr<Recorder> recorder) {
  MutexLock lock(g_install_mutex);
  // Checked under the mutex, so of two concurrent installs only the first succeeds.
  if (g_recorder.load(std::memory_order_acquire) != nullptr) {
    return std::unexpected(IngestError::fatal(
        "attempted to set a recorder after the metrics system was already initialized"));
  }
  // Kept for the life of the process on purpose.
  g_recorder_owner = new std::shared_ptr<Recorder>(std::move(recorder));
  // The release store happens only after the owner exists, so an acquire load that sees the
  // pointer also sees the recorder it points to.
  g_recorder.store(g_recorder_owner->get(), std::memory_order_release);
  return {};
}

bool has_global_recorder() noexcept { return g_recorder.load(std::memory_order_acquire); }

Recorder* current_recorder() noexcept {
  // A thread-local recorder shadows the global one even when a global one is installed.
  if (t_local_recorder != nullptr) return t_local_recorder;
  return g_recorder.load(std::memory_order_acquire);
}

LocalRecorder::LocalRecorder(std::shared_ptr<Recorder> recorder)
    : recorder_(std::move(recorder)), previous_(t_local_recorder) {
  t_local_recorder = recorder_.get();
}

LocalRecorder::~LocalRecorder() { t_local_recorder = previous_; }

}  // namespace nv
