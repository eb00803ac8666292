#include "prod/storage/upload_retry.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "util/runtime/runtime.h"
#include "util/sync/mutex.h"
#include "util/time/manual_clock.h"

namespace nv::storage {
namespace {

using namespace std::chrono_literals;
using Kind = UploadAttemptKind;

HttpResult answer(std::uint16_t status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResult fault(HttpErrorKind kind) {
  return std::unexpected(std::make_shared<const HttpError>(kind, "fault"));
}

TEST(UploadRetry, KindOfAttempt) {
  struct Case {
    std::string name;
    Result<HttpResult> attempt;
    Kind kind;
  };
  const Case cases[] = {
      {"credentials failed", std::unexpected(IngestError::fatal("no token")), Kind::Failure},
      {"200", answer(200), Kind::Answer},
      {"201", answer(201), Kind::Answer},
      {"400", answer(400), Kind::Answer},
      {"401", answer(401), Kind::Answer},
      {"403", answer(403), Kind::Answer},
      {"404", answer(404), Kind::Answer},
      {"409", answer(409), Kind::Answer},
      {"501", answer(501), Kind::Answer},
      {"408", answer(408), Kind::PassingFault},
      {"429", answer(429), Kind::PassingFault},
      {"500", answer(500), Kind::PassingFault},
      {"502", answer(502), Kind::PassingFault},
      {"503", answer(503), Kind::PassingFault},
      {"504", answer(504), Kind::PassingFault},
      {"connect", fault(HttpErrorKind::Connect), Kind::NoConnection},
      {"timeout", fault(HttpErrorKind::Timeout), Kind::PassingFault},
      {"send", fault(HttpErrorKind::Send), Kind::PassingFault},
      {"receive", fault(HttpErrorKind::Receive), Kind::PassingFault},
      {"invalid request", fault(HttpErrorKind::InvalidRequest), Kind::Failure},
      // A reset or cut-short handshake never reached the store; a certificate that failed
      // verification fails every attempt alike.
      {"tls handshake", fault(HttpErrorKind::Tls), Kind::NoConnection},
      {"certificate", fault(HttpErrorKind::Certificate), Kind::Failure},
      {"cancelled", fault(HttpErrorKind::Cancelled), Kind::Failure},
      {"internal", fault(HttpErrorKind::Internal), Kind::Failure},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of_attempt(c.attempt), c.kind) << c.name;
}

TEST(UploadRetry, Decisions) {
  // The three stores' budgets with the default settings: S3 counts attempts, Azure resends
  // within 60 seconds, GCS attempts within the upload's time limit.
  const UploadRetryRules s3{.max_attempts = 7, .initial_backoff = 1s, .max_backoff = 30s};
  const UploadRetryRules azure{.max_attempts = 8,
                               .initial_backoff = 1s,
                               .max_backoff = 30s,
                               .time_limit = 60s,
                               .last_attempt_at_limit = true};
  const UploadRetryRules gcs{
      .max_attempts = 7, .initial_backoff = 1s, .max_backoff = 30s, .time_limit = 10s};
  const UploadRetryRules gcs_zero_limit{
      .max_attempts = 7, .initial_backoff = 1s, .max_backoff = 30s, .time_limit = 0s};
  const UploadRetryRules once{.max_attempts = 1, .initial_backoff = 1s, .max_backoff = 30s};
  const UploadRetryRules endless{.max_attempts = std::numeric_limits<std::uint64_t>::max(),
                                 .initial_backoff = 1s,
                                 .max_backoff = 30s};
  struct Case {
    std::string name;
    const UploadRetryRules& rules;
    Kind kind;
    std::uint64_t attempt;
    std::chrono::nanoseconds elapsed;
    UploadDecision decision;
    bool resumed = false;
  };
  const Case cases[] = {
      {"an answer is final", s3, Kind::Answer, 1, 0s, {UploadNext::Done}},
      {"an answer is final at the limit", azure, Kind::Answer, 8, 70s, {UploadNext::Done}},
      {"a failure is not resent", s3, Kind::Failure, 1, 0s, {UploadNext::Stop}},
      {"first resend", s3, Kind::PassingFault, 1, 0s, {UploadNext::Retry, 1s}},
      {"doubled", s3, Kind::PassingFault, 2, 1s, {UploadNext::Retry, 2s}},
      {"capped", s3, Kind::PassingFault, 6, 31s, {UploadNext::Retry, 30s}},
      {"last attempt", s3, Kind::PassingFault, 7, 61s, {UploadNext::Stop}},
      {"one attempt only", once, Kind::PassingFault, 1, 0s, {UploadNext::Stop}},
      {"no time limit", s3, Kind::PassingFault, 3, 1h, {UploadNext::Retry, 4s}},
      {"resends count, not attempts", azure, Kind::PassingFault, 7, 0s, {UploadNext::Retry, 30s}},
      {"no resend left", azure, Kind::PassingFault, 8, 0s, {UploadNext::Stop}},
      {"back-off within the limit", azure, Kind::PassingFault, 2, 57s, {UploadNext::Retry, 2s}},
      // Azure's limit is on the time spent resending: the last resend goes at the limit. The
      // Google Cloud Storage limit is the whole upload's, which an attempt at it could not use.
      {"back-off cut to the limit", azure, Kind::PassingFault, 6, 50s, {UploadNext::Retry, 10s}},
      {"back-off ends at the limit", azure, Kind::PassingFault, 2, 58s, {UploadNext::Retry, 2s}},
      {"limit reached", azure, Kind::PassingFault, 2, 60s, {UploadNext::Stop}},
      {"limit passed", gcs, Kind::PassingFault, 1, 11s, {UploadNext::Stop}},
      {"little left of the limit", gcs, Kind::PassingFault, 2, 9s, {UploadNext::Stop, 1s}},
      {"a zero limit resends nothing", gcs_zero_limit, Kind::PassingFault, 1, 0s,
       {UploadNext::Stop}},
      // An upload that cannot reach its store stops at the second attempt to ask for fresh
      // pipe information, whatever its budget: a refused connection costs a millisecond, and a
      // stage that moved is found only that way. The back-off it would have waited comes with it.
      {"no connection: resent once", azure, Kind::NoConnection, 1, 0s, {UploadNext::Retry, 1s}},
      {"no connection twice", azure, Kind::NoConnection, 2, 1s, {UploadNext::Refresh, 2s}},
      {"no connection after a passing fault", s3, Kind::NoConnection, 2, 1s,
       {UploadNext::Refresh, 2s}},
      {"no connection at the cut limit", azure, Kind::NoConnection, 2, 59s,
       {UploadNext::Refresh, 1s}},
      {"no connection, little left of the whole limit", gcs, Kind::NoConnection, 2, 9s,
       {UploadNext::Stop}},
      {"no connection on a single attempt", once, Kind::NoConnection, 1, 0s, {UploadNext::Stop}},
      {"no connection past the limit", gcs, Kind::NoConnection, 1, 11s, {UploadNext::Stop}},
      // Resumed on the same stage, it resends for the rest of the store's budget.
      {"resumed: resent after the back-off", azure, Kind::NoConnection, 3, 3s,
       {UploadNext::Retry, 4s}, true},
      {"resumed: last resend at the limit", azure, Kind::NoConnection, 6, 31s,
       {UploadNext::Retry, 29s}, true},
      {"resumed: limit reached", azure, Kind::NoConnection, 7, 60s, {UploadNext::Stop}, true},
      {"resumed: attempts spent", s3, Kind::NoConnection, 7, 61s, {UploadNext::Stop}, true},
      {"resumed: an answer is final", s3, Kind::Answer, 3, 3s, {UploadNext::Done}, true},
      {"very many attempts", endless, Kind::PassingFault, std::uint64_t{1} << 40, 0s,
       {UploadNext::Retry, 30s}},
  };
  for (const auto& c : cases) {
    const UploadDecision d =
        classify_upload_attempt(c.kind, c.rules, c.attempt, c.elapsed, c.resumed);
    EXPECT_EQ(d.next, c.decision.next) << c.name;
    EXPECT_EQ(d.delay, c.decision.delay) << c.name;
  }
}

// An upload that stopped at its second unconnected attempt to ask for fresh pipe information,
// resumed on the same stage, keeps the store's schedule and budget: the blob service's resends
// at 3, 7, 15 and 31 seconds and its last one at the 60-second limit, not a new minute from the
// resumption.
TEST(UploadRetry, AResumedRoundKeepsTheScheduleAndBudgetOfTheFirst) {
  auto runtime = Runtime::create(1).value();
  auto clock = std::make_shared<ManualClock>();
  const auto t0 = clock->now();
  Mutex mu;
  std::vector<std::chrono::seconds> sent;  // when each attempt went, since t0
  UploadAttempt refused = [&](std::chrono::steady_clock::time_point began)
      -> asio::awaitable<Result<HttpResult>> {
    EXPECT_EQ(began, t0);
    {
      MutexLock lock(mu);
      sent.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - t0));
    }
    co_return fault(HttpErrorKind::Connect);
  };
  const UploadRetryRules azure{.max_attempts = 8,
                               .initial_backoff = 1s,
                               .max_backoff = 30s,
                               .time_limit = 60s,
                               .last_attempt_at_limit = true};
  auto round = [&](std::optional<UploadResume> from) {
    auto task = runtime->handle().spawn(upload_with_retries(clock, azure, refused, from));
    while (!task.is_finished()) {
      if (clock->wait_for_sleepers(1, std::chrono::milliseconds(20))) clock->advance(1s);
    }
    return task.join_blocking().value();
  };

  UploadRoundEnd first = round(std::nullopt);
  ASSERT_FALSE(*first.result);
  ASSERT_TRUE(first.resume);
  EXPECT_EQ(*first.resume, (UploadResume{t0, 2, t0 + 3s}));
  // The fresh pipe information takes a moment; the next attempt still goes at 3 seconds.
  clock->advance(1s);
  UploadRoundEnd second = round(first.resume);
  ASSERT_FALSE(*second.result);
  EXPECT_FALSE(second.resume);  // the budget is spent
  MutexLock lock(mu);
  EXPECT_EQ(sent, (std::vector<std::chrono::seconds>{0s, 1s, 3s, 7s, 15s, 31s, 60s}));
}

}  // namespace
}  // namespace nv::storage
