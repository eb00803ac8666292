/*
 * Tests of the libcurl-based HTTP client, its TLS configuration, its header container and its
 * small helpers. Each test starts a loopback server (HttpTestServer, RawHttpServer, or an
 * OutageFront placed in front of one) and scripts its responses. It then sends through a client
 * from make_http_client and checks two things: the HttpResult the client returns, and what the
 * server recorded or counted. Most sends go through the fixture's send, which blocks on the
 * EngineTest runtime. Tests that must abort, or must act while a request is in flight, spawn the
 * task themselves and join it.
 */
#include "prod/nv_client/client_utils/http_client.h"
#include "prod/nv_client/client_utils/http_client_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "testing/engine_test.h"
#include "testing/freed_memory.h"
#include "prod/nv_client/client_utils/tls_config.h"
#include "testing/http_test_server.h"
#include "testing/outage_front.h"
#include "testing/test_pki.h"
#include "util/runtime/runtime.h"

namespace nv {
namespace {

using nv::testing::HttpTestServer;
using nv::testing::RecordedRequest;
using nv::testing::ScriptedResponse;
using nv::testing::TestCa;
using nv::testing::TlsServerOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class HttpClientTest : public testing::EngineTest {
 protected:
  // Runs client->send as a task on the fixture's runtime and waits for it. The outer result says
  // whether the task itself completed; if it did not, that is recorded as a test failure. The
  // inner HttpResult, a response or an HttpError, is handed back to the test.
  HttpResult send(const SharedHttpClient& client, HttpRequest request) {
    auto r = block_on(runtime->handle(), [client, request = std::move(request)]() mutable {
      return client->send(std::move(request));
    });
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return std::move(r).value();
  }

  // Only the URL is set; the method and every other field keep their HttpRequest defaults.
  static HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
  }
};

TEST_F(HttpClientTest, PostCarriesHeadersInOrderAndBody) {
  auto server = HttpTestServer::start_http();
  // The response carries X-Answer, which is later read back as "x-answer", so response header
  // lookup ignores case.
  server->enqueue(
      ScriptedResponse{201, R"({"ok":true})", "application/json", {{"X-Answer", "42"}}});
  auto client = make_http_client();

  HttpRequest req;
  req.method = HttpMethod::Post;
  req.url = server->url("/v2/streaming/x?a=1");
  req.headers.append("Accept", "application/json");
  req.headers.append("X-Empty", "");
  req.headers.append("Content-Type", "text/plain");
  // A second Accept comes after Content-Type; the server still sees both Accept values, in the
  // order they were appended.
  req.headers.append("Accept", "text/plain");
  req.body = RequestBody::text("hello");
  auto res = send(client, std::move(req));

  ASSERT_TRUE(res.has_value()) << res.error()->message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(res->headers.get("x-answer"), "42");
  // 11 is the byte length of {"ok":true}.
  EXPECT_EQ(res->content_length, 11u);
  EXPECT_EQ(res->body_error, nullptr);

  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v2/streaming/x?a=1");
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_THAT(seen[0].header_values("Accept"), ElementsAre("application/json", "text/plain"));
  EXPECT_EQ(seen[0].header("Content-Type"), "text/plain");
  // No Expect header means the body is sent with the head, with no wait for an interim reply.
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
}

TEST_F(HttpClientTest, WireHeadKeepsHeaderOrderAndEmptyValues) {
  testing::RawHttpServer server;
  auto client = make_http_client();
  HttpRequest req;
  req.method = HttpMethod::Post;
  req.url = server.url("/p?x=1");
  req.headers.append("User-Agent", "ua/1");
  req.headers.append("Accept", "application/json");
  req.headers.append("X-Empty", "");
  req.headers.append("Authorization", "Bearer t");
  req.headers.append("Accept", "text/plain");
  req.headers.append("Content-Type", "application/json");
  req.body = RequestBody::text("{}");
  auto res = send(client, std::move(req));
  ASSERT_TRUE(res.has_value()) << res.error()->message();
  EXPECT_EQ(res->status, 200);

  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  std::vector<std::string> lines;
  // The Host line is dropped because its value carries the server's port; every other line is
  // compared in full.
  for (const auto& line : heads[0]) {
    if (!line.starts_with("Host:")) lines.push_back(line);
  }
  // The second Accept sits right after the first, matching HttpHeaders::append grouping. The empty
  // value goes out as "X-Empty:" with nothing after the colon. Content-Length is 2, the size of
  // "{}".
  EXPECT_THAT(lines,
              ElementsAre("POST /p?x=1 HTTP/1.1", "User-Agent: ua/1", "Accept: application/json",
                          "Accept: text/plain", "X-Empty:", "Authorization: Bearer t",
                          "Content-Type: application/json", "Content-Length: 2"));
  EXPECT_EQ(server.bodies()[0], "{}");
}

// Response headers are kept in the order they arrived, in time linear in their number: a peer
// that sends as many small headers as libcurl takes must not stall the client.
TEST_F(HttpClientTest, ManyResponseHeadersKeepWireOrder) {
  // 20000 headers alternate between the names "A" and "b", with values i % 10, after
  // Content-Length and Connection.
  constexpr int kRepeats = 20000;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n";
  for (int i = 0; i < kRepeats; ++i) {
    head += (i % 2 == 0 ? "A: " : "b: ") + std::to_string(i % 10) + "\r\n";
  }
  testing::RawHttpServer server(head + "\r\n{}");
  auto client = make_http_client();
  auto res = send(client, get(server.url("/many")));
  ASSERT_TRUE(res.has_value()) << res.error()->message();
  EXPECT_EQ(res->body, "{}");
  // Two more than kRepeats, because the two leading headers are counted too.
  ASSERT_EQ(res->headers.size(), kRepeats + 2u);
  // get matches names without regard to case and returns the first value: "0" from i = 0 for A,
  // and "1" from i = 1 for b.
  EXPECT_EQ(res->headers.get("a"), "0");
  EXPECT_EQ(res->headers.get("B"), "1");
  // Half of the 20000 repeats are named A.
  EXPECT_EQ(res->headers.get_all("a").size(), kRepeats / 2u);
  const auto& entries = res->headers.entries();
  bool in_wire_order = true;
  for (int i = 0; i < kRepeats; ++i) {
    // Offset by 2 to skip Content-Length and Connection. Unlike request headers built with append,
    // response entries keep A and b interleaved exactly as they arrived.
    const auto& [name, value] = entries[i + 2];
    in_wire_order =
        in_wire_order && name == (i % 2 == 0 ? "A" : "b") && value == std::to_string(i % 10);
  }
  EXPECT_TRUE(in_wire_order);
}

// One after the other on one client, so each request is sent through the easy handle the one
// before it used: nothing of an earlier request's method, body or limit carries over.
TEST_F(HttpClientTest, MethodsAndBodies) {
  auto server = HttpTestServer::start_http();
  server->set_default(ScriptedResponse{200, "{}"});
  auto client = make_http_client();
  // Shared bodies use RequestBody::shared; Source bodies are streamed from a StringSource.
  enum class Kind { None, Shared, Source };
  struct Case {
    HttpMethod method;
    std::optional<std::string> body;
    Kind kind = Kind::Shared;
  };
  // Bodiless requests follow bodied ones (for example GET after PUT, POST after PUT, GET after the
  // streamed POST). This shows that a reused handle does not resend an old body or keep an old
  // method.
  const Case cases[] = {{HttpMethod::Get, std::nullopt},
                        {HttpMethod::Delete, std::nullopt},
                        {HttpMethod::Put, "{\"p\":1}"},
                        {HttpMethod::Post, std::nullopt},
                        {HttpMethod::Delete, "{\"d\":1}"},
                        {HttpMethod::Patch, "x"},
                        {HttpMethod::Head, std::nullopt},
                        {HttpMethod::Get, std::nullopt},
                        {HttpMethod::Post, "streamed", Kind::Source},
                        {HttpMethod::Get, std::nullopt},
                        {HttpMethod::Post, "whole"},
                        {HttpMethod::Options, std::nullopt},
                        {HttpMethod::Get, std::nullopt}};
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = server->url("/m");
    if (c.body && c.kind == Kind::Shared) {
      req.body = RequestBody::shared(std::make_shared<const std::string>(*c.body));
    } else if (c.body) {
      req.body = RequestBody::source(std::make_unique<testing::StringSource>(*c.body));
    }
    auto res = send(client, std::move(req));
    const std::string name(to_string(c.method));
    ASSERT_TRUE(res.has_value()) << name;
    // A HEAD response has no body, even though the server's default response does.
    EXPECT_EQ(res->body, c.method == HttpMethod::Head ? "" : "{}") << name;
    const auto seen = server->requests().back();
    EXPECT_EQ(seen.method, name);
    EXPECT_EQ(seen.body, c.body.value_or("")) << name;
    // A Content-Length header is expected only when a body was given, or for POST, which sends one
    // even with no body.
    const bool sized = c.body.has_value() || c.method == HttpMethod::Post;
    EXPECT_EQ(seen.header("Content-Length").has_value(), sized) << name;
    // No content type the caller did not set.
    EXPECT_EQ(seen.header("Content-Type"), std::nullopt) << name;
  }
  ASSERT_EQ(server->request_count(), std::size(cases));
}

