// The libcurl driver of one engine of the HTTP client: a multi handle driven from the worker
// runtime's own event loop, without a thread or a strand of its own. libcurl's sockets sit in
// the socket watcher's epoll set, whose descriptor the runtime's reactor watches: whichever
// worker sees it ready runs libcurl for the ready sockets, and libcurl's timer is a runtime
// timer.
// Any thread may call start(), cancel() and stop(). Every libcurl call on the multi handle is
// made under the driver's mutex, by the thread holding it (checked in debug builds); the mutex
// is never held across an await, and no caller waits for it: work handed over while another
// thread holds it is run by that thread before it lets go. A request's easy handle is set up by
// the sending coroutine without the mutex, then handed to libcurl on the same thread and
// written to the socket at once; each finished transfer wakes its awaiting coroutine once the
// mutex is let go, so a request never waits for another thread to pick it up.
// Owned by its engine (HttpClient::Impl), whose ownership its timer and watch handlers share
// weakly (bind_owner); stopped by stop() or shut_down(), which end every transfer in flight.
#pragma once

#include <curl/curl.h>
#include <sys/epoll.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "prod/nv_client/client_utils/detail/curl_handle_pool.h"
#include "prod/nv_client/client_utils/detail/curl_socket_watcher.h"
#include "prod/nv_client/client_utils/detail/curl_transfer.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "util/runtime/runtime.h"
#include "util/sync/mutex.h"

namespace nv {

class CurlMultiDriver {
 public:
  // `connection_cap`: the connections the engine may hold at once (0: no cap). `sockets` and
  // `handles` belong to the same engine and outlive the driver's multi handle. `runtime`: where
  // the heap is trimmed once the engine has let its connections go.
  CurlMultiDriver(RuntimeHandle runtime, const HttpClientOptions& options,
                  std::size_t connection_cap, CurlSocketWatcher& sockets,
                  CurlHandlePool& handles);
  ~CurlMultiDriver();
  CurlMultiDriver(const CurlMultiDriver&) = delete;
  CurlMultiDriver& operator=(const CurlMultiDriver&) = delete;

  // The driver as its handlers hold it: sharing the engine's ownership. Set once, before the
  // first start().
  void bind_owner(std::weak_ptr<CurlMultiDriver> owner) { owner_ = std::move(owner); }

  // A multi handle with an empty pool. False when libcurl cannot make one.
  bool init() NV_EXCLUDES(mu_);

  // How libcurl opens and closes the sockets of the engine's transfers (through the watcher,
  // under the driver's mutex).
  CurlSocketHooks socket_hooks();

  // Requests in flight on this engine (send() calls that have not returned).
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
  // Counts one more request if `seen` are in flight just now.
  bool in_flight_claim(std::size_t seen) {
    return in_flight_.compare_exchange_strong(seen, seen + 1, std::memory_order_relaxed);
  }
  void in_flight_release() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }

  // Hands the transfer to libcurl, which writes the request at once on this thread, or on the
  // thread that holds libcurl just now, before it lets go. Any thread.
  void start(std::unique_ptr<CurlTransfer> t) NV_EXCLUDES(mu_, queue_mu_);
  // Ends the transfer `id` as cancelled. Any thread.
  void cancel(std::uint64_t id) NV_EXCLUDES(mu_, queue_mu_);
  // Ends every transfer in flight as cancelled and stops watching; pooled connections close
  // when the last holder lets go. Any thread.
  void stop() NV_EXCLUDES(mu_, queue_mu_);
  // stop(), and the multi handle freed: its pooled connections close. Once the engine is let go.
  void shut_down() NV_EXCLUDES(mu_, queue_mu_);
  // Lets the engine's connections go now, as its idle timer would after pool_idle_timeout, when
  // it has no transfer in flight and holds more than the idle floor; an engine in use keeps
  // them. Done by this thread unless another holds libcurl just now (that one does it before it
  // lets go). Any thread.
  void release_idle_connections() NV_EXCLUDES(mu_, queue_mu_);

 private:
  using Finished = std::vector<std::pair<std::shared_ptr<TransferDone>, HttpResult>>;

  // Holds the libcurl mutex and records the holder, so that entry points can check it. Takes
  // the mutex, or adopts it from a successful try_lock().
  class NV_SCOPED_CAPABILITY Locked {
   public:
    explicit Locked(CurlMultiDriver& d) NV_ACQUIRE(d.mu_);
    Locked(CurlMultiDriver& d, std::adopt_lock_t) NV_REQUIRES(d.mu_);
    ~Locked() NV_RELEASE();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    CurlMultiDriver& d_;
  };

  // Debug builds check that libcurl is entered by the thread holding the mutex.
  void assert_held() const NV_ASSERT_CAPABILITY(mu_);

  bool init_multi() NV_REQUIRES(mu_);
  // Hands work to the mutex: run by this thread now unless another holds it.
  void post_work() NV_EXCLUDES(mu_);
  void drive() NV_EXCLUDES(mu_);
  static void deliver(Finished& finished);

