// Throughput of whole channel pipelines against a loopback service that acknowledges every
// insert at once: NDJSON megabytes acknowledged per second, for one channel in row mode (the
// row-mode threshold raised so batches stay rows) and in file mode (defaults: batches above
// 1 MiB become files, compressed and encrypted by the client's Encryptor and handed to an
// uploader that stores nothing), and for N channels side by side; beside them, in the same
// run, a bare single-thread zstd level-3 loop over the same rows (BM_BareZstd), which is what
// one channel's compression cannot beat. Then a stalled service: the process RSS once appends
// are refused, and how fast a refusal comes.
//
// Rows are mixed NDJSON records of 200 to 1000 bytes (numbers, booleans, nested objects and free
// text drawn from a skewed vocabulary). Each host thread appends 1 KiB-ish rows to its channel,
// yielding and retrying when the channel answers ReceiverSaturated, then waits for the flush.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "acking_service.h"
#include "prod/channel/channel.h"
#include "prod/security/encryptor.h"
#include "util/log/log.h"

namespace nv {
namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kPayloadPerChannel = 64 * kMiB;

const std::vector<std::string>& rows() {
  static const std::vector<std::string> out = [] {
    std::mt19937_64 rng(42);
    std::vector<std::string> words;
    for (int i = 0; i < 4096; ++i) {
      std::string w;
      const int len = 2 + static_cast<int>(rng() % 10);
      for (int k = 0; k < len; ++k) w += static_cast<char>('a' + rng() % 26);
      words.push_back(std::move(w));
    }
    std::vector<std::string> r;
    std::size_t total = 0;
    while (total < kPayloadPerChannel) {
      std::string text;
      const std::size_t target = 100 + rng() % 750;
      while (text.size() < target) {
        // Zipf-like: low word numbers far more often.
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        text += words[static_cast<std::size_t>(std::pow(4096.0, u)) - 1];
        text += ' ';
      }
      r.push_back(fmt::format(
          R"({{"id":{},"ts":{},"user":{{"name":"{}","tier":{},"score":{:.4f}}},"ok":{},)"
          R"("tags":["{}","{}"],"msg":"{}"}})",
          rng(), 1700000000000 + rng() % 100000000, words[rng() % 4096], rng() % 5,
          (rng() % 1000000) / 1000.0, (rng() & 1) ? "true" : "false", words[rng() % 4096],
          words[rng() % 4096], text));
      total += r.back().size() + 1;
    }
    return r;
  }();
  return out;
}

std::size_t payload_bytes() {
  std::size_t n = 0;
  for (const auto& r : rows()) n += r.size() + 1;
  return n;
}

// The client's real Encryptor; uploads are acknowledged at once without storing anything.
class EncryptingNullUploader final : public ChannelFileSink {
 public:
  explicit EncryptingNullUploader(std::shared_ptr<const Encryptor> e) : encryptor_(std::move(e)) {}
  Result<EncryptedFile> encrypt_frame(ChunkList frame) override {
    auto e = encryptor_->encrypt_frame(std::move(frame));
    if (!e) return std::unexpected(e.error());
    return EncryptedFile{std::move(e->payload), e->diversifier, e->master_key_id, e->iv_base64,
                         e->encryption_version};
  }
  std::string next_file_name() override { return std::to_string(n_.fetch_add(1)); }
  asio::awaitable<Result<UploadedFileRef>> upload(std::string name, EncryptedFile) override {
    co_return UploadedFileRef{"stage/" + name + ".ndjson", "etag"};
  }

