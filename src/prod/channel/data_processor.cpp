#include "prod/channel/data_processor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>
#include <limits>

#include "prod/channel/registration_info.h"
#include "util/runtime/scoped_task.h"
#include "util/log/log.h"

namespace nv {
namespace {
constexpr std::string_view kLogTarget = "core::prod::channel::data_processor";
constexpr auto kBackpressureLogInterval = std::chrono::seconds(60);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

void record_ms(const Histogram& h, std::chrono::nanoseconds d) {
  if (auto ms = whole_ms(d)) h.record(*ms);
}

constexpr std::uint64_t kMinBodyReserve = 64 * 1024;
// Row batches built at once by one channel: compressing the next while the previous one is
// still being compressed lets a channel stream faster than one compression thread. File
// batches, up to a file's size each, are built one at a time.
constexpr std::size_t kRowBuildsInFlight = 2;
// Packed appends gathered as chunks are copied into segments of this size.
constexpr std::size_t kBodySegmentSize = 1u << 20;
// A gathered body whose buffer is larger than this is not kept for the next batch.
constexpr std::size_t kMaxSpareBody = 16u << 20;
// Messages taken off the append queue under one lock: few enough that a host appending
// meanwhile waits only briefly for it.
constexpr std::size_t kTakeRun = 256;

// How a batch's NDJSON body is gathered as its requests are taken off the queue.
enum class Gather : std::uint8_t {
  // A row batch to compress: copied into one buffer, compressed in one pass when it is built
  // (the host's buffers go with the run of requests they were taken in).
  Contiguous,
  // A file batch: compressed as it is taken (by zstd workers when they are free), so that the
  // compression of a file overlaps the arrival of its rows and no copy of it is kept.
  Compressed,
  // A row batch sent uncompressed: the host's own buffers, with packed appends copied into
  // segments between them.
  Chunks,
};

Gather gather_for(const Config& config, FlushMode mode) {
  if (mode == FlushMode::FileFragment) return Gather::Compressed;
  return config.enable_rowset_compression ? Gather::Contiguous : Gather::Chunks;
}

// The NDJSON body of a batch: each request's rows followed by one newline, in dequeue order.
struct Body {
  Gather gather = Gather::Chunks;
  ChunkList chunks;                         // Contiguous (one chunk) and Chunks
  std::optional<ZstdFrameWriter> writer;    // Compressed, while requests are added
  std::optional<Result<Chunk>> frame;       // Compressed, once ended (or its first failure)
  // Compressed: when the loop began taking (and compressing) the batch, where its processing
  // delay starts.
  std::optional<std::chrono::steady_clock::time_point> compressing_since;
  std::string start_offset_token;
  std::string end_offset_token;
  std::uint64_t row_count = 0;
  std::uint64_t uncompressed_size = 0;  // sum of (rows + 1)
  std::uint64_t requests = 0;
  bool in_segment = false;  // the last chunk is a segment that packed appends are copied into
  std::chrono::system_clock::time_point min_append_time;
};

Body start_body(Gather gather, std::chrono::system_clock::time_point now) {
  Body body;
  body.gather = gather;
  body.min_append_time = now;
  return body;
}

// Writes one request's rows and their newline into the body's frame; the first failure ends
// the frame with that error.
void compress_into(Body& body, std::span<const std::uint8_t> bytes) {
  if (!body.writer) return;
  static constexpr std::uint8_t kNewline = '\n';
  auto written = body.writer->write(bytes);
  if (written) written = body.writer->write({&kNewline, 1});
  if (!written) {
    body.writer.reset();
    body.frame = std::unexpected(std::move(written).error());
  }
}

// Copies `bytes` and their newline onto the end of `out`.
void append_line(Chunk& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.push_back('\n');
}

// Adds one request's rows (copied, or moved out of the request when they are the host's own
// large buffer; the request's buffers go when the caller drops it). A contiguous body starts in
// `spare` (a buffer of an earlier batch) with room for about `expected` bytes; a compressed one
// starts a frame for about `expected`.
void add_to_body(Body& body, AppendRequest& r, Chunk& spare, std::uint64_t expected) {
  if (body.requests++ == 0) {
    body.start_offset_token = r.start_offset_token.value_or("");
    if (body.gather == Gather::Contiguous) {
      body.chunks.push_back(std::move(spare));
      spare = Chunk();
      body.chunks.front().clear();
      // A batch ends with the request that reaches its limit, so it usually passes it a little.
      body.chunks.front().reserve(
          static_cast<std::size_t>(expected + expected / 4 + kMinBodyReserve));
    } else if (body.gather == Gather::Compressed) {
      auto writer = ZstdFrameWriter::start(expected, true);
      if (writer) {
        body.writer.emplace(std::move(*writer));
      } else {
        body.frame = std::unexpected(std::move(writer).error());
      }
    }
  }
  body.end_offset_token = r.end_offset_token.value_or("");
  body.row_count = saturating_add(body.row_count, r.num_rows);
  const auto bytes = r.row_bytes();
  body.uncompressed_size = saturating_add(body.uncompressed_size, bytes.size() + 1);
  body.min_append_time = std::min(body.min_append_time, r.append_time);
  if (body.gather == Gather::Compressed) {
    compress_into(body, bytes);
    return;
  }
  if (body.gather == Gather::Contiguous) {
    Chunk& out = body.chunks.front();
    const std::size_t needed = out.size() + bytes.size() + 1;
    if (needed > out.capacity()) out.reserve(std::max(needed, out.capacity() + out.capacity() / 2));
    append_line(out, bytes);
    return;
  }
  if (r.packed.block) {
    if (!body.in_segment ||
        body.chunks.back().capacity() - body.chunks.back().size() < bytes.size() + 1) {
      body.chunks.emplace_back().reserve(std::max(kBodySegmentSize, bytes.size() + 1));
      body.in_segment = true;
    }
    append_line(body.chunks.back(), bytes);
    return;
  }
  body.in_segment = false;
  // The newline goes into the host's buffer when it has room; a full buffer costs one extra
  // one-byte chunk rather than a copy of the rows.
  if (r.rows.capacity() > r.rows.size()) {
    r.rows.push_back('\n');
    body.chunks.push_back(std::move(r.rows));
  } else {
    body.chunks.push_back(std::move(r.rows));
    body.chunks.push_back(Chunk{'\n'});
  }
}

// Ends a compressed body's frame: the tail of the compression runs here, and a large frame's
// zstd workers are free for the next batch once it returns.
void end_frame(Body& body) {
  if (!body.writer) return;
  body.frame = body.writer->finish();
  body.writer.reset();
}

// The zstd frame of the body, whichever way it was gathered. A contiguous body stays with the
// caller, whose next batch may reuse its buffer.
Result<Chunk> body_frame(const DataProcessorCore& core, Body& body) {
  end_frame(body);
  if (body.frame) return std::move(*body.frame);
  if (body.chunks.size() == 1) return compress_zstd_frame(body.chunks.front());
  return Stream(make_chunks(std::move(body.chunks)), core.config.gcs_streaming_chunk_size_bytes)
      .compress_zstd();
}

Result<ProcessedBatch> process_inline(const DataProcessorCore& core, Body& body,
                                      std::vector<std::uint64_t> future_ids) {
  InlineBatch batch;
  batch.rows.start_offset_token = std::move(body.start_offset_token);
  batch.rows.end_offset_token = std::move(body.end_offset_token);
  batch.rows.uncompressed_length = body.uncompressed_size;
  batch.rows.min_append_time = body.min_append_time;
  batch.rows.compressed = core.config.enable_rowset_compression;
  batch.row_count = body.row_count;
  if (core.config.enable_rowset_compression) {
    auto frame = body_frame(core, body);
    if (!frame) return std::unexpected(std::move(frame).error());
    batch.compressed_size = frame->size();
    ChunkList payload;
    payload.push_back(std::move(*frame));
    batch.rows.payload = std::move(payload);
  } else if (body.gather == Gather::Compressed) {
    // Taken as a file but sent as rows (the forced file-mode window ended meanwhile): the rows
    // are the frame's content.
    auto frame = body_frame(core, body);
    if (!frame) return std::unexpected(std::move(frame).error());
    auto rows = decompress_zstd_frame(*frame, body.uncompressed_size);
    if (!rows) return std::unexpected(std::move(rows).error());
    ChunkList payload;
    payload.push_back(std::move(*rows));
    batch.rows.payload = std::move(payload);
  } else {
    batch.rows.payload = std::move(body.chunks);
  }
  batch.future_id_ranges = future_id_ranges(future_ids);
  if (batch.future_id_ranges.size() > 9) core.metrics.future_id_batch_with_many_gaps_count.increment(1);
  batch.handover_time = std::chrono::system_clock::time_point{};
  return ProcessedBatch(std::move(batch));
}

Result<ProcessedBatch> process_file_fragment(const DataProcessorCore& core, Body& body,
                                             std::uint64_t batch_bytes,
                                             std::vector<std::uint64_t> future_ids) {
  const std::uint64_t uncompressed = saturating_add(batch_bytes, body.row_count);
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
  skeleton.fragment_start_offset_token = std::move(body.start_offset_token);
  skeleton.fragment_end_offset_token = std::move(body.end_offset_token);
  skeleton.fragment_row_count = body.row_count;
  skeleton.fragment_start_byte_offset = 0;
  skeleton.diversifier = std::move(encrypted->diversifier);
  skeleton.master_key_id = std::move(encrypted->master_key_id);
  skeleton.iv_base64 = std::move(encrypted->iv_base64);
  skeleton.encryption_version = std::move(encrypted->encryption_version);

  FileBatch batch;
  batch.min_append_time = body.min_append_time;
  batch.upload = core.runtime.spawn(file_flush_task(std::move(skeleton), core.file_sink,
                                                    std::move(encrypted->payload),
                                                    body.min_append_time));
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

// A batch built by a task of its own, and the gathered body's buffer when the batch no longer
// needs it (for the loop to gather a later batch into).
struct BuiltBatch {
  Result<ProcessedBatch> batch;
  Chunk spare;
};

asio::awaitable<BuiltBatch> build_task(std::shared_ptr<const DataProcessorCore> core, Body body,
                                       std::uint64_t batch_bytes, FlushMode mode,
                                       std::vector<std::uint64_t> future_ids) {
  const auto start = body.compressing_since.value_or(core->clock->now());
  BuiltBatch out{build_batch(*core, body, batch_bytes, mode, std::move(future_ids), start),
                 Chunk()};
  if (body.gather == Gather::Contiguous && body.chunks.size() == 1 &&
      body.chunks.front().capacity() <= kMaxSpareBody) {
    out.spare = std::move(body.chunks.front());
  }
  co_return out;
}

// A batch being built by a task of its own, with the future ids it carries (for the log).
struct Building {
  ScopedTask<BuiltBatch> task;
  std::string ids_text;
};

Building take_oldest(std::deque<Building>& building) {
  Building oldest = std::move(building.front());
  building.pop_front();
  return oldest;
}

// Awaits the batch being built and puts it on the batch queue; yields the buffer it gives
// back (possibly empty). Errors are logged here and end the loop.
asio::awaitable<Result<Chunk>> hand_over(std::shared_ptr<const DataProcessorCore> core,
                                         Building oldest) {
  const auto& id = core->channel_identifier;
  const auto& ids_text = oldest.ids_text;
  auto built = co_await oldest.task.join();
  if (!built) {
    NV_LOG_WARN(kLogTarget, "DataProcessor.run: Unexpected error for {} {}, futures {} were "
                "affected", id, built.error(), ids_text);
    co_return std::unexpected(std::move(built).error());
  }
  if (!built->batch) {
    NV_LOG_WARN(kLogTarget, "DataProcessor.run: Unexpected error for {} {}, futures {} were "
                "affected", id, built->batch.error(), ids_text);
    co_return std::unexpected(std::move(built->batch).error());
  }
  auto sent = co_await data_processor::try_send(core, std::move(*built->batch));
  if (!sent) {
    NV_LOG_WARN(kLogTarget,
                "DataProcessor.run: send failed, cannot continue processing and halting the "
                "Processor for {} e={}, futures {} were affected",
                id, sent.error(), ids_text);
    co_return std::unexpected(std::move(sent).error());
  }
  co_return std::move(built->spare);
}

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
            queued.error().kind == SendErrorKind::Full ? "Full(..)" : "Closed(..)",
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
  Body body = start_body(gather_for(core.config, mode), core.clock->wall_now());
  Chunk spare;
  for (auto& r : requests) add_to_body(body, r, spare, batch_bytes);
  return build_batch(core, body, batch_bytes, mode, std::move(future_ids), start);
}

asio::awaitable<Result<void>> try_send(std::shared_ptr<const DataProcessorCore> core,
                                       ProcessedBatch message) {
  const auto& id = core->channel_identifier;
  const auto start = core->clock->now();
  set_handover(message, core->clock->wall_now());
  auto put = core->output_data.try_send(std::move(message));
  if (put) {
    record_ms(core->metrics.output_buffer_backpressure_delay_ms, core->clock->now() - start);
    co_return Result<void>{};
  }
  if (put.error().kind == SendErrorKind::Closed) {
    NV_LOG_WARN(kLogTarget,
                "DataProcessor.try_send: output_data has been closed by the receiver, exiting. "
                "channel={} Error={}",
                id, "channel closed");
    co_return std::unexpected(IngestError{errors::OutputChannelClosed{"DataProcessor", id}});
  }
  core->metrics.output_buffer_full_count.increment(1);
  NV_LOG_WARN(kLogTarget,
              "DataProcessor.try_send: backpressure: waiting to send data to norvane-informer. "
              "channel={}",
              id);
  message = std::move(put.error().value);
  for (;;) {
    // The hand-over time is the moment the batch enters the queue: stamped when room is found,
    // not when the wait for it began.
    auto sent = co_await core->output_data.send_timeout(
        std::move(message), *core->clock, kBackpressureLogInterval,
        [clock = core->clock](ProcessedBatch& m) { set_handover(m, clock->wall_now()); });
    if (sent) {
      record_ms(core->metrics.output_buffer_backpressure_delay_ms, core->clock->now() - start);
      co_return Result<void>{};
    }
    if (sent.error().kind == SendErrorKind::Closed) {
      NV_LOG_WARN(kLogTarget,
                  "DataProcessor.send: output_data has been closed by the receiver, exiting. "
                  "channel={} Error={}",
                  id, "channel closed");
      co_return std::unexpected(IngestError{errors::OutputChannelClosed{"DataProcessor", id}});
    }
    message = std::move(sent.error().value);
    core->metrics.output_buffer_full_count.increment(1);
    NV_LOG_WARN(kLogTarget,
                "DataProcessor.send: backpressure: waiting to send data to norvane-informer. "
                "channel={}",
                id);
  }
}

asio::awaitable<Result<void>> run(std::shared_ptr<const DataProcessorCore> core,
                                  BoundedReceiver<AppendMessage> input_data,
                                  ControlReceiver input_control) {
  const auto& id = core->channel_identifier;
  Clock& clock = *core->clock;
  auto last_trigger = clock.now();
  auto last_dequeue = last_trigger;
  bool skip_wait = false;
  // The batches being compressed (or encrypted), oldest first, each by a task of its own while
  // this loop takes the next one off the queue, with the future ids they carry. They are handed
  // over in this order, all of them before the loop sleeps or passes flush requests on.
  std::deque<Building> building;
  // A buffer given back by a built batch, reused while batches follow each other.
  Chunk spare;
  // The messages of one run taken off the append queue; empty at every await.
  std::vector<AppendMessage> taken;
  for (;;) {
    if (!skip_wait) {
      if (!building.empty()) {
        while (!building.empty()) {
          auto handed = co_await hand_over(core, take_oldest(building));
          if (!handed) co_return std::unexpected(std::move(handed).error());
        }
        // The informer's receive of the batch (or a file-flush task) was woken on this worker:
        // let it start the insert first.
        co_await yield_now();
      }
      spare = Chunk();
      const auto after = std::max(last_trigger, last_dequeue);
      const auto wake = co_await input_control.wait(
          after, clock, core->config.max_append_request_buffer_duration_ms);
      if (wake == ControlWake::Closed) {
        NV_LOG_WARN(kLogTarget,
                    "DataProcessor.run: input_control has been closed and input_data for {} is "
                    "empty. Force-closing input_data to stop accepting more data. error={}",
                    id, "channel closed");
        input_data.close();
        co_return std::unexpected(IngestError{errors::InputChannelClosed{"DataProcessor", id}});
      }
      if (wake == ControlWake::Kick) {
        NV_LOG_INFO(kLogTarget,
                    "DataProcessor: input_control received a kick on the control channel for {}",
                    id);
      }
      last_trigger = clock.now();
    }
    skip_wait = false;

    const std::uint64_t queued = core->inflight_bytes->load();
    const ModeEstimate estimate = core->mode_selector->estimate(queued);
    const Gather gather = gather_for(core->config, estimate.mode);
    const std::uint64_t expected = std::min(queued, estimate.batch_size_limit);
    std::uint64_t batch_bytes = 0;
    std::uint64_t batch_rows = 0;
    Body body = start_body(gather, clock.wall_now());
    if (gather == Gather::Compressed) body.compressing_since = clock.now();
    std::vector<FlushSender> flushes;
    std::vector<std::uint64_t> future_ids;
    // The bytes taken stay counted against the append budget until their batch is being built
    // (a batch taken while the previous one waits for room on the batch queue is still memory
    // the channel holds), or, for a batch compressed as it is taken, until they are compressed.
    std::uint64_t released = 0;
    const auto release_taken = [&] {
      const std::uint64_t n = batch_bytes - released;
      if (n == 0) return;
      released = batch_bytes;
      const std::uint64_t left = core->inflight_bytes->fetch_sub(n) - n;
      core->input_buffer_bytes.set(static_cast<double>(left));
    };
    // The queue is drained in runs under one lock each (a host appending meanwhile meets the
    // lock once per run, not once per append). A run stops after the request that brings the
    // batch to its limit, so what lies behind it stays queued for the next batch, exactly as
    // when requests were taken one at a time.
    bool at_limit = false;
    std::uint64_t counted = 0;
    const auto reaches_limit = [&counted, &at_limit, limit = estimate.batch_size_limit](
                                   const AppendMessage& m) {
      const auto* r = std::get_if<AppendRequest>(&m);
      if (r == nullptr) return false;
      counted = saturating_add(counted, r->payload_bytes);
      at_limit = counted >= limit;
      return at_limit;
    };
    while (!at_limit) {
      counted = batch_bytes;
      auto got = input_data.try_recv_many(taken, kTakeRun, reaches_limit);
      if (!got) {
        if (got.error() == RecvError::Empty) break;
        NV_LOG_WARN(kLogTarget, "DataProcessor.run: input_data disconnected for {} {}", id,
                    "Disconnected");
        release_taken();
        co_return std::unexpected(IngestError{errors::InputChannelClosed{"DataProcessor", id}});
      }
      for (auto& message : taken) {
        if (auto* flush = std::get_if<FlushSender>(&message)) {
          flushes.push_back(std::move(*flush));
          continue;
        }
        auto& request = std::get<AppendRequest>(message);
        last_dequeue = clock.now();
        const auto wall = clock.wall_now();
        if (request.append_time > wall) {
          NV_LOG_DEBUG(kLogTarget,
                       "Unable to record input_buffer_delay_histogram for {}, missing timestamp "
                       "data",
                       id);
        } else {
          record_ms(core->metrics.input_buffer_delay_ms, wall - request.append_time);
        }
        if (request.future_id) future_ids.push_back(*request.future_id);
        batch_bytes = saturating_add(batch_bytes, request.payload_bytes);
        batch_rows = saturating_add(batch_rows, request.num_rows);
        add_to_body(body, request, spare, expected);
      }
      // The run's messages, with the buffers whose bytes were copied, go before the next await.
      taken.clear();
      if (gather == Gather::Compressed) release_taken();
    }
    end_frame(body);
    if (at_limit) {
      NV_LOG_INFO(kLogTarget,
                  "DataProcessor.run: Breaking the dequeue input_data loop for {} because we're "
                  "at or over batch capacity at {} bytes. Limit={}",
                  id, batch_bytes, estimate.batch_size_limit);
      skip_wait = true;
    }

    bool step_aside = false;
    // Room for the new batch's build: a file batch waits for every earlier batch.
    const std::size_t room = gather == Gather::Contiguous ? kRowBuildsInFlight - 1 : 0;
    while (body.requests > 0 && building.size() > room) {
      auto handed = co_await hand_over(core, take_oldest(building));
      if (!handed) {
        release_taken();
        co_return std::unexpected(std::move(handed).error());
      }
      if (spare.capacity() == 0) spare = std::move(*handed);
      step_aside = true;
    }
    if (body.requests > 0) {
      release_taken();
      const FlushMode mode = core->mode_selector->final_mode(batch_bytes, batch_rows);
      NV_LOG_DEBUG(kLogTarget,
                   "DataProcessor: Starting to process dequeued data for {} batch_bytes={} "
                   "approx_input_data_bytes_inflight={} flush_mode_estimated={} "
                   "flush_mode_final={}",
                   id, batch_bytes, core->inflight_bytes->load(), flush_mode_debug(estimate.mode),
                   flush_mode_debug(mode));
      auto ids_text = fmt::format("[{}]", fmt::join(future_ids, ", "));
      building.push_back(Building{
          ScopedTask<BuiltBatch>(core->runtime.spawn(
              build_task(core, std::move(body), batch_bytes, mode, std::move(future_ids)))),
          std::move(ids_text)});
      step_aside = true;
    }
    if (!flushes.empty()) {
      while (!building.empty()) {
        auto handed = co_await hand_over(core, take_oldest(building));
        if (!handed) co_return std::unexpected(std::move(handed).error());
      }
      auto sent = co_await try_send(core, ProcessedBatch(FlushRequests{std::move(flushes)}));
      if (!sent) {
        NV_LOG_WARN(kLogTarget,
                    "DataProcessor.run: send failed, cannot continue processing and halting the "
                    "Processor for {} e={}",
                    id, sent.error());
        co_return sent;
      }
      step_aside = true;
    }
    // The informer's receive of a batch handed over (or a file-flush task) and the start of the
    // new build were queued on this worker: let them run, on this worker and another, before
    // this loop takes the next batch off the queue.
    if (step_aside) co_await yield_now();
  }
}

}  // namespace data_processor
}  // namespace nv