TEST_F(HttpClientTest, ReusesPooledConnection) {
  auto server = HttpTestServer::start_http();
  server->set_default(ScriptedResponse{200, "{}"});
  auto client = make_http_client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(client, get(server->url("/r"))).has_value());
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 3u);
  // The same client port on all three requests means they shared one TCP connection.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
  auto server = HttpTestServer::start_http();
  // The Location points back at the same server, so a followed redirect would show up as a second
  // request.
  server->enqueue(ScriptedResponse{302, "", "", {{"Location", server->url("/elsewhere")}}});
  auto client = make_http_client();
  auto res = send(client, get(server->url("/start")));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 302);
  // Only the first request reached the server, so the 302 is returned to the caller as is.
  EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(HttpClientTest, RefusedBeforeSending) {
  auto server = HttpTestServer::start_http();
  auto client = make_http_client();
  struct Case {
    std::string url;
    std::string header_name;
    std::string header_value;
  };
  // The cases are a CR LF in a value, a NUL in a value, a space in a name, an empty name, and two
  // non-HTTP schemes. The NUL value is built with an explicit length of 8 so that the NUL and the
  // bytes after it are kept.
  const Case cases[] = {
      {server->url("/a"), "X-Bad", "a\r\nInjected: 1"},
      {server->url("/a"), "X-Bad", std::string("nul\0byte", 8)},
      {server->url("/a"), "Bad Name", "v"},
      {server->url("/a"), "", "v"},
      {"ftp://127.0.0.1/x", "X-Ok", "v"},
      {"file:///etc/passwd", "X-Ok", "v"},
  };
  for (const auto& c : cases) {
    HttpRequest req = get(c.url);
    req.headers.append(c.header_name, c.header_value);
    auto res = send(client, std::move(req));
    ASSERT_FALSE(res.has_value()) << c.header_name;
    EXPECT_EQ(res.error()->kind(), HttpErrorKind::InvalidRequest) << res.error()->message();
  }
  // None of the refused requests opened a connection to the server.
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(HttpClientTest, RefusedConnectionIsConnectError) {
  const int port = testing::closed_loopback_port();
  // The assertion treats 0 as meaning no closed port was found.
  ASSERT_NE(port, 0);

  auto client = make_http_client();
  auto res = send(client, get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error()->kind(), HttpErrorKind::Connect) << res.error()->message();
}

TEST_F(HttpClientTest, RequestTimeoutCoversHeadAndBody) {
  auto server = HttpTestServer::start_http();
  // The first response is held and never answered. The second sends 10 of its 1000 body bytes and
  // then stalls.
  server->enqueue(ScriptedResponse{200, "{}", "application/json", {}, /*hold=*/true});
  server->enqueue(ScriptedResponse{200,
                                   std::string(1000, 'x'),
                                   "text/plain",
                                   {},
                                   false,
                                   /*stall_body_after=*/10});
  auto client = make_http_client();

  HttpRequest silent = get(server->url("/silent"));
  silent.timeout = std::chrono::milliseconds(150);
  // Nothing of the response arrives within 150 ms, so the whole request fails with Timeout.
  auto res = send(client, std::move(silent));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error()->kind(), HttpErrorKind::Timeout) << res.error()->message();

  HttpRequest stalling = get(server->url("/stall"));
  stalling.timeout = std::chrono::milliseconds(300);
  auto partial = send(client, std::move(stalling));
  // The head arrived in time, so the result is a 200 response. The timeout then ends the body
  // read, which is reported in body_error rather than as a failed request.
  ASSERT_TRUE(partial.has_value()) << partial.error()->message();
  EXPECT_EQ(partial->status, 200);
  ASSERT_NE(partial->body_error, nullptr);
  EXPECT_EQ(partial->body_error->kind(), HttpErrorKind::Timeout);
  // Lets the server's held response finish so its thread can end.
  server->release_held();
}

