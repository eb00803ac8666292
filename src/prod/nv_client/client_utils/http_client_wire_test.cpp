// The HTTP client against peers that misbehave on the wire: connections dropped after a request
// was read, forged and odd status lines, trailers, answers too large to keep, many transfers in
// flight and aborted ones. Every server here counts the requests that reached it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "prod/nv_client/client_utils/http_client.h"
#include "prod/nv_client/client_utils/http_client_test_util.h"
#include "testing/http_test_server.h"
#include "testing/descriptors.h"
#include "testing/poll.h"
#include "util/process_info/free_heap.h"
#include "util/runtime/runtime.h"
#include "util/sync/mutex.h"

namespace nv {
namespace {

using nv::testing::HttpTestServer;
using nv::testing::ScriptedResponse;
using nv::testing::WireAnswer;
using nv::testing::WireRequest;
using nv::testing::WireServer;

class HttpClientWireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = Runtime::create(std::nullopt).value().release(); }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }

  static SharedHttpClient make_client(HttpClientOptions options = {}) {
    return HttpClient::create(runtime_->handle(), std::move(options)).value();
  }

  static HttpResult send(const SharedHttpClient& client, HttpRequest req) {
    auto r = block_on(runtime_->handle(), [client, req = std::move(req)]() mutable {
      return client->send(std::move(req));
    });
    EXPECT_TRUE(r.has_value());
    return r ? *std::move(r) : std::unexpected(std::make_shared<const HttpError>(
                                    HttpErrorKind::Internal, "the task did not end"));
  }

  static inline Runtime* runtime_ = nullptr;
};

struct BodyKind {
  const char* name;
  HttpMethod method;
  // Sets the request's body.
  void (*fill)(HttpRequest&);

  // A request of this kind to `url`.
  HttpRequest request(std::string url) const {
    HttpRequest r;
    r.method = method;
    r.url = std::move(url);
    fill(r);
    return r;
  }
};

const BodyKind kBodyKinds[] = {
    {"GET", HttpMethod::Get, [](HttpRequest&) {}},
    {"DELETE", HttpMethod::Delete, [](HttpRequest&) {}},
    {"POST in-memory", HttpMethod::Post,
     [](HttpRequest& r) { r.body = RequestBody::text(R"({"a":1})"); }},
    {"PUT shared", HttpMethod::Put,
     [](HttpRequest& r) {
       r.body = RequestBody::shared(std::make_shared<const std::string>(std::string(300000, 'x')));
     }},
    {"POST from a source", HttpMethod::Post,
     [](HttpRequest& r) {
       r.body = RequestBody::source(std::make_unique<testing::StringSource>("a\nb\n"));
     }},
};

// A keep-alive connection that the peer closes after it read the second request: libcurl would
// send that request again on a fresh connection by itself. The request must fail instead, having
// reached the server exactly once; the next request goes out normally.
TEST_F(HttpClientWireTest, RequestOnADroppedKeepAliveConnectionIsNotSentAgain) {
  for (const BodyKind& kind : kBodyKinds) {
    SCOPED_TRACE(kind.name);
    WireServer server([](const WireRequest& r) {
      if (r.index == 1) return WireAnswer{.close = true};  // read, then dropped unanswered
      return WireAnswer{WireServer::answer(200, "{}")};
    });
    auto client = make_client();
    auto request = [&](std::string_view path) { return kind.request(server.url(path)); };

    auto first = send(client, request("/first"));
    ASSERT_TRUE(first.has_value()) << first.error()->message();
    EXPECT_EQ(first->status, 200);

    auto second = send(client, request("/second"));
    ASSERT_FALSE(second.has_value()) << "answered with " << second->status;
    EXPECT_EQ(second.error()->kind(), HttpErrorKind::Send) << second.error()->message();
    EXPECT_EQ(server.request_count(), 2u);

    auto third = send(client, request("/third"));
    ASSERT_TRUE(third.has_value()) << third.error()->message();
    EXPECT_EQ(third->status, 200);
    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_EQ(server.requests()[2].target(), "/third");
  }
}

