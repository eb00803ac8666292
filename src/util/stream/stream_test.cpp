#include "util/stream/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/chunks.h"
#include "util/log/log_capture.h"

namespace nv {
namespace {

using ::testing::ElementsAre;

using testing::chunks_of;
using testing::concat;

// Reads the stream to its end with Stream::read and a buffer of `buf_size`, recording each count.
std::vector<std::size_t> read_counts(Stream& s, std::size_t buf_size,
                                     std::vector<std::uint8_t>* bytes = nullptr) {
  std::vector<std::size_t> counts;
  std::vector<std::uint8_t> buf(buf_size);
  for (int guard = 0; guard < 1000; ++guard) {
    const std::size_t n = s.read(buf);
    counts.push_back(n);
    if (n == 0) break;
    if (bytes) bytes->insert(bytes->end(), buf.begin(), buf.begin() + n);
  }
  return counts;
}

std::vector<std::uint8_t> decompress(const std::vector<std::uint8_t>& frame) {
  // Exactly one frame, and nothing after it.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
  std::vector<std::uint8_t> out;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx{ZSTD_createDCtx(), &ZSTD_freeDCtx};
  std::vector<std::uint8_t> buf(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::size_t rc = 1;
  while (in.pos < in.size || rc != 0) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    rc = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(rc)) {
      ADD_FAILURE() << ZSTD_getErrorName(rc);
      break;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + o.pos);
    if (o.pos == 0 && in.pos == in.size && rc != 0) {
      ADD_FAILURE() << "truncated frame";
      break;
    }
  }
  return out;
}

TEST(StreamTest, EmptyChunkList) {
  for (SharedChunks chunks : {make_chunks({}), SharedChunks{}}) {
    Stream s{chunks, 65536};
    EXPECT_EQ(s.len(), 0u);
    EXPECT_TRUE(s.is_empty());
    EXPECT_TRUE(s.is_closed());
    EXPECT_FALSE(s.next_slice(10, Stream::Cursor::kAdvance));
    std::vector<std::uint8_t> buf(10);
    EXPECT_EQ(s.read(buf), 0u);
    EXPECT_TRUE(s.seek(0));
    const auto err = s.seek(1);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind, IoError::Kind::InvalidInput);
    EXPECT_EQ(err.error().message, "Cannot seek to offset 1 - stream is only 0 bytes");
    auto frame = s.compress_zstd();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->empty());
    EXPECT_TRUE(decompress(*frame).empty());
  }
}

