#include "prod/nv_client/client_utils/detail/curl_socket_watcher.h"

#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <iterator>
#include <string>
#include <string_view>

namespace nv {

CurlSocketWatcher::~CurlSocketWatcher() {
  if (epoll_watch_) {
    asio::error_code ignored;
    epoll_watch_->cancel(ignored);
    epoll_watch_->release();
    epoll_watch_.reset();
  }
  if (epfd_ >= 0) ::close(epfd_);
}

bool CurlSocketWatcher::init() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return false;
  try {
    epoll_watch_.emplace(executor_, epfd_);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

curl_socket_t CurlSocketWatcher::open(const curl_sockaddr& address) {
  const int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  ++open_sockets_;
  // A descriptor of this number in the epoll set was closed by libcurl without our close
  // callback (the kernel dropped it from the set then); if libcurl still watched it, its
  // removal may still come.
  if (wanted_.erase(fd) != 0) ++stale_[fd];
  registered_.erase(fd);
  early_answers_.erase(fd);  // an answer kept from an earlier socket of this number
  return fd;
}

int CurlSocketWatcher::close(curl_socket_t fd) {
  forget(fd);
  keep_early_answer(fd);
  return ::close(fd);
}

// Forgotten before it is closed, so its number is free of any watch when it is reused.
void CurlSocketWatcher::forget(curl_socket_t fd) {
  wanted_.erase(fd);
  registered_.erase(fd);
  stale_.erase(fd);
  if (open_sockets_ > 0) --open_sockets_;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

// A peer that refuses an upload after its head (a store whose credentials expired) answers and
// closes without reading the body; the write that meets the reset fails the transfer before
// libcurl reads the answer, which still sits in the socket. It is kept here, before the socket
// goes, for the driver to hand over instead of the failed write.
//
// The socket is looked at first, and the answer read into the heap only when there is one: the
// last reference to a client may go on any thread, whose stack may be small, and libcurl closes
// its pooled connections from there.
void CurlSocketWatcher::keep_early_answer(curl_socket_t fd) {
  early_answers_.erase(fd);
  constexpr std::string_view kStatusLine = "HTTP/1.";
  char head[kStatusLine.size()];
  if (::recv(fd, head, sizeof head, MSG_DONTWAIT | MSG_PEEK) != std::ssize(head) ||
      std::string_view(head, sizeof head) != kStatusLine) {
    return;
  }
  std::string answer(kEarlyAnswerBytes, '\0');
  const ssize_t n = ::recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
  if (n <= 0) return;
  answer.resize(static_cast<std::size_t>(n));
  if (early_answers_.size() >= kEarlyAnswersKept) early_answers_.clear();
  early_answers_.emplace(fd, std::move(answer));
}

std::optional<std::string> CurlSocketWatcher::take_early_answer(curl_socket_t fd) {
  auto it = early_answers_.find(fd);
  if (fd == CURL_SOCKET_BAD || it == early_answers_.end()) return std::nullopt;
  std::string bytes = std::move(it->second);
  early_answers_.erase(it);
  return bytes;
}

void CurlSocketWatcher::watch(curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    if (auto it = stale_.find(fd); it != stale_.end()) {
      // The removal of a descriptor that libcurl closed without our close callback; the number
      // now belongs to a socket of ours, whose watch stays.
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

void CurlSocketWatcher::request_arm(curl_socket_t fd, Registration& reg) {
  if (reg.arm_pending) return;
  reg.arm_pending = true;
  to_arm_.push_back(fd);
}

int CurlSocketWatcher::take_ready(epoll_event* events, int max) {
  return ::epoll_wait(epfd_, events, max, 0);
}

std::optional<int> CurlSocketWatcher::take_ready_bits(const epoll_event& event) {
  const int fd = event.data.fd;
  if (auto it = registered_.find(fd); it != registered_.end()) it->second.armed = false;
  if (!wanted_.contains(fd)) return std::nullopt;
  int bits = 0;
  if (event.events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) bits |= CURL_CSELECT_IN;
  if (event.events & EPOLLOUT) bits |= CURL_CSELECT_OUT;
  if (event.events & EPOLLERR) bits |= CURL_CSELECT_ERR;
  return bits;
}

void CurlSocketWatcher::rearm_if_watched(curl_socket_t fd) {
  if (!wanted_.contains(fd)) return;
  if (auto it = registered_.find(fd); it != registered_.end() && !it->second.armed) {
    request_arm(fd, it->second);
  }
}

void CurlSocketWatcher::apply_arms() {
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

bool CurlSocketWatcher::waits_to_write(curl_socket_t fd) const {
  const auto it = registered_.find(fd);
  return it != registered_.end() && !it->second.armed && (it->second.events & EPOLLOUT);
}

bool CurlSocketWatcher::wants_write(curl_socket_t fd) const {
  if (!wanted_.contains(fd)) return false;
  const auto it = registered_.find(fd);
  return it != registered_.end() && (it->second.events & EPOLLOUT);
}

std::optional<curl_socket_t> CurlSocketWatcher::lone_read_wait() const {
  if (to_arm_.size() != 1) return std::nullopt;
  const curl_socket_t fd = to_arm_.front();
  const auto it = registered_.find(fd);
  if (it == registered_.end() || it->second.events != EPOLLIN || !wanted_.contains(fd)) {
    return std::nullopt;
  }
  return fd;
}

void CurlSocketWatcher::forget_watches() {
  wanted_.clear();
  registered_.clear();
  stale_.clear();
  to_arm_.clear();
}

}  // namespace nv
