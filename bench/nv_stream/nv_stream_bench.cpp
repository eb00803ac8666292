// Throughput of the batch payload's hot paths: zstd compression of a chunked NDJSON payload,
// set beside a plain single-threaded ZSTD_compressStream2 level-3 loop over the same bytes in the
// same run, and the read paths that feed the HTTP and object-store clients.
//
// Rows are mixed NDJSON records of 200 to 1000 bytes. Arguments of each benchmark: payload size
// in KiB, rows per chunk, and for the read paths the reader's buffer size. The compressions run
// warm: a warm-up pass and at least a few iterations per configuration, so that no side pays
// first-touch page faults the other does not; each reports its minor page faults per iteration. BM_CompressVsPlain runs both compressions in turn and
// reports compress_zstd's throughput as a share of the plain loop's (`vs_plain`).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "thread_allocations.h"  // to show that no step allocates per row or per slice
#include "util/stream/body.h"
#include "util/stream/stream.h"

namespace nv {
namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kKiB = 1 << 10;

// Words of the free-text fields: 4,096 made-up words of 2 to 11 letters, drawn with a skewed
// (Zipf-like) frequency, as words of real messages are.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::mt19937_64 rng{99};
    std::vector<std::string> w;
    for (int i = 0; i < 4096; ++i) {
      std::string word;
      const std::size_t len = 2 + rng() % 10;
      for (std::size_t k = 0; k < len; ++k) word.push_back(static_cast<char>('a' + rng() % 26));
      w.push_back(std::move(word));
    }
    return w;
  }();
  return words;
}

std::string_view word(std::mt19937_64& rng) {
  const auto& words = vocabulary();
  // The square of a uniform draw favours the first words.
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  return words[static_cast<std::size_t>(u * u * static_cast<double>(words.size()))];
}

// One NDJSON row of 200 to 1000 bytes with mixed fields, shaped like application events and
// records: integers and floats, ids in hex, timestamps, booleans and nulls, short enumerations,
// nested objects, arrays of varying length and free text, with optional fields present or not.
std::string make_row(std::mt19937_64& rng, std::uint64_t id) {
  static const char* const kEvents[] = {"page_view", "add_to_cart", "purchase", "login",
                                        "logout",    "search",      "refund",   "error"};
  static const char* const kCountries[] = {"DE", "US", "FR", "JP", "BR", "IN", "GB", "CA", "ES"};
  auto pick = [&](auto& arr) { return arr[rng() % std::size(arr)]; };
  const std::size_t target = 200 + rng() % 801;
  char buf[64];
  std::string row;
  row.reserve(target + 64);
  row += "{\"id\":";
  row += std::to_string(id);
  std::snprintf(buf, sizeof buf, ",\"ts\":\"2024-%02d-%02dT%02d:%02d:%02d.%06dZ\"",
                int(1 + rng() % 12), int(1 + rng() % 28), int(rng() % 24), int(rng() % 60),
                int(rng() % 60), int(rng() % 1000000));
  row += buf;
  row += ",\"event\":\"";
  row += pick(kEvents);
  std::snprintf(buf, sizeof buf, "\",\"trace\":\"%016llx%08llx\"",
                static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng() & 0xffffffffu));
  row += buf;
  if (rng() % 3 != 0) {
    row += ",\"user\":{\"name\":\"";
    row += word(rng);
    row += ' ';
    row += word(rng);
    row += "\",\"age\":";
    row += std::to_string(18 + rng() % 70);
    row += ",\"premium\":";
    row += (rng() % 2) ? "true" : "false";
    row += "}";
  } else {
    row += ",\"user\":null";
  }
  std::snprintf(buf, sizeof buf, ",\"amount\":%.2f,\"ratio\":%.6f", (rng() % 10000000) / 100.0,
                (rng() % 1000000) / 1e6);
  row += buf;
  row += ",\"country\":\"";
  row += pick(kCountries);
  row += "\",\"tags\":[";
  for (std::size_t t = 0, n = rng() % 6; t < n; ++t) {
    if (t) row += ',';
    row += '"';
    row += word(rng);
    row += '"';
  }
  row += "],\"scores\":[";
  for (std::size_t t = 0, n = rng() % 8; t < n; ++t) {
    if (t) row += ',';
    row += std::to_string(static_cast<std::int64_t>(rng() % 200000) - 100000);
  }
  row += "]";
  if (rng() % 4 == 0) {
    std::snprintf(buf, sizeof buf, ",\"error\":{\"code\":%d,\"retryable\":%s}",
                  int(400 + rng() % 200), (rng() % 2) ? "true" : "false");
    row += buf;
  }
  row += ",\"message\":\"";
  while (row.size() + 3 < target) {
    row += word(rng);
    row += ' ';
  }
  row += "\"}\n";
  return row;
}

