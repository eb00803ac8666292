/*
 * Loopback servers and socket helpers for tests. HttpTestServer runs the httplib server on a
 * thread of its own: each request is recorded, then answered by the handler when one is set, else
 * by the queued answers in order, else by the fallback, and an answer may be held until
 * release_held() or destruction. RawHttpServer serves one connection at a time on a single thread,
 * recording each head's lines and body and sending one fixed response before closing. WireServer
 * gives each connection its own thread, reads requests one after another on it and writes whatever
 * bytes the handler returns, counting connections and the most ever open at once.
 */
#include "testing/http_test_server.h"
#include "util/sync/mutex.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "util/text/ascii.h"
#include "util/text/case.h"

namespace nv::testing {

namespace {

// The value of a "Content-Length:" header line (any case); nullopt for another line.
std::optional<std::size_t> content_length_of(std::string_view line) {
  constexpr std::string_view kName = "content-length:";
  // The length check rejects a bare "Content-Length:" with no value; std::stoull skips the leading
  // space of "Content-Length: 5" and throws on a value that is not a number.
  if (line.size() <= kName.size() || !ascii_iequals(line.substr(0, kName.size()), kName)) {
    return std::nullopt;
  }
  return std::stoull(std::string(line.substr(kName.size())));
}

// Form decoding: "a%2Fb+c" becomes "a/b c"; a '%' not followed by two hex digits, as in "%G1" or a
// trailing "%4", is kept as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // The bounds checks make a '%' at or near the end read as not followed by hex digits.
      const int hi = i + 1 < s.size() ? ascii_hex_value(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? ascii_hex_value(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        out.push_back(s[i]);
      } else {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      }
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits the query after the first '?' into decoded pairs in order: "/p?a=1&b&c=x%20y" gives
// (a,1), (b,""), (c,"x y"); an empty part, as in "a=1&&b", gives an empty name and value; no '?'
// gives no pairs.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode(part), "");
    } else {
      out.emplace_back(percent_decode(part.substr(0, eq)), percent_decode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

// Case-insensitive; the first matching header wins, while header_values() returns every match in
// arrival order.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) out.push_back(v);
  }
  return out;
}

// Compares decoded names exactly, case included, and returns the first match.
std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// One mutex guards all scripted and recorded data; the one condition variable wakes both
// wait_for_requests() and answers held or stalled on a release.
struct HttpTestServer::State {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;

