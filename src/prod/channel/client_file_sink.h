// The file-mode sink of a client over its Encryptor and FileUploader: what the ingest client
// hands to each channel it opens. Header-only, so that the channel pipeline itself does not link
// the object-store code; the includer links nv_storage and nv_security. Shared by the client's
// channels; any task may call it (the encryptor and the uploader are safe for concurrent use).
#pragma once

#include <memory>
#include <utility>

#include "prod/channel/file_sink.h"
#include "prod/security/encryptor.h"
#include "prod/storage/file_uploader.h"

namespace nv {

class ClientFileSink final : public ChannelFileSink {
 public:
  ClientFileSink(std::shared_ptr<const Encryptor> encryptor, std::shared_ptr<FileUploader> uploader)
      : encryptor_(std::move(encryptor)), uploader_(std::move(uploader)) {}

  Result<EncryptedFile> encrypt(ChunkList body) override {
    auto encrypted = encryptor_->encrypt(std::move(body));
    if (!encrypted) return std::unexpected(std::move(encrypted).error());
    return EncryptedFile{std::move(encrypted->payload), std::move(encrypted->diversifier),
                         std::move(encrypted->master_key_id), std::move(encrypted->iv_base64),
                         std::move(encrypted->encryption_version)};
  }

  std::string next_file_name() override { return uploader_->next_file_name(); }

  asio::awaitable<Result<UploadedFileRef>> upload(std::string file_name, Stream payload) override {
    // The uploader outlives this call: the awaitable holds its own reference.
    auto uploader = uploader_;
    auto uploaded = co_await uploader->upload(std::move(file_name), std::move(payload));
    if (!uploaded) co_return std::unexpected(std::move(uploaded).error());
    co_return UploadedFileRef{std::move(uploaded->file_path), std::move(uploaded->etag)};
  }

 private:
  std::shared_ptr<const Encryptor> encryptor_;
  std::shared_ptr<FileUploader> uploader_;
};

// One sink per client: every channel of the client shares the uploader's file counter.
inline SharedFileSink make_client_file_sink(std::shared_ptr<const Encryptor> encryptor,
                                            std::shared_ptr<FileUploader> uploader) {
  return std::make_shared<ClientFileSink>(std::move(encryptor), std::move(uploader));
}

}  // namespace nv
