#include "prod/storage/file_uploader.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "prod/security/encryptor.h"
#include "testing/poll.h"
#include "testing/recording_metrics.h"
#include "util/log/log_capture.h"
#include "util/runtime/runtime.h"
#include "util/sync/mutex.h"
#include "util/text/base64.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

// What the test provider answers, attempt by attempt, and what it saw.
struct Script {
  Mutex mu;
  std::deque<Result<UploadOutcome>> outcomes NV_GUARDED_BY(mu);
  std::vector<std::string> seen NV_GUARDED_BY(mu);  // "<client label>:<file name>:<payload>"
  // The budget each attempt was asked to go on with.
  std::vector<std::optional<UploadResume>> resumed NV_GUARDED_BY(mu);
  // Called with the client label before each answer, without the lock.
  std::function<void(const std::string&)> before_answer;
  // When set, the answer of client "c0" waits (yielding its worker) until this slot holds a
  // newer client.
  // Weak: the slot's clients hold their provider, which holds this script.
  std::weak_ptr<StorageClientSlot> await_new_client;

  void answer_next(Result<UploadOutcome> outcome) {
    MutexLock lock(mu);
    outcomes.push_back(std::move(outcome));
  }
  std::vector<std::string> attempts() {
    MutexLock lock(mu);
    return seen;
  }
  std::vector<std::optional<UploadResume>> resumes() {
    MutexLock lock(mu);
    return resumed;
  }
};

asio::awaitable<Result<UploadOutcome>> scripted_upload(std::shared_ptr<Script> script,
                                                       std::string label, Stream payload,
                                                       std::string file_name,
                                                       std::optional<UploadResume> resume) {
  std::string text(payload.len(), '\0');
  text.resize(payload.read_fill({reinterpret_cast<std::uint8_t*>(text.data()), text.size()}));
  if (script->before_answer) script->before_answer(label);
  if (auto slot = script->await_new_client.lock(); slot && label == "c0") {
    while ((co_await slot->current()).generation == 0) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  MutexLock lock(script->mu);
  script->seen.push_back(label + ":" + file_name + ":" + text);
  script->resumed.push_back(resume);
  if (script->outcomes.empty()) co_return UploadedFile{label + "/" + file_name, "etag"};
  auto next = std::move(script->outcomes.front());
  script->outcomes.pop_front();
  co_return next;
}

class TestProvider final : public StorageProvider {
 public:
  TestProvider(std::shared_ptr<Script> script, std::string label)
      : script_(std::move(script)), label_(std::move(label)) {}
  asio::awaitable<Result<UploadOutcome>> upload(Stream payload, std::string file_name,
                                                UploadMetrics,
                                                std::optional<UploadResume> resume) const override {
    return scripted_upload(script_, label_, std::move(payload), std::move(file_name),
                           std::move(resume));
  }

 private:
  std::shared_ptr<Script> script_;
  std::string label_;
};

// A stage location at `location` of the store at `endpoint` (another endpoint: the stage moved).
NvPipeInfoResult pipe_info(std::string location, std::string type = "AZURE",
                           std::string endpoint = "blob.example") {
  NvPipeInfoResult info;
  info.stage_location.location_type = std::move(type);
  info.stage_location.location = std::move(location);
  info.stage_location.storage_account = "acct";
  info.stage_location.storage_endpoint = std::move(endpoint);
  return info;
}

// `info` as the pipe information manager publishes it after `kick`: fetched once the kick was
// made.
NvPipeInfoResult answering(NvPipeInfoResult info, const PipeRefreshKick& kick) {
  info.kicks_answered_until = kick.kick_time;
  return info;
}

// The slot's client, read from the test thread once no writer holds the lock.
StorageClientSlot::Current current_of(const StorageClientSlot& slot) {
  for (;;) {
    if (auto c = slot.try_current()) return *c;
    std::this_thread::yield();
  }
}

Result<UploadOutcome> refused() { return UploadOutcome{TokenExpired{}}; }

NvPipeInfoResult keyed(NvPipeInfoResult info, const std::string& key, std::string key_id) {
  info.encryption_info.pipe_key = base64_encode(key);
  info.encryption_info.pipe_key_id = std::move(key_id);
  info.encryption_info.diversifier = "div";
  return info;
}

// The rows of a stored file: AES-256-CTR with `key` from the counter block `iv_base64`, then
// zstd.
std::string decrypt(std::string bytes, const std::string& key, const std::string& iv_base64) {
  const std::string iv = base64_decode_strict(iv_base64).value();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())),
            1);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, data, &n, data, static_cast<int>(bytes.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  auto rows = decompress_zstd_frame(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 1 << 20);
  if (!rows) return "<not a zstd frame>";
  return std::string(rows->begin(), rows->end());
}

class FileUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = Runtime::create(2).value();
    auto [tx, rx] = watch_channel(pipe_info("stage/a/"));
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  void TearDown() override {
    // The watcher has unwound before the runtime goes: closing the pipe information ends it.
    tx_.reset();
    if (uploader_) {
      uploader_->shutdown();
      EXPECT_TRUE(testing::eventually([&] { return uploader_->watcher_finished(); }))
          << "the aborted watcher did not end";
    }
    uploader_.reset();
    runtime_.reset();
  }

  // The test factory labels each client by its build number and refuses the type "BAD".
  StorageClientFactory factory() {
    return [script = script_, builds = builds_](ClientIdentifier, Config,
                                                NvStageLocationInfo stage)
               -> asio::awaitable<Result<SharedStorageClient>> {
      if (stage.location_type == "BAD") {
        co_return std::unexpected(IngestError::fatal("Unsupported cloud storage type: BAD"));
      }
      const int n = builds->fetch_add(1);
      co_return std::make_shared<const CloudStorageClient>(
          StorageKind::Azure, std::move(stage),
          std::make_shared<const TestProvider>(script, "c" + std::to_string(n)));
    };
  }

  void create(std::function<bool(PipeRefreshKick)> on_kick = {}) {
    RefreshKickSender kicker = [this, on_kick](PipeRefreshKick kick) {
      {
        MutexLock lock(kicks_mu_);
        kicks_.push_back(kick);
      }
      return on_kick ? on_kick(std::move(kick)) : true;
    };
    FileUploaderOptions options;
    options.factory = factory();
    options.clock = clock_;
    options.metrics = FileUploaderMetrics{Counter(count_), Counter(errors_), Histogram(bytes_),
                                          Histogram(latency_)};
    auto r = block_on(runtime_->handle(), [&]() {
      return FileUploader::create(ClientIdentifier("db", "sc", "pipe", "cl", "id"), Config{},
                                  *rx_, kicker, options);
    });
    ASSERT_TRUE(r) << r.error().message();
    uploader_ = std::move(*r);
  }

  // A kick answered as the pipe information manager does: it publishes the stage at `location`.
  std::function<bool(PipeRefreshKick)> publishes(std::string location) {
    return [this, location = std::move(location)](PipeRefreshKick kick) {
      tx_->send(answering(pipe_info(location), kick));
      return true;
    };
  }

  // Runs one upload, advancing the clock by `step` whenever both the upload and the watcher
  // wait on it.
  Result<UploadedFile> upload(std::string payload, std::chrono::nanoseconds step = 100ms) {
    ChunkList chunks;
    chunks.emplace_back(payload.begin(), payload.end());
    auto task = runtime_->handle().spawn(
        uploader_->upload(uploader_->next_file_name(), Stream(make_chunks(std::move(chunks)))));
    while (!task.is_finished()) {
      if (clock_->wait_for_sleepers(2, 20ms)) clock_->advance(step);
    }
    return task.join_blocking();
  }

  std::size_t kick_count() {
    MutexLock lock(kicks_mu_);
    return kicks_.size();
  }
  std::vector<PipeRefreshKick> kicks() {
    MutexLock lock(kicks_mu_);
    return kicks_;
  }

  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<std::atomic<int>> builds_ = std::make_shared<std::atomic<int>>(0);
  std::optional<WatchSender<NvPipeInfoResult>> tx_;
  std::optional<WatchReceiver<NvPipeInfoResult>> rx_;
  std::shared_ptr<FileUploader> uploader_;
  Mutex kicks_mu_;
  std::vector<PipeRefreshKick> kicks_ NV_GUARDED_BY(kicks_mu_);
  std::shared_ptr<testing::RecordingCounter> count_ = std::make_shared<testing::RecordingCounter>();
  std::shared_ptr<testing::RecordingCounter> errors_ = std::make_shared<testing::RecordingCounter>();
  std::shared_ptr<testing::RecordingHistogram> bytes_ = std::make_shared<testing::RecordingHistogram>();
  std::shared_ptr<testing::RecordingHistogram> latency_ =
      std::make_shared<testing::RecordingHistogram>();
};