TEST_F(HttpClientTest, AbortedTaskCancelsTransfer) {
  auto server = HttpTestServer::start_http();
  server->enqueue(ScriptedResponse{200, "{}", "application/json", {}, /*hold=*/true});
  server->set_default(ScriptedResponse{200, "{}"});
  auto client = make_http_client();

  auto task = runtime->handle().spawn(
      [client, url = server->url("/held")]() { return client->send(get(url)); });
  // Waits until the server holds the request, so the abort lands on a transfer in flight.
  ASSERT_TRUE(server->wait_for_requests(1));
  EXPECT_FALSE(task.abort());
  auto joined = task.join_blocking();
  ASSERT_FALSE(joined.has_value());
  // The joined task fails with the fatal task-aborted error, not with an HttpResult.
  EXPECT_EQ(joined.error().message(),
            IngestError::fatal(std::string(kTaskAbortedMessage)).message());
  // Once the held response is released, the same client must still complete a new request.
  server->release_held();

  // The client goes on serving.
  auto res = send(client, get(server->url("/after")));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
}

// A task stopped while it runs towards a send (its owner, a closed client's telemetry report
// say, aborted it between two of its waits) sends nothing: the abort would end it only at the
// send's own wait, after the request was written.
TEST_F(HttpClientTest, ATaskStoppedBeforeItsSendSendsNothing) {
  auto server = HttpTestServer::start_http();
  server->set_default(ScriptedResponse{200, "{}"});
  auto client = make_http_client();
  std::atomic<bool> running{false};
  std::atomic<bool> go{false};
  auto task = runtime->handle().spawn(
      [client, url = server->url("/late"), &running, &go]() -> asio::awaitable<HttpResult> {
        running = true;
        while (!go.load()) std::this_thread::yield();  // computing, not waiting
        co_return co_await client->send(get(url));
      });
  while (!running.load()) std::this_thread::yield();
  // The abort is issued while the task runs; setting go then lets it reach send.
  EXPECT_FALSE(task.abort());
  go = true;
  auto joined = task.join_blocking();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().message(),
            IngestError::fatal(std::string(kTaskAbortedMessage)).message());
  // send saw the pending abort and wrote nothing, so the server counted no request.
  EXPECT_EQ(server->request_count(), 0u);

  // The client goes on serving other tasks.
  auto res = send(client, get(server->url("/after")));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(HttpClientTest, LargeBodyFromSourceArrivesWhole) {
  // A 4 MiB payload that goes through the Source path.
  std::string payload(4 << 20, '\0');
  // Byte i is i * 131 % 251. The pattern repeats every 251 bytes, a period no power-of-two chunk
  // size divides, so a chunk lost, repeated or moved changes the body.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);

  auto server = HttpTestServer::start_http();
  server->enqueue(200, "{}");
  auto client = make_http_client();
  HttpRequest req;
  req.method = HttpMethod::Post;
  req.url = server->url("/big");
  req.headers.append("Content-Type", "application/octet-stream");
  req.body = RequestBody::source(std::make_unique<testing::StringSource>(payload));
  ASSERT_TRUE(send(client, std::move(req)).has_value());
  ASSERT_EQ(server->request_count(), 1u);
  // EXPECT_TRUE on the comparison keeps a mismatch from printing both 4 MiB strings.
  EXPECT_TRUE(server->requests()[0].body == payload);
}

