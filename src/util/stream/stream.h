// The payload of one batch on its way out: a shared, immutable list of byte chunks and a read
// cursor that belongs to this stream value alone. Also the body the storage clients read from.
// A Stream value has no lock: one task at a time reads it. The chunk list is shared by reference
// counting and may be read concurrently through any number of streams, each with its own cursor.
// A stream lives for one send (one compression, one request attempt, one upload); dropping it
// releases its reference to the chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "prod/ingest_error.h"

namespace nv {

// One chunk of a payload, e.g. the NDJSON rows of one appended request.
using Chunk = std::vector<std::uint8_t>;
using ChunkList = std::vector<Chunk>;
// Bytes another party lends: they stay as they are while `owner` is held, which may be let go on
// any thread.
struct LentBytes {
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const void> owner;
};
// Built once, never written afterwards, freed with its last reference.
using SharedChunks = std::shared_ptr<const ChunkList>;

inline SharedChunks make_chunks(ChunkList chunks) {
  return std::make_shared<const ChunkList>(std::move(chunks));
}

// One zstd frame (level 3) of `bytes`, made in one pass, with the content size in its header;
// the result has no spare capacity. 8 MiB or more may be compressed by several zstd workers (as
// Stream::compress_zstd); when they cannot start (the process at its thread limit), on the
// calling thread, with a warning. Fails with Fatal when zstd reports an error.
Result<Chunk> compress_zstd_frame(std::span<const std::uint8_t> bytes);

// The frame compress_zstd_frame makes of `bytes`, in pooled segments of kFrameSegmentSize
// bytes, which make_segment_chunks gives back for the next frame, so that a large batch's frame
// is not faulted in anew every time; a rest after the last whole segment that would fill less
// than half a segment (all of a small frame) in a chunk of its exact size, so that a batch holds
// at most about twice its size.
Result<ChunkList> compress_zstd_segments(std::span<const std::uint8_t> bytes);

// Frees the compression contexts and output buffers kept idle for the next compression (a few
// MB each, tens for the contexts with zstd workers), for when nothing is expected to compress
// for a while; compressions that run on keep theirs. Returns how many were freed. Any thread.
std::size_t release_idle_compression_memory();

// Size of the segments a frame is written into by ZstdFrameWriter::finish_segments.
inline constexpr std::size_t kFrameSegmentSize = 1u << 20;

// A chunk list over the segments of a frame made by ZstdFrameWriter::finish_segments or
// compress_zstd_segments (or pieces made from them in place): when its last holder lets it go,
// on whichever thread, the segments go back to be written into by a later frame instead of
// being freed, so that they are not faulted in anew (its chunks of other sizes are freed). At most a few tens of MB are kept. The list
// is not const for its owner, who may rewrite the chunks in place while no stream reads them.
std::shared_ptr<ChunkList> make_segment_chunks(ChunkList segments);

// The bytes of a zstd frame, decompressed; fails (Fatal) on a damaged frame or when it holds
// more than `max_size` bytes.
Result<Chunk> decompress_zstd_frame(std::span<const std::uint8_t> frame, std::uint64_t max_size);

// One zstd frame (level 3) of bytes handed over piece by piece: a batch compressed while its
// rows are still being taken off a queue. The frame is the one Stream::compress_zstd makes of
// the same bytes. `expected_size`, the input the caller expects (a guess), sizes the output;
// 8 MiB or more is compressed by several zstd workers when fewer than two such compressions
// are running in the process and the workers can start (else on the writing thread, which a
// warning says the first time workers cannot start), and then write() may wait for a worker to
// catch up. Used by one thread at a time; dropping a writer unfinished frees its context.
class ZstdFrameWriter {
 public:
  // `growing`: the input may grow well past the guess (a file batch taken while its rows still
  // arrive), so zstd workers are used from the start when they are free. Fails (Fatal) when
  // zstd cannot make a context.
  // `segmented`: the frame is written into pooled segments as it is made, for
  // finish_segments().
  static Result<ZstdFrameWriter> start(std::uint64_t expected_size, bool growing = false,
                                       bool segmented = false);
  // A writer for exactly `size` bytes, written into pooled segments (for finish_segments()):
  // zstd sizes its tables and window to the input, as for a one-pass frame, and the frame's
  // header states its size. Writing other than `size` bytes in all fails the frame.
  static Result<ZstdFrameWriter> start_exact(std::uint64_t size);
  ZstdFrameWriter(ZstdFrameWriter&&) noexcept;
  ZstdFrameWriter& operator=(ZstdFrameWriter&&) noexcept;
  ~ZstdFrameWriter();

  // Adds `bytes` to the frame. Small pieces are gathered into a staging buffer first.
  Result<void> write(std::span<const std::uint8_t> bytes);
  // Ends the frame and returns it, with at most an eighth of its size as spare capacity. The
  // writer is spent afterwards.
  Result<Chunk> finish();
  // Ends the frame and returns it as consecutive segments of kFrameSegmentSize bytes (the last
  // one shorter): for a writer started `segmented`, pooled buffers that the frame was written
  // into as it was made, so that a large frame is neither copied to grow nor faulted in anew for
  // every batch, except a last segment filled less than half, whose bytes are copied into a
  // chunk of their size and which goes back to the pool; else the one chunk finish() gives. The
  // writer is spent afterwards.
  Result<ChunkList> finish_segments();
  // Bytes written so far.
  std::uint64_t input_size() const;

