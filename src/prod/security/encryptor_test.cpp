#include "prod/security/encryptor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text/base64.h"
#include "testing/engine_test.h"
#include "testing/files.h"
#include "testing/freed_memory.h"
#include "testing/test_keys.h"
#include "util/runtime/watch.h"

namespace nv {
namespace {

using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

std::string key_bytes(std::size_t n) {
  std::string k;
  for (std::size_t i = 0; i < n; ++i) k.push_back(static_cast<char>(i * 7 + 3));
  return k;
}

NvPipeInfoResult info_with_key(std::string pipe_key, std::string key_id = "kid-1",
                               std::string diversifier = "div-1") {
  NvPipeInfoResult info;
  info.encryption_info.pipe_key = std::move(pipe_key);
  info.encryption_info.pipe_key_id = std::move(key_id);
  info.encryption_info.diversifier = std::move(diversifier);
  return info;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Chunk bytes_of(std::string_view s) { return Chunk(s.begin(), s.end()); }

std::string payload_text(const EncryptedPayload& p) {
  std::string out;
  for (const auto& c : *p.payload.arrays()) out.append(c.begin(), c.end());
  return out;
}

// Decrypts with the openssl tool (AES-256-CTR, the first 32 key bytes, the payload's IV as the
// first counter block) and decompresses with the zstd tool.
std::string decrypt_with_tools(const EncryptedPayload& p, std::string_view key32) {
  TempDir dir;
  write_file(dir.file("enc"), payload_text(p));
  const std::string iv = base64_decode_strict(p.iv_base64).value();
  const std::string cmd = "openssl enc -d -aes-256-ctr -K " + hex(key32) + " -iv " + hex(iv) +
                          " -in " + dir.file("enc") + " -out " + dir.file("zst") +
                          " && zstd -q -d -f " + dir.file("zst") + " -o " + dir.file("out");
  EXPECT_EQ(run_command(cmd), 0) << cmd;
  return read_file(dir.file("out"));
}

TEST(Encryptor, RoundTripThroughOpensslAndZstdTools) {
  if (run_command("command -v openssl && command -v zstd") != 0) GTEST_SKIP() << "no openssl/zstd tool";
  const std::string rows1 = R"({"id":1,"name":"alpha","tags":["x","y"],"score":0.5})" "\n";
  const std::string rows2 = R"({"id":2,"name":"beta","nested":{"k":"v"},"ok":true})" "\n";
  struct Case {
    std::size_t key_len;
    std::vector<std::string> chunks;
  };
  const Case cases[] = {
      {32, {rows1, rows2}},
      {48, {rows1}},  // a longer key: only its first 32 bytes are used
      {32, {std::string(100'000, 'a') + "\n", rows2}},  // many counter blocks
      {32, {}},                                          // empty payload: an empty zstd frame
  };
  for (const auto& c : cases) {
    const std::string key = key_bytes(c.key_len);
    auto [tx, rx] = watch_channel(info_with_key(base64_encode(key)));
    Encryptor enc(Config{}, rx);
    ChunkList chunks;
    std::string expected;
    for (const auto& s : c.chunks) {
      chunks.push_back(bytes_of(s));
      expected += s;
    }
    auto out = enc.encrypt(std::move(chunks));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->iv_base64.size(), 24u);
    EXPECT_TRUE(out->iv_base64.ends_with("=="));
    EXPECT_EQ(out->master_key_id, "kid-1");
    EXPECT_EQ(out->diversifier, "div-1");
    EXPECT_EQ(out->encryption_version, "AES-CTR-128.1");
    EXPECT_EQ(out->payload.arrays()->size(), 1u);
    EXPECT_EQ(out->payload.offset(), 0u);
    EXPECT_EQ(decrypt_with_tools(*out, std::string_view(key).substr(0, 32)), expected);
  }
}

TEST(Encryptor, AFrameInPiecesIsEncryptedAsOneStream) {
  if (run_command("command -v openssl && command -v zstd") != 0) {
    GTEST_SKIP() << "no openssl/zstd tool";
  }
  std::string rows;
  for (int i = 0; rows.size() < 300'000; ++i) {
    rows += fmt::format(R"({{"id":{},"note":"row {}"}})", i, i * 7919) + "\n";
  }
  auto frame = Stream(make_chunks({bytes_of(rows)})).compress_zstd();
  ASSERT_TRUE(frame);
  // Pieces that split counter blocks anywhere, as the segments of a frame written as it is made.
  ChunkList pieces;
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0, n = 1; at < frame->size(); at += n, n = n * 3 + 5) {
    const std::size_t end = std::min(at + n, frame->size());
    pieces.emplace_back(frame->begin() + static_cast<std::ptrdiff_t>(at),
                        frame->begin() + static_cast<std::ptrdiff_t>(end));
    sizes.push_back(end - at);
  }
  ASSERT_GT(pieces.size(), 5u);
  const std::string key = key_bytes(32);
  auto [tx, rx] = watch_channel(info_with_key(base64_encode(key)));
  Encryptor enc(Config{}, rx);
  auto out = enc.encrypt_frame(std::move(pieces));
  ASSERT_TRUE(out) << out.error().message();
  const ChunkList& chunks = *out->payload.arrays();
  ASSERT_EQ(chunks.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(chunks[i].size(), sizes[i]);
  EXPECT_EQ(decrypt_with_tools(*out, key), rows);
}

TEST(Encryptor, EachCallDrawsANewIvAndReadsTheLatestKey) {
  if (run_command("command -v openssl && command -v zstd") != 0) GTEST_SKIP() << "no openssl/zstd tool";
  const std::string key1 = key_bytes(32);
  std::string key2 = key1;
  key2[0] ^= 0x55;
  auto [tx, rx] = watch_channel(info_with_key(base64_encode(key1)));
  Encryptor enc(Config{}, rx);
  const std::string rows = "{\"a\":1}\n";
  auto a = enc.encrypt({bytes_of(rows)});
  auto b = enc.encrypt({bytes_of(rows)});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->iv_base64, b->iv_base64);
  EXPECT_NE(payload_text(*a), payload_text(*b));
  // A refresh between two batches that changes the key: the next batch uses the new key and id.
  tx.send(info_with_key(base64_encode(key2), "kid-2", "div-2"));
  auto c = enc.encrypt({bytes_of(rows)});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->master_key_id, "kid-2");
  EXPECT_EQ(c->diversifier, "div-2");
  EXPECT_EQ(decrypt_with_tools(*c, key2), rows);
}

// A file encrypted before the pipe key changed is encrypted again under the new key, in its own
// buffer, with a fresh IV and the new key's id and diversifier; it then decrypts with the new
// key alone. Under the latest key nothing changes.
TEST(Encryptor, AFileIsEncryptedAgainInPlaceWhenThePipeKeyChanged) {
  if (run_command("command -v openssl && command -v zstd") != 0) GTEST_SKIP() << "no openssl/zstd tool";
  const std::string key1 = key_bytes(32);
  std::string key2 = key_bytes(48);  // longer keys are cut to 32 bytes
  key2[5] ^= 0x33;
  auto [tx, rx] = watch_channel(info_with_key(base64_encode(key1)));
  Encryptor enc(Config{}, rx);
  const std::string rows = "{\"a\":1}\n{\"b\":2}\n";
  auto file = enc.encrypt({bytes_of(rows)});
  ASSERT_TRUE(file);
  const EncryptedPayload before = *file;
  const std::uint8_t* buffer = file->ciphertext->front().data();

  auto unchanged = enc.reencrypt_if_rekeyed(*file);
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  EXPECT_EQ(payload_text(*file), payload_text(before));
  EXPECT_EQ(file->iv_base64, before.iv_base64);

  tx.send(info_with_key(base64_encode(key2), "kid-2", "div-2"));
  auto again = enc.reencrypt_if_rekeyed(*file);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(*again);
  EXPECT_EQ(file->ciphertext->front().data(), buffer);
  EXPECT_EQ(file->payload.arrays().get(), file->ciphertext.get());
  EXPECT_NE(file->iv_base64, before.iv_base64);
  EXPECT_EQ(file->master_key_id, "kid-2");
  EXPECT_EQ(file->diversifier, "div-2");
  EXPECT_EQ(file->payload.len(), before.payload.len());
  EXPECT_EQ(decrypt_with_tools(*file, std::string_view(key2).substr(0, 32)), rows);
  auto settled = enc.reencrypt_if_rekeyed(*file);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(*settled);

  // Only the key id, or only the diversifier, changed: encrypted again all the same.
  tx.send(info_with_key(base64_encode(key2), "kid-3", "div-2"));
  ASSERT_TRUE(enc.reencrypt_if_rekeyed(*file).value_or(false));
  tx.send(info_with_key(base64_encode(key2), "kid-3", "div-3"));
  ASSERT_TRUE(enc.reencrypt_if_rekeyed(*file).value_or(false));
  EXPECT_EQ(decrypt_with_tools(*file, std::string_view(key2).substr(0, 32)), rows);

  // A new key that cannot be used leaves the file as it was.
  const std::string held = payload_text(*file);
  tx.send(info_with_key(base64_encode(key_bytes(31)), "kid-4"));
  auto refused = enc.reencrypt_if_rekeyed(*file);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Encryption key too short: expected 32 bytes, got 31"),
            std::string::npos);
  EXPECT_EQ(payload_text(*file), held);
  EXPECT_EQ(file->master_key_id, "kid-3");
}

TEST(Encryptor, RefusesBadKeysWithoutShowingThem) {
  const std::string good = base64_encode(key_bytes(32));
  std::string unpadded = base64_encode(key_bytes(31));  // 44 chars with one '='
  unpadded.pop_back();
  struct Case {
    std::string pipe_key;
    std::string error;
  };
  const Case cases[] = {
      {base64_encode(key_bytes(31)), "Encryption key too short: expected 32 bytes, got 31"},
      {"", "Encryption key too short: expected 32 bytes, got 0"},
      {unpadded, "Invalid padding"},
      {"QUJD*EFG", "Invalid symbol at offset 4"},
      {"QUJDRA=A", "Invalid padding"},
      {"QR==", "Invalid last symbol at offset 1"},  // stray bits: not canonical
      {"QUJDR", "Invalid input length"},
      {good.substr(0, 8) + "-" + good.substr(9), "Invalid symbol at offset 8"},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = watch_channel(info_with_key(c.pipe_key));
    Encryptor enc(Config{}, rx);
    auto out = enc.encrypt({bytes_of("{}\n")});
    ASSERT_FALSE(out) << c.pipe_key;
    ASSERT_TRUE(out.error().is<errors::Fatal>());
    EXPECT_EQ(out.error().get_if<errors::Fatal>()->message, c.error) << c.pipe_key;
    EXPECT_EQ(out.error().source(), nullptr);
  }
}

// The pipe key leaves no copy in freed memory: neither its base64 text (the record, the copy
// taken for each batch) nor the decoded key bytes, also when a malformed key is refused halfway.
TEST(Encryptor, LeavesNoKeyInFreedMemory) {
  if (!testing::FreedMemoryWatch::available()) GTEST_SKIP() << "needs a sanitizer build";
  std::string raw = key_bytes(32);
  std::string text = base64_encode(raw);
  std::string broken = text.substr(0, 40) + "*AA=";  // refused after 30 decoded bytes
  testing::FreedMemoryWatch watch;
  watch.watch(text);
  watch.watch(std::string_view(raw).substr(0, 24));
  for (const std::string* key : {&text, &broken}) {
    auto [tx, rx] = watch_channel(info_with_key(*key));
    Encryptor enc(Config{}, rx);
    auto out = enc.encrypt({bytes_of("{\"a\":1}\n")});
    EXPECT_EQ(out.has_value(), key == &text);
    tx.send(info_with_key(*key, "kid-2"));  // the record sent before is released
  }
  watch.stop();
  for (std::string* s : {&raw, &text, &broken}) secure_wipe(*s);
  EXPECT_EQ(watch.found_count(), 0u) << watch.found();
}

TEST(Encryptor, PayloadCarriesTheConfiguredChunkSize) {
  auto [tx, rx] = watch_channel(info_with_key(base64_encode(key_bytes(32))));
  Config config;
  config.gcs_streaming_chunk_size_bytes = 1234;
  Encryptor enc(config, rx);
  auto out = enc.encrypt({bytes_of("{\"a\":1}\n")});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->payload.gcs_chunk_size(), 1234u);
}

}  // namespace
}  // namespace nv
