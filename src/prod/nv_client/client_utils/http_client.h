// The library's HTTP/1.1 client: one per ingest client, shared by the token managers, the service
// calls and anything else that talks to the service. Requests are awaited by coroutines on the
// worker runtime; no runtime thread ever blocks on the network: libcurl is driven from the
// runtime's reactor by a few engines (one per worker by default), each under a mutex that no
// caller waits for; a request goes to the engine with the fewest requests in flight, so
// concurrent calls do not queue behind each other's transfers. Connections are pooled per
// engine and reused, capped per client (a request above the cap waits for a free one) and
// closed when idle, and each request goes on the wire once (a request that says so may go again
// on a fresh connection after a kept-alive one died under it). Any number of tasks may call
// send() at once. The client lives as long as the last holder of its shared handle and as long as
// a send is in flight; its destruction ends the transfers still in flight. An aborted task cancels
// its transfer.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "prod/ingest_error.h"
#include "util/text/ascii.h"  // is_valid_header_name(), is_valid_header_value()
#include "util/text/case.h"  // ascii_iequals()
#include "util/runtime/runtime.h"
#include "util/text/secret.h"

namespace nv {

enum class HttpMethod : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options };

// "GET", "POST", ...
std::string_view to_string(HttpMethod method);

// True for a header value that reads as plain text: TAB and 0x20..0x7E only (a value with other
// bytes is not taken over or shown as it stands).
bool is_visible_ascii_header_value(std::string_view value);

// Ordered list of headers. Names compare without regard to case; a name may carry several values.
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(const HttpHeaders&) = default;
  HttpHeaders(HttpHeaders&&) noexcept = default;
  HttpHeaders& operator=(const HttpHeaders&) = default;
  HttpHeaders& operator=(HttpHeaders&&) noexcept = default;
  // Header values may carry credentials (the bearer token): they are wiped when released.
  ~HttpHeaders();

  // Adds a further value of `name`: right after the name's earlier values, or at the end when the
  // name is new, so names keep the order in which they were first added.
  void append(std::string name, std::string value);
  // Adds a value at the end, after every header added before: the order in which a peer sent
  // them. Constant time, where append() looks through the names already present.
  void push_back(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
  }
  // Replaces every value of `name` by `value`, at the place of the name's first value.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // First value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// A request body that is produced while it is sent (a payload read chunk by chunk). Used by one
// transfer at a time, on the client's strand.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  // Exact number of bytes the body yields from its start; sent as Content-Length.
  virtual std::uint64_t size() const = 0;
  // Copies up to `n` next bytes into `dst`; returns how many (0 at the end of the body).
  virtual std::size_t read(char* dst, std::size_t n) = 0;
  // Restarts the body at its first byte. The client resends the body when a pooled connection
  // turned out to be closed by the peer. Returns false when the body cannot start over.
  virtual bool rewind() = 0;
};

// A request body: none, bytes owned by the request, bytes shared with the caller (sent without a
// copy, so a retried request reuses them), a view into bytes that an owner keeps alive, or a
// source. Every kind but the source is one contiguous buffer that libcurl sends as it stands.
class RequestBody {
 public:
  // Bytes that `owner` keeps alive for as long as the body exists.
  struct View {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
  };

  RequestBody() = default;
  static RequestBody text(std::string bytes);
  static RequestBody shared(std::shared_ptr<const std::string> bytes);
  static RequestBody view(std::shared_ptr<const void> owner, std::string_view bytes);
  static RequestBody source(std::unique_ptr<HttpBodySource> source);

  bool has_value() const { return !std::holds_alternative<std::monostate>(v_); }
  // Exact byte count (0 without a body).
  std::uint64_t size() const;
  // The whole body as one buffer, when it is one (not for a source).
  std::optional<std::string_view> contiguous() const;

