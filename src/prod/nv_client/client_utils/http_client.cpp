#include "prod/nv_client/client_utils/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <thread>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "util/text/base64.h"
#include "prod/nv_client/client_utils/tls_config.h"
#include "util/log/log.h"

namespace nv {

// ---------------------------------------------------------------------------------------------
// Small value types

std::string_view to_string(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Head:
      return "HEAD";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
    case HttpMethod::Patch:
      return "PATCH";
    case HttpMethod::Options:
      return "OPTIONS";
  }
  return "GET";
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool is_visible_ascii_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

namespace {

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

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
      "InvalidRequest", "Connect", "Tls", "Timeout", "Send", "Receive", "Cancelled", "Internal"};
  return "HttpError { kind: " + std::string(kNames[static_cast<int>(kind_)]) +
         ", message: " + debug_quoted(text_) + " }";
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&](std::string_view s) {
    for (unsigned char c : s) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back('&');
    encode(fields[i].first);
    out.push_back('=');
    encode(fields[i].second);
  }
  return out;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  std::string credentials;
  credentials.reserve(user.size() + 1 + password.size());
  credentials.append(user).push_back(':');
  credentials.append(password);
  return "Basic " + base64_encode(credentials);
}

// ---------------------------------------------------------------------------------------------
// The libcurl multi driver

namespace {

using DoneChannel = asio::experimental::concurrent_channel<void(asio::error_code, HttpResult)>;

SharedHttpError make_http_error(HttpErrorKind kind, std::string text) {
  return std::make_shared<const HttpError>(kind, std::move(text));
}

// Proxy settings read from the environment when the client is built. Lower case wins over upper
// case, as in other HTTP tools.
struct ProxyEnv {
  std::string http;
  std::string https;
  std::string no_proxy;

  static ProxyEnv read() {
    auto get = [](const char* lower, const char* upper) -> std::string {
      if (const char* v = std::getenv(lower); v && *v) return v;
      if (const char* v = std::getenv(upper); v && *v) return v;
      return {};
    };
    ProxyEnv env;
    const std::string all = get("all_proxy", "ALL_PROXY");
    env.http = get("http_proxy", "HTTP_PROXY");
    env.https = get("https_proxy", "HTTPS_PROXY");
    if (env.http.empty()) env.http = all;
    if (env.https.empty()) env.https = all;
    env.no_proxy = get("no_proxy", "NO_PROXY");
    return env;
  }
};

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorKind::Tls;
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::Send;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WRITE_ERROR:
      return HttpErrorKind::Receive;
    default:
      return HttpErrorKind::Internal;
  }
}

// Where the header callback stands in the answer. libcurl hands over every line of every
// response head (1xx heads first) and, after a chunked body, the trailer lines: only the first
// line of a head is a status line, and nothing after the final head belongs to it.
enum class HeadState : std::uint8_t { AwaitStatusLine, InHead, Done };

