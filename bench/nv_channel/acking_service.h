// What both channel benchmarks drive: a loopback service that acknowledges every insert at once,
// the data client that speaks to it, and a host callback that ignores completions. Benchmark
// programs only.
#pragma once

#include <memory>

#include "prod/channel/futures_callback.h"
#include "prod/nv_client/nv_data_client.h"
#include "testing/fake_auth_manager.h"
#include "testing/http_test_server.h"
#include "util/config/config.h"
#include "util/runtime/runtime.h"

namespace nv::bench {

// The benchmarks count appended and acknowledged bytes, not the futures of the rows.
class NullCallback final : public FuturesCallback {
 public:
  Result<void> mark_complete(std::span<const std::int64_t>, const Result<void>&) override {
    return {};
  }
  Result<void> invalidate_all_pending_futures(const IngestError&) override { return {}; }
};

// Starts the service that answers every request with a continuation token, and points `config`
// at it.
inline std::unique_ptr<testing::HttpTestServer> start_acking_service(Config& config) {
  auto server = testing::HttpTestServer::start_http();
  testing::ScriptedResponse ok;
  ok.body = R"({"next_continuation_token":"x"})";
  server->set_default(ok);
  config.scheme = "http";
  config.host = "127.0.0.1";
  config.port = server->port();
  return server;
}

// The data client of client "client" on pipe DB.SCH.PIPE, over its own HTTP client on `runtime`.
inline std::shared_ptr<const DataClient> make_data_client(const Runtime& runtime,
                                                          const Config& config) {
  ClientIdentifier id("DB", "SCH", "PIPE", "client");
  auto http = HttpClient::create(runtime.handle()).value();
  return DataClient::create(
      config, id, "127.0.0.1", http, std::make_shared<testing::FakeAuthManager>(),
      ExponentialBackoff::from_settings(config.data_retry()), std::nullopt, system_clock());
}

}  // namespace nv::bench
