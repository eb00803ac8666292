#include "util/stream/stream.h"

// For ZSTD_getFrameProgression: how much input the workers of a parallel compression have
// compressed (exported by the shared library as well).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/log/log.h"
#include "util/sync/mutex.h"

namespace nv {
namespace {

constexpr std::string_view kLogTarget = "core::util::stream";

// Compression reads a payload of several chunks in steps of this size and stages zstd's output
// here before appending it to the result, so that no step copies more than it must.
constexpr std::uint64_t kCompressReadStep = 1u << 20;
constexpr std::size_t kCompressStagingSize = 32'768;
constexpr int kCompressionLevel = 3;

const SharedChunks& empty_chunks() {
  static const SharedChunks kEmpty = make_chunks({});
  return kEmpty;
}

// Output bytes to reserve once `out` bytes have come from `in` of `total` input bytes: the
// whole input at the ratio seen so far, with an eighth to spare.
std::size_t projected_output(std::uint64_t out, std::uint64_t in, std::uint64_t total) {
  if (in == 0) return out;
  const long double projected = static_cast<long double>(out) * total / in;
  return static_cast<std::size_t>(projected + projected / 8);
}

// Compression contexts kept for reuse, at most `max_idle` of them idle. A fresh context costs
// tens of microseconds to allocate and initialise, more than compressing a small batch takes.
// A context given back is reset by `reset` (also after an error) before it waits for its next
// compression; one given back to a full pool is freed.
class CctxPool {
 public:
  // Contexts of compressions on the caller's thread. A reused one is reset to its initial state
  // (every parameter and dictionary cleared, only the allocated workspace kept), so the frames
  // it produces are byte for byte those of a fresh one. A few stay idle (about 3 MB each at
  // level 3), so the pool's memory is bounded however many threads compress at once.
  static CctxPool& single() {
    // Never destroyed: a worker thread may still compress while the process exits.
    static CctxPool* pool = new CctxPool(ZSTD_reset_session_and_parameters,
                                         std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    return *pool;
  }
  // Contexts with zstd workers, kept for the next large payload (defined below, with their
  // limits).
  static CctxPool& parallel();

  // An idle context, or null when none is.
  ZSTD_CCtx* take() {
    MutexLock lock(mu_);
    if (idle_.empty()) return nullptr;
    ZSTD_CCtx* cctx = idle_.back();
    idle_.pop_back();
    return cctx;
  }

  void release(ZSTD_CCtx* cctx) {
    ZSTD_CCtx_reset(cctx, reset_);
    {
      MutexLock lock(mu_);
      if (idle_.size() < max_idle_) {
        idle_.push_back(cctx);
        return;
      }
    }
    ZSTD_freeCCtx(cctx);
  }

  // Frees every idle context; contexts in use come back and are kept as before.
  std::size_t drop_idle() {
    std::vector<ZSTD_CCtx*> idle;
    {
      MutexLock lock(mu_);
      idle.swap(idle_);
    }
    for (ZSTD_CCtx* cctx : idle) ZSTD_freeCCtx(cctx);
    return idle.size();
  }

 private:
  CctxPool(ZSTD_ResetDirective reset, std::size_t max_idle) : reset_(reset), max_idle_(max_idle) {}

  Mutex mu_;
  std::vector<ZSTD_CCtx*> idle_ NV_GUARDED_BY(mu_);
  const ZSTD_ResetDirective reset_;
  const std::size_t max_idle_;
};

// A single-threaded context, reused when one is idle.
ZSTD_CCtx* single_context() {
  ZSTD_CCtx* idle = CctxPool::single().take();
  return idle ? idle : ZSTD_createCCtx();
}

struct CctxRelease {
  void operator()(ZSTD_CCtx* cctx) const { CctxPool::single().release(cctx); }
};

// Output buffers of one-pass compression, kept for reuse: a fresh buffer of a batch's size
// faults its pages in anew on every batch. A few of at most kMaxPooledScratch bytes stay idle.
class ScratchPool {
 public:
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
  };

