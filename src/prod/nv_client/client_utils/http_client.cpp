#include "prod/nv_client/client_utils/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "prod/nv_client/client_utils/detail/curl_handle_pool.h"
#include "prod/nv_client/client_utils/detail/curl_multi_driver.h"
#include "prod/nv_client/client_utils/detail/curl_socket_watcher.h"
#include "prod/nv_client/client_utils/detail/curl_transfer.h"
#include "prod/nv_client/client_utils/reconnect_gate.h"
#include "prod/nv_client/client_utils/tls_config.h"
#include "util/log/enum_names.h"
#include "util/process_info/free_heap.h"
#include "util/runtime/runtime.h"
#include "util/text/ascii.h"
#include "util/text/base64.h"
#include "util/text/case.h"
#include "util/text/secret.h"

namespace nv {


// ---------------------------------------------------------------------------------------------
// Small value types

std::string_view to_string(HttpMethod method) {
  static constexpr EnumName<HttpMethod> kNames[] = {
      {HttpMethod::Get, "GET"},        {HttpMethod::Head, "HEAD"},     {HttpMethod::Post, "POST"},
      {HttpMethod::Put, "PUT"},        {HttpMethod::Delete, "DELETE"}, {HttpMethod::Patch, "PATCH"},
      {HttpMethod::Options, "OPTIONS"}};
  return enum_name(kNames, method, "GET");
}

bool is_visible_ascii_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}


HttpHeaders::~HttpHeaders() {
  for (auto& [name, value] : entries_) {
    secure_wipe(name);
    secure_wipe(value);
  }
}

void HttpHeaders::append(std::string name, std::string value) {
  auto last = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (ascii_iequals(it->first, name)) last = it;
  }
  if (last == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
  } else {
    entries_.emplace(last + 1, std::move(name), std::move(value));
  }
}

void HttpHeaders::set(std::string name, std::string value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return ascii_iequals(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  const auto& kept = first->first;
  entries_.erase(std::remove_if(first + 1, entries_.end(),
                                [&](const Entry& e) { return ascii_iequals(e.first, kept); }),
                 entries_.end());
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return ascii_iequals(e.first, name); });
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (ascii_iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_) {
    if (ascii_iequals(k, name)) out.emplace_back(v);
  }
  return out;
}

RequestBody RequestBody::text(std::string bytes) {
  RequestBody b;
  b.v_ = std::move(bytes);
  return b;
}

RequestBody RequestBody::shared(std::shared_ptr<const std::string> bytes) {
  RequestBody b;
  if (!bytes) bytes = std::make_shared<const std::string>();
  b.v_ = std::move(bytes);
  return b;
}

RequestBody RequestBody::view(std::shared_ptr<const void> owner, std::string_view bytes) {
  RequestBody b;
  b.v_ = View{std::move(owner), bytes};
  return b;
}

RequestBody RequestBody::source(std::unique_ptr<HttpBodySource> source) {
  RequestBody b;
  if (source) b.v_ = std::move(source);
  return b;
}

std::uint64_t RequestBody::size() const {
  struct Visitor {
    std::uint64_t operator()(const std::monostate&) const { return 0; }
    std::uint64_t operator()(const std::string& s) const { return s.size(); }
    std::uint64_t operator()(const std::shared_ptr<const std::string>& s) const {
      return s->size();
    }
    std::uint64_t operator()(const View& v) const { return v.bytes.size(); }
    std::uint64_t operator()(const std::unique_ptr<HttpBodySource>& s) const { return s->size(); }
  };
  return std::visit(Visitor{}, v_);
}

std::optional<std::string_view> RequestBody::contiguous() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return std::string_view(*s);
  if (const auto* s = std::get_if<std::shared_ptr<const std::string>>(&v_)) {
    return std::string_view(**s);
  }
  if (const auto* v = std::get_if<View>(&v_)) return v->bytes;
  return std::nullopt;
}

std::string HttpError::debug() const {
  static constexpr std::string_view kNames[] = {
      "InvalidRequest", "Connect", "Tls", "Timeout", "Send", "Receive", "Cancelled", "Internal",
      "Certificate"};
  return "HttpError { kind: " + std::string(kNames[static_cast<int>(kind_)]) +
         ", message: " + debug_quoted(text_) + " }";
}

