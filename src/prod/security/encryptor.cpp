#include "prod/security/encryptor.h"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <memory>
#include <span>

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

namespace {

// The pipe key, IV and fields of the latest pipe information: a copy under the channel's short
// read lock. The latest value is not marked seen, so a key refresh applies from the next call
// on. The copy of the record wipes its secrets.
struct CurrentKey {
  SecretString pipe_key;
  std::string key_id;
  std::string diversifier;
};

CurrentKey current_key(const WatchReceiver<NvPipeInfoResult>& pipe_info) {
  const NvPipeInfoResult info = pipe_info.get();
  return CurrentKey{info.encryption_info.pipe_key, info.encryption_info.pipe_key_id,
                    info.encryption_info.diversifier};
}

Result<std::array<unsigned char, kIvBytes>> random_iv() {
  std::array<unsigned char, kIvBytes> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return std::unexpected(IngestError::fatal(
        fmt::format("Failed to generate IV: {}", drain_openssl_errors("Unspecified"))));
  }
  return iv;
}

std::string iv_text(const std::array<unsigned char, kIvBytes>& iv) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(iv.data()), iv.size()));
}

// An AES-256 counter-mode context for the first 32 bytes of the base64-decoded `pipe_key`,
// starting at the counter block `iv`.
Result<std::unique_ptr<EVP_CIPHER_CTX, CtxFree>> ctr_context(const SecretString& pipe_key,
                                                             const unsigned char* iv) {
  auto decoded = base64_decode_strict(pipe_key);
  if (!decoded) return std::unexpected(IngestError::fatal(std::move(decoded).error()));
  const SecretString& key = *decoded;
  if (key.size() < kKeyBytes) {
    return std::unexpected(IngestError::fatal(
        fmt::format("Encryption key too short: expected 32 bytes, got {}", key.size())));
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    return std::unexpected(IngestError::fatal(
        fmt::format("Failed to create cipher key: {}", drain_openssl_errors("Unspecified"))));
  }
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), iv) != 1) {
    return std::unexpected(IngestError::fatal(
        fmt::format("Failed to create encrypting key: {}", drain_openssl_errors("Unspecified"))));
  }
  return ctx;
}

// Applies the context's key stream to `bytes` in place (encrypting and decrypting are the same
// in counter mode), in slices that fit the cipher's int length.
Result<void> apply_key_stream(EVP_CIPHER_CTX* ctx, std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int n = static_cast<int>(std::min<std::size_t>(bytes.size() - done, INT_MAX / 2));
    int out_len = 0;
    if (EVP_EncryptUpdate(ctx, bytes.data() + done, &out_len, bytes.data() + done, n) != 1 ||
        out_len != n) {
      return std::unexpected(IngestError::fatal(
          fmt::format("Encryption failed: {}", drain_openssl_errors("Unspecified"))));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<EncryptedPayload> Encryptor::encrypt_frame(Chunk frame) const {
  ChunkList one;
  one.push_back(std::move(frame));
  return encrypt_frame(std::move(one));
}

Result<EncryptedPayload> Encryptor::encrypt_frame(ChunkList frame) const {
  const std::uint64_t chunk_size = config_.gcs_streaming_chunk_size_bytes;
  CurrentKey key = current_key(pipe_info_);
  auto iv = random_iv();
  if (!iv) return std::unexpected(std::move(iv).error());
  auto ctx = ctr_context(key.pipe_key, iv->data());
  if (!ctx) return std::unexpected(std::move(ctx).error());

  // Counter mode: no padding, the ciphertext is exactly as long as the frame, encrypted in place.
  // The cipher carries its counter (and a partly used block) from one piece to the next.
  for (Chunk& bytes : frame) {
    if (auto done = apply_key_stream(ctx->get(), bytes); !done) {
      return std::unexpected(std::move(done).error());
    }
  }

  auto chunks = make_segment_chunks(std::move(frame));
  return EncryptedPayload{
      .iv_base64 = iv_text(*iv),
      .diversifier = std::move(key.diversifier),
      .master_key_id = std::move(key.key_id),
      .encryption_version = std::string(kEncryptionVersion),
      .payload = Stream(chunks, chunk_size),
      .pipe_key = std::move(key.pipe_key),
      .ciphertext = chunks,
  };
}

Result<bool> Encryptor::reencrypt_if_rekeyed(EncryptedPayload& file) const {
  CurrentKey key = current_key(pipe_info_);
  if (key.pipe_key == file.pipe_key && key.key_id == file.master_key_id &&
      key.diversifier == file.diversifier) {
    return false;
  }
  auto old_iv = base64_decode_strict(file.iv_base64);
  if (!old_iv || old_iv->size() != kIvBytes) {
    return std::unexpected(IngestError::fatal("The file's IV is not 16 bytes of base64"));
  }
  auto old_ctx = ctr_context(file.pipe_key,
                             reinterpret_cast<const unsigned char*>(old_iv->data()));
  if (!old_ctx) return std::unexpected(std::move(old_ctx).error());
  auto iv = random_iv();
  if (!iv) return std::unexpected(std::move(iv).error());
  auto new_ctx = ctr_context(key.pipe_key, iv->data());
  if (!new_ctx) return std::unexpected(std::move(new_ctx).error());

  // Slice by slice, each touched while it is in cache: off with the old key stream, on with the
  // new one. A cipher failure (which counter mode does not have on valid contexts) would leave
  // the file half done, so it ends the upload rather than being retried.
  constexpr std::size_t kSlice = 64 * 1024;
  for (Chunk& chunk : *file.ciphertext) {
    for (std::size_t at = 0; at < chunk.size(); at += kSlice) {
      const std::span<std::uint8_t> slice(chunk.data() + at, std::min(kSlice, chunk.size() - at));
      if (auto off = apply_key_stream(old_ctx->get(), slice); !off) {
        return std::unexpected(std::move(off).error());
      }
      if (auto on = apply_key_stream(new_ctx->get(), slice); !on) {
        return std::unexpected(std::move(on).error());
      }
    }
  }
  file.iv_base64 = iv_text(*iv);
  file.master_key_id = std::move(key.key_id);
  file.diversifier = std::move(key.diversifier);
  file.pipe_key = std::move(key.pipe_key);
  return true;
}

}  // namespace nv