  static ScratchPool& instance() {
    // Never destroyed, as the context pool.
    static ScratchPool* pool = new ScratchPool;
    return *pool;
  }

  Buffer acquire(std::size_t size) {
    {
      MutexLock lock(mu_);
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->size >= size) {
          Buffer b = std::move(*it);
          idle_.erase(it);
          return b;
        }
      }
    }
    return Buffer{std::make_unique_for_overwrite<std::uint8_t[]>(size), size};
  }

  void release(Buffer b) {
    if (b.size > kMaxPooledScratch) return;
    MutexLock lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(b));
  }

  // Frees every idle buffer.
  std::size_t drop_idle() {
    std::vector<Buffer> idle;
    {
      MutexLock lock(mu_);
      idle.swap(idle_);
    }
    return idle.size();
  }

 private:
  static constexpr std::size_t kMaxPooledScratch = 8u << 20;
  static constexpr std::size_t kMaxIdle = 4;
  Mutex mu_;
  std::vector<Buffer> idle_ NV_GUARDED_BY(mu_);
};

// A payload of at least kParallelMinInput bytes (a file-mode batch, up to a file's size) is
// compressed by several zstd workers into one frame: on one thread it would take several times
// as long as its rows took to arrive. At most kParallelCompressions run at once in the process
// (two channels streaming files both get workers), so the workers' threads and job buffers
// (about 35 MiB each) stay bounded; any other compresses on its own thread with a pooled context.
constexpr std::uint64_t kParallelMinInput = 8u << 20;
constexpr int kParallelCompressions = 2;
constexpr int kParallelWorkers = 3;
constexpr int kParallelJobSize = 2 << 20;

std::atomic<int>& parallel_running() {
  static std::atomic<int> running{0};
  return running;
}

// Contexts with zstd workers kept for the next large payload, at most kParallelCompressions:
// a fresh one starts its threads and allocates its job and input buffers (tens of MB), and
// faulting those in anew for every file cost more CPU than copying the file's rows once. A
// reused one is reset to a new frame only and keeps its parameters, threads and buffers.
CctxPool& CctxPool::parallel() {
  // Never destroyed, as the single-threaded pool.
  static CctxPool* pool = new CctxPool(ZSTD_reset_session_only, kParallelCompressions);
  return *pool;
}

// Gives a parallel context back for the next large payload and lets that payload use workers.
struct ParallelRelease {
  void operator()(ZSTD_CCtx* cctx) const {
    CctxPool::parallel().release(cctx);
    parallel_running().fetch_sub(1, std::memory_order_acq_rel);
  }
};
using ParallelContext = std::unique_ptr<ZSTD_CCtx, ParallelRelease>;

// Segments of frames written by ZstdFrameWriter::finish_segments, kept for the next frame.
class SegmentPool {
 public:
  static SegmentPool& instance() {
    // Never destroyed, as the context pool.
    static SegmentPool* pool = new SegmentPool;
    return *pool;
  }

  Chunk acquire() {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        Chunk c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    Chunk c;
    c.reserve(kFrameSegmentSize);
    return c;
  }

  void release(ChunkList& chunks) {
    MutexLock lock(mu_);
    for (Chunk& c : chunks) {
      if (idle_.size() >= kMaxIdle) return;
      if (c.capacity() != kFrameSegmentSize) continue;
      c.clear();
      idle_.push_back(std::move(c));
    }
  }

  std::size_t drop_idle() {
    std::vector<Chunk> idle;
    {
      MutexLock lock(mu_);
      idle.swap(idle_);
    }
    return idle.size();
  }

 private:
  // Two files of 64 MiB being uploaded and built, at the ratio of ordinary rows.
  static constexpr std::size_t kMaxIdle = 48;
  Mutex mu_;
  std::vector<Chunk> idle_ NV_GUARDED_BY(mu_);
};