namespace {

// Appends the form encoding of `s` to `out`, or, with no `out`, only counts its bytes: a form
// may carry a secret, and is written into one buffer of its final size, since a string that
// grows leaves its shorter buffers in freed memory.
std::size_t form_encode_into(std::string_view s, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t size = 0;
  for (unsigned char c : s) {
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      if (out) out->push_back(static_cast<char>(c));
      size += 1;
    } else if (c == ' ') {
      if (out) out->push_back('+');
      size += 1;
    } else {
      if (out) {
        out->push_back('%');
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
      }
      size += 3;
    }
  }
  return size;
}

}  // namespace

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::size_t size = 0;
  for (const auto& [name, value] : fields) {
    size += 2 + form_encode_into(name, nullptr) + form_encode_into(value, nullptr);
  }
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back('&');
    form_encode_into(fields[i].first, &out);
    out.push_back('=');
    form_encode_into(fields[i].second, &out);
  }
  return out;
}

std::string form_urlencode_text(std::string_view text) {
  std::string out;
  out.reserve(form_encode_into(text, nullptr));
  form_encode_into(text, &out);
  return out;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  SecretString credentials;
  credentials.reserve(user.size() + 1 + password.size());
  credentials.append(user).push_back(':');
  credentials.append(password);
  const SecretString encoded = base64_encode(credentials);
  std::string out;
  out.reserve(6 + encoded.size());
  out.append("Basic ").append(encoded);
  return out;
}

// ---------------------------------------------------------------------------------------------
// libcurl's set-up

namespace {

// libcurl's own memory, wiped when libcurl releases it: the request it writes and the header
// lists it keeps hold each request's bearer token. Each block carries its size in front.
namespace curl_memory {

constexpr std::size_t kPrefix = alignof(std::max_align_t);

void* allocate(std::size_t n) {
  if (n > SIZE_MAX - kPrefix) return nullptr;
  auto* base = static_cast<unsigned char*>(std::malloc(n + kPrefix));
  if (!base) return nullptr;
  std::memcpy(base, &n, sizeof n);
  return base + kPrefix;
}

std::size_t size_of(void* p) {
  std::size_t n = 0;
  std::memcpy(&n, static_cast<unsigned char*>(p) - kPrefix, sizeof n);
  return n;
}

void release(void* p) {
  if (!p) return;
  secure_wipe(p, size_of(p));
  std::free(static_cast<unsigned char*>(p) - kPrefix);
}

void* reallocate(void* p, std::size_t n) {
  if (!p) return allocate(n);
  void* q = allocate(n);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(n, size_of(p)));
  release(p);
  return q;
}

char* duplicate(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* q = static_cast<char*>(allocate(n));
  if (q) std::memcpy(q, s, n);
  return q;
}

void* allocate_zeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* q = allocate(count * size);
  if (q) std::memset(q, 0, count * size);
  return q;
}

}  // namespace curl_memory

}  // namespace

// When the host set libcurl up before the library did, libcurl keeps the host's allocator.
void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, &curl_memory::allocate, &curl_memory::release,
                         &curl_memory::reallocate, &curl_memory::duplicate,
                         &curl_memory::allocate_zeroed);
  });
}

// ---------------------------------------------------------------------------------------------
// One engine of the client: a libcurl multi handle with its own connection pool, driven from the
// worker runtime's own event loop (see CurlMultiDriver), its sockets in a private epoll set (see
// CurlSocketWatcher), its easy handles set up by the sending coroutines (see CurlHandlePool).
// Any thread. Lives as long as the client and the sends in flight on it hold it; the client's
// destruction stops it (every transfer in flight ends as cancelled).
class HttpClient::Impl : public std::enable_shared_from_this<HttpClient::Impl> {
 public:
  // `connection_cap`: the connections this engine may hold at once (0: no cap).
  static std::shared_ptr<Impl> create(RuntimeHandle runtime, const HttpClientOptions& options,
                                      std::shared_ptr<const TlsConfig> tls, ProxyEnv proxy,
                                      std::size_t connection_cap) {
    auto impl = std::make_shared<Impl>(std::move(runtime), options, std::move(tls),
                                       std::move(proxy), connection_cap);
    // The driver's timer and watch handlers hold the whole engine, weakly.
    impl->driver_.bind_owner(std::shared_ptr<CurlMultiDriver>(impl, &impl->driver_));
    if (!impl->sockets_.init() || !impl->handles_.init() || !impl->driver_.init()) return nullptr;
    return impl;
  }