TEST(StreamTest, ReadStopsAtChunkBoundaries) {
  Stream s{chunks_of({3, 5})};
  EXPECT_THAT(read_counts(s, 100), ElementsAre(3, 5, 0));
  EXPECT_TRUE(s.is_closed());
  EXPECT_EQ(s.len(), 8u);

  Stream big{chunks_of({100'000, 10})};
  EXPECT_THAT(read_counts(big, 65'536), ElementsAre(65'536, 34'464, 10, 0));
}

TEST(StreamTest, ReadWithEmptyBufferMovesNothing) {
  Stream s{chunks_of({3, 5})};
  EXPECT_EQ(s.read({}), 0u);
  EXPECT_EQ(s.current_array_index(), 0u);
  EXPECT_EQ(s.current_position(), 0u);
  EXPECT_THAT(read_counts(s, 100), ElementsAre(3, 5, 0));
}

TEST(StreamTest, NextSliceNeverCrossesAChunk) {
  Stream s{chunks_of({5})};
  std::vector<std::size_t> sizes;
  while (auto slice = s.next_slice(2, Stream::Cursor::kAdvance)) sizes.push_back(slice->size());
  EXPECT_THAT(sizes, ElementsAre(2, 2, 1));
  EXPECT_FALSE(s.next_slice(2, Stream::Cursor::kAdvance));

  Stream two{chunks_of({3, 5})};
  auto peek = two.next_slice(100, Stream::Cursor::kStay);
  ASSERT_TRUE(peek);
  EXPECT_EQ(peek->size(), 3u);
  EXPECT_EQ(two.current_position(), 0u);  // no advance
  auto first = two.next_slice(100, Stream::Cursor::kAdvance);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 3u);
  // Having read the last byte of a chunk, the cursor stands at the start of the next one.
  EXPECT_EQ(two.current_array_index(), 1u);
  EXPECT_EQ(two.current_position(), 0u);
  // A slice is a view into the chunk, not a copy.
  auto second = two.next_slice(100, Stream::Cursor::kAdvance);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data(), (*two.arrays())[1].data());
}

// An empty chunk inside the payload must never read as its end: the Azure and Google Cloud
// Storage uploads stop at the first read of 0 and would store a truncated object.
TEST(StreamTest, EmptyChunksAreSteppedOver) {
  const SharedChunks chunks = chunks_of({0, 3, 0, 0, 5, 0});
  Stream s{chunks};
  EXPECT_EQ(s.len(), 8u);
  EXPECT_FALSE(s.is_closed());
  std::vector<std::uint8_t> bytes;
  EXPECT_THAT(read_counts(s, 100, &bytes), ElementsAre(3, 5, 0));
  EXPECT_EQ(bytes, concat(chunks));
  EXPECT_TRUE(s.is_closed());

  Stream slices{chunks};
  std::vector<std::size_t> sizes;
  while (auto slice = slices.next_slice(4, Stream::Cursor::kAdvance))
    sizes.push_back(slice->size());
  EXPECT_THAT(sizes, ElementsAre(3, 4, 1));

  Stream only_empty{make_chunks({{}, {}})};
  EXPECT_TRUE(only_empty.is_closed());
  EXPECT_FALSE(only_empty.next_slice(4, Stream::Cursor::kAdvance));
}

TEST(StreamTest, ReadVectoredUsesFirstNonEmptyBuffer) {
  Stream s{chunks_of({3, 5})};
  std::vector<std::uint8_t> a, b(2), c(10);
  const std::span<std::uint8_t> bufs[] = {a, b, c};
  EXPECT_EQ(s.read_vectored(bufs), 2u);
  EXPECT_THAT(c, ::testing::Each(0));
  EXPECT_EQ(s.read_vectored(std::span<const std::span<std::uint8_t>>(bufs, 1)), 0u);
  EXPECT_EQ(s.read_vectored({}), 0u);
  EXPECT_EQ(s.current_position(), 2u);
}

TEST(StreamTest, ReadFillCrossesChunks) {
  const SharedChunks chunks = chunks_of({3, 0, 5, 4});
  Stream s{chunks};
  std::vector<std::uint8_t> all, buf(5);
  std::vector<std::size_t> counts;
  while (std::size_t n = s.read_fill(buf)) {
    counts.push_back(n);
    all.insert(all.end(), buf.begin(), buf.begin() + n);
  }
  EXPECT_THAT(counts, ElementsAre(5, 5, 2));
  EXPECT_EQ(all, concat(chunks));
}

TEST(StreamTest, SeekPlacesTheCursor) {
  struct Case {
    std::uint64_t offset;
    std::uint64_t index;
    std::uint64_t position;
    bool closed;
  };
  const Case kCases[] = {
      {0, 0, 0, false}, {2, 0, 2, false}, {3, 1, 0, false}, {4, 1, 1, false}, {8, 1, 5, true},
  };
  for (const auto& c : kCases) {
    Stream s{chunks_of({3, 5})};
    ASSERT_TRUE(s.seek(c.offset)) << c.offset;
    EXPECT_EQ(s.current_array_index(), c.index) << c.offset;
    EXPECT_EQ(s.current_position(), c.position) << c.offset;
    EXPECT_EQ(s.is_closed(), c.closed) << c.offset;
    EXPECT_EQ(s.offset(), c.offset);
  }

  // Boundaries land at the start of the next chunk that holds bytes.
  Stream gaps{chunks_of({0, 3, 0, 5})};
  ASSERT_TRUE(gaps.seek(3));
  EXPECT_EQ(gaps.current_array_index(), 3u);
  EXPECT_EQ(gaps.current_position(), 0u);
  ASSERT_TRUE(gaps.seek(0));
  EXPECT_EQ(gaps.current_array_index(), 1u);
  std::vector<std::uint8_t> buf(1);
  ASSERT_EQ(gaps.read(buf), 1u);
  EXPECT_EQ(buf[0], (*gaps.arrays())[1][0]);
}

TEST(StreamTest, SeekPastTheEndFailsAndKeepsTheCursor) {
  Stream s{chunks_of({3, 5})};
  ASSERT_TRUE(s.seek(4));
  const auto err = s.seek(9);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, IoError::Kind::InvalidInput);
  EXPECT_EQ(err.error().message, "Cannot seek to offset 9 - stream is only 8 bytes");
  EXPECT_EQ(s.current_array_index(), 1u);
  EXPECT_EQ(s.current_position(), 1u);
}

TEST(StreamTest, ResetAndCloneHaveTheirOwnCursor) {
  const SharedChunks chunks = chunks_of({3, 5});
  Stream s{chunks};
  std::vector<std::uint8_t> buf(2);
  ASSERT_EQ(s.read(buf), 2u);
  Stream copy = s.clone();
  EXPECT_EQ(copy.arrays(), chunks);  // shared, not copied
  EXPECT_THAT(read_counts(copy, 100), ElementsAre(1, 5, 0));
  EXPECT_EQ(s.current_position(), 2u);  // the original did not move
  s.reset();
  EXPECT_EQ(s.offset(), 0u);
  EXPECT_THAT(read_counts(s, 100), ElementsAre(3, 5, 0));
}

TEST(StreamTest, DebugForm) {
  Stream s{make_chunks({{1, 2, 3}, {}, {255}}), 7};
  ASSERT_TRUE(s.seek(1));
  EXPECT_EQ(s.fmt_debug(),
            "Stream { arrays: [[1, 2, 3], [], [255]], current_array_index: 0, "
            "current_position: 1, gcs_chunk_size: 7 }");
  EXPECT_EQ(Stream{nullptr}.fmt_debug(),
            "Stream { arrays: [], current_array_index: 0, current_position: 0, "
            "gcs_chunk_size: 65536 }");
}

TEST(StreamCompressTest, RoundTripsManyChunks) {
  // Compressible rows and incompressible noise, in chunks on and off the 4 KiB read step,
  // with empty chunks between them; the noise overflows the 32 KiB staging buffer.
  std::mt19937 rng{42};
  ChunkList list;
  for (std::size_t n : {1u, 4096u, 4097u, 0u, 70'000u, 0u, 123u, 300'000u}) {
    Chunk c(n);
    const bool noise = n >= 70'000;
    for (std::size_t i = 0; i < n; ++i) {
      c[i] = noise ? static_cast<std::uint8_t>(rng())
                   : static_cast<std::uint8_t>("{\"a\":1}\n"[i % 8]);
    }
    list.push_back(std::move(c));
  }
  const SharedChunks chunks = make_chunks(std::move(list));
  Stream s{chunks};
  auto frame = s.compress_zstd();
  ASSERT_TRUE(frame) << frame.error().get_if<errors::Fatal>()->message;
  EXPECT_EQ(decompress(*frame), concat(chunks));
  EXPECT_TRUE(s.is_closed());
  EXPECT_EQ(s.arrays(), chunks);
  EXPECT_EQ(chunks->size(), 8u);

  // The cursor is left closed: a second call yields the frame of empty content.
  auto again = s.compress_zstd();
  ASSERT_TRUE(again);
  EXPECT_TRUE(decompress(*again).empty());
}

// A compressed batch may wait long to be sent: its frame must not keep much unused memory.
TEST(StreamCompressTest, FrameKeepsLittleSpareCapacity) {
  auto small = Stream{chunks_of({1000})}.compress_zstd();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->capacity(), small->size());

  ChunkList rows;
  for (int i = 0; i < 20'000; ++i) {
    const std::string row = R"({"id":)" + std::to_string(i * 7919 % 100'003) + R"(,"v":")" +
                            std::to_string(i * 31) + "\"}\n";
    rows.emplace_back(row.begin(), row.end());
  }
  auto large = Stream{make_chunks(std::move(rows))}.compress_zstd();
  ASSERT_TRUE(large);
  EXPECT_GT(large->size(), 32'768u);
  EXPECT_LE(large->capacity(), large->size() + large->size() / 8);

  // Noise first, then repetitive rows: the ratio of the start projects a frame many times the
  // size of the one that comes out.
  std::mt19937 rng{7};
  Chunk mixed(16 << 20);
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    mixed[i] = i < (256 << 10) ? static_cast<std::uint8_t>(rng())
                               : static_cast<std::uint8_t>("{\"a\":1}\n"[i % 8]);
  }
  ChunkList list;
  list.push_back(std::move(mixed));
  const SharedChunks chunks = make_chunks(std::move(list));
  auto frame = Stream{chunks}.compress_zstd();
  ASSERT_TRUE(frame);
  EXPECT_EQ(decompress(*frame), concat(chunks));
  EXPECT_LE(frame->capacity(), frame->size() + frame->size() / 8) << frame->size();
}

TEST(StreamCompressTest, CompressesOnlyTheRemainingBytes) {
  const SharedChunks chunks = chunks_of({3, 5});
  Stream s{chunks};
  ASSERT_TRUE(s.seek(4));
  auto frame = s.compress_zstd();
  ASSERT_TRUE(frame);
  const auto all = concat(chunks);
  EXPECT_EQ(decompress(*frame), std::vector<std::uint8_t>(all.begin() + 4, all.end()));
}

// What lies in one chunk from the cursor on is compressed in one pass, which records the
// content size in the frame header; the cursor ends closed as on the streaming path.
TEST(StreamCompressTest, RestInOneChunkIsCompressedInOnePass) {
  struct Case {
    SharedChunks chunks;
    std::uint64_t seek;
  };
  const Case cases[] = {
      {chunks_of({300'000}), 0},
      {chunks_of({300'000, 0, 0}), 1234},
      {chunks_of({5, 300'000}), 5},
      {chunks_of({5, 300'000}), 7},
      {chunks_of({1000}), 1000},
  };
  for (const auto& c : cases) {
    const SharedChunks& chunks = c.chunks;
    Stream s{chunks};
    ASSERT_TRUE(s.seek(c.seek));
    const auto all = concat(chunks);
    const std::vector<std::uint8_t> rest(all.begin() + static_cast<std::ptrdiff_t>(c.seek),
                                         all.end());
    for (int round = 0; round < 2; ++round) {  // the second round reuses the pooled buffers
      Stream again = s.clone();
      auto frame = again.compress_zstd();
      ASSERT_TRUE(frame);
      EXPECT_EQ(decompress(*frame), rest) << c.seek;
      if (!rest.empty()) {
        EXPECT_EQ(ZSTD_getFrameContentSize(frame->data(), frame->size()), rest.size());
      }
      EXPECT_EQ(frame->capacity(), frame->size());
      EXPECT_TRUE(again.is_closed());
      EXPECT_EQ(again.offset(), all.size());
    }
  }
  auto empty = compress_zstd_frame({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(decompress(*empty).empty());
}

// Rows of about 1 KiB with mixed fields, one chunk each, to about `bytes` in all.
ChunkList mixed_rows(std::size_t bytes) {
  std::mt19937_64 rng{11};
  ChunkList rows;
  std::size_t total = 0;
  while (total < bytes) {
    std::string row = R"({"id":)" + std::to_string(rng()) + R"(,"ok":)" +
                      ((rng() & 1) ? "true" : "false") + R"(,"msg":")";
    const std::size_t target = 200 + rng() % 800;
    while (row.size() < target) row += "word" + std::to_string(rng() % 4096) + ' ';
    row += "\"}\n";
    total += row.size();
    rows.emplace_back(row.begin(), row.end());
  }
  return rows;
}

// Payloads of 8 MiB or more are compressed by zstd workers, two such payloads at a time in the
// process: each frame decodes to its payload and keeps little spare capacity, whether it had
// the workers or (compressed beside another) its own thread, from a chunk list or one chunk.
TEST(StreamCompressTest, LargePayloadsRoundTrip) {
  const SharedChunks rows = make_chunks(mixed_rows(12 << 20));
  const std::vector<std::uint8_t> all = concat(rows);
  const SharedChunks whole = make_chunks(ChunkList{all});
  const SharedChunks below = make_chunks(mixed_rows((8 << 20) - (64 << 10)));
  const std::vector<std::uint8_t> below_all = concat(below);
  struct Case {
    const char* name;
    SharedChunks chunks;
    const std::vector<std::uint8_t>* expected;
  };
  const Case cases[] = {
      {"chunk list", rows, &all},
      {"one chunk", whole, &all},
      {"below the threshold", below, &below_all},
  };
  for (const auto& c : cases) {
    auto frame = Stream{c.chunks}.compress_zstd();
    ASSERT_TRUE(frame) << c.name;
    EXPECT_TRUE(decompress(*frame) == *c.expected) << c.name;
    EXPECT_LE(frame->capacity(), frame->size() + frame->size() / 8) << c.name;
  }
  std::vector<std::thread> threads;
  std::vector<int> same(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto frame = Stream{t % 2 ? whole : rows}.compress_zstd();
      same[t] = frame && decompress(*frame) == all;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(same, ::testing::Each(1));
}

// Run in a child process: lowers the thread limit to none (after giving up root, which is exempt
// from it), then compresses a 12 MiB payload in every form. The exit status: 0 when each made the
// payload's frame and one warning was logged, else what went wrong.
int compress_under_a_thread_limit() {
  const ChunkList rows = mixed_rows(12 << 20);
  const SharedChunks list = make_chunks(rows);
  const std::vector<std::uint8_t> all = concat(list);
  if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 2;
  pthread_t thread;
  const auto nothing = [](void*) -> void* { return nullptr; };
  if (::pthread_create(&thread, nullptr, nothing, nullptr) == 0) {
    std::fprintf(stderr, "the thread limit does not hold here\n");
    return 2;
  }
  LogCapture logs(LogLevel::Warn);
  // The frame `writer` makes of the rows, its segments joined.
  const auto written = [&](Result<ZstdFrameWriter> writer) -> Result<Chunk> {
    if (!writer) return std::unexpected(writer.error());
    for (const Chunk& row : rows) {
      if (auto w = writer->write(row); !w) return std::unexpected(w.error());
    }
    auto segments = writer->finish_segments();
    if (!segments) return std::unexpected(segments.error());
    return concat(make_chunks(std::move(*segments)));
  };
  const std::pair<const char*, Result<Chunk>> frames[] = {
      {"one pass", compress_zstd_frame(all)},
      {"chunk list", Stream{list}.compress_zstd()},
      {"file batch", written(ZstdFrameWriter::start(1 << 20, true, true))},
      {"exact size", written(ZstdFrameWriter::start_exact(all.size()))},
  };
  for (const auto& [name, frame] : frames) {
    if (!frame) {
      std::fprintf(stderr, "%s: %s\n", name, frame.error().fmt_display().c_str());
      return 3;
    }
    if (decompress(*frame) != all) {
      std::fprintf(stderr, "%s: another payload\n", name);
      return 4;
    }
  }
  for (const auto& line : logs.lines()) std::fprintf(stderr, "%s\n", line.c_str());
  return logs.lines().size() == 1 ? 0 : 5;
}

// In a process at its thread limit (`ulimit -u`), zstd cannot start the workers of a large
// payload: every form of compression still makes the payload's frame, on the calling thread, and
// one warning names the cause, however many payloads follow.
TEST(StreamCompressTest, UnderAThreadLimitLargePayloadsCompressWithoutWorkers) {
  if (std::thread::hardware_concurrency() <= 2) GTEST_SKIP() << "no zstd workers on 2 cores";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(compress_under_a_thread_limit()), ::testing::ExitedWithCode(0),
              "WARN . core::util::stream .* A zstd compression worker could not start "
              "\\(Allocation error : not enough memory\\): the process may be at its thread "
              "limit \\(ulimit -u\\) or out of memory. Payloads of 8 MiB or more are compressed "
              "on their caller's thread, without the [0-9] workers, until workers can start "
              "again");
}

// Reference frame from a context made for this call alone, fed in the same 4 KiB steps.
std::vector<std::uint8_t> fresh_context_frame(const std::vector<std::uint8_t>& data) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx{ZSTD_createCCtx(), &ZSTD_freeCCtx};
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 3);
  std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()) + 1024);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  for (std::size_t at = 0; at < data.size(); at += 4096) {
    ZSTD_inBuffer in{data.data() + at, std::min<std::size_t>(4096, data.size() - at), 0};
    while (in.pos < in.size) EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream(cctx.get(), &o, &in)));
  }
  while (std::size_t left = ZSTD_endStream(cctx.get(), &o)) EXPECT_FALSE(ZSTD_isError(left));
  out.resize(o.pos);
  return out;
}

// Compression contexts are reused between calls and threads; a reused context must give the
// very frame a fresh one gives, whatever it compressed before.
TEST(StreamCompressTest, ReusedContextsGiveTheSameFrame) {
  const SharedChunks small = chunks_of({100, 0, 5000});
  const SharedChunks large = chunks_of({300'000, 700'000});
  const auto small_ref = fresh_context_frame(concat(small));
  const auto large_ref = fresh_context_frame(concat(large));
  for (int round = 0; round < 3; ++round) {
    auto a = Stream{small}.compress_zstd();
    auto b = Stream{large}.compress_zstd();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, small_ref) << round;
    EXPECT_EQ(*b, large_ref) << round;
  }
  std::vector<std::thread> threads;
  std::vector<int> same(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const SharedChunks& chunks = t % 2 ? large : small;
      auto frame = Stream{chunks}.compress_zstd();
      same[t] = frame && *frame == (t % 2 ? large_ref : small_ref);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(same, ::testing::Each(1));
}

TEST(StreamCompressTest, IdleContextsAndBuffersAreFreedOnRequest) {
  const SharedChunks rows = chunks_of({5000, 20'000});
  (void)release_idle_compression_memory();
  auto frame = compress_zstd_frame(concat(rows));
  ASSERT_TRUE(frame.has_value());
  // The context and the output buffer of that compression were kept, and are freed now, once.
  EXPECT_EQ(release_idle_compression_memory(), 2u);
  EXPECT_EQ(release_idle_compression_memory(), 0u);
  // Compression goes on as before with fresh ones.
  auto again = compress_zstd_frame(concat(rows));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *frame);
  EXPECT_EQ(decompress(*frame), concat(rows));
}

// The frame we produce must be readable by the reference command-line decoder.
TEST(StreamCompressTest, ZstdCommandLineDecodesTheFrame) {
  if (std::system("command -v zstd >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zstd tool";
  ChunkList list;
  for (int i = 0; i < 200; ++i) {
    const std::string row =
        R"({"id":)" + std::to_string(i) + R"(,"name":"row )" + std::to_string(i * 31) + "\"}\n";
    list.emplace_back(row.begin(), row.end());
    if (i % 50 == 0) list.emplace_back();
  }
  const SharedChunks chunks = make_chunks(std::move(list));
  auto frame = Stream{chunks}.compress_zstd();
  ASSERT_TRUE(frame);

  const auto dir =
      std::filesystem::temp_directory_path() / ("nv_stream_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto zst = dir / "payload.ndjson.zst";
  const auto plain = dir / "payload.ndjson";
  {
    std::ofstream f{zst, std::ios::binary};
    f.write(reinterpret_cast<const char*>(frame->data()),
            static_cast<std::streamsize>(frame->size()));
  }
  const std::string cmd = "zstd -q -d -f '" + zst.string() + "' -o '" + plain.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in{plain, std::ios::binary};
  const std::vector<std::uint8_t> decoded{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(decoded, concat(chunks));
  std::filesystem::remove_all(dir);
}

// Rows written piece by piece, in pieces staged (a row, its newline) and pieces handed to zstd
// directly, make the frame compress_zstd makes of the same bytes; a writer that expected little
// but got a file's worth (zstd workers from the start) still makes one frame of every byte.
TEST(ZstdFrameWriterTest, PiecesMakeTheFrameOfTheirBytes) {
  const ChunkList small = mixed_rows(300 << 10);
  const ChunkList large = mixed_rows(10 << 20);
  struct Case {
    const char* name;
    const ChunkList* rows;
    std::uint64_t expected;
    bool growing;
    std::size_t big_every;  // every n-th piece is a 64 KiB run of one byte (0: none)
  };
  const Case cases[] = {
      {"rows and newlines", &small, 300 << 10, false, 0},
      {"staged and direct pieces mixed", &small, 1 << 20, false, 7},
      {"growing past a small guess", &large, 1 << 20, true, 0},
      {"growing, mixed pieces", &large, 64 << 20, true, 50},
  };
  static constexpr std::uint8_t kNewline = '\n';
  for (const auto& c : cases) {
    auto writer = ZstdFrameWriter::start(c.expected, c.growing);
    ASSERT_TRUE(writer) << c.name;
    std::vector<std::uint8_t> all;
    const std::vector<std::uint8_t> run(64 << 10, 'x');
    for (std::size_t i = 0; i < c.rows->size(); ++i) {
      const Chunk& row = (*c.rows)[i];
      // mixed_rows ends each row with its newline: write it apart, as a batch does.
      ASSERT_TRUE(writer->write({row.data(), row.size() - 1})) << c.name;
      ASSERT_TRUE(writer->write({&kNewline, 1})) << c.name;
      all.insert(all.end(), row.begin(), row.end());
      if (c.big_every != 0 && i % c.big_every == 0) {
        ASSERT_TRUE(writer->write(run)) << c.name;
        all.insert(all.end(), run.begin(), run.end());
      }
    }
    EXPECT_EQ(writer->input_size(), all.size()) << c.name;
    auto frame = writer->finish();
    ASSERT_TRUE(frame) << c.name;
    EXPECT_TRUE(decompress(*frame) == all) << c.name;
    EXPECT_LE(frame->capacity(), frame->size() + frame->size() / 8) << c.name;
    if (!c.growing) {
      EXPECT_TRUE(*frame == fresh_context_frame(all)) << c.name;
    }
    EXPECT_FALSE(writer->write(run)) << "a finished writer takes nothing more";
  }
}

// A chunk of a frame in segments: a whole pooled segment, or the frame's last bytes, held in a
// segment only when they fill half of it at least.
bool fits_its_frame(const Chunk& chunk, bool last) {
  if (!last || chunk.size() >= kFrameSegmentSize / 2) return chunk.capacity() == kFrameSegmentSize;
  return chunk.capacity() == chunk.size();
}

TEST(ZstdFrameWriterTest, SegmentsHoldTheFrameAndAreWrittenIntoAgain) {
  const ChunkList rows = mixed_rows(12 << 20);
  std::vector<std::uint8_t> all;
  for (const Chunk& row : rows) all.insert(all.end(), row.begin(), row.end());
  const auto write_all = [&](ZstdFrameWriter& writer) {
    for (const Chunk& row : rows) ASSERT_TRUE(writer.write(row));
  };
  for (const bool growing : {false, true}) {
    SCOPED_TRACE(growing ? "with zstd workers" : "on one thread");
    auto writer = ZstdFrameWriter::start(all.size(), growing, true);
    ASSERT_TRUE(writer);
    write_all(*writer);
    auto segments = writer->finish_segments();
    ASSERT_TRUE(segments);
    ASSERT_GT(segments->size(), 1u) << "the frame should pass one segment";
    std::vector<std::uint8_t> frame;
    std::set<const std::uint8_t*> buffers;
    for (std::size_t i = 0; i < segments->size(); ++i) {
      const Chunk& s = (*segments)[i];
      EXPECT_FALSE(s.empty());
      frame.insert(frame.end(), s.begin(), s.end());
      if (i + 1 == segments->size()) break;
      EXPECT_EQ(s.size(), kFrameSegmentSize);
      buffers.insert(s.data());
    }
    EXPECT_TRUE(decompress(frame) == all);
    // A last segment filled less than half went back to the pool; the payload holds its bytes
    // alone.
    EXPECT_TRUE(fits_its_frame(segments->back(), true));

    // Let go through a payload's chunk list, the segments are written into by the next frame
    // instead of being allocated (and faulted in) anew.
    const std::size_t count = segments->size();
    Stream payload(make_segment_chunks(std::move(*segments)));
    EXPECT_EQ(payload.len(), frame.size());
    payload = Stream(nullptr);
    auto next = ZstdFrameWriter::start(all.size(), growing, true);
    ASSERT_TRUE(next);
    write_all(*next);
    auto again = next->finish_segments();
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), count);
    for (std::size_t i = 0; i + 1 < count; ++i) {
      EXPECT_EQ(buffers.count((*again)[i].data()), 1u) << "a new buffer";
    }
    // Kept, not freed, until the idle memory is handed back.
    (void)Stream(make_segment_chunks(std::move(*again)));
    EXPECT_GE(release_idle_compression_memory(), count);
    // A contiguous frame made by a segmented writer is the same frame.
    auto joined = ZstdFrameWriter::start(all.size(), false, true);
    ASSERT_TRUE(joined);
    write_all(*joined);
    auto whole = joined->finish();
    ASSERT_TRUE(whole);
    EXPECT_TRUE(decompress(*whole) == all);
  }
  // A batch compressed in one pass, in segments: the same frame as in one buffer, in whole
  // segments and the rest at its size; a frame smaller than a segment holds only its own bytes.
  for (const std::size_t size : {std::size_t{7} << 20, std::size_t{200} << 10}) {
    SCOPED_TRACE(size);
    const std::span<const std::uint8_t> part(all.data(), size);
    auto one = compress_zstd_frame(part);
    auto pieces = compress_zstd_segments(part);
    ASSERT_TRUE(one && pieces);
    std::vector<std::uint8_t> joined;
    for (const Chunk& s : *pieces) {
      EXPECT_TRUE(fits_its_frame(s, &s == &pieces->back())) << s.size() << " " << s.capacity();
      joined.insert(joined.end(), s.begin(), s.end());
    }
    EXPECT_EQ(pieces->size(), (one->size() + kFrameSegmentSize - 1) / kFrameSegmentSize);
    EXPECT_TRUE(joined == *one);
  }
}

TEST(ZstdFrameWriterTest, DecompressChecksTheFrame) {
  const ChunkList rows = mixed_rows(200 << 10);
  const std::vector<std::uint8_t> all = concat(make_chunks(rows));
  const std::vector<std::uint8_t> frame = *Stream{make_chunks(rows)}.compress_zstd();
  std::vector<std::uint8_t> truncated(frame.begin(), frame.end() - 10);
  std::vector<std::uint8_t> trailing = frame;
  trailing.push_back(0);
  const std::string text = "not a zstd frame";
  const std::vector<std::uint8_t> garbage(text.begin(), text.end());
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* frame;
    std::uint64_t max_size;
    bool ok;
  };
  const Case cases[] = {
      {"exact size", &frame, all.size(), true},
      {"room to spare", &frame, std::uint64_t{1} << 40, true},
      {"one byte more than allowed", &frame, all.size() - 1, false},
      {"truncated", &truncated, all.size(), false},
      {"bytes after the frame", &trailing, all.size(), false},
      {"not a frame", &garbage, all.size(), false},
  };
  for (const auto& c : cases) {
    auto out = decompress_zstd_frame(*c.frame, c.max_size);
    ASSERT_EQ(out.has_value(), c.ok) << c.name;
    if (c.ok) EXPECT_TRUE(*out == all) << c.name;
  }
}

}  // namespace
}  // namespace nv