// Set while zstd workers could not be started, so that a process short of threads is told once,
// not for every large payload, and told again after workers started and then failed anew.
std::atomic<bool>& workers_failing() {
  static std::atomic<bool> failing{false};
  return failing;
}

// Starts the workers of a fresh context. zstd starts them when its first frame begins, and when
// a thread cannot start (a process at its thread limit, `ulimit -u`, or out of memory) it fails
// that frame with a memory error, and every later one on the context: the batch would fail, and
// with it the channel. Begun here on no input, the failure costs nothing written; the context is
// then made ready for its frame as a reused one is. False when the workers did not start.
bool start_workers(ZSTD_CCtx* cctx, int workers) {
  static constexpr std::uint8_t kNothing = 0;
  std::uint8_t sink[64];
  ZSTD_inBuffer in{&kNothing, 0, 0};
  ZSTD_outBuffer out{sink, sizeof sink, 0};
  const std::size_t rc = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue);
  if (ZSTD_isError(rc)) {
    if (!workers_failing().exchange(true)) {
      NV_LOG_WARN(kLogTarget,
                  "A zstd compression worker could not start ({}): the process may be at its "
                  "thread limit (ulimit -u) or out of memory. Payloads of {} MiB or more are "
                  "compressed on their caller's thread, without the {} workers, until workers "
                  "can start again",
                  ZSTD_getErrorName(rc), kParallelMinInput >> 20, workers);
    }
    return false;
  }
  workers_failing().store(false);
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
  return true;
}

// A context with zstd workers for `input_size` bytes; null when the input is small, the machine
// has few cores, zstd was built without threads, kParallelCompressions are running, or its
// workers could not start.
ParallelContext parallel_context(std::uint64_t input_size) {
  static const unsigned cores = std::thread::hardware_concurrency();
  if (input_size < kParallelMinInput || cores <= 2) return nullptr;
  int running = parallel_running().load(std::memory_order_relaxed);
  do {
    if (running >= kParallelCompressions) return nullptr;
  } while (!parallel_running().compare_exchange_weak(running, running + 1,
                                                      std::memory_order_acq_rel));
  if (ZSTD_CCtx* idle = CctxPool::parallel().take()) return ParallelContext{idle};
  ZSTD_CCtx* raw = ZSTD_createCCtx();
  const int workers = std::min<int>(kParallelWorkers, static_cast<int>(cores) - 1);
  if (raw != nullptr && !ZSTD_isError(ZSTD_CCtx_setParameter(raw, ZSTD_c_nbWorkers, workers)) &&
      !ZSTD_isError(ZSTD_CCtx_setParameter(raw, ZSTD_c_jobSize, kParallelJobSize)) &&
      start_workers(raw, workers)) {
    return ParallelContext{raw};
  }
  // Only a context with running workers goes to the parallel pool: one that could not be set up
  // or whose workers did not start is freed, and the next large payload tries a fresh one, so
  // compression gets its workers back once threads can start again.
  ZSTD_freeCCtx(raw);
  parallel_running().fetch_sub(1, std::memory_order_acq_rel);
  return nullptr;
}

// The context of one compression of `input_size` bytes: parallel for a large input when
// possible, else one from the pool. Null only when zstd cannot make a context.
class CompressionContext {
 public:
  explicit CompressionContext(std::uint64_t input_size)
      : parallel_(parallel_context(input_size)), pooled_(parallel_ ? nullptr : single_context()) {}
  ZSTD_CCtx* get() const { return parallel_ ? parallel_.get() : pooled_.get(); }
  bool parallel() const { return parallel_ != nullptr; }

 private:
  ParallelContext parallel_;
  std::unique_ptr<ZSTD_CCtx, CctxRelease> pooled_;
};