TEST_F(HttpClientTest, ProxyFromUpperCaseEnvironment) {
  auto proxy = HttpTestServer::start_http();
  proxy->set_default(ScriptedResponse{200, "{\"via\":\"proxy\"}"});
  auto origin = HttpTestServer::start_http();
  origin->set_default(ScriptedResponse{200, "{}"});

  ::setenv("HTTP_PROXY", proxy->url("").c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  // The proxy variables are unset right after the client is made, yet the sends below still use
  // them, so the client reads them when it is created.
  auto client = make_http_client();
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");

  // service.invalid cannot resolve, so only the proxy can answer this request.
  auto via_proxy = send(client, get("http://service.invalid/v2/x"));
  ASSERT_TRUE(via_proxy.has_value()) << via_proxy.error()->message();
  ASSERT_EQ(proxy->request_count(), 1u);
  // The proxy receives the absolute URL as the request target, as HTTP requires for requests sent
  // to a proxy.
  EXPECT_EQ(proxy->requests()[0].target, "http://service.invalid/v2/x");

  auto direct = send(client, get(origin->url("/direct")));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(origin->request_count(), 1u);
  EXPECT_EQ(proxy->request_count(), 1u);
}

// ---- TLS

TEST_F(HttpClientTest, HttpsWithTrustedCaOffersNoAlpn) {
  // The flag is shared with the server's ALPN callback. OpenSSL calls that callback only when the
  // client offers ALPN; it records the call and declines to pick a protocol.
  auto alpn_offered = std::make_shared<std::atomic<bool>>(false);
  auto server = https_server([alpn_offered](SSL_CTX* ctx) {
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned int,
           void* arg) {
          static_cast<std::atomic<bool>*>(arg)->store(true);
          return SSL_TLSEXT_ERR_NOACK;
        },
        alpn_offered.get());
  });
  server->set_default(ScriptedResponse{200, "{\"tls\":true}"});
  auto client = make_http_client();
  // The server is reached once through server->url and once by its loopback IP address, so both
  // ways of naming it must verify.
  for (const std::string& url :
       {server->url("/s"), "https://127.0.0.1:" + std::to_string(server->port()) + "/ip"}) {
    auto res = send(client, get(url));
    ASSERT_TRUE(res.has_value()) << url << ": " << res.error()->message();
    EXPECT_EQ(res->body, "{\"tls\":true}");
  }
  // Both handshakes completed without the client offering any ALPN protocol.
  EXPECT_FALSE(alpn_offered->load());
}

