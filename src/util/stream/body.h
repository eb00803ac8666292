// Request and upload bodies over a payload Stream, in the forms the hand-written HTTP and
// object-store clients read. Google Cloud Storage and Azure read the Stream itself
// (Stream::next_item / source_size / seek, and Stream::read / reset / len / clone).
// Each body is owned and read by one request or upload task at a time; S3BodyFactory::rebuild
// may be called from any thread. A body keeps the payload's chunks alive until it is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "prod/ingest_error.h"
#include "util/stream/stream.h"

namespace nv {

// The body of one insert-rows attempt, read through the HTTP client's read callback: the bytes
// from the given stream's cursor to the end. Built over a new stream for every attempt, so a
// retried request resends the whole payload.
class HttpBody {
 public:
  explicit HttpBody(Stream stream);

  // Exact byte count of the body (the Content-Length), known before the first byte is read.
  std::uint64_t size() const { return size_; }
  // Copies as many bytes as fit into `buf`. Returns 0 only once the body has been read whole
  // (or for an empty buffer), so a 0 always means end of body.
  std::size_t read(std::span<std::uint8_t> buf) { return stream_.read_fill(buf); }
  std::size_t read(char* buf, std::size_t n) {
    return stream_.read_fill({reinterpret_cast<std::uint8_t*>(buf), n});
  }
  // Back to the first byte of the body, for a client that has to send it again.
  void rewind();
  // Moves to `offset` bytes from the start of the body; fails past its end, leaving the
  // position unchanged.
  std::expected<void, IoError> seek(std::uint64_t offset);

 private:
  Stream stream_;
  std::uint64_t start_ = 0;
  std::uint64_t size_ = 0;
};

// One send of an S3 object body, always from the first byte of the payload. Read it either
// chunk by chunk (next_data until nothing, then trailers) or through read(), not both.
class S3Body {
 public:
  // The next chunk, copied whole; nothing at the end of the body. Never an empty buffer.
  std::optional<Chunk> next_data() { return stream_.next_frame(); }
  // The body carries no trailers.
  std::optional<HeaderMap> trailers() const { return std::nullopt; }
  bool is_end_stream() const { return stream_.frames_ended(); }
  SizeHint size_hint() const { return stream_.frames_size_hint(); }

  // Exact length of the whole object.
  std::uint64_t size() const { return stream_.len(); }
  // Copies as many bytes as fit into `buf`; 0 only at the end of the body.
  std::size_t read(std::span<std::uint8_t> buf) { return stream_.read_fill(buf); }
  std::size_t read(char* buf, std::size_t n) {
    return stream_.read_fill({reinterpret_cast<std::uint8_t*>(buf), n});
  }

 private:
  friend class S3BodyFactory;
  explicit S3Body(Stream stream) : stream_(std::move(stream)) {}
  Stream stream_;
};

// Rebuilds the S3 body whenever the client must send it again (a retry, a redirect). Holds the
// payload's chunks until dropped; rebuild() only takes one more reference to them.
class S3BodyFactory {
 public:
  explicit S3BodyFactory(Stream source) : source_(std::move(source)) {}
  // A new body over a fresh cursor on the same chunks, with the same gcs_chunk_size.
  S3Body rebuild() const { return S3Body{Stream{source_.arrays(), source_.gcs_chunk_size()}}; }

 private:
  Stream source_;
};

// What Stream::into_s3_body hands the S3 client: the first body and its rebuild factory.
struct S3UploadBody {
  S3Body body;
  S3BodyFactory factory;
};

}  // namespace nv
