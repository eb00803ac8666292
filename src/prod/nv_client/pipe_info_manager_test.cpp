/*
 * Tests the pipe-information refresh: first the pure parts, the stage-location check and the
 * refresh schedule, then a PipeInfoManager run against a loopback service whose answers each test
 * scripts through PipeInfoScript. The fixture's handler builds every answer from the script under
 * mu and numbers its location by the count of answers, so 'bucket/path-N' tells which fetch a
 * published record came from. Tests move the manual clock, then wait for the refresh task to be
 * asleep again or for the server to see a request, so each step of the task is observed in a fixed
 * order.
 */
#include "prod/nv_client/pipe_info_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "testing/engine_test.h"
#include "prod/nv_client/nv_mgmt_client.h"
#include "util/log/log_capture.h"
#include "util/sync/mutex.h"

namespace nv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// ---- Pure parts ---------------------------------------------------------------------------

NvStageLocationInfo stage(std::string type) {
  // Every stage gets the same location, so each expected message below can end with 'Location:
  // bucket/prefix'.
  NvStageLocationInfo s;
  s.location_type = std::move(type);
  s.location = "bucket/prefix";
  return s;
}

// The cases also fix the order of the checks: for AZURE the SAS token is asked for before the
// account, and the account before the endpoint, so a stage missing several items is refused with
// the first of them.
TEST(ValidateStageLocationTest, FirstMissingItemIsNamed) {
  const std::string aws =
      "Server provided AWS stage location but missing required AWS credentials (AWS_KEY_ID, "
      "AWS_SECRET_KEY, AWS_TOKEN). This indicates a server-side configuration issue. Location "
      "type: S3, Location: bucket/prefix";
  const std::string gcs =
      "Server provided GCS stage location but missing required GCS credentials "
      "(GCS_SERVICE_ACCOUNT_KEY_BASE64 or GCS_ACCESS_TOKEN). This indicates a server-side "
      "configuration issue. Location type: GCS, Location: bucket/prefix";
  const std::string sas =
      "Server provided Azure stage location but missing AZURE_SAS_TOKEN in credentials. This "
      "indicates a server-side configuration issue. Location type: AZURE, Location: bucket/prefix";
  const std::string account =
      "Server provided Azure stage location but missing storage_account field. This indicates a "
      "server-side configuration issue. Location type: AZURE, Location: bucket/prefix";
  const std::string endpoint =
      "Server provided Azure stage location but missing endPoint field. This indicates a "
      "server-side configuration issue. Location type: AZURE, Location: bucket/prefix";
  auto unsupported = [](std::string_view t) {
    return fmt::format(
        "Server provided unsupported location_type: '{}'. Supported types are 'S3', 'AZURE', "
        "and 'GCS'. Location: bucket/prefix",
        t);
  };

  struct Case {
    std::string name;
    NvStageLocationInfo stage;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases;
  auto s3 = stage("S3");
  s3.creds.AWS_KEY_ID = "k";
  s3.creds.AWS_SECRET_KEY = "s";
  // Only the key id and secret are set, so the missing AWS_TOKEN alone makes the refusal.
  cases.push_back({"S3 without token", s3, aws});
  // An empty token is accepted: the check asks that the token be present, not that it hold text.
  s3.creds.AWS_TOKEN = "";
  cases.push_back({"S3 with empty token", s3, ""});
  // Types are matched with case: 's3' is refused as unsupported although 'S3' passes.
  cases.push_back({"lower-case s3",
                   [&] {
                     auto l = s3;
                     l.location_type = "s3";
                     return l;
                   }(),
                   unsupported("s3")});
  // GCS needs either credential: with neither it fails, and each alone passes in the next two
  // cases.
  cases.push_back({"GCS without creds", stage("GCS"), gcs});
  auto gcs_token = stage("GCS");
  gcs_token.creds.GCS_ACCESS_TOKEN = "t";
  cases.push_back({"GCS with access token", gcs_token, ""});
  auto gcs_key = stage("GCS");
  gcs_key.creds.GCS_SERVICE_ACCOUNT_KEY_BASE64 = "a2V5";
  cases.push_back({"GCS with key", gcs_key, ""});
  cases.push_back({"AZURE with nothing", stage("AZURE"), sas});
  auto az = stage("AZURE");
  az.storage_account = "acct";
  // With the account set but no SAS token the SAS message still comes out, since the token is
  // checked first.
  cases.push_back({"AZURE without SAS", az, sas});
  az.creds.AZURE_SAS_TOKEN = "sas";
  az.storage_account.reset();
  cases.push_back({"AZURE without account", az, account});
  az.storage_account = "acct";
  cases.push_back({"AZURE without endpoint", az, endpoint});
  // An empty endpoint string counts as present, like the empty AWS token.
  az.storage_endpoint = "";
  cases.push_back({"AZURE complete", az, ""});
  // An empty type is unsupported too, and is quoted as '' in the message.
  cases.push_back({"empty type", stage(""), unsupported("")});

  for (const auto& c : cases) {
    auto r = validate_stage_location(c.stage);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    // Each refusal must be a Fatal error with no source attached, and its message is compared
    // whole.
    ASSERT_FALSE(r) << c.name;
    const auto* f = r.error().get_if<errors::Fatal>();
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->message, c.error) << c.name;
    EXPECT_EQ(f->source, nullptr) << c.name;
  }
}