TEST_F(FileUploaderTest, FirstAttemptSucceeds) {
  create();
  LogCapture log(LogLevel::Trace);
  auto r = upload("rows");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->file_path, "c0/0");
  EXPECT_EQ(count_->value(), 1u);
  EXPECT_EQ(errors_->value(), 0u);
  EXPECT_EQ(kick_count(), 0u);
  EXPECT_TRUE(log.matching("FileUploader:").empty());
  EXPECT_EQ(uploader_->provider_name(), "Azure Blob Storage");
  EXPECT_EQ(uploader_->next_file_name(), "1");
}

// A refresh that brings new credentials for the same location installs a client of a new
// generation; the refused upload recognises it and succeeds with it.
TEST_F(FileUploaderTest, RefreshWithTheSameLocationIsRecognisedByGeneration) {
  create(publishes("stage/a/"));
  script_->answer_next(refused());
  LogCapture log(LogLevel::Info);
  auto r = upload("rows");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->file_path, "c1/0");
  ASSERT_EQ(kick_count(), 1u);
  EXPECT_EQ(kicks()[0].source, "db.sc.pipe.cl");
  EXPECT_EQ(kicks()[0].reason, "File upload failed with auth error");
  EXPECT_EQ(script_->attempts(), (std::vector<std::string>{"c0:0:rows", "c1:0:rows"}));
  EXPECT_EQ(log.matching("FileUploader: received token expired error for provider=Azure Blob "
                         "Storage, retry_count=0. Refreshing credentials and retrying.")
                .size(),
            1u);
  EXPECT_EQ(log.matching("FileUploader: uploaded file to Azure Blob Storage. file_name=c1/0, elapsed=").size(), 1u);
  EXPECT_EQ(count_->value(), 1u);
}

// While a refused attempt was under way, other uploads' refreshes installed a client (here for
// the same stage, with new credentials): fetched before the refusal, its credentials may be the
// refused ones, so the upload asks all the same and goes on with the client of the answer.
TEST_F(FileUploaderTest, AClientInstalledMeanwhileDoesNotAnswerARefusal) {
  create(publishes("stage/a/"));
  script_->answer_next(refused());
  script_->before_answer = [this](const std::string& label) {
    if (label == "c0") tx_->send(pipe_info("stage/a/"));
  };
  script_->await_new_client = uploader_->storage_client();
  LogCapture log(LogLevel::Info);
  auto r = upload("rows");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->file_path, "c2/0");
  EXPECT_EQ(kick_count(), 1u);
  EXPECT_EQ(script_->attempts(), (std::vector<std::string>{"c0:0:rows", "c2:0:rows"}));
  EXPECT_EQ(log.matching("FileUploader: uploaded file to Azure Blob Storage. file_name=c2/0, "
                         "elapsed=")
                .size(),
            1u);
}

