#include "prod/security/encryptor.h"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <memory>

#include "util/text/base64.h"
#include "util/fips_init/openssl_errors.h"

namespace nv {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kIvBytes = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Result<EncryptedPayload> Encryptor::encrypt(ChunkList chunks) const {
  auto compressed = Stream(make_chunks(std::move(chunks))).compress_zstd();
  if (!compressed) return std::unexpected(std::move(compressed).error());
  return encrypt_frame(std::move(*compressed));
}

Result<EncryptedPayload> Encryptor::encrypt_frame(Chunk frame) const {
  ChunkList one;
  one.push_back(std::move(frame));
  return encrypt_frame(std::move(one));
}

Result<EncryptedPayload> Encryptor::encrypt_frame(ChunkList frame) const {
  const std::uint64_t chunk_size = config_.gcs_streaming_chunk_size_bytes;

  SecretString pipe_key;
  std::string key_id;
  std::string diversifier;
  {
    // Copy under the channel's short read lock; the latest value is not marked seen, so a key
    // refresh applies from the next call on. The copy of the record wipes its secrets.
    const NvPipeInfoResult info = pipe_info_.get();
    pipe_key = info.encryption_info.pipe_key;
    key_id = info.encryption_info.pipe_key_id;
    diversifier = info.encryption_info.diversifier;
  }

  auto decoded = base64_decode_strict(pipe_key);
  if (!decoded) return std::unexpected(IngestError::fatal(std::move(decoded).error()));
  const SecretString& key = *decoded;
  if (key.size() < kKeyBytes) {
    return std::unexpected(IngestError::fatal(
        fmt::format("Encryption key too short: expected 32 bytes, got {}", key.size())));
  }

  std::array<unsigned char, kIvBytes> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return std::unexpected(IngestError::fatal(
        fmt::format("Failed to generate IV: {}", drain_openssl_errors("Unspecified"))));
  }
  std::string iv_base64 =
      base64_encode(std::string_view(reinterpret_cast<const char*>(iv.data()), iv.size()));

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    return std::unexpected(IngestError::fatal(
        fmt::format("Failed to create cipher key: {}", drain_openssl_errors("Unspecified"))));
  }
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), iv.data()) != 1) {
    return std::unexpected(IngestError::fatal(
        fmt::format("Failed to create encrypting key: {}", drain_openssl_errors("Unspecified"))));
  }

  // Counter mode: no padding, the ciphertext is exactly as long as the frame; encrypted in place
  // in slices that fit the cipher's int length. The cipher carries its counter (and a partly
  // used block) from one piece to the next.
  for (Chunk& bytes : frame) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const int n = static_cast<int>(std::min<std::size_t>(bytes.size() - done, INT_MAX / 2));
      int out_len = 0;
      unsigned char* at = bytes.data() + done;
      if (EVP_EncryptUpdate(ctx.get(), at, &out_len, at, n) != 1 || out_len != n) {
        return std::unexpected(IngestError::fatal(
            fmt::format("Encryption failed: {}", drain_openssl_errors("Unspecified"))));
      }
      done += static_cast<std::size_t>(n);
    }
  }

  ChunkList out = std::move(frame);
  return EncryptedPayload{
      .iv_base64 = std::move(iv_base64),
      .diversifier = std::move(diversifier),
      .master_key_id = std::move(key_id),
      .encryption_version = std::string(kEncryptionVersion),
      .payload = Stream(make_segment_chunks(std::move(out)), chunk_size),
  };
}

}  // namespace nv
