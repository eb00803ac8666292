#include "prod/ingest_client/client_file_sink.h"

#include "prod/security/encryptor.h"
#include "prod/storage/file_uploader.h"

namespace nv {
namespace {

class ClientFileSink final : public ChannelFileSink {
 public:
  ClientFileSink(Encryptor encryptor, std::shared_ptr<FileUploader> uploader)
      : encryptor_(std::move(encryptor)), uploader_(std::move(uploader)) {}

  Result<EncryptedFile> encrypt_frame(ChunkList frame) override {
    auto e = encryptor_.encrypt_frame(std::move(frame));
    if (!e) return std::unexpected(std::move(e).error());
    return EncryptedFile{std::move(e->payload), std::move(e->diversifier),
                         std::move(e->master_key_id), std::move(e->iv_base64),
                         std::move(e->encryption_version)};
  }
  std::string next_file_name() override { return uploader_->next_file_name(); }
  asio::awaitable<Result<UploadedFileRef>> upload(std::string file_name, Stream payload) override {
    return run_upload(uploader_, std::move(file_name), std::move(payload));
  }

 private:
  static asio::awaitable<Result<UploadedFileRef>> run_upload(std::shared_ptr<FileUploader> up,
                                                             std::string file_name,
                                                             Stream payload) {
    auto r = co_await up->upload(std::move(file_name), std::move(payload));
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return UploadedFileRef{std::move(r->file_path), std::move(r->etag)};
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
  std::weak_ptr<FileUploader> weak = up;
  co_return FileUploadParts{
      std::make_shared<ClientFileSink>(std::move(encryptor), std::move(up)), [weak] {
        if (auto u = weak.lock()) (void)u->shutdown();
      }};
}

}  // namespace nv