// The context of one compression of `input_size` bytes, set to the compression level.
Result<CompressionContext> leveled_context(std::uint64_t input_size) {
  CompressionContext cctx(input_size);
  if (!cctx.get())
    return std::unexpected(IngestError::fatal("Unable to create ZSTD compression context"));
  const std::size_t rc =
      ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kCompressionLevel);
  if (ZSTD_isError(rc)) return std::unexpected(IngestError::fatal(ZSTD_getErrorName(rc)));
  return cctx;
}

}  // namespace

std::size_t release_idle_compression_memory() {
  return CctxPool::single().drop_idle() + ScratchPool::instance().drop_idle() +
         CctxPool::parallel().drop_idle() + SegmentPool::instance().drop_idle();
}

std::shared_ptr<ChunkList> make_segment_chunks(ChunkList segments) {
  return std::shared_ptr<ChunkList>(new ChunkList(std::move(segments)), [](ChunkList* list) {
    // Nothing reads the chunks any more.
    std::unique_ptr<ChunkList> owned(list);
    SegmentPool::instance().release(*owned);
  });
}

Stream::Stream(SharedChunks arrays, std::uint64_t gcs_chunk_size)
    : arrays_(arrays ? std::move(arrays) : empty_chunks()), gcs_chunk_size_(gcs_chunk_size) {
  for (const Chunk& c : *arrays_) total_ += c.size();
  settle();
}

void Stream::settle() {
  const ChunkList& chunks = *arrays_;
  while (index_ + 1 < chunks.size() && position_ >= chunks[index_].size()) {
    ++index_;
    position_ = 0;
  }
}

bool Stream::is_closed() const {
  const ChunkList& chunks = *arrays_;
  if (index_ >= chunks.size()) return true;
  // settle() keeps the cursor off exhausted chunks, so only the last chunk can be exhausted.
  return index_ + 1 == chunks.size() && position_ >= chunks[index_].size();
}

std::optional<std::span<const std::uint8_t>> Stream::next_slice(std::uint64_t max, Cursor cursor) {
  if (is_closed()) return std::nullopt;
  const Chunk& chunk = (*arrays_)[index_];
  const std::uint64_t start = std::min<std::uint64_t>(position_, chunk.size());
  const std::uint64_t n = std::min<std::uint64_t>(chunk.size() - start, max);
  if (cursor == Cursor::kAdvance) {
    position_ = start + n;
    settle();
  }
  return std::span<const std::uint8_t>{chunk.data() + start, static_cast<std::size_t>(n)};
}

std::size_t Stream::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  const auto slice = next_slice(buf.size(), Cursor::kAdvance);
  if (!slice) return 0;
  std::memcpy(buf.data(), slice->data(), slice->size());
  return slice->size();
}

std::size_t Stream::read_vectored(std::span<const std::span<std::uint8_t>> bufs) {
  for (const auto& buf : bufs) {
    if (!buf.empty()) return read(buf);
  }
  return 0;
}

std::size_t Stream::read_fill(std::span<std::uint8_t> buf) {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    const auto slice = next_slice(buf.size() - filled, Cursor::kAdvance);
    if (!slice) break;
    std::memcpy(buf.data() + filled, slice->data(), slice->size());
    filled += slice->size();
  }
  return filled;
}

std::expected<void, IoError> Stream::seek(std::uint64_t offset) {
  if (offset > total_) {
    return std::unexpected(IoError{IoError::Kind::InvalidInput,
                                   "Cannot seek to offset " + std::to_string(offset) +
                                       " - stream is only " + std::to_string(total_) + " bytes"});
  }
  const ChunkList& chunks = *arrays_;
  if (offset == 0) {
    index_ = 0;
    position_ = 0;
    settle();
    return {};
  }
  if (offset == total_) {
    // total_ > 0 here, so there is a last chunk.
    index_ = chunks.size() - 1;
    position_ = chunks.back().size();
    return {};
  }
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::uint64_t end = start + chunks[i].size();
    // A boundary offset lands at position 0 of the next chunk that holds bytes.
    if (offset < end) {
      index_ = i;
      position_ = offset - start;
      return {};
    }
    start = end;
  }
  return std::unexpected(
      IoError{IoError::Kind::Other, "Internal error: failed to find position for offset " +
                                        std::to_string(offset) + " in stream of length " +
                                        std::to_string(total_)});
}

