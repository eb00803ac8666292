/*
 * Uploads one file-mode batch's encrypted file and completes its fragment, and lets the informer
 * wait for that upload. file_flush_task fills the caller's skeleton from the sink's answer.
 * wait_for_upload joins the task: an abnormal end becomes FileUploadError, and the upload's own
 * result passes through unchanged.
 */
#include "prod/channel/registration_info.h"

#include <fmt/format.h>

namespace nv {

asio::awaitable<UploadOutcomeBox> file_flush_task(
    FileFragmentInfo skeleton, SharedFileSink sink, EncryptedFile file,
    std::chrono::system_clock::time_point min_append_time) {
  std::string file_name = sink->next_file_name();
  auto uploaded = co_await sink->upload(std::move(file_name), std::move(file));
  if (!uploaded) co_return UploadOutcomeBox{std::unexpected(std::move(uploaded).error())};
  skeleton.file_path = std::move(uploaded->file_path);
  skeleton.file_etag = std::move(uploaded->etag);
  if (uploaded->reencrypted) {
    skeleton.diversifier = std::move(uploaded->reencrypted->diversifier);
    skeleton.master_key_id = std::move(uploaded->reencrypted->master_key_id);
    skeleton.iv_base64 = std::move(uploaded->reencrypted->iv_base64);
  }
  // A minimum append time before the epoch becomes 0 rather than a negative count. Otherwise the
  // value is truncated to whole milliseconds, so 1.5 s past the epoch gives 1500.
  const auto since_epoch = min_append_time.time_since_epoch();
  skeleton.min_append_timestamp_ms =
      since_epoch.count() < 0
          ? 0
          : static_cast<unsigned __int128>(
                std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  co_return UploadOutcomeBox{std::move(skeleton)};
}

asio::awaitable<Result<FileFragmentInfo>> wait_for_upload(
    std::optional<ScopedTask<UploadOutcomeBox>> upload) {
  if (!upload) co_return std::unexpected(IngestError::fatal("Data has already been taken"));
  auto joined = co_await upload->join();
  // The join fails only when the task itself ended abnormally; an upload error arrives inside the
  // box instead.
  if (!joined) {
    co_return std::unexpected(IngestError{errors::FileUploadError{
        fmt::format("FileUploadFuture call panicked, error = {}", joined.error().fmt_display())}});
  }
  co_return std::move(joined->fragment);
}

}  // namespace nv
