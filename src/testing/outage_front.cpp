#include "testing/outage_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/http_test_server.h"
#include "util/sync/mutex.h"

namespace nv::testing {

namespace {

// A loopback TCP socket that shares its port with the front's other sockets (SO_REUSEPORT), bound
// to `port` (0: one the system picks). -1 on failure.
int reusable_socket(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in addr = loopback_address(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

struct OutageFront::State {
  int backend_port = 0;
  int port = 0;
  int holder = -1;  // keeps the port while nothing listens
  mutable Mutex mu;
  std::condition_variable changed;
  OutageFront::Mode mode NV_GUARDED_BY(mu) = OutageFront::Mode::Up;
  // Nothing listens until the acceptor has made its listener: the constructor waits for that.
  OutageFront::Mode applied NV_GUARDED_BY(mu) = OutageFront::Mode::Refuse;
  bool stopping NV_GUARDED_BY(mu) = false;
  std::vector<int> open NV_GUARDED_BY(mu);       // both ends of every connection passed on
  std::vector<int> forgotten NV_GUARDED_BY(mu);  // ends of connections forget_connections() saw
  std::vector<std::thread> pumps NV_GUARDED_BY(mu);
  std::size_t resets NV_GUARDED_BY(mu) = 0;
  std::size_t passed NV_GUARDED_BY(mu) = 0;
  std::size_t dropped NV_GUARDED_BY(mu) = 0;
  std::thread acceptor;

  void cut_open() NV_REQUIRES(mu) {
    for (int fd : open) ::shutdown(fd, SHUT_RDWR);
  }

  // Passes bytes both ways until either side ends, then closes both.
  void pump(int client, int server) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[65536];
    for (bool done = false; !done;) {
      if (::poll(fds, 2, 100) < 0) break;
      for (int i = 0; i < 2 && !done; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0 && i == 0 && forgotten_client(client)) {
          done = true;  // the client's bytes go nowhere: its connection closes unanswered
          break;
        }
        done = n <= 0 || !send_all(fds[1 - i].fd, buf, static_cast<std::size_t>(n));
      }
      MutexLock lock(mu);
      done = done || stopping;
    }
    MutexLock lock(mu);
    std::erase(open, client);
    std::erase(open, server);
    std::erase(forgotten, client);
    std::erase(forgotten, server);
    ::close(client);
    ::close(server);
  }

  // Whether `client` is a forgotten connection, counted as dropped once it is.
  bool forgotten_client(int client) {
    MutexLock lock(mu);
    if (std::find(forgotten.begin(), forgotten.end(), client) == forgotten.end()) return false;
    ++dropped;
    return true;
  }

  // Waits for the client's first bytes (its TLS hello), then resets the connection.
  static void reset(int fd) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 2000);
    char byte = 0;
    ::recv(fd, &byte, 1, MSG_DONTWAIT);
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
  }

  void accept_loop() {
    int listener = -1;
    for (;;) {
      OutageFront::Mode want;
      {
        UniqueLock lock(mu);
        if (stopping) break;
        want = mode;
        if (want == OutageFront::Mode::Refuse && listener >= 0) {
          ::close(listener);
          listener = -1;
        } else if (want != OutageFront::Mode::Refuse && listener < 0) {
          listener = reusable_socket(port);
          if (listener >= 0 && ::listen(listener, 64) != 0) {
            ::close(listener);
            listener = -1;
          }
        }
        applied = want;
        changed.notify_all();
        if (listener < 0) {
          changed.wait_for(lock.native(), std::chrono::milliseconds(100));
          continue;
        }
      }
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      if (want == OutageFront::Mode::Reset) {
        reset(fd);
        MutexLock lock(mu);
        ++resets;
        continue;
      }
      const int server = connect_loopback(backend_port);
      if (server < 0) {
        ::close(fd);
        continue;
      }
      MutexLock lock(mu);
      open.push_back(fd);
      open.push_back(server);
      ++passed;
      pumps.emplace_back([this, fd, server] { pump(fd, server); });
    }
    if (listener >= 0) ::close(listener);
  }
};

OutageFront::OutageFront(int backend_port) : state_(std::make_shared<State>()) {
  state_->backend_port = backend_port;
  state_->holder = reusable_socket(0);
  state_->port = state_->holder < 0 ? 0 : port_of(state_->holder);
  if (state_->port == 0) throw std::runtime_error("outage front: cannot bind a loopback port");
  state_->acceptor = std::thread([s = state_.get()] { s->accept_loop(); });
  set_mode(Mode::Up);
}

OutageFront::~OutageFront() {
  std::vector<std::thread> pumps;
  {
    MutexLock lock(state_->mu);
    state_->stopping = true;
    state_->changed.notify_all();
    state_->cut_open();
  }
  state_->acceptor.join();
  {
    MutexLock lock(state_->mu);
    pumps.swap(state_->pumps);
  }
  for (auto& t : pumps) t.join();
  ::close(state_->holder);
}

int OutageFront::port() const {
  return state_->port;
}

void OutageFront::set_mode(Mode mode) {
  State& s = *state_;
  UniqueLock lock(s.mu);
  s.mode = mode;
  s.changed.notify_all();
  s.changed.wait(lock.native(), [&s]() NV_REQUIRES(s.mu) { return s.applied == s.mode; });
  // Cut only once the address meets the outage: a client whose connection is cut and that
  // connects again at once (libcurl resending a request) meets it too, never the old mode.
  if (mode != Mode::Up) s.cut_open();
}

void OutageFront::forget_connections() {
  MutexLock lock(state_->mu);
  state_->forgotten = state_->open;
}

std::size_t OutageFront::resets() const {
  MutexLock lock(state_->mu);
  return state_->resets;
}

std::size_t OutageFront::passed() const {
  MutexLock lock(state_->mu);
  return state_->passed;
}

std::size_t OutageFront::dropped() const {
  MutexLock lock(state_->mu);
  return state_->dropped;
}

}  // namespace nv::testing