  Impl(RuntimeHandle runtime, const HttpClientOptions& options,
       std::shared_ptr<const TlsConfig> tls, ProxyEnv proxy, std::size_t connection_cap)
      : heap_owner_(runtime),
        runtime_(std::move(runtime)),
        executor_(runtime_.executor()),
        sockets_(executor_),
        driver_(runtime_, options, connection_cap, sockets_, handles_),
        handles_(options, std::move(tls), std::move(proxy), driver_.socket_hooks()) {}

  ~Impl() {
    // The multi handle goes first: its pooled connections close through the watcher, and the
    // pool's share handle is free once no transfer uses it.
    driver_.shut_down();
  }

  const asio::any_io_executor& executor() const { return executor_; }

  std::size_t in_flight() const { return driver_.in_flight(); }
  bool in_flight_claim(std::size_t seen) { return driver_.in_flight_claim(seen); }
  void in_flight_release() { driver_.in_flight_release(); }

  // Gives the transfer its easy handle, set for its request. Any thread, before start().
  SharedHttpError configure(CurlTransfer& t) { return handles_.configure(t); }
  void start(std::unique_ptr<CurlTransfer> t) { driver_.start(std::move(t)); }
  void cancel(std::uint64_t id) { driver_.cancel(id); }
  void stop() { driver_.stop(); }
  void release_idle_connections() { driver_.release_idle_connections(); }

 private:
  // The engine's connections and buffers count among the memory handed back to the system once
  // every client and engine is gone; they are freed before it goes.
  HeapOwner heap_owner_;
  // Keeps the runtime's I/O context alive until the asio objects below are gone.
  RuntimeHandle runtime_;
  asio::any_io_executor executor_;
  CurlSocketWatcher sockets_;
  CurlMultiDriver driver_;
  CurlHandlePool handles_;
};

// ---------------------------------------------------------------------------------------------

HttpClient::HttpClient(std::vector<std::shared_ptr<Impl>> engines,
                       std::shared_ptr<ReconnectGates> gates)
    : engines_(std::move(engines)), gates_(std::move(gates)) {}

HttpClient::~HttpClient() {
  for (auto& engine : engines_) engine->stop();
}

const asio::any_io_executor& HttpClient::executor() const {
  return engines_.front()->executor();
}

