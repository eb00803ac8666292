// Helpers of the metrics tests: a blocking loopback HTTP GET and a child-process runner.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>

namespace nv::metrics_test {

struct HttpAnswer {
  std::string status_line;
  std::string head;
  std::string body;
};

// One GET of `target` on 127.0.0.1:`port` (or [::1] when `v6`), read to the end.
HttpAnswer http_get(int port, const std::string& target, bool v6 = false,
                    const std::string& method = "GET");
// A blocking TCP connection to 127.0.0.1:`port`.
asio::ip::tcp::socket connect_loopback(asio::io_context& io, int port);
// Sends one request for `target` on `socket` and reads the answer to the end (empty when the
// peer closed the connection first).
HttpAnswer http_exchange(asio::ip::tcp::socket& socket, const std::string& target,
                         const std::string& method = "GET");
// One GET of `target` on 127.0.0.1:`port`, read to the end, with the real time it took; the
// connect, the send and each read give up after `safety_net` (an answer cut short then).
// start_http_get() connects and sends the request; finish_http_get() reads the answer.
struct TimedAnswer {
  HttpAnswer answer;
  std::chrono::milliseconds took{0};
};
struct PendingGet {
  int fd = -1;  // -1 when the connect or the send failed
  std::chrono::steady_clock::time_point start;
};
PendingGet start_http_get(int port, const std::string& target,
                          std::chrono::milliseconds safety_net = std::chrono::seconds(5));
TimedAnswer finish_http_get(PendingGet get);
TimedAnswer timed_http_get(int port, const std::string& target);
// Waits until the peer has closed `socket` (end of stream or reset, nothing read), at most
// `real_timeout` of real time (a safety net against a hung test); whether it did.
bool closed_by_peer(asio::ip::tcp::socket& socket,
                    std::chrono::milliseconds real_timeout = std::chrono::seconds(30));
// Whether the peer has closed `socket` or sent something by now (no waiting).
bool readable_now(asio::ip::tcp::socket& socket);

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};
// Runs `command` through /bin/sh with `input` on its standard input.
CommandResult run_command(const std::string& command, const std::string& input = "");

// Whether a TCP listener can be bound on 127.0.0.1:`port` right now.
bool port_is_free(int port);
// A loopback port that was free a moment ago.
int free_port();

}  // namespace nv::metrics_test
