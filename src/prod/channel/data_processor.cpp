#include "prod/channel/data_processor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <variant>

#include "prod/channel/registration_info.h"
#include "util/runtime/scoped_task.h"
#include "util/log/log.h"
#include "util/numeric/saturating.h"

namespace nv {
namespace {
constexpr std::string_view kLogTarget = "core::prod::channel::data_processor";
constexpr auto kBackpressureLogInterval = std::chrono::seconds(60);

void record_ms(const Histogram& h, std::chrono::nanoseconds d) {
  if (auto ms = whole_ms(d)) h.record(*ms);
}

// Room a body is started with beyond the rows queued when it is begun: their newlines and rows
// that arrive while it is taken.
constexpr std::uint64_t kBodySlack = 4 * 1024;
// The smallest segment packed appends are copied into.
constexpr std::uint64_t kMinBodySegment = 16 * 1024;
// Row batches built at once by one channel: compressing the next while the previous one is
// still being compressed lets a channel stream faster than one compression thread. File
// batches, up to a file's size each, are built one at a time.
constexpr std::size_t kRowBuildsInFlight = 2;
// Packed appends gathered as chunks are copied into segments of this size.
constexpr std::size_t kBodySegmentSize = 1u << 20;
// Messages taken off the append queue under one lock: few enough that a host appending
// meanwhile waits only briefly for it.
constexpr std::size_t kTakeRun = 256;

// What a batch's NDJSON body records alike, however it is gathered: each request's rows followed
// by one newline, in dequeue order.
struct BodyRows {
  std::string start_offset_token;
  std::string end_offset_token;
  std::uint64_t row_count = 0;
  std::uint64_t uncompressed_size = 0;  // sum of (rows + 1)
  std::uint64_t requests = 0;
  std::chrono::system_clock::time_point min_append_time;
};

// A frame in one chunk as a list of chunks.
Result<ChunkList> one_chunk(Result<Chunk> frame) {
  if (!frame) return std::unexpected(std::move(frame).error());
  ChunkList out;
  out.push_back(std::move(*frame));
  return out;
}

// Copies `bytes` and their newline onto the end of `out`.
void append_line(Chunk& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.push_back('\n');
}

// About the bytes the body of a batch will hold, taken when `queued` bytes of rows are queued
// and the batch's limit is `limit`: what is queued, with a newline per request and rows that
// arrive meanwhile; a batch cut at its limit passes it by up to one request.
std::uint64_t expected_body_bytes(std::uint64_t queued, std::uint64_t limit) {
  if (queued >= limit) return saturating_add(limit, limit / 4);
  return queued + queued / 16 + kBodySlack;
}

// Each form of body below is started by the batch's first request (`expected` about the bytes
// the batch will hold), takes each request's rows (moving them, or the request, when it keeps
// them; the request's buffers go when the caller drops it), and yields the body as one zstd
// frame or as its rows.

// Writes one row and its newline into the frame.
Result<void> write_line(ZstdFrameWriter& writer, std::span<const std::uint8_t> row) {
  static constexpr std::uint8_t kNewline = '\n';
  auto written = writer.write(row);
  if (written) written = writer.write({&kNewline, 1});
  return written;
}

// A row batch to compress: its requests are held as they came (the host's buffers, packed
// blocks), and their rows are compressed into one frame of their exact size, in pooled segments,
// when the batch is built. Nothing is gathered into a buffer of the batch's size first: with many
// channels taking batches at once, such copies were fresh pages to fault in, and each batch's
// rows held twice.
struct HeldBody {
  std::vector<AppendRequest> requests;

  void start(std::uint64_t /*expected*/) {}

  void add(AppendRequest& request, std::span<const std::uint8_t> /*bytes*/) {
    requests.push_back(std::move(request));
  }

  Result<ChunkList> frame(const DataProcessorCore& /*core*/, std::uint64_t uncompressed_size) const {
    auto writer = ZstdFrameWriter::start_exact(uncompressed_size);
    if (!writer) return std::unexpected(std::move(writer).error());
    for (const AppendRequest& r : requests) {
      if (auto written = write_line(*writer, r.row_bytes()); !written) {
        return std::unexpected(std::move(written).error());
      }
    }
    return writer->finish_segments();
  }

  Result<ChunkList> rows(std::uint64_t uncompressed_size) const {
    ChunkList out(1);
    out.front().reserve(static_cast<std::size_t>(uncompressed_size));
    for (const AppendRequest& r : requests) append_line(out.front(), r.row_bytes());
    return out;
  }
};

// A row batch sent uncompressed: the host's own buffers, with packed appends copied into
// segments between them, each sized to the bytes still expected (at most kBodySegmentSize), so
// that a small batch holds about its size.
struct ChunkedBody {
  ChunkList chunks;
  bool in_segment = false;  // the last chunk is a segment that packed appends are copied into
  std::uint64_t left = 0;   // about the bytes still to come