TEST_F(HttpClientTest, HandshakeRefusals) {
  TestCa other_ca("some other CA");
  testing::ServerCertOptions expired;
  // Validity ran from 48 hours ago to 1 hour ago.
  expired.not_before = -std::chrono::hours(48);
  expired.not_after = -std::chrono::hours(1);
  testing::ServerCertOptions other_host;
  // The certificate names only service.example and no IP address, so it matches neither way the
  // test names the server.
  other_host.dns_names = {"service.example"};
  other_host.ip_addresses = {};
  // The host is named by the subject's common name only: no subjectAltName at all.
  testing::ServerCertOptions common_name_only;
  common_name_only.dns_names = {};
  common_name_only.ip_addresses = {};

  struct Case {
    std::string name;
    std::function<void(SSL_CTX*)> server_setup;
    const TestCa* issuer;
    testing::ServerCertOptions cert;
    // A client setup that the same server does accept, to show the refusal is the profile's.
    std::function<void(SSL_CTX*)> accepted_client;
    // A handshake the peer refused (Tls), or a certificate that failed verification, which
    // every attempt meets alike (Certificate).
    HttpErrorKind kind = HttpErrorKind::Tls;
  };
  // The first three cases limit the server to something outside the client's profile: TLS 1.1,
  // ChaCha20 suites only, or the X25519 group only. The client's groups are P-256:P-384 (see
  // TlsConfigTest). Each of these fails the handshake as Tls. The last four fail verification as
  // Certificate.
  const Case cases[] = {
      {"tls 1.1 only",
       [](SSL_CTX* ctx) {
         // Security level 0 is needed for OpenSSL to allow TLS 1.1 at all. The cipher list's
         // @SECLEVEL=0 applies the same level to the list.
         SSL_CTX_set_security_level(ctx, 0);
         SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
         SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
         SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
       },
       &ca(),
       {},
       [](SSL_CTX* ctx) {
         SSL_CTX_set_security_level(ctx, 0);
         SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
         SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
       }},
      {"chacha only",
       [](SSL_CTX* ctx) {
         SSL_CTX_set_ciphersuites(ctx, "TLS_CHACHA20_POLY1305_SHA256");
         SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
       },
       &ca(),
       {},
       [](SSL_CTX*) {}},
      {"x25519 only",
       [](SSL_CTX* ctx) { SSL_CTX_set1_groups_list(ctx, "X25519"); },
       &ca(),
       {},
       [](SSL_CTX*) {}},
      {"untrusted ca", {}, &other_ca, {}, [](SSL_CTX*) {}, HttpErrorKind::Certificate},
      {"expired certificate", {}, &ca(), expired, [](SSL_CTX*) {}, HttpErrorKind::Certificate},
      {"other host", {}, &ca(), other_host, [](SSL_CTX*) {}, HttpErrorKind::Certificate},
      {"common name only", {}, &ca(), common_name_only, [](SSL_CTX*) {},
       HttpErrorKind::Certificate},
  };
  auto client = make_http_client();
  for (const auto& c : cases) {
    auto server = https_server(c.server_setup, c.issuer, c.cert);
    server->set_default(ScriptedResponse{200, "{}"});
    // A handshake with a permissive client succeeds, so the failure below comes from the HTTP
    // client's profile and not from a broken server.
    EXPECT_TRUE(testing::tls_handshake_succeeds(server->port(), c.accepted_client)) << c.name;
    auto res = send(client, get(server->url("/refused")));
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error()->kind(), c.kind) << c.name << ": " << res.error()->message();
    // A refused handshake leaves the server with no request.
    EXPECT_EQ(server->request_count(), 0u) << c.name;
  }
}