TEST(NextRefreshDurationTest, Schedule) {
  ManualClock clock;
  // now is read from the same manual clock the schedule reads, so each expiry below is an exact
  // offset from it.
  const std::uint64_t now = now_since_epoch_ms(clock).value();
  struct Case {
    std::uint64_t expiry;
    std::chrono::nanoseconds buffer;
    std::chrono::nanoseconds want;
  };
  // Worked cases: 2 h left is capped at 3600 s, less the 60 s buffer gives 3540 s; 30 s or 0 s
  // left, less 60 s, falls below the floor and gives 5 s; 7 days and UINT64_MAX hit the same cap
  // without overflow; 3600.5 s with no buffer caps at 3600 s; 100.001 s less 90 s keeps its
  // milliseconds, 10001 ms; 65 s less 60 s is exactly 5 s.
  const Case cases[] = {
      {now + 2 * 3600 * 1000, 60s, 3540s},
      {now + 30 * 1000, 60s, 5s},
      {now, 60s, 5s},
      {now + 7 * 24 * 3600 * 1000ull, 60s, 3540s},
      {UINT64_MAX, 60s, 3540s},
      {now + 3600 * 1000 + 500, 0s, 3600s},
      {now + 100 * 1000 + 1, 90s, 10001ms},
      {now + 65 * 1000, 60s, 5s},
  };
  for (const auto& c : cases) {
    auto next = PipeInfoManager::next_refresh_duration(
        NvPipeInfoResult{NvStageLocationInfo{.expiry_time_ms = c.expiry}, {}, {}}, c.buffer, clock);
    ASSERT_TRUE(next) << c.expiry;
    EXPECT_EQ(*next, c.want) << c.expiry;
  }

  // An expiry already past is not raised to the 5 s floor but refused, with both times in the
  // message.
  auto expired = PipeInfoManager::next_refresh_duration(
      NvPipeInfoResult{NvStageLocationInfo{.expiry_time_ms = now - 1}, {}, {}}, 60s, clock);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().get_if<errors::Fatal>()->message,
            fmt::format("Invalid expiration time from server side: {} - {} < 0", now - 1, now));

  // A clock before 1970 gives no milliseconds since the epoch, so the schedule fails before it
  // looks at the record.
  ManualClock before_1970(std::chrono::system_clock::time_point(-1s));
  auto unreadable = PipeInfoManager::next_refresh_duration(NvPipeInfoResult{}, 60s, before_1970);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(), HasSubstr("Failed to get current time"));
}

// ---- The manager against a loopback service ------------------------------------------------

