#include "prod/security/kavo_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "testing/engine_test.h"
#include "testing/files.h"
#include "testing/test_keys.h"
#include "util/log/log_capture.h"
#include "util/runtime/runtime.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

const ClientIdentifier kId("db", "sc", "pipe", "cl");

class KavoTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
    config_.kavo_token_path = dir_.file("token");
    config_.kavo_service_token_path = dir_.file("kavo_token");
  }
  void TearDown() override {
    shut_down(manager_);
    EngineTest::TearDown();
    for (const auto& line : log_.lines()) EXPECT_THAT(line, Not(HasSubstr("SECRET")));
  }

  Result<std::shared_ptr<KavoTokenManager>> create() {
    EnvGetter env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    auto m = block_on(runtime->handle(),
                      [&]() -> asio::awaitable<Result<std::shared_ptr<KavoTokenManager>>> {
                        co_return KavoTokenManager::create(kId, config_, *error_tx, clock, env);
                      });
    if (m) manager_ = *m;
    return m;
  }
  std::vector<std::string> kavo_header() const {
    HttpHeaders h;
    manager_->add_headers(h);
    std::vector<std::string> out;
    for (auto v : h.get_all(kKavoServiceTokenHeader)) out.emplace_back(v);
    return out;
  }

  LogCapture log_{LogLevel::Trace};
  TempDir dir_;
  std::map<std::string, std::string> env_;
  Config config_;
  std::shared_ptr<KavoTokenManager> manager_;
};

TEST_F(KavoTest, ReadsBothFilesTrimmed) {
  write_file(dir_.file("token"), "  SECRET-workload\n");
  write_file(dir_.file("kavo_token"), "SECRET-service\r\n");
  auto m = create();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->get_token(), "SECRET-workload");
  EXPECT_EQ((*m)->auth_type(), AuthorizationType::KAVO);
  EXPECT_EQ(token_type_name((*m)->auth_type()), "OAUTH");
  EXPECT_EQ(kavo_header(), std::vector<std::string>{"SECRET-service"});
  EXPECT_TRUE(
      log_.contains("Read KAVO workload-identity token (length: 15) for client=db.sc.pipe.cl"));
  EXPECT_TRUE(
      log_.contains("KAVO service identifier token loaded from " + dir_.file("kavo_token")));
  EXPECT_TRUE(
      log_.contains("KavoTokenManager successfully created for client_identifier=db.sc.pipe.cl"));
}

TEST_F(KavoTest, EnvironmentOverridesThePaths) {
  write_file(dir_.file("other"), "SECRET-a");
  write_file(dir_.file("other_svc"), "SECRET-b");
  env_["NORVANE_KAVO_TOKEN_PATH"] = dir_.file("other");
  env_["NORVANE_KAVO_SERVICE_TOKEN_PATH"] = dir_.file("other_svc");
  auto m = create();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->token_path(), dir_.file("other"));
  EXPECT_EQ((*m)->get_token(), "SECRET-a");
  EXPECT_EQ(kavo_header(), std::vector<std::string>{"SECRET-b"});
}

TEST_F(KavoTest, CreationErrors) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> content;
    std::string message;
  };
  const Case kCases[] = {
      // An empty override is used, not the configured path.
      {"", "SECRET-x", "Failed to read KAVO token from : No such file or directory (os error 2)"},
      {std::nullopt, std::nullopt,
       "Failed to read KAVO token from " + dir_.file("token") + ": No such file or directory"},
      {std::nullopt, " \n\t", "KAVO token file at " + dir_.file("token") + " is empty"},
      {std::nullopt, std::string("SECRET\xff"), "stream did not contain valid UTF-8"},
  };
  for (const auto& c : kCases) {
    env_.clear();
    std::filesystem::remove(dir_.file("token"));
    if (c.env) env_["NORVANE_KAVO_TOKEN_PATH"] = *c.env;
    if (c.content) write_file(dir_.file("token"), *c.content);
    auto m = create();
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().error_code(), "AuthTokenError");
    EXPECT_THAT(m.error().message(), HasSubstr(c.message));
  }
}

TEST_F(KavoTest, ServiceTokenAppearsOnReloadAfterAKick) {
  write_file(dir_.file("token"), "SECRET-1");
  auto m = create();
  ASSERT_TRUE(m);
  EXPECT_TRUE(kavo_header().empty());
  EXPECT_TRUE(log_.contains("KAVO service token not available at " + dir_.file("kavo_token") +
                            ": No such file or directory (os error 2). X-Norvane-Kavo-Token will "
                            "not be sent."));
  write_file(dir_.file("kavo_token"), "SECRET-svc\n");
  // The workload file still holds the refused token: the kick re-reads at once, and the caller
  // is released with that same token instead of waiting for a change that never comes.
  auto task = runtime->handle().spawn(
      (*m)->refresh_auth_token(RefreshKick{"api", "401 error with client request", "SECRET-1"}));
  while (!task.is_finished()) {
    if (clock->wait_for_sleepers(2, 20ms)) clock->advance(kRefreshAndWaitPoll);
  }
  EXPECT_EQ(task.join_blocking(), "SECRET-1");
  EXPECT_EQ(kavo_header(), std::vector<std::string>{"SECRET-svc"});
  EXPECT_TRUE(
      log_.contains("KavoTokenManager: tokens re-read for client_identifier=db.sc.pipe.cl"));

  // A new workload token is picked up on the timer: 600 s less the 60 s buffer.
  write_file(dir_.file("token"), "SECRET-2");
  std::filesystem::remove(dir_.file("kavo_token"));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(540s);
  // The refresh has run once the worker sleeps towards the next one.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ((*m)->get_token(), "SECRET-2");
  EXPECT_TRUE(kavo_header().empty());
}

}  // namespace
}  // namespace nv
