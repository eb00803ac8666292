// The messages between a channel's stages: what the host's appends put on the append queue, and
// what the data processor puts on the batch queue for the informer. Plain values, moved from
// stage to stage; each is owned by exactly one stage at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "prod/ingest_error.h"
#include "prod/nv_client/nv_data_client.h"
#include "prod/nv_client/records/request_bodies.h"
#include "util/runtime/oneshot.h"
#include "util/runtime/scoped_task.h"
#include "util/runtime/task.h"
#include "util/stream/stream.h"

namespace nv {

// Appends of at most this many bytes are copied as they are queued: a lender need not hold them.
inline constexpr std::size_t kPackedRowsMax = 16 * 1024;

// Rows in a buffer the request shares: a small append's rows, copied into a block shared with the
// appends around it (a batch of small appends is a few allocations, and the host's own buffer is
// freed on the host's thread; later appends write only past these bytes), or the host's own
// buffer, lent until the block is let go. The bytes never change.
struct PackedRows {
  std::shared_ptr<const std::uint8_t[]> block;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// The rows of one append as the host hands them over: a buffer the channel takes, or bytes the
// host lends (read without a copy while the lender's owner is held).
using AppendedRows = std::variant<Chunk, LentBytes>;

inline std::span<const std::uint8_t> appended_bytes(const AppendedRows& rows) {
  if (const auto* lent = std::get_if<LentBytes>(&rows)) return lent->bytes;
  return std::get<Chunk>(rows);
}

// One queued append. Large rows are moved in from the host, or read from the host's lent buffer,
// and never copied on their way out; small ones are packed.
struct AppendRequest {
  std::optional<std::uint64_t> future_id;  // present exactly when the append waits
  Chunk rows;                              // empty when `packed` holds the rows
  std::optional<std::string> start_offset_token;
  std::optional<std::string> end_offset_token;
  std::uint64_t num_rows = 0;
  std::uint64_t payload_bytes = 0;
  std::chrono::system_clock::time_point append_time;
  PackedRows packed;

  std::span<const std::uint8_t> row_bytes() const {
    if (packed.block) return {packed.block.get() + packed.offset, packed.length};
    return rows;
  }
};

// Fired by the informer once every batch queued before it is delivered; dropped unfired when
// the pipeline stops, which tells the waiter so.
using FlushSender = OneshotSender<std::monostate>;
using FlushReceiver = OneshotReceiver<std::monostate>;

using AppendMessage = std::variant<AppendRequest, FlushSender>;

// A row-mode batch: the NDJSON body (or its zstd frame) and what the insert sends with it.
struct InlineBatch {
  InsertRowsBatch rows;                      // tokens, payload, sizes, minimum append time
  std::optional<std::uint64_t> compressed_size;
  std::vector<std::int64_t> future_id_ranges;
  std::uint64_t row_count = 0;
  std::chrono::system_clock::time_point handover_time;
};

// What a file-flush task ends with: the fragment to register, or the upload's error. Boxed so
// that a task that failed abnormally can be told from an upload that failed.
struct UploadOutcomeBox {
  Result<FileFragmentInfo> fragment;
};

// A file-mode batch: its upload runs in a task of its own; the informer awaits it in queue
// order and registers the fragment. The upload ends with the batch: a channel stopped before it
// registered the file (closed, invalidated) uploads nothing more.
struct FileBatch {
  std::vector<std::int64_t> future_id_ranges;
  std::optional<ScopedTask<UploadOutcomeBox>> upload;  // taken once by the informer
  std::chrono::system_clock::time_point handover_time;
  std::chrono::system_clock::time_point min_append_time;
};

// The flush waiters taken in one cycle, in the order they were taken.
struct FlushRequests {
  std::vector<FlushSender> senders;
};

using ProcessedBatch = std::variant<InlineBatch, FileBatch, FlushRequests>;

// The ids as ascending inclusive (first, last) pairs, runs of consecutive ids merged:
// 3, 4, 5, 9 give 3, 5, 9, 9.
std::vector<std::int64_t> future_id_ranges(std::span<const std::uint64_t> ids);

}  // namespace nv
