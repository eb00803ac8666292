#include "prod/nv_client/client_utils/detail/curl_multi_driver.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <cassert>
#include <string>
#include <system_error>

#include "util/process_info/free_heap.h"
#include "util/text/secret.h"

namespace nv {

namespace {
// For a transfer that ended before libcurl could start to send it.
constexpr bool kNotStarted = false;
}  // namespace

CurlMultiDriver::CurlMultiDriver(RuntimeHandle runtime, const HttpClientOptions& options,
                                 std::size_t connection_cap, CurlSocketWatcher& sockets,
                                 CurlHandlePool& handles)
    : runtime_(std::move(runtime)),
      executor_(runtime_.executor()),
      options_(options),
      connection_cap_(connection_cap),
      handles_(handles),
      sockets_(sockets),
      timer_(executor_),
      idle_timer_(executor_) {}

CurlMultiDriver::~CurlMultiDriver() = default;

CurlMultiDriver::Locked::Locked(CurlMultiDriver& d) : d_(d) {
  d_.mu_.lock();
  d_.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

CurlMultiDriver::Locked::Locked(CurlMultiDriver& d, std::adopt_lock_t) : d_(d) {
  d_.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

CurlMultiDriver::Locked::~Locked() {
  d_.holder_.store(std::thread::id(), std::memory_order_relaxed);
  d_.mu_.unlock();
  // libcurl has written request heads (bearer tokens in them) and read answers (tokens, keys)
  // through this thread's vector registers; it may sleep next, keeping them there.
  wipe_vector_registers();
}

void CurlMultiDriver::assert_held() const {
  assert(holder_.load(std::memory_order_relaxed) == std::this_thread::get_id() &&
         "libcurl calls are made under the HTTP client's mutex");
}

bool CurlMultiDriver::init() {
  Locked lock(*this);
  return init_multi();
}

namespace {

// curl_multi_cleanup closes the pooled connections through a handle of libcurl's own, which sets
// SIGPIPE's action to "ignore" and back around the closing unless NOSIGNAL is set on it; that
// setting it takes from the easy handle last added to the multi handle. A multi handle that never
// had a transfer (most engines of a client) would so set the action twice as it is freed: a
// change of the whole process that the JVM's signal check reports, and that two engines freed at
// once on two threads interleave, leaving "ignore" for good in place of the host's handler. A
// handle with NOSIGNAL, added once and removed at once, hands the setting over before the multi
// handle has a connection or a callback. False when libcurl could not take it.
bool leave_sigpipe_alone(CURLM* multi) {
  CURL* easy = curl_easy_init();
  if (!easy) return false;
  // NOSIGNAL first: curl_easy_cleanup sets the action around itself for a handle without it.
  const bool added = curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                     curl_multi_add_handle(multi, easy) == CURLM_OK;
  if (added) curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  return added;
}

}  // namespace

// A multi handle with an empty pool, its size and cap set. At creation and when an idle engine
// lets its connections go.
bool CurlMultiDriver::init_multi() {
  multi_ = curl_multi_init();
  if (!multi_) return false;
  if (!leave_sigpipe_alone(multi_)) {
    // Freeing it would set SIGPIPE's action: the multi handle, which holds no connection, is
    // left to the process (libcurl had no memory for one more handle).
    multi_ = nullptr;
    return false;
  }
  pool_size_ = std::max<std::size_t>(1, options_.max_pooled_connections);
  if (connection_cap_ != 0) pool_size_ = std::min(pool_size_, connection_cap_);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(pool_size_));
  // Transfers above the cap wait inside libcurl (pending) until a transfer ends and frees a
  // connection; an idle connection to another host is closed to make room.
  if (connection_cap_ != 0) {
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(connection_cap_));
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMultiDriver::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMultiDriver::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  return true;
}

CurlSocketHooks CurlMultiDriver::socket_hooks() {
  return {&CurlMultiDriver::on_open_socket, &CurlMultiDriver::on_close_socket,
          static_cast<void*>(this)};
}

void CurlMultiDriver::start(std::unique_ptr<CurlTransfer> t) {
  {
    MutexLock lock(queue_mu_);
    incoming_.push_back(std::move(t));
  }
  post_work();
}

void CurlMultiDriver::cancel(std::uint64_t id) {
  {
    MutexLock lock(queue_mu_);
    cancelled_.push_back(id);
  }
  post_work();
}

void CurlMultiDriver::stop() {
  Finished finished;
  {
    Locked lock(*this);
    stop_locked();
    finished.swap(finished_);
  }
  deliver(finished);
}

void CurlMultiDriver::shut_down() {
  Finished finished;
  {
    Locked lock(*this);
    stop_locked();
    // Pooled connections close here, through the watcher, while the epoll set exists.
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    finished.swap(finished_);
  }
  deliver(finished);
}

void CurlMultiDriver::release_idle_connections() {
  release_wanted_.store(true, std::memory_order_relaxed);
  post_work();
}

void CurlMultiDriver::stop_locked() {
  stopped_ = true;
  std::vector<std::unique_ptr<CurlTransfer>> incoming;
  {
    MutexLock lock(queue_mu_);
    incoming.swap(incoming_);
    cancelled_.clear();
  }
  for (auto& t : incoming) {
    hand_over(*t, std::unexpected(make_http_error(HttpErrorKind::Cancelled,
                                                  "HTTP client shut down", kNotStarted)));
  }
  std::vector<std::uint64_t> ids;
  for (const auto& [id, t] : transfers_) ids.push_back(id);
  for (std::uint64_t id : ids) remove(id, "HTTP client shut down");
  timer_.cancel();
  timer_deadline_.reset();
  idle_timer_.cancel();
}

void CurlMultiDriver::post_work() {
  pending_.store(true, std::memory_order_release);
  drive();
}

// Runs what is pending unless another thread holds libcurl: that thread then runs it before it
// lets go, so no caller ever waits for the lock. After letting go, hands the finished transfers
// to their coroutines (never under the lock) and looks again, since work handed over just before
// the unlock may have found the lock still held.
// The full fence at the top of each round keeps that hand-over from being lost: a try_lock that
// fails is a plain load of the lock word, so without it the flag this thread has just set could
// still sit in its store buffer while it reads the lock as held, and the holder, letting go and
// looking at the flag, would read it clear. The work would then wait for the engine's next
// event, which for callers all waiting on this engine is the end of a request timeout. With the
// fence on both sides (here after setting the flag, and here again after the holder's unlock),
// one of the two sees the other.
void CurlMultiDriver::drive() {
  for (;;) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!pending_.load(std::memory_order_acquire)) return;
    Finished finished;
    {
      if (!mu_.try_lock()) return;
      Locked lock(*this, std::adopt_lock);
      work();
      finished.swap(finished_);
    }
    deliver(finished);
  }
}

