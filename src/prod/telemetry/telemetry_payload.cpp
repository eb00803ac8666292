/*
 * Serialises telemetry requests to compact JSON, and builds and edits telemetry messages.
 * write_telemetry_request walks the log entries and dispatches each entry's message variant to a
 * write_message overload; these write their fields through PayloadWriter::member into a
 * caller-owned string. The writer only flags text that is not UTF-8 and keeps writing; the flag is
 * checked once at the end, and a flagged request fails as a whole. ErrorMessage::create shortens a
 * long message at a character boundary, and get_metrics and add_metric work only on a
 * MetricsMessage.
 */
#include "prod/telemetry/telemetry_payload.h"

#include <fmt/format.h>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

#include "util/numeric/thousandths.h"
#include "util/text/escape.h"
#include "util/text/utf8.h"

namespace nv {

namespace {

constexpr std::string_view kTruncatedSuffix = "...[truncated]";

// Byte length of the first `chars` characters (UTF-8 lead bytes counted; continuation bytes
// belong to the character before them).
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
  // Counts lead bytes. For "aéb" (bytes a, é as two bytes, b) and chars 2, the lead at index 3 is
  // the third character, so it returns 3. A string with no more than `chars` characters returns
  // its whole size.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_utf8_continuation(static_cast<unsigned char>(s[i]))) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return s.size();
}

template <std::floating_point F>
F round3_in(F x) {
  if (const std::optional<F> k = whole_thousandths(x)) return *k / F{1000};
  // A product that overflowed stays infinite and is written as null, like any non-finite value;
  // a value too large to have thousandths is already as rounded as it can be.
  const F scaled = x * F{1000};
  // Keeps an overflowed product so that number() sees it as infinite and writes null, rather than
  // writing the finite input unrounded.
  return std::isinf(scaled) && std::isfinite(x) ? scaled : x;
}

// Compact JSON into a string; the first text that is not UTF-8 fails the whole write.
class PayloadWriter {
 public:
  explicit PayloadWriter(std::string& out) : out_(out) {}

  // After an opening bracket first_ is true, so the first element gets no comma; after a closing
  // bracket it is false, so the next sibling gets one.
  void begin_object() { value_start(), out_ += '{', first_ = true; }
  void end_object() { out_ += '}', first_ = false; }
  void begin_array() { value_start(), out_ += '[', first_ = true; }
  void end_array() { out_ += ']', first_ = false; }
  void key(std::string_view k) {
    value_start();
    quoted(k);
    out_ += ':';
    first_ = true;  // the value follows without a comma
  }
  void string(std::string_view s) {
    value_start();
    quoted(s);
  }
  void boolean(bool b) { value_start(), out_ += b ? "true" : "false"; }
  void u64(std::uint64_t v) { value_start(), fmt::format_to(std::back_inserter(out_), "{}", v); }
  // Rounded to three decimals; null when not finite.
  template <typename F>
  void number(F x) {
    value_start();
    // Rounding comes first, so a value that overflows while rounding is written as null like NaN
    // or infinity.
    const F r = round3(x);
    if (!std::isfinite(r)) {
      out_ += "null";
      return;
    }
    const auto start = out_.size();
    // fmt's "{}" writes the shortest form that reads back as the same value; 2.0 comes out as "2"
    // and gets ".0", while 0.5 or 1e+20 stay as written.
    fmt::format_to(std::back_inserter(out_), "{}", r);
    // A float always shows a fraction or an exponent, so that it never reads as an integer.
    if (out_.find_first_of(".e", start) == std::string::npos) out_ += ".0";
  }

  template <typename V>
  void member(std::string_view k, const V& v) {
    key(k);
    // bool is tested before the final branch; otherwise, being integral, it would be written as 0
    // or 1 through u64.
    if constexpr (std::is_same_v<V, bool>) {
      boolean(v);
    } else if constexpr (std::is_same_v<V, std::string>) {
      string(v);
    } else if constexpr (std::is_floating_point_v<V>) {
      number(v);
    } else {
      u64(static_cast<std::uint64_t>(v));
    }
  }

  bool ok() const { return ok_; }

 private:
  void value_start() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void quoted(std::string_view s) {
    // Text that is not UTF-8 is still escaped and appended so the output stays well formed; only
    // ok_ records the failure.
    if (!is_valid_utf8(s)) ok_ = false;
    out_ += '"';
    append_json_escaped(out_, s);
    out_ += '"';
  }

  std::string& out_;
  bool first_ = true;
  bool ok_ = true;
};

void write_summary(PayloadWriter& w, const HistogramSummary& s) {
  w.begin_object();
  w.member("count", s.count);
  w.member("max", s.max);
  w.member("min", s.min);
  w.member("mean", s.mean);
  w.member("median", s.median);
  w.member("p90", s.p90);
  w.member("p99", s.p99);
  w.end_object();
}

void write_message(PayloadWriter& w, const MetricsMessage& m) {
  w.begin_object();
  w.member("type", m.type);
  w.member("sdk_id", m.sdk_id);
  w.member("client_id", m.client_id);
  w.member("client_name", m.client_name);
  // An unset channel name leaves the key out entirely rather than writing null.
  if (m.channel_name) w.member("channel_name", *m.channel_name);
  w.member("sdk_language", m.sdk_language);
  w.member("db_name", m.db_name);
  w.member("schema_name", m.schema_name);
  w.member("pipe_name", m.pipe_name);
  w.member("is_table_mode", m.is_table_mode);
  w.key("metrics");
  w.begin_object();
  // Metrics are written in vector order; add_metric replaces a value of an existing name, so keys
  // stay distinct when every metric goes in through it.
  for (const auto& [name, value] : m.metrics) {
    w.key(name);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // The variant holds a count, a double or a histogram summary; a summary becomes a nested
          // object.
          if constexpr (std::is_same_v<V, std::uint64_t>) {
            w.u64(v);
          } else if constexpr (std::is_same_v<V, double>) {
            w.number(v);
          } else {
            write_summary(w, v);
          }
        },
        value.value);
  }
  w.end_object();
  w.end_object();
}