void Stream::reset() {
  index_ = 0;
  position_ = 0;
  settle();
}

std::uint64_t Stream::offset() const {
  const ChunkList& chunks = *arrays_;
  if (index_ >= chunks.size()) return total_;
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < index_; ++i) before += chunks[i].size();
  return before + std::min<std::uint64_t>(position_, chunks[index_].size());
}

namespace {

// Appends `bytes` to a frame kept in pooled segments, filling the last segment before taking
// the next one.
void append_to_segments(ChunkList& segments, std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (segments.empty() || segments.back().size() == segments.back().capacity()) {
      segments.push_back(SegmentPool::instance().acquire());
    }
    Chunk& segment = segments.back();
    const std::size_t n = std::min(bytes.size() - at, segment.capacity() - segment.size());
    segment.insert(segment.end(), bytes.data() + at, bytes.data() + at + n);
    at += n;
  }
}

// A frame's last segment filled less than this far is copied into a chunk of its size.
constexpr std::size_t kTailCopyBelow = kFrameSegmentSize / 2;

// Gives a frame's last segment back to the pool when the frame fills less than half of it, and
// puts a copy of its bytes at their exact size in its place: a payload holds at most about twice
// its size while it waits to be sent (a small batch a few KB, not a whole segment), at the cost
// of copying less than half a segment per frame.
void fit_last_segment(ChunkList& segments) {
  if (segments.empty()) return;
  Chunk& last = segments.back();
  if (last.size() >= kTailCopyBelow) return;
  ChunkList spent;
  spent.push_back(std::exchange(last, Chunk(last.begin(), last.end())));
  SegmentPool::instance().release(spent);
}

// One frame of `bytes`, made in one pass and handed to `copy_out`, whose result is returned.
// Compressing into a buffer of the worst-case size lets zstd work straight from the input and
// into the output in one pass; `copy_out` then copies the frame out at its exact size before the
// buffer goes back to the pool.
template <typename CopyOut>
auto compress_one_pass(std::span<const std::uint8_t> bytes, CopyOut copy_out)
    -> Result<std::invoke_result_t<CopyOut, std::span<const std::uint8_t>>> {
  auto cctx = leveled_context(bytes.size());
  if (!cctx) return std::unexpected(std::move(cctx).error());
  ScratchPool::Buffer scratch = ScratchPool::instance().acquire(ZSTD_compressBound(bytes.size()));
  const std::size_t n =
      ZSTD_compress2(cctx->get(), scratch.bytes.get(), scratch.size, bytes.data(), bytes.size());
  if (ZSTD_isError(n)) {
    ScratchPool::instance().release(std::move(scratch));
    return std::unexpected(IngestError::fatal("Unable to perform ZSTD compression"));
  }
  auto out = copy_out(std::span<const std::uint8_t>(scratch.bytes.get(), n));
  ScratchPool::instance().release(std::move(scratch));
  return out;
}

}  // namespace

Result<Chunk> compress_zstd_frame(std::span<const std::uint8_t> bytes) {
  return compress_one_pass(
      bytes, [](std::span<const std::uint8_t> frame) { return Chunk(frame.begin(), frame.end()); });
}

Result<ChunkList> compress_zstd_segments(std::span<const std::uint8_t> bytes) {
  return compress_one_pass(bytes, [](std::span<const std::uint8_t> frame) {
    ChunkList segments;
    const std::size_t rest = frame.size() % kFrameSegmentSize;
    const std::size_t pooled = rest < kTailCopyBelow ? frame.size() - rest : frame.size();
    append_to_segments(segments, frame.first(pooled));
    if (pooled < frame.size()) segments.emplace_back(frame.begin() + pooled, frame.end());
    return segments;
  });
}

