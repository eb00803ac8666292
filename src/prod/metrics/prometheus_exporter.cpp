#include "prod/metrics/prometheus_exporter.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/bind_executor.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <bit>
#include <charconv>
#include <cmath>

#include "util/log/log.h"

namespace nv {

namespace {

constexpr std::string_view kLogTarget = "core::prod::metrics";
// A request head larger than this is refused; the endpoint takes no body.
constexpr std::size_t kMaxRequestHead = 8 * 1024;
// A peer that has not sent its request head or taken the answer by then is dropped.
constexpr std::chrono::seconds kConnectionTimeout{10};
// Connections served at once; further ones wait in the listen backlog.
constexpr std::size_t kMaxConnections = 16;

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
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                    (i > 0 && c >= '0' && c <= '9');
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
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.kind != kind) return nullptr;
  return cell_in<Cell>(it->second);
}

template <typename Cell>
std::shared_ptr<Cell> PrometheusRecorder::cell_of(const MetricKey& key, Kind kind,
                                                  std::shared_ptr<Cell> offered) {
  std::lock_guard lock(mutex_);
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
  std::lock_guard lock(mutex_);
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

struct PrometheusExporter::State {
  std::shared_ptr<PrometheusRecorder> recorder;
  asio::ip::tcp::acceptor acceptor;
  std::mutex mutex;
  std::vector<AbortHandle> connections;  // under mutex
  bool stopped = false;                  // under mutex

  State(std::shared_ptr<PrometheusRecorder> r, asio::io_context::executor_type ex)
      : recorder(std::move(r)), acceptor(ex) {}
};

namespace {

std::string http_response(std::string_view status, std::string_view content_type,
                          std::string_view body, bool head_only) {
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      status, content_type, body.size());
  if (!head_only) out += body;
  return out;
}

// Answers one request and closes the connection.
asio::awaitable<void> serve_connection(std::shared_ptr<PrometheusRecorder> recorder,
                                       std::shared_ptr<asio::ip::tcp::socket> socket) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, kConnectionTimeout);
  // A peer that stalls is cut off: closing the socket ends the pending read or write.
  deadline.async_wait([weak = std::weak_ptr(socket)](std::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) {
      std::error_code ignored;
      s->close(ignored);
    }
  });
  std::string head;
  std::error_code read_ec;
  co_await asio::async_read_until(*socket, asio::dynamic_buffer(head, kMaxRequestHead),
                                  "\r\n\r\n", asio::redirect_error(asio::use_awaitable, read_ec));
  std::string response;
  if (read_ec) {
    if (read_ec != asio::error::not_found) {
      deadline.cancel();
      co_return;
    }
    response = http_response("431 Request Header Fields Too Large", "text/plain", "", false);
  } else {
    const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    const std::string_view method = line.substr(0, sp1);
    std::string_view target = sp1 == std::string_view::npos || sp2 == std::string_view::npos
                                  ? std::string_view()
                                  : line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find('?'));
    const bool head_only = method == "HEAD";
    if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
      response = http_response("400 Bad Request", "text/plain", "", false);
    } else if (method != "GET" && !head_only) {
      response = http_response("405 Method Not Allowed", "text/plain", "", false);
    } else if (target != "/metrics" && target != "/") {
      response = http_response("404 Not Found", "text/plain", "", head_only);
    } else {
      response = http_response("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                               recorder->render(), head_only);
    }
  }
  std::error_code write_ec;
  co_await asio::async_write(*socket, asio::buffer(response),
                             asio::redirect_error(asio::use_awaitable, write_ec));
  std::error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
  deadline.cancel();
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
  for (;;) {
    auto socket = std::make_shared<asio::ip::tcp::socket>(runtime.executor());
    std::error_code ec;
    co_await state->acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
      NV_LOG_WARN(kLogTarget, "Prometheus exporter: accept failed: {}", ec.message());
      continue;
    }
    std::lock_guard lock(state->mutex);
    if (state->stopped) co_return;
    std::erase_if(state->connections, [](const AbortHandle& h) { return h.is_finished(); });
    if (state->connections.size() >= kMaxConnections) {
      std::error_code ignored;
      socket->close(ignored);
      continue;
    }
    state->connections.push_back(
        runtime.spawn(serve_connection(state->recorder, std::move(socket))).abort_handle());
  }
}

}  // namespace

std::expected<std::unique_ptr<PrometheusExporter>, std::error_code> PrometheusExporter::start(
    RuntimeHandle runtime, asio::ip::tcp::endpoint endpoint,
    std::shared_ptr<PrometheusRecorder> recorder) {
  auto state = std::make_shared<State>(std::move(recorder), runtime.executor());
  std::error_code ec;
  auto& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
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

PrometheusExporter::~PrometheusExporter() { shutdown(); }

void PrometheusExporter::shutdown() {
  std::vector<AbortHandle> connections;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    connections.swap(state_->connections);
  }
  // The accept task closes the listening socket as it unwinds (the acceptor is its alone).
  accept_task_.abort();
  for (const auto& c : connections) c.abort();
}

}  // namespace nv