// What the loopback service answers to get_pipe_info; changed by the test between refreshes.
struct PipeInfoScript {
  // Measured from the wall clock at answer time; with the fixture's 60 s buffer the default
  // schedule waits 3540 s.
  std::int64_t expiry_ahead_ms = 2 * 3600 * 1000;
  std::string location_type = "S3";
  // Raw JSON spliced into the answer as the creds object.
  std::string creds = R"({"AWS_KEY_ID":"k","AWS_SECRET_KEY":"s","AWS_TOKEN":"t"})";
  // When empty, parameter_overrides is left out of the answer.
  std::optional<std::string> binary_format = "HEX";
  // HTTP status of the answer; the tests expect 400 and 404 to surface as 'HTTP 400' and 'HTTP
  // 404' errors.
  int status = 200;
  // When true the server keeps the answer until release_held, so the fetch stays under way.
  bool hold = false;
};

class PipeInfoManagerTest : public testing::EngineTest {
 protected:
  PipeInfoManagerTest() {
    // The handler runs on the server's side while tests change script on their own thread, so both
    // go through mu.
    server->set_handler([this](const RecordedRequest&) {
      MutexLock lock(mu);
      ++answers;
      asked_at.push_back(clock->now());
      // The expiry is fixed at answer time, so expiry_ahead_ms = -1 yields a record that expired
      // one millisecond before it was sent.
      const auto expiry = static_cast<std::int64_t>(wall_ms()) + script.expiry_ahead_ms;
      std::string body = fmt::format(
          R"({{"stage_location":{{"expiry_time_ms":{},"location_type":"{}",)"
          R"("use_s3_regional_url":false,"location":"bucket/path-{}","region":"r","creds":{}}},)"
          R"("encryption_info":{{"pipe_key":"a2V5","pipe_key_id":"7","diversifier":"d"}})",
          expiry, script.location_type, answers, script.creds);
      if (script.binary_format) {
        body += fmt::format(R"(,"parameter_overrides":{{"binary_input_format":"{}"}})",
                            *script.binary_format);
      }
      body += "}";
      ScriptedResponse r{script.status, std::move(body)};
      r.hold = script.hold;
      return r;
    });
    management = management_client();
  }

  Result<PipeInfoManager> create() {
    // 60 s is the buffer taken off before each expiry; with the default script it yields the 3540
    // s schedule the logs show.
    return run(PipeInfoManager::create(id, management, *error_tx, 60s));
  }

  PipeRefreshKick kick(std::string reason) {
    // The kick is stamped with the manual clock's now, the time the manager weighs against each
    // record's kicks_answered_until.
    return PipeRefreshKick{"uploader", std::move(reason), clock->now()};
  }

  // Waits until the refresh task has published a new record and gone back to waiting.
  NvPipeInfoResult await_publish(WatchReceiver<NvPipeInfoResult>& rx) {
    // Waiting for one sleeper after the change makes sure the task has finished its step and waits
    // again before the test moves the clock.
    EXPECT_TRUE(run([&rx]() -> asio::awaitable<bool> { co_return co_await rx.changed(); }).value());
    EXPECT_TRUE(clock->wait_for_sleepers(1));
    return rx.get_and_mark_seen();
  }
  // Waits until the refresh task has ended: its sending end of the pipe information is gone,
  // then its handle reports the end (a moment later, once its frame is released).
  void await_task_end(const PipeInfoManager& manager) {
    auto rx = manager.pipe_info_receiver();
    // Records published before are skipped; changed() says false once the writer is gone.
    ASSERT_TRUE(run([&rx]() -> asio::awaitable<bool> {
      while (co_await rx.changed()) {
      }
      co_return true;
    }));
    while (!manager.refresh_task_finished()) std::this_thread::yield();
  }
  IngestError next_client_error() {
    auto e = run([this]() -> asio::awaitable<std::optional<IngestError>> {
      co_return co_await error_rx->recv();
    });
    // The outer value() fails if run failed, the inner one if the channel closed with nothing in
    // it.
    return std::move(e.value()).value();
  }