Result<Chunk> decompress_zstd_frame(std::span<const std::uint8_t> frame, std::uint64_t max_size) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx{ZSTD_createDCtx(), &ZSTD_freeDCtx};
  if (!dctx) {
    return std::unexpected(IngestError::fatal("Unable to create ZSTD decompression context"));
  }
  Chunk out;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  for (;;) {
    if (out.size() == out.capacity()) {
      // One byte past the limit shows a frame that holds more.
      const std::uint64_t limit = max_size == UINT64_MAX ? max_size : max_size + 1;
      out.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max<std::size_t>(64 * 1024, out.capacity() * 2), limit)));
    }
    const std::size_t at = out.size();
    out.resize(out.capacity());
    ZSTD_outBuffer o{out.data() + at, out.size() - at, 0};
    const std::size_t left = ZSTD_decompressStream(dctx.get(), &o, &in);
    out.resize(at + o.pos);
    if (ZSTD_isError(left)) {
      return std::unexpected(IngestError::fatal(
          std::string("Unable to perform ZSTD decompression: ") + ZSTD_getErrorName(left)));
    }
    if (out.size() > max_size) {
      return std::unexpected(IngestError::fatal("ZSTD frame larger than expected"));
    }
    if (left == 0) break;
    if (in.pos == in.size && o.pos < o.size) {
      return std::unexpected(IngestError::fatal("Truncated ZSTD frame"));
    }
  }
  if (in.pos != in.size) return std::unexpected(IngestError::fatal("Bytes after the ZSTD frame"));
  return out;
}

// Pieces smaller than kDirectWrite are gathered into a staging buffer of this size before zstd
// sees them: a call into zstd per row of a few hundred bytes costs more than the copy.
constexpr std::size_t kWriteStagingSize = 64 * 1024;
constexpr std::size_t kDirectWrite = 4'096;

struct ZstdFrameWriter::State {
  State(std::uint64_t expected, CompressionContext context)
      : expected_size(expected), cctx(std::move(context)) {}

  // Bytes handed to the writer: all that zstd has taken, and what waits in the staging buffer.
  std::uint64_t written() const { return consumed + staged; }

  // Moves what zstd has staged into the frame, growing it to the size the ratio seen so far
  // projects for the whole input rather than by doubling: a doubling chain copies the frame
  // several times and can leave half of a large vector unused while the batch waits to be
  // sent. Workers compress the input they were handed well after taking it, so their ratio is
  // that of the input they have compressed, as zstd reports it. `to_flush`: while the frame is
  // being ended, the bytes zstd has yet to flush.
  void drain(std::optional<std::size_t> to_flush) {
    if (stage.pos == 0) return;
    if (segmented) {
      append_to_segments(segments, {output_stage.get(), stage.pos});
      stage.pos = 0;
      return;
    }
    const std::size_t needed = out.size() + stage.pos;
    if (needed > out.capacity()) {
      // The end of the frame has a known size; a projection that fell short grows by a
      // quarter at least, so that a run of short projections does not copy without end.
      const std::uint64_t total = std::max(expected_size, written());
      std::size_t projected = projected_output(needed, consumed, total);
      if (cctx.parallel()) {
        const ZSTD_frameProgression progress = ZSTD_getFrameProgression(cctx.get());
        projected = projected_output(std::max<std::size_t>(needed, progress.produced),
                                     progress.consumed, total);
      }
      out.reserve(to_flush ? needed + *to_flush
                           : std::max({needed, projected, out.capacity() + out.capacity() / 4}));
    }
    out.insert(out.end(), output_stage.get(), output_stage.get() + stage.pos);
    stage.pos = 0;
  }

  // Hands `bytes` to zstd.
  Result<void> feed(std::span<const std::uint8_t> bytes) {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    while (in.pos < in.size) {
      const std::size_t before = in.pos;
      const std::size_t rc = ZSTD_compressStream(cctx.get(), &stage, &in);
      if (ZSTD_isError(rc)) {
        return std::unexpected(IngestError::fatal("Unable to perform ZSTD compression"));
      }
      consumed += in.pos - before;
      drain(std::nullopt);
    }
    return {};
  }