  using Variant = std::variant<std::monostate, std::string, std::shared_ptr<const std::string>,
                               View, std::unique_ptr<HttpBodySource>>;
  Variant& variant() { return v_; }
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  // Absolute http or https URL, query included. Wiped when released: a stage's URL carries its
  // shared access signature.
  SecretString url;
  HttpHeaders headers;
  RequestBody body;
  // Limit of the whole exchange, from connecting until the response body has been read.
  // None: only the client's connect timeout applies.
  std::optional<std::chrono::milliseconds> timeout;
  // Limit of connecting (name lookup, TCP and TLS handshakes) for this request. None: the
  // client's connect timeout.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Called once the request is about to go out on a connection that is ready (connected, TLS
  // handshake done), before its first byte is written, on the thread that drives the transfer
  // (with the client's transfer lock held: it must be quick and never call the client). False:
  // the request is not sent and fails as Cancelled having started nothing. A caller that must
  // know whether its request may have reached the peer decides that here, together with whatever
  // stops it, so that no stop can miss a request that starts just then.
  std::function<bool()> on_start;
  // Whether libcurl may send the request again, whole, on a fresh connection when the kept-alive
  // connection it went out on closes before any byte of an answer (a peer or a middlebox that
  // timed the idle connection out as the request arrived). Only for a request whose second copy
  // does what the first did: a store's upload of the same bytes under the same name. Otherwise
  // that resend is refused, since the peer may have acted on the first copy, and the request
  // fails as a send error for its caller's retry policy to decide. on_start is called once.
  bool resend_on_fresh_connection = false;
};

// What went wrong with a transfer. Turned into text where it leaves libcurl.
enum class HttpErrorKind : std::uint8_t {
  InvalidRequest,  // the request was refused before anything was sent (URL, header, protocol)
  Connect,         // name resolution, proxy or TCP connect failed
  Tls,             // the TLS handshake failed: reset, cut short, or refused by the peer
  Timeout,         // the connect timeout or the request's own timeout ran out
  Send,            // writing the request failed
  Receive,         // reading the response failed or the peer closed the connection
  Cancelled,       // the awaiting task was aborted, or the client shut down
  Internal,        // libcurl could not be driven (out of memory and the like)
  // The peer's certificate failed verification (not issued by a trusted authority, expired,
  // for another host), or the client's own TLS set-up could not be used: every attempt meets
  // the same refusal.
  Certificate,
};

class HttpError final : public ErrorCause {
 public:
  // Whether the request started is read from the kind: a failure to connect, to shake hands or
  // to form the request started nothing; any other failure may have come after it went out.
  // The HTTP client always says it itself.
  HttpError(HttpErrorKind kind, std::string text)
      : HttpError(kind, std::move(text), !started_nothing(kind)) {}
  HttpError(HttpErrorKind kind, std::string text, bool request_started)
      : kind_(kind), text_(std::move(text)), request_started_(request_started) {}
  HttpErrorKind kind() const { return kind_; }
  // The transfer's last connection could not be made: refused, a name that did not resolve, or a
  // TLS handshake that was reset or cut short. The address takes no connections just now. Says
  // nothing of an earlier connection of the transfer: see request_started().
  bool connect_failed() const {
    return kind_ == HttpErrorKind::Connect || kind_ == HttpErrorKind::Tls;
  }
  // The request began to go out on a connection: its peer may have received it and acted on it,
  // although no answer came. This, never the kind, tells whether a failed request may have been
  // carried out: a request written on a kept-alive connection that died, whose resend on a fresh
  // connection was then refused, ends as a failed connect that started.
  bool request_started() const { return request_started_; }
  std::string message() const override { return text_; }
  std::string debug() const override;

 private:
  static bool started_nothing(HttpErrorKind kind) {
    return kind == HttpErrorKind::InvalidRequest || kind == HttpErrorKind::Connect ||
           kind == HttpErrorKind::Tls || kind == HttpErrorKind::Certificate;
  }

  HttpErrorKind kind_;
  std::string text_;
  bool request_started_;
};

using SharedHttpError = std::shared_ptr<const HttpError>;

struct HttpResponse {
  std::uint16_t status = 0;
  // Headers of the final response, in the order received (values as raw bytes).
  HttpHeaders headers;
  // Wiped when released: answers carry tokens, keys and stage credentials.
  SecretString body;
  // The body length the response declared (Content-Length), when it declared one.
  std::optional<std::uint64_t> content_length;
  // Set when the response head arrived but its body could not be read whole (timeout, reset);
  // `body` then holds what arrived.
  SharedHttpError body_error;
};

// A transport failure means no response head arrived.
using HttpResult = std::expected<HttpResponse, SharedHttpError>;

// The largest answer body the client reads. The service answers with small JSON records; a
// peer that sends more (a huge or endless body) is cut off here instead of filling memory.
inline constexpr std::size_t kMaxResponseBodyBytes = std::size_t{8} << 20;

