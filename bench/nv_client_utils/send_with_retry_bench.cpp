// 4 MiB POST bodies over loopback: the request engine (send_with_retry over the pooled HTTP
// client, the insert-rows body read from its chunks) beside the curl command-line client posting
// the same bytes to the same server in the same run, once per process and with many requests
// in one process.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "prod/nv_client/client_utils/send_with_retry.h"
#include "prod/nv_client/records/channel_records.h"
#include "testing/fake_auth_manager.h"
#include "util/runtime/runtime.h"

extern char** environ;

namespace {

constexpr std::size_t kBodySize = 4u << 20;
constexpr std::size_t kChunkSize = 256u << 10;
constexpr std::string_view kReply = R"({"next_continuation_token":"next"})";

// A minimal keep-alive HTTP/1.1 sink on loopback: reads each request's head and Content-Length
// body, answers 200 with a small JSON record. One thread per connection.
class SinkServer {
 public:
  SinkServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SinkServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::uint64_t bytes_received() const { return bytes_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::vector<char> buf(1 << 20);
    std::string pending;
    for (;;) {
      std::size_t head_end;
      while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return close_fd(fd);
        pending.append(buf.data(), static_cast<std::size_t>(n));
      }
      std::size_t length = 0;
      const std::string head = pending.substr(0, head_end);
      for (std::size_t at = 0; at < head.size();) {
        const std::size_t eol = std::min(head.find("\r\n", at), head.size());
        const std::string line = head.substr(at, eol - at);
        if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
          length = std::stoull(line.substr(15));
        }
        if (line.size() > 7 && strncasecmp(line.c_str(), "expect:", 7) == 0) {
          ::send(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
        }
        at = eol + 2;
      }
      std::size_t have = pending.size() - head_end - 4;
      pending.clear();
      while (have < length) {
        const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), length - have), 0);
        if (n <= 0) return close_fd(fd);
        have += static_cast<std::size_t>(n);
      }
      bytes_ += length;
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(kReply.size()) + "\r\n\r\n" + std::string(kReply);
      if (::send(fd, response.data(), response.size(), MSG_NOSIGNAL) < 0) return close_fd(fd);
    }
  }
  void close_fd(int fd) {
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

std::string payload_bytes() {
  std::string s(kBodySize, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  for (std::size_t i = 511; i < s.size(); i += 512) s[i] = '\n';
  return s;
}

struct Fixture {
  SinkServer server;
  std::string payload = payload_bytes();
  std::unique_ptr<nv::Runtime> runtime = nv::Runtime::create(2).value();
  nv::SharedHttpClient client = nv::HttpClient::create(runtime->handle()).value();
  std::shared_ptr<nv::testing::FakeAuthManager> auth =
      std::make_shared<nv::testing::FakeAuthManager>("bench-token");
  std::string payload_file;

  Fixture() {
    payload_file = (std::filesystem::temp_directory_path() /
                    ("nv_bench_payload_" + std::to_string(::getpid()) + ".ndjson"))
                       .string();
    std::ofstream(payload_file, std::ios::binary) << payload;
  }
  ~Fixture() { std::filesystem::remove(payload_file); }

  nv::NvApiRequest request() const {
    nv::ChunkList chunks;
    for (std::size_t at = 0; at < payload.size(); at += kChunkSize) {
      chunks.emplace_back(
          payload.begin() + static_cast<std::ptrdiff_t>(at),
          payload.begin() + static_cast<std::ptrdiff_t>(std::min(at + kChunkSize, payload.size())));
    }
    nv::NvApiRequest r;
    r.api_name = "insert_rows";
    r.url = server.url("/v2/streaming/data/rows?continuationToken=c&offsetToken=1");
    r.method = nv::HttpMethod::Post;
    r.body = nv::ApiBody::rows(nv::Stream(nv::make_chunks(std::move(chunks))));
    r.header_hook = [](nv::HttpHeaders& h) { h.append("Content-Type", "application/x-ndjson"); };
    r.timeout = std::chrono::seconds(30);
    r.client = client;
    r.auth_manager = auth;
    r.retry_policy = std::make_shared<nv::ExponentialBackoff>();
    r.user_agent = "nv-bench/1";
    return r;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs one curl process that POSTs the payload `requests` times over one connection.
bool run_curl(const Fixture& f, int requests) {
  std::vector<std::string> args = {"curl"};
  for (int i = 0; i < requests; ++i) {
    if (i > 0) args.emplace_back("--next");
    for (const char* a : {"-s", "-S", "--fail", "-o", "/dev/null", "-H",
                          "Content-Type: application/x-ndjson", "-H", "Expect:", "--data-binary"}) {
      args.emplace_back(a);
    }
    args.push_back("@" + f.payload_file);
    args.push_back(f.server.url("/v2/streaming/data/rows?continuationToken=c&offsetToken=1"));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_SendWithRetry4MiB(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto reply = nv::block_on(f.runtime->handle(), [req = f.request()]() mutable {
      return nv::send_with_retry<nv::NvInsertRowsResponse>(std::move(req));
    });
    if (!reply) {
      state.SkipWithError(reply.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_SendWithRetry4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight calls in flight at once on the shared client.
void BM_SendWithRetry4MiBConcurrent8(benchmark::State& state) {
  Fixture& f = fixture();
  constexpr int kInFlight = 8;
  for (auto _ : state) {
    std::vector<nv::TaskHandle<nv::Result<nv::NvApiReply<nv::NvInsertRowsResponse>>>> tasks;
    for (int i = 0; i < kInFlight; ++i) {
      tasks.push_back(f.runtime->handle().spawn([req = f.request()]() mutable {
        return nv::send_with_retry<nv::NvInsertRowsResponse>(std::move(req));
      }));
    }
    for (auto& t : tasks) {
      if (!t.join_blocking()) state.SkipWithError("request failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInFlight * kBodySize));
}
BENCHMARK(BM_SendWithRetry4MiBConcurrent8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One curl process per POST: process start and a new connection every time.
void BM_CurlCliOneProcessPerPost4MiB(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (!run_curl(f, 1)) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_CurlCliOneProcessPerPost4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// 32 POSTs in one curl process over one reused connection; time per POST.
void BM_CurlCli32PostsPerProcess4MiB(benchmark::State& state) {
  Fixture& f = fixture();
  constexpr int kPosts = 32;
  for (auto _ : state) {
    if (!run_curl(f, kPosts)) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPosts * kBodySize));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPosts));
}
BENCHMARK(BM_CurlCli32PostsPerProcess4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