// One request in flight. Owned by the driver thread while it is in the multi handle.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest request;
  std::size_t body_offset = 0;  // into a body read through on_read
  std::size_t max_body = 0;
  HttpResponse response;
  HeadState head = HeadState::AwaitStatusLine;
  bool head_complete = false;  // the final response head has been read whole
  bool too_large = false;      // the answer's body went over max_body
  // How often libcurl started to send this request. A second start is libcurl resending it on
  // a fresh connection after a reused one died, which is refused (see on_prereq).
  int request_starts = 0;
  std::shared_ptr<DoneChannel> done;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  void finish(HttpResult result) {
    if (done) done->try_send(asio::error_code{}, std::move(result));
    done.reset();
  }

  std::uint16_t status_from_curl() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<std::uint16_t>(std::clamp<long>(code, 0, 999));
  }
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t on_header(char* data, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t n = size * nitems;
  const std::string_view line(data, n);
  switch (t->head) {
    case HeadState::Done:
      return n;  // trailers: never part of the answer's head
    case HeadState::AwaitStatusLine:
      // libcurl only passes on a status line it parsed; its code is read from libcurl, not from
      // the text.
      if (starts_with_icase(line, "HTTP/")) {
        t->response.headers = HttpHeaders{};
        t->head = HeadState::InHead;
      }
      return n;
    case HeadState::InHead:
      break;
  }
  if (line == "\r\n" || line == "\n") {
    const std::uint16_t status = t->status_from_curl();
    t->response.status = status;
    if (status >= 100 && status < 200 && status != 101) {
      t->head = HeadState::AwaitStatusLine;  // an interim answer; the real one follows
      return n;
    }
    t->head = HeadState::Done;
    t->head_complete = true;
    curl_off_t declared = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared >= 0 && static_cast<std::uint64_t>(declared) > t->max_body) {
      t->too_large = true;
      return 0;  // ends the transfer before any of the body is read
    }
    return n;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // Obsolete line folding: continues the previous value.
    if (!t->response.headers.empty()) {
      auto& entries = const_cast<std::vector<HttpHeaders::Entry>&>(t->response.headers.entries());
      entries.back().second.push_back(' ');
      entries.back().second.append(trim_ows(line));
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim_ows(line.substr(colon + 1));
  t->response.headers.push_back(std::string(name), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t n = size * nitems;
  if (n > t->max_body - std::min(t->max_body, t->response.body.size())) {
    // An answer larger than any the service gives: stop reading instead of keeping it.
    t->too_large = true;
    return 0;
  }
  try {
    t->response.body.append(data, n);
  } catch (...) {
    return 0;  // fails the transfer with a write error
  }
  return n;
}

size_t on_read(char* buffer, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t n = size * nitems;
  auto& body = t->request.body.variant();
  if (auto* s = std::get_if<std::unique_ptr<HttpBodySource>>(&body)) {
    try {
      return (*s)->read(buffer, n);
    } catch (...) {
      return CURL_READFUNC_ABORT;
    }
  }
  return 0;
}

int on_seek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (auto* s = std::get_if<std::unique_ptr<HttpBodySource>>(&t->request.body.variant())) {
    try {
      return (*s)->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
    } catch (...) {
      return CURL_SEEKFUNC_FAIL;
    }
  }
  return CURL_SEEKFUNC_OK;
}

// libcurl: a connection is ready and the request is about to be sent on it. libcurl calls this
// again when it resends the request by itself: after a reused keep-alive connection turned out
// to be closed by the peer once the request was written, it connects anew and sends the same
// request ("Connection died, retrying a fresh connect"). The service may have acted on the first
// copy, and the copy would carry the same requestId, so that second start is refused: the
// transfer fails as a send error and the caller's retry policy decides, with a new request.
int on_prereq(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  return ++t->request_starts == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
  const auto* tls = static_cast<const TlsConfig*>(userp);
  return tls->apply(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

bool url_is_https(std::string_view url) {
  return starts_with_icase(url, "https://");
}
bool url_is_http(std::string_view url) {
  return starts_with_icase(url, "http://");
}

}  // namespace

// Drives libcurl on one thread of its own, which alone touches the multi handle, the easy handles
// and the share: senders hand transfers over through a short locked queue and wake it, and each
// finished transfer wakes its awaiting coroutine through a channel. The hand-off costs the same
// whatever the runtime's worker count, and no transfer ever waits for a runtime worker or a
// strand. libcurl watches its own sockets (curl_multi_poll): the driver keeps no descriptor
// numbers, so a socket libcurl closed can never be confused with a new one of the same number.
class HttpClient::Impl : public std::enable_shared_from_this<HttpClient::Impl> {
 public:
  Impl(RuntimeHandle runtime, HttpClientOptions options, std::shared_ptr<const TlsConfig> tls)
      : runtime_(std::move(runtime)),
        executor_(runtime_.executor()),
        options_(std::move(options)),
        tls_(std::move(tls)),
        proxy_(ProxyEnv::read()) {}

  ~Impl() {
    stop();
    if (multi_) curl_multi_cleanup(multi_);
    if (share_) curl_share_cleanup(share_);
    curl_slist_free_all(connect_to_);
  }

  bool init() {
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    if (!multi_ || !share_) return false;
    for (const auto& entry : options_.connect_to) {
      curl_slist* next = curl_slist_append(connect_to_, entry.c_str());
      if (!next) return false;
      connect_to_ = next;
    }
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    pool_size_ = std::max<std::size_t>(1, options_.max_pooled_connections);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(pool_size_));
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  const asio::any_io_executor& executor() const { return executor_; }

  // Called from any thread: hands the transfer to the driver.
  void start(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      if (!stopping_) {
        incoming_.push_back(std::move(t));
      }
    }
    if (t) {
      t->finish(
          std::unexpected(make_http_error(HttpErrorKind::Cancelled, "HTTP client shut down")));
      return;
    }
    curl_multi_wakeup(multi_);
  }

  // Called from any thread.
  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mu_);
      cancelled_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

  // Ends the driver thread; transfers still in flight end as cancelled. Any thread but the
  // driver's.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        return;
      }
      stopping_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool on_driver() const { return std::this_thread::get_id() == driver_id_; }

  void run() {
    driver_id_ = std::this_thread::get_id();
    set_thread_name("nv-http");
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<std::uint64_t> cancelled;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        incoming.swap(incoming_);
        cancelled.swap(cancelled_);
      }
      for (auto& t : incoming) add(std::move(t));
      incoming.clear();
      for (std::uint64_t id : cancelled) remove(id, "request cancelled");
      cancelled.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      drain_completions();
      // Sleeps until a socket is ready, libcurl's next timeout is due, or start()/cancel()/stop()
      // wake it; the cap only bounds a wait on nothing.
      curl_multi_poll(multi_, nullptr, 0, 60'000, nullptr);
    }
    // Shut down: nothing in flight is finished, and the pooled connections close with the
    // multi handle.
    for (auto& [id, t] : transfers_) {
      curl_multi_remove_handle(multi_, t->easy);
      t->finish(
          std::unexpected(make_http_error(HttpErrorKind::Cancelled, "HTTP client shut down")));
    }
    transfers_.clear();
    std::vector<std::unique_ptr<Transfer>> left;
    {
      std::lock_guard lock(mu_);
      left.swap(incoming_);
    }
    for (auto& t : left) {
      t->finish(
          std::unexpected(make_http_error(HttpErrorKind::Cancelled, "HTTP client shut down")));
    }
  }

  void add(std::unique_ptr<Transfer> t) {
    assert(on_driver() && "libcurl calls belong to the HTTP client's driver thread");
    if (auto error = configure(*t)) {
      t->finish(std::unexpected(std::move(error)));
      return;
    }
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      t->finish(std::unexpected(
          make_http_error(HttpErrorKind::Internal, "the transfer could not be started")));
      return;
    }
    transfers_.emplace(t->id, std::move(t));
    // Sized to the demand: room for every connection that the most transfers ever in flight at
    // once hold, so a connection in use is never closed for want of room once it is idle.
    // libcurl's own default shrinks with the transfers still running and would close connections
    // that the next burst needs again. Idle ones close after pool_idle_timeout.
    if (options_.max_pooled_connections == 0 && transfers_.size() > pool_size_) {
      pool_size_ = transfers_.size();
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(pool_size_));
    }
  }

  SharedHttpError configure(Transfer& t) {
    assert(on_driver() && "libcurl calls belong to the HTTP client's driver thread");
    t.easy = curl_easy_init();
    if (!t.easy) return make_http_error(HttpErrorKind::Internal, "out of memory");
    t.max_body = options_.max_response_body_bytes;
    CURL* e = t.easy;
    const HttpRequest& r = t.request;
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) {
      if (curl_easy_setopt(e, opt, value) != CURLE_OK) ok = false;
    };
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    // A transfer that ends while its name lookup still runs leaves the lookup thread to finish
    // on its own: joining it would stall every other transfer for as long as the lookup takes.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_SHARE, share_);
    set(CURLOPT_URL, r.url.c_str());
    if (connect_to_) set(CURLOPT_CONNECT_TO, connect_to_);
    // Only the service's own protocols; a redirect is returned, never followed, since following
    // it would carry the bearer token to wherever the Location points.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // HTTP/1.1, and no ALPN offer.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSL_ENABLE_ALPN, 0L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    if (r.timeout)
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, r.timeout->count())));
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(options_.pool_idle_timeout.count()));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.tcp_keepalive_idle.count()));
    set(CURLOPT_TCP_NODELAY, options_.tcp_nodelay ? 1L : 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
    set(CURLOPT_PREREQFUNCTION, &on_prereq);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
    // The proxy comes from the environment snapshot; an empty text means no proxy at all, so
    // libcurl does not consult the environment on its own.
    const std::string& proxy = url_is_https(r.url) ? proxy_.https : proxy_.http;
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, proxy_.no_proxy.c_str());

    // TLS: the library's profile, its own anchors only; no CA file or directory of the system.
    constexpr long kTlsVersions =
        static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
    set(CURLOPT_SSLVERSION, kTlsVersions);
    set(CURLOPT_PROXY_SSLVERSION, kTlsVersions);
    set(CURLOPT_SSL_CIPHER_LIST, tls12_cipher_suites().c_str());
    set(CURLOPT_TLS13_CIPHERS, tls13_cipher_suites().c_str());
    set(CURLOPT_SSL_EC_CURVES, tls_->groups().c_str());
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    set(CURLOPT_SSL_CTX_DATA, const_cast<void*>(static_cast<const void*>(tls_.get())));

    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));

    const bool with_body = r.body.has_value();
    if (r.method == HttpMethod::Get && !with_body) set(CURLOPT_HTTPGET, 1L);
    if (r.method == HttpMethod::Head) set(CURLOPT_NOBODY, 1L);
    if (with_body || r.method == HttpMethod::Post) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      if (const std::optional<std::string_view> bytes = r.body.contiguous()) {
        // One buffer that outlives the transfer: libcurl sends it as it stands, the head and a
        // small body in one write, with no copy through a read callback.
        set(CURLOPT_POSTFIELDS, bytes->empty() ? "" : bytes->data());
      } else {
        set(CURLOPT_READFUNCTION, &on_read);
        set(CURLOPT_READDATA, static_cast<void*>(&t));
        set(CURLOPT_SEEKFUNCTION, &on_seek);
        set(CURLOPT_SEEKDATA, static_cast<void*>(&t));
      }
    }
    if (r.method != HttpMethod::Get && r.method != HttpMethod::Post &&
        r.method != HttpMethod::Head) {
      set(CURLOPT_CUSTOMREQUEST, std::string(to_string(r.method)).c_str());
    } else if (r.method == HttpMethod::Get && with_body) {
      set(CURLOPT_CUSTOMREQUEST, "GET");
    }

    // Headers in the request's order. "Name;" sends an empty value ("Name:" would remove it).
    for (const auto& [name, value] : r.headers) {
      std::string line = name;
      if (value.empty()) {
        line.push_back(';');
      } else {
        line.append(": ").append(value);
      }
      curl_slist* next = curl_slist_append(t.header_list, line.c_str());
      if (!next) return make_http_error(HttpErrorKind::Internal, "out of memory");
      t.header_list = next;
    }
    // No 100-continue round trip before large bodies, and no form content type that the
    // caller did not ask for.
    std::vector<const char*> removals = {"Expect:"};
    if (!r.headers.contains("Content-Type")) removals.push_back("Content-Type:");
    for (const char* removal : removals) {
      curl_slist* next = curl_slist_append(t.header_list, removal);
      if (!next) return make_http_error(HttpErrorKind::Internal, "out of memory");
      t.header_list = next;
    }
    set(CURLOPT_HTTPHEADER, t.header_list);

    if (!ok)
      return make_http_error(HttpErrorKind::Internal, "the transfer could not be configured");
    return nullptr;
  }

  void remove(std::uint64_t id, const char* why) {
    assert(on_driver() && "libcurl calls belong to the HTTP client's driver thread");
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    t->finish(std::unexpected(make_http_error(HttpErrorKind::Cancelled, why)));
  }

  void drain_completions() {
    assert(on_driver() && "libcurl calls belong to the HTTP client's driver thread");
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      auto* raw = static_cast<Transfer*>(priv);
      const CURLcode code = msg->data.result;
      auto it = transfers_.find(raw->id);
      if (it == transfers_.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      transfers_.erase(it);
      curl_off_t length = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length >= 0) t->response.content_length = static_cast<std::uint64_t>(length);
      // The final answer's status as libcurl parsed it, never a line of the head read as one.
      if (t->head_complete) t->response.status = t->status_from_curl();
      curl_multi_remove_handle(multi_, t->easy);
      finish(*t, code);
    }
  }

  static void finish(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
      t.finish(std::move(t.response));
      return;
    }
    SharedHttpError error;
    if (t.too_large) {
      t.response.body.clear();
      t.response.body.shrink_to_fit();
      error = make_http_error(HttpErrorKind::Receive,
                              "the response body is larger than the limit of " +
                                  std::to_string(t.max_body) + " bytes");
    } else if (t.request_starts > 1) {
      error = make_http_error(HttpErrorKind::Send,
                              "the connection closed after the request was sent; the request "
                              "was not sent again");
    } else {
      std::string text = curl_easy_strerror(code);
      if (t.error_buffer[0] != '\0') text.append(": ").append(t.error_buffer);
      error = make_http_error(kind_of(code), std::move(text));
    }
    if (t.head_complete) {
      // The head arrived; only the body failed.
      t.response.body_error = std::move(error);
      t.finish(std::move(t.response));
    } else {
      t.finish(std::unexpected(std::move(error)));
    }
  }

  // Keeps the runtime's I/O context alive while a completion may still be posted to it.
  RuntimeHandle runtime_;
  asio::any_io_executor executor_;
  HttpClientOptions options_;
  std::shared_ptr<const TlsConfig> tls_;
  ProxyEnv proxy_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  curl_slist* connect_to_ = nullptr;  // options_.connect_to, for every transfer

  std::mutex mu_;
  std::vector<std::unique_ptr<Transfer>> incoming_;  // guarded by mu_
  std::vector<std::uint64_t> cancelled_;             // guarded by mu_
  bool stopping_ = false;                            // guarded by mu_
  std::thread thread_;
  std::thread::id driver_id_;
  std::size_t pool_size_ = 1;  // driver thread only
  // Only on the driver thread.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
};

