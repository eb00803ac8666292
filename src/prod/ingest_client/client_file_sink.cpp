/*
 * Adapts the Encryptor and FileUploader to the channel's file sink. encrypt_frame seals a frame
 * and keeps the sealed object in the returned EncryptedFile's sealed pointer, and upload hands
 * that sealed object to the uploader. create_client_file_upload builds the sink and a stop
 * function; the sink holds the uploader strongly and the stop function holds it weakly.
 */
#include "prod/ingest_client/client_file_sink.h"

#include "prod/security/encryptor.h"
#include "prod/storage/file_uploader.h"

namespace nv {
namespace {

class ClientFileSink final : public ChannelFileSink {
 public:
  ClientFileSink(Encryptor encryptor, std::shared_ptr<FileUploader> uploader)
      : encryptor_(std::move(encryptor)), uploader_(std::move(uploader)) {}

  // The file itself (its ciphertext, key and IV) stays with the sink until it is stored, so
  // that the upload can encrypt it again under a newer pipe key; the channel gets a view of its
  // payload and copies of the fragment's fields.
  Result<EncryptedFile> encrypt_frame(ChunkList frame) override {
    auto e = encryptor_.encrypt_frame(std::move(frame));
    if (!e) return std::unexpected(std::move(e).error());
    // Shared so that the channel's EncryptedFile and the later upload see the same sealed object,
    // whose IV and key fields the upload may rewrite.
    auto sealed = std::make_shared<EncryptedPayload>(std::move(*e));
    return EncryptedFile{sealed->payload, sealed->diversifier, sealed->master_key_id,
                         sealed->iv_base64, sealed->encryption_version, sealed};
  }
  std::string next_file_name() override { return uploader_->next_file_name(); }
  asio::awaitable<Result<UploadedFileRef>> upload(std::string file_name,
                                                  EncryptedFile file) override {
    return run_upload(uploader_, std::move(file_name), std::move(file));
  }

 private:
  static asio::awaitable<Result<UploadedFileRef>> run_upload(std::shared_ptr<FileUploader> up,
                                                             std::string file_name,
                                                             EncryptedFile file) {
    auto sealed = std::static_pointer_cast<EncryptedPayload>(std::move(file.sealed));
    // A file with no sealed object is uploaded from its own payload, and its reference reports no
    // re-encryption.
    if (!sealed) {
      auto r = co_await up->upload(std::move(file_name), std::move(file.payload));
      if (!r) co_return std::unexpected(std::move(r).error());
      co_return UploadedFileRef{std::move(r->file_path), std::move(r->etag), std::nullopt};
    }
    file.payload = Stream(nullptr);  // the upload reads the sealed file's own payload
    const std::string iv_before = sealed->iv_base64;
    auto r = co_await up->upload_encrypted(std::move(file_name), sealed);
    if (!r) co_return std::unexpected(std::move(r).error());
    UploadedFileRef ref{std::move(r->file_path), std::move(r->etag), std::nullopt};
    // A changed IV shows the uploader encrypted the file again. The new diversifier, key id and IV
    // then go back to the channel in reencrypted.
    if (sealed->iv_base64 != iv_before) {
      ref.reencrypted =
          FileKeyFields{sealed->diversifier, sealed->master_key_id, sealed->iv_base64};
    }
    co_return ref;
  }

  Encryptor encryptor_;
  std::shared_ptr<FileUploader> uploader_;
};

}  // namespace

asio::awaitable<Result<FileUploadParts>> create_client_file_upload(
    ClientIdentifier client_identifier, Config config, WatchReceiver<NvPipeInfoResult> pipe_info,
    PipeRefreshKicker kicker) {
  Encryptor encryptor(config, pipe_info);
  auto uploader = co_await FileUploader::create(std::move(client_identifier), std::move(config),
                                                std::move(pipe_info), std::move(kicker));
  if (!uploader) co_return std::unexpected(std::move(uploader).error());
  std::shared_ptr<FileUploader> up = std::move(*uploader);
  // The stop function holds the uploader weakly, so it keeps nothing alive. It does nothing once
  // the sink and every other holder have released the uploader.
  std::weak_ptr<FileUploader> weak = up;
  co_return FileUploadParts{
      std::make_shared<ClientFileSink>(std::move(encryptor), std::move(up)), [weak] {
        if (auto u = weak.lock()) (void)u->shutdown();
      }};
}

}  // namespace nv
