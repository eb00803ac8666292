// The file-flush task of a file-mode batch, which uploads the encrypted file and completes its
// fragment, and the informer's wait for that task. One task per file-mode batch on the worker
// runtime; it owns what it uses and ends by itself whether or not anybody waits for it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>

#include "prod/channel/file_sink.h"
#include "prod/channel/processed_batch.h"
#include "prod/ingest_error.h"
#include "prod/nv_client/records/request_bodies.h"

namespace nv {

// Names the file by the client's next file number, uploads it and fills the fragment's path,
// etag and minimum append timestamp into `skeleton`, and its encryption fields when the sink
// encrypted the file again before storing it.
asio::awaitable<UploadOutcomeBox> file_flush_task(FileFragmentInfo skeleton, SharedFileSink sink,
                                                  EncryptedFile file,
                                                  std::chrono::system_clock::time_point
                                                      min_append_time);

// Waits for a batch's file-flush task (taken out of the batch) and takes its fragment: Fatal
// "Data has already been taken" when the handle is gone, FileUploadError "FileUploadFuture call
// panicked, error = ..." when the task ended abnormally, else the upload's own outcome.
// Aborting the wait aborts the upload.
asio::awaitable<Result<FileFragmentInfo>> wait_for_upload(
    std::optional<ScopedTask<UploadOutcomeBox>> upload);

}  // namespace nv