// A peer that accepts the connection and resets it during the handshake (a store or service
// starting or stopping) fails the handshake, which a later attempt may pass: not a certificate
// refusal. Once the peer serves again, the same client gets through.
TEST_F(HttpClientTest, AHandshakeResetIsNotACertificateRefusal) {
  auto server = https_server();
  server->set_default(ScriptedResponse{200, "{}"});
  // The front forwards to the server, and its mode makes it reset, refuse or pass connections.
  testing::OutageFront front(server->port());
  auto client = make_http_client();
  const std::string url = "https://localhost:" + std::to_string(front.port()) + "/r";
  front.set_mode(testing::OutageFront::Mode::Reset);
  auto reset = send(client, get(url));
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error()->kind(), HttpErrorKind::Tls) << reset.error()->message();
  // Exactly one connection was reset. That attempt fails as Tls, not Certificate.
  EXPECT_EQ(front.resets(), 1u);
  front.set_mode(testing::OutageFront::Mode::Refuse);
  auto refused = send(client, get(url));
  ASSERT_FALSE(refused.has_value());
  // In Refuse mode the client sees a Connect error instead.
  EXPECT_EQ(refused.error()->kind(), HttpErrorKind::Connect) << refused.error()->message();
  front.set_mode(testing::OutageFront::Mode::Up);
  auto served = send(client, get(url));
  ASSERT_TRUE(served.has_value()) << served.error()->message();
  // Only the final request, sent with the front Up, reached the server.
  EXPECT_EQ(server->request_count(), 1u);
}

// Whether a failed request may have reached its peer is told by whether it started to go out,
// never by the kind of the last failure. A request written on a kept-alive connection that the
// peer read and then lost without an answer (the service died, a proxy cut it) is resent by
// libcurl on a fresh connection; when that connect is refused, or its handshake reset, the
// request fails as a failed connect (the address is down) that started all the same.
TEST_F(HttpClientTest, AFailedConnectAfterTheRequestWentOutStillStarted) {
  struct Case {
    const char* name;
    bool https;
    testing::OutageFront::Mode down;
    HttpErrorKind kind;
  };
  const Case cases[] = {
      {"resend refused", false, testing::OutageFront::Mode::Refuse, HttpErrorKind::Connect},
      {"resend's handshake reset", true, testing::OutageFront::Mode::Reset, HttpErrorKind::Tls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = c.https ? https_server() : HttpTestServer::start_http();
    // The first response is answered. The second is held, so the next request sits unanswered on
    // the connection the first one left open.
    server->enqueue(ScriptedResponse{200, "{}"});
    ScriptedResponse held{200, "{}"};
    held.hold = true;
    server->enqueue(held);
    testing::OutageFront front(server->port());
    const std::string url = (c.https ? "https://localhost:" : "http://127.0.0.1:") +
                            std::to_string(front.port()) + "/r";
    auto client = make_http_client();
    // This request opens the kept-alive connection that the second request reuses.
    ASSERT_TRUE(send(client, get(url)).has_value());
    std::atomic<int> starts{0};
    HttpRequest second = get(url);
    // on_start counts each time the client is about to send the request. Returning true lets it
    // go.
    second.on_start = [&starts] {
      ++starts;
      return true;
    };
    auto sent = runtime->handle().spawn(
        [client, second = std::move(second)]() mutable { return client->send(std::move(second)); });
    // Waits until the server has read the second request. It has gone out, but it is never
    // answered.
    ASSERT_TRUE(server->wait_for_requests(2));
    front.set_mode(c.down);  // cuts the kept-alive connection that carries the held request
    auto result = sent.join_blocking();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << "answered " << (*result)->status;
    const HttpError& error = *result->error();
    EXPECT_EQ(error.kind(), c.kind) << error.message();
    // The error is a failed connect and also a started request, since the first attempt was
    // written before the resend failed.
    EXPECT_TRUE(error.connect_failed());
    EXPECT_TRUE(error.request_started()) << error.message();
    EXPECT_THAT(error.message(), HasSubstr("after the request had gone out on a kept-alive "
                                           "connection that closed without an answer"));
    // The hook ran once, even though libcurl resent the request on a new connection.
    EXPECT_EQ(starts.load(), 1);
    ASSERT_EQ(server->request_count(), 2u);  // the resend never got through
    // Both recorded requests came over the one kept-alive connection.
    EXPECT_EQ(server->requests()[0].remote_port, server->requests()[1].remote_port)
        << "the request went out on a fresh connection";
    // Lets the held response finish before the next case builds a new server.
    server->release_held();
  }
}

// A request that never started to go out says so: its connect never completed (the peer's
// listen queue is full, SYNs are dropped), or its caller's on_start hook refused it once the
// connection was ready. Nothing reaches the peer, and a request that goes out calls the hook
// once.
TEST_F(HttpClientTest, ARequestThatNeverWentOutDidNotStart) {
  // A listener whose connects never complete.
  testing::UnansweredListener unanswered;
  ASSERT_NE(unanswered.port(), 0);
  auto client = make_http_client();
  HttpRequest connecting = get("http://127.0.0.1:" + std::to_string(unanswered.port()) + "/x");
  // The 300 ms connect timeout ends the request as Timeout before anything was written, so
  // request_started is false.
  connecting.connect_timeout = std::chrono::milliseconds(300);
  auto timed_out = send(client, std::move(connecting));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error()->kind(), HttpErrorKind::Timeout) << timed_out.error()->message();
  EXPECT_FALSE(timed_out.error()->request_started());
  EXPECT_THAT(timed_out.error()->message(),
              HasSubstr("no connection was made in time, and nothing of the request was sent"));

  auto server = HttpTestServer::start_http();
  server->set_default(ScriptedResponse{200, "{}"});
  // The same request is run with a hook that refuses and with one that lets it go.
  for (const bool go : {false, true}) {
    SCOPED_TRACE(go ? "let go" : "refused");
    int calls = 0;
    HttpRequest req = get(server->url("/r"));
    req.method = HttpMethod::Post;
    req.body = RequestBody::text("{}");
    req.on_start = [&calls, go] {
      ++calls;
      return go;
    };
    // The server is shared by both iterations, so counts are compared against the count before
    // each send.
    const std::size_t before = server->request_count();
    auto r = send(client, std::move(req));
    // The hook is called exactly once whether it refuses or lets the request go.
    EXPECT_EQ(calls, 1);
    if (go) {
      ASSERT_TRUE(r.has_value()) << r.error()->message();
      EXPECT_EQ(server->request_count(), before + 1);
    } else {
      ASSERT_FALSE(r.has_value());
      // A refusing hook ends the request as Cancelled, unstarted, and nothing reaches the server.
      EXPECT_EQ(r.error()->kind(), HttpErrorKind::Cancelled) << r.error()->message();
      EXPECT_FALSE(r.error()->request_started());
      EXPECT_EQ(server->request_count(), before);
    }
  }
}