void CurlMultiDriver::deliver(Finished& finished) {
  for (auto& [slot, result] : finished) slot->complete(std::move(result));
  finished.clear();
}

void CurlMultiDriver::work() {
  assert_held();
  while (pending_.exchange(false, std::memory_order_acq_rel)) {
    Queued queued = take_queued();
    const bool started = start_queued(queued);
    if (stopped_) continue;
    run_libcurl(started);
    after_libcurl();
  }
}

CurlMultiDriver::Queued CurlMultiDriver::take_queued() {
  Queued queued;
  MutexLock lock(queue_mu_);
  queued.incoming.swap(incoming_);
  queued.cancelled.swap(cancelled_);
  return queued;
}

bool CurlMultiDriver::start_queued(Queued& queued) {
  for (auto& t : queued.incoming) {
    if (stopped_) {
      hand_over(*t, std::unexpected(make_http_error(HttpErrorKind::Cancelled,
                                                    "HTTP client shut down", kNotStarted)));
    } else {
      add(std::move(t));
    }
  }
  for (std::uint64_t id : queued.cancelled) remove(id, "request cancelled");
  return !queued.incoming.empty();
}

// libcurl run for whatever woke the engine: ready sockets, its timer, transfers just started,
// the idle timer.
void CurlMultiDriver::run_libcurl(bool started) {
  if (watch_fired_.exchange(false, std::memory_order_relaxed)) sockets_.watch_completed();
  if (ready_.exchange(false, std::memory_order_relaxed)) run_ready_sockets();
  if (timer_fired_.exchange(false, std::memory_order_relaxed)) run_fired_timer();
  run_due_timeouts();
  if (started && await_lone_answer()) run_due_timeouts();
  if (idle_fired_.exchange(false, std::memory_order_relaxed)) close_idle_connections();
  if (release_wanted_.exchange(false, std::memory_order_relaxed)) release_if_idle();
}