  mutable Mutex mu;
  mutable std::condition_variable cv;
  std::deque<ScriptedResponse> queue NV_GUARDED_BY(mu);
  // Used when no handler is set and the queue is empty, so a request nothing was scripted for gets
  // status 404.
  ScriptedResponse fallback NV_GUARDED_BY(mu){404, "", "application/json", {}, false};
  std::function<ScriptedResponse(const RecordedRequest&)> handler NV_GUARDED_BY(mu);
  std::vector<RecordedRequest> recorded NV_GUARDED_BY(mu);
  // Set only by the destructor and frees every held answer for good, whereas each release_held()
  // bumps release_generation and frees only answers that arrived before it.
  bool released NV_GUARDED_BY(mu) = false;
  std::uint64_t release_generation NV_GUARDED_BY(mu) = 0;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    r.query = parse_query(req.target);
    for (const auto& [k, v] : req.headers) {
      // The server library files the connection's addresses among the headers.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.remote_port = req.remote_port;

    ScriptedResponse answer;
    std::function<ScriptedResponse(const RecordedRequest&)> h;
    // A held answer waits for a release_held() after the request's arrival. Taken before the
    // handler runs: a test that sees the request through the handler's own record, and releases
    // it at once, must not find its release counted as one before the request came.
    std::uint64_t arrival_generation = 0;
    {
      MutexLock lock(mu);
      // The handler is copied under the lock and called without it, so other requests and the
      // test's own calls on the server can take mu while a handler runs.
      h = handler;
      arrival_generation = release_generation;
    }
    if (h) {
      answer = h(r);
    }
    {
      UniqueLock lock(mu);
      // While a handler is set, the queue and the fallback are left untouched.
      if (!h) {
        if (!queue.empty()) {
          answer = std::move(queue.front());
          queue.pop_front();
        } else {
          answer = fallback;
        }
      }
      // Recorded and announced before any hold, so a test can wait for a held request to arrive
      // and then release it.
      recorded.push_back(std::move(r));
      cv.notify_all();
      if (answer.hold) {
        // The wait gives up mu, letting other requests, release_held() and the destructor proceed.
        cv.wait(lock.native(), [&]() NV_REQUIRES(mu) {
          return released || release_generation != arrival_generation;
        });
      }
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    // Sends the first bytes and then waits for a release: for body "abcdef" with a stall after 2,
    // the call at offset 0 writes "ab" and the call at offset 2 waits, then writes "cdef". The cap
    // keeps the first write inside the body.
    if (answer.stall_body_after) {
      const std::size_t first = std::min(*answer.stall_body_after, answer.body.size());
      res.set_content_provider(
          answer.body.size(), answer.content_type,
          [this, body = answer.body, first, generation = arrival_generation](
              std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < first) {
              sink.write(body.data() + offset, first - offset);
              return true;
            }
            UniqueLock lock(mu);
            cv.wait(lock.native(), [&]() NV_REQUIRES(mu) {
          return released || release_generation != generation;
        });
            lock.unlock();
            sink.write(body.data() + offset, body.size() - offset);
            return true;
          });
      return;
    }
    // With both empty, no content is set and the answer carries only status and headers.
    if (!answer.body.empty() || !answer.content_type.empty()) {
      res.set_content(answer.body, answer.content_type);
    }
  }
};

HttpTestServer::HttpTestServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

namespace {

void install_routes(HttpTestServer::State& s) {
  // Captures State by reference: it lives on the heap behind a unique_ptr, so moving that pointer
  // into the HttpTestServer leaves its address unchanged for the server's life.
  auto h = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  // The pattern ".*" sends every path of each of these methods to the one handler.
  s.server->Get(".*", h);
  s.server->Post(".*", h);
  s.server->Put(".*", h);
  s.server->Delete(".*", h);
  s.server->Patch(".*", h);
  s.server->Options(".*", h);
  s.server->set_keep_alive_max_count(1000);
  // The server's end waits for connections idling in keep-alive; a short idle limit bounds that
  // wait when a client still pools a connection.
  s.server->set_keep_alive_timeout(1);
  // 1 << 30 bytes, a limit of 1 GiB per request body.
  s.server->set_payload_max_length(1ull << 30);
  // Answers go out at once: without this an answer's body waits behind its head for the
  // client's delayed acknowledgement (about 40 ms per request on Linux).
  s.server->set_tcp_nodelay(true);
}

std::unique_ptr<HttpTestServer::State> launch(std::unique_ptr<HttpTestServer::State> s) {
  install_routes(*s);
  // Binds on a port the system picks; a result of zero or less means binding failed.
  s->port = s->server->bind_to_any_port("127.0.0.1");
  if (s->port <= 0) throw std::runtime_error("test server: cannot bind a loopback port");
  s->thread = std::thread([srv = s->server.get()] { srv->listen_after_bind(); });
  // Polls about every millisecond for up to 5000 tries; returns after that even if the server
  // never reports running.
  for (int i = 0; i < 5000 && !s->server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return s;
}

}  // namespace

std::unique_ptr<HttpTestServer> HttpTestServer::start_http() {
  auto s = std::make_unique<State>();
  s->server = std::make_unique<httplib::Server>();
  return std::unique_ptr<HttpTestServer>(new HttpTestServer(launch(std::move(s))));
}

std::unique_ptr<HttpTestServer> HttpTestServer::start_https(TlsServerOptions tls) {
  auto s = std::make_unique<State>();
  s->tls = true;
  // Loads the certificate and key from PEM text in memory; configure runs only when both loaded,
  // and a false result leaves the server invalid, which the check below turns into an exception.
  auto setup = [tls = std::move(tls)](SSL_CTX& ctx) -> bool {
    BIO* cbio = BIO_new_mem_buf(tls.certificate_pem.data(), int(tls.certificate_pem.size()));
    X509* cert = PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr);
    BIO_free(cbio);
    BIO* kbio = BIO_new_mem_buf(tls.private_key_pem.data(), int(tls.private_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
    BIO_free(kbio);
    const bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(&ctx, key) == 1;
    // Freed here because SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take references of
    // their own; freeing a null pointer does nothing.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (ok && tls.configure) tls.configure(&ctx);
    return ok;
  };
  s->server = std::make_unique<httplib::SSLServer>(setup);
  if (!s->server->is_valid()) throw std::runtime_error("test server: TLS setup failed");
  return std::unique_ptr<HttpTestServer>(new HttpTestServer(launch(std::move(s))));
}

// Setting released first frees every held answer and stalled body, so no request thread stays
// waiting on cv while the server stops and its thread is joined; the State is destroyed only after
// that join.
HttpTestServer::~HttpTestServer() {
  {
    MutexLock lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int HttpTestServer::port() const {
  return state_->port;
}

std::string HttpTestServer::url(std::string_view path) const {
  // An https URL names localhost and an http URL the numeric loopback address; both point at the
  // same port.
  return std::string(state_->tls ? "https://localhost:" : "http://127.0.0.1:") +
         std::to_string(state_->port) + std::string(path);
}

void HttpTestServer::enqueue(ScriptedResponse response) {
  MutexLock lock(state_->mu);
  state_->queue.push_back(std::move(response));
}

// Shorthand for an answer with only a status and a body; the other fields take their defaults.
void HttpTestServer::enqueue(int status, std::string body) {
  enqueue(ScriptedResponse{status, std::move(body)});
}

void HttpTestServer::set_default(ScriptedResponse response) {
  MutexLock lock(state_->mu);
  state_->fallback = std::move(response);
}

// A set handler answers every later request instead of the queue and fallback; an empty function
// brings those back.
void HttpTestServer::set_handler(std::function<ScriptedResponse(const RecordedRequest&)> handler) {
  MutexLock lock(state_->mu);
  state_->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  MutexLock lock(state_->mu);
  return state_->recorded;
}

std::size_t HttpTestServer::request_count() const {
  MutexLock lock(state_->mu);
  return state_->recorded.size();
}

// Counts every request recorded since the server started, not only new ones; false when the
// wall-clock timeout passes first.
bool HttpTestServer::wait_for_requests(std::size_t n,
                                       std::chrono::milliseconds real_timeout) const {
  UniqueLock lock(state_->mu);
  return state_->cv.wait_for(lock.native(), real_timeout, [&]() NV_REQUIRES(state_->mu) {
    return state_->recorded.size() >= n;
  });
}

// Frees answers that arrived before this call: a request arriving at generation 0 is freed when
// this makes it 1, while one arriving afterwards waits for the next call.
void HttpTestServer::release_held() {
  MutexLock lock(state_->mu);
  ++state_->release_generation;
  state_->cv.notify_all();
}

}  // namespace nv::testing

namespace nv::testing {

namespace {

// Binds the socket to 127.0.0.1 on a port the system picks: that port, or 0 when binding failed.
int bind_loopback(int fd) {
  // Port 0 lets the kernel choose; getsockname reads back the chosen port.
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  return bound ? ntohs(addr.sin_port) : 0;
}

}  // namespace

// Address and port go into network byte order; the port is cut to 16 bits.
sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// A blocking connect; the caller owns and must close the returned descriptor, and -1 means
// failure.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port was bound a moment ago and nothing listens on it after the close; 0 when no socket
// could be made.
int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  const int port = bind_loopback(fd);
  ::close(fd);
  return port;
}

// Listens with a backlog of 0 and never accepts, so once the queue is full a new connection is
// left hanging; port_ is set only when that state is reached.
UnansweredListener::UnansweredListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return;
  const int port = bind_loopback(listen_fd_);
  if (port == 0 || ::listen(listen_fd_, 0) != 0) return;
  const sockaddr_in addr = loopback_address(port);
  // Connections of its own fill the accept queue (how many it admits depends on the kernel's
  // settings): added until one is left unanswered, which shows the queue is full.
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    fillers_.push_back(fd);
    // A connect that completes at once was admitted to the queue, so another filler is tried.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) continue;
    if (errno != EINPROGRESS) return;
    pollfd p{fd, POLLOUT, 0};
    // A timeout after 300 ms means this connection was not admitted; a result of 1 (connected or
    // failed) or -1 moves on to the next filler.
    if (::poll(&p, 1, 300) == 0) {
      port_ = port;
      return;
    }
  }
}

UnansweredListener::~UnansweredListener() {
  for (const int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Connects to the port and tries a client handshake with a 5-second receive timeout, so a silent
// server fails the check instead of blocking; with verification off, only whether the handshake
// completes counts, and configure can restrict the client further.
bool tls_handshake_succeeds(int port, const std::function<void(SSL_CTX*)>& configure) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (configure) configure(ctx);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  const bool ok = SSL_connect(ssl) == 1;
  // The close alert is sent only after a completed handshake.
  if (ok) SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return ok;
}

}  // namespace nv::testing

namespace nv::testing {

// Shared with the serving thread through a shared_ptr, so the State lives as long as either needs
// it.
struct RawHttpServer::State {
  int listen_fd = -1;
  std::string response;
  std::thread thread;
  mutable Mutex mu;
  std::vector<std::vector<std::string>> heads NV_GUARDED_BY(mu);
  std::vector<std::string> bodies NV_GUARDED_BY(mu);
  std::atomic<bool> stopping{false};

