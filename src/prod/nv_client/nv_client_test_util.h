// What the service API tests share: a worker runtime, a loopback server that records every
// request, the HTTP client, a fake auth manager, a manual clock and the client error queue.
// Test programs only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "prod/client_identifier.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "prod/nv_client/client_utils/retry_policy.h"
#include "prod/nv_client/nv_mgmt_client.h"
#include "testing/fake_auth_manager.h"
#include "testing/http_test_server.h"
#include "util/config/config.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/runtime.h"
#include "util/time/manual_clock.h"
#include "util/time/since_epoch.h"

namespace nv::testing {

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    runtime = Runtime::create(2).value();
    server = HttpTestServer::start_http();
    http = HttpClient::create(runtime->handle()).value();
    auth = std::make_shared<FakeAuthManager>("test-token", AuthorizationType::OAuth);
    clock = std::make_shared<ManualClock>();
    auto [tx, rx] = bounded_channel<IngestError>(4).value();
    error_tx.emplace(std::move(tx));
    error_rx.emplace(std::move(rx));
    config.scheme = "http";
    config.host = "127.0.0.1";
    config.port = server->port();
    // Whole-second back-off without jitter, so a test can step the manual clock through it.
    for (float* jitter : {&config.mgmt_retry_jitter_ratio, &config.data_retry_jitter_ratio,
                          &config.uncommitted_retry_jitter_ratio}) {
      *jitter = 0;
    }
  }
  ~ServiceTest() override {
    // Client first: its pooled connections close, so the server need not wait them out.
    http.reset();
    runtime.reset();
    server.reset();
  }

  template <typename F>
  auto run(F f) {
    return block_on(runtime->handle(), std::move(f));
  }

  // Steps the manual clock a second at a time while `task` sleeps, until it ends; returns its
  // result. The back-off delays of these tests are whole seconds, so no step overshoots one.
  template <typename T>
  TaskResult<T> step_until_done(TaskHandle<T>& task) {
    while (!task.is_finished()) {
      if (clock->wait_for_sleepers(1, std::chrono::milliseconds(5))) {
        clock->advance(std::chrono::seconds(1));
      }
    }
    return task.join_blocking();
  }

  ExponentialBackoff mgmt_policy() const {
    return ExponentialBackoff::from_settings(config.mgmt_retry());
  }

  // A management client of the test's configuration, auth manager, policy, clock and error
  // queue, for the account host `host` (the loopback server's by default).
  std::shared_ptr<const ManagementClient> management_client(std::string host = "127.0.0.1") {
    return ManagementClient::create(config, id, std::move(host), http, auth, mgmt_policy(),
                                    *error_tx, clock);
  }

  std::uint64_t wall_ms() const { return now_since_epoch_ms(*clock).value(); }

  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<HttpTestServer> server;
  SharedHttpClient http;
  std::shared_ptr<FakeAuthManager> auth;
  std::shared_ptr<ManualClock> clock;
  std::optional<BoundedSender<IngestError>> error_tx;
  std::optional<BoundedReceiver<IngestError>> error_rx;
  Config config;
  ClientIdentifier id{"DB", "SCH", "PIPE", "client", "cid-1"};
};

}  // namespace nv::testing