 private:
  struct State;
  explicit ZstdFrameWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Largest Google Cloud Storage item when the configuration gives none (or 0).
inline constexpr std::uint64_t kDefaultGcsChunkSize = 65'536;
// Read size the Azure client uses for each read of the body.
inline constexpr std::uint64_t kAzureReadBufferSize = 65'536;

// The error of a failed seek: an I/O error kind and its text.
struct IoError {
  enum class Kind : std::uint8_t { InvalidInput, Other };
  Kind kind = Kind::Other;
  std::string message;
};

// Lower and upper bound of the bytes a body will still yield; both exact here.
struct SizeHint {
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
  friend bool operator==(const SizeHint&, const SizeHint&) = default;
};

struct S3UploadBody;

class Stream {
 public:
  // A stream over `arrays` (null reads as an empty list) with its cursor at the first byte.
  explicit Stream(SharedChunks arrays, std::uint64_t gcs_chunk_size = kDefaultGcsChunkSize);

  // Copies share the chunk list and continue from the same cursor, reading on independently.
  Stream(const Stream&) = default;
  Stream& operator=(const Stream&) = default;
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  Stream clone() const { return *this; }

  const SharedChunks& arrays() const { return arrays_; }
  std::uint64_t current_array_index() const { return index_; }
  std::uint64_t current_position() const { return position_; }
  std::uint64_t gcs_chunk_size() const { return gcs_chunk_size_; }

  // Total bytes of all chunks, wherever the cursor stands.
  std::uint64_t len() const { return total_; }
  bool is_empty() const { return total_ == 0; }
  // True when no byte is left to read from the cursor on.
  bool is_closed() const;

  // Whether reading a slice moves the cursor past it.
  enum class Cursor : bool { kStay, kAdvance };
  // A view of at most `max` bytes inside the current chunk, starting at the cursor; nothing
  // when the stream is closed. Empty chunks are stepped over, so the view is empty only when
  // `max` is 0. With Cursor::kAdvance the cursor moves past the view.
  std::optional<std::span<const std::uint8_t>> next_slice(std::uint64_t max, Cursor cursor);

  // Copies at most the rest of the current chunk into `buf`. Returns 0 only at the end of the
  // payload or for an empty buffer; never fails.
  std::size_t read(std::span<std::uint8_t> buf);
  // Reads into the first non-empty buffer alone; 0 when every buffer is empty or at the end.
  std::size_t read_vectored(std::span<const std::span<std::uint8_t>> bufs);
  // Copies as many bytes as fit into `buf`, across chunk boundaries. 0 only at the end of the
  // payload or for an empty buffer. The form a libcurl read callback wants.
  std::size_t read_fill(std::span<std::uint8_t> buf);

  // Moves the cursor to `offset` bytes from the start of the payload. Fails with InvalidInput
  // past the end, leaving the cursor where it was.
  std::expected<void, IoError> seek(std::uint64_t offset);
  // Cursor back to the first byte.
  void reset();
  // Absolute offset of the cursor from the start of the payload.
  std::uint64_t offset() const;

  // One zstd frame (level 3) of the bytes from the cursor to the end. Leaves the cursor at the
  // end and the chunk list untouched. The frame keeps at most an eighth of its size as spare
  // capacity. Bytes that lie in one chunk are compressed in one pass (compress_zstd_frame).
  // A payload of 8 MiB or more is compressed by several zstd workers at once (still one frame)
  // when fewer than two such compressions are running in the process. Fails with Fatal when
  // zstd reports an error.
  Result<std::vector<std::uint8_t>> compress_zstd();

  // Whole-chunk reading, the form of a request body that is sent chunk by chunk. These move
  // the chunk index alone, up to the chunk count; a stream is read either this way or by slices.
  // The next chunk, copied whole; nothing once every chunk has been yielded. Empty chunks are
  // skipped, so a frame is never empty.
  std::optional<Chunk> next_frame();
  bool frames_ended() const;
  // Bytes of the chunks from the current one to the last.
  SizeHint frames_size_hint() const;

  // Google Cloud Storage item source: the next item of at most `gcs_chunk_size` bytes (the
  // default when that is 0) that never crosses a chunk boundary; nothing at the end.
  std::optional<Chunk> next_item();
  // The whole payload, wherever the cursor stands.
  SizeHint source_size() const { return {total_, total_}; }

  // Azure reader: the buffer size its client reads through.
  static constexpr std::uint64_t read_buffer_size() { return kAzureReadBufferSize; }

  // The S3 body over a fresh cursor on the same chunks, and the factory that rebuilds it for
  // every resend (declared in util/stream/body.h).
  S3UploadBody into_s3_body() const;

  // Stream { arrays: [[1, 2], [3]], current_array_index: 0, current_position: 0,
  // gcs_chunk_size: 65536 }
  std::string fmt_debug() const;

 private:
  // Steps from the end of a chunk that is not the last one (an empty chunk included) to the
  // start of the next chunk that holds bytes, so that the cursor never rests where nothing
  // can be read while bytes remain.
  void settle();

  SharedChunks arrays_;
  std::uint64_t index_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t gcs_chunk_size_ = kDefaultGcsChunkSize;
  std::uint64_t total_ = 0;
};

}  // namespace nv