// Every refusal asks for credentials fetched after it, the third one too (the uploads after this
// one find them), and the upload then fails.
TEST_F(FileUploaderTest, TheLastRefusalAlsoAsksForFreshCredentials) {
  create(publishes("stage/a/"));
  for (int i = 0; i < 3; ++i) script_->answer_next(refused());
  auto r = upload("rows");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<errors::FileUploadError>()->message,
            "Failed to upload file to Azure Blob Storage with unauthorized or token expiration "
            "error after token refresh with retries=3 for client=db.sc.pipe.cl");
  EXPECT_EQ(kick_count(), 3u);
  EXPECT_EQ(script_->attempts(), (std::vector<std::string>{"c0:0:rows", "c1:0:rows", "c2:0:rows"}));
  EXPECT_EQ(current_of(*uploader_->storage_client()).generation, 3u);
  EXPECT_EQ(errors_->value(), 1u);
  EXPECT_EQ(count_->value(), 0u);
}

// Rounds that could not reach the stage and refusals are counted apart: an outage of two rounds
// (the stage down where it was, its budget not yet spent) followed by two refusals of the
// credentials it outlived still ends in an upload.
TEST_F(FileUploaderTest, AnOutageDoesNotUseUpTheRefusals) {
  create(publishes("stage/a/"));
  const UploadResume where{std::chrono::steady_clock::time_point(5s), 2,
                           std::chrono::steady_clock::time_point(8s)};
  script_->answer_next(UploadOutcome{StageUnreachable{"refused", where}});
  script_->answer_next(UploadOutcome{StageUnreachable{"reset in the handshake", where}});
  script_->answer_next(refused());
  script_->answer_next(refused());
  auto r = upload("rows");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->file_path, "c4/0");
  EXPECT_EQ(kick_count(), 4u);
  EXPECT_EQ(count_->value(), 1u);
  EXPECT_EQ(errors_->value(), 0u);
}

// A stage that refuses every connection may have moved (the service restarted elsewhere):
// the upload asks for fresh pipe information and goes on with the client built from it. When
// every stage it is sent to is unreachable, the last one's error is returned.
TEST_F(FileUploaderTest, UnreachableStageAsksForFreshPipeInformation) {
  auto moves = std::make_shared<std::atomic<int>>(0);
  create([this, moves](PipeRefreshKick kick) {
    const std::string n = std::to_string(moves->fetch_add(1));
    tx_->send(
        answering(pipe_info("stage/moved" + n + "/", "AZURE", "moved" + n + ".example"), kick));
    return true;
  });
  script_->answer_next(UploadOutcome{StageUnreachable{"refused 1"}});
  LogCapture log(LogLevel::Info);
  auto r = upload("rows");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->file_path, "c1/0");
  ASSERT_EQ(kick_count(), 1u);
  EXPECT_EQ(kicks()[0].reason, "File upload could not reach the stage");
  EXPECT_EQ(log.matching("FileUploader: could not reach the stage of provider=Azure Blob "
                         "Storage, retry_count=0. Refreshing the pipe information and retrying.")
                .size(),
            1u);

  for (int i = 0; i < 3; ++i) {
    script_->answer_next(UploadOutcome{StageUnreachable{"refused " + std::to_string(i)}});
  }
  auto failed = upload("more");
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().get_if<errors::FileUploadError>(), nullptr);
  EXPECT_EQ(failed.error().get_if<errors::FileUploadError>()->message, "refused 2");
  EXPECT_EQ(kick_count(), 3u);  // two more: the last attempt asks for nothing
  EXPECT_EQ(errors_->value(), 1u);
  EXPECT_EQ(count_->value(), 1u);
}