void write_message(PayloadWriter& w, const ErrorMessage& m) {
  w.begin_object();
  w.member("type", m.type);
  w.member("sdk_id", m.sdk_id);
  w.member("client_id", m.client_id);
  if (m.channel_name) w.member("channel_name", *m.channel_name);
  w.member("sdk_language", m.sdk_language);
  w.member("error_type", m.error_type);
  w.member("message", m.message);
  w.end_object();
}

void write_message(PayloadWriter& w, const SDKMessage& m) {
  w.begin_object();
  w.member("type", m.type);
  w.member("sdk_id", m.sdk_id);
  w.member("platform", m.platform);
  w.member("sdk_version", m.sdk_version);
  w.member("sdk_language", m.sdk_language);
  w.member("language_version", m.language_version);
  w.member("is_shaded", m.is_shaded);
  w.member("pod_used_memory_mb", m.pod_used_memory_mb);
  w.member("pod_total_memory_mb", m.pod_total_memory_mb);
  w.member("process_used_memory_mb", m.process_used_memory_mb);
  w.member("process_total_memory_mb", m.process_total_memory_mb);
  w.member("system_used_ram_memory_mb", m.system_used_ram_memory_mb);
  w.member("system_total_ram_memory_mb", m.system_total_ram_memory_mb);
  w.member("cpu_usage_percent", m.cpu_usage_percent);
  w.member("num_workers", m.num_workers);
  w.member("num_tasks", m.num_tasks);
  w.member("queue_depth", m.queue_depth);
  w.member("jemalloc_allocated_mb", m.jemalloc_allocated_mb);
  w.member("jemalloc_active_mb", m.jemalloc_active_mb);
  w.member("jemalloc_metadata_mb", m.jemalloc_metadata_mb);
  w.member("jemalloc_resident_mb", m.jemalloc_resident_mb);
  w.member("jemalloc_mapped_mb", m.jemalloc_mapped_mb);
  w.member("jemalloc_retained_mb", m.jemalloc_retained_mb);
  w.end_object();
}

IngestError unsupported(std::string_view what, std::string_view kind) {
  return IngestError{errors::InvalidRequest{
      "UnsupportedOperation",
      fmt::format("Cannot {} {} - this operation is only supported for MetricsMessage", what,
                  kind)}};
}

}  // namespace

ErrorMessage ErrorMessage::create(std::string type, std::string sdk_id, std::string client_id,
                                  std::optional<std::string> channel_name,
                                  std::string sdk_language, std::string error_type,
                                  std::string message) {
  if (message.size() > kErrorMessageMaxBytes) {
    // The message keeps the bytes of its first kErrorMessageMaxBytes characters, so the cut never
    // falls inside a multibyte character, and the suffix then marks it as shortened.
    message.resize(prefix_bytes(message, kErrorMessageMaxBytes));
    message += kTruncatedSuffix;
  }
  return ErrorMessage{std::move(type),         std::move(sdk_id),     std::move(client_id),
                      std::move(channel_name), std::move(sdk_language), std::move(error_type),
                      std::move(message)};
}

Result<std::vector<std::pair<std::string, MetricValue>>*> get_metrics(TelemetryMessage& message) {
  if (auto* m = std::get_if<MetricsMessage>(&message)) return &m->metrics;
  // Any alternative other than SDKMessage is named ErrorMessage in the error text.
  return std::unexpected(unsupported(
      "get metrics from", std::holds_alternative<SDKMessage>(message) ? "SDKMessage" : "ErrorMessage"));
}

Result<void> add_metric(TelemetryMessage& message, std::string name, MetricValue value) {
  auto* m = std::get_if<MetricsMessage>(&message);
  if (m == nullptr) {
    return std::unexpected(unsupported(
        "add metrics to", std::holds_alternative<SDKMessage>(message) ? "SDKMessage" : "ErrorMessage"));
  }
  // A linear search by name: a match gets its value replaced in place and keeps its position, and
  // a new name is appended at the end.
  for (auto& [n, v] : m->metrics) {
    if (n == name) {
      v = std::move(value);
      return {};
    }
  }
  m->metrics.emplace_back(std::move(name), std::move(value));
  return {};
}

double round3(double x) {
  return round3_in<double>(x);
}

float round3(float x) {
  return round3_in<float>(x);
}

Result<std::string> write_telemetry_request(const TelemetryRequest& request) {
  std::string out;
  PayloadWriter w(out);
  w.begin_object();
  w.key("logs");
  w.begin_array();
  for (const auto& entry : request.logs) {
    w.begin_object();
    w.member("timestamp", entry.timestamp);
    w.key("message");
    std::visit([&](const auto& m) { write_message(w, m); }, entry.message);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // The text built so far is dropped, so a request whose text is not UTF-8 returns nothing
  // partial.
  if (!w.ok()) return std::unexpected(IngestError::fatal("a text of the report is not valid UTF-8"));
  return out;
}

}  // namespace nv
