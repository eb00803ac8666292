// The HTTP client while a host name lookup hangs. This program's getaddrinfo stands in for the
// C library's (libcurl calls it on its resolver thread): one made-up host name is held until the
// test lets it go, every other name is passed on to the real function.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "prod/nv_client/client_utils/http_client.h"
#include "testing/engine_test.h"
#include "testing/http_test_server.h"
#include "util/sync/mutex.h"

namespace {

constexpr const char* kSlowHost = "slow-lookup.nv-test.invalid";

// The held lookup. The backstop only keeps a broken client from hanging the test program; a
// client that works never lets the hold run that long.
struct SlowLookup {
  nv::Mutex mu;
  std::condition_variable cv;
  int started NV_GUARDED_BY(mu) = 0;
  bool release NV_GUARDED_BY(mu) = false;
  // Whether the last held lookup ended because the test released it (not by the backstop).
  bool released_by_test NV_GUARDED_BY(mu) = false;
  int ended NV_GUARDED_BY(mu) = 0;
};

SlowLookup& slow_lookup() {
  static SlowLookup s;
  return s;
}

using GetaddrinfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  if (node != nullptr && std::strcmp(node, kSlowHost) == 0) {
    SlowLookup& s = slow_lookup();
    nv::UniqueLock lock(s.mu);
    ++s.started;
    s.cv.notify_all();
    s.released_by_test = s.cv.wait_for(lock.native(), std::chrono::seconds(20),
                                       [&]() NV_REQUIRES(s.mu) { return s.release; });
    ++s.ended;
    s.cv.notify_all();
    return EAI_NONAME;
  }
  static const auto real = reinterpret_cast<GetaddrinfoFn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}

namespace nv {
namespace {

using nv::testing::HttpTestServer;
using nv::testing::ScriptedResponse;

class HttpClientResolverTest : public testing::EngineTest {};

// A transfer that ends while its name lookup still runs (by its timeout, or because its task was
// aborted) lets go of the lookup at once: the client's other transfers go on, and the lookup
// finishes on its own later.
TEST_F(HttpClientResolverTest, HangingLookupDoesNotStallOtherTransfers) {
  struct Case {
    const char* name;
    bool abort;  // else the request's own timeout ends it
  };
  const Case cases[] = {{"timeout", false}, {"abort", true}};

  auto server = HttpTestServer::start_http();
  server->set_default(ScriptedResponse{200, "{}"});
  auto client = make_http_client();
  SlowLookup& s = slow_lookup();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MutexLock lock(s.mu);
      s.started = s.ended = 0;
      s.release = false;
    }
    HttpRequest slow;
    slow.url = std::string("http://") + kSlowHost + ":" + std::to_string(server->port()) + "/x";
    // Long enough for the lookup to have started on a loaded machine: a shorter one can end the
    // request before libcurl's resolver thread gets to run.
    if (!c.abort) slow.timeout = std::chrono::seconds(1);
    auto task = runtime->handle().spawn(
        [client, slow = std::move(slow)]() mutable { return client->send(std::move(slow)); });
    {
      UniqueLock lock(s.mu);
      ASSERT_TRUE(s.cv.wait_for(lock.native(), std::chrono::seconds(20),
                                [&]() NV_REQUIRES(s.mu) { return s.started == 1; }));
    }

    if (c.abort) task.abort();
    auto first = task.join_blocking();
    if (c.abort) {
      EXPECT_FALSE(first.has_value());
    } else {
      ASSERT_TRUE(first.has_value()) << first.error().message();
      ASSERT_FALSE(first->has_value());
      EXPECT_EQ(first->error()->kind(), HttpErrorKind::Timeout) << first->error()->message();
    }

    HttpRequest fast;
    fast.url = server->url("/fast");
    auto second = block_on(runtime->handle(), [client, fast = std::move(fast)]() mutable {
      return client->send(std::move(fast));
    });

    UniqueLock lock(s.mu);
    // The lookup was still held while both requests ended.
    EXPECT_EQ(s.ended, 0);
    s.release = true;
    s.cv.notify_all();
    ASSERT_TRUE(s.cv.wait_for(lock.native(), std::chrono::seconds(20),
                              [&]() NV_REQUIRES(s.mu) { return s.ended == 1; }));
    EXPECT_TRUE(s.released_by_test);
    lock.unlock();

    ASSERT_TRUE(second.has_value()) << second.error().message();
    ASSERT_TRUE(second->has_value()) << second->error()->message();
    EXPECT_EQ((*second)->status, 200);
  }
  EXPECT_EQ(server->request_count(), 2u);
}

}  // namespace
}  // namespace nv
