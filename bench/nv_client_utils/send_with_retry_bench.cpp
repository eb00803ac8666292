// POST bodies of 1 KiB and 4 MiB over loopback: the request engine (send_with_retry over the
// pooled HTTP client, on the runtime's default worker count) beside plain libcurl in the same
// process (the body handed over with CURLOPT_POSTFIELDS, every transfer driven by one multi loop
// on the calling thread), against the same keep-alive server in the same run. Each iteration
// sends 64 requests: one after the other, or from 8 or 64 callers at once (each caller sends
// its share one after the other). The payload is built once, outside the timed loop; each
// request shares its bytes.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "prod/nv_client/client_utils/send_with_retry.h"
#include "prod/nv_client/records/channel_records.h"
#include "testing/fake_auth_manager.h"
#include "util/runtime/runtime.h"

namespace {

constexpr std::size_t kRequestsPerIteration = 64;

// CPU time used by every thread of the process so far.
std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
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
    ::listen(listen_fd_, 256);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SinkServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::uint64_t connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++connections_;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::vector<char> buf(1 << 20);
    std::string pending;
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(kReply.size()) + "\r\n\r\n" + std::string(kReply);
    for (;;) {
      std::size_t head_end;
      while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return close_fd(fd);
        pending.append(buf.data(), static_cast<std::size_t>(n));
      }
      std::size_t length = 0;
      for (std::size_t at = 0; at < head_end;) {
        const std::size_t eol = std::min(pending.find("\r\n", at), head_end);
        if (eol - at > 15 && strncasecmp(pending.data() + at, "content-length:", 15) == 0) {
          length = std::stoull(pending.substr(at + 15, eol - at - 15));
        }
        at = eol + 2;
      }
      std::size_t have = pending.size() - head_end - 4;
      if (have >= length) {
        pending.erase(0, head_end + 4 + length);
      } else {
        pending.clear();
        while (have < length) {
          const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), length - have), 0);
          if (n <= 0) return close_fd(fd);
          have += static_cast<std::size_t>(n);
        }
      }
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
  std::atomic<std::uint64_t> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

// NDJSON-like bytes of the given size.
std::string payload_bytes(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  for (std::size_t i = 511; i < s.size(); i += 512) s[i] = '\n';
  return s;
}

constexpr std::string_view kPath = "/v2/streaming/data/rows?continuationToken=c&offsetToken=1";

struct Fixture {
  SinkServer server;
  std::unique_ptr<nv::Runtime> runtime = nv::Runtime::create(std::nullopt).value();
  nv::SharedHttpClient client = nv::HttpClient::create(runtime->handle()).value();
  std::shared_ptr<nv::testing::FakeAuthManager> auth =
      std::make_shared<nv::testing::FakeAuthManager>("bench-token");
  std::shared_ptr<nv::Clock> clock = nv::system_clock();

  // One request per payload size, built once; copies share the payload's single chunk.
  nv::NvApiRequest request(std::size_t size) {
    std::lock_guard lock(mu);
    auto& slot = requests[size];
    if (!slot) {
      const std::string bytes = payload_bytes(size);
      nv::ChunkList chunks;
      chunks.emplace_back(bytes.begin(), bytes.end());
      nv::NvApiRequest r;
      r.api_name = "insert_rows";
      r.url = server.url(kPath);
      r.method = nv::HttpMethod::Post;
      r.body = nv::ApiBody::rows(nv::Stream(nv::make_chunks(std::move(chunks))));
      r.header_hook = [](nv::HttpHeaders& h) { h.append("Content-Type", "application/x-ndjson"); };
      r.timeout = std::chrono::seconds(30);
      r.client = client;
      r.auth_manager = auth;
      r.retry_policy = std::make_shared<nv::ExponentialBackoff>();
      r.user_agent = "nv-bench/1";
      r.clock = clock;
      slot = std::make_unique<nv::NvApiRequest>(std::move(r));
    }
    return *slot;
  }

