// A loopback HTTP or HTTPS server for tests, on 127.0.0.1 and a free port: answers each request
// from a script (queued responses, then a default one, or a handler) and records every request it
// received. Runs its own threads; every member may be called from any thread. The destructor
// releases held requests and stops the server; it waits up to a second for connections a client
// still keeps open, so destroy the client first where that matters. Idle connections are closed
// after one second.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace nv::testing {

struct RecordedRequest {
  std::string method;
  // The request target as sent (path and query; absolute form through a proxy).
  std::string target;
  std::string path;
  // Query parameters in order, decoded.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers as received, grouped by name in the server's order; values of one name keep their
  // order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Client port of the connection that carried the request: equal ports mean a reused connection.
  int remote_port = 0;

  // First value of a header (name compared without case), if present.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Hold the answer until release_held() (or the server's end): a server that does not answer.
  bool hold = false;
  // Send the head and this many body bytes, then hold the rest until release_held(): a server
  // that stalls in the middle of its body.
  std::optional<std::size_t> stall_body_after;
};

// Whether a TLS handshake with the loopback port succeeds for a plain OpenSSL client that
// `configure` set up (no certificate verification). Lets a test show that a server it expects the
// library to refuse does accept some client.
bool tls_handshake_succeeds(int port, const std::function<void(SSL_CTX*)>& configure);

// A loopback port that was free a moment ago, so that nothing listens there: a connection to it
// is refused. 0 when no port could be had.
int closed_loopback_port();

// 127.0.0.1 at `port` (0: a port the system picks, when bound).
sockaddr_in loopback_address(int port);
// A blocking TCP socket connected to 127.0.0.1 at `port`; -1 when the connection failed.
int connect_loopback(int port);

// A loopback listener that never completes a connection: its accept queue is kept full by
// connections of its own, so the kernel drops every further connection attempt and a client's
// connect ends only by the client's own time-out. Closed when destroyed.
class UnansweredListener {
 public:
  UnansweredListener();
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;
  // 0 when the listener could not be set up.
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

struct TlsServerOptions {
  std::string certificate_pem;
  std::string private_key_pem;
  // Further setup of the server's TLS context (versions, suites, groups), after the certificate.
  std::function<void(SSL_CTX*)> configure;
};

class HttpTestServer {
 public:
  static std::unique_ptr<HttpTestServer> start_http();
  static std::unique_ptr<HttpTestServer> start_https(TlsServerOptions tls);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port><path>" (or "https://localhost:<port><path>" for the TLS server).
  std::string url(std::string_view path = "/") const;

  // Responses handed out one per request, in order.
  void enqueue(ScriptedResponse response);
  void enqueue(int status, std::string body = {});
  // Answer once the queue is empty (default: 404 with an empty body).
  void set_default(ScriptedResponse response);
  // Answers every request instead of the queue, when set.
  void set_handler(std::function<ScriptedResponse(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Blocks until `n` requests have arrived; false after `real_timeout`.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;
  // Lets every held response go (they are answered with their scripted content).
  void release_held();

  struct State;

 private:
  explicit HttpTestServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A bare loopback HTTP server that keeps each request head exactly as it arrived (header lines in
// wire order, empty values included) and answers every request with `response`, a complete raw
// HTTP/1.1 response. One connection at a time; closes each connection after answering.
class RawHttpServer {
 public:
  explicit RawHttpServer(
      std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  // Request heads received so far: the request line and header lines, without line ends.
  std::vector<std::vector<std::string>> heads() const;
  // Request bodies received so far (read by Content-Length).
  std::vector<std::string> bodies() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

// A loopback HTTP/1.1 server that writes whatever bytes a test scripts, for peers that misbehave:
// forged or odd status lines, trailers, huge or endless bodies, keep-alive connections dropped
// after a request was read. Serves each connection on its own thread and keeps connections open
// until the handler closes one or the client does. Counts connections and requests (every request
// head that arrived), so a test can check that each attempt put exactly one request on the wire.
struct WireRequest {
  std::string request_line;          // "POST /path?q HTTP/1.1"
  std::vector<std::string> headers;  // header lines as received, without line ends
  std::string body;                  // read by Content-Length
  std::size_t connection = 0;        // 0 for the first connection accepted, and so on
  std::size_t index = 0;             // 0 for the first request of the server, and so on

  std::string method() const;
  std::string target() const;
  // A query parameter of the target, not decoded.
  std::optional<std::string> query_param(std::string_view name) const;
};

struct WireAnswer {
  // Written as they stand (status line, headers, body or its start).
  std::string bytes;
  // After `bytes`, called again and again for further bytes to write until it returns an empty
  // text or a write fails (the client went away): a huge or endless body.
  std::function<std::string()> more;
  // Close the connection once written (or at once, without answering, when nothing is written).
  bool close = false;
};

class WireServer {
 public:
  using Handler = std::function<WireAnswer(const WireRequest&)>;
  explicit WireServer(Handler handler);
  ~WireServer();
  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  std::vector<WireRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;
  // Connections open just now, and the most that were ever open at once.
  std::size_t open_connection_count() const;
  std::size_t peak_open_connections() const;

  // "HTTP/1.1 <status> X\r\nContent-Length: n\r\n<extra>\r\n<body>": a well-formed answer.
  static std::string answer(int status, std::string_view body, std::string_view extra_headers = {});

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace nv::testing