// A batch's payload: `kib` KiB of rows, `rows_per_chunk` rows in each chunk (one chunk per
// appended request). Built once per configuration and shared by every benchmark.
SharedChunks payload(std::size_t kib, std::size_t rows_per_chunk) {
  static std::map<std::pair<std::size_t, std::size_t>, SharedChunks> cache;
  auto& slot = cache[{kib, rows_per_chunk}];
  if (slot) return slot;
  std::mt19937_64 rng{1234};
  ChunkList chunks;
  std::size_t total = 0;
  std::uint64_t id = 0;
  while (total < kib * kKiB) {
    Chunk chunk;
    for (std::size_t r = 0; r < rows_per_chunk && total < kib * kKiB; ++r) {
      const std::string row = make_row(rng, id++);
      chunk.insert(chunk.end(), row.begin(), row.end());
      total += row.size();
    }
    chunks.push_back(std::move(chunk));
  }
  slot = make_chunks(std::move(chunks));
  return slot;
}

std::uint64_t total_bytes(const SharedChunks& chunks) {
  std::uint64_t n = 0;
  for (const auto& c : *chunks) n += c.size();
  return n;
}

std::uint64_t minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_minflt);
}

void report(benchmark::State& state, std::uint64_t bytes, std::uint64_t allocs_before,
            std::uint64_t faults_before = 0) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  if (faults_before != 0) {
    state.counters["faults/iter"] = static_cast<double>(minor_faults() - faults_before) /
                                    static_cast<double>(state.iterations());
  }
  state.counters["allocs/iter"] = static_cast<double>(t_allocations - allocs_before) /
                                  static_cast<double>(state.iterations());
}

void BM_CompressZstd(benchmark::State& state) {
  const SharedChunks chunks = payload(state.range(0), state.range(1));
  const std::uint64_t bytes = total_bytes(chunks);
  std::size_t out_size = 0;
  const std::uint64_t allocs = t_allocations;
  const std::uint64_t faults = minor_faults();
  for (auto _ : state) {
    Stream s{chunks, kDefaultGcsChunkSize};
    auto frame = s.compress_zstd();
    if (!frame) {
      state.SkipWithError("compress_zstd failed");
      return;
    }
    out_size = frame->size();
    benchmark::DoNotOptimize(frame->data());
  }
  report(state, bytes, allocs, faults);
  state.counters["ratio"] = static_cast<double>(bytes) / static_cast<double>(out_size);
}