void HttpClient::release_idle_connections() {
  for (auto& engine : engines_) engine->release_idle_connections();
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(RuntimeHandle runtime,
                                                       HttpClientOptions options) {
  ensure_curl_global_init();
  auto tls = build_tls_config(TlsConfigOptions{options.extra_trust_anchors_pem});
  if (!tls) return std::unexpected(std::move(tls).error());
  try {
    const std::size_t count = options.engines != 0
                                  ? options.engines
                                  : std::max<std::size_t>(1, runtime.metrics().num_workers);
    std::shared_ptr<const TlsConfig> shared_tls = *std::move(tls);
    // One snapshot of the environment for every engine.
    const ProxyEnv proxy = ProxyEnv::read();
    // Each engine's share of the client's connections, rounded up.
    const std::size_t cap =
        options.max_connections == 0 ? 0 : (options.max_connections + count - 1) / count;
    std::vector<std::shared_ptr<Impl>> engines;
    for (std::size_t i = 0; i < count; ++i) {
      auto impl = Impl::create(runtime, options, shared_tls, proxy, cap);
      if (!impl) {
        return std::unexpected(IngestError::fatal(
            "ClientBuilderFailed", make_cause("libcurl could not create its multi handle")));
      }
      engines.push_back(std::move(impl));
    }
    return std::shared_ptr<HttpClient>(
        new HttpClient(std::move(engines), ReconnectGates::create(std::move(options.owner))));
  } catch (const std::exception& e) {
    return std::unexpected(IngestError::fatal("ClientBuilderFailed", make_cause(e.what())));
  }
}

namespace {

// Cancels the transfer when the awaiting coroutine leaves send() before it completed: an aborted
// task, or a coroutine frame destroyed while suspended.
struct CancelOnExit {
  std::shared_ptr<HttpClient::Impl> impl;
  std::uint64_t id;
  bool done = false;
  ~CancelOnExit();
};

SharedHttpError validate(const HttpRequest& r) {
  if (!url_is_http(r.url) && !url_is_https(r.url)) {
    return make_http_error(HttpErrorKind::InvalidRequest, "only http and https URLs are supported");
  }
  for (const auto& [name, value] : r.headers) {
    if (!is_valid_header_name(name)) {
      return make_http_error(HttpErrorKind::InvalidRequest,
                             "invalid header name " + debug_quoted(name));
    }
    if (!is_valid_header_value(value)) {
      return make_http_error(HttpErrorKind::InvalidRequest,
                             "invalid value of header " + debug_quoted(name));
    }
  }
  return nullptr;
}

std::atomic<std::uint64_t> g_next_transfer_id{1};

// Sends in a row that may go on without suspending, per thread (see HttpClient::send).
constexpr int kAnsweredInARow = 16;

}  // namespace

CancelOnExit::~CancelOnExit() {
  if (!done) impl->cancel(id);
}

// Counts a request on its engine (counted by pick_engine) until send() returns.
struct InFlight {
  ~InFlight() { impl.in_flight_release(); }
  HttpClient::Impl& impl;
};

HttpClient::Impl& HttpClient::pick_engine() const {
  // The engine with the fewest requests in flight, the first one on a tie: calls one after the
  // other stay on one engine and its connections, concurrent ones spread evenly over the
  // engines (so a burst like an earlier one finds its connections again). The count is taken
  // only if it did not change meanwhile, so that concurrent picks see each other.
  for (;;) {
    Impl* best = engines_.front().get();
    std::size_t least = best->in_flight();
    for (std::size_t i = 1; i < engines_.size() && least > 0; ++i) {
      const std::size_t n = engines_[i]->in_flight();
      if (n < least) {
        least = n;
        best = engines_[i].get();
      }
    }
    if (best->in_flight_claim(least)) return *best;
  }
}

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
  // Keeps the client alive while the request is in flight.
  auto self = shared_from_this();
  if (auto error = validate(request)) co_return std::unexpected(std::move(error));

  std::shared_ptr<TransferDone> done;
  std::unique_ptr<CurlTransfer> transfer;
  try {
    done = std::make_shared<TransferDone>();
    transfer = std::make_unique<CurlTransfer>();
  } catch (const std::exception& e) {
    co_return std::unexpected(make_http_error(HttpErrorKind::Internal, e.what()));
  }
  // A task whose owner has stopped it (a client closed or let go) sends nothing more: an abort
  // that came while the task ran towards this send ends it only at its next wait, after the
  // request would have been written. Asked here, and again as the request is about to be
  // written on a ready connection, which may have taken a while to connect.
  const asio::any_io_executor task = co_await asio::this_coro::executor;
  if (task_abort_requested(task)) throw asio::system_error(asio::error::operation_aborted);
  request.on_start = [task, own = std::move(request.on_start)] {
    return !task_abort_requested(task) && (!own || own());
  };
  Impl& engine = pick_engine();
  InFlight counted{engine};
  transfer->id = g_next_transfer_id.fetch_add(1, std::memory_order_relaxed);
  transfer->request = std::move(request);
  if (auto error = engine.configure(*transfer)) co_return std::unexpected(std::move(error));
  transfer->done = done;
  const std::uint64_t id = transfer->id;
  engine.start(std::move(transfer));

  // The answer is often read by the call that wrote the request: then the coroutine goes on at
  // once, without suspending and being queued again. A few times in a row at most per thread,
  // so that a caller sending in a loop still yields now and then (and meets an abort there).
  thread_local int answered_in_a_row = 0;
  if (answered_in_a_row < kAnsweredInARow) {
    if (auto result = done->try_take()) {
      ++answered_in_a_row;
      co_return std::move(*result);
    }
  }
  answered_in_a_row = 0;

  CancelOnExit guard{engine.shared_from_this(), id};
  // An aborted task ends this wait with operation_aborted, thrown as the runtime expects; the
  // guard then takes the transfer out of libcurl.
  auto [ec, result] =
      co_await done->wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) throw asio::system_error(asio::error::operation_aborted);
  guard.done = true;
  co_return std::move(result);
}

}  // namespace nv
