#include "prod/nv_client/client_utils/detail/curl_handle_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "prod/nv_client/client_utils/tls_config.h"
#include "util/text/secret.h"

namespace nv {

ProxyEnv ProxyEnv::read() {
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

namespace {

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
  const auto* tls = static_cast<const TlsConfig*>(userp);
  return tls->apply(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// Hands each line of the request's header list to `line(name, separator, value)` until it
// returns false; false then. The headers in the request's order ("Name;" sends an empty value,
// "Name:" would remove it), then the removal of libcurl's own headers: no 100-continue round
// trip before large bodies, and no form content type that the caller did not ask for.
template <typename Line>
bool for_each_header_line(const HttpRequest& r, Line&& line) {
  for (const auto& [name, value] : r.headers) {
    if (!line(name, value.empty() ? ";" : ": ", value)) return false;
  }
  if (!line("Expect", ":", "")) return false;
  if (!r.headers.contains("Content-Type") && !line("Content-Type", ":", "")) return false;
  return true;
}

// Whether `list` holds exactly the header lines of `r`, in their order.
bool header_lines_match(const curl_slist* list, const HttpRequest& r) {
  if (!list) return false;
  const bool same = for_each_header_line(
      r, [&](std::string_view name, std::string_view sep, std::string_view value) {
        if (!list) return false;
        std::string_view have(list->data);
        list = list->next;
        if (have.size() != name.size() + sep.size() + value.size()) return false;
        return have.starts_with(name) && have.substr(name.size()).starts_with(sep) &&
               have.ends_with(value);
      });
  return same && !list;
}

// Sets options on one handle, noting whether every one took.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* e) : e_(e) {}
  template <typename Value>
  void operator()(CURLoption opt, Value value) {
    if (curl_easy_setopt(e_, opt, value) != CURLE_OK) ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  CURL* e_;
  bool ok_ = true;
};

}  // namespace

CurlHandlePool::CurlHandlePool(HttpClientOptions options, std::shared_ptr<const TlsConfig> tls,
                               ProxyEnv proxy, CurlSocketHooks sockets)
    : options_(std::move(options)),
      tls_(std::move(tls)),
      proxy_(std::move(proxy)),
      sockets_(sockets) {}

CurlHandlePool::~CurlHandlePool() {
  // Nobody else holds the pool any more.
  release_kept_handles(0);
  if (share_) curl_share_cleanup(share_);
  curl_slist_free_all(connect_to_);
}

bool CurlHandlePool::init() {
  share_ = curl_share_init();
  if (!share_) return false;
  for (const auto& entry : options_.connect_to) {
    curl_slist* next = curl_slist_append(connect_to_, entry.c_str());
    if (!next) return false;
    connect_to_ = next;
  }
  // Easy handles are set up by the sending threads, outside the libcurl mutex: the share handle
  // locks what it holds itself.
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHandlePool::on_share_lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHandlePool::on_share_unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, static_cast<void*>(this));
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return true;
}

void CurlHandlePool::on_share_lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<CurlHandlePool*>(userp)->share_mu_[share_slot(data)].lock();
}
void CurlHandlePool::on_share_unlock(CURL*, curl_lock_data data, void* userp) {
  static_cast<CurlHandlePool*>(userp)->share_mu_[share_slot(data)].unlock();
}
std::size_t CurlHandlePool::share_slot(curl_lock_data data) {
  const auto i = static_cast<std::size_t>(data);
  return i < kShareSlots ? i : 0;
}

// An easy handle for a new transfer: one that finished an earlier transfer, or a new one with
// the options every transfer shares (and no header list). A handle outside the multi handle is
// touched by one thread only, and the share handle locks itself.
CurlHandlePool::KeptHandle CurlHandlePool::take_handle() {
  {
    MutexLock lock(handles_mu_);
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

void CurlHandlePool::give_back(CurlTransfer& t) {
  CURL* e = std::exchange(t.easy, nullptr);
  if (!e) return;
  // Nothing of the finished transfer stays reachable from the handle; its header list stays
  // beside it.
  curl_easy_setopt(e, CURLOPT_PRIVATE, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  {
    MutexLock lock(handles_mu_);
    if (free_handles_.size() < kKeptHandles) {
      free_handles_.push_back({e, std::exchange(t.header_list, nullptr)});
      return;
    }
  }
  curl_easy_cleanup(e);
}

void CurlHandlePool::release_kept_handles(std::size_t keep) {
  std::vector<KeptHandle> released;
  {
    MutexLock lock(handles_mu_);
    if (free_handles_.size() <= keep) return;
    // Handles are taken from the back: the front ones were kept longest.
    released.assign(free_handles_.begin() + static_cast<std::ptrdiff_t>(keep), free_handles_.end());
    free_handles_.resize(keep);
    free_handles_.shrink_to_fit();
  }
  for (const KeptHandle& k : released) {
    curl_easy_cleanup(k.easy);
    free_header_list(k.header_list);
  }
}

std::size_t CurlHandlePool::kept_handles() {
  MutexLock lock(handles_mu_);
  return free_handles_.size();
}

// The options that are the same for every transfer of this client.
bool CurlHandlePool::configure_handle(CURL* e) {
  OptionSetter set(e);
  set(CURLOPT_NOSIGNAL, 1L);
  // A transfer that ends while its name lookup still runs leaves the lookup thread to finish on
  // its own: joining it would stall every other transfer for as long as the lookup takes.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_SHARE, share_);
  set(CURLOPT_OPENSOCKETFUNCTION, sockets_.open);
  set(CURLOPT_OPENSOCKETDATA, sockets_.data);
  set(CURLOPT_CLOSESOCKETFUNCTION, sockets_.close);
  set(CURLOPT_CLOSESOCKETDATA, sockets_.data);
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
  set(CURLOPT_PREREQFUNCTION, &CurlTransfer::on_prereq);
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

  set(CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
  set(CURLOPT_WRITEFUNCTION, &CurlTransfer::on_body);
  set(CURLOPT_READFUNCTION, &CurlTransfer::on_read);
  set(CURLOPT_SEEKFUNCTION, &CurlTransfer::on_seek);
  return set.ok();
}

SharedHttpError CurlHandlePool::configure(CurlTransfer& t) {
  const KeptHandle kept = take_handle();
  if (!kept.easy) return make_http_error(HttpErrorKind::Internal, "out of memory");
  t.easy = kept.easy;
  t.max_body = options_.max_response_body_bytes;
  bool ok = set_transfer_options(t);
  ok = set_method(t.easy, t.request) && ok;
  if (!set_header_list(t, kept.header_list)) {
    return make_http_error(HttpErrorKind::Internal, "out of memory");
  }
  if (curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.header_list) != CURLE_OK) ok = false;
  // libcurl refuses an option for what the request holds (a URL above its input limit, a body
  // size it cannot take): the same request would be refused again.
  if (!ok) {
    return make_http_error(HttpErrorKind::InvalidRequest, "the transfer could not be configured");
  }
  return nullptr;
}

bool CurlHandlePool::set_transfer_options(CurlTransfer& t) {
  OptionSetter set(t.easy);
  const HttpRequest& r = t.request;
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
  return set.ok();
}

bool CurlHandlePool::set_method(CURL* e, const HttpRequest& r) {
  OptionSetter set(e);
  // The method, from a clean state: a kept handle still holds the last transfer's. Setting the
  // body pointer makes a POST, so GET comes after it.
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
  return set.ok();
}

// The header list of the handle's last transfer when it reads the same (the usual case for a
// client's calls one after another), else a new one. False when it could not be built.
bool CurlHandlePool::set_header_list(CurlTransfer& t, curl_slist* kept) {
  if (header_lines_match(kept, t.request)) {
    t.header_list = kept;
    return true;
  }
  free_header_list(kept);
  std::string line;
  const bool built = for_each_header_line(
      t.request, [&](std::string_view name, std::string_view sep, std::string_view value) {
        line.assign(name).append(sep).append(value);
        curl_slist* next = curl_slist_append(t.header_list, line.c_str());
        if (!next) return false;
        t.header_list = next;
        return true;
      });
  secure_wipe(line);
  return built;
}

}  // namespace nv