// The reference: one context reused across runs, whole chunks fed to ZSTD_compressStream2 and
// the frame written straight into a buffer of ZSTD_compressBound bytes. Returns the frame size.
class PlainZstdLoop {
 public:
  // With `fresh_output` every run writes into newly allocated memory, as a caller that keeps
  // each frame must; otherwise into one warm buffer.
  PlainZstdLoop(std::uint64_t bytes, bool fresh_output = false)
      : cctx_{ZSTD_createCCtx(), &ZSTD_freeCCtx},
        bound_(ZSTD_compressBound(bytes)),
        fresh_output_(fresh_output) {
    ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, 3);
    if (!fresh_output_) out_ = std::make_unique_for_overwrite<std::uint8_t[]>(bound_);
  }
  std::size_t run(const ChunkList& chunks) {
    ZSTD_CCtx_reset(cctx_.get(), ZSTD_reset_session_only);
    if (fresh_output_) out_ = std::make_unique_for_overwrite<std::uint8_t[]>(bound_);
    ZSTD_outBuffer o{out_.get(), bound_, 0};
    for (const Chunk& c : chunks) {
      ZSTD_inBuffer in{c.data(), c.size(), 0};
      while (in.pos < in.size) {
        if (ZSTD_isError(ZSTD_compressStream2(cctx_.get(), &o, &in, ZSTD_e_continue))) return 0;
      }
    }
    ZSTD_inBuffer none{nullptr, 0, 0};
    while (true) {
      const std::size_t left = ZSTD_compressStream2(cctx_.get(), &o, &none, ZSTD_e_end);
      if (ZSTD_isError(left)) return 0;
      if (left == 0) break;
    }
    benchmark::DoNotOptimize(out_.get());
    return o.pos;
  }

 private:
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx_;
  std::size_t bound_;
  bool fresh_output_;
  std::unique_ptr<std::uint8_t[]> out_;
};

void BM_PlainZstdLoop(benchmark::State& state) {
  const SharedChunks chunks = payload(state.range(0), state.range(1));
  const std::uint64_t bytes = total_bytes(chunks);
  PlainZstdLoop plain{bytes};
  std::size_t out_size = 0;
  const std::uint64_t allocs = t_allocations;
  const std::uint64_t faults = minor_faults();
  for (auto _ : state) {
    out_size = plain.run(*chunks);
    if (out_size == 0) {
      state.SkipWithError("zstd failed");
      return;
    }
  }
  report(state, bytes, allocs, faults);
  state.counters["ratio"] = static_cast<double>(bytes) / static_cast<double>(out_size);
}

// The compressions in turn within each iteration (the order rotating), so that they meet the
// same machine load. `vs_plain` is compress_zstd's throughput over the plain loop's that writes
// into one warm buffer (the strict reference); `vs_plain_fresh` over the plain loop's that
// writes each frame into new memory, as a caller that keeps every frame must.
void BM_CompressVsPlain(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const SharedChunks chunks = payload(state.range(0), state.range(1));
  const std::uint64_t bytes = total_bytes(chunks);
  PlainZstdLoop warm{bytes}, fresh{bytes, true};
  Clock::duration spent[3]{};
  const std::function<void()> runs[3] = {
      [&] {
        benchmark::DoNotOptimize(Stream{chunks, kDefaultGcsChunkSize}.compress_zstd());
      },
      [&] { benchmark::DoNotOptimize(warm.run(*chunks)); },
      [&] { benchmark::DoNotOptimize(fresh.run(*chunks)); },
  };
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int which = (first + k) % 3;
      const auto t0 = Clock::now();
      runs[which]();
      spent[which] += Clock::now() - t0;
    }
    first = (first + 1) % 3;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double mib = static_cast<double>(bytes * state.iterations()) / kMiB;
  state.counters["ours_MiB/s"] = mib / seconds(spent[0]);
  state.counters["plain_MiB/s"] = mib / seconds(spent[1]);
  state.counters["vs_plain"] = seconds(spent[1]) / seconds(spent[0]);
  state.counters["vs_plain_fresh"] = seconds(spent[2]) / seconds(spent[0]);
}

