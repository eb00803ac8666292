// The easy handles of one engine of the HTTP client: their shared name and TLS session caches,
// the options every transfer shares, the setup of each request on a handle, and the handles of
// finished transfers kept for the next ones.
// configure() is called by the sending coroutines on any thread, without the engine's libcurl
// mutex; give_back() by the engine's driver under that mutex. The pool takes its own locks.
// Owned by its engine (HttpClient::Impl), which frees it after the multi handle; its handles and
// share handle go with it.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "prod/nv_client/client_utils/detail/curl_transfer.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "util/sync/mutex.h"

namespace nv {

class TlsConfig;

// Proxy settings read from the environment when the client is built. Lower case wins over upper
// case, as in other HTTP tools.
struct ProxyEnv {
  std::string http;
  std::string https;
  std::string no_proxy;

  static ProxyEnv read();
};

// How libcurl opens and closes the sockets of the pool's transfers.
struct CurlSocketHooks {
  curl_opensocket_callback open = nullptr;
  curl_closesocket_callback close = nullptr;
  void* data = nullptr;
};

class CurlHandlePool {
 public:
  CurlHandlePool(HttpClientOptions options, std::shared_ptr<const TlsConfig> tls, ProxyEnv proxy,
                 CurlSocketHooks sockets);
  ~CurlHandlePool();
  CurlHandlePool(const CurlHandlePool&) = delete;
  CurlHandlePool& operator=(const CurlHandlePool&) = delete;

  // The share handle and the connect-to list. False when libcurl cannot make them.
  bool init();

  // Gives the transfer its easy handle, set for its request. Any thread, before the transfer is
  // started; the error says what could not be set up.
  SharedHttpError configure(CurlTransfer& t);

  // Keeps the handle of a finished transfer, out of the multi handle, for the next one (a few are
  // kept; libcurl's state of a transfer starts over with each).
  void give_back(CurlTransfer& t);

  // Frees the kept handles but the `keep` kept longest, once a burst of requests is over: each
  // holds a few dozen blocks (its header list, URL parts, options) that a burst made all over
  // the heap. Any thread.
  void release_kept_handles(std::size_t keep) NV_EXCLUDES(handles_mu_);
  // Handles kept for the next transfers (tests).
  std::size_t kept_handles() NV_EXCLUDES(handles_mu_);

 private:
  // An easy handle kept for the next transfer, with the header list of its last transfer, which
  // the next one takes over when its headers read the same.
  struct KeptHandle {
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
  };

  KeptHandle take_handle() NV_EXCLUDES(handles_mu_);
  bool configure_handle(CURL* e);
  // Steps of configure(): what ties the handle to the transfer (callback data, URL, limits,
  // proxy), the method and body, and the header list.
  bool set_transfer_options(CurlTransfer& t);
  bool set_method(CURL* e, const HttpRequest& r);
  bool set_header_list(CurlTransfer& t, curl_slist* kept);

  // libcurl takes a share lock in one callback and lets it go in the other, which the analysis
  // cannot pair up.
  static void on_share_lock(CURL*, curl_lock_data data, curl_lock_access, void* userp)
      NV_NO_THREAD_SAFETY_ANALYSIS;
  static void on_share_unlock(CURL*, curl_lock_data data, void* userp)
      NV_NO_THREAD_SAFETY_ANALYSIS;
  static std::size_t share_slot(curl_lock_data data);

  const HttpClientOptions options_;
  const std::shared_ptr<const TlsConfig> tls_;
  const ProxyEnv proxy_;
  const CurlSocketHooks sockets_;
  CURLSH* share_ = nullptr;
  curl_slist* connect_to_ = nullptr;  // options_.connect_to, for every transfer

  // Easy handles of finished transfers, kept for the next ones.
  static constexpr std::size_t kKeptHandles = 16;
  Mutex handles_mu_;
  std::vector<KeptHandle> free_handles_ NV_GUARDED_BY(handles_mu_);
  // The share handle's locks, one per kind of data it holds.
  static constexpr std::size_t kShareSlots = static_cast<std::size_t>(CURL_LOCK_DATA_LAST);
  std::array<Mutex, kShareSlots> share_mu_;
};

}  // namespace nv