void CurlMultiDriver::run_fired_timer() {
  timer_deadline_.reset();
  wanted_timeout_ms_ = -2;
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  if (wanted_timeout_ms_ == -2) wanted_timeout_ms_ = current_timeout();
}

void CurlMultiDriver::run_ready_sockets() {
  epoll_event events[64];
  const int n = sockets_.take_ready(events, 64);
  for (int i = 0; i < n; ++i) {
    const std::optional<int> bits = sockets_.take_ready_bits(events[i]);
    if (!bits) continue;
    const curl_socket_t fd = events[i].data.fd;
    int running = 0;
    curl_multi_socket_action(multi_, fd, *bits, &running);
    if (*bits & CURL_CSELECT_OUT) pump_writes(fd);
    sockets_.rearm_if_watched(fd);
  }
}

// libcurl's timers that are due (a transfer just added is due at once), run here rather than
// through the runtime timer, which would wake another worker for them.
void CurlMultiDriver::run_due_timeouts() {
  assert_held();
  for (int round = 0; round < 4 && wanted_timeout_ms_ == 0; ++round) {
    wanted_timeout_ms_ = -2;
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  // A request just started whose body goes on: more of it is written right away.
  for (std::size_t i = 0; i < sockets_.arms_queued(); ++i) {
    const curl_socket_t fd = sockets_.queued_arm(i);
    if (sockets_.waits_to_write(fd)) pump_writes(fd);
  }
}

// libcurl writes one upload buffer per call. While it still wants to write on `fd`, it is called
// again, up to kPumpedWrites buffers, instead of each buffer taking a round through the reactor;
// a full socket ends it at once (libcurl's write then writes nothing).
void CurlMultiDriver::pump_writes(curl_socket_t fd) {
  for (int i = 0; i < kPumpedWrites; ++i) {
    if (!sockets_.wants_write(fd)) return;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, CURL_CSELECT_OUT, &running);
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
bool CurlMultiDriver::await_lone_answer() {
  if (transfers_.size() != 1 || in_flight() != 1) return false;
  const std::optional<curl_socket_t> fd = sockets_.lone_read_wait();
  if (!fd) return false;
  if (yield_misses_ >= kYieldMisses) {
    if (++yield_misses_ < kYieldMisses + kYieldProbeEvery) return false;
    yield_misses_ = kYieldMisses - 1;  // a probe: a miss stops yielding again
  }
  ::sched_yield();
  pollfd p{*fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) {
    ++yield_misses_;
    return false;
  }
  yield_misses_ = 0;
  int bits = CURL_CSELECT_IN;
  if (p.revents & POLLERR) bits |= CURL_CSELECT_ERR;
  int running = 0;
  curl_multi_socket_action(multi_, *fd, bits, &running);
  return true;
}

// What every locked round ends with: finished transfers handed back, the timer and the epoll
// watch brought in line with what libcurl asked for.
void CurlMultiDriver::after_libcurl() {
  assert_held();
  drain_completions();
  if (stopped_) return;
  watch_idleness();
  arm_timer();
  // The set's own watch first (see CurlSocketWatcher::apply_arms).
  arm_watch();
  sockets_.apply_arms();
}

void CurlMultiDriver::add(std::unique_ptr<CurlTransfer> t) {
  assert_held();
  if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
    hand_over(*t, std::unexpected(make_http_error(
                      HttpErrorKind::Internal, "the transfer could not be started", kNotStarted)));
    return;
  }
  transfers_.emplace(t->id, std::move(t));
  grow_pool();
}

// Sized to the demand: room for every connection that the most transfers ever in flight at once
// hold, so a connection in use is never closed for want of room once it is idle. libcurl's own
// default shrinks with the transfers still running and would close connections that the next
// burst needs again. Idle ones close after pool_idle_timeout.
void CurlMultiDriver::grow_pool() {
  if (options_.max_pooled_connections == 0 && transfers_.size() > pool_size_ &&
      (connection_cap_ == 0 || pool_size_ < connection_cap_)) {
    pool_size_ = connection_cap_ == 0 ? transfers_.size()
                                      : std::min(transfers_.size(), connection_cap_);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(pool_size_));
  }
}