// A request's credentials do not outlive it: the header values, the header lists the client
// keeps with its handles and libcurl's own buffers are wiped when released. (The loopback
// server's threads are not searched: it keeps what it was sent.)
TEST_F(HttpClientTest, ReleasedRequestsLeaveNoCredentialInFreedMemory) {
  // The watch works only in builds that can see freed memory; elsewhere the test is skipped.
  if (!testing::FreedMemoryWatch::available()) GTEST_SKIP() << "needs a sanitizer build";
  for (const bool tls : {false, true}) {
    auto server = tls ? https_server() : HttpTestServer::start_http();
    server->set_default(ScriptedResponse{200, "{}"});
    std::string token = "tok-";
    // A 40-letter token made from i and tls, so the http and https passes watch different tokens.
    for (int i = 0; i < 40; ++i) token += static_cast<char>('a' + (i * 11 + tls) % 26);
    testing::FreedMemoryWatch watch;
    watch.watch(token);
    {
      // The client lives in this scope, so its handles and header lists are freed before
      // watch.stop and their frees are inspected.
      auto client = make_http_client();
      for (int i = 0; i < 3; ++i) {
        HttpRequest r = get(server->url("/t?n=" + std::to_string(i)));
        std::string bearer = "Bearer ";
        bearer.append(token);
        r.headers.push_back("Authorization", std::move(bearer));
        auto res = send(client, std::move(r));
        ASSERT_TRUE(res.has_value()) << res.error()->message();
      }
    }
    watch.stop();
    // Wipes the test's own copy so that its release is not reported as a find.
    secure_wipe(token);
    // Any freed block still holding the token counts as a find; found() describes where each one
    // was.
    EXPECT_EQ(watch.found_count(), 0u) << (tls ? "https" : "http") << ":\n" << watch.found();
    EXPECT_EQ(server->request_count(), 3u);
  }
}

TEST_F(HttpClientTest, TestCaIsNotTrustedWithoutBeingAdded) {
  auto server = https_server();
  // With no extra anchors, the test CA that signed the server's certificate is not trusted, so
  // verification fails as Certificate.
  auto client = make_http_client(/*extra_anchors=*/"");
  auto res = send(client, get(server->url("/x")));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error()->kind(), HttpErrorKind::Certificate);
}