// Sets libcurl up, once per process, with an allocator that wipes what libcurl frees. Every
// use of libcurl comes after it; any thread.
void ensure_curl_global_init();

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds{30}};
  // A pooled connection idle for longer is closed instead of reused; an engine that has had no
  // request in flight for this long closes its connections when it holds more than
  // `idle_connection_floor`.
  std::chrono::seconds pool_idle_timeout{90};
  // Connections an idle engine may keep open.
  std::size_t idle_connection_floor = 2;
  // Connections the client holds at most, over all its engines: each engine holds at most its
  // share (rounded up), and a request above it waits in its engine until one is free. Keeps a
  // burst of concurrent calls (thousands of channels) from taking every descriptor of the
  // process. 0: no cap.
  std::size_t max_connections = 128;
  // First TCP keep-alive probe after this much idleness.
  std::chrono::seconds tcp_keepalive_idle{60};
  bool tcp_nodelay = true;
  // Connections the pool keeps; 0 sizes it to the demand (the most transfers ever in flight at
  // once, up to the engine's share of `max_connections`), so every connection in use stays
  // pooled and only the idle timeout closes one.
  std::size_t max_pooled_connections = 0;
  // An answer whose body is larger fails with a body-read error as soon as it goes over, and
  // is never kept whole.
  std::size_t max_response_body_bytes = kMaxResponseBodyBytes;
  // libcurl engines (each with its own connection pool, driven independently of the others);
  // 0: one per worker of the runtime. Calls made one after the other stay on the first engine.
  std::size_t engines = 0;
  // PEM certificates trusted in addition to the compiled-in roots. For tests that run their own
  // certification authority; the library never fills it.
  std::string extra_trust_anchors_pem;
  // Connect-to overrides, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" each: a request for HOST
  // and PORT connects there instead, keeping its URL, Host header and certificate check. For
  // tests that reach peers under fixed production host names on loopback (the object stores);
  // the library never fills it.
  std::vector<std::string> connect_to;
  // Names the client's user (the ingest client's identifier) in the log lines of its
  // reconnect gates.
  std::string owner;
};

class TlsConfig;
class ReconnectGates;

// Sends one HTTP request and reads its whole answer: what the request engine needs of the wire.
// The HTTP client is the one used in production; tests of the retry loop put a scripted one in
// its place. Any number of tasks may call send() at once.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual asio::awaitable<HttpResult> send(HttpRequest request) = 0;
  // The reconnect gates of the addresses this transport sends to, shared by every call on it:
  // while an address cannot be connected, its calls wait there instead of each trying on its own
  // schedule (reconnect_gate.h). Null: calls are never held.
  virtual std::shared_ptr<ReconnectGates> reconnect_gates() const { return nullptr; }
};

using SharedHttpTransport = std::shared_ptr<HttpTransport>;

class HttpClient final : public HttpTransport, public std::enable_shared_from_this<HttpClient> {
 public:
  // Builds the TLS configuration and the client on the worker runtime. The client keeps the
  // runtime's I/O context alive (a RuntimeHandle), so it may outlive the Runtime object. Fails
  // with the TLS configuration's Fatal error, or Fatal "ClientBuilderFailed".
  static Result<std::shared_ptr<HttpClient>> create(RuntimeHandle runtime,
                                                    HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole response. Failures are values; only the abort of the
  // awaiting task unwinds it (as every await of the runtime does), and that cancels the transfer
  // at once. Redirects are not followed (a redirect would carry the bearer
  // token elsewhere): a 3xx is returned as it is.
  asio::awaitable<HttpResult> send(HttpRequest request) override;
  std::shared_ptr<ReconnectGates> reconnect_gates() const override { return gates_; }

  const asio::any_io_executor& executor() const;

  // Every engine with no request in flight that holds more connections than
  // `idle_connection_floor` closes them now, as it would once idle for `pool_idle_timeout`; an
  // engine in use keeps its connections. For a client whose burst of requests is over and that
  // hands memory back: each connection holds tens of KB of TLS state. Never waits; any thread.
  void release_idle_connections();

  class Impl;

 private:
  HttpClient(std::vector<std::shared_ptr<Impl>> engines, std::shared_ptr<ReconnectGates> gates);
  Impl& pick_engine() const;
  std::vector<std::shared_ptr<Impl>> engines_;
  std::shared_ptr<ReconnectGates> gates_;
};

using SharedHttpClient = std::shared_ptr<HttpClient>;

// application/x-www-form-urlencoded body of the pairs, in order, in one buffer of its size (the
// caller that sends a secret in it holds the result in a SecretString).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);
// The same encoding of one text, in one buffer of its size.
std::string form_urlencode_text(std::string_view text);
// Value of an Authorization header for HTTP Basic authentication: "Basic " + base64(user:password).
// The texts it is built from are wiped; the caller holds the result as a secret.
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace nv