  void start(std::uint64_t expected) { left = expected; }

  void add(AppendRequest& r, std::span<const std::uint8_t> bytes) {
    const std::uint64_t line = bytes.size() + 1;
    left = left > line ? left - line : 0;
    if (r.packed.block) {
      if (!in_segment || chunks.back().capacity() - chunks.back().size() < line) {
        const std::uint64_t size = std::max(
            line, std::clamp<std::uint64_t>(left + line, kMinBodySegment, kBodySegmentSize));
        chunks.emplace_back().reserve(static_cast<std::size_t>(size));
        in_segment = true;
      }
      append_line(chunks.back(), bytes);
      return;
    }
    in_segment = false;
    // The newline goes into the host's buffer when it has room; a full buffer costs one extra
    // one-byte chunk rather than a copy of the rows.
    if (r.rows.capacity() > r.rows.size()) {
      r.rows.push_back('\n');
      chunks.push_back(std::move(r.rows));
    } else {
      chunks.push_back(std::move(r.rows));
      chunks.push_back(Chunk{'\n'});
    }
  }

  Result<ChunkList> frame(const DataProcessorCore& core, std::uint64_t /*uncompressed_size*/) {
    if (chunks.size() == 1) return compress_zstd_segments(chunks.front());
    return one_chunk(
        Stream(make_chunks(std::move(chunks)), core.config.gcs_streaming_chunk_size_bytes)
            .compress_zstd());
  }

  Result<ChunkList> rows(std::uint64_t /*uncompressed_size*/) { return std::move(chunks); }
};

// A file batch: compressed as it is taken (by zstd workers when they are free), so that the
// compression of a file overlaps the arrival of its rows and no copy of it is kept.
struct CompressedBody {
  // When the loop began taking (and compressing) the batch, where its processing delay starts.
  std::chrono::steady_clock::time_point since;
  // Nothing before the first request, then the frame being written (into pooled segments,
  // which go back to the pool when the file's upload lets them go), then the ended frame (or
  // the first failure, which ends it).
  std::variant<std::monostate, ZstdFrameWriter, Result<ChunkList>> state;

  void start(std::uint64_t expected) {
    auto writer = ZstdFrameWriter::start(expected, true, true);
    if (writer) {
      state.emplace<ZstdFrameWriter>(std::move(*writer));
    } else {
      state.emplace<Result<ChunkList>>(std::unexpected(std::move(writer).error()));
    }
  }

  void add(AppendRequest& /*request*/, std::span<const std::uint8_t> bytes) {
    auto* writer = std::get_if<ZstdFrameWriter>(&state);
    if (writer == nullptr) return;
    if (auto written = write_line(*writer, bytes); !written) state.emplace<Result<ChunkList>>(std::unexpected(std::move(written).error()));
  }

  // The tail of the compression runs here, and a large frame's zstd workers are free for the
  // next batch once it returns.
  void end() {
    auto* writer = std::get_if<ZstdFrameWriter>(&state);
    if (writer == nullptr) return;
    Result<ChunkList> ended = writer->finish_segments();
    state = std::move(ended);
  }

  Result<ChunkList> ended_frame() {
    end();
    if (auto* ended = std::get_if<Result<ChunkList>>(&state)) return std::move(*ended);
    return one_chunk(compress_zstd_frame({}));
  }

  Result<ChunkList> frame(const DataProcessorCore& /*core*/, std::uint64_t /*uncompressed_size*/) {
    return ended_frame();
  }

  // Taken as a file but sent uncompressed as rows (the forced file-mode window ended
  // meanwhile): the frame in one piece.
  Result<Chunk> joined_frame() {
    auto segments = ended_frame();
    if (!segments) return std::unexpected(std::move(segments).error());
    Chunk out;
    for (const Chunk& c : *segments) out.insert(out.end(), c.begin(), c.end());
    return out;
  }

  // The rows are the frame's content.
  Result<ChunkList> rows(std::uint64_t uncompressed_size) {
    auto ended = joined_frame();
    if (!ended) return std::unexpected(std::move(ended).error());
    auto content = decompress_zstd_frame(*ended, uncompressed_size);
    if (!content) return std::unexpected(std::move(content).error());
    ChunkList out;
    out.push_back(std::move(*content));
    return out;
  }
};

// The body of a batch, in the one form it is gathered in.
struct Body {
  BodyRows rows;
  std::variant<HeldBody, ChunkedBody, CompressedBody> form;