 private:
  std::shared_ptr<const Encryptor> encryptor_;
  std::atomic<std::uint64_t> n_{0};
};

struct Service {
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<testing::HttpTestServer> server;
  Config config;
  std::shared_ptr<const DataClient> data;
  SharedFileSink sink;
  std::optional<WatchSender<NvPipeInfoResult>> pipe_info;
};

Service& service() {
  static Service* s = [] {
    init_logger(std::getenv("BR_LOG_LEVEL") ? std::getenv("BR_LOG_LEVEL") : "error");
    auto* out = new Service;
    out->runtime = Runtime::create(std::thread::hardware_concurrency()).value();
    out->server = bench::start_acking_service(out->config);
    out->data = bench::make_data_client(*out->runtime, out->config);
    NvPipeInfoResult info;
    info.encryption_info.pipe_key = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes
    info.encryption_info.pipe_key_id = "1";
    info.encryption_info.diversifier = "d";
    auto [tx, rx] = watch_channel(info);
    out->pipe_info.emplace(std::move(tx));
    out->sink = std::make_shared<EncryptingNullUploader>(
        std::make_shared<const Encryptor>(out->config, std::move(rx)));
    return out;
  }();
  return *s;
}

std::shared_ptr<Channel> open(int n, bool row_mode, std::uint64_t budget = 256 * kMiB) {
  auto& s = service();
  ChannelClientParts parts;
  parts.config = s.config;
  if (row_mode) {
    parts.config.max_buffered_kb_for_rowset_mode = 1u << 20;
    parts.config.max_rowset_payload_size_mb = 255;
  }
  parts.config.max_append_bytes_to_buffer = budget;
  if (!row_mode) {
    // Each host streams only 64 MiB, just short of the file target that kicks the data
    // processor, so the default one-second buffering window would be most of the run: the data
    // processor looks at its queue every 50 ms instead. (In row mode a full row batch kicks it.)
    parts.config.max_append_request_buffer_duration_ms = std::chrono::milliseconds(50);
  }
  parts.data_client = s.data;
  parts.file_sink = s.sink;
  parts.runtime = s.runtime->handle();
  parts.clock = system_clock();
  static std::atomic<int> serial{0};
  return Channel::create({"DB", "SCH", "PIPE", "client", fmt::format("ch{}-{}", n, serial++)}, "ct",
                         parts, std::make_shared<bench::NullCallback>(), false)
      .value();
}

// Appends every row (retrying refusals) and waits until the service acknowledged them all.
void feed(Channel& ch) {
  for (const auto& row : rows()) {
    for (;;) {
      auto r = ch.append_rows(Chunk(row.begin(), row.end()), 1, std::nullopt, std::nullopt, false);
      if (r) break;
      if (!r.error().is<errors::ReceiverSaturated>()) std::abort();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  auto flushed = block_on(service().runtime->handle(), ch.wait_for_flush(std::nullopt));
  if (!flushed) std::abort();
}

void BM_BareZstd(benchmark::State& state) {
  std::string all;
  for (const auto& r : rows()) (all += r) += '\n';
  std::vector<char> out(ZSTD_compressBound(all.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  std::size_t frame = 0;
  for (auto _ : state) {
    ZSTD_inBuffer in{all.data(), all.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
    frame = o.pos;
  }
  ZSTD_freeCCtx(cctx);
  state.counters["ratio"] = static_cast<double>(all.size()) / static_cast<double>(frame);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_BareZstd)->Unit(benchmark::kMillisecond)->MinTime(2);

// Arguments: channels, row mode (1) or file mode (0).
void BM_Channels(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool row_mode = state.range(1) == 1;
  const std::size_t bytes = payload_bytes();  // the rows are made before the clock starts
  // One round of channels from open to close; its seconds from the first append to the last
  // acknowledgement.
  const auto round = [&] {
    std::vector<std::shared_ptr<Channel>> channels;
    for (int i = 0; i < n; ++i) channels.push_back(open(i, row_mode));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> hosts;
    for (auto& ch : channels) hosts.emplace_back([ch] { feed(*ch); });
    for (auto& t : hosts) t.join();
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& ch : channels) {
      (void)block_on(service().runtime->handle(), ch->close({}));
    }
    return seconds;
  };
  (void)round();  // warm-up, as the bare loop is warm: the heap has grown, the pages are mapped
  for (auto _ : state) state.SetIterationTime(round());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * bytes));
}
BENCHMARK(BM_Channels)
    ->ArgsProduct({{1, 2, 4, 8}, {1, 0}})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// One row-mode insert of a 4 MiB batch's zstd frame, alone: what the informer pays per batch.
void BM_InsertOnly(benchmark::State& state) {
  auto& s = service();
  std::string all;
  for (const auto& r : rows()) {
    (all += r) += '\n';
    if (all.size() >= 4 * kMiB) break;
  }
  Stream stream(make_chunks(ChunkList{Chunk(all.begin(), all.end())}));
  const Chunk frame = stream.compress_zstd().value();
  for (auto _ : state) {
    InsertRowsBatch batch;
    batch.payload = ChunkList{frame};
    batch.compressed = true;
    batch.uncompressed_length = all.size();
    auto reply = block_on(s.runtime->handle(),
                          s.data->insert_rows(insert_rows_url(*s.data, "c", "", "", "x"),
                                              std::nullopt, "insert_rows", batch, {}));
    if (!reply) std::abort();
  }
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_InsertOnly)->Unit(benchmark::kMillisecond)->Iterations(20);

std::uint64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// A service that never answers: appends fill the byte budget, then are refused at once.
void BM_StalledSink(benchmark::State& state) {
  auto& s = service();
  testing::ScriptedResponse held;
  held.hold = true;
  held.body = R"({"next_continuation_token":"x"})";
  s.server->set_default(held);
  auto ch = open(0, true);
  (void)rows();  // made before the first reading, so that they are not counted as growth
  const std::uint64_t rss_before = rss_bytes();
  std::size_t i = 0;
  // Fill until the first refusal.
  for (;;) {
    const auto& row = rows()[i++ % rows().size()];
    if (!ch->append_rows(Chunk(row.begin(), row.end()), 1, std::nullopt, std::nullopt, false)) break;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the pipeline take what it can
  std::uint64_t refused = 0;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    const auto& row = rows()[i++ % rows().size()];
    if (!ch->append_rows(Chunk(row.begin(), row.end()), 1, std::nullopt, std::nullopt, false)) {
      ++refused;
    }
    ++calls;
  }
  state.counters["refused"] = static_cast<double>(refused) / static_cast<double>(calls);
  state.counters["rss_growth_MiB"] =
      static_cast<double>(rss_bytes() - rss_before) / static_cast<double>(kMiB);
  state.counters["budget_MiB"] = 256;
  s.server->release_held();
  testing::ScriptedResponse ok;
  ok.body = R"({"next_continuation_token":"x"})";
  s.server->set_default(ok);
  s.server->release_held();
  (void)block_on(s.runtime->handle(), ch->close({}));
}
BENCHMARK(BM_StalledSink)->Iterations(100000);

}  // namespace
}  // namespace nv

BENCHMARK_MAIN();
