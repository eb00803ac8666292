// The Prometheus side of the metrics: PrometheusRecorder keeps every registered metric and
// writes the text exposition (counters, gauges, histograms as summaries), hiding a metric whose
// value has not changed for the idle timeout; PrometheusExporter serves that text over HTTP/1.1
// (GET /metrics and GET /) from a listening socket on the worker runtime.
// Any thread may register, update and render. The exporter's accept task and its connection
// tasks are stopped by shutdown() or the exporter's destructor; the one installed at bootstrap
// is kept until the process ends.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <system_error>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "prod/ingest_error.h"
#include "prod/metrics/recorder.h"
#include "prod/metrics/summary_histogram.h"
#include "util/runtime/runtime.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"

namespace nv {

inline constexpr std::chrono::seconds kPrometheusIdleTimeout{300};
inline constexpr double kPrometheusQuantiles[] = {0, 0.5, 0.9, 0.99, 1};
// A scraper sends its request head as soon as it has connected; a peer that has not sent it by
// then is dropped, so that a silent or slow peer holds a connection slot only briefly.
inline constexpr std::chrono::seconds kPrometheusRequestHeadTimeout{5};
// Connections the exporter holds at once. Beyond it, a new connection takes the slot of the
// oldest one still waiting for its request head, else of the one whose peer has taken no bytes
// of its answer for longest; when every slot is answering a peer that takes its bytes, new
// connections wait in the listen backlog.
inline constexpr std::size_t kPrometheusMaxConnections = 64;
// A scrape generation: requests that arrive within this time of the start of a rendering of the
// exposition (or during it) share that rendering, so the page is rendered about once per this
// time at most however many requests come, and a connection holds a share of it, not a copy.
// The latest rendering is kept for the requests still to come.
inline constexpr std::chrono::seconds kPrometheusPageReuse{1};
// The bytes of rendered pages that connections may hold at once. While the pages held come to
// this, a request gets the latest rendering however old it is.
inline constexpr std::size_t kPrometheusAnswerBytesCap = std::size_t{32} << 20;

// Parses "<IPv4>:<port>" or "[<IPv6>]:<port>" (port a decimal number up to 65535). No host name
// is resolved. On failure: the parse error's text, "invalid socket address syntax".
std::expected<asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);
// "127.0.0.1:9000", "[::1]:9000".
std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint);

class PrometheusRecorder final : public Recorder {
 public:
  // `clock` decides when a metric has been idle for `idle_timeout`.
  explicit PrometheusRecorder(std::shared_ptr<Clock> clock,
                              std::chrono::nanoseconds idle_timeout = kPrometheusIdleTimeout);

  std::shared_ptr<CounterCell> counter_cell(const MetricKey& key,
                                            std::shared_ptr<CounterCell> offered) override;
  std::shared_ptr<GaugeCell> gauge_cell(const MetricKey& key,
                                        std::shared_ptr<GaugeCell> offered) override;
  std::shared_ptr<SummaryHistogram> histogram_cell(
      const MetricKey& key, std::shared_ptr<SummaryHistogram> offered) override;
  std::shared_ptr<CounterCell> held_counter_cell(const MetricKey& key) override;
  std::shared_ptr<GaugeCell> held_gauge_cell(const MetricKey& key) override;
  std::shared_ptr<SummaryHistogram> held_histogram_cell(const MetricKey& key) override;

  // The text exposition (format 0.0.4) of every metric changed within the idle timeout,
  // families sorted by name. A metric idle that long whose owners have all released it is
  // forgotten; one still held reappears once its value changes.
  std::string render();

 private:
  enum class Kind { Counter, Gauge, Histogram };
  struct Entry {
    Kind kind;
    std::shared_ptr<CounterCell> counter;
    std::shared_ptr<GaugeCell> gauge;
    std::shared_ptr<SummaryHistogram> histogram;
    std::uint64_t last_seen = 0;  // counter value, gauge bits or histogram count
    std::chrono::steady_clock::time_point last_change;
  };
  template <typename Cell>
  static std::shared_ptr<Cell> cell_in(const Entry& entry);
  template <typename Cell>
  std::shared_ptr<Cell> cell_of(const MetricKey& key, Kind kind, std::shared_ptr<Cell> offered);
  template <typename Cell>
  std::shared_ptr<Cell> held_of(const MetricKey& key, Kind kind);

  std::shared_ptr<Clock> clock_;
  std::chrono::nanoseconds idle_timeout_;
  Mutex mutex_;
  std::unordered_map<MetricKey, Entry, MetricKeyHash> entries_ NV_GUARDED_BY(mutex_);
};

class PrometheusExporter {
 public:
  // Binds and listens on `endpoint` (port 0: a free port) and starts serving on `runtime`;
  // `clock` times the connections' deadlines and the pauses after failed accepts (null: the
  // real clock). Fails with the socket error when the address cannot be bound.
  static std::expected<std::unique_ptr<PrometheusExporter>, std::error_code> start(
      RuntimeHandle runtime, asio::ip::tcp::endpoint endpoint,
      std::shared_ptr<PrometheusRecorder> recorder, std::shared_ptr<Clock> clock = nullptr);
  ~PrometheusExporter();
  PrometheusExporter(const PrometheusExporter&) = delete;
  PrometheusExporter& operator=(const PrometheusExporter&) = delete;

  // The bound address (with the port actually chosen).
  asio::ip::tcp::endpoint local_endpoint() const { return local_; }
  // Closes the listening socket and aborts the serving tasks. Idempotent.
  void shutdown();
  // The bytes of the rendered pages that connections hold now.
  std::size_t answer_bytes() const;

  struct State;

 private:
  PrometheusExporter(RuntimeHandle runtime, std::shared_ptr<State> state,
                     asio::ip::tcp::endpoint local, TaskHandle<void> accept_task);
  RuntimeHandle runtime_;
  std::shared_ptr<State> state_;
  asio::ip::tcp::endpoint local_;
  TaskHandle<void> accept_task_;
};

}  // namespace nv
