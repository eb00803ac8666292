// The sockets of one engine of the HTTP client: the private epoll set that holds them, its watch
// in the runtime's reactor, which descriptors libcurl waits on and for what, and the answers
// found in sockets as they closed.
// Takes no lock of its own: every call is made by the engine's libcurl driver under its mutex,
// or by libcurl from within a call the driver makes (the driver's socket callbacks forward here).
// Owned by its engine (HttpClient::Impl) and freed after the multi handle, since libcurl closes
// its pooled connections through it; freeing it closes the epoll set.
//
// Sockets are opened and closed through the engine's own callbacks: a socket leaves the epoll
// set before it is closed, and a descriptor libcurl closed behind the engine's back is known by
// its number coming back from the open callback, so a stale removal can never drop a new
// socket's watch. A pooled connection stays in the set between its requests, disarmed. The set
// is private to the engine, so nothing outside it is ever touched.
#pragma once

#include <curl/curl.h>
#include <sys/epoll.h>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nv {

class CurlSocketWatcher {
 public:
  explicit CurlSocketWatcher(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ~CurlSocketWatcher();
  CurlSocketWatcher(const CurlSocketWatcher&) = delete;
  CurlSocketWatcher& operator=(const CurlSocketWatcher&) = delete;

  // The epoll set and its watch in the reactor. False when either cannot be made.
  bool init();

  // libcurl opens a socket for `address` (CURL_SOCKET_BAD when it cannot be opened).
  curl_socket_t open(const curl_sockaddr& address);
  // libcurl closes `fd`: it leaves the set first, and an answer waiting in it is kept.
  int close(curl_socket_t fd);

  // libcurl: watch `fd` for `what` (CURL_POLL_IN, _OUT, _INOUT or _REMOVE). Descriptors are
  // armed for one report at a time (EPOLLONESHOT) and only while libcurl watches them. A pooled
  // connection stays in the set between its requests, disarmed, so an answer read at once by
  // the call that wrote the request wakes nobody, and a request on a pooled connection costs at
  // most one epoll_ctl call (arming it when libcurl waits on it). libcurl checks an idle
  // connection itself before it reuses it.
  void watch(curl_socket_t fd, int what);

  // Asks the reactor to report the set ready, through `on_ready(error_code)`, unless nothing is
  // watched or a wait is queued already. Queuing a wait re-registers the set with the reactor,
  // which reports readiness that is already there as well as readiness to come, so nothing is
  // checked here: a check would cost a system call per request and run the ready sockets twice.
  template <typename Handler>
  void arm_watch(Handler&& on_ready) {
    if (wanted_.empty() || watch_pending_) return;
    watch_pending_ = true;
    epoll_watch_->async_wait(asio::posix::descriptor_base::wait_read,
                             std::forward<Handler>(on_ready));
  }
  // The queued wait has completed.
  void watch_completed() { watch_pending_ = false; }

  // Descriptors the set reports ready, up to `max` (no wait).
  int take_ready(epoll_event* events, int max);
  // libcurl's event bits for a descriptor reported ready, which is disarmed (it reports once,
  // then stays in the set until it is armed again); none when libcurl no longer watches it (its
  // watch was dropped after it was armed).
  std::optional<int> take_ready_bits(const epoll_event& event);
  // A descriptor that reported and that libcurl still watches for the same events (libcurl asks
  // only when they change) is armed again.
  void rearm_if_watched(curl_socket_t fd);

  // Arms the descriptors libcurl waits on. When the driver's locked section ends, after the
  // set's own watch is queued: a descriptor armed before it could report while no wait is
  // queued, and queuing the wait afterwards would report the set ready a second time.
  void apply_arms();

  // Descriptors waiting to be armed, in order; more may join while they are gone through.
  std::size_t arms_queued() const { return to_arm_.size(); }
  curl_socket_t queued_arm(std::size_t i) const { return to_arm_[i]; }
  // Whether libcurl waits to write on `fd`, which is not armed yet: a request whose body goes on.
  bool waits_to_write(curl_socket_t fd) const;
  // Whether libcurl watches `fd` for writing.
  bool wants_write(curl_socket_t fd) const;
  // The one descriptor waiting to be armed, when it is the only one and libcurl waits on it
  // only to read (a request written whole that waits for its answer).
  std::optional<curl_socket_t> lone_read_wait() const;

  // Sockets opened and not yet closed.
  std::size_t open_sockets() const { return open_sockets_; }

  // Forgets every watch, once libcurl's multi handle is gone (its sockets closed through close()).
  void forget_watches();

  // The answer kept from `fd` when it closed, taken out.
  std::optional<std::string> take_early_answer(curl_socket_t fd);

 private:
  // A descriptor libcurl has watched: the events it is watched for, whether it is in the epoll
  // set, whether it is armed there (it reports once, then waits to be armed again), and whether
  // it is to be armed when the locked section ends.
  struct Registration {
    std::uint32_t events = 0;
    bool in_set = false;
    bool armed = false;
    bool arm_pending = false;
  };

  void request_arm(curl_socket_t fd, Registration& reg);
  // Steps of close(): the descriptor leaves every watch, and an answer waiting in it is kept.
  void forget(curl_socket_t fd);
  void keep_early_answer(curl_socket_t fd);

  asio::any_io_executor executor_;
  int epfd_ = -1;  // the private epoll set of libcurl's sockets
  std::optional<asio::posix::stream_descriptor> epoll_watch_;  // epfd_ in the runtime's reactor
  bool watch_pending_ = false;  // an async_wait on epoll_watch_ is queued
  std::unordered_set<curl_socket_t> wanted_;  // descriptors libcurl watches
  // Descriptors in the epoll set: those libcurl watches and pooled connections it does not
  // watch just now.
  std::unordered_map<curl_socket_t, Registration> registered_;
  std::vector<curl_socket_t> to_arm_;  // descriptors to arm when the locked section ends
  std::unordered_map<curl_socket_t, int> stale_;  // removals to ignore, by descriptor
  std::size_t open_sockets_ = 0;  // sockets opened through open() and not yet closed
  // Answers found in sockets as they closed, by descriptor; a few at most.
  static constexpr std::size_t kEarlyAnswerBytes = 16 * 1024;
  static constexpr std::size_t kEarlyAnswersKept = 16;
  std::unordered_map<curl_socket_t, std::string> early_answers_;
};

}  // namespace nv
