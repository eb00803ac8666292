// A channel's data processor: one task that takes the host's appends off the append queue,
// gathers them into batches, chooses row or file mode per batch, builds each batch once and puts
// it on the batch queue for the informer, with the flush requests behind the data they follow.
// Each batch is compressed (or encrypted) by a short task of its own while the loop gathers the
// next (up to two row batches at once); the loop owns those tasks and hands the batches over in
// order.
// start() and shutdown() may be called from any thread; the loop runs as one task on the worker
// runtime. The task shares only the processor's immutable core (never the channel); shutdown()
// aborts it (and the batch it is building) at its next await and does not wait for it.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "prod/channel/channel_metrics.h"
#include "prod/channel/control_channel.h"
#include "prod/channel/file_sink.h"
#include "prod/channel/mode_selector.h"
#include "prod/channel/processed_batch.h"
#include "prod/ingest_error.h"
#include "util/config/config.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/runtime.h"
#include "util/time/clock.h"

namespace nv {

struct DataProcessorMetrics {
  Counter output_buffer_full_count;
  Counter future_id_batch_with_many_gaps_count;
  Histogram input_buffer_delay_ms;
  Histogram processing_delay_rows_ms;
  Histogram processing_delay_files_ms;
  Histogram output_buffer_backpressure_delay_ms;

  static DataProcessorMetrics create(const MetricFactory& metrics);
};

// What the processor's task uses; shared read-only between the processor and its task.
struct DataProcessorCore {
  std::string channel_identifier;
  Config config;
  std::shared_ptr<ModeSelector> mode_selector;
  SharedFileSink file_sink;
  std::shared_ptr<std::atomic<std::uint64_t>> inflight_bytes;
  BoundedSender<ProcessedBatch> output_data;
  BoundedSender<IngestError> error_channel;
  ChannelGauge input_buffer_bytes;
  DataProcessorMetrics metrics;
  std::shared_ptr<Clock> clock;
  RuntimeHandle runtime;  // where file-flush tasks run
};

class DataProcessor {
 public:
  DataProcessor(std::string channel_identifier, Config config,
                std::shared_ptr<ModeSelector> mode_selector, SharedFileSink file_sink,
                BoundedReceiver<AppendMessage> input_data, ControlReceiver input_control,
                std::shared_ptr<std::atomic<std::uint64_t>> inflight_bytes,
                BoundedSender<ProcessedBatch> output_data,
                BoundedSender<IngestError> error_channel, ChannelGauge input_buffer_bytes,
                const MetricFactory& metrics, std::shared_ptr<Clock> clock, RuntimeHandle runtime);

  // Spawns the loop; works once (NonFatal on a second call).
  Result<void> start();
  // Aborts the loop (its cycle's requests and flush requests are dropped); Fatal before start.
  Result<void> shutdown();
  bool is_finished() const { return !task_ || task_->is_finished(); }

 private:
  std::shared_ptr<const DataProcessorCore> core_;
  std::optional<BoundedReceiver<AppendMessage>> input_data_;
  std::optional<ControlReceiver> input_control_;
  std::optional<TaskHandle<Result<void>>> task_;
};

// Building blocks of the loop, exposed for tests.
namespace data_processor {

// Turns the taken requests into a batch in `mode` (row mode: NDJSON, zstd when configured;
// file mode: encrypted and handed to a new file-flush task).
Result<ProcessedBatch> process_batch(const DataProcessorCore& core,
                                     std::vector<AppendRequest> requests,
                                     std::uint64_t batch_bytes, FlushMode mode,
                                     std::vector<std::uint64_t> future_ids);

// Puts `message` on the batch queue, waiting for room (with a back-pressure warning at once
// and every 60 seconds); OutputChannelClosed when the informer is gone.
asio::awaitable<Result<void>> try_send(std::shared_ptr<const DataProcessorCore> core,
                                       ProcessedBatch message);

// The loop; ends only with an error (or when aborted).
asio::awaitable<Result<void>> run(std::shared_ptr<const DataProcessorCore> core,
                                  BoundedReceiver<AppendMessage> input_data,
                                  ControlReceiver input_control);

}  // namespace data_processor

// Whole milliseconds of `d` (negative durations give nothing).
std::optional<double> whole_ms(std::chrono::nanoseconds d);

}  // namespace nv
