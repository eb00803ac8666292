// The one fixture of the engine's tests: a worker runtime, a manual clock, the client error queue,
// a loopback HTTP server that records every request with an HTTP client on the runtime and a
// configuration pointing at it, a fake auth manager; on demand HTTPS servers and clients that
// trust the program's test certification authority. Test programs only; a test's body and the
// fixture run on the test thread, the clients and tasks on the runtime. The destructor closes
// the clients, then the runtime, then the servers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "prod/client_identifier.h"
#include "prod/ingest_error.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "prod/nv_client/client_utils/retry_policy.h"
#include "testing/fake_auth_manager.h"
#include "testing/http_test_server.h"
#include "testing/poll.h"
#include "testing/runtime_idle.h"
#include "testing/test_pki.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/runtime.h"
#include "util/config/config.h"
#include "util/time/manual_clock.h"
#include "util/time/since_epoch.h"

namespace nv {
class ManagementClient;
}

namespace nv::testing {

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    runtime = Runtime::create(2).value();
    auto [tx, rx] = bounded_channel<IngestError>(4).value();
    error_tx.emplace(std::move(tx));
    error_rx.emplace(std::move(rx));
    server = HttpTestServer::start_http();
    http = make_http_client();
    config.scheme = "http";
    config.host = "127.0.0.1";
    config.port = server->port();
    // Whole-second back-off without jitter, so a test can step the manual clock through it.
    for (float* jitter : {&config.mgmt_retry_jitter_ratio, &config.data_retry_jitter_ratio,
                          &config.uncommitted_retry_jitter_ratio}) {
      *jitter = 0;
    }
  }
  ~EngineTest() override {
    // Clients first: their timers live on the runtime and their pooled connections close, so
    // the servers need not wait them out.
    http.reset();
    runtime.reset();
    server.reset();
  }

  // Fixtures that override these call the fixture's own.
  void SetUp() override {}
  void TearDown() override {}

  // Replaces the runtime (and the HTTP client on it) with one of `threads` workers; for a
  // fixture's constructor.
  void use_runtime_threads(unsigned threads) {
    http.reset();
    runtime = Runtime::create(threads).value();
    http = make_http_client();
  }

  // Runs `f` (an awaitable, or a callable giving one) on the runtime; returns its result.
  template <typename F>
  auto run(F f) {
    return block_on(runtime->handle(), std::move(f));
  }

  // Steps the manual clock `step` at a time while `task` sleeps, until it ends; returns its
  // result. Steps must not overshoot the schedule the test checks.
  template <typename T>
  TaskResult<T> step_until_done(TaskHandle<T>& task,
                                std::chrono::nanoseconds step = std::chrono::seconds(1)) {
    while (!task.is_finished()) {
      if (clock->wait_for_sleepers(1, std::chrono::milliseconds(5))) clock->advance(step);
    }
    return task.join_blocking();
  }

  // Moves the manual clock on 250 ms at a time, each time once `sleepers()` tasks sleep on it
  // (never while a connect or an answer is awaited), the runtime taking up each step before the
  // next, until `done()`. False when a hung test's net of 30 s of real time ran out first, or
  // the runtime did not settle after a step.
  bool step_while_sleeping(const std::function<bool()>& done,
                           const std::function<std::size_t()>& sleepers = [] {
                             return std::size_t{1};
                           }) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      if (clock->wait_for_sleepers(sleepers(), std::chrono::milliseconds(5))) {
        clock->advance(std::chrono::milliseconds(250));
        if (!wait_runtime_idle(runtime->handle())) return false;
      }
    }
    return true;
  }

  // Steps the manual clock `step` at a time while a task sleeps, until `total` has passed.
  void step_for(std::chrono::nanoseconds total, std::chrono::nanoseconds step) {
    const auto began = clock->now();
    while (clock->now() - began < total) {
      if (clock->wait_for_sleepers(1, std::chrono::milliseconds(5))) clock->advance(step);
    }
  }

  // The next error on the client error queue (waits for it).
  IngestError next_error() {
    auto e = run([this]() -> asio::awaitable<std::optional<IngestError>> {
      co_return co_await error_rx->recv();
    });
    return std::move(e.value()).value();
  }

  // Shuts a token manager down and lets its refresh task unwind before the runtime goes.
  template <typename Manager>
  static void shut_down(std::shared_ptr<Manager>& manager) {
    if (!manager) return;
    (void)manager->shutdown();
    (void)eventually([&] { return manager->refresh_task_finished(); });
    manager.reset();
  }

  ExponentialBackoff mgmt_policy() const {
    return ExponentialBackoff::from_settings(config.mgmt_retry());
  }

  // A management client of the fixture's configuration, auth manager, policy, clock and error
  // queue, for the account host `host` (the loopback server's by default). The test includes
  // prod/nv_client/nv_mgmt_client.h.
  template <typename Client = ManagementClient>
  std::shared_ptr<const Client> management_client(std::string host = "127.0.0.1") {
    return Client::create(config, id, std::move(host), http, auth, mgmt_policy(), *error_tx,
                          clock);
  }

  // Wall time of the manual clock in milliseconds since the epoch.
  std::uint64_t wall_ms() const { return now_since_epoch_ms(*clock).value(); }

  // The program's test certification authority, made once (its keys are slow to make).
  static const TestCa& ca() {
    static const TestCa* ca = new TestCa();
    return *ca;
  }

  // An HTTP client on the runtime that trusts `extra_anchors` (the test CA when none) besides
  // the built-in roots.
  SharedHttpClient make_http_client(std::optional<std::string> extra_anchors = std::nullopt) {
    HttpClientOptions options;
    options.extra_trust_anchors_pem = extra_anchors ? *std::move(extra_anchors)
                                                    : ca().certificate_pem();
    return HttpClient::create(runtime->handle(), options).value();
  }
  // Sets `http` to a fresh client that trusts the test CA.
  void start_http_client() { http = make_http_client(); }
  // An HTTPS loopback server with a certificate from `issuer` (the test CA when null), its TLS
  // context further set up by `configure`.
  static std::unique_ptr<HttpTestServer> https_server(std::function<void(SSL_CTX*)> configure = {},
                                                      const TestCa* issuer = nullptr,
                                                      ServerCertOptions cert = {}) {
    auto pair = (issuer ? *issuer : ca()).issue_server(cert);
    return HttpTestServer::start_https(
        TlsServerOptions{pair.certificate_pem, pair.private_key_pem, std::move(configure)});
  }

  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::optional<BoundedSender<IngestError>> error_tx;
  std::optional<BoundedReceiver<IngestError>> error_rx;
  std::unique_ptr<HttpTestServer> server;
  SharedHttpClient http;
  std::shared_ptr<FakeAuthManager> auth =
      std::make_shared<FakeAuthManager>("test-token", AuthorizationType::OAuth);
  Config config;
  ClientIdentifier id{"DB", "SCH", "PIPE", "client", "cid-1"};
};

}  // namespace nv::testing