  // Guards everything the server handler and the test thread both touch.
  Mutex mu;
  PipeInfoScript script NV_GUARDED_BY(mu);
  int answers NV_GUARDED_BY(mu) = 0;
  std::vector<std::chrono::steady_clock::time_point> asked_at NV_GUARDED_BY(mu);  // fetch times
  std::shared_ptr<const ManagementClient> management;
};

TEST_F(PipeInfoManagerTest, RefreshesABufferBeforeExpiryInBoundedWaits) {
  LogCapture logs(LogLevel::Info);
  auto manager = create();
  ASSERT_TRUE(manager) << manager.error().message();
  auto rx = manager->pipe_info_receiver();
  // The creation record counts as seen, so a reader made now finds nothing new.
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.get().stage_location.location, "bucket/path-1");
  // HEX is the format every later refresh is compared with.
  EXPECT_EQ(rx.get().parameter_overrides.binary_input_format, BinaryInputFormat::HEX);
  EXPECT_TRUE(logs.contains(
      fmt::format("PipeInfoManager: pipe info expires at {}, required refresh duration=3600s, "
                  "next refresh_duration=3540s",
                  wall_ms() + 2 * 3600 * 1000)));
  EXPECT_TRUE(logs.contains("Fetch pipe info for DB.SCH.PIPE.client"));

  // 3540 s: eleven waits of 300 s, then one of 240 s, then the refresh.
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(300s);
  }
  // At 3300 s, and again at 3539 s, only the creation fetch has been made; the second fetch comes
  // at exactly 3540 s.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(server->request_count(), 1u);
  clock->advance(239s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(server->request_count(), 1u);
  clock->advance(1s);
  auto refreshed = await_publish(rx);
  EXPECT_EQ(refreshed.stage_location.location, "bucket/path-2");
  EXPECT_EQ(server->request_count(), 2u);
  // A reader made after the refresh starts from the creation record: the refresh is news to it.
  auto late = manager->pipe_info_receiver();
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.get_and_mark_seen().stage_location.location, "bucket/path-2");
  EXPECT_FALSE(late.has_changed());

  // Twelve slices are logged, the first and last with their own length and the whole interval.
  auto waits = logs.matching("PipeInfoManager: current waited_duration=");
  ASSERT_THAT(waits, SizeIs(12));
  EXPECT_THAT(waits[0], HasSubstr("current waited_duration=300s, next_refresh_interval=3540s for "
                                  "DB.SCH.PIPE.client"));
  EXPECT_THAT(waits[11], HasSubstr("current waited_duration=240s, next_refresh_interval=3540s"));
  auto reqs = server->requests();
  EXPECT_EQ(reqs[1].path, "/v2/streaming/databases/DB/schemas/SCH/pipes/PIPE:pipe-info");
  // Each refresh asks the service for a new token.
  EXPECT_EQ(reqs[1].body, R"({"generate_new_token":true,"encryption_version":"AES-CTR-128.1"})");
  // false: the task was still running and is aborted; a task that had already ended would give
  // true.
  EXPECT_TRUE(manager->shutdown() == false);
}