  std::mutex mu;
  std::map<std::size_t, std::unique_ptr<nv::NvApiRequest>> requests;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// `callers` tasks on the runtime, each sending its share of the iteration's requests in turn.
bool run_ours(Fixture& f, const nv::NvApiRequest& request, std::size_t callers) {
  const std::size_t each = kRequestsPerIteration / callers;
  auto ok = nv::block_on(f.runtime->handle(), [&]() -> asio::awaitable<bool> {
    std::vector<nv::TaskHandle<bool>> tasks;
    for (std::size_t c = 0; c < callers; ++c) {
      tasks.push_back(f.runtime->handle().spawn([request, each]() -> asio::awaitable<bool> {
        for (std::size_t i = 0; i < each; ++i) {
          auto reply = co_await nv::send_with_retry<nv::NvInsertRowsResponse>(request);
          if (!reply) co_return false;
        }
        co_return true;
      }));
    }
    bool all = true;
    for (auto& t : tasks) {
      auto r = co_await t.join();
      all = all && r && *r;
    }
    co_return all;
  });
  return ok && *ok;
}

void BM_SendWithRetry(benchmark::State& state) {
  Fixture& f = fixture();
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto callers = static_cast<std::size_t>(state.range(1));
  const nv::NvApiRequest request = f.request(size);
  for (auto _ : state) {
    if (!run_ours(f, request, callers)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRequestsPerIteration));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kRequestsPerIteration * size));
}

// Plain libcurl: `callers` easy handles in one multi handle driven by this thread; each handle
// is re-added when its transfer ends until it has sent its share. The multi handle (and its
// connection pool) lives across iterations, as the engine's client does.
struct CurlReference {
  CURLM* multi = curl_multi_init();
  std::string body;
  curl_slist* headers = nullptr;
  std::string url;

  CurlReference(std::string url_, std::size_t size) : body(payload_bytes(size)), url(std::move(url_)) {
    for (const char* h : {"Content-Type: application/x-ndjson", "Accept: application/json",
                          "Accept-Charset: UTF-8", "Authorization: Bearer bench-token",
                          "User-Agent: nv-bench/1", "Expect:"}) {
      headers = curl_slist_append(headers, h);
    }
  }
  ~CurlReference() {
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  static size_t sink(char*, size_t size, size_t n, void* userp) {
    static_cast<std::string*>(userp)->append(size * n, 'x');
    return size * n;
  }

  bool run(std::size_t callers, std::size_t each) {
    struct Handle {
      CURL* easy;
      std::size_t left;
      std::string reply;
    };
    std::vector<Handle> handles(callers);
    for (auto& h : handles) {
      h.easy = curl_easy_init();
      h.left = each;
      curl_easy_setopt(h.easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h.easy, CURLOPT_POST, 1L);
      curl_easy_setopt(h.easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(h.easy, CURLOPT_TCP_NODELAY, 1L);
      curl_easy_setopt(h.easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, &sink);
      curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &h.reply);
      curl_easy_setopt(h.easy, CURLOPT_PRIVATE, &h);
      curl_multi_add_handle(multi, h.easy);
    }
    bool ok = true;
    std::size_t active = callers;
    while (active > 0) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int pending = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Handle* h = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &h);
        long status = 0;
        curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &status);
        ok = ok && msg->data.result == CURLE_OK && status == 200;
        curl_multi_remove_handle(multi, h->easy);
        h->reply.clear();
        if (--h->left > 0) {
          curl_multi_add_handle(multi, h->easy);
        } else {
          --active;
        }
      }
      if (active > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& h : handles) curl_easy_cleanup(h.easy);
    return ok;
  }
};

void BM_Libcurl(benchmark::State& state) {
  Fixture& f = fixture();
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto callers = static_cast<std::size_t>(state.range(1));
  CurlReference ref(f.server.url(kPath), size);
  for (auto _ : state) {
    if (!ref.run(callers, kRequestsPerIteration / callers)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRequestsPerIteration));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kRequestsPerIteration * size));
}

// Both in turn within each iteration (the order alternating), so that they meet the same load
// of a shared machine; `vs_libcurl` is the engine's request rate over libcurl's.
void BM_VsLibcurl(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Fixture& f = fixture();
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto callers = static_cast<std::size_t>(state.range(1));
  const nv::NvApiRequest request = f.request(size);
  CurlReference ref(f.server.url(kPath), size);
  Clock::duration ours{}, curl{};
  std::chrono::nanoseconds ours_cpu{}, curl_cpu{};
  bool first_ours = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool run_engine = (k == 0) == first_ours;
      const auto t0 = Clock::now();
      const auto cpu0 = process_cpu_time();
      const bool ok = run_engine ? run_ours(f, request, callers)
                                 : ref.run(callers, kRequestsPerIteration / callers);
      (run_engine ? ours : curl) += Clock::now() - t0;
      (run_engine ? ours_cpu : curl_cpu) += process_cpu_time() - cpu0;
      if (!ok) {
        state.SkipWithError("request failed");
        return;
      }
    }
    first_ours = !first_ours;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double requests = static_cast<double>(state.iterations() * kRequestsPerIteration);
  state.counters["ours_req/s"] = requests / seconds(ours);
  state.counters["libcurl_req/s"] = requests / seconds(curl);
  state.counters["vs_libcurl"] = seconds(curl) / seconds(ours);
  // CPU time of the whole process (the loopback server's threads too) per request.
  state.counters["ours_cpu_us/req"] = seconds(ours_cpu) * 1e6 / requests;
  state.counters["libcurl_cpu_us/req"] = seconds(curl_cpu) * 1e6 / requests;
}