// Fresh pipe information that names the same stage address (whatever path within the store it
// names) says the stage is down where it was: the next round goes on with the budget of the one
// that stopped to ask (its first attempt's start, its attempts, its back-off), and fails with the
// connection's error once that is spent, after asking once more whether the stage moved
// meanwhile.
TEST_F(FileUploaderTest, TheSameStageAgainResumesTheRetryBudget) {
  const UploadResume where{std::chrono::steady_clock::time_point(5s), 2,
                           std::chrono::steady_clock::time_point(8s)};
  struct Case {
    std::string name;
    std::vector<Result<UploadOutcome>> outcomes;
    std::string error;  // empty: uploaded
    std::size_t kicks;
  };
  const Case cases[] = {
      {"back within the budget",
       {UploadOutcome{StageUnreachable{"refused", where}}},
       "",
       1},
      {"budget spent",
       {UploadOutcome{StageUnreachable{"refused", where}},
        UploadOutcome{StageUnreachable{"reset in the handshake", std::nullopt}}},
       "reset in the handshake",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<Script>();
    create(publishes("stage/b/"));
    for (const auto& o : c.outcomes) script_->answer_next(o);
    LogCapture log(LogLevel::Info);
    const std::size_t kicks_before = kick_count();
    auto r = upload("rows");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->file_path, "c1/" + std::to_string(0));
    } else {
      ASSERT_FALSE(r);
      ASSERT_NE(r.error().get_if<errors::FileUploadError>(), nullptr) << r.error().message();
      EXPECT_EQ(r.error().get_if<errors::FileUploadError>()->message, c.error);
    }
    EXPECT_EQ(kick_count() - kicks_before, c.kicks);
    const auto resumes = script_->resumes();
    ASSERT_EQ(resumes.size(), 2u);
    EXPECT_EQ(resumes[0], std::nullopt);
    EXPECT_EQ(resumes[1], where);
    EXPECT_EQ(log.matching("FileUploader: the refreshed pipe information names the same stage of "
                           "provider=Azure Blob Storage; resending there for the rest of the "
                           "upload's retry budget. file_name=0")
                  .size(),
              1u);
    uploader_->shutdown();
    uploader_.reset();
  }
}

// Credentials refused after a round that could not reach the stage: the final error says both.
TEST_F(FileUploaderTest, RefusalsAfterAnUnreachableStageNameTheConnectionToo) {
  create([this](PipeRefreshKick kick) {
    tx_->send(answering(pipe_info("stage/moved/", "AZURE", "moved.example"), kick));
    return true;
  });
  script_->answer_next(UploadOutcome{StageUnreachable{"connection refused"}});
  for (int i = 0; i < 3; ++i) script_->answer_next(refused());
  auto r = upload("rows");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<errors::FileUploadError>()->message,
            "Failed to upload file to Azure Blob Storage with unauthorized or token expiration "
            "error after token refresh with retries=3 for client=db.sc.pipe.cl; before that the "
            "stage could not be reached: connection refused");
}

// A file encrypted before the pipe key changed (a service restarted elsewhere hands out its new
// stage with a new key) is encrypted again before the attempt that follows the refresh: the
// stored object decrypts with the new key, and the file names that key and its new IV for the
// fragment.
TEST_F(FileUploaderTest, AKeyChangeEncryptsAPendingFileAgain) {
  const std::string key1(32, 'a');
  const std::string key2(32, 'b');
  tx_->send(keyed(pipe_info("stage/a/"), key1, "k1"));
  create([this, key2](PipeRefreshKick kick) {
    tx_->send(
        answering(keyed(pipe_info("stage/moved/", "AZURE", "moved.example"), key2, "k2"), kick));
    return true;
  });
  const std::string rows = "{\"a\":1}\n{\"b\":2}\n";
  auto file = std::make_shared<EncryptedPayload>(
      Encryptor(Config{}, *rx_).encrypt({Chunk(rows.begin(), rows.end())}).value());
  const std::string first_iv = file->iv_base64;
  script_->answer_next(UploadOutcome{StageUnreachable{"refused"}});

  LogCapture log(LogLevel::Info);
  auto task = runtime_->handle().spawn(uploader_->upload_encrypted("0", file));
  while (!task.is_finished()) {
    if (clock_->wait_for_sleepers(2, 20ms)) clock_->advance(100ms);
  }
  auto r = task.join_blocking();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->file_path, "c1/0");

  const auto attempts = script_->attempts();
  ASSERT_EQ(attempts.size(), 2u);
  auto bytes = [](const std::string& attempt) {
    return attempt.substr(attempt.find(':', attempt.find(':') + 1) + 1);
  };
  EXPECT_EQ(decrypt(bytes(attempts[0]), key1, first_iv), rows);
  EXPECT_EQ(decrypt(bytes(attempts[1]), key2, file->iv_base64), rows);
  EXPECT_NE(file->iv_base64, first_iv);
  EXPECT_EQ(file->master_key_id, "k2");
  EXPECT_EQ(log.matching("FileUploader: file 0 encrypted again under the pipe key k2 for "
                         "client=db.sc.pipe.cl").size(),
            1u);

  // Under the latest key already: sent as it is.
  const std::string iv = file->iv_base64;
  auto again = block_on(runtime_->handle(), uploader_->upload_encrypted("1", file));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(file->iv_base64, iv);
  EXPECT_EQ(bytes(script_->attempts().back()), bytes(attempts[1]));
}