  // Its bytes leave the append budget as they are compressed, while the batch is still taken.
  bool compresses_as_taken() const { return std::holds_alternative<CompressedBody>(form); }
  // It may be built while one earlier row batch still is.
  bool builds_beside_another() const { return std::holds_alternative<HeldBody>(form); }
  // Where the processing delay of a batch compressed as it is taken starts.
  std::optional<std::chrono::steady_clock::time_point> compressing_since() const {
    if (const auto* compressed = std::get_if<CompressedBody>(&form)) return compressed->since;
    return std::nullopt;
  }
};

// An empty body for a batch estimated to go in `mode`, started at `now` (`wall_now` on the
// system clock).
Body start_body(const Config& config, FlushMode mode,
                std::chrono::system_clock::time_point wall_now,
                std::chrono::steady_clock::time_point now) {
  Body body;
  body.rows.min_append_time = wall_now;
  if (mode == FlushMode::FileFragment) {
    body.form.emplace<CompressedBody>(CompressedBody{.since = now, .state = {}});
  } else if (config.enable_rowset_compression) {
    body.form.emplace<HeldBody>();
  } else {
    body.form.emplace<ChunkedBody>();
  }
  return body;
}

// Adds one request's rows. The first one starts the body's form from `expected`.
void add_to_body(Body& body, AppendRequest& r, std::uint64_t expected) {
  BodyRows& rows = body.rows;
  if (rows.requests++ == 0) {
    rows.start_offset_token = r.start_offset_token.value_or("");
    std::visit([&](auto& form) { form.start(expected); }, body.form);
  }
  rows.end_offset_token = r.end_offset_token.value_or("");
  rows.row_count = saturating_add(rows.row_count, r.num_rows);
  const auto bytes = r.row_bytes();
  rows.uncompressed_size = saturating_add(rows.uncompressed_size, bytes.size() + 1);
  rows.min_append_time = std::min(rows.min_append_time, r.append_time);
  std::visit([&](auto& form) { form.add(r, bytes); }, body.form);
}

// Ends the frame of a body compressed as it was taken, once the batch is cut.
void end_frame(Body& body) {
  if (auto* compressed = std::get_if<CompressedBody>(&body.form)) compressed->end();
}

// The zstd frame of the body, whichever way it was gathered, in the pieces it was written into.
Result<ChunkList> body_frame(const DataProcessorCore& core, Body& body) {
  return std::visit(
      [&core, &body](auto& form) { return form.frame(core, body.rows.uncompressed_size); },
      body.form);
}

// The body's rows, uncompressed.
Result<ChunkList> body_rows(Body& body) {
  return std::visit([&body](auto& form) { return form.rows(body.rows.uncompressed_size); },
                    body.form);
}

Result<ProcessedBatch> process_inline(const DataProcessorCore& core, Body& body,
                                      std::vector<std::uint64_t> future_ids) {
  InlineBatch batch;
  batch.rows.start_offset_token = std::move(body.rows.start_offset_token);
  batch.rows.end_offset_token = std::move(body.rows.end_offset_token);
  batch.rows.uncompressed_length = body.rows.uncompressed_size;
  batch.rows.min_append_time = body.rows.min_append_time;
  batch.rows.compressed = core.config.enable_rowset_compression;
  batch.row_count = body.rows.row_count;
  if (core.config.enable_rowset_compression) {
    // In the pieces it was written into (pooled segments, one for most row batches).
    auto frame = body_frame(core, body);
    if (!frame) return std::unexpected(std::move(frame).error());
    std::uint64_t size = 0;
    for (const Chunk& c : *frame) size += c.size();
    batch.compressed_size = size;
    batch.rows.payload = std::move(*frame);
  } else {
    auto rows = body_rows(body);
    if (!rows) return std::unexpected(std::move(rows).error());
    batch.rows.payload = std::move(*rows);
  }
  batch.future_id_ranges = future_id_ranges(future_ids);
  if (batch.future_id_ranges.size() > 9) core.metrics.future_id_batch_with_many_gaps_count.increment(1);
  batch.handover_time = std::chrono::system_clock::time_point{};
  return ProcessedBatch(std::move(batch));
}

Result<ProcessedBatch> process_file_fragment(const DataProcessorCore& core, Body& body,
                                             std::uint64_t batch_bytes,
                                             std::vector<std::uint64_t> future_ids) {
  const std::uint64_t uncompressed = saturating_add(batch_bytes, body.rows.row_count);
  if (!core.file_sink) {
    return std::unexpected(IngestError::fatal(fmt::format(
        "No file uploader for a file-mode batch. channel={}", core.channel_identifier)));
  }
  auto frame = body_frame(core, body);
  if (!frame) return std::unexpected(std::move(frame).error());
  auto encrypted = core.file_sink->encrypt_frame(std::move(*frame));
  if (!encrypted) return std::unexpected(std::move(encrypted).error());

  FileFragmentInfo skeleton;
  skeleton.content_type = "application/x-ndjson";
  skeleton.file_length_bytes = encrypted->payload.len();
  skeleton.fragment_length_bytes = skeleton.file_length_bytes;
  skeleton.fragment_length_uncompressed_bytes = uncompressed;
  skeleton.fragment_start_offset_token = std::move(body.rows.start_offset_token);
  skeleton.fragment_end_offset_token = std::move(body.rows.end_offset_token);
  skeleton.fragment_row_count = body.rows.row_count;
  skeleton.fragment_start_byte_offset = 0;
  skeleton.diversifier = std::move(encrypted->diversifier);
  skeleton.master_key_id = std::move(encrypted->master_key_id);
  skeleton.iv_base64 = std::move(encrypted->iv_base64);
  skeleton.encryption_version = std::move(encrypted->encryption_version);

  FileBatch batch;
  batch.min_append_time = body.rows.min_append_time;
  batch.upload.emplace(core.runtime.spawn(file_flush_task(std::move(skeleton), core.file_sink,
                                                         std::move(*encrypted),
                                                         body.rows.min_append_time)));
  batch.future_id_ranges = future_id_ranges(future_ids);
  if (batch.future_id_ranges.size() > 4) core.metrics.future_id_batch_with_many_gaps_count.increment(1);
  return ProcessedBatch(std::move(batch));
}

void set_handover(ProcessedBatch& m, std::chrono::system_clock::time_point now) {
  if (auto* b = std::get_if<InlineBatch>(&m)) b->handover_time = now;
  if (auto* b = std::get_if<FileBatch>(&m)) b->handover_time = now;
}

// Builds the batch of a gathered body in `mode`, with its processing-delay metric.
Result<ProcessedBatch> build_batch(const DataProcessorCore& core, Body& body,
                                   std::uint64_t batch_bytes, FlushMode mode,
                                   std::vector<std::uint64_t> future_ids,
                                   std::chrono::steady_clock::time_point start) {
  if (mode == FlushMode::Inline) {
    auto out = process_inline(core, body, std::move(future_ids));
    record_ms(core.metrics.processing_delay_rows_ms, core.clock->now() - start);
    return out;
  }
  auto out = process_file_fragment(core, body, batch_bytes, std::move(future_ids));
  record_ms(core.metrics.processing_delay_files_ms, core.clock->now() - start);
  return out;
}

// Builds a batch in a task of its own; the rows the body held go when it ends.
asio::awaitable<Result<ProcessedBatch>> build_task(std::shared_ptr<const DataProcessorCore> core,
                                                   Body body, std::uint64_t batch_bytes,
                                                   FlushMode mode,
                                                   std::vector<std::uint64_t> future_ids) {
  const auto start = body.compressing_since().value_or(core->clock->now());
  co_return build_batch(*core, body, batch_bytes, mode, std::move(future_ids), start);
}

// A batch being built by a task of its own, with the future ids it carries (for the log).
struct Building {
  ScopedTask<Result<ProcessedBatch>> task;
  std::string ids_text;
};

Building take_oldest(std::deque<Building>& building) {
  Building oldest = std::move(building.front());
  building.pop_front();
  return oldest;
}

// Awaits the batch being built and puts it on the batch queue. Errors are logged here and end
// the loop.
asio::awaitable<Result<void>> hand_over(std::shared_ptr<const DataProcessorCore> core,
                                         Building oldest) {
  const auto& id = core->channel_identifier;
  const auto& ids_text = oldest.ids_text;
  auto built = co_await oldest.task.join();
  if (!built) {
    NV_LOG_WARN(kLogTarget, "DataProcessor.run: Unexpected error for {} {}, futures {} were "
                "affected", id, built.error(), ids_text);
    co_return std::unexpected(std::move(built).error());
  }
  auto sent = co_await data_processor::try_send(core, std::move(*built));
  if (!sent) {
    NV_LOG_WARN(kLogTarget,
                "DataProcessor.run: send failed, cannot continue processing and halting the "
                "Processor for {} e={}, futures {} were affected",
                id, sent.error(), ids_text);
    co_return std::unexpected(std::move(sent).error());
  }
  co_return Result<void>{};
}


// Stops a run taken off the append queue after the request that brings the batch to its limit.
// Called under the queue's lock, by reference, for each message of the run.
struct BatchLimit {
  std::uint64_t limit = 0;
  std::uint64_t counted = 0;  // the batch's payload bytes, with the run's requests seen so far
  bool reached = false;