// ---------------------------------------------------------------------------------------------

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() {
  impl_->stop();
}

const asio::any_io_executor& HttpClient::executor() const {
  return impl_->executor();
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(RuntimeHandle runtime,
                                                       HttpClientOptions options) {
  ensure_curl_global_init();
  auto tls = build_tls_config(TlsConfigOptions{options.extra_trust_anchors_pem});
  if (!tls) return std::unexpected(std::move(tls).error());
  try {
    auto impl = std::make_shared<Impl>(std::move(runtime), std::move(options), *std::move(tls));
    if (!impl->init()) {
      return std::unexpected(IngestError::fatal(
          "ClientBuilderFailed", make_cause("libcurl could not create its multi handle")));
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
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

}  // namespace

CancelOnExit::~CancelOnExit() {
  if (!done) impl->cancel(id);
}

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
  // Keeps the client alive while the request is in flight.
  auto self = shared_from_this();
  if (auto error = validate(request)) co_return std::unexpected(std::move(error));

  std::shared_ptr<DoneChannel> done;
  std::unique_ptr<Transfer> transfer;
  try {
    done = std::make_shared<DoneChannel>(co_await asio::this_coro::executor, 1);
    transfer = std::make_unique<Transfer>();
  } catch (const std::exception& e) {
    co_return std::unexpected(make_http_error(HttpErrorKind::Internal, e.what()));
  }
  transfer->id = g_next_transfer_id.fetch_add(1, std::memory_order_relaxed);
  transfer->request = std::move(request);
  transfer->done = done;
  const std::uint64_t id = transfer->id;
  impl_->start(std::move(transfer));

  CancelOnExit guard{impl_, id};
  // An aborted task ends this wait with operation_aborted, thrown as the runtime expects; the
  // guard then takes the transfer out of libcurl.
  auto [ec, result] =
      co_await done->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) throw asio::system_error(asio::error::operation_aborted);
  guard.done = true;
  co_return std::move(result);
}

}  // namespace nv