void CurlMultiDriver::remove(std::uint64_t id, const char* why) {
  assert_held();
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  std::unique_ptr<CurlTransfer> t = std::move(it->second);
  transfers_.erase(it);
  curl_multi_remove_handle(multi_, t->easy);
  t->release_easy();
  hand_over(*t, std::unexpected(
                    make_http_error(HttpErrorKind::Cancelled, why, t->request_starts > 0)));
}

void CurlMultiDriver::drain_completions() {
  assert_held();
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    auto* raw = static_cast<CurlTransfer*>(priv);
    const CURLcode code = msg->data.result;
    auto it = transfers_.find(raw->id);
    if (it == transfers_.end()) continue;
    std::unique_ptr<CurlTransfer> t = std::move(it->second);
    transfers_.erase(it);
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) t->response.content_length = static_cast<std::uint64_t>(length);
    // The final answer's status as libcurl parsed it, never a line of the head read as one.
    if (t->head_complete) t->response.status = t->status_from_curl();
    curl_multi_remove_handle(multi_, t->easy);
    finish(*t, code);
    handles_.give_back(*t);
  }
}

// The transfer's result, for its coroutine once mu_ is let go. Moving the slot out leaves
// `done` empty: a result is handed over once.
void CurlMultiDriver::hand_over(CurlTransfer& t, HttpResult result) {
  assert_held();
  if (t.done) finished_.emplace_back(std::move(t.done), std::move(result));
}

void CurlMultiDriver::finish(CurlTransfer& t, CURLcode code) {
  if (code == CURLE_OK) {
    hand_over(t, std::move(t.response));
    return;
  }
  // A peer that refused an upload after its head answered before it reset the connection: that
  // answer is handed over instead of the failed write.
  if (!t.too_large && code == CURLE_SEND_ERROR && !t.head_complete) {
    if (std::optional<std::string> bytes = sockets_.take_early_answer(t.socket)) {
      if (std::optional<HttpResponse> early =
              parse_early_answer(*bytes, options_.max_response_body_bytes)) {
        hand_over(t, std::move(*early));
        return;
      }
    }
  }
  SharedHttpError error = transfer_error(t, code);
  if (t.head_complete) {
    // The head arrived; only the body failed.
    t.response.body_error = std::move(error);
    hand_over(t, std::move(t.response));
  } else {
    hand_over(t, std::unexpected(std::move(error)));
  }
}

// libcurl reports a request head it will not form (above its limit for a request head, a header
// that does not fit its buffers) as out of memory, or as too large since 8.6, before a byte of
// the request is written. Every attempt of that request meets the same refusal.
bool CurlMultiDriver::refused_before_sending(CurlTransfer& t, CURLcode code) {
  bool refusal = code == CURLE_OUT_OF_MEMORY;
#if CURL_AT_LEAST_VERSION(8, 6, 0)
  refusal = refusal || code == CURLE_TOO_LARGE;
#endif
  if (!refusal || t.head_complete) return false;
  long sent = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK) return false;
  return sent == 0;
}

