// What file mode needs of the client: the client's Encryptor (encrypt a batch's compressed
// NDJSON body) and its FileUploader (a per-client file counter and the upload to the pipe's
// stage). One per client, shared (shared_ptr) by every channel's data processor and by the
// file-flush tasks; encrypt() and next_file_name() may be called from any task at once,
// upload() is awaited on the worker runtime and owns what it uses.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "prod/ingest_error.h"
#include "util/stream/stream.h"

namespace nv {

// A batch body compressed and encrypted for the stage, with the values its file fragment
// carries.
struct EncryptedFile {
  Stream payload{nullptr};
  std::optional<std::string> diversifier;
  std::optional<std::string> master_key_id;
  std::optional<std::string> iv_base64;
  std::optional<std::string> encryption_version;
  // The sink's own record of the file, handed back to upload(): what it needs to encrypt the
  // file again under a newer pipe key. Null when the sink keeps none.
  std::shared_ptr<void> sealed;
};

// What a fragment says of its file's encryption.
struct FileKeyFields {
  std::string diversifier;
  std::string master_key_id;
  std::string iv_base64;
};

// Where an uploaded file landed.
struct UploadedFileRef {
  std::string file_path;
  std::string etag;
  // Set when the file was encrypted again under a newer pipe key before it was stored: its
  // fragment names these, not the fields the file had when it was made.
  std::optional<FileKeyFields> reencrypted;
};

class ChannelFileSink {
 public:
  virtual ~ChannelFileSink() = default;
  // Encrypts `frame`, the zstd frame (level 3) of a batch's NDJSON body in consecutive pieces,
  // in place; the payload keeps the pieces.
  virtual Result<EncryptedFile> encrypt_frame(ChunkList frame) = 0;
  // The next name from the client's file counter: "0", "1", ... never the same twice per client.
  virtual std::string next_file_name() = 0;
  // Uploads the payload of `file` (made by encrypt_frame) under the bare `file_name` (the store
  // adds its prefix and ".ndjson").
  virtual asio::awaitable<Result<UploadedFileRef>> upload(std::string file_name,
                                                          EncryptedFile file) = 0;
};

using SharedFileSink = std::shared_ptr<ChannelFileSink>;

}  // namespace nv