  Result<void> feed_staged() {
    const std::size_t n = std::exchange(staged, 0);
    if (n == 0) return {};
    return feed({input_stage.get(), n});
  }

  // Ends the frame; its bytes are in `out` or `segments`.
  Result<void> end() {
    if (auto fed = feed_staged(); !fed) return fed;
    while (true) {
      const std::size_t left = ZSTD_endStream(cctx.get(), &stage);
      if (ZSTD_isError(left)) {
        return std::unexpected(IngestError::fatal("Unable to finish ZSTD compression"));
      }
      drain(left);
      if (left == 0) return {};
    }
  }

  std::uint64_t expected_size;
  CompressionContext cctx;
  bool segmented = false;
  std::uint64_t consumed = 0;  // bytes zstd has taken
  Chunk out;
  ChunkList segments;
  std::unique_ptr<std::uint8_t[]> output_stage =
      std::make_unique_for_overwrite<std::uint8_t[]>(kCompressStagingSize);
  ZSTD_outBuffer stage{output_stage.get(), kCompressStagingSize, 0};
  std::unique_ptr<std::uint8_t[]> input_stage;  // made at the first small piece
  std::size_t staged = 0;
};

ZstdFrameWriter::ZstdFrameWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZstdFrameWriter::ZstdFrameWriter(ZstdFrameWriter&&) noexcept = default;
ZstdFrameWriter& ZstdFrameWriter::operator=(ZstdFrameWriter&&) noexcept = default;
ZstdFrameWriter::~ZstdFrameWriter() = default;

Result<ZstdFrameWriter> ZstdFrameWriter::start(std::uint64_t expected_size, bool growing,
                                               bool segmented) {
  auto cctx = leveled_context(growing ? std::max(expected_size, kParallelMinInput) : expected_size);
  if (!cctx) return std::unexpected(std::move(cctx).error());
  auto state = std::make_unique<State>(expected_size, std::move(*cctx));
  state->segmented = segmented;
  return ZstdFrameWriter(std::move(state));
}

Result<ZstdFrameWriter> ZstdFrameWriter::start_exact(std::uint64_t size) {
  auto writer = start(size, false, true);
  if (!writer) return writer;
  const std::size_t rc = ZSTD_CCtx_setPledgedSrcSize(writer->state_->cctx.get(), size);
  if (ZSTD_isError(rc)) return std::unexpected(IngestError::fatal(ZSTD_getErrorName(rc)));
  return writer;
}

std::uint64_t ZstdFrameWriter::input_size() const { return state_ ? state_->written() : 0; }

Result<void> ZstdFrameWriter::write(std::span<const std::uint8_t> bytes) {
  if (!state_) return std::unexpected(IngestError::fatal("ZSTD frame already finished"));
  State& s = *state_;
  if (bytes.size() >= kDirectWrite) {
    if (auto fed = s.feed_staged(); !fed) return fed;
    return s.feed(bytes);
  }
  if (s.staged + bytes.size() > kWriteStagingSize) {
    if (auto fed = s.feed_staged(); !fed) return fed;
  }
  if (!s.input_stage) {
    s.input_stage = std::make_unique_for_overwrite<std::uint8_t[]>(kWriteStagingSize);
  }
  std::memcpy(s.input_stage.get() + s.staged, bytes.data(), bytes.size());
  s.staged += bytes.size();
  return {};
}

