// A stage upload refused for its credentials, or sent to a stage address that is gone, recovers
// end to end: the client's real pipe information manager against a loopback service, the real
// uploader, watcher and Azure client against a scripted stage that accepts only what the service
// hands out after the failure. This program's getaddrinfo stands in for the C library's (libcurl
// calls it on its resolver thread): one made-up stage host does not resolve, every other name
// is passed on to the real function.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <fmt/core.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "prod/nv_client/nv_mgmt_client.h"
#include "prod/nv_client/pipe_info_manager.h"
#include "prod/storage/file_uploader.h"
#include "prod/storage/storage_test_util.h"
#include "testing/engine_test.h"
#include "util/log/log_capture.h"

namespace {

// The stage host of the storage endpoint "gone.nv-test.invalid:443" (account "acct").
constexpr const char* kGoneStageHost = "acct.gone.nv-test.invalid";

using GetaddrinfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  if (node != nullptr && std::strcmp(node, kGoneStageHost) == 0) return EAI_NONAME;
  static const auto real = reinterpret_cast<GetaddrinfoFn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}

namespace nv {
namespace {

using namespace std::chrono_literals;
using storage_testing::stream_of;

class StageRefresh : public testing::EngineTest {
 protected:
  StageRefresh() {
    stage = https_server({}, nullptr,
                         testing::ServerCertOptions{.common_name = "acct.blob.localhost",
                                                    .dns_names = {"acct.blob.localhost"}});
    // The service hands out a new signature with every pipe information: SIG1 at creation. The
    // first pipe information names `first_endpoint` when a test sets it.
    server->set_handler([this](const testing::RecordedRequest&) {
      const int n = ++pipe_infos;
      const std::string endpoint = n == 1 && !first_endpoint.empty()
                                       ? first_endpoint
                                       : fmt::format("blob.localhost:{}", stage->port());
      return testing::ScriptedResponse{
          200,
          fmt::format(R"({{"stage_location":{{"expiry_time_ms":{},"location_type":"AZURE",)"
                      R"("use_s3_regional_url":false,"location":"cont/dir/","region":"r",)"
                      R"("storage_account":"acct","storage_endpoint":"{}",)"
                      R"("creds":{{"AZURE_SAS_TOKEN":"sv=2020-08-04&sig=SIG{}"}}}},)"
                      R"("encryption_info":{{"pipe_key":"a2V5","pipe_key_id":"7",)"
                      R"("diversifier":"d"}}}})",
                      wall_ms() + 2 * 3600 * 1000, endpoint, n)};
    });
    // The first signature was revoked: the stage refuses it.
    stage->set_handler([](const testing::RecordedRequest& req) {
      if (req.query_param("sig") == "SIG1") return testing::ScriptedResponse{.status = 403};
      return testing::ScriptedResponse{.status = 201, .headers = {{"ETag", "\"e\""}}};
    });
  }

  // The uploader over `manager`'s pipe information, on the manual clock. Its uploads have no time
  // limit of their own, so a retry's request is not raced by the manual clock that drives the
  // polls.
  Result<std::shared_ptr<FileUploader>> start_uploader(const PipeInfoManager& manager) {
    FileUploaderOptions options;
    options.transport = StorageTransport{http, clock};
    options.clock = clock;
    config.file_upload_timeout_seconds = std::chrono::hours(24 * 365);
    return run(FileUploader::create(id, config, manager.pipe_info_receiver(),
                                    manager.pipe_refresh_kicker(), options));
  }

  // Whether the watcher installs a stage client for the refreshed pipe information within ten
  // seconds (real work, no clock).
  static ::testing::AssertionResult refreshed_client_installed(const FileUploader& uploader) {
    const auto& slot = uploader.storage_client();
    for (auto end = std::chrono::steady_clock::now() + 10s;;) {
      if (auto current = slot->try_current(); current && current->generation == 1) {
        return ::testing::AssertionSuccess();
      }
      if (std::chrono::steady_clock::now() >= end) {
        return ::testing::AssertionFailure() << "no new stage client installed";
      }
      std::this_thread::yield();
    }
  }

  // Steps the clock a poll interval at a time until the waiting upload's next attempt reaches
  // the stage (`puts` requests in all) or the upload ends, each step taken once the upload sleeps
  // in its poll beside the refresh task and the watcher: it goes at its next poll, not later.
  void poll_until_put(const TaskHandle<Result<UploadedFile>>& task, std::size_t puts) {
    for (int polls = 0; stage->request_count() < puts && !task.is_finished(); ++polls) {
      ASSERT_LT(polls, 3);
      ASSERT_TRUE(clock->wait_for_sleepers(3));
      clock->advance(FileUploader::kPollInterval);
      stage->wait_for_requests(puts, 5s);
    }
  }