// The libcurl read callback's path: fill the client's upload buffer until a read returns 0.
void BM_HttpBodyRead(benchmark::State& state) {
  const SharedChunks chunks = payload(state.range(0), state.range(1));
  std::vector<char> buf(state.range(2));
  const std::uint64_t allocs = t_allocations;
  for (auto _ : state) {
    HttpBody body{Stream{chunks, kDefaultGcsChunkSize}};
    while (body.read(buf.data(), buf.size()) != 0) benchmark::ClobberMemory();
  }
  report(state, total_bytes(chunks), allocs);
}

// S3 body sent chunk by chunk: one copied buffer per chunk.
void BM_S3BodyFrames(benchmark::State& state) {
  const SharedChunks chunks = payload(state.range(0), state.range(1));
  const S3UploadBody upload = Stream{chunks, kDefaultGcsChunkSize}.into_s3_body();
  const std::uint64_t allocs = t_allocations;
  for (auto _ : state) {
    S3Body body = upload.factory.rebuild();
    while (auto data = body.next_data()) benchmark::DoNotOptimize(data->data());
  }
  report(state, total_bytes(chunks), allocs);
}

// Google Cloud Storage items of the default 64 KiB.
void BM_GcsItems(benchmark::State& state) {
  const SharedChunks chunks = payload(state.range(0), state.range(1));
  const std::uint64_t allocs = t_allocations;
  for (auto _ : state) {
    Stream s{chunks, kDefaultGcsChunkSize};
    while (auto item = s.next_item()) benchmark::DoNotOptimize(item->data());
  }
  report(state, total_bytes(chunks), allocs);
}

// Azure reads through 64 KiB buffers, one chunk piece per read.
void BM_AzureRead(benchmark::State& state) {
  const SharedChunks chunks = payload(state.range(0), state.range(1));
  std::vector<std::uint8_t> buf(Stream::read_buffer_size());
  const std::uint64_t allocs = t_allocations;
  for (auto _ : state) {
    Stream s{chunks, kDefaultGcsChunkSize};
    while (s.read(buf) != 0) benchmark::ClobberMemory();
  }
  report(state, total_bytes(chunks), allocs);
}

// The floor for the read paths: every chunk copied into one 64 KiB buffer, piece by piece.
void BM_MemcpyChunks(benchmark::State& state) {
  const SharedChunks chunks = payload(state.range(0), state.range(1));
  std::vector<std::uint8_t> buf(64 << 10);
  for (auto _ : state) {
    for (const Chunk& c : *chunks) {
      for (std::size_t at = 0; at < c.size(); at += buf.size()) {
        std::memcpy(buf.data(), c.data() + at, std::min(buf.size(), c.size() - at));
        benchmark::ClobberMemory();
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(chunks)));
}

void compress_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"KiB", "rows_per_chunk"});
  for (int kib : {256, 4 << 10, 64 << 10}) {
    for (int rows : {1, 64}) b->Args({kib, rows});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5)->MinTime(2.0);
}

void read_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"KiB", "rows_per_chunk", "buf"});
  for (int rows : {1, 64}) {
    for (int buf : {16 << 10, 64 << 10}) b->Args({4 << 10, rows, buf});
  }
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

void chunk_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"KiB", "rows_per_chunk"});
  for (int rows : {1, 64}) b->Args({4 << 10, rows});
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_PlainZstdLoop)->Apply(compress_args);
BENCHMARK(BM_CompressZstd)->Apply(compress_args);
// Three compressions per iteration; at 64 MiB a few seconds give the handful of iterations that
// make the comparison steady.
BENCHMARK(BM_CompressVsPlain)->Apply(compress_args)->MinTime(8.0);
BENCHMARK(BM_HttpBodyRead)->Apply(read_args);
BENCHMARK(BM_S3BodyFrames)->Apply(chunk_args);
BENCHMARK(BM_GcsItems)->Apply(chunk_args);
BENCHMARK(BM_AzureRead)->Apply(chunk_args);
BENCHMARK(BM_MemcpyChunks)->Apply(chunk_args);

}  // namespace
}  // namespace nv

BENCHMARK_MAIN();
