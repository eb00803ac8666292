#include "prod/nv_client/client_utils/http_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <charconv>
#include <cxxabi.h>
#include <thread>
#include <asio/experimental/as_tuple.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/defer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "util/text/ascii.h"
#include "util/text/base64.h"
#include "util/text/secret.h"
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
    const bool ok = is_ascii_alnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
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
      "InvalidRequest", "Connect", "Tls", "Timeout", "Send", "Receive", "Cancelled", "Internal"};
  return "HttpError { kind: " + std::string(kNames[static_cast<int>(kind_)]) +
         ", message: " + debug_quoted(text_) + " }";
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&](std::string_view s) {
    for (unsigned char c : s) {
      if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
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


// Where a finished transfer meets its awaiting coroutine. The result is handed over once, from
// whichever thread finished the transfer, and the coroutine is resumed on its own executor as a
// continuation of the finishing handler: a worker that finishes one transfer goes on with its
// coroutine itself, without waking another thread for it (a wake-up costs more than a small
// request), while the coroutines of transfers finished together still spread over idle
// workers, since the runtime hands queued work to them. (Running them all at once on the
// finishing worker, as one event loop would, measured slower.) An aborted task ends the wait
// with operation_aborted.
class DoneSlot : public std::enable_shared_from_this<DoneSlot> {
 public:
  using Waiter = std::move_only_function<void(asio::error_code, HttpResult)>;

  // Any thread; the first call wins.
  void complete(HttpResult result) {
    std::unique_lock lock(mu_);
    if (done_) return;
    done_ = true;
    if (!waiter_) {
      result_.emplace(std::move(result));
      return;
    }
    Waiter w = std::move(waiter_);
    lock.unlock();
    w(asio::error_code{}, std::move(result));
  }

  // The result, when the transfer has finished and nobody waits yet (its answer was read by the
  // call that wrote the request). Any thread.
  std::optional<HttpResult> try_take() {
    std::lock_guard lock(mu_);
    if (!result_) return std::nullopt;
    std::optional<HttpResult> r = std::move(result_);
    result_.reset();
    return r;
  }

  template <typename Token>
  auto wait(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, HttpResult)>(
        [self = shared_from_this()](auto handler) { self->start_wait(std::move(handler)); },
        token);
  }

 private:
  template <typename Handler>
  void start_wait(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    Waiter w = [h = std::move(handler)](asio::error_code ec, HttpResult r) mutable {
      auto ex = asio::get_associated_executor(h);
      asio::defer(ex, [h = std::move(h), ec, r = std::move(r)]() mutable {
        std::move(h)(ec, std::move(r));
      });
    };
    std::unique_lock lock(mu_);
    if (result_) {
      HttpResult r = std::move(*result_);
      result_.reset();
      lock.unlock();
      w(asio::error_code{}, std::move(r));
      return;
    }
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->abort();
      });
    }
    waiter_ = std::move(w);
  }

  void abort() {
    std::unique_lock lock(mu_);
    if (done_ || !waiter_) return;
    done_ = true;
    Waiter w = std::move(waiter_);
    lock.unlock();
    w(asio::error::operation_aborted, HttpResult{});
  }

  std::mutex mu_;
  bool done_ = false;
  std::optional<HttpResult> result_;
  Waiter waiter_;
};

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

// Frees a request's header list, its lines (the bearer token among them) wiped first, also when
// libcurl runs on the host's allocator.
void free_header_list(curl_slist* list) {
  for (curl_slist* l = list; l; l = l->next) {
    if (l->data) secure_wipe(l->data, std::strlen(l->data));
  }
  curl_slist_free_all(list);
}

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