  std::unique_ptr<testing::HttpTestServer> stage;
  std::atomic<int> pipe_infos{0};
  std::string first_endpoint;  // set before the manager is created
};

// An upload refused right after the client fetched its pipe information (as a revocation soon
// after start-up does) is retried with the credentials of the refresh its refusal asks for,
// no more than the minimum refresh interval later, and not when the credentials near expiry.
TEST_F(StageRefresh, UploadRefusedJustAfterAFetchSucceedsWithTheRefreshedCredentials) {
  LogCapture logs(LogLevel::Info);
  auto manager = run(PipeInfoManager::create(id, management_client(), *error_tx, 60s));
  ASSERT_TRUE(manager) << manager.error().message();
  auto published = manager->pipe_info_receiver();
  auto uploader = start_uploader(*manager);
  ASSERT_TRUE(uploader) << uploader.error().message();
  // The refusal comes a second after the creation fetch began, not at the same instant: a kick
  // made when that fetch began is answered by it, and the upload would rightly go again with
  // the credentials it has. The refresh task and the watcher wait from the start.
  constexpr auto kRefusedAfter = 1s;
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  clock->advance(kRefusedAfter);

  auto task = runtime->handle().spawn(
      [up = *uploader]() { return up->upload(up->next_file_name(), stream_of("rows")); });
  ASSERT_TRUE(stage->wait_for_requests(1));
  // The refused upload waits for a new client; the refresh it asked for waits out the rest of
  // the minimum interval since the creation fetch, whether the clock reaches its end before or
  // after the refusal is taken.
  clock->advance(PipeInfoManager::kMinPipeInfoRefreshInterval - kRefusedAfter);
  ASSERT_TRUE(server->wait_for_requests(2)) << "the refresh kick was dropped";
  ASSERT_TRUE(run([&published]() -> asio::awaitable<bool> {
    co_return co_await published.changed();
  }));
  ASSERT_TRUE(refreshed_client_installed(**uploader));
  // The waiting upload sees it at its next poll, at most one poll interval on.
  poll_until_put(task, 2);
  auto uploaded = task.join_blocking();
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  EXPECT_EQ(uploaded->file_path, "cont/dir/0.ndjson");

  const auto puts = stage->requests();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].query_param("sig"), "SIG1");
  EXPECT_EQ(puts[1].query_param("sig"), "SIG2");
  EXPECT_EQ(puts[1].body, "rows");
  EXPECT_EQ(server->request_count(), 2u);
  EXPECT_TRUE(logs.contains("PipeInfoManager: received a kick to refresh pipe info for "
                            "DB.SCH.PIPE.client from DB.SCH.PIPE.client with reason File upload "
                            "failed with auth error"));
  (*uploader)->shutdown();
  EXPECT_FALSE(manager->shutdown());
}

// A stage address that refuses the connection, or a stage name that no longer resolves, is given
// up after its second attempt with the default settings (one back-off of a second), not after
// the blob service's minute of resends: the upload asks for fresh pipe information at once and
// goes on with the stage it names.
TEST_F(StageRefresh, AStageThatCannotBeConnectedToIsLeftForTheOneFreshPipeInformationNames) {
  struct Case {
    std::string name;
    std::string endpoint;
  };
  const Case cases[] = {
      {"refused", fmt::format("blob.localhost:{}", testing::closed_loopback_port())},
      {"not resolved", "gone.nv-test.invalid:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tasks of the case before leave the clock when their aborts have run on a worker.
    ASSERT_TRUE(testing::eventually([this] { return clock->pending_sleepers() == 0; }));
    pipe_infos = 0;
    first_endpoint = c.endpoint;
    const std::size_t puts_before = stage->request_count();
    const std::size_t fetches_before = server->request_count();
    auto manager = run(PipeInfoManager::create(id, management_client(), *error_tx, 60s));
    ASSERT_TRUE(manager) << manager.error().message();
    auto uploader = start_uploader(*manager);
    ASSERT_TRUE(uploader) << uploader.error().message();
    // Well past the minimum refresh interval since the refresh task began to wait (and the
    // watcher too): a kick is served at once.
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    const std::size_t sleepers = clock->pending_sleepers();
    clock->advance(PipeInfoManager::kMinPipeInfoRefreshInterval * 2);

    auto task = runtime->handle().spawn(
        [up = *uploader]() { return up->upload(up->next_file_name(), stream_of("rows")); });
    // The first attempt fails at once and backs off for a second; the second one asks for
    // fresh pipe information, which a third attempt two seconds later would be too late for.
    ASSERT_TRUE(clock->wait_for_sleepers(sleepers + 2));  // the upload's time limit and back-off
    clock->advance(1s);
    ASSERT_TRUE(server->wait_for_requests(fetches_before + 2))
        << "no pipe information asked for after two attempts";
    ASSERT_TRUE(refreshed_client_installed(**uploader));
    poll_until_put(task, puts_before + 1);
    auto uploaded = task.join_blocking();
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    EXPECT_EQ(uploaded->file_path, "cont/dir/0.ndjson");
    EXPECT_EQ(stage->request_count(), puts_before + 1);
    EXPECT_EQ(server->request_count(), fetches_before + 2);
    (*uploader)->shutdown();
    EXPECT_FALSE(manager->shutdown());
  }
}

}  // namespace
}  // namespace nv
