// What the request-engine tests share: a worker runtime and a test certification authority made
// once per test suite (the CA's keys are slow to make), HTTP clients on that runtime that trust
// the CA, and loopback HTTPS servers with certificates it issues. Test programs only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "prod/nv_client/client_utils/http_client.h"
#include "testing/http_test_server.h"
#include "testing/test_pki.h"
#include "util/runtime/runtime.h"

namespace nv::testing {

class HttpClientSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = Runtime::create(2).value().release();
    ca_ = new TestCa();
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
    delete runtime_;
    runtime_ = nullptr;
  }

  // A client that trusts `extra_anchors` (the suite's CA by default) besides the built-in roots.
  static SharedHttpClient make_client(std::string extra_anchors = ca_->certificate_pem()) {
    HttpClientOptions options;
    options.extra_trust_anchors_pem = std::move(extra_anchors);
    return HttpClient::create(runtime_->handle(), options).value();
  }

  // An HTTPS server with a certificate from `ca` (the suite's CA when null), its TLS context
  // further set up by `configure`.
  static std::unique_ptr<HttpTestServer> https_server(std::function<void(SSL_CTX*)> configure = {},
                                                      const TestCa* ca = nullptr,
                                                      ServerCertOptions cert = {}) {
    auto pair = (ca ? ca : ca_)->issue_server(cert);
    return HttpTestServer::start_https(
        TlsServerOptions{pair.certificate_pem, pair.private_key_pem, std::move(configure)});
  }

  static inline Runtime* runtime_ = nullptr;
  static inline TestCa* ca_ = nullptr;
};

}  // namespace nv::testing
