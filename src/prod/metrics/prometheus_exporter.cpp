#include "prod/metrics/prometheus_exporter.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <asio/redirect_error.hpp>
#include <asio/bind_executor.hpp>
#include <asio/read_until.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <bit>
#include <charconv>
#include <cmath>

#include "util/log/log.h"
#include "util/log/repeated_failure_log.h"
#include "util/runtime/async_mutex.h"
#include "util/runtime/kick.h"
#include "util/runtime/timeout.h"
#include "util/text/ascii.h"
#include "util/sync/mutex.h"

namespace nv {

namespace {

constexpr std::string_view kLogTarget = "core::prod::metrics";
// A request head larger than this is refused; the endpoint takes no body.
constexpr std::size_t kMaxRequestHead = 8 * 1024;
// A peer that has not taken the answer by then is dropped.
constexpr std::chrono::seconds kAnswerTimeout{10};
// Pauses of the accept loop after failed accepts: the first, and the most it grows to.
constexpr std::chrono::milliseconds kAcceptRetryFirst{50};
constexpr std::chrono::milliseconds kAcceptRetryMax{1000};
// Failed accepts are logged at most once per this interval.
constexpr std::chrono::seconds kAcceptFailureLogInterval{60};

std::unexpected<std::string> invalid_syntax() {
  return std::unexpected<std::string>("invalid socket address syntax");
}

std::optional<unsigned short> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// Prometheus metric names allow [a-zA-Z_:][a-zA-Z0-9_:]*; anything else becomes '_' so that a
// stray name cannot break the exposition.
std::string exposition_name(std::string_view name) {
  std::string out(name);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    const bool ok = is_ascii_alpha(c) || c == '_' || c == ':' || (i > 0 && is_ascii_digit(c));
    if (!ok) out[i] = '_';
  }
  if (out.empty()) out = "_";
  return out;
}

void append_label_value(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void append_labels(std::string& out, const MetricKey& key, std::string_view quantile = {}) {
  if (key.labels().empty() && quantile.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& l : key.labels()) {
    if (!first) out += ',';
    first = false;
    out += exposition_name(l.key);
    out += "=\"";
    append_label_value(out, l.value);
    out += '"';
  }
  if (!quantile.empty()) {
    if (!first) out += ',';
    out += "quantile=\"";
    out += quantile;
    out += '"';
  }
  out += '}';
}

void append_number(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace

std::expected<asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return invalid_syntax();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid_syntax();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto port_number = parse_port(port);
  // A scope suffix ("%eth0") would name an interface: not an address.
  if (!port_number || host.find('%') != std::string_view::npos) {
    return invalid_syntax();
  }
  std::error_code ec;
  asio::ip::address address;
  if (v6) {
    address = asio::ip::make_address_v6(std::string(host), ec);
  } else {
    address = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return invalid_syntax();
  return asio::ip::tcp::endpoint(address, *port_number);
}

std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// ---- recorder ----

PrometheusRecorder::PrometheusRecorder(std::shared_ptr<Clock> clock,
                                       std::chrono::nanoseconds idle_timeout)
    : clock_(or_system_clock(std::move(clock))), idle_timeout_(idle_timeout) {}

template <typename Cell>
std::shared_ptr<Cell> PrometheusRecorder::cell_in(const Entry& entry) {
  if constexpr (std::is_same_v<Cell, CounterCell>) return entry.counter;
  if constexpr (std::is_same_v<Cell, GaugeCell>) return entry.gauge;
  if constexpr (std::is_same_v<Cell, SummaryHistogram>) return entry.histogram;
}

template <typename Cell>
std::shared_ptr<Cell> PrometheusRecorder::held_of(const MetricKey& key, Kind kind) {
  MutexLock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.kind != kind) return nullptr;
  return cell_in<Cell>(it->second);
}

template <typename Cell>
std::shared_ptr<Cell> PrometheusRecorder::cell_of(const MetricKey& key, Kind kind,
                                                  std::shared_ptr<Cell> offered) {
  MutexLock lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.kind == kind) return cell_in<Cell>(it->second);
  if (it != entries_.end()) {
    // The same key registered as another kind: the first registration keeps the name.
    return offered;
  }
  auto cell = offered ? std::move(offered) : std::make_shared<Cell>();
  cell->add_registry();
  Entry entry{kind, nullptr, nullptr, nullptr, 0, clock_->now()};
  if constexpr (std::is_same_v<Cell, CounterCell>) {
    entry.counter = cell;
    entry.last_seen = cell->value();
  }
  if constexpr (std::is_same_v<Cell, GaugeCell>) {
    entry.gauge = cell;
    entry.last_seen = std::bit_cast<std::uint64_t>(cell->value());
  }
  if constexpr (std::is_same_v<Cell, SummaryHistogram>) {
    cell->keep_exposition();
    entry.histogram = cell;
  }
  entries_.emplace(key, std::move(entry));
  return cell;
}

std::shared_ptr<CounterCell> PrometheusRecorder::counter_cell(
    const MetricKey& key, std::shared_ptr<CounterCell> offered) {
  return cell_of(key, Kind::Counter, std::move(offered));
}
std::shared_ptr<GaugeCell> PrometheusRecorder::gauge_cell(const MetricKey& key,
                                                          std::shared_ptr<GaugeCell> offered) {
  return cell_of(key, Kind::Gauge, std::move(offered));
}
std::shared_ptr<SummaryHistogram> PrometheusRecorder::histogram_cell(
    const MetricKey& key, std::shared_ptr<SummaryHistogram> offered) {
  return cell_of(key, Kind::Histogram, std::move(offered));
}

std::shared_ptr<CounterCell> PrometheusRecorder::held_counter_cell(const MetricKey& key) {
  return held_of<CounterCell>(key, Kind::Counter);
}
std::shared_ptr<GaugeCell> PrometheusRecorder::held_gauge_cell(const MetricKey& key) {
  return held_of<GaugeCell>(key, Kind::Gauge);
}
std::shared_ptr<SummaryHistogram> PrometheusRecorder::held_histogram_cell(const MetricKey& key) {
  return held_of<SummaryHistogram>(key, Kind::Histogram);
}

std::string PrometheusRecorder::render() {
  struct Row {
    const MetricKey* key;
    const Entry* entry;
    HistogramExposition histogram;
  };
  std::string out;
  MutexLock lock(mutex_);
  const auto now = clock_->now();
  std::vector<Row> rows;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    std::uint64_t seen = 0;
    HistogramExposition h;
    long holders = 0;
    RegisteredCell* cell = nullptr;
    switch (e.kind) {
      case Kind::Counter:
        seen = e.counter->value();
        holders = e.counter.use_count();
        cell = e.counter.get();
        break;
      case Kind::Gauge:
        seen = std::bit_cast<std::uint64_t>(e.gauge->value());
        holders = e.gauge.use_count();
        cell = e.gauge.get();
        break;
      case Kind::Histogram:
        h = e.histogram->exposition(kPrometheusQuantiles);
        seen = h.count;
        holders = e.histogram.use_count();
        cell = e.histogram.get();
        break;
    }
    if (seen != e.last_seen) {
      e.last_seen = seen;
      e.last_change = now;
    }
    if (now - e.last_change >= idle_timeout_) {
      // Registration hands out cells under this lock, so no owner can appear meanwhile.
      if (holders <= cell->registries()) {
        cell->remove_registry();
        it = entries_.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    rows.push_back(Row{&it->first, &e, std::move(h)});
    ++it;
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.key->name() != b.key->name()) return a.key->name() < b.key->name();
    return std::lexicographical_compare(
        a.key->labels().begin(), a.key->labels().end(), b.key->labels().begin(),
        b.key->labels().end(), [](const MetricLabel& x, const MetricLabel& y) {
          return std::tie(x.key, x.value) < std::tie(y.key, y.value);
        });
  });
  const std::string* family = nullptr;
  for (const Row& row : rows) {
    const std::string name = exposition_name(row.key->name());
    if (family == nullptr || *family != row.key->name()) {
      family = &row.key->name();
      const char* type = row.entry->kind == Kind::Counter ? "counter"
                         : row.entry->kind == Kind::Gauge ? "gauge"
                                                          : "summary";
      fmt::format_to(std::back_inserter(out), "# TYPE {} {}\n", name, type);
    }
    switch (row.entry->kind) {
      case Kind::Counter:
        out += name;
        append_labels(out, *row.key);
        fmt::format_to(std::back_inserter(out), " {}\n", row.entry->counter->value());
        break;
      case Kind::Gauge:
        out += name;
        append_labels(out, *row.key);
        out += ' ';
        append_number(out, row.entry->gauge->value());
        out += '\n';
        break;
      case Kind::Histogram: {
        for (std::size_t i = 0; i < std::size(kPrometheusQuantiles); ++i) {
          out += name;
          append_labels(out, *row.key, fmt::format("{}", kPrometheusQuantiles[i]));
          out += ' ';
          // An empty summary has no quantiles to show: Prometheus writes NaN for those.
          append_number(out, row.histogram.count ? row.histogram.quantiles[i] : std::nan(""));
          out += '\n';
        }
        out += name;
        out += "_sum";
        append_labels(out, *row.key);
        out += ' ';
        append_number(out, row.histogram.sum);
        out += '\n';
        out += name;
        out += "_count";
        append_labels(out, *row.key);
        fmt::format_to(std::back_inserter(out), " {}\n", row.histogram.count);
        break;
      }
    }
  }
  return out;
}