namespace {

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

// One request in flight. Owned by the client while it is in the multi handle.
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
  // The socket libcurl last asked to watch for this transfer: where an answer the peer sent
  // before it reset the connection is looked for when a write fails (see on_close_socket).
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::shared_ptr<DoneSlot> done;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    free_header_list(header_list);
  }

  // Frees the easy handle (a libcurl call: under the client's mutex).
  void release_easy() {
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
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
    // The whole body in one buffer: growing it would leave copies of its start behind.
    if (declared > 0) t->response.body.reserve(static_cast<std::size_t>(declared));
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
  } catch (abi::__forced_unwind&) {
    throw;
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
    } catch (abi::__forced_unwind&) {
      throw;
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
    } catch (abi::__forced_unwind&) {
      throw;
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

// One engine of the client: a libcurl multi handle with its own connection pool, driven from the
// worker runtime's own event loop, without a thread or a strand of its own. libcurl's sockets
// sit in a private epoll set, whose descriptor the runtime's reactor watches: whichever worker
// sees it ready runs libcurl for the ready sockets, and libcurl's timer is a runtime timer.
// Every libcurl call on the multi handle is made under the engine's mutex, by the thread
// holding it (checked in debug builds); the mutex is never held across an await. A request's
// easy handle is set up by the sending coroutine without the mutex (handles of finished
// transfers are kept for the next ones), then handed to libcurl on the same thread and written
// to the socket at once; each finished transfer wakes its awaiting coroutine once the mutex is
// let go, so a request never waits for another thread to pick it up.
// Sockets are opened and closed through the engine's own callbacks: a socket leaves the epoll
// set before it is closed, and a descriptor libcurl closed behind the engine's back is known by
// its number coming back from the open callback, so a stale removal can never drop a new
// socket's watch. A pooled connection stays in the set between its requests, disarmed. The set
// is private to the engine, so nothing outside it is ever touched.
class HttpClient::Impl : public std::enable_shared_from_this<HttpClient::Impl> {
 public:
  // A descriptor libcurl has watched: the events it is watched for, whether it is in the epoll
  // set, whether it is armed there (it reports once, then waits to be armed again), and whether
  // it is to be armed when the locked section ends.
  struct Registration {
    std::uint32_t events = 0;
    bool in_set = false;
    bool armed = false;
    bool arm_pending = false;
  };

  // `connection_cap`: the connections this engine may hold at once (0: no cap).
  Impl(RuntimeHandle runtime, HttpClientOptions options, std::shared_ptr<const TlsConfig> tls,
       ProxyEnv proxy, std::size_t connection_cap)
      : runtime_(std::move(runtime)),
        executor_(runtime_.executor()),
        timer_(executor_),
        idle_timer_(executor_),
        options_(std::move(options)),
        tls_(std::move(tls)),
        proxy_(std::move(proxy)),
        connection_cap_(connection_cap) {}

  ~Impl() {
    Finished finished;
    {
      Locked lock(*this);
      stop_locked();
      // Pooled connections close here, through on_close_socket, while the epoll set exists.
      if (multi_) curl_multi_cleanup(multi_);
      multi_ = nullptr;
      finished.swap(finished_);
    }
    deliver(finished);
    if (epoll_watch_) {
      asio::error_code ignored;
      epoll_watch_->cancel(ignored);
      epoll_watch_->release();
      epoll_watch_.reset();
    }
    if (epfd_ >= 0) ::close(epfd_);
    for (const KeptHandle& k : free_handles_) {
      curl_easy_cleanup(k.easy);
      free_header_list(k.header_list);
    }
    free_handles_.clear();
    if (share_) curl_share_cleanup(share_);
    curl_slist_free_all(connect_to_);
  }

  bool init() {
    share_ = curl_share_init();
    if (!share_ || !init_multi()) return false;
    for (const auto& entry : options_.connect_to) {
      curl_slist* next = curl_slist_append(connect_to_, entry.c_str());
      if (!next) return false;
      connect_to_ = next;
    }
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return false;
    try {
      epoll_watch_.emplace(executor_, epfd_);
    } catch (const std::exception&) {
      return false;
    }
    // Easy handles are set up by the sending threads, outside the libcurl mutex: the share
    // handle locks what it holds itself.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Impl::on_share_lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Impl::on_share_unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, static_cast<void*>(this));
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return true;
  }

  // A multi handle with an empty pool, its size and cap set. At creation and when an idle
  // engine lets its connections go (under mu_ then).
  bool init_multi() {
    multi_ = curl_multi_init();
    if (!multi_) return false;
    pool_size_ = std::max<std::size_t>(1, options_.max_pooled_connections);
    if (connection_cap_ != 0) pool_size_ = std::min(pool_size_, connection_cap_);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(pool_size_));
    // Transfers above the cap wait inside libcurl (pending) until a transfer ends and frees a
    // connection; an idle connection to another host is closed to make room.
    if (connection_cap_ != 0) {
      curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(connection_cap_));
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return true;
  }

  const asio::any_io_executor& executor() const { return executor_; }

  // Requests in flight on this engine (send() calls that have not returned).
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
  // Counts one more request if `seen` are in flight just now.
  bool in_flight_claim(std::size_t seen) {
    return in_flight_.compare_exchange_strong(seen, seen + 1, std::memory_order_relaxed);
  }
  void in_flight_release() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }

  // Called from any thread: hands the transfer to libcurl, which writes the request at once on
  // this thread, or on the thread that holds libcurl just now, before it lets go.
  void start(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(queue_mu_);
      incoming_.push_back(std::move(t));
    }
    pending_.store(true, std::memory_order_release);
    drive();
  }

  // Called from any thread.
  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(queue_mu_);
      cancelled_.push_back(id);
    }
    pending_.store(true, std::memory_order_release);
    drive();
  }

  // Ends every transfer in flight as cancelled and stops watching; pooled connections close
  // when the last holder lets go. Any thread.
  void stop() {
    Finished finished;
    {
      Locked lock(*this);
      stop_locked();
      finished.swap(finished_);
    }
    deliver(finished);
  }

 private:
  // Holds the libcurl mutex and records the holder, so that entry points can check it.
  struct Locked {
    explicit Locked(Impl& impl) : impl(impl), lock(impl.mu_) {
      impl.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Locked() { impl.holder_.store(std::thread::id(), std::memory_order_relaxed); }
    Impl& impl;
    std::unique_lock<std::mutex> lock;
  };

  bool holds_lock() const {
    return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  void stop_locked() {
    stopped_ = true;
    std::vector<std::unique_ptr<Transfer>> incoming;
    {
      std::lock_guard lock(queue_mu_);
      incoming.swap(incoming_);
      cancelled_.clear();
    }
    for (auto& t : incoming) {
      hand_over(*t, std::unexpected(
                        make_http_error(HttpErrorKind::Cancelled, "HTTP client shut down")));
    }
    std::vector<std::uint64_t> ids;
    for (const auto& [id, t] : transfers_) ids.push_back(id);
    for (std::uint64_t id : ids) remove(id, "HTTP client shut down");
    timer_.cancel();
    timer_deadline_.reset();
    idle_timer_.cancel();
  }

  void add(std::unique_ptr<Transfer> t) {
    assert(holds_lock() && "libcurl calls are made under the HTTP client's mutex");
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      hand_over(*t, std::unexpected(make_http_error(HttpErrorKind::Internal,
                                                    "the transfer could not be started")));
      return;
    }
    transfers_.emplace(t->id, std::move(t));
    // Sized to the demand: room for every connection that the most transfers ever in flight at
    // once hold, so a connection in use is never closed for want of room once it is idle.
    // libcurl's own default shrinks with the transfers still running and would close connections
    // that the next burst needs again. Idle ones close after pool_idle_timeout.
    if (options_.max_pooled_connections == 0 && transfers_.size() > pool_size_ &&
        (connection_cap_ == 0 || pool_size_ < connection_cap_)) {
      pool_size_ = connection_cap_ == 0 ? transfers_.size()
                                        : std::min(transfers_.size(), connection_cap_);
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(pool_size_));
    }
  }

  // libcurl's timers that are due (a transfer just added is due at once), run here rather than
  // through the runtime timer, which would wake another worker for them.
  void run_due_timeouts() {
    assert(holds_lock() && "libcurl calls are made under the HTTP client's mutex");
    for (int round = 0; round < 4 && wanted_timeout_ms_ == 0; ++round) {
      wanted_timeout_ms_ = -2;
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    // A request just started whose body goes on: more of it is written right away.
    for (std::size_t i = 0; i < to_arm_.size(); ++i) {
      const curl_socket_t fd = to_arm_[i];
      if (auto it = registered_.find(fd); it != registered_.end() && !it->second.armed &&
                                          (it->second.events & EPOLLOUT)) {
        pump_writes(fd);
      }
    }
  }

  // libcurl writes one upload buffer per call. While it still wants to write on `fd`, it is
  // called again, up to kPumpedWrites buffers, instead of each buffer taking a round through the
  // reactor; a full socket ends it at once (libcurl's write then writes nothing).
  void pump_writes(curl_socket_t fd) {
    for (int i = 0; i < kPumpedWrites; ++i) {
      if (!wanted_.contains(fd)) return;
      auto it = registered_.find(fd);
      if (it == registered_.end() || !(it->second.events & EPOLLOUT)) return;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
      int running = 0;
      curl_multi_socket_action(multi_, fd, CURL_CSELECT_OUT, &running);
    }
  }

  // What every locked section ends with: finished transfers handed back, the timer and the
  // epoll watch brought in line with what libcurl asked for.
  void after_libcurl() {
    assert(holds_lock() && "libcurl calls are made under the HTTP client's mutex");
    drain_completions();
    if (stopped_) return;
    watch_idleness();
    arm_timer();
    // The set's own watch first: a descriptor armed before it could report while no wait is
    // queued, and queuing the wait afterwards would report the set ready a second time.
    arm_watch();
    apply_arms();
  }

  void arm_timer() {
    if (wanted_timeout_ms_ == -2) return;  // unchanged since the timer was armed
    const long ms = wanted_timeout_ms_;
    wanted_timeout_ms_ = -2;
    if (ms < 0) return;  // no timeout wanted; an armed one fires harmlessly
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // A later deadline leaves the armed one, which then fires early and re-arms: moving the
    // timer would wake a worker for the cancelled wait.
    if (timer_deadline_ && *timer_deadline_ <= deadline) return;
    timer_deadline_ = deadline;
    timer_.expires_at(deadline);
    timer_.async_wait([weak = weak_from_this()](asio::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->on_timer_fired();
    });
  }

  void on_timer_fired() {
    timer_fired_.store(true, std::memory_order_relaxed);
    pending_.store(true, std::memory_order_release);
    drive();
  }

  // libcurl closes a pooled connection idle for longer than pool_idle_timeout only when a
  // transfer starts on the engine; an engine that gets no more requests (the burst of a
  // thousand channels is over, one engine of many is used) would keep every connection until
  // the client goes. So once the engine has had no transfer for pool_idle_timeout, it lets its
  // connections go when it holds more than the floor. Notes when the engine turns idle and arms
  // the idle timer for then.
  void watch_idleness() {
    if (!transfers_.empty()) {
      busy_ = true;
      return;
    }
    if (busy_) {
      busy_ = false;
      idle_since_ = std::chrono::steady_clock::now();
    }
    if (idle_timer_armed_ || open_sockets_ <= options_.idle_connection_floor) return;
    arm_idle_timer(idle_since_ + options_.pool_idle_timeout);
  }

  void arm_idle_timer(std::chrono::steady_clock::time_point at) {
    idle_timer_armed_ = true;
    idle_timer_.expires_at(at);
    idle_timer_.async_wait([weak = weak_from_this()](asio::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) {
        self->idle_fired_.store(true, std::memory_order_relaxed);
        self->pending_.store(true, std::memory_order_release);
        self->drive();
      }
    });
  }

  // The idle timer fired: an engine still idle since pool_idle_timeout closes every connection
  // it holds, by starting over with an empty multi handle (libcurl closes a pooled connection
  // only on its own schedule). The kept easy handles, the share's name and TLS session caches
  // stay.
  void close_idle_connections() {
    idle_timer_armed_ = false;
    if (stopped_ || !transfers_.empty()) return;  // re-armed once the engine is idle again
    const auto now = std::chrono::steady_clock::now();
    if (now - idle_since_ < options_.pool_idle_timeout) {
      arm_idle_timer(idle_since_ + options_.pool_idle_timeout);
      return;
    }
    if (open_sockets_ <= options_.idle_connection_floor) return;
    // Pooled connections close here, through on_close_socket, while the epoll set exists.
    curl_multi_cleanup(std::exchange(multi_, nullptr));
    wanted_.clear();
    registered_.clear();
    stale_.clear();
    to_arm_.clear();
    timer_.cancel();
    timer_deadline_.reset();
    wanted_timeout_ms_ = -2;
    if (!init_multi()) {
      // No multi handle to go on with: the engine ends like a stopped one.
      stop_locked();
    }
  }

  // Runs what is pending unless another thread holds libcurl: that thread then runs it before it
  // lets go, so no caller ever waits for the lock. After letting go, hands the finished
  // transfers to their coroutines (never under the lock) and looks again, since work handed
  // over just before the unlock may have found the lock still held.
  // The full fence at the top of each round keeps that hand-over from being lost: a try_lock
  // that fails is a plain load of the lock word, so without it the flag this thread has just
  // set could still sit in its store buffer while it reads the lock as held, and the holder,
  // letting go and looking at the flag, would read it clear. The work would then wait for the
  // engine's next event, which for callers all waiting on this engine is the end of a request
  // timeout. With the fence on both sides (here after setting the flag, and here again after
  // the holder's unlock), one of the two sees the other.
  void drive() {
    for (;;) {
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (!pending_.load(std::memory_order_acquire)) return;
      Finished finished;
      {
        std::unique_lock lock(mu_, std::try_to_lock);
        if (!lock.owns_lock()) return;
        holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        work();
        finished.swap(finished_);
        holder_.store(std::thread::id(), std::memory_order_relaxed);
      }
      deliver(finished);
    }
  }

  using Finished = std::vector<std::pair<std::shared_ptr<DoneSlot>, HttpResult>>;

  static void deliver(Finished& finished) {
    for (auto& [slot, result] : finished) slot->complete(std::move(result));
    finished.clear();
  }

  void work() {
    assert(holds_lock() && "libcurl calls are made under the HTTP client's mutex");
    while (pending_.exchange(false, std::memory_order_acq_rel)) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      std::vector<std::uint64_t> cancelled;
      {
        std::lock_guard lock(queue_mu_);
        incoming.swap(incoming_);
        cancelled.swap(cancelled_);
      }
      for (auto& t : incoming) {
        if (stopped_) {
          hand_over(*t, std::unexpected(
                            make_http_error(HttpErrorKind::Cancelled, "HTTP client shut down")));
        } else {
          add(std::move(t));
        }
      }
      for (std::uint64_t id : cancelled) remove(id, "request cancelled");
      if (stopped_) continue;
      const bool started = !incoming.empty();
      if (watch_fired_.exchange(false, std::memory_order_relaxed)) watch_pending_ = false;
      if (ready_.exchange(false, std::memory_order_relaxed)) process_ready_sockets();
      if (timer_fired_.exchange(false, std::memory_order_relaxed)) {
        timer_deadline_.reset();
        wanted_timeout_ms_ = -2;
        int running = 0;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        if (wanted_timeout_ms_ == -2) wanted_timeout_ms_ = current_timeout();
      }
      run_due_timeouts();
      if (started && await_lone_answer()) run_due_timeouts();
      if (idle_fired_.exchange(false, std::memory_order_relaxed)) close_idle_connections();
      after_libcurl();
    }
  }

  // The engine's only request in flight has just been written and waits for the answer, which
  // libcurl's own look right after the write did not find. With a peer on the same machine the
  // write has often just woken it on this very CPU, where it waits for this thread to let go:
  // letting it run once and looking again reads the answer here. Waiting for it through the
  // runtime's reactor instead wakes the reactor's thread and the worker that takes the reactor
  // over, and moves the caller to another CPU, so that its next request crosses CPUs as well.
  // A peer whose answers are never there after the yield (a remote service) is not yielded to
  // again until a later probe finds one. True when libcurl ran for the answer.
  bool await_lone_answer() {
    if (transfers_.size() != 1 || in_flight() != 1 || to_arm_.size() != 1) return false;
    const curl_socket_t fd = to_arm_.front();
    const auto it = registered_.find(fd);
    if (it == registered_.end() || it->second.events != EPOLLIN || !wanted_.contains(fd)) {
      return false;
    }
    if (yield_misses_ >= kYieldMisses) {
      if (++yield_misses_ < kYieldMisses + kYieldProbeEvery) return false;
      yield_misses_ = kYieldMisses - 1;  // a probe: a miss stops yielding again
    }
    ::sched_yield();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) {
      ++yield_misses_;
      return false;
    }
    yield_misses_ = 0;
    int bits = CURL_CSELECT_IN;
    if (p.revents & POLLERR) bits |= CURL_CSELECT_ERR;
    int running = 0;
    curl_multi_socket_action(multi_, fd, bits, &running);
    return true;
  }

  long current_timeout() {
    long ms = -1;
    curl_multi_timeout(multi_, &ms);
    return ms;
  }

  // Asks the runtime's reactor to report the epoll set ready. Queuing a wait re-registers the
  // set with the reactor, which reports readiness that is already there as well as readiness
  // to come, so nothing is checked here: a check would cost a system call per request and run
  // the ready sockets twice.
  void arm_watch() {
    if (wanted_.empty() || watch_pending_) return;
    watch_pending_ = true;
    epoll_watch_->async_wait(asio::posix::descriptor_base::wait_read,
                             [weak = weak_from_this()](asio::error_code ec) {
                               if (ec == asio::error::operation_aborted) return;
                               if (auto self = weak.lock()) self->on_ready();
                             });
  }

  void on_ready() {
    watch_fired_.store(true, std::memory_order_relaxed);
    ready_.store(true, std::memory_order_relaxed);
    pending_.store(true, std::memory_order_release);
    drive();
  }

  void process_ready_sockets() {
    epoll_event events[64];
    const int n = ::epoll_wait(epfd_, events, 64, 0);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      // Reported once: the descriptor stays in the set, disarmed, until it is armed again.
      if (auto it = registered_.find(fd); it != registered_.end()) it->second.armed = false;
      if (!wanted_.contains(fd)) continue;  // a watch libcurl dropped since it was armed
      int bits = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) bits |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) bits |= CURL_CSELECT_OUT;
      if (events[i].events & EPOLLERR) bits |= CURL_CSELECT_ERR;
      int running = 0;
      curl_multi_socket_action(multi_, fd, bits, &running);
      if (bits & CURL_CSELECT_OUT) pump_writes(fd);
      // Still watched for the same events (libcurl asks only when they change): armed again.
      if (wanted_.contains(fd)) {
        if (auto it = registered_.find(fd); it != registered_.end() && !it->second.armed) {
          request_arm(fd, it->second);
        }
      }
    }
  }

  // libcurl: watch `fd` for `what`.
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    assert(self->holds_lock() && "libcurl calls are made under the HTTP client's mutex");
    void* priv = nullptr;
    if (easy && what != CURL_POLL_REMOVE &&
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) == CURLE_OK && priv) {
      static_cast<Transfer*>(priv)->socket = fd;
    }
    self->watch(fd, what);
    return 0;
  }

  // Descriptors are armed for one report at a time (EPOLLONESHOT) and only while libcurl
  // watches them. A pooled connection stays in the set between its requests, disarmed, so an
  // answer read at once by the call that wrote the request wakes nobody, and a request on a
  // pooled connection costs at most one epoll_ctl call (arming it when libcurl waits on it).
  // libcurl checks an idle connection itself before it reuses it; a descriptor leaves the set
  // before it is closed (on_close_socket).
  void watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      if (auto it = stale_.find(fd); it != stale_.end()) {
        // The removal of a descriptor that libcurl closed without our close callback; the
        // number now belongs to a socket of ours, whose watch stays.
        if (--it->second == 0) stale_.erase(it);
        return;
      }
      wanted_.erase(fd);
      return;
    }
    const std::uint32_t events =
        ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    wanted_.insert(fd);
    Registration& reg = registered_[fd];
    if (reg.events == events && (reg.armed || reg.arm_pending)) return;
    reg.events = events;
    request_arm(fd, reg);
  }

  void request_arm(curl_socket_t fd, Registration& reg) {
    if (reg.arm_pending) return;
    reg.arm_pending = true;
    to_arm_.push_back(fd);
  }

  // Arms the descriptors libcurl waits on; when the locked section ends, after the set's own
  // watch is queued (see after_libcurl).
  void apply_arms() {
    for (curl_socket_t fd : to_arm_) {
      auto it = registered_.find(fd);
      if (it == registered_.end() || !it->second.arm_pending) continue;  // closed meanwhile
      Registration& reg = it->second;
      reg.arm_pending = false;
      if (!wanted_.contains(fd)) continue;  // no longer waited on
      epoll_event ev{};
      ev.events = reg.events | EPOLLONESHOT;
      ev.data.fd = fd;
      const int op = reg.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
      if (::epoll_ctl(epfd_, op, fd, &ev) != 0) {
        // Out of step with the kernel's set (a descriptor closed and reopened behind our back).
        ::epoll_ctl(epfd_, op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
      }
      reg.in_set = true;
      reg.armed = true;
    }
    to_arm_.clear();
  }

  // libcurl: call back after `timeout_ms` (-1: no timer). Applied when the locked section ends.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    assert(self->holds_lock() && "libcurl calls are made under the HTTP client's mutex");
    self->wanted_timeout_ms_ = timeout_ms;
    return 0;
  }

  static curl_socket_t on_open_socket(void* userp, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(userp);
    assert(self->holds_lock() && "libcurl calls are made under the HTTP client's mutex");
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    ++self->open_sockets_;
    // A descriptor of this number in the epoll set was closed by libcurl without our close
    // callback (the kernel dropped it from the set then); if libcurl still watched it, its
    // removal may still come.
    if (self->wanted_.erase(fd) != 0) ++self->stale_[fd];
    self->registered_.erase(fd);
    self->early_answers_.erase(fd);  // an answer kept from an earlier socket of this number
    return fd;
  }

  static void on_share_lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->share_mu_[share_slot(data)].lock();
  }
  static void on_share_unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Impl*>(userp)->share_mu_[share_slot(data)].unlock();
  }
  static std::size_t share_slot(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < kShareSlots ? i : 0;
  }

  static int on_close_socket(void* userp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(userp);
    assert(self->holds_lock() && "libcurl calls are made under the HTTP client's mutex");
    // Forgotten before it is closed, so its number is free of any watch when it is reused.
    self->wanted_.erase(fd);
    self->registered_.erase(fd);
    self->stale_.erase(fd);
    if (self->open_sockets_ > 0) --self->open_sockets_;
    ::epoll_ctl(self->epfd_, EPOLL_CTL_DEL, fd, nullptr);
    // A peer that refuses an upload after its head (a store whose credentials expired) answers
    // and closes without reading the body; the write that meets the reset fails the transfer
    // before libcurl reads the answer, which still sits in the socket. It is kept here, before
    // the socket goes, for finish() to hand over instead of the failed write.
    self->early_answers_.erase(fd);
    char buf[kEarlyAnswerBytes];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.")) {
      if (self->early_answers_.size() >= kEarlyAnswersKept) self->early_answers_.clear();
      self->early_answers_.emplace(fd, std::string(buf, static_cast<std::size_t>(n)));
    }
    return ::close(fd);
  }

  // An easy handle kept for the next transfer, with the header list of its last transfer, which
  // the next one takes over when its headers read the same.
  struct KeptHandle {
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
  };

  // An easy handle for a new transfer: one that finished an earlier transfer, or a new one with
  // the options every transfer shares (and no header list). Any thread, without the libcurl
  // mutex: a handle outside the multi handle is touched by one thread only, and the share handle
  // locks itself.
  KeptHandle take_handle() {
    {
      std::lock_guard lock(handles_mu_);
      if (!free_handles_.empty()) {
        KeptHandle k = free_handles_.back();
        free_handles_.pop_back();
        return k;
      }
    }
    CURL* e = curl_easy_init();
    if (!e) return {};
    if (!configure_handle(e)) {
      curl_easy_cleanup(e);
      return {};
    }
    return {e, nullptr};
  }

  // Keeps the handle of a finished transfer for the next one (a few are kept; libcurl's state of
  // a transfer starts over with each). Under the libcurl mutex, the handle out of the multi.
  void give_back(Transfer& t) {
    assert(holds_lock() && "libcurl calls are made under the HTTP client's mutex");
    CURL* e = std::exchange(t.easy, nullptr);
    if (!e) return;
    // Nothing of the finished transfer stays reachable from the handle; its header list stays
    // beside it.
    curl_easy_setopt(e, CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    {
      std::lock_guard lock(handles_mu_);
      if (free_handles_.size() < kKeptHandles) {
        free_handles_.push_back({e, std::exchange(t.header_list, nullptr)});
        return;
      }
    }
    curl_easy_cleanup(e);
  }

  // Hands each line of the request's header list to `line(name, separator, value)` until it
  // returns false; false then. The headers in the request's order ("Name;" sends an empty value,
  // "Name:" would remove it), then the removal of libcurl's own headers: no 100-continue round
  // trip before large bodies, and no form content type that the caller did not ask for.
  template <typename Line>
  static bool for_each_header_line(const HttpRequest& r, Line&& line) {
    for (const auto& [name, value] : r.headers) {
      if (!line(name, value.empty() ? ";" : ": ", value)) return false;
    }
    if (!line("Expect", ":", "")) return false;
    if (!r.headers.contains("Content-Type") && !line("Content-Type", ":", "")) return false;
    return true;
  }

  // Whether `list` holds exactly the header lines of `r`, in their order.
  static bool header_lines_match(const curl_slist* list, const HttpRequest& r) {
    if (!list) return false;
    const bool same = for_each_header_line(r, [&](std::string_view name, std::string_view sep,
                                                  std::string_view value) {
      if (!list) return false;
      std::string_view have(list->data);
      list = list->next;
      if (have.size() != name.size() + sep.size() + value.size()) return false;
      return have.starts_with(name) && have.substr(name.size()).starts_with(sep) &&
             have.ends_with(value);
    });
    return same && !list;
  }

  // The options that are the same for every transfer of this client.
  bool configure_handle(CURL* e) {
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) {
      if (curl_easy_setopt(e, opt, value) != CURLE_OK) ok = false;
    };
    set(CURLOPT_NOSIGNAL, 1L);
    // A transfer that ends while its name lookup still runs leaves the lookup thread to finish
    // on its own: joining it would stall every other transfer for as long as the lookup takes.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_SHARE, share_);
    set(CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    if (connect_to_) set(CURLOPT_CONNECT_TO, connect_to_);
    // Only the service's own protocols; a redirect is returned, never followed, since following
    // it would carry the bearer token to wherever the Location points.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // HTTP/1.1, and no ALPN offer.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSL_ENABLE_ALPN, 0L);
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(options_.pool_idle_timeout.count()));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.tcp_keepalive_idle.count()));
    set(CURLOPT_TCP_NODELAY, options_.tcp_nodelay ? 1L : 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
    set(CURLOPT_PREREQFUNCTION, &on_prereq);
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
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_READFUNCTION, &on_read);
    set(CURLOPT_SEEKFUNCTION, &on_seek);
    return ok;
  }

 public:
  // Gives the transfer its easy handle, set for its request. Any thread, before start().
  SharedHttpError configure(Transfer& t) {
    const KeptHandle kept = take_handle();
    if (!kept.easy) return make_http_error(HttpErrorKind::Internal, "out of memory");
    t.easy = kept.easy;
    t.max_body = options_.max_response_body_bytes;
    CURL* e = t.easy;
    const HttpRequest& r = t.request;
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) {
      if (curl_easy_setopt(e, opt, value) != CURLE_OK) ok = false;
    };
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.error_buffer);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_READDATA, static_cast<void*>(&t));
    set(CURLOPT_SEEKDATA, static_cast<void*>(&t));
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_TIMEOUT_MS,
        r.timeout ? static_cast<long>(std::max<std::int64_t>(1, r.timeout->count())) : 0L);
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(r.connect_timeout.value_or(options_.connect_timeout).count()));
    // The proxy comes from the environment snapshot; an empty text means no proxy at all, so
    // libcurl does not consult the environment on its own.
    const std::string& proxy = url_is_https(r.url) ? proxy_.https : proxy_.http;
    set(CURLOPT_PROXY, proxy.c_str());

    // The method, from a clean state: a kept handle still holds the last transfer's. Setting
    // the body pointer makes a POST, so GET comes after it.
    set(CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    set(CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    set(CURLOPT_NOBODY, 0L);
    set(CURLOPT_HTTPGET, 1L);
    const bool with_body = r.body.has_value();
    if (r.method == HttpMethod::Head) set(CURLOPT_NOBODY, 1L);
    if (with_body || r.method == HttpMethod::Post) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      if (const std::optional<std::string_view> bytes = r.body.contiguous()) {
        // One buffer that outlives the transfer: libcurl sends it as it stands, the head and a
        // small body in one write, with no copy through a read callback.
        set(CURLOPT_POSTFIELDS, bytes->empty() ? "" : bytes->data());
      }
      // Otherwise the body is read through on_read, and rewound through on_seek.
    }
    if (r.method != HttpMethod::Get && r.method != HttpMethod::Post &&
        r.method != HttpMethod::Head) {
      set(CURLOPT_CUSTOMREQUEST, to_string(r.method).data());
    } else if (r.method == HttpMethod::Get && with_body) {
      set(CURLOPT_CUSTOMREQUEST, "GET");
    }

    // The header list of the handle's last transfer when it reads the same (the usual case for
    // a client's calls one after another), else a new one.
    if (header_lines_match(kept.header_list, r)) {
      t.header_list = kept.header_list;
    } else {
      free_header_list(kept.header_list);
      std::string line;
      const bool built = for_each_header_line(r, [&](std::string_view name, std::string_view sep,
                                                     std::string_view value) {
        line.assign(name).append(sep).append(value);
        curl_slist* next = curl_slist_append(t.header_list, line.c_str());
        if (!next) return false;
        t.header_list = next;
        return true;
      });
      secure_wipe(line);
      if (!built) return make_http_error(HttpErrorKind::Internal, "out of memory");
    }
    set(CURLOPT_HTTPHEADER, t.header_list);

    if (!ok)
      return make_http_error(HttpErrorKind::Internal, "the transfer could not be configured");
    return nullptr;
  }

 private:
  void remove(std::uint64_t id, const char* why) {
    assert(holds_lock() && "libcurl calls are made under the HTTP client's mutex");
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    t->release_easy();
    hand_over(*t, std::unexpected(make_http_error(HttpErrorKind::Cancelled, why)));
  }

  void drain_completions() {
    assert(holds_lock() && "libcurl calls are made under the HTTP client's mutex");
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
      give_back(*t);
    }
  }

  // The transfer's result, for its coroutine once mu_ is let go. Moving the slot out leaves
  // `done` empty: a result is handed over once.
  void hand_over(Transfer& t, HttpResult result) {
    assert(holds_lock() && "libcurl calls are made under the HTTP client's mutex");
    if (t.done) finished_.emplace_back(std::move(t.done), std::move(result));
  }

  void finish(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
      hand_over(t, std::move(t.response));
      return;
    }
    SharedHttpError error;
    if (t.too_large) {
      secure_wipe(t.response.body);
      t.response.body.shrink_to_fit();
      error = make_http_error(HttpErrorKind::Receive,
                              "the response body is larger than the limit of " +
                                  std::to_string(t.max_body) + " bytes");
    } else if (code == CURLE_SEND_ERROR && !t.head_complete &&
               take_early_answer(t.socket, t.response)) {
      hand_over(t, std::move(t.response));
      return;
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
      hand_over(t, std::move(t.response));
    } else {
      hand_over(t, std::unexpected(std::move(error)));
    }
  }

  // The answer kept from `fd` when it closed (on_close_socket), read into `response`: a complete
  // head with a final status, and the body as far as it arrived (up to its declared length).
  bool take_early_answer(curl_socket_t fd, HttpResponse& response) {
    auto it = early_answers_.find(fd);
    if (fd == CURL_SOCKET_BAD || it == early_answers_.end()) return false;
    const std::string bytes = std::move(it->second);
    early_answers_.erase(it);
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string_view head(bytes.data(), head_end);
    const std::size_t line_end = std::min(head.find("\r\n"), head.size());
    const std::string_view status_line = head.substr(0, line_end);
    // "HTTP/1.1 403 Forbidden": the code is the three digits after the first space.
    const std::size_t sp = status_line.find(' ');
    if (sp == std::string_view::npos || status_line.size() < sp + 4) return false;
    int status = 0;
    for (char c : status_line.substr(sp + 1, 3)) {
      if (c < '0' || c > '9') return false;
      status = status * 10 + (c - '0');
    }
    if (status < 200) return false;
    HttpResponse r;
    r.status = static_cast<std::uint16_t>(status);
    head.remove_prefix(line_end);
    while (!head.empty()) {
      if (head.starts_with("\r\n")) head.remove_prefix(2);
      const std::size_t eol = std::min(head.find("\r\n"), head.size());
      const std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      r.headers.push_back(std::string(line.substr(0, colon)),
                          std::string(trim_ows(line.substr(colon + 1))));
    }
    std::string_view body(bytes);
    body.remove_prefix(head_end + 4);
    if (const auto declared = r.headers.get("Content-Length")) {
      std::uint64_t length = 0;
      const auto [end, ec] =
          std::from_chars(declared->data(), declared->data() + declared->size(), length);
      if (ec == std::errc{} && end == declared->data() + declared->size()) {
        r.content_length = length;
        if (length < body.size()) body = body.substr(0, static_cast<std::size_t>(length));
      }
    }
    r.body.assign(body.substr(0, std::min(body.size(), options_.max_response_body_bytes)));
    response = std::move(r);
    return true;
  }

  // Keeps the runtime's I/O context alive until the asio objects below are gone. Declared
  // first, so destroyed last.
  RuntimeHandle runtime_;
  asio::any_io_executor executor_;
  asio::steady_timer timer_;  // libcurl's timer; used under mu_
  asio::steady_timer idle_timer_;  // when an idle engine lets its connections go; under mu_
  HttpClientOptions options_;
  std::shared_ptr<const TlsConfig> tls_;
  ProxyEnv proxy_;
  const std::size_t connection_cap_;  // connections this engine holds at most; 0: no cap
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  curl_slist* connect_to_ = nullptr;  // options_.connect_to, for every transfer
  int epfd_ = -1;                     // the private epoll set of libcurl's sockets
  std::optional<asio::posix::stream_descriptor> epoll_watch_;  // epfd_ in the runtime's reactor

  // Work handed to whichever thread holds mu_ next.
  std::mutex queue_mu_;
  std::vector<std::unique_ptr<Transfer>> incoming_;  // guarded by queue_mu_
  std::vector<std::uint64_t> cancelled_;             // guarded by queue_mu_
  std::atomic<bool> pending_{false};                 // something above or below is to run
  std::atomic<bool> ready_{false};                   // the epoll set reported ready
  std::atomic<bool> watch_fired_{false};             // the queued epoll wait completed
  std::atomic<bool> timer_fired_{false};             // libcurl's timer expired
  std::atomic<bool> idle_fired_{false};              // the idle timer expired

  // Everything below is guarded by mu_, as is every libcurl call.
  std::mutex mu_;
  std::atomic<std::thread::id> holder_{};  // the thread holding mu_, for the debug checks
  bool stopped_ = false;
  bool watch_pending_ = false;  // an async_wait on epoll_watch_ is queued
  long wanted_timeout_ms_ = -2;  // libcurl's last timer request; -2: none since applied
  std::optional<std::chrono::steady_clock::time_point> timer_deadline_;
  std::unordered_set<curl_socket_t> wanted_;  // descriptors libcurl watches
  // Descriptors in the epoll set: those libcurl watches and pooled connections it does not
  // watch just now.
  std::unordered_map<curl_socket_t, Registration> registered_;
  std::vector<curl_socket_t> to_arm_;  // descriptors to arm when the locked section ends
  std::unordered_map<curl_socket_t, int> stale_;  // removals to ignore, by descriptor
  std::size_t pool_size_ = 1;
  std::size_t open_sockets_ = 0;  // sockets opened through on_open_socket and not yet closed
  // Answers found in sockets as they closed, by descriptor (on_close_socket); a few at most.
  static constexpr std::size_t kEarlyAnswerBytes = 16 * 1024;
  static constexpr std::size_t kEarlyAnswersKept = 16;
  std::unordered_map<curl_socket_t, std::string> early_answers_;
  bool busy_ = false;             // transfers were in flight at the end of the last section
  bool idle_timer_armed_ = false;
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
  Finished finished_;  // results to hand over once mu_ is let go
  // Upload buffers written in one go for a socket that stays writable: 1 MiB with the 256 KiB
  // buffer, so that work handed to the mutex holder behind an upload is taken up soon.
  static constexpr int kPumpedWrites = 4;
  // Yields of await_lone_answer() in a row that found no answer (guarded by mu_); from
  // kYieldMisses on, only every kYieldProbeEvery-th lone request yields.
  static constexpr int kYieldMisses = 8;
  static constexpr int kYieldProbeEvery = 64;
  int yield_misses_ = 0;
  std::atomic<std::size_t> in_flight_{0};

  // Easy handles of finished transfers, kept for the next ones.
  static constexpr std::size_t kKeptHandles = 16;
  std::mutex handles_mu_;
  std::vector<KeptHandle> free_handles_;  // guarded by handles_mu_
  // The share handle's locks, one per kind of data it holds.
  static constexpr std::size_t kShareSlots = static_cast<std::size_t>(CURL_LOCK_DATA_LAST);
  std::array<std::mutex, kShareSlots> share_mu_;
};

// ---------------------------------------------------------------------------------------------

HttpClient::HttpClient(std::vector<std::shared_ptr<Impl>> engines)
    : engines_(std::move(engines)) {}

HttpClient::~HttpClient() {
  for (auto& engine : engines_) engine->stop();
}

const asio::any_io_executor& HttpClient::executor() const {
  return engines_.front()->executor();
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
      auto impl = std::make_shared<Impl>(runtime, options, shared_tls, proxy, cap);
      if (!impl->init()) {
        return std::unexpected(IngestError::fatal(
            "ClientBuilderFailed", make_cause("libcurl could not create its multi handle")));
      }
      engines.push_back(std::move(impl));
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(engines)));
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

  std::shared_ptr<DoneSlot> done;
  std::unique_ptr<Transfer> transfer;
  try {
    done = std::make_shared<DoneSlot>();
    transfer = std::make_unique<Transfer>();
  } catch (const std::exception& e) {
    co_return std::unexpected(make_http_error(HttpErrorKind::Internal, e.what()));
  }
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
