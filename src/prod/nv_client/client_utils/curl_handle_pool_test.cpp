// The easy handles an engine keeps for its next transfers, and their release once a burst is
// over.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "prod/nv_client/client_utils/detail/curl_handle_pool.h"
#include "prod/nv_client/client_utils/tls_config.h"

namespace nv {
namespace {

// Every transfer of a burst is given a handle of its own; the pool keeps at most 16 of them
// once they are given back, and releasing keeps only as many as asked, which the next
// transfers take again.
TEST(CurlHandlePoolTest, KeepsHandlesOfABurstUntilReleased) {
  ensure_curl_global_init();
  auto tls = build_tls_config();
  ASSERT_TRUE(tls.has_value()) << tls.error().message();
  CurlHandlePool pool(HttpClientOptions{}, *tls, ProxyEnv{}, CurlSocketHooks{});
  ASSERT_TRUE(pool.init());
  const auto burst = [&](int n) {
    std::vector<std::unique_ptr<CurlTransfer>> transfers;
    for (int i = 0; i < n; ++i) {
      auto t = std::make_unique<CurlTransfer>();
      t->request.url = "https://127.0.0.1:1/x";
      ASSERT_EQ(pool.configure(*t), nullptr);
      transfers.push_back(std::move(t));
    }
    for (auto& t : transfers) pool.give_back(*t);
  };
  burst(24);
  EXPECT_EQ(pool.kept_handles(), 16u);
  pool.release_kept_handles(2);
  EXPECT_EQ(pool.kept_handles(), 2u);
  pool.release_kept_handles(2);
  EXPECT_EQ(pool.kept_handles(), 2u);
  burst(3);
  EXPECT_EQ(pool.kept_handles(), 3u);
  pool.release_kept_handles(0);
  EXPECT_EQ(pool.kept_handles(), 0u);
}

}  // namespace
}  // namespace nv
