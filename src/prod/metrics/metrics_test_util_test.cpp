// Helpers of the metrics tests (compiled into the test program only).
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>

#include "prod/metrics/metrics_test_util.h"

namespace nv::metrics_test {

// Connects blocking to the v4 or v6 loopback; asio's throwing connect raises a system_error when
// nothing listens, so a refused port fails the test instead of giving an empty answer.
HttpAnswer http_get(int port, const std::string& target, bool v6, const std::string& method) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address(v6 ? "::1" : "127.0.0.1"),
                  static_cast<unsigned short>(port)});
  return http_exchange(socket, target, method);
}

asio::ip::tcp::socket connect_loopback(asio::io_context& io, int port) {
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  return socket;
}

HttpAnswer http_exchange(asio::ip::tcp::socket& socket, const std::string& target,
                         const std::string& method) {
  // Connection: close asks the server to end the stream after its answer, which is what lets the
  // read below stop.
  const std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::error_code ec;
  asio::write(socket, asio::buffer(request), ec);
  std::string all;
  // Reads until end of stream; the end comes back in `ec` as eof, and write or read errors are
  // likewise swallowed, leaving whatever arrived.
  asio::read(socket, asio::dynamic_buffer(all), ec);
  HttpAnswer a;
  // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nx": head is "HTTP/1.1 200 OK\r\nA: b", status_line
  // "HTTP/1.1 200 OK", body "x"; with no blank line the head is all text and the body stays empty.
  const auto head_end = all.find("\r\n\r\n");
  a.head = all.substr(0, head_end);
  a.status_line = all.substr(0, all.find("\r\n"));
  if (head_end != std::string::npos) a.body = all.substr(head_end + 4);
  return a;
}

PendingGet start_http_get(int port, const std::string& target,
                          std::chrono::milliseconds safety_net) {
  // The start is stamped before the connect, so `took` covers connect, send and reading.
  PendingGet get{-1, std::chrono::steady_clock::now()};
  // Plain system calls: asio's blocking reads would wait on past the socket's time-outs.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return get;
  // Linux bounds a blocking connect by the send time-out too.
  timeval limit{};
  // For a safety_net of 2500 ms: tv_sec 2, tv_usec 500 * 1000 = 500000.
  limit.tv_sec = static_cast<time_t>(safety_net.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(safety_net.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process; a partial send
  // counts as failure like a failed connect.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return get;
  }
  get.fd = fd;
  return get;
}

TimedAnswer finish_http_get(PendingGet get) {
  TimedAnswer t;
  std::string all;
  if (get.fd >= 0) {
    char buf[64 * 1024];
    // Stops at 0 (end of stream) or -1 (error or the receive time-out), keeping what arrived so
    // far.
    for (ssize_t n; (n = ::recv(get.fd, buf, sizeof buf, 0)) > 0;) {
      all.append(buf, static_cast<std::size_t>(n));
    }
    ::close(get.fd);
  }
  const auto head_end = all.find("\r\n\r\n");
  t.answer.head = all.substr(0, head_end);
  t.answer.status_line = all.substr(0, all.find("\r\n"));
  if (head_end != std::string::npos) t.answer.body = all.substr(head_end + 4);
  t.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 get.start);
  return t;
}

TimedAnswer timed_http_get(int port, const std::string& target) {
  return finish_http_get(start_http_get(port, target));
}

bool closed_by_peer(asio::ip::tcp::socket& socket, std::chrono::milliseconds real_timeout) {
  // POLLIN also reports end of stream and resets, so a closed socket wakes the poll.
  pollfd p{socket.native_handle(), POLLIN, 0};
  // 0 means the time-out passed; -1 a poll error.
  if (::poll(&p, 1, static_cast<int>(real_timeout.count())) != 1) return false;
  char byte;
  // Non-blocking; a byte that did arrive is consumed and the answer is false, since the peer sent
  // data rather than closing.
  const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool readable_now(asio::ip::tcp::socket& socket) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

CommandResult run_command(const std::string& command, const std::string& input) {
  // mkstemp rewrites the XXXXXX in place, so `in_path` names the created file afterwards.
  char in_path[] = "/tmp/nv_metrics_in_XXXXXX";
  const int fd = mkstemp(in_path);
  if (fd < 0) return {};
  {
    // The input is written through a second stream opened by name; the temporary closes it before
    // the shell reads the file.
    std::ofstream(in_path, std::ios::binary) << input;
  }
  ::close(fd);
  const std::string full = command + " < " + in_path + " 2>&1";
  CommandResult r;
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe != nullptr) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
    const int status = pclose(pipe);
    // -1 when the child was ended by a signal; also stays -1 when popen failed.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::remove(in_path);
  return r;
}

bool port_is_free(int port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  std::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  // reuse_address matches the exporter's listener, so a port left in TIME_WAIT still counts as
  // free; the acceptor closes at return.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    acceptor.bind({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  }
  return !ec;
}

int free_port() {
  asio::io_context io;
  // Port 0 lets the system choose; the acceptor closes on return, so another process may take the
  // port before the caller binds it.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace nv::metrics_test
