// Cost of encrypting a file-mode batch: Encryptor::encrypt (zstd level 3, then AES-256-CTR in
// place) set beside the same run's compression alone (Stream::compress_zstd) and AES-256-CTR
// alone over a buffer of the compressed size, so the share that encryption adds is visible.
// Rows are mixed NDJSON records of 200 to 1000 bytes; the argument is the payload size in KiB.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "prod/security/encryptor.h"
#include "util/runtime/watch.h"
#include "util/text/base64.h"

namespace nv {
namespace {

// Mixed rows: ids, names, nested objects, arrays, numbers, booleans and a free-text field.
std::string ndjson(std::size_t bytes) {
  std::mt19937_64 rng(42);
  static const char* kWords[] = {"alpha", "order", "shipped", "delayed", "north", "premium",
                                 "refund", "basket", "coupon", "warehouse", "priority", "retry"};
  std::string out;
  std::uint64_t id = 0;
  while (out.size() < bytes) {
    std::string text;
    const std::size_t target = 200 + rng() % 800;
    std::string row = "{\"id\":" + std::to_string(id++) + ",\"user\":\"user-" +
                      std::to_string(rng() % 100000) + "\",\"amount\":" +
                      std::to_string(rng() % 100000) + "." + std::to_string(rng() % 100) +
                      ",\"active\":" + (rng() % 2 ? "true" : "false") +
                      ",\"tags\":[\"" + kWords[rng() % 12] + "\",\"" + kWords[rng() % 12] +
                      "\"],\"address\":{\"city\":\"" + kWords[rng() % 12] + "\",\"zip\":\"" +
                      std::to_string(10000 + rng() % 89999) + "\"},\"note\":\"";
    while (row.size() + text.size() + 3 < target) {
      text += kWords[rng() % 12];
      text += ' ';
    }
    out += row + text + "\"}\n";
  }
  return out;
}

ChunkList chunks_of(const std::string& s, std::size_t rows_per_chunk_bytes = 64 * 1024) {
  ChunkList chunks;
  for (std::size_t i = 0; i < s.size(); i += rows_per_chunk_bytes) {
    const std::size_t n = std::min(rows_per_chunk_bytes, s.size() - i);
    chunks.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(i),
                        s.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  return chunks;
}

void BM_Encrypt(benchmark::State& state) {
  const std::string payload = ndjson(static_cast<std::size_t>(state.range(0)) * 1024);
  NvPipeInfoResult info;
  info.encryption_info.pipe_key = base64_encode(std::string(32, '\x5a'));
  auto [tx, rx] = watch_channel(info);
  Encryptor enc(Config{}, rx);
  for (auto _ : state) {
    auto out = enc.encrypt(chunks_of(payload));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_CompressOnly(benchmark::State& state) {
  const std::string payload = ndjson(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    Stream s(make_chunks(chunks_of(payload)));
    auto out = s.compress_zstd();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_AesCtrOnly(benchmark::State& state) {
  const std::string payload = ndjson(static_cast<std::size_t>(state.range(0)) * 1024);
  Stream s(make_chunks(chunks_of(payload)));
  std::vector<std::uint8_t> frame = s.compress_zstd().value();
  const unsigned char key[32] = {1};
  const unsigned char iv[16] = {2};
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv);
    int n = 0;
    EVP_EncryptUpdate(ctx, frame.data(), &n, frame.data(), static_cast<int>(frame.size()));
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(frame.data());
  }
  // Per byte of the NDJSON payload, to add up with the compression.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

BENCHMARK(BM_CompressOnly)->Arg(1024)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encrypt)->Arg(1024)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AesCtrOnly)->Arg(1024)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nv

BENCHMARK_MAIN();