// A small GET (its answer a few dozen bytes) on a client that is busy with `bulk` concurrent
// 4 MiB uploads, beside the same GET on a second client of its own: the small call should not
// queue behind the bulk transfers' byte copying. Reports the small call's latency percentiles
// on both clients, measured in turn under the same load. `engines` 0 is the default client;
// 1 drives every transfer of the busy client under one lock, for comparison.
void BM_SmallCallBesideBulk(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Fixture& f = fixture();
  const auto bulk = static_cast<std::size_t>(state.range(0));
  auto rt = f.runtime->handle();
  nv::HttpClientOptions busy_options;
  busy_options.engines = static_cast<std::size_t>(state.range(1));
  nv::SharedHttpClient busy = nv::HttpClient::create(rt, busy_options).value();
  nv::SharedHttpClient other = nv::HttpClient::create(rt).value();
  auto big = std::make_shared<const std::string>(payload_bytes(std::size_t{4} << 20));
  const std::string bulk_url = f.server.url(kPath);
  const std::string small_url = f.server.url("/v2/streaming/status");

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto bulk_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<nv::TaskHandle<bool>> uploads;
  for (std::size_t i = 0; i < bulk; ++i) {
    uploads.push_back(rt.spawn([client = busy, big, bulk_url, stop,
                                bulk_sent]() -> asio::awaitable<bool> {
      while (!stop->load()) {
        nv::HttpRequest r;
        r.method = nv::HttpMethod::Post;
        r.url = bulk_url;
        r.body = nv::RequestBody::shared(big);
        r.timeout = std::chrono::seconds(60);
        auto sent = co_await client->send(std::move(r));
        if (!sent || sent->status != 200) co_return false;
        bulk_sent->fetch_add(1);
      }
      co_return true;
    }));
  }
  // Once the uploads are flowing.
  while (bulk_sent->load() < bulk) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto small_call = [&](const nv::SharedHttpClient& client) -> std::optional<double> {
    auto took = nv::block_on(rt, [client, small_url]() -> asio::awaitable<double> {
      nv::HttpRequest r;
      r.method = nv::HttpMethod::Get;
      r.url = small_url;
      r.timeout = std::chrono::seconds(60);
      const auto t0 = Clock::now();
      auto sent = co_await client->send(std::move(r));
      if (!sent || sent->status != 200) co_return -1.0;
      co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    });
    if (!took || *took < 0) return std::nullopt;
    return *took;
  };
  std::vector<double> beside, alone;
  for (auto _ : state) {
    auto a = small_call(busy);
    auto b = small_call(other);
    if (!a || !b) {
      state.SkipWithError("request failed");
      break;
    }
    beside.push_back(*a);
    alone.push_back(*b);
  }
  stop->store(true);
  for (auto& u : uploads) {
    if (auto ok = u.join_blocking(); !ok || !*ok) state.SkipWithError("upload failed");
  }
  auto percentile = [](std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
  };
  state.counters["beside_bulk_p50_us"] = percentile(beside, 0.5);
  state.counters["beside_bulk_p99_us"] = percentile(beside, 0.99);
  state.counters["own_client_p50_us"] = percentile(alone, 0.5);
  state.counters["own_client_p99_us"] = percentile(alone, 0.99);
  state.counters["bulk_uploads"] = static_cast<double>(bulk_sent->load());
}

void cases(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {1 << 10, 4 << 20}) {
    for (std::int64_t callers : {1, 8, 64}) b->Args({size, callers});
  }
  b->ArgNames({"bytes", "callers"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_SendWithRetry)->Apply(cases);
BENCHMARK(BM_Libcurl)->Apply(cases);
BENCHMARK(BM_VsLibcurl)->Apply(cases);
BENCHMARK(BM_SmallCallBesideBulk)
    ->Args({8, 0})
    ->Args({8, 1})
    ->ArgNames({"bulk", "engines"})
    ->Iterations(400)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