// ---- exporter ----

namespace {

// Where a connection is: waiting for its request head (it may then be evicted for a newer
// connection), answering, or evicted. The first of the connection and the evictor to move it
// out of Waiting decides. While answering, the connection notes each write that moved bytes (a
// stamp from one counter of the exporter, so the smallest stamp made progress longest ago) and
// whether it is stalled, waiting for its peer to take bytes.
class ConnectionSlot {
 public:
  // By the connection, once its head has arrived: false when it was evicted first.
  bool start_answer() noexcept { return leave_waiting(kAnswering); }
  // By the accept loop: false when the connection is answering already.
  bool evict() noexcept { return leave_waiting(kEvicted); }

  void progressed(std::uint64_t stamp) noexcept {
    progress_.store(stamp, std::memory_order_relaxed);
  }
  std::uint64_t progress() const noexcept { return progress_.load(std::memory_order_relaxed); }
  void set_stalled(bool stalled) noexcept { stalled_.store(stalled, std::memory_order_relaxed); }
  bool stalled() const noexcept { return stalled_.load(std::memory_order_relaxed); }

  AbortHandle task;  // under the exporter's mutex

 private:
  static constexpr int kWaiting = 0;
  static constexpr int kAnswering = 1;
  static constexpr int kEvicted = 2;
  bool leave_waiting(int to) noexcept {
    int expected = kWaiting;
    return phase_.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
  }
  std::atomic<int> phase_{kWaiting};
  std::atomic<std::uint64_t> progress_{0};
  std::atomic<bool> stalled_{false};
};

// One rendering of the exposition, shared by every connection that answers with it. Its bytes
// count in the exporter's total while any connection holds it.
class RenderedPage {
 public:
  RenderedPage(std::chrono::steady_clock::time_point begun, std::string body,
               std::shared_ptr<std::atomic<std::size_t>> held_bytes)
      : begun_(begun), body_(std::move(body)), held_bytes_(std::move(held_bytes)) {
    held_bytes_->fetch_add(body_.size(), std::memory_order_relaxed);
  }
  ~RenderedPage() { held_bytes_->fetch_sub(body_.size(), std::memory_order_relaxed); }
  RenderedPage(const RenderedPage&) = delete;
  RenderedPage& operator=(const RenderedPage&) = delete;