TEST_F(PipeInfoManagerTest, EarlyKicksWaitOutFiveSecondsOfTheCycleAndAreNeverDropped) {
  LogCapture logs(LogLevel::Info);
  const auto created = clock->now();
  auto manager = create();
  ASSERT_TRUE(manager) << manager.error().message();
  auto rx = manager->pipe_info_receiver();
  auto kicker = manager->pipe_refresh_kicker();
  // The task is now in its first wait.
  ASSERT_TRUE(clock->wait_for_sleepers(1));

  // An upload refused 3 s after the first fetch: refreshed 5 s into the cycle, not an hour
  // later when the credentials near their end. The kick made at creation asks for nothing.
  clock->advance(3s);
  ASSERT_TRUE(kicker.send(kick("at 3s")));
  // At 4 s the task still waits; the one-second steps show the fetch is held back to the 5 s mark
  // rather than made at once.
  clock->advance(1s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(1s);
  ASSERT_TRUE(server->wait_for_requests(2)) << "the early kick was dropped";
  EXPECT_EQ(await_publish(rx).stage_location.location, "bucket/path-2");
  EXPECT_THAT(logs.matching("received a kick"),
              ElementsAre(HasSubstr("PipeInfoManager: received a kick to refresh pipe info for "
                                    "DB.SCH.PIPE.client from uploader with reason at 3s")));

  // Two kicks more than 5 s into the next cycle: one refresh, at once.
  clock->advance(6s);
  ASSERT_TRUE(kicker.send(kick("first")));
  ASSERT_TRUE(kicker.send(kick("second")));
  // The two kicks sent back to back add only one 'received a kick' line and one fetch, 6 s after
  // the refresh at 5 s, so at 11 s.
  EXPECT_EQ(await_publish(rx).stage_location.location, "bucket/path-3");
  EXPECT_EQ(server->request_count(), 3u);
  EXPECT_THAT(logs.matching("received a kick"), SizeIs(2));
  {
    MutexLock lock(mu);
    ASSERT_THAT(asked_at, SizeIs(3));
    EXPECT_EQ(asked_at[1] - created, 5s);
    EXPECT_EQ(asked_at[2] - created, 11s);
  }
  // Aborted in the middle of its wait.
  EXPECT_FALSE(manager->shutdown());
  await_task_end(*manager);
}

// A kick made while a fetch is under way is not answered by it (the service may have answered
// before the refusal that made the kick, with the credentials it refused): it gets a fetch of
// its own, the minimum interval after the first. Each record names the kicks it answers, and a
// kick sent late by an upload that made it early does not hide a newer one.
TEST_F(PipeInfoManagerTest, AKickMadeDuringAFetchGetsAFetchOfItsOwn) {
  const auto created = clock->now();
  auto manager = create();
  ASSERT_TRUE(manager) << manager.error().message();
  auto rx = manager->pipe_info_receiver();
  auto kicker = manager->pipe_refresh_kicker();
  // The creation record answers every kick stamped up to creation.
  EXPECT_EQ(rx.get().kicks_answered_until, created);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(6s);
  {
    MutexLock lock(mu);
    script.hold = true;
  }
  // first and early are both stamped at 6 s and during at 7 s, while the fetch for first is held;
  // early is sent after during.
  const PipeRefreshKick first = kick("first");
  ASSERT_TRUE(kicker.send(first));
  ASSERT_TRUE(server->wait_for_requests(2));
  const PipeRefreshKick early = kick("made early, sent late");
  clock->advance(1s);
  const PipeRefreshKick during = kick("during the fetch");
  ASSERT_TRUE(kicker.send(during));
  ASSERT_TRUE(kicker.send(early));
  clock->advance(1s);
  {
    MutexLock lock(mu);
    script.hold = false;
  }
  server->release_held();
  // The held fetch answers first, and early with it since they share a stamp, but not during,
  // which came after the fetch began.
  const NvPipeInfoResult answered_first = await_publish(rx);
  EXPECT_EQ(answered_first.stage_location.location, "bucket/path-2");
  EXPECT_EQ(answered_first.kicks_answered_until, first.kick_time);

  // The next fetch waits the minimum interval from the publish at 8 s, so asked_at[2] minus
  // asked_at[1] is the 2 s hold plus that interval.
  clock->advance(PipeInfoManager::kMinPipeInfoRefreshInterval);
  const NvPipeInfoResult answered_during = await_publish(rx);
  EXPECT_EQ(answered_during.stage_location.location, "bucket/path-3");
  // The mark follows during, the newest kick, though early was received after it.
  EXPECT_EQ(answered_during.kicks_answered_until, during.kick_time);
  {
    MutexLock lock(mu);
    ASSERT_THAT(asked_at, SizeIs(3));
    EXPECT_EQ(asked_at[2] - asked_at[1], 2s + PipeInfoManager::kMinPipeInfoRefreshInterval);
  }
  // Answered: nothing more is fetched.
  clock->advance(PipeInfoManager::kMinPipeInfoRefreshInterval * 2);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(server->request_count(), 3u);
  EXPECT_FALSE(manager->shutdown());
  await_task_end(*manager);
}

TEST_F(PipeInfoManagerTest, FailedRefreshPublishesNothingAndReportsTheError) {
  struct Case {
    std::string name;
    std::function<void(PipeInfoScript&)> change;
    std::string error;
  };
  // Each case spoils one refresh after a good creation; in 'format changed' the overrides are left
  // out and the refresh reads BASE64, which differs from the HEX of creation.
  const Case cases[] = {
      {"lower-case type", [](PipeInfoScript& s) { s.location_type = "s3"; },
       "Server provided unsupported location_type: 's3'"},
      {"format changed", [](PipeInfoScript& s) { s.binary_format.reset(); },
       "binary_input_format changed from HEX to BASE64 for client DB.SCH.PIPE.client. Client "
       "must be recreated."},
      {"expired", [](PipeInfoScript& s) { s.expiry_ahead_ms = -1; },
       "Invalid expiration time from server side: "},
      {"refused", [](PipeInfoScript& s) { s.status = 404; }, "HTTP 404"},
  };
  for (const auto& c : cases) {
    {
      MutexLock lock(mu);
      // answers is reset as well, so each new manager again starts at bucket/path-1.
      script = {};
      answers = 0;
    }
    LogCapture logs(LogLevel::Error);
    auto manager = create();
    ASSERT_TRUE(manager) << manager.error().message();
    auto rx = manager->pipe_info_receiver();
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    {
      MutexLock lock(mu);
      c.change(script);
    }
    // 6 s puts the kick past the first 5 s of the cycle, so the fetch starts at once.
    clock->advance(6s);
    ASSERT_TRUE(manager->pipe_refresh_kicker().send(kick("test")));

    const IngestError e = next_client_error();
    EXPECT_THAT(e.message(), HasSubstr(c.error)) << c.name;
    await_task_end(*manager);
    // The failed refresh published nothing: the creation record stays in place.
    EXPECT_EQ(rx.get().stage_location.location, "bucket/path-1") << c.name;
    EXPECT_THAT(logs.matching("PipeInfoManager: Failed to refresh pipe info: "),
                ElementsAre(HasSubstr(c.error)))
        << c.name;
    if (c.name == "format changed") {
      const auto* changed = e.get_if<errors::BinaryInputFormatChanged>();
      ASSERT_NE(changed, nullptr);
      EXPECT_EQ(changed->initial_format, "HEX");
      EXPECT_EQ(changed->refreshed_format, "BASE64");
      EXPECT_EQ(changed->client_identifier, "DB.SCH.PIPE.client");
    }
    // Once the task has ended a kick can no longer be sent, and shutdown reports the task already
    // finished.
    EXPECT_FALSE(manager->pipe_refresh_kicker().send(kick("late")));
    EXPECT_TRUE(manager->shutdown());
  }
}

TEST_F(PipeInfoManagerTest, FullErrorChannelCostsTheErrorNotTheTask) {
  LogCapture logs(LogLevel::Warn);
  auto manager = create();
  ASSERT_TRUE(manager) << manager.error().message();
  // Four earlier errors leave no room, so the task's own error cannot be sent; it is logged
  // instead and the task still ends.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(error_tx->try_send(IngestError::fatal("earlier")));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  {
    MutexLock lock(mu);
    script.expiry_ahead_ms = -1;
  }
  clock->advance(6s);
  ASSERT_TRUE(manager->pipe_refresh_kicker().send(kick("test")));
  await_task_end(*manager);
  EXPECT_THAT(logs.matching("error_channel send failed"),
              ElementsAre(HasSubstr("PipeInfoManager.start_periodic_refresh: error_channel send "
                                    "failed, try_send_error=Full(..), task error=Fatal {")));
}