// The client may be the last to go: it keeps its runtime's I/O context for its pooled
// connections, its timer and a transfer still in flight.
TEST(HttpClientLifetimeTest, OutlivesItsRuntime) {
  auto server = HttpTestServer::start_http();
  // The first response answers the pooled request; the second is held so a transfer is still
  // running when the runtime goes.
  server->enqueue(200, "{}");
  server->enqueue(ScriptedResponse{200, "{}", "application/json", {}, /*hold=*/true});
  auto runtime = Runtime::create(1).value();
  auto client = HttpClient::create(runtime->handle()).value();

  HttpRequest first;
  first.url = server->url("/pooled");
  // This request leaves a pooled connection in the client.
  auto res = block_on(runtime->handle(), [client, first = std::move(first)]() mutable {
    return client->send(std::move(first));
  });
  ASSERT_TRUE(res.has_value() && res->has_value());
  EXPECT_EQ((*res)->status, 200);

  // Detached: its handle would keep the runtime's I/O context alive too.
  HttpRequest held;
  held.url = server->url("/held");
  (void)runtime->handle().spawn(
      [client, held = std::move(held)]() mutable { return client->send(std::move(held)); });
  // Waits until the held request has reached the server, so a transfer is in flight.
  ASSERT_TRUE(server->wait_for_requests(2));

  // The runtime is destroyed before the client, while the client still has a pooled connection,
  // its timer and a transfer in flight.
  runtime.reset();
  client.reset();
  // The held response is released only after both are gone, so the server's thread can end.
  server->release_held();
}

TEST(TlsConfigTest, ProfileAndBuiltinAnchors) {
  auto config = build_tls_config();
  ASSERT_TRUE(config.has_value()) << config.error().message();
  // Only P-256 and P-384 are offered, which is why the X25519-only server in HandshakeRefusals is
  // refused.
  EXPECT_EQ((*config)->groups(), "P-256:P-384");
  // The Debian bundle holds well over a hundred public roots.
  EXPECT_GT((*config)->anchor_count(), 100u);

  // A PEM block whose contents are not valid base64 makes the whole build fail, not just that
  // anchor.
  auto broken =
      build_tls_config(TlsConfigOptions{"-----BEGIN CERTIFICATE-----\nnot base64\n"
                                        "-----END CERTIFICATE-----\n"});
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().message(), HasSubstr("Failed to load the trust anchors"));
}

TEST(HttpHeadersTest, AppendKeepsFirstOrderAndGroupsValues) {
  HttpHeaders h;
  h.append("User-Agent", "ua");
  h.append("Accept", "application/json");
  h.append("Authorization", "Bearer t");
  h.append("accept", "text/plain");
  h.append("X-Last", "1");
  std::vector<std::string> order;
  // Iteration keeps each name as it was appended. The later "accept" is placed right after the
  // first Accept rather than at the end.
  for (const auto& [k, v] : h) order.push_back(k + "=" + v);
  EXPECT_THAT(order, ElementsAre("User-Agent=ua", "Accept=application/json", "accept=text/plain",
                                 "Authorization=Bearer t", "X-Last=1"));
  // get ignores case and returns the first value of the group.
  EXPECT_EQ(h.get("ACCEPT"), "application/json");
  // set replaces every value of the name, so one value is left.
  h.set("Accept", "*/*");
  EXPECT_THAT(h.get_all("accept"), ElementsAre("*/*"));
  // remove also ignores case.
  h.remove("x-last");
  EXPECT_FALSE(h.contains("X-Last"));
}

TEST(HttpHelpersTest, FormAndBasicAuthorization) {
  // Spaces become '+'. '&', '=' and '/' are percent-encoded, and é becomes its two UTF-8 bytes,
  // %C3%A9.
  EXPECT_EQ(form_urlencode({{"grant_type", "refresh_token"}, {"scope", "a b&c=d/é"}}),
            "grant_type=refresh_token&scope=a+b%26c%3Dd%2F%C3%A9");
  // The value is "Basic " followed by the base64 of "user:password".
  EXPECT_EQ(basic_authorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // An empty password still leaves the colon: "a:" encodes to YTo=.
  EXPECT_EQ(basic_authorization("a", ""), "Basic YTo=");
}

TEST(HttpHelpersTest, HeaderValidity) {
  // Tab, visible ASCII and bytes above 0x7F are allowed in values. LF and DEL are not, and an
  // empty value is valid.
  EXPECT_TRUE(is_valid_header_value("tab\tand visible ~ \xC3\xA9"));
  EXPECT_FALSE(is_valid_header_value("line\nfeed"));
  EXPECT_FALSE(is_valid_header_value("del\x7F"));
  EXPECT_TRUE(is_valid_header_value(""));
  // Names must be non-empty and may not contain spaces or colons.
  EXPECT_TRUE(is_valid_header_name("x-norvane-session"));
  EXPECT_FALSE(is_valid_header_name("with space"));
  EXPECT_FALSE(is_valid_header_name("colon:"));
  EXPECT_FALSE(is_valid_header_name(""));
}

}  // namespace
}  // namespace nv