  // When its rendering began, on the exporter's clock.
  std::chrono::steady_clock::time_point begun() const noexcept { return begun_; }
  std::string_view body() const noexcept { return body_; }

 private:
  std::chrono::steady_clock::time_point begun_;
  std::string body_;
  std::shared_ptr<std::atomic<std::size_t>> held_bytes_;
};

}  // namespace

struct PrometheusExporter::State {
  std::shared_ptr<PrometheusRecorder> recorder;
  std::shared_ptr<Clock> clock;
  asio::ip::tcp::acceptor acceptor;
  Kick slot_freed;  // kicked by each connection as it ends or stalls
  Mutex mutex;
  std::vector<std::shared_ptr<ConnectionSlot>> connections NV_GUARDED_BY(mutex);  // oldest first
  bool stopped NV_GUARDED_BY(mutex) = false;
  std::atomic<std::uint64_t> progress_stamps{0};

  // Renderings: one at a time, shared by the requests of one scrape generation.
  AsyncMutex render_lock;
  std::shared_ptr<std::atomic<std::size_t>> page_bytes =
      std::make_shared<std::atomic<std::size_t>>(0);
  // Kept for the requests of its generation that are still to come.
  std::shared_ptr<const RenderedPage> latest_page NV_GUARDED_BY(mutex);