  bool operator()(const AppendMessage& m) {
    const auto* r = std::get_if<AppendRequest>(&m);
    if (r == nullptr) return false;
    counted = saturating_add(counted, r->payload_bytes);
    reached = counted >= limit;
    return reached;
  }
};

// A batch taken off the append queue, with the flush requests met on the way.
struct TakenBatch {
  ModeEstimate estimate;
  Body body;
  std::uint64_t bytes = 0;  // payload bytes of its requests
  std::uint64_t rows = 0;
  std::vector<std::uint64_t> future_ids;
  std::vector<FlushSender> flushes;
  // Of `bytes`, those no longer counted against the channel's append budget.
  std::uint64_t released = 0;
  // It ended with the request that reached its limit: more may be queued behind it.
  bool at_limit = false;
};

// The time from `now` to the first of `after` + k × `period` (k ≥ 1) that is not before it: when
// a loop waking every `period` since `after` would wake next.
std::chrono::nanoseconds until_next_period(std::chrono::steady_clock::time_point after,
                                           std::chrono::steady_clock::time_point now,
                                           std::chrono::nanoseconds period) {
  const auto elapsed = now - after;
  if (elapsed < period) return period - elapsed;
  if (period <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  const auto into = elapsed % period;
  return into == std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero()
                                                  : period - into;
}

// The loop's state from one batch to the next, and its steps. It lives in run()'s frame, the
// only place its coroutines are awaited.
class Loop {
 public:
  Loop(std::shared_ptr<const DataProcessorCore> core, BoundedReceiver<AppendMessage> input_data,
       ControlReceiver input_control)
      : core_(std::move(core)),
        input_data_(std::move(input_data)),
        input_control_(std::move(input_control)),
        // Counted from the channel's creation, not from this task's first run: a kick sent in
        // between (a flush right after the open) was covered by no cycle, and must wake the
        // loop rather than leave it asleep for its whole buffering time.
        last_trigger_(input_control_.created()),
        last_dequeue_(last_trigger_) {}

  // Hands every batch being built over, then sleeps until the buffering time has passed since
  // the last wake-up and the last request taken, or until a kick. A closed control channel
  // ends the loop.
  asio::awaitable<Result<void>> wait_for_appends() {
    const auto& id = core_->channel_identifier;
    if (!building_.empty()) {
      auto handed = co_await hand_over_down_to(0);
      if (!handed) co_return handed;
      // The informer's receive of the batch (or a file-flush task) was woken on this worker:
      // let it start the insert first.
      co_await yield_now();
    }
    const auto after = std::max(last_trigger_, last_dequeue_);
    const std::chrono::nanoseconds period = core_->config.max_append_request_buffer_duration_ms;
    ControlWake wake = ControlWake::Ready;
    if (input_data_.size() == 0) {
      // Nothing queued: the loop sleeps until a request or a kick comes, instead of waking
      // every buffering period to find nothing (a thousand idle channels of a client would wake
      // a thousand times a second, also while the service is down).
      wake = co_await input_control_.wait_without_timer(after, input_data_.when_ready());
    }
    if (wake == ControlWake::Ready) {
      // A request came (or was queued already): it waits for the wake-up the loop's timer would
      // have given it had the loop kept waking every period since `after`, so batches gather
      // what they gathered then.
      wake = co_await input_control_.wait(
          after, *core_->clock, until_next_period(after, core_->clock->now(), period));
    }
    if (wake == ControlWake::Closed) {
      NV_LOG_WARN(kLogTarget,
                  "DataProcessor.run: input_control has been closed and input_data for {} is "
                  "empty. Force-closing input_data to stop accepting more data. error={}",
                  id, "channel closed");
      input_data_.close();
      co_return std::unexpected(IngestError{errors::InputChannelClosed{"DataProcessor", id}});
    }
    if (wake == ControlWake::Kick) {
      NV_LOG_INFO(kLogTarget,
                  "DataProcessor: input_control received a kick on the control channel for {}",
                  id);
    }
    last_trigger_ = core_->clock->now();
    co_return Result<void>{};
  }

  // Takes the next batch off the append queue, up to the limit of the mode estimated for what
  // is queued. The queue is drained in runs under one lock each (a host appending meanwhile
  // meets the lock once per run, not once per append). A run stops after the request that
  // brings the batch to its limit, so what lies behind it stays queued for the next batch,
  // exactly as when requests were taken one at a time.
  Result<TakenBatch> take_batch() {
    const auto& id = core_->channel_identifier;
    Clock& clock = *core_->clock;
    const std::uint64_t queued = core_->inflight_bytes->load();
    TakenBatch batch;
    batch.estimate = core_->mode_selector->estimate(queued);
    const std::uint64_t expected = expected_body_bytes(queued, batch.estimate.batch_size_limit);
    batch.body = start_body(core_->config, batch.estimate.mode, clock.wall_now(), clock.now());
    BatchLimit limit{.limit = batch.estimate.batch_size_limit};
    while (!limit.reached) {
      limit.counted = batch.bytes;
      auto got = input_data_.try_recv_many(taken_, kTakeRun, std::ref(limit));
      if (!got) {
        if (got.error() == RecvError::Empty) break;
        NV_LOG_WARN(kLogTarget, "DataProcessor.run: input_data disconnected for {} {}", id,
                    "Disconnected");
        release_taken(batch);
        return std::unexpected(IngestError{errors::InputChannelClosed{"DataProcessor", id}});
      }
      for (auto& message : taken_) take(batch, message, expected);
      // The run's messages, with the buffers whose bytes were copied, go before the next await.
      taken_.clear();
      if (batch.body.compresses_as_taken()) release_taken(batch);
    }
    end_frame(batch.body);
    batch.at_limit = limit.reached;
    if (batch.at_limit) {
      NV_LOG_INFO(kLogTarget,
                  "DataProcessor.run: Breaking the dequeue input_data loop for {} because we're "
                  "at or over batch capacity at {} bytes. Limit={}",
                  id, batch.bytes, batch.estimate.batch_size_limit);
    }
    return batch;
  }

  // Starts building a batch that holds requests, by a task of its own, once there is room for
  // it: a file batch waits for every earlier build, a row batch to compress for all but one.
  asio::awaitable<Result<void>> start_build(TakenBatch batch) {
    const std::size_t room = batch.body.builds_beside_another() ? kRowBuildsInFlight - 1 : 0;
    auto handed = co_await hand_over_down_to(room);
    release_taken(batch);
    if (!handed) co_return handed;
    const FlushMode mode = core_->mode_selector->final_mode(batch.bytes, batch.rows);
    NV_LOG_DEBUG(kLogTarget,
                 "DataProcessor: Starting to process dequeued data for {} batch_bytes={} "
                 "approx_input_data_bytes_inflight={} flush_mode_estimated={} "
                 "flush_mode_final={}",
                 core_->channel_identifier, batch.bytes, core_->inflight_bytes->load(),
                 flush_mode_debug(batch.estimate.mode), flush_mode_debug(mode));
    auto ids_text = fmt::format("[{}]", fmt::join(batch.future_ids, ", "));
    building_.push_back(Building{
        ScopedTask<Result<ProcessedBatch>>(core_->runtime.spawn(build_task(
            core_, std::move(batch.body), batch.bytes, mode, std::move(batch.future_ids)))),
        std::move(ids_text)});
    co_return Result<void>{};
  }

  // Passes flush requests on behind every batch taken before them.
  asio::awaitable<Result<void>> pass_on(std::vector<FlushSender> flushes) {
    auto handed = co_await hand_over_down_to(0);
    if (!handed) co_return handed;
    auto sent =
        co_await data_processor::try_send(core_, ProcessedBatch(FlushRequests{std::move(flushes)}));
    if (!sent) {
      NV_LOG_WARN(kLogTarget,
                  "DataProcessor.run: send failed, cannot continue processing and halting the "
                  "Processor for {} e={}",
                  core_->channel_identifier, sent.error());
    }
    co_return sent;
  }

 private:
  // Adds one message of a run to the batch: a flush request to pass on, or a request's rows.
  void take(TakenBatch& batch, AppendMessage& message, std::uint64_t expected) {
    if (auto* flush = std::get_if<FlushSender>(&message)) {
      batch.flushes.push_back(std::move(*flush));
      return;
    }
    auto& request = std::get<AppendRequest>(message);
    Clock& clock = *core_->clock;
    last_dequeue_ = clock.now();
    const auto wall = clock.wall_now();
    if (request.append_time > wall) {
      NV_LOG_DEBUG(kLogTarget,
                   "Unable to record input_buffer_delay_histogram for {}, missing timestamp "
                   "data",
                   core_->channel_identifier);
    } else {
      record_ms(core_->metrics.input_buffer_delay_ms, wall - request.append_time);
    }
    if (request.future_id) batch.future_ids.push_back(*request.future_id);
    batch.bytes = saturating_add(batch.bytes, request.payload_bytes);
    batch.rows = saturating_add(batch.rows, request.num_rows);
    add_to_body(batch.body, request, expected);
  }

  // The bytes taken stay counted against the append budget until their batch is being built (a
  // batch taken while the previous one waits for room on the batch queue is still memory the
  // channel holds), or, for a batch compressed as it is taken, until they are compressed.
  void release_taken(TakenBatch& batch) {
    const std::uint64_t n = batch.bytes - batch.released;
    if (n == 0) return;
    batch.released = batch.bytes;
    const std::uint64_t left = core_->inflight_bytes->fetch_sub(n) - n;
    core_->input_buffer_bytes.set(static_cast<double>(left));
  }

  // Hands the oldest batches being built over, in order, until at most `left` remain.
  asio::awaitable<Result<void>> hand_over_down_to(std::size_t left) {
    while (building_.size() > left) {
      auto handed = co_await hand_over(core_, take_oldest(building_));
      if (!handed) co_return handed;
    }
    co_return Result<void>{};
  }

  std::shared_ptr<const DataProcessorCore> core_;
  BoundedReceiver<AppendMessage> input_data_;
  ControlReceiver input_control_;
  std::chrono::steady_clock::time_point last_trigger_;
  std::chrono::steady_clock::time_point last_dequeue_;
  // The batches being compressed (or encrypted), oldest first, each by a task of its own while
  // this loop takes the next one off the queue, with the future ids they carry. They are handed
  // over in this order, all of them before the loop sleeps or passes flush requests on.
  std::deque<Building> building_;
  // The messages of one run taken off the append queue; empty at every await.
  std::vector<AppendMessage> taken_;
};

}  // namespace

std::optional<double> whole_ms(std::chrono::nanoseconds d) {
  if (d.count() < 0) return std::nullopt;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::vector<std::int64_t> future_id_ranges(std::span<const std::uint64_t> ids) {
  std::vector<std::int64_t> sorted(ids.begin(), ids.end());
  std::vector<std::int64_t> out;
  if (sorted.empty()) return out;
  std::sort(sorted.begin(), sorted.end());
  std::int64_t first = sorted.front();
  std::int64_t last = first;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // A repeated id stays inside its run; ids are unique in practice.
    if (sorted[i] == last) continue;
    if (last != std::numeric_limits<std::int64_t>::max() && sorted[i] == last + 1) {
      last = sorted[i];
      continue;
    }
    out.push_back(first);
    out.push_back(last);
    first = last = sorted[i];
  }
  out.push_back(first);
  out.push_back(last);
  return out;
}

DataProcessorMetrics DataProcessorMetrics::create(const MetricFactory& m) {
  return DataProcessorMetrics{
      m.make_counter("output_buffer_full_count", MetricScope::kTelemetry),
      m.make_counter("future_id_batch_with_many_gaps_count", MetricScope::kTelemetry),
      m.make_histogram("input_buffer_delay_ms", MetricScope::kTelemetry),
      m.make_histogram("processing_delay_rows_ms", MetricScope::kTelemetry),
      m.make_histogram("processing_delay_files_ms", MetricScope::kTelemetry),
      m.make_histogram("output_buffer_backpressure_delay_ms", MetricScope::kTelemetry),
  };
}

DataProcessor::DataProcessor(std::string channel_identifier, Config config,
                             std::shared_ptr<ModeSelector> mode_selector, SharedFileSink file_sink,
                             BoundedReceiver<AppendMessage> input_data,
                             ControlReceiver input_control,
                             std::shared_ptr<std::atomic<std::uint64_t>> inflight_bytes,
                             BoundedSender<ProcessedBatch> output_data,
                             BoundedSender<IngestError> error_channel,
                             ChannelGauge input_buffer_bytes, const MetricFactory& metrics,
                             std::shared_ptr<Clock> clock, RuntimeHandle runtime)
    : core_(std::make_shared<const DataProcessorCore>(DataProcessorCore{
          std::move(channel_identifier), std::move(config), std::move(mode_selector),
          std::move(file_sink), std::move(inflight_bytes), std::move(output_data),
          std::move(error_channel), std::move(input_buffer_bytes),
          DataProcessorMetrics::create(metrics), or_system_clock(std::move(clock)),
          std::move(runtime)})),
      input_data_(std::move(input_data)),
      input_control_(std::move(input_control)) {}

Result<void> DataProcessor::start() {
  const auto& id = core_->channel_identifier;
  if (task_) {
    return std::unexpected(IngestError::non_fatal(fmt::format(
        "DataProcessor.start called multiple times, self.task_handle is already populated. "
        "channel={}",
        id)));
  }
  if (!input_data_ || !input_control_) {
    return std::unexpected(IngestError::non_fatal(fmt::format(
        "DataProcessor.start called multiple times, self.input_data is already none. channel={}",
        id)));
  }
  auto input = std::move(*input_data_);
  auto control = std::move(*input_control_);
  input_data_.reset();
  input_control_.reset();
  task_ = core_->runtime.spawn(
      [core = core_, input = std::move(input),
       control = std::move(control)]() mutable -> asio::awaitable<Result<void>> {
        auto outcome = co_await data_processor::run(core, std::move(input), std::move(control));
        if (outcome) co_return outcome;
        auto queued = core->error_channel.try_send(outcome.error());
        if (queued) co_return outcome;
        const std::string text = fmt::format(
            "DataProcessor.start: error_channel send failed, for {} try_send_error={}, task "
            "error={}",
            core->channel_identifier,
            send_error_text(queued.error().kind),
            outcome.error().fmt_debug());
        NV_LOG_WARN(kLogTarget, "{}", text);
        co_return std::unexpected(IngestError::non_fatal(text));
      });
  return {};
}

Result<void> DataProcessor::shutdown() {
  const auto& id = core_->channel_identifier;
  if (!task_) {
    const std::string text = fmt::format(
        "DataProcessor.shutdown: task has not been started, self.task_handle is none. channel={}",
        id);
    NV_LOG_INFO(kLogTarget, "{}", text);
    return std::unexpected(IngestError::fatal(text));
  }
  NV_LOG_INFO(kLogTarget, "DataProcessor.shutdown: cancelling the task. channel={}", id);
  if (task_->is_finished()) {
    NV_LOG_INFO(kLogTarget, "DataProcessor.shutdown: task already finished. channel={}", id);
  } else {
    NV_LOG_INFO(kLogTarget, "DataProcessor.shutdown: shutting down the task. channel={}", id);
    task_->abort();
  }
  return {};
}

namespace data_processor {

Result<ProcessedBatch> process_batch(const DataProcessorCore& core,
                                     std::vector<AppendRequest> requests,
                                     std::uint64_t batch_bytes, FlushMode mode,
                                     std::vector<std::uint64_t> future_ids) {
  const auto start = core.clock->now();
  Body body = start_body(core.config, mode, core.clock->wall_now(), start);
  // Each request's rows and their newline.
  const std::uint64_t expected = saturating_add(batch_bytes, requests.size());
  for (auto& r : requests) add_to_body(body, r, expected);
  return build_batch(core, body, batch_bytes, mode, std::move(future_ids), start);
}

asio::awaitable<Result<void>> try_send(std::shared_ptr<const DataProcessorCore> core,
                                       ProcessedBatch message) {
  const auto& id = core->channel_identifier;
  const auto start = core->clock->now();
  static constexpr std::string_view kFirstOffer = "try_send";
  // What the first offer ("try_send") and each timed wait after it ("send") do with the answer:
  // done when sent, an error when the receiver is gone; when full, the batch comes back.
  const auto answer = [&](std::string_view step,
                          SendResult<ProcessedBatch>& sent)
      -> std::optional<Result<void>> {
    if (sent) {
      record_ms(core->metrics.output_buffer_backpressure_delay_ms, core->clock->now() - start);
      return Result<void>{};
    }
    if (sent.error().kind == SendErrorKind::Closed) {
      NV_LOG_WARN(kLogTarget,
                  "DataProcessor.{}: output_data has been closed by the receiver, exiting. "
                  "channel={} Error={}",
                  step, id, "channel closed");
      return std::unexpected(IngestError{errors::OutputChannelClosed{"DataProcessor", id}});
    }
    message = std::move(sent.error().value);
    core->metrics.output_buffer_full_count.increment(1);
    // Finding the queue full is the ordinary state of a channel that appends faster than one
    // insert at a time can take (the queue holds one batch by default): it happens on nearly
    // every hand-over of a steady stream. Only a hand-over that has waited a whole interval says
    // that sends are stalled, so only that one warns.
    NV_LOG_AT(step == kFirstOffer ? LogLevel::Debug : LogLevel::Warn, kLogTarget,
              "DataProcessor.{}: backpressure: waiting to send data to norvane-informer. "
              "channel={}",
              step, id);
    return std::nullopt;
  };
  set_handover(message, core->clock->wall_now());
  auto put = core->output_data.try_send(std::move(message));
  if (auto done = answer(kFirstOffer, put)) co_return std::move(*done);
  for (;;) {
    // The hand-over time is the moment the batch enters the queue: stamped when room is found,
    // not when the wait for it began.
    auto sent = co_await core->output_data.send_timeout(
        std::move(message), *core->clock, kBackpressureLogInterval,
        [clock = core->clock](ProcessedBatch& m) { set_handover(m, clock->wall_now()); });
    if (auto done = answer("send", sent)) co_return std::move(*done);
  }
}

asio::awaitable<Result<void>> run(std::shared_ptr<const DataProcessorCore> core,
                                  BoundedReceiver<AppendMessage> input_data,
                                  ControlReceiver input_control) {
  Loop loop(std::move(core), std::move(input_data), std::move(input_control));
  bool at_limit = false;
  for (;;) {
    // A batch cut at its limit may have more queued behind it: the next is taken at once.
    if (!at_limit) {
      auto woke = co_await loop.wait_for_appends();
      if (!woke) co_return woke;
    }
    auto batch = loop.take_batch();
    if (!batch) co_return std::unexpected(std::move(batch).error());
    at_limit = batch->at_limit;
    auto flushes = std::move(batch->flushes);
    const bool has_rows = batch->body.rows.requests > 0;
    const bool has_flushes = !flushes.empty();
    if (has_rows) {
      auto started = co_await loop.start_build(std::move(*batch));
      if (!started) co_return started;
    }
    if (has_flushes) {
      auto passed = co_await loop.pass_on(std::move(flushes));
      if (!passed) co_return passed;
    }
    // The informer's receive of a batch handed over (or a file-flush task) and the start of the
    // new build were queued on this worker: let them run, on this worker and another, before
    // this loop takes the next batch off the queue.
    if (has_rows || has_flushes) co_await yield_now();
  }
}

}  // namespace data_processor
}  // namespace nv