namespace {

// What libcurl's text leaves out of a failure's cause, for the host who reads it in a warning:
// the system's reason for a failed connect ("Couldn't connect to server" is said alike of a
// refusal, an unreachable network and a full listen queue); that a failed connect or handshake
// came after the request had gone out on a kept-alive connection that then closed, when libcurl
// connected again to resend it; that a time-out came before any connection was made; that the
// failure met the request sent again on a fresh connection; and the likely reason for no HTTP
// answer to a plain-HTTP request (a port that speaks TLS closes or resets the connection, or
// answers with a TLS alert).
std::string cause_hint(CurlTransfer& t, CURLcode code) {
  std::string hint;
  if (code == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
      hint = " (" +
             std::error_code(static_cast<int>(os_errno), std::generic_category()).message() + ")";
    }
  }
  const HttpErrorKind kind = http_error_kind(code);
  if (t.request_starts > 0 && (kind == HttpErrorKind::Connect || kind == HttpErrorKind::Tls)) {
    return hint + "; this came when connecting again, after the request had gone out on a "
                  "kept-alive connection that closed without an answer: the peer may have acted "
                  "on it";
  }
  if (t.request_starts == 0 && code == CURLE_OPERATION_TIMEDOUT) {
    return "; no connection was made in time, and nothing of the request was sent";
  }
  if (!hint.empty()) return hint;
  if (t.request_starts > 1) {
    return "; the request had gone out on a kept-alive connection that closed without an answer, "
           "and this came when it was sent again on a fresh connection";
  }
  // The request went out and no HTTP answer came: the connection closed or was reset, or what
  // came was not HTTP.
  const bool not_http_answer =
      t.request_starts > 0 && !t.head_complete &&
      (code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR || code == CURLE_UNSUPPORTED_PROTOCOL);
  if (not_http_answer && url_is_http(std::string_view(t.request.url))) {
    return "; the URL is http://, and a port that speaks HTTPS answers a plain-HTTP request so: "
           "if the service is reached over HTTPS, its URL must begin with https://";
  }
  return {};
}

}  // namespace

// Why a transfer failed, in the caller's terms, and whether its request had started.
SharedHttpError CurlMultiDriver::transfer_error(CurlTransfer& t, CURLcode code) {
  const bool started = t.request_starts > 0;
  if (t.too_large) {
    secure_wipe(t.response.body);
    t.response.body.shrink_to_fit();
    return make_http_error(HttpErrorKind::Receive,
                           "the response body is larger than the limit of " +
                               std::to_string(t.max_body) + " bytes",
                           started);
  }
  // on_prereq refused libcurl's resend of the request on a fresh connection.
  if (t.request_starts > 1 && !t.request.resend_on_fresh_connection) {
    return make_http_error(HttpErrorKind::Send,
                           "the connection closed after the request was sent; the request was "
                           "not sent again",
                           started);
  }
  if (t.start_refused) {
    return make_http_error(HttpErrorKind::Cancelled,
                           "the request was stopped before it went out: nothing of it was sent",
                           kNotStarted);
  }
  std::string text = curl_easy_strerror(code);
  if (t.error_buffer[0] != '\0') text.append(": ").append(t.error_buffer);
  text.append(cause_hint(t, code));
  if (refused_before_sending(t, code)) {
    return make_http_error(HttpErrorKind::InvalidRequest,
                           "the request could not be formed and was not sent: " + text,
                           kNotStarted);
  }
  return make_http_error(http_error_kind(code), std::move(text), started);
}

long CurlMultiDriver::current_timeout() {
  long ms = -1;
  curl_multi_timeout(multi_, &ms);
  return ms;
}

void CurlMultiDriver::arm_timer() {
  if (wanted_timeout_ms_ == -2) return;  // unchanged since the timer was armed
  const long ms = wanted_timeout_ms_;
  wanted_timeout_ms_ = -2;
  if (ms < 0) return;  // no timeout wanted; an armed one fires harmlessly
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // A later deadline leaves the armed one, which then fires early and re-arms: moving the timer
  // would wake a worker for the cancelled wait.
  if (timer_deadline_ && *timer_deadline_ <= deadline) return;
  timer_deadline_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait([weak = owner_](asio::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto self = weak.lock()) self->on_timer_fired();
  });
}

void CurlMultiDriver::on_timer_fired() {
  timer_fired_.store(true, std::memory_order_relaxed);
  post_work();
}

