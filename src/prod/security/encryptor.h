// The client's encryptor of file-mode payloads: compresses the NDJSON rows with zstd and
// encrypts the frame with AES-256 in counter mode under the pipe's current key.
// encrypt() may be called by the data processors of all channels at once; it reads the latest
// pipe information on every call and keeps no other state. Shared by the client and its channels.
#pragma once

#include <memory>
#include <string>

#include "prod/ingest_error.h"
#include "prod/nv_client/records/pipe_info.h"
#include "util/config/config.h"
#include "util/runtime/watch.h"
#include "util/stream/stream.h"
#include "util/text/secret.h"

namespace nv {

// The scheme label sent with every encrypted fragment.
inline constexpr std::string_view kEncryptionVersion = "AES-CTR-128.1";

// One encrypted payload and what its file fragment carries along.
struct EncryptedPayload {
  std::string iv_base64;           // 16 random bytes, standard base64 (24 characters)
  std::string diversifier;         // the pipe's, unchanged
  std::string master_key_id;       // the pipe's key id, unchanged
  std::string encryption_version;  // kEncryptionVersion
  Stream payload;                  // the ciphertext in one or more pieces, cursor at the first byte
  // The pipe key (its base64 text) the payload is encrypted under, to encrypt it again under
  // a newer one.
  SecretString pipe_key;
  // The chunks `payload` reads: reencrypt_if_rekeyed() rewrites them in place, at a moment when
  // no stream of them is being read.
  std::shared_ptr<ChunkList> ciphertext;
};

class Encryptor {
 public:
  // `config` gives gcs_streaming_chunk_size_bytes to the payload streams; `pipe_info` is this
  // encryptor's own receiver of the pipe information.
  Encryptor(Config config, WatchReceiver<NvPipeInfoResult> pipe_info)
      : config_(std::move(config)), pipe_info_(std::move(pipe_info)) {}

  // Compresses `chunks` (one zstd frame, level 3), then encrypts the frame in place with the
  // first 32 bytes of the base64-decoded pipe key and a fresh random IV as the first counter
  // block. Fatal when the key is not canonical standard base64 (the decoder's message), shorter
  // than 32 bytes ("Encryption key too short: expected 32 bytes, got {}"), or the cipher fails;
  // the compression's own error unchanged. No key material appears in any error.
  Result<EncryptedPayload> encrypt(ChunkList chunks) const;
  // Encrypts `frame`, a zstd frame (level 3) of the rows made by the caller, as encrypt() does
  // the frame it makes.
  Result<EncryptedPayload> encrypt_frame(Chunk frame) const;
  // The same for a frame in consecutive pieces: encrypted in place as one counter-mode stream
  // across them (the ciphertext is that of the frame in one piece); the payload's chunks are
  // the pieces.
  Result<EncryptedPayload> encrypt_frame(ChunkList frame) const;
  // Encrypts `file` again when the latest pipe information names another key (its text, id or
  // diversifier differ from the file's), so that the file decrypts with the key its fragment
  // will name: a file encrypted before a service restart is otherwise refused by the service,
  // which now holds only its new key. Counter mode lets this happen in place, in one pass that
  // takes off the old key's stream and puts on the new key's under a fresh IV, without a second
  // copy of the file. True when the file was encrypted again (its IV, key id, diversifier and
  // key now the latest), false when it already was under the latest key. The caller makes sure
  // no stream of the payload is read meanwhile. Errors as encrypt_frame(), found before the file
  // is touched.
  Result<bool> reencrypt_if_rekeyed(EncryptedPayload& file) const;

 private:
  Config config_;
  WatchReceiver<NvPipeInfoResult> pipe_info_;
};

}  // namespace nv