  State(std::shared_ptr<PrometheusRecorder> r, std::shared_ptr<Clock> c,
        asio::io_context::executor_type ex)
      : recorder(std::move(r)), clock(std::move(c)), acceptor(ex) {}

  std::uint64_t next_stamp() noexcept {
    return progress_stamps.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // Whether a new connection may be served now. At the limit, the oldest connection still
  // waiting for its request head gives up its slot; failing that, of the connections whose
  // peers are not taking their answers, the one that moved no bytes for longest.
  bool make_room() NV_REQUIRES(mutex) {
    std::erase_if(connections, [](const auto& c) { return c->task.is_finished(); });
    if (connections.size() < kPrometheusMaxConnections) return true;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if ((*it)->evict()) {
        (*it)->task.abort();
        connections.erase(it);
        return true;
      }
    }
    auto slowest = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if ((*it)->stalled() && (slowest == connections.end() ||
                               (*it)->progress() < (*slowest)->progress())) {
        slowest = it;
      }
    }
    if (slowest == connections.end()) return false;
    (*slowest)->task.abort();
    connections.erase(slowest);
    return true;
  }
};

namespace {

// The page for a request that arrived at `arrived`: the latest rendering when it began less
// than kPrometheusPageReuse before that (or after it), else a new one. While the pages
// connections hold come to kPrometheusAnswerBytesCap, the latest rendering is shared however old,
// so that peers slow to take their answers cannot make the exporter hold a page each.
asio::awaitable<std::shared_ptr<const RenderedPage>> page_for(
    std::shared_ptr<PrometheusExporter::State> state, std::chrono::steady_clock::time_point arrived) {
  // Requests that arrive during a rendering wait for it here, and then share it.
  auto rendering = co_await state->render_lock.lock();
  std::shared_ptr<const RenderedPage> latest;
  {
    MutexLock lock(state->mutex);
    latest = state->latest_page;
  }
  if (latest && (arrived - latest->begun() < kPrometheusPageReuse ||
                 state->page_bytes->load(std::memory_order_relaxed) >=
                     kPrometheusAnswerBytesCap)) {
    co_return latest;
  }
  const auto begun = state->clock->now();
  auto page =
      std::make_shared<const RenderedPage>(begun, state->recorder->render(), state->page_bytes);
  {
    MutexLock lock(state->mutex);
    state->latest_page = page;
  }
  co_return page;
}

// Whether an answer carries its body (a HEAD request gets the head alone).
enum class AnswerBody : bool { kSend, kOmit };

std::string http_head(std::string_view status, std::string_view content_type,
                      std::size_t content_length) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      status, content_type, content_length);
}

struct RequestHead {
  std::error_code ec;  // not_found: the head outgrew kMaxRequestHead
  std::string text;
};

asio::awaitable<RequestHead> read_request_head(std::shared_ptr<asio::ip::tcp::socket> socket) {
  RequestHead head;
  co_await asio::async_read_until(*socket, asio::dynamic_buffer(head.text, kMaxRequestHead),
                                  "\r\n\r\n",
                                  asio::redirect_error(asio::use_awaitable, head.ec));
  co_return head;
}

// What a request asks for: the exposition (with or without its body), or an error answer.
struct Route {
  std::string_view error_status;  // empty for the exposition
  AnswerBody body = AnswerBody::kSend;
};