TEST_F(FileUploaderTest, NoNewClientWithinTheLimit) {
  create();  // kicks reach nobody who publishes
  script_->answer_next(refused());
  auto r = upload("rows", 601s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<errors::Fatal>()->message,
            "PipeInfoWatcher: failed to get the new client and stage info within 600s for "
            "db.sc.pipe.cl");
  EXPECT_EQ(script_->attempts().size(), 1u);
  EXPECT_EQ(errors_->value(), 1u);
}

TEST_F(FileUploaderTest, KickChannelWithoutReceiver) {
  create([](PipeRefreshKick) { return false; });
  script_->answer_next(refused());
  auto r = upload("rows");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<errors::Fatal>()->message,
            "PipeInfoWatcher: pipe_info_refresh_kicker channel has been closed for db.sc.pipe.cl");
  EXPECT_NE(r.error().source(), nullptr);
}

TEST_F(FileUploaderTest, OtherErrorsAreReturnedAtOnce) {
  create();
  script_->answer_next(std::unexpected(IngestError{errors::FileUploadError{"boom"}}));
  auto r = upload("rows");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<errors::FileUploadError>());
  EXPECT_EQ(kick_count(), 0u);
  EXPECT_EQ(script_->attempts().size(), 1u);
  EXPECT_EQ(errors_->value(), 1u);
}

TEST_F(FileUploaderTest, WatcherSurvivesAFailedRebuild) {
  create();
  LogCapture log(LogLevel::Info);
  tx_->send(pipe_info("stage/x/", "BAD"));
  ASSERT_TRUE(
      testing::eventually([&] { return !log.matching("PipeInfoWatcher: failed to build").empty(); }))
      << "no failed build";
  EXPECT_EQ(log.matching("Unsupported cloud storage type: BAD").size(), 1u);
  EXPECT_EQ(current_of(*uploader_->storage_client()).generation, 0u);
  EXPECT_FALSE(uploader_->watcher_finished());
  // The next good update is installed; the latest value is the one built.
  tx_->send(pipe_info("stage/y/"));
  tx_->send(pipe_info("stage/z/"));
  ASSERT_TRUE(testing::eventually([&] {
    return current_of(*uploader_->storage_client()).client->stage_location().location ==
           "stage/z/";
  })) << "no client of the last update";
  ASSERT_TRUE(testing::eventually([&] {
    return !log.matching("PipeInfoWatcher: updated stage location info for client db.sc.pipe.cl")
                .empty();
  })) << "no update log line";
  EXPECT_FALSE(uploader_->watcher_finished());
}

TEST_F(FileUploaderTest, WatcherLogsWhileWaitingAndEndsWhenThePipeInfoCloses) {
  create();
  LogCapture log(LogLevel::Info);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(300s);
    while (log.matching("PipeInfoWatcher: waiting for pipe info update for db.sc.pipe.cl").size() <
           static_cast<std::size_t>(i + 1)) {
      std::this_thread::yield();
    }
  }
  tx_.reset();
  while (!uploader_->watcher_finished()) std::this_thread::yield();
  EXPECT_EQ(log.matching("PipeInfoWatcher:").size(), 3u);
  EXPECT_FALSE(uploader_->shutdown() == false);
}

}  // namespace
}  // namespace nv
