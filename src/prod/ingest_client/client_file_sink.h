// The file mode of a client's channels: the client's Encryptor and FileUploader behind the
// channel-facing sink, built once at client creation and shared by every channel it opens.
// Any task may encrypt, name and upload at once. The uploader's pipe information watcher stops
// when the client stops it (close, invalidation) or when the last reference to it goes.
#pragma once

#include <asio/awaitable.hpp>

#include "prod/ingest_client/ingest_client.h"

namespace nv {

// Builds the stage client of the current pipe information, starts the uploader's watcher and
// pairs the uploader with an Encryptor over its own pipe information receiver.
asio::awaitable<Result<FileUploadParts>> create_client_file_upload(
    ClientIdentifier client_identifier, Config config, WatchReceiver<NvPipeInfoResult> pipe_info,
    PipeRefreshKicker kicker);

}  // namespace nv