Route route_of(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = sp1 == std::string_view::npos || sp2 == std::string_view::npos
                                ? std::string_view()
                                : line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  const bool head_only = method == "HEAD";
  const AnswerBody body = head_only ? AnswerBody::kOmit : AnswerBody::kSend;
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return {"400 Bad Request", AnswerBody::kSend};
  }
  if (method != "GET" && !head_only) return {"405 Method Not Allowed", AnswerBody::kSend};
  if (target != "/metrics" && target != "/") return {"404 Not Found", body};
  return {{}, body};
}

// Writes `data` whole. Each write takes what the socket's buffer has room for; while it has
// none, the connection is marked stalled (and the accept loop, which may be waiting for a slot,
// is told). False when the connection failed or was cancelled.
asio::awaitable<bool> write_fully(std::shared_ptr<PrometheusExporter::State> state,
                                  std::shared_ptr<asio::ip::tcp::socket> socket,
                                  std::shared_ptr<ConnectionSlot> slot, std::string_view data) {
  while (!data.empty()) {
    std::error_code ec;
    const std::size_t n = socket->write_some(asio::buffer(data), ec);
    if (!ec) {
      data.remove_prefix(n);
      slot->progressed(state->next_stamp());
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    slot->set_stalled(true);
    state->slot_freed.kick();
    co_await socket->async_wait(asio::ip::tcp::socket::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
    slot->set_stalled(false);
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<void> write_answer(std::shared_ptr<PrometheusExporter::State> state,
                                   std::shared_ptr<asio::ip::tcp::socket> socket,
                                   std::shared_ptr<ConnectionSlot> slot, std::string head,
                                   std::shared_ptr<const RenderedPage> page) {
  if (!co_await write_fully(state, socket, slot, head) || !page) co_return;
  co_await write_fully(state, socket, slot, page->body());
}

// Answers one request and closes the connection. A peer gets kPrometheusRequestHeadTimeout to
// send its request head and kAnswerTimeout to take the answer; then the socket goes with the
// task.
asio::awaitable<void> serve_connection(std::shared_ptr<PrometheusExporter::State> state,
                                       std::shared_ptr<asio::ip::tcp::socket> socket,
                                       std::shared_ptr<ConnectionSlot> slot) {
  struct FreeSlotOnExit {
    Kick kick;
    ~FreeSlotOnExit() { kick.kick(); }
  } free_slot_on_exit{state->slot_freed};
  auto head = co_await with_timeout(state->clock, kPrometheusRequestHeadTimeout,
                                    read_request_head(socket));
  if (!head || (head->ec && head->ec != asio::error::not_found)) co_return;
  if (!slot->start_answer()) co_return;
  slot->progressed(state->next_stamp());
  const auto arrived = state->clock->now();
  std::string answer_head;
  std::shared_ptr<const RenderedPage> page;
  const Route route = head->ec ? Route{"431 Request Header Fields Too Large", AnswerBody::kSend}
                               : route_of(head->text);
  if (!route.error_status.empty()) {
    answer_head = http_head(route.error_status, "text/plain", 0);
  } else {
    page = co_await page_for(state, arrived);
    answer_head = http_head("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                            page->body().size());
    if (route.body == AnswerBody::kOmit) page.reset();
  }
  std::error_code ec;
  socket->non_blocking(true, ec);
  if (ec) co_return;
  co_await with_timeout(state->clock, kAnswerTimeout,
                        write_answer(state, socket, slot, std::move(answer_head), std::move(page)));
  std::error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

// Paces the accept loop after failed accepts. The usual cause, descriptors exhausted, leaves the
// connection in the listen backlog, where it makes the listener ready again at once: retried at
// once, the loop would spin and log each failure. The pause doubles from kAcceptRetryFirst to
// kAcceptRetryMax and starts over after an accept succeeds; a failure is logged at most once
// per kAcceptFailureLogInterval, with the number of failures since the previous line.
class AcceptRetry {
 public:
  explicit AcceptRetry(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // Logs the failure when its turn has come; how long to wait before accepting again.
  std::chrono::nanoseconds failed(const std::error_code& ec) {
    if (const auto failures = log_.failed(clock_->now())) {
      if (*failures == 1) {
        NV_LOG_WARN(kLogTarget, "Prometheus exporter: accept failed: {}", ec.message());
      } else {
        NV_LOG_WARN(kLogTarget,
                    "Prometheus exporter: accept failed: {} ({} failures since the previous "
                    "report)",
                    ec.message(), *failures);
      }
    }
    pause_ = pause_ == std::chrono::milliseconds::zero() ? kAcceptRetryFirst
                                                          : std::min(pause_ * 2, kAcceptRetryMax);
    return pause_;
  }
  void succeeded() noexcept { pause_ = std::chrono::milliseconds::zero(); }

 private:
  std::shared_ptr<Clock> clock_;
  RepeatedFailureLog log_{kAcceptFailureLogInterval};
  std::chrono::milliseconds pause_{0};
};

// Takes the next connection: at once when one waits in the listen backlog, else once one
// arrives. Trying first matters after a failed accept: the reactor watches the listener
// edge-triggered, so a connection that already waited would bring no new readiness and stay
// in the backlog until another one arrived. The acceptor is in non-blocking mode.
asio::awaitable<std::error_code> accept_next(std::shared_ptr<PrometheusExporter::State> state,
                                             std::shared_ptr<asio::ip::tcp::socket> socket) {
  std::error_code ec;
  state->acceptor.accept(*socket, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  ec = {};
  co_await state->acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<void> accept_loop(RuntimeHandle runtime,
                                  std::shared_ptr<PrometheusExporter::State> state) {
  struct CloseOnExit {
    asio::ip::tcp::acceptor& acceptor;
    ~CloseOnExit() {
      std::error_code ignored;
      acceptor.close(ignored);
    }
  } close_on_exit{state->acceptor};
  AcceptRetry retry(state->clock);
  for (;;) {
    auto socket = std::make_shared<asio::ip::tcp::socket>(runtime.executor());
    const std::error_code ec = co_await accept_next(state, socket);
    if (ec) {
      if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
      co_await state->clock->sleep(retry.failed(ec));
      continue;
    }
    retry.succeeded();
    // Every slot busy answering: this connection waits until one ends, the next ones in the
    // listen backlog.
    for (;;) {
      {
        MutexLock lock(state->mutex);
        if (state->stopped) co_return;
        if (state->make_room()) {
          auto slot = std::make_shared<ConnectionSlot>();
          slot->task =
              runtime.spawn(serve_connection(state, std::move(socket), slot)).abort_handle();
          state->connections.push_back(std::move(slot));
          break;
        }
      }
      co_await state->slot_freed.wait();
    }
    // The connection's first step (reading a request head that has arrived already) runs on
    // this worker only once this task steps aside; under a flood of connections the listen
    // backlog never empties, and without this each connection would be evicted unread.
    co_await yield_now();
  }
}

}  // namespace

std::expected<std::unique_ptr<PrometheusExporter>, std::error_code> PrometheusExporter::start(
    RuntimeHandle runtime, asio::ip::tcp::endpoint endpoint,
    std::shared_ptr<PrometheusRecorder> recorder, std::shared_ptr<Clock> clock) {
  auto state = std::make_shared<State>(std::move(recorder), or_system_clock(std::move(clock)),
                                       runtime.executor());
  std::error_code ec;
  auto& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  asio::ip::tcp::endpoint local;
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(ec);
  }
  auto task = runtime.spawn(accept_loop(runtime, state));
  return std::unique_ptr<PrometheusExporter>(
      new PrometheusExporter(std::move(runtime), std::move(state), local, std::move(task)));
}

PrometheusExporter::PrometheusExporter(RuntimeHandle runtime, std::shared_ptr<State> state,
                                       asio::ip::tcp::endpoint local, TaskHandle<void> accept_task)
    : runtime_(std::move(runtime)),
      state_(std::move(state)),
      local_(local),
      accept_task_(std::move(accept_task)) {}

std::size_t PrometheusExporter::answer_bytes() const {
  return state_->page_bytes->load(std::memory_order_relaxed);
}

PrometheusExporter::~PrometheusExporter() { shutdown(); }

void PrometheusExporter::shutdown() {
  std::vector<std::shared_ptr<ConnectionSlot>> connections;
  {
    MutexLock lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    connections.swap(state_->connections);
  }
  // The accept task closes the listening socket as it unwinds (the acceptor is its alone).
  accept_task_.abort();
  for (const auto& c : connections) c->task.abort();
}

}  // namespace nv
