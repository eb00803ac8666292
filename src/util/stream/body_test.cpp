/*
 * Checks every body and reader form over a payload of chunks. HttpBody reads from the stream's
 * cursor and reports its exact size. S3 bodies restart at byte 0 and can be rebuilt from several
 * threads. GCS items are capped at the configured size and never span two chunks. Azure reads
 * return at most one chunk's bytes each. Empty chunks anywhere in a payload must never be taken
 * for its end.
 */
#include "util/stream/body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "util/stream/stream.h"
#include "testing/chunks.h"

namespace nv {
namespace {

using ::testing::ElementsAre;

using Bytes = std::vector<std::uint8_t>;

using testing::chunks_of;
using testing::concat;

// Drains a body the way a libcurl read callback does: buffers of `buf_size` until a 0.
template <typename Body>
Bytes read_all(Body& body, std::size_t buf_size, std::size_t* calls = nullptr) {
  Bytes all;
  std::vector<char> buf(buf_size);
  std::size_t n_calls = 0;
  // The loop stops at the first 0, so a body returning 0 before its end would yield a short
  // payload and fail the byte comparison.
  while (std::size_t n = body.read(buf.data(), buf.size())) {
    ++n_calls;
    all.insert(all.end(), buf.begin(), buf.begin() + n);
  }
  if (calls) *calls = n_calls;
  return all;
}

// A payload as builders never make it, with empty chunks at the start, middle and end.
const std::initializer_list<std::size_t> kGappy = {0, 70'000, 0, 0, 3, 0, 100'000, 0};

TEST(HttpBodyTest, ReadsThePayloadAcrossChunksUntilTheEnd) {
  // Buffer sizes run from 1 byte to more than the whole 170,003-byte payload. With 7 bytes,
  // 170,003 / 7 rounds up to 24,287 reads, each full but the last, so read_fill crosses chunk
  // boundaries and skips empty chunks within one call.
  for (std::size_t buf_size : {1u, 7u, 16'384u, 65'536u, 1'000'000u}) {
    const SharedChunks chunks = chunks_of(kGappy);
    HttpBody body{Stream{chunks}};
    EXPECT_EQ(body.size(), 170'003u);
    std::size_t calls = 0;
    EXPECT_EQ(read_all(body, buf_size, &calls), concat(chunks)) << buf_size;
    // Every call but the last fills the buffer whole.
    EXPECT_EQ(calls, (170'003 + buf_size - 1) / buf_size) << buf_size;
  }
}

TEST(HttpBodyTest, RewindAndSeekResendTheBody) {
  const SharedChunks chunks = chunks_of({3, 0, 5});
  HttpBody body{Stream{chunks}};
  char buf[4];
  // Four bytes from chunks of 3, 0 and 5 take the whole first chunk and one byte past the empty
  // one.
  ASSERT_EQ(body.read(buf, sizeof buf), 4u);
  body.rewind();
  EXPECT_EQ(read_all(body, 100), concat(chunks));
  // Offsets count from the body's start: 5 is two bytes into the 5-byte chunk.
  ASSERT_TRUE(body.seek(5));
  const Bytes all = concat(chunks);
  EXPECT_EQ(read_all(body, 100), Bytes(all.begin() + 5, all.end()));
  // The body holds 8 bytes, so 9 fails and the message quotes that size.
  const auto err = body.seek(9);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "Cannot seek to offset 9 - stream is only 8 bytes");
}

TEST(HttpBodyTest, StartsWhereTheStreamStands) {
  const SharedChunks chunks = chunks_of({3, 5, 2});
  Stream s{chunks};
  // Offset 3 is a chunk boundary, so the cursor lands at the start of the second chunk.
  ASSERT_TRUE(s.seek(3));
  HttpBody body{s};
  EXPECT_EQ(body.size(), 7u);
  EXPECT_EQ(read_all(body, 100), concat(chunks, 1));
  // Rewind returns to offset 3, where the body began, not to byte 0.
  body.rewind();
  EXPECT_EQ(read_all(body, 100), concat(chunks, 1));

  HttpBody empty{Stream{make_chunks({})}};
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(read_all(empty, 100).empty());
}

TEST(FrameBodyTest, OneFramePerChunkWithExactSize) {
  const SharedChunks chunks = chunks_of({3, 5});
  Stream s{chunks};
  EXPECT_EQ(s.frames_size_hint(), (SizeHint{8, 8}));
  auto f1 = s.next_frame();
  ASSERT_TRUE(f1);
  EXPECT_EQ(*f1, (*chunks)[0]);
  EXPECT_EQ(s.frames_size_hint(), (SizeHint{5, 5}));
  EXPECT_FALSE(s.frames_ended());
  auto f2 = s.next_frame();
  ASSERT_TRUE(f2);
  EXPECT_EQ(*f2, (*chunks)[1]);
  EXPECT_EQ(s.frames_size_hint(), (SizeHint{0, 0}));
  EXPECT_TRUE(s.frames_ended());
  EXPECT_FALSE(s.next_frame());
  EXPECT_FALSE(s.next_frame());

  Stream empty{make_chunks({})};
  EXPECT_TRUE(empty.frames_ended());
  EXPECT_EQ(empty.frames_size_hint(), (SizeHint{0, 0}));
  EXPECT_FALSE(empty.next_frame());
}

TEST(FrameBodyTest, SkipsEmptyChunksAndStartsAtTheCurrentChunk) {
  const SharedChunks chunks = chunks_of({0, 3, 0, 5, 0});
  Stream s{chunks};
  std::vector<std::size_t> sizes;
  while (auto f = s.next_frame()) sizes.push_back(f->size());
  // Empty chunks yield no frame, so only the two non-empty sizes appear.
  EXPECT_THAT(sizes, ElementsAre(3, 5));

  Stream from_second{chunks_of({3, 5, 2})};
  ASSERT_TRUE(from_second.seek(3));
  // Frames start at the cursor's chunk, and the hint counts only its 7 remaining bytes.
  EXPECT_EQ(from_second.frames_size_hint(), (SizeHint{7, 7}));
  sizes.clear();
  while (auto f = from_second.next_frame()) sizes.push_back(f->size());
  EXPECT_THAT(sizes, ElementsAre(5, 2));
}

TEST(S3BodyTest, EverySendStartsAtTheFirstByte) {
  const SharedChunks chunks = chunks_of({3, 0, 5, 4});
  Stream s{chunks};
  ASSERT_TRUE(s.seek(6));  // whatever happened to the stream before
  // The upload ignores the cursor at 6: size and hint both cover all 12 bytes.
  S3UploadBody upload = s.into_s3_body();
  EXPECT_EQ(upload.body.size(), 12u);
  EXPECT_EQ(upload.body.size_hint(), (SizeHint{12, 12}));
  auto first = upload.body.next_data();  // a partial send
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (*chunks)[0]);

  // A rebuilt body starts over at the first chunk after a partial send.
  S3Body again = upload.factory.rebuild();
  Bytes frames;
  while (auto d = again.next_data()) {
    // The payload's empty chunk must not come out as an empty frame.
    EXPECT_FALSE(d->empty());
    frames.insert(frames.end(), d->begin(), d->end());
  }
  EXPECT_EQ(frames, concat(chunks));
  EXPECT_TRUE(again.is_end_stream());
  EXPECT_FALSE(again.trailers());

  S3Body by_read = upload.factory.rebuild();
  EXPECT_EQ(read_all(by_read, 5), concat(chunks));
  // The factory keeps the chunks alive on its own.
  EXPECT_EQ(upload.factory.rebuild().size(), 12u);
}

TEST(S3BodyTest, EmptyPayloadEndsAtOnce) {
  S3UploadBody upload = Stream{make_chunks({})}.into_s3_body();
  EXPECT_TRUE(upload.body.is_end_stream());
  EXPECT_EQ(upload.body.size_hint(), (SizeHint{0, 0}));
  EXPECT_FALSE(upload.body.next_data());
}

TEST(S3BodyTest, RebuildFromManyThreads) {
  const SharedChunks chunks = chunks_of(kGappy);
  // rebuild only reads the factory, so each thread gets its own cursor over the shared chunks.
  const S3UploadBody upload = Stream{chunks}.into_s3_body();
  const Bytes expected = concat(chunks);
  std::vector<std::thread> threads;
  // Plain ints, not bools: std::vector<bool> packs elements into shared words, so four threads
  // each writing their own element would race.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      S3Body body = upload.factory.rebuild();
      ok[t] = read_all(body, 4096) == expected;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(ok, ::testing::Each(1));
}

std::vector<std::size_t> item_sizes(Stream& s) {
  std::vector<std::size_t> sizes;
  while (auto item = s.next_item()) sizes.push_back(item->size());
  return sizes;
}

TEST(GcsSourceTest, ItemsAreBoundedAndNeverCrossAChunk) {
  Stream s{chunks_of({150'000, 10})};
  // 150,000 bytes split into two items of 65,536 and the 18,928 left. The last item stops at the
  // chunk's end, so the 10-byte chunk comes alone.
  EXPECT_THAT(item_sizes(s), ElementsAre(65'536, 65'536, 18'928, 10));

  Stream small{chunks_of({5, 3}), 2};
  // With a limit of 2, the 5-byte chunk gives 2, 2, 1 and the 3-byte chunk 2, 1.
  EXPECT_THAT(item_sizes(small), ElementsAre(2, 2, 1, 2, 1));
}

TEST(GcsSourceTest, EmptyChunksDoNotEndTheUpload) {
  const SharedChunks chunks = chunks_of(kGappy);
  // next_item ends on an empty slice, so this passes only because the cursor skips empty chunks
  // before the last.
  Stream s{chunks};
  Bytes all;
  while (auto item = s.next_item()) all.insert(all.end(), item->begin(), item->end());
  EXPECT_EQ(all, concat(chunks));
}

// A configured item size of 0 would end the source before its first byte and upload an empty
// object; it reads as the default instead.
TEST(GcsSourceTest, ZeroItemSizeStillUploadsThePayload) {
  Stream s{chunks_of({150'000}), 0};
  // 0 reads as the default 65,536, giving the same split as above.
  EXPECT_THAT(item_sizes(s), ElementsAre(65'536, 65'536, 18'928));
}

TEST(GcsSourceTest, SizeAndResumeBySeek) {
  const SharedChunks chunks = chunks_of({3, 5});
  Stream s{chunks};
  // The size covers the whole payload wherever the cursor stands.
  EXPECT_EQ(s.source_size(), (SizeHint{8, 8}));
  ASSERT_TRUE(s.seek(2));
  EXPECT_EQ(s.source_size(), (SizeHint{8, 8}));
  // From offset 2, the first item is the 1 byte left in the first chunk.
  EXPECT_THAT(item_sizes(s), ElementsAre(1, 5));

  ASSERT_TRUE(s.seek(8));
  EXPECT_FALSE(s.next_item());
  const auto err = s.seek(9);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, IoError::Kind::InvalidInput);
  EXPECT_EQ(err.error().message, "Cannot seek to offset 9 - stream is only 8 bytes");

  Stream empty{make_chunks({})};
  EXPECT_EQ(empty.source_size(), (SizeHint{0, 0}));
  EXPECT_FALSE(empty.next_item());
}

// The Azure client reads through buffers of read_buffer_size() until a read returns 0.
Bytes azure_read_all(Stream& s, std::vector<std::size_t>* counts = nullptr) {
  Bytes all;
  std::vector<std::uint8_t> buf(Stream::read_buffer_size());
  while (std::size_t n = s.read(buf)) {
    if (counts) counts->push_back(n);
    all.insert(all.end(), buf.begin(), buf.begin() + n);
  }
  return all;
}

TEST(AzureReaderTest, ReadsEveryChunkInBoundedReads) {
  const SharedChunks chunks = chunks_of({100'000, 0, 0, 7, 0});
  Stream s{chunks};
  EXPECT_EQ(Stream::read_buffer_size(), 65'536u);
  EXPECT_EQ(s.len(), 100'007u);
  EXPECT_FALSE(s.is_empty());
  std::vector<std::size_t> counts;
  EXPECT_EQ(azure_read_all(s, &counts), concat(chunks));
  // Stream::read copies from one chunk per call: 65,536, then the other 34,464 of that chunk, then
  // the 7-byte chunk in a read of its own.
  EXPECT_THAT(counts, ElementsAre(65'536, 34'464, 7));

  // reset reads the body again from the start; a clone reads on its own.
  s.reset();
  std::vector<std::uint8_t> buf(10);
  ASSERT_EQ(s.read(buf), 10u);
  // The clone starts at offset 10, and reading it leaves the original's cursor there.
  Stream clone = s.clone();
  const Bytes all = concat(chunks);
  EXPECT_EQ(azure_read_all(clone), Bytes(all.begin() + 10, all.end()));
  EXPECT_EQ(s.offset(), 10u);
}

TEST(AzureReaderTest, EmptyPayload) {
  Stream s{make_chunks({})};
  EXPECT_EQ(s.len(), 0u);
  EXPECT_TRUE(s.is_empty());
  std::vector<std::uint8_t> buf(Stream::read_buffer_size());
  EXPECT_EQ(s.read(buf), 0u);
}

}  // namespace
}  // namespace nv