// A request that may go again (a store's upload of the same bytes under the same name) is sent
// again, whole, on a fresh connection when the peer closes its kept-alive connection after it
// read it, and the fresh connection's answer is the request's; its on_start hook is called once.
// A fresh connection that closes unanswered too is not tried again: the request fails, saying
// that it was sent again.
TEST_F(HttpClientWireTest, ARequestThatMayGoAgainIsResentOnAFreshConnection) {
  for (const BodyKind& kind : kBodyKinds) {
    for (const bool fresh_one_closes : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) +
                   (fresh_one_closes ? ", the fresh connection closes too" : ""));
      WireServer server([fresh_one_closes](const WireRequest& r) {
        if (r.index == 1 || (fresh_one_closes && r.index == 2)) return WireAnswer{.close = true};
        return WireAnswer{WireServer::answer(200, "{}")};
      });
      auto client = make_client();
      auto request = [&](std::string_view path) { return kind.request(server.url(path)); };
      auto first = send(client, request("/first"));
      ASSERT_TRUE(first.has_value()) << first.error()->message();

      int starts = 0;
      HttpRequest again = request("/again");
      again.resend_on_fresh_connection = true;
      again.on_start = [&starts] {
        ++starts;
        return true;
      };
      auto r = send(client, std::move(again));
      EXPECT_EQ(starts, 1);
      ASSERT_EQ(server.request_count(), 3u);
      const auto seen = server.requests();
      EXPECT_EQ(seen[1].connection, seen[0].connection);
      EXPECT_NE(seen[2].connection, seen[1].connection);
      EXPECT_EQ(seen[2].request_line, seen[1].request_line);
      EXPECT_EQ(seen[2].body, seen[1].body);
      if (fresh_one_closes) {
        ASSERT_FALSE(r.has_value()) << "answered with " << r->status;
        EXPECT_TRUE(r.error()->request_started());
        EXPECT_NE(r.error()->message().find("and this came when it was sent again on a fresh "
                                            "connection"),
                  std::string::npos)
            << r.error()->message();
      } else {
        ASSERT_TRUE(r.has_value()) << r.error()->message();
        EXPECT_EQ(r->status, 200);
      }
    }
  }
}

