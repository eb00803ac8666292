#include "prod/nv_client/client_utils/http_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "prod/base64.h"
#include "prod/nv_client/client_utils/tls_config.h"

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

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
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
    std::uint64_t operator()(const std::unique_ptr<HttpBodySource>& s) const { return s->size(); }
  };
  return std::visit(Visitor{}, v_);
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
      return HttpErrorKind::Receive;
    default:
      return HttpErrorKind::Internal;
  }
}

// One request in flight. Owned by the driver while it is in the multi handle.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest request;
  std::size_t body_offset = 0;  // into an in-memory body
  HttpResponse response;
  bool head_complete = false;  // the final response head has been read whole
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
  std::string_view line(data, n);
  if (starts_with_icase(line, "HTTP/")) {
    // A new response head (after a 1xx, or the first one): forget the previous one.
    t->response.headers = HttpHeaders{};
    t->head_complete = false;
    const auto sp = line.find(' ');
    unsigned status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        status = status * 10 + unsigned(line[i] - '0');
      }
    }
    t->response.status = static_cast<std::uint16_t>(status);
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->response.status >= 200 || t->response.status == 101) t->head_complete = true;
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
  auto copy_from = [&](std::string_view bytes) -> size_t {
    const std::size_t left = bytes.size() - std::min(bytes.size(), t->body_offset);
    const std::size_t take = std::min(left, n);
    std::memcpy(buffer, bytes.data() + t->body_offset, take);
    t->body_offset += take;
    return take;
  };
  auto& body = t->request.body.variant();
  if (auto* s = std::get_if<std::string>(&body)) return copy_from(*s);
  if (auto* s = std::get_if<std::shared_ptr<const std::string>>(&body)) return copy_from(**s);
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
  t->body_offset = 0;
  if (auto* s = std::get_if<std::unique_ptr<HttpBodySource>>(&t->request.body.variant())) {
    try {
      return (*s)->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
    } catch (...) {
      return CURL_SEEKFUNC_FAIL;
    }
  }
  return CURL_SEEKFUNC_OK;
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

// All libcurl calls happen on the strand; libcurl's socket and timer callbacks only arm asio
// waits, which call back into libcurl on the strand.
class HttpClient::Impl : public std::enable_shared_from_this<HttpClient::Impl> {
 public:
  Impl(RuntimeHandle runtime, HttpClientOptions options, std::shared_ptr<const TlsConfig> tls)
      : runtime_(std::move(runtime)),
        executor_(runtime_.executor()),
        strand_(asio::make_strand(executor_)),
        timer_(strand_),
        options_(std::move(options)),
        tls_(std::move(tls)),
        proxy_(ProxyEnv::read()) {}

  ~Impl() {
    // Pooled connections close here; their sockets leave asio first (on_close_socket).
    if (multi_) {
      for (auto& [id, t] : transfers_) curl_multi_remove_handle(multi_, t->easy);
      curl_multi_cleanup(multi_);
    }
    for (auto& [id, t] : transfers_) {
      t->finish(
          std::unexpected(make_http_error(HttpErrorKind::Cancelled, "HTTP client shut down")));
    }
    transfers_.clear();
    if (share_) curl_share_cleanup(share_);
    for (auto& [fd, s] : sockets_) {
      s->closed = true;
      s->descriptor.release();
    }
  }

