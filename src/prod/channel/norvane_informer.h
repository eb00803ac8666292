// A channel's informer: the last stage of the pipeline. One task takes the batch queue's
// messages one at a time, in queue order, and turns each into exactly one effect: a row batch is
// sent to the insert-rows operation, a file batch is registered once its upload has finished, a
// flush request is answered. It carries the continuation token and the session value from one
// response to the next request, completes the host's waiting appends through the channel's
// FuturesCallback, and offers the error it ends with to the channel's error queue.
// start() and shutdown() may be called from any thread; the task shares only the informer's
// immutable core (never the channel). shutdown() aborts it at its next await.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "prod/channel/channel_metrics.h"
#include "prod/channel/completion_queue.h"
#include "prod/channel/futures_callback.h"
#include "prod/channel/mode_selector.h"
#include "prod/channel/processed_batch.h"
#include "prod/ingest_error.h"
#include "prod/nv_client/nv_data_client.h"
#include "util/config/config.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/runtime.h"
#include "util/time/clock.h"

namespace nv {

struct InformerMetrics {
  Histogram output_payload_rows;
  Histogram output_payload_compressed_bytes;
  Histogram output_payload_uncompressed_bytes;
  Histogram payload_compression_ratio;
  NvApiMetrics insert_rows;
  Histogram output_file_rows;
  Histogram output_file_compressed_bytes;
  Histogram output_file_uncompressed_bytes;
  Histogram file_compression_ratio;
  NvApiMetrics insert_files;
  Histogram output_buffer_delay_ms;
  Histogram client_processing_delay_rows_ms;
  Histogram client_processing_delay_files_ms;

  static InformerMetrics create(const MetricFactory& metrics);
};

// What the informer's task uses; shared read-only between the informer and its task.
struct InformerCore {
  std::string channel_identifier;
  Config config;
  std::string channel_name;
  std::string continuation_token;  // the one the channel was opened with
  std::shared_ptr<const DataClient> data_client;
  std::optional<BoundedSender<IngestError>> client_error_channel;
  BoundedSender<IngestError> channel_error_channel;
  InformerMetrics metrics;
  std::shared_ptr<ModeSelector> mode_selector;
  SharedFuturesCallback futures_callback;
  bool is_elastic = false;
  std::shared_ptr<Clock> clock;
  // Set by attach_completion_queue() when the callback waits for the host.
  std::shared_ptr<CompletionQueue> completions;
};

// The loop state carried from one insert to the next.
struct InformerCursor {
  std::string continuation_token;
  std::optional<std::string> session;
};

class NorvaneInformer {
 public:
  NorvaneInformer(std::shared_ptr<const InformerCore> core,
                  BoundedReceiver<ProcessedBatch> receiver, RuntimeHandle runtime);

  // Spawns the task; works once (NonFatal on a second call).
  Result<void> start();
  // Aborts the task (a request in flight is abandoned); Fatal before start.
  Result<void> shutdown();
  bool is_finished() const { return !task_ || task_->is_finished(); }

 private:
  std::shared_ptr<const InformerCore> core_;
  std::optional<BoundedReceiver<ProcessedBatch>> receiver_;
  RuntimeHandle runtime_;
  std::optional<TaskHandle<void>> task_;
};

namespace norvane_informer {

// The loop; ends only with an error (or when aborted).
asio::awaitable<Result<void>> run(std::shared_ptr<const InformerCore> core,
                                  BoundedReceiver<ProcessedBatch> receiver);

// Gives `core` a completion queue of its own when its callback waits for the host; the queue's
// thread reports a failed call as the informer would (logged, a copy to the client's errors).
void attach_completion_queue(InformerCore& core);

// Completes the host's requests of one batch; empty ranges never call the host. With a
// completion queue the call is queued, and a failure of an earlier queued call is returned.
Result<void> complete_futures(const InformerCore& core, std::span<const std::int64_t> ranges,
                              const Result<void>& result, std::string_view label);

asio::awaitable<Result<InformerCursor>> call_norvane_for_insert_rows(
    std::shared_ptr<const InformerCore> core, InlineBatch batch, InformerCursor cursor);
asio::awaitable<Result<InformerCursor>> call_norvane_for_insert_files(
    std::shared_ptr<const InformerCore> core, FileBatch batch, InformerCursor cursor);

}  // namespace norvane_informer
}  // namespace nv
