/*
 * Shared helpers for the storage uploaders: size checks, retry back-off, sorting statuses and
 * transport errors into retryable or final, ETag checks, redaction of secrets from text,
 * percent-encoding of object paths and a plain lookup of one XML element. `set_upload_body` wraps
 * a payload in a rewindable body, so each retry of a request sends the whole payload again from
 * its first byte. `complete_transport` fills in a default HTTP client and clock when the caller
 * supplies none.
 */
#include "prod/storage/storage_common.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "util/runtime/runtime.h"
#include "util/text/case.h"
#include "util/text/escape.h"

namespace nv::storage {

// Fails instead of wrapping, because a length above INT64_MAX would become negative as a signed
// size.
Result<std::int64_t> upload_size(const Stream& payload) {
  const std::uint64_t len = payload.len();
  if (len > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(IngestError{errors::FileUploadError{
        fmt::format("Failed to convert upload size {} to a signed 64-bit integer", len)}});
  }
  return static_cast<std::int64_t>(len);
}

// Truncates to whole milliseconds before converting, so 1.9 ms gives 1.0.
double whole_millis(std::chrono::nanoseconds d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Doubles `initial` once per retry and caps at `max`. Testing `d > max / 2` sets `max` directly,
// so `d * 2` can never overflow. Example with 1 s initial and 30 s max: retry 3 gives 8 s, and
// retry 5 goes 16 s then 30 s. Retry 0 returns `initial`, still capped by `max`.
std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds initial,
                                       std::chrono::nanoseconds max, std::uint32_t retry) {
  std::chrono::nanoseconds d = initial;
  for (std::uint32_t i = 0; i < retry && d < max; ++i) {
    d = d > max / 2 ? max : d * 2;
  }
  return std::min(d, max);
}

// Request time-out, rate limiting and these gateway or server errors are retried; every other
// status, 501 included, is final.
bool is_transient_status(std::uint16_t status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

// Failures to connect, in TLS, by time-out, or while sending or receiving are retried; any other
// kind ends the upload.
bool is_transient_transport(const HttpError& error) {
  switch (error.kind()) {
    case HttpErrorKind::Connect:
    case HttpErrorKind::Tls:
    case HttpErrorKind::Timeout:
    case HttpErrorKind::Send:
    case HttpErrorKind::Receive:
      return true;
    default:
      return false;
  }
}

bool is_unconnected_transport(const HttpError& error) {
  return error.connect_failed();
}

// Rejects in order: shorter than three bytes or not quoted, then any inner byte that is not
// visible ASCII or is a quote, or a total length above `kMaxEtagBytes`. The value shown in the
// message is cut to 64 bytes and escaped, so the error text stays bounded.
Result<void> check_etag(std::string_view etag, std::string_view store,
                        std::string_view client_identifier) {
  const std::string shown = escape_for_log(cut_for_log(etag, 64));
  if (etag.size() < 3 || etag.front() != '"' || etag.back() != '"') {
    return std::unexpected(IngestError{errors::FileUploadError{
        fmt::format("Invalid ETag format for client={}, etag={}. {} ETags must be quoted.",
                    client_identifier, shown, store)}});
  }
  const std::string_view inner = etag.substr(1, etag.size() - 2);
  const bool visible = std::all_of(inner.begin(), inner.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F && c != '"';
  });
  if (!visible || etag.size() > kMaxEtagBytes) {
    return std::unexpected(IngestError{errors::FileUploadError{fmt::format(
        "Invalid ETag for client={}, etag={} ({} bytes). {} ETags are visible ASCII characters "
        "in quotes, at most {} bytes.",
        client_identifier, shown, etag.size(), store, kMaxEtagBytes)}});
  }
  return {};
}

std::string redact(std::string text, std::span<const std::string_view> secrets) {
  for (std::string_view s : secrets) {
    if (s.empty()) continue;
    // The search resumes past the inserted "***", so that text is not searched again. For example,
    // "abab" with the secret "ab" becomes "******".
    for (std::size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3)) {
      text.replace(pos, s.size(), "***");
    }
  }
  return text;
}

// Encodes each segment apart, so the slashes stay literal separators. On the last segment `slash`
// is npos, and `substr` clamps the length to the end of the path.
std::string encode_object_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out += percent_encode(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string encode_query_value(std::string_view value) { return percent_encode(value); }

// Returns the text between the first `<name>` and the next `</name>`, or empty when either tag is
// absent. An opening tag that carries attributes does not match.
std::string xml_element(std::string_view xml, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const std::size_t a = xml.find(open);
  if (a == std::string_view::npos) return {};
  const std::size_t b = xml.find(close, a + open.size());
  if (b == std::string_view::npos) return {};
  return std::string(xml.substr(a + open.size(), b - a - open.size()));
}

namespace {

// In item mode, the part of an item that did not fit in a read is kept in `pending_` for the next
// read. A short read, down to 0, marks the end of the body.
class StreamBody final : public HttpBodySource {
 public:
  StreamBody(Stream payload, bool by_items) : stream_(std::move(payload)), by_items_(by_items) {
    stream_.reset();
  }
  std::uint64_t size() const override { return stream_.len(); }
  std::size_t read(char* dst, std::size_t n) override {
    if (!by_items_) return stream_.read_fill({reinterpret_cast<std::uint8_t*>(dst), n});
    std::size_t done = 0;
    while (done < n) {
      if (pending_pos_ == pending_.size()) {
        auto item = stream_.next_item();
        if (!item) break;
        pending_ = std::move(*item);
        pending_pos_ = 0;
      }
      const std::size_t k = std::min(n - done, pending_.size() - pending_pos_);
      std::memcpy(dst + done, pending_.data() + pending_pos_, k);
      pending_pos_ += k;
      done += k;
    }
    return done;
  }
  // Starts the stream over and drops any leftover item, so a resent request begins at byte 0. It
  // never reports failure.
  bool rewind() override {
    stream_.reset();
    pending_.clear();
    pending_pos_ = 0;
    return true;
  }

 private:
  Stream stream_;
  bool by_items_;
  Chunk pending_;
  std::size_t pending_pos_ = 0;
};

}  // namespace

void set_upload_body(HttpRequest& req, Stream payload, bool by_items) {
  req.body = RequestBody::source(std::make_unique<StreamBody>(std::move(payload), by_items));
  // The same bytes under the same name: a copy that libcurl sends again after a kept-alive
  // connection died under the first stores what the first would have.
  req.resend_on_fresh_connection = true;
}

// Fills only what the caller left out. The HTTP client is created on the process runtime, and an
// error from either is returned.
Result<StorageTransport> complete_transport(StorageTransport transport) {
  if (!transport.http) {
    auto rt = runtime();
    if (!rt) return std::unexpected(std::move(rt).error());
    auto http = HttpClient::create(*rt);
    if (!http) return std::unexpected(std::move(http).error());
    transport.http = std::move(*http);
  }
  transport.clock = or_system_clock(std::move(transport.clock));
  return transport;
}

}  // namespace nv::storage