  bool init() {
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    if (!multi_ || !share_) return false;
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(std::max<std::size_t>(1, options_.max_pooled_connections)));
    return true;
  }

  const asio::any_io_executor& executor() const { return executor_; }

  // Called from any thread: hands the transfer to the strand.
  void start(std::unique_ptr<Transfer> t) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(t)]() mutable {
      self->add(std::move(t));
    });
  }

  // Called from any thread.
  void cancel(std::uint64_t id) {
    asio::post(strand_, [weak = weak_from_this(), id] {
      if (auto self = weak.lock()) self->remove(id, "request cancelled");
    });
  }

 private:
  struct Socket {
    explicit Socket(const asio::strand<asio::any_io_executor>& ex, curl_socket_t fd)
        : descriptor(ex, fd), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool read_pending = false;
    bool write_pending = false;
    bool action_posted = false;
    bool closed = false;
  };

  void add(std::unique_ptr<Transfer> t) {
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
  }

  SharedHttpError configure(Transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) return make_http_error(HttpErrorKind::Internal, "out of memory");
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
    // on its own: joining it would block the strand, and with it every other transfer, for as
    // long as the lookup takes.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_SHARE, share_);
    // A socket leaves asio before libcurl closes it, so that asio never watches a reused fd.
    set(CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_URL, r.url.c_str());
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
      set(CURLOPT_READFUNCTION, &on_read);
      set(CURLOPT_READDATA, static_cast<void*>(&t));
      set(CURLOPT_SEEKFUNCTION, &on_seek);
      set(CURLOPT_SEEKDATA, static_cast<void*>(&t));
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
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    t->finish(std::unexpected(make_http_error(HttpErrorKind::Cancelled, why)));
  }

  void drain_completions() {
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
      curl_multi_remove_handle(multi_, t->easy);
      if (length >= 0) t->response.content_length = static_cast<std::uint64_t>(length);

      if (code == CURLE_OK) {
        t->finish(std::move(t->response));
        continue;
      }
      std::string text = curl_easy_strerror(code);
      if (t->error_buffer[0] != '\0') text.append(": ").append(t->error_buffer);
      auto error = make_http_error(kind_of(code), std::move(text));
      if (t->head_complete) {
        // The head arrived; only the body failed.
        t->response.body_error = std::move(error);
        t->finish(std::move(t->response));
      } else {
        t->finish(std::unexpected(std::move(error)));
      }
    }
  }

  void socket_action(curl_socket_t fd, int bits) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, bits, &running);
    drain_completions();
  }

  // libcurl: watch `fd` for `what`.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    static_cast<Impl*>(userp)->watch(fd, what);
    return 0;
  }

  // libcurl: call back after `timeout_ms` (-1: no timer).
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak = self->weak_from_this()](asio::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static int on_close_socket(void* userp, curl_socket_t fd) {
    static_cast<Impl*>(userp)->forget(fd);
    return ::close(fd);
  }

  void forget(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    auto s = it->second;
    sockets_.erase(it);
    s->closed = true;
    s->want = 0;
    asio::error_code ignored;
    s->descriptor.cancel(ignored);
    s->descriptor.release();
  }

  void watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      forget(fd);
      return;
    }
    auto it = sockets_.find(fd);
    std::shared_ptr<Socket> s;
    if (it == sockets_.end()) {
      try {
        s = std::make_shared<Socket>(strand_, fd);
      } catch (const std::exception&) {
        return;  // libcurl's own timeouts end the transfer
      }
      sockets_.emplace(fd, s);
    } else {
      s = it->second;
    }
    s->want = what;
    arm(s);
  }

  // Waits for what libcurl wants of the socket. asio's waits report readiness edges, and libcurl
  // need not drain a socket before it asks again, so readiness that is already there is checked
  // with poll() once the waits are queued and handled right away.
  void arm(const std::shared_ptr<Socket>& s) {
    if (s->closed) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    if ((s->want & CURL_POLL_IN) && !s->read_pending) {
      s->read_pending = true;
      s->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               [weak, s](asio::error_code ec) {
                                 s->read_pending = false;
                                 if (auto self = weak.lock())
                                   self->on_ready(s, ec, CURL_CSELECT_IN);
                               });
    }
    if ((s->want & CURL_POLL_OUT) && !s->write_pending) {
      s->write_pending = true;
      s->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               [weak, s](asio::error_code ec) {
                                 s->write_pending = false;
                                 if (auto self = weak.lock())
                                   self->on_ready(s, ec, CURL_CSELECT_OUT);
                               });
    }
    if (s->action_posted || s->want == 0) return;
    pollfd p{s->fd, 0, 0};
    if (s->want & CURL_POLL_IN) p.events |= POLLIN;
    if (s->want & CURL_POLL_OUT) p.events |= POLLOUT;
    if (::poll(&p, 1, 0) <= 0) return;
    int bits = 0;
    if (p.revents & (POLLIN | POLLHUP)) bits |= CURL_CSELECT_IN;
    if (p.revents & POLLOUT) bits |= CURL_CSELECT_OUT;
    if (p.revents & POLLERR) bits |= CURL_CSELECT_ERR;
    if (bits == 0) return;
    s->action_posted = true;
    asio::post(strand_, [weak, s, bits] {
      s->action_posted = false;
      if (auto self = weak.lock()) self->on_ready(s, {}, bits);
    });
  }

  void on_ready(const std::shared_ptr<Socket>& s, asio::error_code ec, int bits) {
    if (s->closed || ec == asio::error::operation_aborted) return;
    if (ec) bits = CURL_CSELECT_ERR;
    socket_action(s->fd, bits);
    arm(s);
  }

  // Keeps the runtime's I/O context until the asio objects below are gone. Declared first, so
  // destroyed last.
  RuntimeHandle runtime_;
  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  HttpClientOptions options_;
  std::shared_ptr<const TlsConfig> tls_;
  ProxyEnv proxy_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
};

// ---------------------------------------------------------------------------------------------

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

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
    done = std::make_shared<DoneChannel>(impl_->executor(), 1);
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