  // Reads until the blank line after the head, records every head line including the request line,
  // reads at least Content-Length body bytes and sends the fixed response; the caller then closes
  // the connection.
  void serve_one(int fd) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A connection that closes before a full head records nothing and gets no response.
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    std::size_t content_length = 0;
    // For a head "POST /x HTTP/1.1\r\nContent-Length: 3" the lines are the request line and the
    // header, and content_length becomes 3.
    std::string_view head(data.data(), head_end);
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      std::string line(head.substr(0, eol));
      if (auto n = content_length_of(line)) content_length = *n;
      lines.push_back(std::move(line));
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    std::string body = data.substr(head_end + 4);
    while (body.size() < content_length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A body cut short by a closed connection is recorded as far as it came.
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    {
      MutexLock lock(mu);
      heads.push_back(std::move(lines));
      bodies.push_back(std::move(body));
    }
    ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
  }
};

RawHttpServer::RawHttpServer(std::string response) : state_(std::make_shared<State>()) {
  state_->response = std::move(response);
  state_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  port_ = state_->listen_fd < 0 ? 0 : bind_loopback(state_->listen_fd);
  if (port_ == 0 || ::listen(state_->listen_fd, 16) != 0) {
    throw std::runtime_error("raw test server: cannot listen on loopback");
  }
  // Serves connections strictly one after another; others wait in the listen backlog of 16.
  state_->thread = std::thread([s = state_] {
    while (!s->stopping.load()) {
      const int fd = ::accept(s->listen_fd, nullptr, nullptr);
      if (fd < 0) break;
      s->serve_one(fd);
      ::close(fd);
    }
  });
}

// Shutting down the listening socket wakes the thread from accept(), which then fails and ends the
// loop before the join.
RawHttpServer::~RawHttpServer() {
  state_->stopping.store(true);
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  ::close(state_->listen_fd);
  if (state_->thread.joinable()) state_->thread.join();
}

std::string RawHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::vector<std::string>> RawHttpServer::heads() const {
  MutexLock lock(state_->mu);
  return state_->heads;
}

std::vector<std::string> RawHttpServer::bodies() const {
  MutexLock lock(state_->mu);
  return state_->bodies;
}

}  // namespace nv::testing

namespace nv::testing {

// The text before the first space, or the whole line when there is none.
std::string WireRequest::method() const {
  return request_line.substr(0, request_line.find(' '));
}

// The text between the first and second space: "GET /a?b=1 HTTP/1.1" gives "/a?b=1".
std::string WireRequest::target() const {
  const auto first = request_line.find(' ');
  if (first == std::string::npos) return {};
  const auto second = request_line.find(' ', first + 1);
  return request_line.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                    : second - first - 1);
}

std::optional<std::string> WireRequest::query_param(std::string_view name) const {
  for (const auto& [k, v] : parse_query(target())) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// The acceptor and workers use a raw pointer to this State; the destructor joins all of them, so
// none outlives it.
struct WireServer::State {
  int listen_fd = -1;
  Handler handler;
  std::thread acceptor;
  mutable Mutex mu;
  std::vector<WireRequest> recorded NV_GUARDED_BY(mu);
  std::vector<int> open NV_GUARDED_BY(mu);
  std::vector<std::thread> workers NV_GUARDED_BY(mu);
  std::size_t connections NV_GUARDED_BY(mu) = 0;
  std::size_t peak_open NV_GUARDED_BY(mu) = 0;
  std::atomic<bool> stopping{false};

  // Loops over partial sends; MSG_NOSIGNAL makes a closed peer give an error instead of raising
  // SIGPIPE.
  static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Serves requests one after another on a single connection; bytes past one request stay in
  // `data` and begin the next, so pipelined requests are read in order.
  void serve(int fd, std::size_t connection) {
    std::string data;
    char buf[65536];
    for (;;) {
      std::size_t head_end;
      while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
      }
      WireRequest r;
      r.connection = connection;
      std::size_t content_length = 0;
      std::string_view head(data.data(), head_end);
      bool first = true;
      while (!head.empty()) {
        const auto eol = head.find("\r\n");
        std::string line(head.substr(0, eol));
        if (first) {
          r.request_line = std::move(line);
          first = false;
        } else {
          if (auto n = content_length_of(line)) content_length = *n;
          r.headers.push_back(std::move(line));
        }
        if (eol == std::string_view::npos) break;
        head.remove_prefix(eol + 2);
      }
      // Drops the head and its blank line; what remains starts the body.
      data.erase(0, head_end + 4);
      while (data.size() < content_length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
      }
      // Exactly Content-Length bytes form the body, and any excess stays for the next request.
      r.body = data.substr(0, content_length);
      data.erase(0, content_length);
      {
        MutexLock lock(mu);
        // The index counts requests across every connection, in the order they were recorded.
        r.index = recorded.size();
        recorded.push_back(r);
      }
      WireAnswer answer = handler(r);
      bool ok = write_all(fd, answer.bytes);
      // After the first bytes, pieces from `more` are written until it returns an empty string, a
      // write fails or the server is stopping.
      while (ok && answer.more && !stopping.load()) {
        const std::string piece = answer.more();
        if (piece.empty()) break;
        ok = write_all(fd, piece);
      }
      // Unless the answer asks to close or a write failed, the loop reads the next request on the
      // same connection.
      if (!ok || answer.close) return;
    }
  }
};

WireServer::WireServer(Handler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  port_ = state_->listen_fd < 0 ? 0 : bind_loopback(state_->listen_fd);
  if (port_ == 0 || ::listen(state_->listen_fd, 64) != 0) {
    throw std::runtime_error("wire test server: cannot listen on loopback");
  }
  state_->acceptor = std::thread([s = state_.get()] {
    while (!s->stopping.load()) {
      const int fd = ::accept(s->listen_fd, nullptr, nullptr);
      if (fd < 0) break;
      // The stop check and the registration of the new descriptor happen under the lock, so a
      // connection accepted as the server stops is closed instead of getting a worker.
      MutexLock lock(s->mu);
      if (s->stopping.load()) {
        ::close(fd);
        break;
      }
      const std::size_t connection = s->connections++;
      s->open.push_back(fd);
      // peak_open is the largest number of connections open at once since the start.
      s->peak_open = std::max(s->peak_open, s->open.size());
      s->workers.emplace_back([s, fd, connection] {
        s->serve(fd, connection);
        ::shutdown(fd, SHUT_RDWR);
        MutexLock inner(s->mu);
        // The descriptor leaves `open` and is closed under the lock, so the destructor's shutdown
        // loop never reaches a descriptor that is already closed.
        std::erase(s->open, fd);
        ::close(fd);
      });
    }
  });
}

// Order matters: stop accepting and join the acceptor so no new workers appear, shut down open
// connections to wake workers blocked in recv, then join the workers outside the lock, since each
// takes mu to finish.
WireServer::~WireServer() {
  state_->stopping.store(true);
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  ::close(state_->listen_fd);
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::vector<std::thread> workers;
  {
    MutexLock lock(state_->mu);
    for (int fd : state_->open) ::shutdown(fd, SHUT_RDWR);
    workers.swap(state_->workers);
  }
  for (auto& t : workers) t.join();
}

std::string WireServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<WireRequest> WireServer::requests() const {
  MutexLock lock(state_->mu);
  return state_->recorded;
}

std::size_t WireServer::request_count() const {
  MutexLock lock(state_->mu);
  return state_->recorded.size();
}

std::size_t WireServer::connection_count() const {
  MutexLock lock(state_->mu);
  return state_->connections;
}

std::size_t WireServer::open_connection_count() const {
  MutexLock lock(state_->mu);
  return state_->open.size();
}

std::size_t WireServer::peak_open_connections() const {
  MutexLock lock(state_->mu);
  return state_->peak_open;
}

// Builds a complete answer with reason phrase "X": answer(200, "ok", "") gives "HTTP/1.1 200
// X\r\nContent-Length: 2\r\n\r\nok"; extra_headers go in as they stand, so each must end with
// "\r\n".
std::string WireServer::answer(int status, std::string_view body, std::string_view extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n" +
         std::string(body);
}

}  // namespace nv::testing