// The status is the final answer's own, as libcurl parsed its status line: never a header line
// or a trailer that happens to start with "HTTP/".
TEST_F(HttpClientWireTest, StatusIsTheFinalAnswersOwn) {
  struct Case {
    const char* name;
    std::string wire;
    std::uint16_t status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"header line that reads like a status line",
       "HTTP/1.1 500 Internal Server Error\r\nHTTP/1.1 200 OK: x\r\nContent-Length: 2\r\n\r\n{}",
       500,
       "{}",
       {{"HTTP/1.1 200 OK", "x"}, {"Content-Length", "2"}}},
      {"trailer that reads like a status line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n"
       "HTTP/1.1 500 Boom: y\r\nX-Trailer: z\r\n\r\n",
       200,
       "{}",
       {{"Transfer-Encoding", "chunked"}}},
      {"interim answer before the final one",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n",
       503,
       "",
       {{"Content-Length", "0"}}},
      {"status line with two blanks",
       "HTTP/1.1  201 Created\r\nContent-Length: 2\r\n\r\n{}",
       201,
       "{}",
       {{"Content-Length", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireServer server([&](const WireRequest&) { return WireAnswer{c.wire, {}, true}; });
    auto client = make_client();
    HttpRequest req;
    req.url = server.url("/x");
    auto res = send(client, std::move(req));
    if (!res) {
      // A status line libcurl does not take is a failure, never a made-up status.
      EXPECT_EQ(c.status, 0) << res.error()->message();
      continue;
    }
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->headers.entries(), c.headers);
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// An answer larger than the client keeps fails as a body-read error as soon as it goes over the
// limit, whatever its status, and nothing of it is kept.
TEST_F(HttpClientWireTest, AnswersAboveTheLimitFailWithoutBeingKept) {
  const std::string piece(1 << 20, 'x');
  auto chunk = [&] {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return std::string(size) + piece + "\r\n";
  };
  struct Case {
    const char* name;
    int status;
    bool chunked;  // else a declared length of 1 GiB
  };
  const Case cases[] = {
      {"1 GiB declared, 200", 200, false},
      {"1 GiB declared, 500", 500, false},
      {"endless chunked, 200", 200, true},
      {"endless chunked, 500", 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> written{0};
    WireServer server([&](const WireRequest&) {
      WireAnswer a;
      a.bytes = "HTTP/1.1 " + std::to_string(c.status) + " X\r\n" +
                (c.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                           : "Content-Length: " + std::to_string(std::uint64_t{1} << 30) + "\r\n") +
                "\r\n";
      a.more = [&, chunked = c.chunked]() -> std::string {
        written += piece.size();
        if (written > (std::uint64_t{1} << 30)) return {};
        return chunked ? chunk() : piece;
      };
      a.close = true;
      return a;
    });
    auto client = make_client();
    HttpRequest req;
    req.url = server.url("/big");
    auto res = send(client, std::move(req));
    ASSERT_TRUE(res.has_value()) << res.error()->message();
    EXPECT_EQ(res->status, c.status);
    ASSERT_NE(res->body_error, nullptr);
    EXPECT_EQ(res->body_error->kind(), HttpErrorKind::Receive);
    EXPECT_EQ(res->body_error->message(),
              "the response body is larger than the limit of 8388608 bytes");
    EXPECT_TRUE(res->body.empty());
    // The client stopped reading long before the peer was done.
    EXPECT_LT(written.load(), std::uint64_t{1} << 30);
  }

  // At the limit itself the answer is whole.
  WireServer exact([](const WireRequest&) {
    return WireAnswer{WireServer::answer(200, std::string(kMaxResponseBodyBytes, 'y'))};
  });
  auto client = make_client();
  HttpRequest req;
  req.url = exact.url("/exact");
  auto res = send(client, std::move(req));
  ASSERT_TRUE(res.has_value()) << res.error()->message();
  EXPECT_EQ(res->body_error, nullptr);
  EXPECT_EQ(res->body.size(), kMaxResponseBodyBytes);
}

// Answers each request once its whole wave of `wave` requests is in flight, so that each
// request of a wave holds a connection of its own.
WireServer::Handler answer_in_waves(std::size_t wave) {
  struct Gate {
    Mutex mu;
    std::condition_variable cv;
    std::size_t arrived NV_GUARDED_BY(mu) = 0;
  };
  auto gate = std::make_shared<Gate>();
  return [gate, wave](const WireRequest&) {
    UniqueLock lock(gate->mu);
    const std::size_t wave_end = (gate->arrived / wave + 1) * wave;
    ++gate->arrived;
    gate->cv.notify_all();
    gate->cv.wait_for(lock.native(), std::chrono::seconds(20),
                      [&]() NV_REQUIRES(gate->mu) { return gate->arrived >= wave_end; });
    return WireAnswer{WireServer::answer(200, "{}")};
  };
}

// Connections in use all stay in the pool: a second wave of as many concurrent requests reuses
// them instead of connecting anew.
TEST_F(HttpClientWireTest, PoolHoldsEveryConnectionInUse) {
  constexpr std::size_t kInFlight = 48;
  WireServer server(answer_in_waves(kInFlight));
  auto client = make_client();
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<TaskHandle<HttpResult>> tasks;
    for (std::size_t i = 0; i < kInFlight; ++i) {
      HttpRequest req;
      req.url = server.url("/w");
      tasks.push_back(runtime_->handle().spawn(
          [client, req = std::move(req)]() mutable { return client->send(std::move(req)); }));
    }
    for (auto& t : tasks) {
      auto r = t.join_blocking();
      ASSERT_TRUE(r.has_value() && r->has_value());
      EXPECT_EQ((*r)->status, 200);
    }
  }
  EXPECT_EQ(server.request_count(), 2 * kInFlight);
  EXPECT_EQ(server.connection_count(), kInFlight);
  // Each wave spread over all the connections, the second over the first one's.
  std::set<std::size_t> first, second;
  for (const auto& r : server.requests()) (r.index < kInFlight ? first : second).insert(r.connection);
  EXPECT_EQ(first.size(), kInFlight);
  EXPECT_EQ(second, first);
}

// Sends `count` GETs of `url` at once on the runtime and expects a 200 for each.
void send_concurrently(Runtime& rt, const SharedHttpClient& client, const std::string& url,
                       std::size_t count) {
  std::vector<TaskHandle<HttpResult>> tasks;
  for (std::size_t i = 0; i < count; ++i) {
    HttpRequest req;
    req.url = url;
    req.timeout = std::chrono::seconds(20);
    tasks.push_back(rt.handle().spawn(
        [client, req = std::move(req)]() mutable { return client->send(std::move(req)); }));
  }
  for (auto& t : tasks) {
    auto r = t.join_blocking();
    ASSERT_TRUE(r.has_value() && r->has_value()) << (r && !r->has_value() ? (*r).error()->message() : "");
    EXPECT_EQ((*r)->status, 200);
  }
}

// Waits (a bounded poll) until the server holds `count` connections.
bool open_connections_reach(const WireServer& server, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.open_connection_count() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A burst of concurrent calls leaves a connection per call in the pools of the engines; once
// no call has been in flight for the idle time, every engine holding more than the floor lets
// them go, though nothing is sent any more. The client then connects anew.
TEST_F(HttpClientWireTest, IdleEnginesCloseTheirConnections) {
  constexpr std::size_t kBurst = 24;
  WireServer server(answer_in_waves(kBurst));
  HttpClientOptions options;
  options.engines = 3;
  options.pool_idle_timeout = std::chrono::seconds(1);
  options.idle_connection_floor = 2;
  auto client = make_client(options);
  send_concurrently(*runtime_, client, server.url("/burst"), kBurst);
  EXPECT_EQ(server.connection_count(), kBurst);
  ASSERT_TRUE(open_connections_reach(server, 0)) << server.open_connection_count() << " open";
  // Each engine goes on with a fresh pool.
  send_concurrently(*runtime_, client, server.url("/after"), kBurst);
  EXPECT_EQ(server.request_count(), 2 * kBurst);
  EXPECT_EQ(server.connection_count(), 2 * kBurst);
}

// A client that hands memory back after its burst: every engine with nothing in flight lets
// its connections go at once instead of keeping them for the idle time (90 s here), and the
// heap is trimmed after them. The client then connects anew.
TEST_F(HttpClientWireTest, ReleasedConnectionsOfIdleEnginesCloseAtOnce) {
  constexpr std::size_t kBurst = 24;
  WireServer server(answer_in_waves(kBurst));
  HttpClientOptions options;
  options.engines = 3;
  auto client = make_client(options);
  send_concurrently(*runtime_, client, server.url("/burst"), kBurst);
  EXPECT_EQ(server.open_connection_count(), kBurst);
  const std::uint64_t trims = requested_heap_trims();
  client->release_idle_connections();
  ASSERT_TRUE(open_connections_reach(server, 0)) << server.open_connection_count() << " open";
  EXPECT_TRUE(testing::eventually([&] { return requested_heap_trims() > trims; }));
  send_concurrently(*runtime_, client, server.url("/after"), kBurst);
  EXPECT_EQ(server.request_count(), 2 * kBurst);
  EXPECT_EQ(server.connection_count(), 2 * kBurst);
}

// An engine that has a request in flight when the client hands memory back keeps its
// connections: the next burst reuses every one of them.
TEST_F(HttpClientWireTest, AnEngineWithARequestInFlightKeepsItsConnections) {
  constexpr std::size_t kBurst = 8;
  struct Hold {
    Mutex mu;
    std::condition_variable cv;
    bool open NV_GUARDED_BY(mu) = false;
  };
  auto hold = std::make_shared<Hold>();
  auto waves = answer_in_waves(kBurst);
  WireServer server([hold, waves](const WireRequest& r) {
    if (r.target() != "/hold") return waves(r);
    UniqueLock lock(hold->mu);
    hold->cv.wait_for(lock.native(), std::chrono::seconds(20),
                      [&]() NV_REQUIRES(hold->mu) { return hold->open; });
    return WireAnswer{WireServer::answer(200, "{}")};
  });
  HttpClientOptions options;
  options.engines = 1;
  auto client = make_client(options);
  send_concurrently(*runtime_, client, server.url("/first"), kBurst);
  ASSERT_EQ(server.connection_count(), kBurst);
  HttpRequest req;
  req.url = server.url("/hold");
  auto held = runtime_->handle().spawn(
      [client, req = std::move(req)]() mutable { return client->send(std::move(req)); });
  ASSERT_TRUE(testing::eventually([&] { return server.request_count() == kBurst + 1; }));
  client->release_idle_connections();
  {
    MutexLock lock(hold->mu);
    hold->open = true;
  }
  hold->cv.notify_all();
  auto r = held.join_blocking();
  ASSERT_TRUE(r.has_value() && r->has_value());
  send_concurrently(*runtime_, client, server.url("/second"), kBurst);
  EXPECT_EQ(server.request_count(), 2 * kBurst + 1);
  EXPECT_EQ(server.connection_count(), kBurst);
}

// Requests above the client's connection cap wait for a connection instead of opening more:
// the server never sees more connections at once than the cap, and every request is answered,
// each having reached the server once.
TEST_F(HttpClientWireTest, ConnectionsPerClientAreCapped) {
  constexpr std::size_t kCalls = 40;
  WireServer server([](const WireRequest&) {
    // A slow peer: without the cap, each call would open a connection of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return WireAnswer{WireServer::answer(200, "{}")};
  });
  HttpClientOptions options;
  options.engines = 2;
  options.max_connections = 4;
  auto client = make_client(options);
  send_concurrently(*runtime_, client, server.url("/capped"), kCalls);
  EXPECT_EQ(server.request_count(), kCalls);
  EXPECT_LE(server.peak_open_connections(), 4u);
  EXPECT_GE(server.connection_count(), 2u);
}

// A store that refuses a large upload as soon as it has read the request head (expired
// credentials) answers and closes the connection without reading the body: the client's next
// write then fails with a broken pipe or a reset, while the answer already sits in its socket.
// The answer is what the request gets, not the failed write, so that the caller sees the refusal
// (and refreshes its credentials) instead of a transport failure it would retry in vain.
TEST_F(HttpClientWireTest, AnswerBeforeTheBodyIsReadWhenThePeerClosesEarly) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread peer([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer =
        "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndenied";
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);  // the body's bytes still unread: the kernel resets the connection
  });
  auto client = make_client();
  HttpRequest req;
  req.method = HttpMethod::Put;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/cont/big.ndjson";
  req.body = RequestBody::shared(std::make_shared<const std::string>(std::size_t{16} << 20, 'z'));
  req.timeout = std::chrono::seconds(20);
  HttpResult r = send(client, std::move(req));
  peer.join();
  ::close(listener);
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  EXPECT_EQ(r->status, 403);
}

// Rounds of concurrent requests, each round waiting for all of its answers before the next
// starts. Answers the reactor reports are handed to whichever thread holds the engine just then;
// a hand-over lost at the moment that thread lets go would leave the round's last answers unread
// until their request timeout, since nothing else happens on the engine meanwhile. Every request
// completes with its answer and reaches the server once.
TEST_F(HttpClientWireTest, RoundsOfConcurrentRequestsAllComplete) {
  constexpr std::size_t kCallers = 64;
  constexpr std::size_t kRounds = 100;
  WireServer server([](const WireRequest&) { return WireAnswer{WireServer::answer(200, "{}")}; });
  auto client = make_client();
  const auto body = std::make_shared<const std::string>(std::string(1024, 'r'));
  const std::string url = server.url("/rows");
  for (std::size_t round = 0; round < kRounds; ++round) {
    // Callers spawned and awaited on the runtime, as a client's own tasks are.
    auto failure =
        block_on(runtime_->handle(), [client, body, url]() -> asio::awaitable<std::string> {
          std::vector<TaskHandle<HttpResult>> tasks;
          for (std::size_t i = 0; i < kCallers; ++i) {
            HttpRequest req;
            req.method = HttpMethod::Post;
            req.url = url;
            req.body = RequestBody::shared(body);
            // Far longer than any answer takes: only a lost hand-over runs into it.
            req.timeout = std::chrono::seconds(10);
            tasks.push_back(runtime_->handle().spawn(
                [client, req = std::move(req)]() mutable { return client->send(std::move(req)); }));
          }
          std::string failed;
          for (auto& t : tasks) {
            auto r = co_await t.join();
            if (!r || !r->has_value()) {
              failed = r ? (*r).error()->message() : "the task did not end";
            } else if ((*r)->status != 200) {
              failed = "status " + std::to_string((*r)->status);
            }
          }
          co_return failed;
        });
    ASSERT_TRUE(failure.has_value());
    ASSERT_EQ(*failure, "") << "round " << round;
  }
  EXPECT_EQ(server.request_count(), kCallers * kRounds);
}

// A pooled connection stays watched between its requests. When the peer closes it while it is
// idle and another transfer is in flight, it is let go: the transfer in flight and the requests
// after it complete, each having reached the server once.
TEST_F(HttpClientWireTest, IdleConnectionClosedByThePeerWhileAnotherTransferIsInFlight) {
  Mutex mu;
  std::condition_variable cv;
  bool slow_arrived = false;
  bool release = false;
  WireServer server([&](const WireRequest& r) {
    if (r.target() == "/slow") {
      UniqueLock lock(mu);
      slow_arrived = true;
      cv.notify_all();
      cv.wait_for(lock.native(), std::chrono::seconds(20), [&] { return release; });
      return WireAnswer{WireServer::answer(200, "slow")};
    }
    // Answered as a keep-alive answer, then closed: the client pools the connection.
    if (r.target().starts_with("/closing")) {
      return WireAnswer{.bytes = WireServer::answer(200, "{}"), .close = true};
    }
    return WireAnswer{WireServer::answer(200, "{}")};
  });
  auto client = make_client();
  auto request = [&](std::string path) {
    HttpRequest r;
    r.url = server.url(path);
    return r;
  };
  auto slow = runtime_->handle().spawn(
      [client, r = request("/slow")]() mutable { return client->send(std::move(r)); });
  {
    UniqueLock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock.native(), std::chrono::seconds(20), [&] { return slow_arrived; }));
  }
  for (int round = 0; round < 3; ++round) {
    auto closing = send(client, request("/closing/" + std::to_string(round)));
    ASSERT_TRUE(closing.has_value()) << closing.error()->message();
    EXPECT_EQ(closing->status, 200);
    // The peer's close must have happened before the next request: a request that takes the
    // connection first, in the moment between the answer and the close, meets the close on the
    // wire, as it would with any client.
    for (int i = 0; i < 5000 && server.open_connection_count() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(server.open_connection_count(), 1u) << "the peer did not close the connection";
    auto after = send(client, request("/after/" + std::to_string(round)));
    ASSERT_TRUE(after.has_value()) << after.error()->message();
    EXPECT_EQ(after->status, 200);
  }
  {
    MutexLock lock(mu);
    release = true;
  }
  cv.notify_all();
  auto slow_result = slow.join_blocking();
  ASSERT_TRUE(slow_result.has_value() && slow_result->has_value());
  EXPECT_EQ((*slow_result)->body, "slow");
  EXPECT_EQ(server.request_count(), 7u);
}

using testing::open_descriptors;

// Transfers aborted while they connect, send or wait for their answer close their sockets, and
// no watch outlives its socket: another client's transfers on the same runtime, whose sockets
// take the freed descriptor numbers, keep completing, and once both clients are gone no socket
// is left open.
TEST_F(HttpClientWireTest, AbortedTransfersLeaveNoSocketBehind) {
  const std::size_t before = open_descriptors();
  {
    auto held = HttpTestServer::start_http();
    held->set_default(ScriptedResponse{200, "{}", "application/json", {}, /*hold=*/true});
    WireServer fast([](const WireRequest&) { return WireAnswer{WireServer::answer(200, "{}")}; });
    auto aborted_client = make_client();
    auto busy_client = make_client();
    std::atomic<bool> stop{false};
    std::atomic<int> completed{0};
    std::thread busy([&] {
      while (!stop.load()) {
        HttpRequest req;
        req.url = fast.url("/busy");
        auto r = block_on(runtime_->handle(), [c = busy_client, req = std::move(req)]() mutable {
          return c->send(std::move(req));
        });
        if (r && *r && (*r)->status == 200) ++completed;
      }
    });
    for (int round = 0; round < 30; ++round) {
      std::vector<TaskHandle<HttpResult>> tasks;
      for (int i = 0; i < 8; ++i) {
        HttpRequest req;
        req.method = HttpMethod::Post;
        req.url = held->url("/held");
        req.body = RequestBody::text(std::string(std::size_t(1) << (10 + i), 'b'));
        tasks.push_back(runtime_->handle().spawn([c = aborted_client, req = std::move(req)]() mutable {
          return c->send(std::move(req));
        }));
      }
      // Abort at different moments of the transfers' lives.
      if (round % 3 == 1) std::this_thread::yield();
      if (round % 3 == 2) {
        held->wait_for_requests(held->request_count() + 1, std::chrono::milliseconds(200));
      }
      for (auto& t : tasks) t.abort();
      for (auto& t : tasks) (void)t.join_blocking();
    }
    stop = true;
    busy.join();
    EXPECT_GT(completed.load(), 0);
    held->release_held();
    aborted_client.reset();
    busy_client.reset();
  }
  // The clients and the servers are gone: every socket they opened is closed.
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace nv