Result<Chunk> ZstdFrameWriter::finish() {
  if (!state_) return std::unexpected(IngestError::fatal("ZSTD frame already finished"));
  const std::unique_ptr<State> state = std::move(state_);
  State& s = *state;
  if (auto ended = s.end(); !ended) return std::unexpected(std::move(ended).error());
  if (s.segmented) {
    Chunk out;
    std::size_t n = 0;
    for (const Chunk& c : s.segments) n += c.size();
    out.reserve(n);
    for (const Chunk& c : s.segments) out.insert(out.end(), c.begin(), c.end());
    SegmentPool::instance().release(s.segments);
    return out;
  }
  // A projection made early is off when the start of the payload compresses worse than the
  // rest (many times the frame's size for noise followed by repetitive rows); the frame may wait
  // long to be sent, so it gives back what it will not use.
  if (s.out.capacity() > s.out.size() + s.out.size() / 8) s.out.shrink_to_fit();
  return std::move(s.out);
}

Result<ChunkList> ZstdFrameWriter::finish_segments() {
  if (!state_ || !state_->segmented) {
    auto frame = finish();
    if (!frame) return std::unexpected(std::move(frame).error());
    ChunkList out;
    out.push_back(std::move(*frame));
    return out;
  }
  const std::unique_ptr<State> state = std::move(state_);
  if (auto ended = state->end(); !ended) return std::unexpected(std::move(ended).error());
  fit_last_segment(state->segments);
  return std::move(state->segments);
}

Result<std::vector<std::uint8_t>> Stream::compress_zstd() {
  // The rest of the payload in one chunk (a batch gathered into one buffer) is compressed in
  // one pass, without staging it through zstd's input window.
  if (!is_closed()) {
    const Chunk& chunk = (*arrays_)[index_];
    const std::uint64_t start = std::min<std::uint64_t>(position_, chunk.size());
    if (total_ - offset() == chunk.size() - start) {
      auto frame = compress_zstd_frame(
          std::span<const std::uint8_t>(chunk.data() + start, chunk.size() - start));
      if (!frame) return frame;
      index_ = arrays_->size() - 1;
      position_ = (*arrays_)[index_].size();
      return frame;
    }
  }
  auto writer = ZstdFrameWriter::start(total_ - offset());
  if (!writer) return std::unexpected(std::move(writer).error());
  while (const auto slice = next_slice(kCompressReadStep, Cursor::kAdvance)) {
    if (auto w = writer->write(*slice); !w) return std::unexpected(std::move(w).error());
  }
  return writer->finish();
}

std::optional<Chunk> Stream::next_frame() {
  const ChunkList& chunks = *arrays_;
  while (index_ < chunks.size() && chunks[index_].empty()) ++index_;
  if (index_ >= chunks.size()) return std::nullopt;
  Chunk frame = chunks[index_];
  ++index_;
  position_ = 0;
  settle();
  return frame;
}

bool Stream::frames_ended() const {
  const ChunkList& chunks = *arrays_;
  for (std::size_t i = index_; i < chunks.size(); ++i) {
    if (!chunks[i].empty()) return false;
  }
  return true;
}

SizeHint Stream::frames_size_hint() const {
  const ChunkList& chunks = *arrays_;
  std::uint64_t n = 0;
  for (std::size_t i = index_; i < chunks.size(); ++i) n += chunks[i].size();
  return {n, n};
}

std::optional<Chunk> Stream::next_item() {
  // A configured size of 0 would end the upload before its first byte.
  const std::uint64_t max = gcs_chunk_size_ != 0 ? gcs_chunk_size_ : kDefaultGcsChunkSize;
  const auto slice = next_slice(max, Cursor::kAdvance);
  if (!slice || slice->empty()) return std::nullopt;
  return Chunk(slice->begin(), slice->end());
}

std::string Stream::fmt_debug() const {
  std::string s = "Stream { arrays: [";
  bool first_chunk = true;
  for (const Chunk& c : *arrays_) {
    if (!first_chunk) s += ", ";
    first_chunk = false;
    s += '[';
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (i) s += ", ";
      s += std::to_string(c[i]);
    }
    s += ']';
  }
  s += "], current_array_index: " + std::to_string(index_) +
       ", current_position: " + std::to_string(position_) +
       ", gcs_chunk_size: " + std::to_string(gcs_chunk_size_) + " }";
  return s;
}

}  // namespace nv