// libcurl closes a pooled connection idle for longer than pool_idle_timeout only when a transfer
// starts on the engine; an engine that gets no more requests (the burst of a thousand channels
// is over, one engine of many is used) would keep every connection until the client goes. So
// once the engine has had no transfer for pool_idle_timeout, it lets its connections go when it
// holds more than the floor. Notes when the engine turns idle and arms the idle timer for then.
void CurlMultiDriver::watch_idleness() {
  if (!transfers_.empty()) {
    busy_ = true;
    return;
  }
  if (busy_) {
    busy_ = false;
    idle_since_ = std::chrono::steady_clock::now();
  }
  if (idle_timer_armed_ || sockets_.open_sockets() <= options_.idle_connection_floor) return;
  arm_idle_timer(idle_since_ + options_.pool_idle_timeout);
}

void CurlMultiDriver::arm_idle_timer(std::chrono::steady_clock::time_point at) {
  idle_timer_armed_ = true;
  idle_timer_.expires_at(at);
  idle_timer_.async_wait([weak = owner_](asio::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto self = weak.lock()) {
      self->idle_fired_.store(true, std::memory_order_relaxed);
      self->post_work();
    }
  });
}

// The idle timer fired: an engine still idle since pool_idle_timeout lets its connections go
// when it holds more than the floor.
void CurlMultiDriver::close_idle_connections() {
  idle_timer_armed_ = false;
  if (stopped_ || !transfers_.empty()) return;  // re-armed once the engine is idle again
  const auto now = std::chrono::steady_clock::now();
  if (now - idle_since_ < options_.pool_idle_timeout) {
    arm_idle_timer(idle_since_ + options_.pool_idle_timeout);
    return;
  }
  release_if_idle();
}

// The client handed memory back: an engine with nothing in flight lets its connections go now
// rather than at the end of its idle time.
void CurlMultiDriver::release_if_idle() {
  if (stopped_ || !transfers_.empty()) return;
  if (sockets_.open_sockets() <= options_.idle_connection_floor) return;
  let_connections_go();
}

// Closes every connection the engine holds by starting over with an empty multi handle (libcurl
// closes a pooled connection only on its own schedule), and frees the easy handles the burst
// left but as many as the floor of connections; the share's name and TLS session caches stay.
// Each connection held tens of KB of TLS state, and each handle a few dozen blocks, among the
// blocks the burst's requests freed: the heap is trimmed once they are gone.
void CurlMultiDriver::let_connections_go() {
  idle_timer_.cancel();
  idle_timer_armed_ = false;
  // Pooled connections close here, through the watcher, while the epoll set exists.
  curl_multi_cleanup(std::exchange(multi_, nullptr));
  sockets_.forget_watches();
  timer_.cancel();
  timer_deadline_.reset();
  wanted_timeout_ms_ = -2;
  if (!init_multi()) {
    // No multi handle to go on with: the engine ends like a stopped one.
    stop_locked();
    return;
  }
  handles_.release_kept_handles(options_.idle_connection_floor);
  request_heap_trim(runtime_);
}

void CurlMultiDriver::arm_watch() {
  sockets_.arm_watch([weak = owner_](asio::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto self = weak.lock()) self->on_ready();
  });
}

void CurlMultiDriver::on_ready() {
  watch_fired_.store(true, std::memory_order_relaxed);
  ready_.store(true, std::memory_order_relaxed);
  post_work();
}

int CurlMultiDriver::on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<CurlMultiDriver*>(userp);
  self->assert_held();
  void* priv = nullptr;
  if (easy && what != CURL_POLL_REMOVE &&
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) == CURLE_OK && priv) {
    static_cast<CurlTransfer*>(priv)->socket = fd;
  }
  self->sockets_.watch(fd, what);
  return 0;
}

// libcurl: call back after `timeout_ms` (-1: no timer). Applied when the locked round ends.
int CurlMultiDriver::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<CurlMultiDriver*>(userp);
  self->assert_held();
  self->wanted_timeout_ms_ = timeout_ms;
  return 0;
}

curl_socket_t CurlMultiDriver::on_open_socket(void* userp, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<CurlMultiDriver*>(userp);
  self->assert_held();
  return self->sockets_.open(*address);
}

int CurlMultiDriver::on_close_socket(void* userp, curl_socket_t fd) {
  auto* self = static_cast<CurlMultiDriver*>(userp);
  self->assert_held();
  return self->sockets_.close(fd);
}

}  // namespace nv
