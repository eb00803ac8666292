/*
 * Builds an S3 upload whose first body and rebuilds all start at byte 0, and an HTTP body that
 * counts offsets from the stream's cursor at construction.
 */
#include "util/stream/body.h"

#include <string>
#include <utility>

namespace nv {

S3UploadBody Stream::into_s3_body() const {
  S3BodyFactory factory{*this};
  S3Body body = factory.rebuild();
  return S3UploadBody{std::move(body), std::move(factory)};
}

HttpBody::HttpBody(Stream stream) : stream_(std::move(stream)) {
  start_ = stream_.offset();
  // A 10-byte stream at offset 3 gives a 7-byte body.
  size_ = stream_.len() - start_;
}

void HttpBody::rewind() {
  // Cannot fail: start_ is within the payload.
  (void)stream_.seek(start_);
}

std::expected<void, IoError> HttpBody::seek(std::uint64_t offset) {
  if (offset > size_) {
    return std::unexpected(IoError{IoError::Kind::InvalidInput,
                                   "Cannot seek to offset " + std::to_string(offset) +
                                       " - stream is only " + std::to_string(size_) + " bytes"});
  }
  return stream_.seek(start_ + offset);
}

}  // namespace nv