  // One round of work under the mutex and its steps.
  void work() NV_REQUIRES(mu_);
  struct Queued {
    std::vector<std::unique_ptr<CurlTransfer>> incoming;
    std::vector<std::uint64_t> cancelled;
  };
  Queued take_queued() NV_EXCLUDES(queue_mu_);
  // True when a transfer was started.
  bool start_queued(Queued& queued) NV_REQUIRES(mu_);
  void run_libcurl(bool started) NV_REQUIRES(mu_);
  void run_fired_timer() NV_REQUIRES(mu_);
  void run_ready_sockets() NV_REQUIRES(mu_);
  void run_due_timeouts() NV_REQUIRES(mu_);
  void pump_writes(curl_socket_t fd) NV_REQUIRES(mu_);
  bool await_lone_answer() NV_REQUIRES(mu_);
  void after_libcurl() NV_REQUIRES(mu_);

  void stop_locked() NV_REQUIRES(mu_);
  void add(std::unique_ptr<CurlTransfer> t) NV_REQUIRES(mu_);
  void grow_pool() NV_REQUIRES(mu_);
  void remove(std::uint64_t id, const char* why) NV_REQUIRES(mu_);
  void drain_completions() NV_REQUIRES(mu_);
  void finish(CurlTransfer& t, CURLcode code) NV_REQUIRES(mu_);
  SharedHttpError transfer_error(CurlTransfer& t, CURLcode code);
  static bool refused_before_sending(CurlTransfer& t, CURLcode code);
  void hand_over(CurlTransfer& t, HttpResult result) NV_REQUIRES(mu_);

  // libcurl's timer and the engine's idleness.
  long current_timeout() NV_REQUIRES(mu_);
  void arm_timer() NV_REQUIRES(mu_);
  void on_timer_fired() NV_EXCLUDES(mu_);
  void watch_idleness() NV_REQUIRES(mu_);
  void arm_idle_timer(std::chrono::steady_clock::time_point at) NV_REQUIRES(mu_);
  void close_idle_connections() NV_REQUIRES(mu_);
  void release_if_idle() NV_REQUIRES(mu_);
  void let_connections_go() NV_REQUIRES(mu_);
  void arm_watch() NV_REQUIRES(mu_);
  void on_ready() NV_EXCLUDES(mu_);

  // libcurl's callbacks, each made from within a libcurl call under the mutex.
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  static curl_socket_t on_open_socket(void* userp, curlsocktype, curl_sockaddr* address);
  static int on_close_socket(void* userp, curl_socket_t fd);

  RuntimeHandle runtime_;
  asio::any_io_executor executor_;
  const HttpClientOptions options_;
  const std::size_t connection_cap_;  // connections this engine holds at most; 0: no cap
  CurlHandlePool& handles_;
  std::weak_ptr<CurlMultiDriver> owner_;

  // Work handed to whichever thread holds mu_ next.
  Mutex queue_mu_;
  std::vector<std::unique_ptr<CurlTransfer>> incoming_ NV_GUARDED_BY(queue_mu_);
  std::vector<std::uint64_t> cancelled_ NV_GUARDED_BY(queue_mu_);
  std::atomic<bool> pending_{false};      // something above or below is to run
  std::atomic<bool> ready_{false};        // the epoll set reported ready
  std::atomic<bool> watch_fired_{false};  // the queued epoll wait completed
  std::atomic<bool> timer_fired_{false};  // libcurl's timer expired
  std::atomic<bool> idle_fired_{false};   // the idle timer expired
  std::atomic<bool> release_wanted_{false};  // release_idle_connections() was called
  std::atomic<std::size_t> in_flight_{0};

  // Guards every libcurl call on the multi handle, and the state below.
  Mutex mu_;
  std::atomic<std::thread::id> holder_{};  // the thread holding mu_, for the debug checks
  CurlSocketWatcher& sockets_ NV_GUARDED_BY(mu_);
  CURLM* multi_ NV_GUARDED_BY(mu_) = nullptr;
  asio::steady_timer timer_ NV_GUARDED_BY(mu_);       // libcurl's timer
  asio::steady_timer idle_timer_ NV_GUARDED_BY(mu_);  // when an idle engine lets go
  bool stopped_ NV_GUARDED_BY(mu_) = false;
  long wanted_timeout_ms_ NV_GUARDED_BY(mu_) = -2;  // libcurl's last timer request; -2: none
                                                    // since applied
  std::optional<std::chrono::steady_clock::time_point> timer_deadline_ NV_GUARDED_BY(mu_);
  std::size_t pool_size_ NV_GUARDED_BY(mu_) = 1;
  bool busy_ NV_GUARDED_BY(mu_) = false;  // transfers were in flight at the end of the last round
  bool idle_timer_armed_ NV_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point idle_since_ NV_GUARDED_BY(mu_) =
      std::chrono::steady_clock::now();
  std::unordered_map<std::uint64_t, std::unique_ptr<CurlTransfer>> transfers_ NV_GUARDED_BY(mu_);
  Finished finished_ NV_GUARDED_BY(mu_);  // results to hand over once mu_ is let go
  // Upload buffers written in one go for a socket that stays writable: 1 MiB with the 256 KiB
  // buffer, so that work handed to the mutex holder behind an upload is taken up soon.
  static constexpr int kPumpedWrites = 4;
  // Yields of await_lone_answer() in a row that found no answer; from kYieldMisses on, only
  // every kYieldProbeEvery-th lone request yields.
  static constexpr int kYieldMisses = 8;
  static constexpr int kYieldProbeEvery = 64;
  int yield_misses_ NV_GUARDED_BY(mu_) = 0;
};

}  // namespace nv
