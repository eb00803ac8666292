// What the stage-client tests against real peers share: a child process started from a fixture
// and stopped by its pid, a wait for its loopback port, a temporary directory, an HTTP client
// that trusts the test CA and reaches fixed host names on loopback, a suite driving one of the
// scripted peers of tools/test_peers, payload streams of a text. Test programs only.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "prod/nv_client/client_utils/http_client.h"
#include "prod/storage/cloud_provider.h"
#include "prod/storage/file_uploader.h"
#include "testing/files.h"
#include "testing/outage_front.h"
#include "testing/test_pki.h"
#include "util/log/log_capture.h"
#include "util/runtime/runtime.h"
#include "util/runtime/watch.h"
#include "util/stream/stream.h"
#include "util/time/manual_clock.h"

extern char** environ;

namespace nv::storage_testing {

using nv::testing::read_file;
using nv::testing::TempDir;
using nv::testing::write_file;

// Whether something accepts connections on 127.0.0.1:port.
inline bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A child process, stopped (SIGTERM, then SIGKILL) and reaped by its pid when destroyed.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv, std::string log_path = "/dev/null") {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits (real time: a process starting up) until the child listens on `port`.
  bool wait_listening(int port, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (port_open(port)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A loopback port that nothing listens on a moment ago.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

inline bool have_command(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The milliseconds that a libcurl time-out text within `text` reports ("... after 1001 ms",
// "... timed out after 1001 milliseconds"): the number after the first " after ", else -1.
inline long reported_wait_ms(std::string_view text) {
  const std::size_t at = text.find(" after ");
  if (at == std::string_view::npos) return -1;
  return std::strtol(std::string(text.substr(at + 7)).c_str(), nullptr, 10);
}

// Fails the test unless the libcurl time-out within `text` reports a wait of at least `least_ms`
// and under `under_ms`.
inline void expect_reported_wait(std::string_view text, long least_ms, long under_ms) {
  const long waited_ms = reported_wait_ms(text);
  EXPECT_GE(waited_ms, least_ms) << text;
  EXPECT_LT(waited_ms, under_ms) << text;
}

// The text of the upload error that the failed `r` holds, which must start with `start`.
inline std::string upload_error_text(const Result<UploadOutcome>& r, std::string_view start) {
  const auto* failed = r.error().get_if<errors::FileUploadError>();
  if (failed == nullptr) {
    ADD_FAILURE() << "not an upload error: " << r.error().message();
    return r.error().message();
  }
  EXPECT_TRUE(failed->message.starts_with(start)) << failed->message;
  return failed->message;
}

// What an upload came to, as a table of cases compares it: the text of its error, "expired" when
// the store refused the credentials, else "uploaded " and the member `shown` of the stored file.
inline std::string outcome_text(const Result<UploadOutcome>& r, std::string UploadedFile::*shown) {
  if (!r) {
    const auto* failed = r.error().get_if<errors::FileUploadError>();
    return failed ? failed->message : r.error().message();
  }
  if (std::holds_alternative<TokenExpired>(*r)) return "expired";
  return "uploaded " + std::get<UploadedFile>(*r).*shown;
}

// Fails the test where `secret` stands in a captured log line or in `text`.
inline void expect_no_secret(const LogCapture& log, std::string_view text, std::string_view secret) {
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  EXPECT_EQ(text.find(secret), std::string_view::npos) << text;
}

// A payload stream holding `s` as one chunk.
inline Stream stream_of(std::string_view s, std::uint64_t chunk_size = kDefaultGcsChunkSize) {
  ChunkList chunks;
  chunks.emplace_back(s.begin(), s.end());
  return Stream(make_chunks(std::move(chunks)), chunk_size);
}

// Every byte of a payload stream, in order.
inline std::string bytes_of(const Stream& s) {
  std::string out;
  for (const auto& c : *s.arrays()) out.append(c.begin(), c.end());
  return out;
}

// What one upload on the store's clock came to (upload_on_the_store_clock).
struct OutageUpload {
  Result<UploadedFile> result;
  std::size_t kicks = 0;            // refresh kicks the uploader sent
  std::chrono::seconds ended_at{};  // on the store's clock, since the upload began
};

// Creates a file uploader on the pipe information of `rx` and `kicker`, whose store sleeps on
// `clock` (the uploader waits for new stage clients on the real clock), and uploads one file
// through it in a task of its own.
inline TaskHandle<Result<UploadedFile>> spawn_one_upload(Runtime& runtime, SharedHttpClient http,
                                                         std::shared_ptr<ManualClock> clock,
                                                         WatchReceiver<NvPipeInfoResult> rx,
                                                         RefreshKickSender kicker,
                                                         std::string name, std::string payload) {
  FileUploaderOptions options;
  options.transport = StorageTransport{std::move(http), std::move(clock)};
  options.clock = system_clock();
  return runtime.handle().spawn([=]() -> asio::awaitable<Result<UploadedFile>> {
    auto up = co_await FileUploader::create(ClientIdentifier("db", "sc", "pipe", "cl", "id"),
                                            Config{}, rx, kicker, options);
    if (!up) co_return std::unexpected(up.error());
    auto r = co_await (*up)->upload(name, stream_of(payload));
    (*up)->shutdown();
    co_return r;
  });
}

// One file upload as the file uploader meets it with the default settings, on the pipe
// information that names `stage`, which every refresh kick publishes again (as a service whose
// stage did not move does). The uploader waits for new stage clients on the real clock; the
// store's back-off sleeps on `clock`, which moves a second at a time while the upload backs off:
// while `backing_off` sleepers (its back-off and the store's time-outs) are pending. Before each
// second `before_second` is told the time, since the upload began, that the second ends at.
inline OutageUpload upload_on_the_store_clock(
    Runtime& runtime, SharedHttpClient http, std::shared_ptr<ManualClock> clock,
    NvStageLocationInfo stage, std::string name, std::string payload, std::size_t backing_off,
    const std::function<void(std::chrono::seconds)>& before_second) {
  NvPipeInfoResult info;
  info.stage_location = std::move(stage);
  auto [tx, rx] = watch_channel(info);
  auto shared_tx = std::make_shared<WatchSender<NvPipeInfoResult>>(std::move(tx));
  auto kicks = std::make_shared<std::atomic<std::size_t>>(0);
  RefreshKickSender kicker = [shared_tx, info, kicks](PipeRefreshKick kick) {
    ++*kicks;
    NvPipeInfoResult fetched = info;
    fetched.kicks_answered_until = kick.kick_time;
    shared_tx->send(std::move(fetched));
    return true;
  };
  const auto began = clock->now();
  auto task = spawn_one_upload(runtime, std::move(http), clock, std::move(rx), std::move(kicker),
                               std::move(name), std::move(payload));
  while (!task.is_finished()) {
    if (!clock->wait_for_sleepers(backing_off, std::chrono::milliseconds(20))) continue;
    const auto t = clock->now() + std::chrono::seconds(1) - began;
    before_second(std::chrono::duration_cast<std::chrono::seconds>(t));
    clock->advance(std::chrono::seconds(1));
  }
  OutageUpload out{task.join_blocking(), kicks->load(),
                   std::chrono::duration_cast<std::chrono::seconds>(clock->now() - began)};
  return out;
}

// One file upload through a stage outage (upload_on_the_store_clock). The store's address behind
// `front` refuses connections for the first `refusing` of the store's clock, then resets every
// TLS handshake until `back` (none: for good), then passes connections on again.
inline OutageUpload upload_through_outage(Runtime& runtime, SharedHttpClient http,
                                          std::shared_ptr<ManualClock> clock,
                                          testing::OutageFront& front, NvStageLocationInfo stage,
                                          std::string name, std::string payload,
                                          std::chrono::seconds refusing,
                                          std::optional<std::chrono::seconds> back,
                                          std::size_t backing_off) {
  front.set_mode(testing::OutageFront::Mode::Refuse);
  // The address is as it will be when the second has passed, before an attempt can start.
  return upload_on_the_store_clock(
      runtime, std::move(http), std::move(clock), std::move(stage), std::move(name),
      std::move(payload), backing_off, [&](std::chrono::seconds t) {
        front.set_mode(t < refusing           ? testing::OutageFront::Mode::Refuse
                       : (!back || t < *back) ? testing::OutageFront::Mode::Reset
                                              : testing::OutageFront::Mode::Up);
      });
}

// How a store's upload goes through an outage of its stage (upload_through_outage).
struct OutageRules {
  std::size_t backing_off = 1;        // sleepers on the store's clock while the upload backs off
  std::chrono::seconds last_attempt;  // when the default budget's last attempt goes
  std::string failure_start;          // how the store's failure text begins
};

// The rules every store keeps, with the default settings, when its address goes down while the
// service names it again: the upload asks for fresh pipe information once, after its second
// attempt, then resends on the store's schedule (0, 1, 3, 7, 15, 31 s): refused until 15 s,
// reset in the handshake until 30 s, it is stored by the attempt at 31 s. Down for good, it
// fails once its budget is spent (`last_attempt`), after asking once more, with the store's
// error of the reset handshake. `stored` reads an object of the store by its file name.
inline void expect_outage_rules(Runtime& runtime, SharedHttpClient http,
                                testing::OutageFront& front, const NvStageLocationInfo& stage,
                                const std::function<std::string(std::string_view)>& stored,
                                const OutageRules& rules) {
  using namespace std::chrono_literals;
  auto back = upload_through_outage(runtime, http, std::make_shared<ManualClock>(), front, stage,
                                    "outage", "rows after the outage", 15s, 30s, rules.backing_off);
  ASSERT_TRUE(back.result) << back.result.error().message();
  EXPECT_EQ(stored("outage"), "rows after the outage");
  EXPECT_EQ(back.kicks, 1u);
  EXPECT_EQ(back.ended_at, 31s);
  EXPECT_EQ(front.resets(), 1u);  // the attempt at 15 s

  auto down = upload_through_outage(runtime, http, std::make_shared<ManualClock>(), front, stage,
                                    "down", "never stored", 15s, std::nullopt, rules.backing_off);
  ASSERT_FALSE(down.result);
  const auto* failed = down.result.error().get_if<errors::FileUploadError>();
  ASSERT_NE(failed, nullptr) << down.result.error().message();
  EXPECT_TRUE(failed->message.starts_with(rules.failure_start)) << failed->message;
  EXPECT_NE(failed->message.find("SSL connect error"), std::string::npos) << failed->message;
  EXPECT_EQ(failed->message.find("token"), std::string::npos) << failed->message;
  EXPECT_EQ(down.kicks, 2u);
  EXPECT_EQ(down.ended_at, rules.last_attempt);
  EXPECT_EQ(front.resets(), 4u);  // and the attempts at 15 and 31 s and the last one
}

// The credentials the service hands out for a stage, by issue: 0 until they are revoked, 1 after.
using StageIssue = std::function<NvStageLocationInfo(int issue)>;

// One file upload through a stage outage during which the stage's credentials are revoked, as
// the file uploader meets it with the default settings. The store's address behind `front`
// refuses connections until 15 s on the store's clock, resets every TLS handshake until 20 s and
// passes connections on from then. At 10 s other uploads' refreshes install two clients of the
// credentials of issue 0; at 18 s those credentials are revoked (`at_time` is told every second
// of the store's clock, before the store's clock reaches it, and revokes them at the peer) and
// the service hands out issue 1 from then on. Every refresh kick publishes the current issue,
// fetched after the kick. The upload's first round cannot reach the stage and asks once; its
// resumed round meets the revoked credentials at 31 s, and the upload must then wait for the
// credentials of a fetch made after the refusal, not take the clients installed meanwhile.
inline void expect_refresh_after_revocation(
    Runtime& runtime, SharedHttpClient http, testing::OutageFront& front,
    const StageIssue& stage_of, const std::function<void(std::chrono::seconds)>& at_time,
    const std::function<std::string(std::string_view)>& stored, std::size_t backing_off) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<ManualClock>();
  NvPipeInfoResult first;
  first.stage_location = stage_of(0);
  auto [tx, rx] = watch_channel(first);
  auto shared_tx = std::make_shared<WatchSender<NvPipeInfoResult>>(std::move(tx));
  auto issue = std::make_shared<std::atomic<int>>(0);
  auto kicks = std::make_shared<std::atomic<std::size_t>>(0);
  auto publish = [shared_tx, issue, stage_of](std::chrono::steady_clock::time_point answered) {
    NvPipeInfoResult info;
    info.stage_location = stage_of(issue->load());
    info.kicks_answered_until = answered;
    shared_tx->send(std::move(info));
  };
  RefreshKickSender kicker = [publish, kicks](PipeRefreshKick kick) {
    ++*kicks;
    publish(kick.kick_time);
    return true;
  };
  front.set_mode(testing::OutageFront::Mode::Refuse);
  const auto began = clock->now();
  auto task = spawn_one_upload(runtime, std::move(http), clock, std::move(rx), std::move(kicker),
                               "revoked", "rows after the revocation");
  while (!task.is_finished()) {
    if (!clock->wait_for_sleepers(backing_off, std::chrono::milliseconds(20))) continue;
    const auto t = std::chrono::duration_cast<std::chrono::seconds>(clock->now() + 1s - began);
    if (t == 10s) {
      // Fetched for other uploads before the revocation: their credentials are issue 0.
      publish(std::chrono::steady_clock::now());
      publish(std::chrono::steady_clock::now());
    }
    if (t == 18s) issue->store(1);
    at_time(t);
    front.set_mode(t < 15s   ? testing::OutageFront::Mode::Refuse
                   : t < 20s ? testing::OutageFront::Mode::Reset
                             : testing::OutageFront::Mode::Up);
    clock->advance(1s);
  }
  auto r = task.join_blocking();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(stored("revoked"), "rows after the revocation");
  EXPECT_EQ(kicks->load(), 2u);  // after the second unreachable attempt, and after the refusal
  EXPECT_EQ(clock->now() - began, 31s);
}

// One file upload whose stage connection, kept alive from the upload before it, died while it
// idled without the client knowing: `front` forgets it, as a middlebox or a store whose idle
// time-out ran out does, so the request written on it gets no answer. A store upload writes the
// same bytes under the same name again, so the HTTP client sends it again at once on a fresh
// connection: the file is stored by its first attempt, with no back-off and no refresh of the
// pipe information. The store's clock moves on as upload_on_the_store_clock says, which a
// back-off before a second attempt would need.
inline void expect_a_dead_kept_alive_connection_costs_no_attempt(
    Runtime& runtime, SharedHttpClient http, testing::OutageFront& front,
    const NvStageLocationInfo& stage, const std::function<std::string(std::string_view)>& stored,
    std::size_t backing_off) {
  using namespace std::chrono_literals;
  auto upload = [&](std::string name, std::string payload) {
    return upload_on_the_store_clock(runtime, http, std::make_shared<ManualClock>(), stage,
                                     std::move(name), std::move(payload), backing_off,
                                     [](std::chrono::seconds) {});
  };
  auto first = upload("kept", "rows that open the connection");
  ASSERT_TRUE(first.result) << first.result.error().message();
  front.forget_connections();
  auto resent = upload("resent", "rows on a dead connection");
  ASSERT_TRUE(resent.result) << resent.result.error().message();
  EXPECT_EQ(front.dropped(), 1u) << "the request did not go out on the kept-alive connection";
  EXPECT_EQ(stored("resent"), "rows on a dead connection");
  EXPECT_EQ(resent.ended_at, 0s) << "a back-off before a second attempt";
  EXPECT_EQ(resent.kicks, 0u);
}

// A suite against one scripted HTTPS peer of tools/test_peers, started once for the suite (Debian's
// python3) on a free loopback port with a certificate of a test CA, and reached by an HTTP client
// that trusts the CA. The peer is driven through its /__control endpoints at localhost. `Suite`
// is the deriving fixture, so that each suite holds its own peer.
template <typename Suite>
class ScriptedPeerSuite : public ::testing::Test {
 protected:
  static constexpr std::string_view kPython = "/usr/bin/python3";

  // Starts `script` with a certificate for localhost and `hosts`, and a client that sends each of
  // `hosts` (port 443) to it; `what` names the peer in the failure when it does not listen.
  static void start_peer(std::string_view script, std::string_view what,
                         const std::vector<std::string>& hosts) {
    runtime_ = Runtime::create(2).value().release();
    ca_ = new testing::TestCa();
    dir_ = new TempDir();
    std::vector<std::string> dns_names{"localhost"};
    dns_names.insert(dns_names.end(), hosts.begin(), hosts.end());
    auto pair = ca_->issue_server(
        testing::ServerCertOptions{.common_name = "localhost", .dns_names = dns_names});
    write_file(dir_->file("cert.pem"), pair.certificate_pem);
    write_file(dir_->file("key.pem"), pair.private_key_pem);
    port_ = free_port();
    peer_ = new ChildProcess({std::string(kPython),
                              std::string(NV_SOURCE_DIR) + "/tools/test_peers/" + std::string(script),
                              "--port", std::to_string(port_), "--cert", dir_->file("cert.pem"),
                              "--key", dir_->file("key.pem")},
                             dir_->file("peer.log"));
    if (!peer_->wait_listening(port_)) {
      ADD_FAILURE() << what << " did not start: " << read_file(dir_->file("peer.log"));
    }
    HttpClientOptions options{.extra_trust_anchors_pem = ca_->certificate_pem()};
    for (const auto& host : hosts) {
      options.connect_to.push_back(fmt::format("{}:443:127.0.0.1:{}", host, port_));
    }
    http_ = new SharedHttpClient(HttpClient::create(runtime_->handle(), options).value());
  }
  static void stop_peer() {
    delete peer_;
    delete http_;
    delete dir_;
    delete ca_;
    delete runtime_;
  }

  static HttpResult control(HttpMethod method, std::string path, std::string body = {}) {
    HttpRequest req;
    req.method = method;
    req.url = fmt::format("https://localhost:{}{}", port_, path);
    if (method == HttpMethod::Post) req.body = RequestBody::text(std::move(body));
    return block_on(runtime_->handle(),
                    [req = std::move(req)]() mutable { return (*http_)->send(std::move(req)); })
        .value();
  }
  static void configure(const nlohmann::json& cfg) {
    auto r = control(HttpMethod::Post, "/__control/config", cfg.dump());
    ASSERT_TRUE(r && r->status == 200);
  }
  static std::string stored(std::string_view name) {
    auto r = control(HttpMethod::Get, fmt::format("/__control/object?name={}", name));
    return r && r->status == 200 ? r->body : "(missing)";
  }
  static nlohmann::json requests() {
    return nlohmann::json::parse(control(HttpMethod::Get, "/__control/requests")->body);
  }

  // Uploads `payload` as `name` to the stage `s` through the suite's client; `drive` (on this
  // thread, while the upload runs) advances `clock`.
  static Result<UploadOutcome> upload(NvStageLocationInfo s, Stream payload, std::string name,
                                      Config config = {}, std::shared_ptr<Clock> clock = nullptr,
                                      const std::function<void()>& drive = {}) {
    auto task = runtime_->handle().spawn([=]() -> asio::awaitable<Result<UploadOutcome>> {
      auto client = co_await CloudStorageClient::create(
          ClientIdentifier("db", "sc", "pipe", "cl", "id"), config, s,
          StorageTransport{*http_, clock});
      if (!client) co_return std::unexpected(client.error());
      co_return co_await (*client)->upload(payload, name, {}, {});
    });
    if (drive) drive();
    return task.join_blocking();
  }

  // Uploads `payload` as file `name` through a file uploader that starts on stage `first`; its
  // refresh kick publishes stage `next`.
  static Result<UploadedFile> upload_refreshing(NvStageLocationInfo first, NvStageLocationInfo next,
                                                std::string name, std::string payload) {
    NvPipeInfoResult info;
    info.stage_location = std::move(first);
    auto [tx, rx] = watch_channel(info);
    auto shared_tx = std::make_shared<WatchSender<NvPipeInfoResult>>(std::move(tx));
    RefreshKickSender kicker = [shared_tx, next = std::move(next)](PipeRefreshKick kick) {
      NvPipeInfoResult refreshed;
      refreshed.stage_location = next;
      refreshed.kicks_answered_until = kick.kick_time;
      shared_tx->send(refreshed);
      return true;
    };
    FileUploaderOptions options;
    options.transport = StorageTransport{*http_, nullptr};
    return block_on(runtime_->handle(), [&]() -> asio::awaitable<Result<UploadedFile>> {
      auto up = co_await FileUploader::create(ClientIdentifier("db", "sc", "pipe", "cl", "id"),
                                              Config{}, rx, kicker, options);
      if (!up) co_return std::unexpected(up.error());
      co_return co_await (*up)->upload(name, stream_of(payload));
    });
  }

  static inline Runtime* runtime_ = nullptr;
  static inline testing::TestCa* ca_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline ChildProcess* peer_ = nullptr;
  static inline SharedHttpClient* http_ = nullptr;
  static inline int port_ = 0;
};

}  // namespace nv::storage_testing