TEST_F(PipeInfoManagerTest, ShutdownAbortsTheTaskEvenDuringAFetch) {
  LogCapture logs(LogLevel::Info);
  auto manager = create();
  ASSERT_TRUE(manager) << manager.error().message();
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  {
    MutexLock lock(mu);
    script.hold = true;
  }
  clock->advance(6s);
  ASSERT_TRUE(manager->pipe_refresh_kicker().send(kick("test")));
  ASSERT_TRUE(server->wait_for_requests(2));

  // false while the fetch is held, since the task is aborted; once it has ended a second call
  // returns true.
  EXPECT_FALSE(manager->shutdown());
  await_task_end(*manager);
  EXPECT_TRUE(manager->shutdown());
  // An aborted task sends no error to the client.
  EXPECT_EQ(error_rx->try_recv().error(), RecvError::Empty);
  EXPECT_TRUE(logs.contains(
      "PipeInfoManager.shutdown: shutting down runtime task. client=DB.SCH.PIPE.client"));
  EXPECT_TRUE(logs.contains(
      "PipeInfoManager.shutdown: runtime task already finished. client=DB.SCH.PIPE.client"));
  // Lets the server finish the request it still holds.
  server->release_held();
}

TEST_F(PipeInfoManagerTest, DroppingEveryKickerEndsTheTask) {
  LogCapture logs(LogLevel::Warn);
  std::optional<WatchReceiver<NvPipeInfoResult>> rx;
  {
    auto manager = create();
    ASSERT_TRUE(manager) << manager.error().message();
    rx = manager->pipe_info_receiver();
  }
  const IngestError e = next_client_error();
  const auto* closed = e.get_if<errors::InputChannelClosed>();
  ASSERT_NE(closed, nullptr) << e.message();
  EXPECT_EQ(closed->component, "PipeInfoManager");
  EXPECT_EQ(closed->channel_identifier, "pipe_refresh_kicker");
  EXPECT_TRUE(logs.contains(
      "PipeInfoManager: pipe_refresh_kicker_rx channel has been closed for DB.SCH.PIPE.client"));
  // The record stays readable through rx, but changed() says false because the writer is gone.
  EXPECT_FALSE(run([&rx]() -> asio::awaitable<bool> { co_return co_await rx->changed(); }).value());
  // Only the creation fetch was ever made.
  EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(PipeInfoManagerTest, CreationFailsOnABadFirstAnswer) {
  struct Case {
    std::function<void(PipeInfoScript&)> change;
    std::string error;
    bool logged;
  };
  // logged: the 'Failed to get pipe info' warning comes with a refused answer and with incomplete
  // credentials, not with an expiry already past, which the refresh schedule refuses instead.
  const Case cases[] = {
      {[](PipeInfoScript& s) { s.creds = R"({"AWS_KEY_ID":"k","AWS_SECRET_KEY":"s"})"; },
       "Server provided AWS stage location but missing required AWS credentials", true},
      {[](PipeInfoScript& s) { s.status = 400; }, "HTTP 400", true},
      {[](PipeInfoScript& s) { s.expiry_ahead_ms = -1; },
       "Invalid expiration time from server side: ", false},
  };
  for (const auto& c : cases) {
    {
      MutexLock lock(mu);
      script = {};
      c.change(script);
    }
    LogCapture logs(LogLevel::Warn);
    auto manager = create();
    ASSERT_FALSE(manager);
    EXPECT_THAT(manager.error().message(), HasSubstr(c.error));
    EXPECT_EQ(logs.contains("Failed to get pipe info for DB.SCH.PIPE.client, err="), c.logged)
        << c.error;
  }
  // No failed creation leaves a task waiting on the clock.
  EXPECT_EQ(clock->pending_sleepers(), 0u);
}

}  // namespace
}  // namespace nv
