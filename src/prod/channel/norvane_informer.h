// A channel's informer: the last stage of the pipeline. One task takes the batch queue's
// messages one at a time, in queue order, and turns each into exactly one effect: a row batch is
// sent to the insert-rows operation, a file batch is registered once its upload has finished, a
// flush request is answered. It carries the continuation token and the session value from one
// response to the next request, completes the host's waiting appends through the channel's
// FuturesCallback, and offers the error it ends with to the channel's error queue.
// start(), wind_down() and shutdown() may be called from any thread; the task shares only the
// informer's immutable core and its wind-down state (never the channel). wind_down() gives an
// insert already sent a short grace to settle its requests with its answer, then abandons it;
// stop_now() abandons it at once; shutdown() aborts the task at its next await.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "prod/channel/channel_metrics.h"
#include "prod/channel/completion_queue.h"
#include "prod/channel/futures_callback.h"
#include "prod/channel/mode_selector.h"
#include "prod/channel/processed_batch.h"
#include "prod/ingest_error.h"
#include "prod/nv_client/nv_data_client.h"
#include "util/config/config.h"
#include "util/runtime/bounded_channel.h"
#include "util/runtime/kick.h"
#include "util/runtime/runtime.h"
#include "util/runtime/scoped_task.h"
#include "util/sync/mutex.h"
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
  // Set by attach_completion_queue(): the strand on which the host is called back.
  std::shared_ptr<CompletionQueue> completions;
};

// How a channel stops its informer. While the task has sent nothing of the message in hand (it
// waits for a batch or for an upload), any stop aborts it at once. While an insert is on the
// wire, a wind-down lets its answer settle its requests if it comes within kAnswerGrace: the
// insert makes no further attempt, and the task ends after it, taking no further message. A
// stop without waiting (a close without flush), or the end of that grace, abandons the insert
// instead, unless its answer is already in hand: the task is aborted, which takes the request
// off the wire, and the stopper settles the insert's requests by whether any attempt started to
// go out: of unknown outcome when one did and no answer settled it, else failed with why none
// did (the attempt that was still connecting, or the last attempt's error). An attempt that was
// still connecting when the stop came never starts afterwards. Shared by the informer and its
// task; any thread.
class InformerWindDown {
 public:
  // Asks the task to end. `then` runs once nothing of the channel is on the wire any more:
  // here, on the calling thread, when nothing is now; else on the task's thread, right after
  // the insert in hand was settled. True when it ran here.
  bool request(std::function<void()> then);

  ~InformerWindDown();

  // What a stop without waiting leaves to its caller, in this order: the abandoned insert's
  // requests to settle (none when nothing was on the wire), then the calls that waited for the
  // insert to settle, `then` last.
  struct Abandoned {
    bool insert_abandoned = false;
    std::vector<std::int64_t> ranges;
    std::string api_name;
    // Set when the service can have carried out no attempt of the insert (none started to go
    // out, or the service's answer refused each that did): what the requests fail with, naming
    // the attempt stopped while it connected, or else the last attempt's error. Unset: the
    // service may have carried the insert out.
    std::optional<IngestError> never_reached;
    // The insert was stopped before its first attempt went out: its requests fail with the
    // stop's reason.
    bool sent_nothing = false;
    // An attempt had gone out and its answer had not come; else the outcome was left open by an
    // earlier attempt's lost answer, or its 500, 502 or 504.
    bool on_the_wire = false;
    std::vector<std::function<void()>> then;
  };
  // Asks the task to end at once and aborts it. Nullopt when the task already holds the answer
  // of its insert and is settling it: `then` runs on the task's thread once it has.
  std::optional<Abandoned> abandon(std::function<void()> then);
  // The end of a wind-down's grace: abandons the insert still waiting for its answer, as
  // abandon() does (the calls waiting for it were queued by request()). Nullopt when nothing is
  // on the wire any more or the task holds the answer.
  std::optional<Abandoned> end_grace();
  // Keeps the task that ends the grace; stopped once the insert settles or this state goes.
  void set_grace(ScopedTask<void> grace);

  bool requested() const;
  // An abandoned insert's requests were completed as of unknown outcome: the service may have
  // carried it out. Never cleared.
  void note_outcome_unknown() { outcome_unknown_.store(true); }
  bool left_outcome_unknown() const { return outcome_unknown_.load(); }
  // Kicked by the first request and never cleared: a latch for the insert's retry loop.
  const Kick& signal() const { return signal_; }
  // Waits until nothing of the channel is on the wire after a request.
  asio::awaitable<void> settled() const;

  // The task to abort while it has nothing on the wire.
  void set_task(AbortHandle task);
  // For the task, right before it sends an insert for the requests `ranges` through `api_name`
  // to `url`: false (send nothing) once a wind-down was requested.
  bool begin_sending(std::span<const std::int64_t> ranges, std::string_view api_name,
                     std::string_view url);
  // For the task, once its insert's call has returned: true when the task settles the insert's
  // requests; false when a stop abandoned the insert and settled them (the task leaves them).
  bool claim_settling();
  // For the task: the insert's requests are settled; runs what waits for that.
  void end_sending();
  // For the insert's call: right before each attempt is handed to the transport; as it is about
  // to go out on a ready connection, which it may only while the insert is neither stopped nor
  // being wound down (false: it is not sent); and with the error of each attempt it sends again
  // (see NvApiRequest::on_attempt, on_start, on_backoff). attempt_starting() runs on the
  // transport's thread, possibly after the task was aborted.
  void attempt_begun();
  bool attempt_starting();
  void attempt_failed(const IngestError& error);

 private:
  // Takes the insert in hand away from the task for a stop that abandons it.
  void take_abandoned_locked(Abandoned& abandoned) NV_REQUIRES(mu_);
  IngestError stopped_while_connecting_locked(const std::string& api_name) NV_REQUIRES(mu_);

  mutable Mutex mu_;
  bool requested_ NV_GUARDED_BY(mu_) = false;
  bool sending_ NV_GUARDED_BY(mu_) = false;
  bool settling_ NV_GUARDED_BY(mu_) = false;  // the task holds its insert's answer
  std::vector<std::int64_t> ranges_ NV_GUARDED_BY(mu_);
  std::string api_name_ NV_GUARDED_BY(mu_);
  std::string url_ NV_GUARDED_BY(mu_);
  // What the attempts of the insert in hand reached: one is under way (handed to the transport,
  // its failure not yet known), and has started to go out or is still connecting; one that
  // started and failed may have been run by the service; the error of the last one that failed.
  bool attempt_under_way_ NV_GUARDED_BY(mu_) = false;
  bool attempt_started_ NV_GUARDED_BY(mu_) = false;
  bool may_have_run_ NV_GUARDED_BY(mu_) = false;
  std::optional<IngestError> last_failure_ NV_GUARDED_BY(mu_);
  ScopedTask<void> grace_ NV_GUARDED_BY(mu_);
  std::optional<AbortHandle> task_ NV_GUARDED_BY(mu_);
  std::vector<std::function<void()>> then_ NV_GUARDED_BY(mu_);
  std::atomic<bool> outcome_unknown_{false};
  Kick signal_;
  Kick settled_;  // kicked when the insert in hand settles after a request; never cleared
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
  // Ends the task once the message in hand is settled (see InformerWindDown::request); `then`
  // runs after that, here when nothing is in hand. True when `then` ran here. An insert whose
  // answer has not come within kAnswerGrace is abandoned as stop_now() abandons it, on a task
  // of the grace's own.
  bool wind_down(std::function<void()> then, const IngestError& reason);
  // Ends the task at once (see InformerWindDown::abandon): an insert on the wire whose answer
  // has not come is abandoned, its requests completed with RequestOutcomeUnknown caused by
  // `reason` (or, when none of its attempts started to go out, failed with why), and `then` runs
  // here after that (true). When the task already holds the answer, `then` runs on its thread
  // once the answer has settled the requests (false).
  bool stop_now(std::function<void()> then, const IngestError& reason);
  // Waits until a wound-down task holds no message any more.
  asio::awaitable<void> settled() const;
  // Aborts the task (a request in flight is abandoned); Fatal before start.
  Result<void> shutdown();
  bool is_finished() const { return !task_ || task_->is_finished(); }
  // A stop abandoned an insert whose rows it then reported as of unknown outcome.
  bool left_outcome_unknown() const { return wind_down_->left_outcome_unknown(); }

 private:
  std::shared_ptr<const InformerCore> core_;
  std::optional<BoundedReceiver<ProcessedBatch>> receiver_;
  std::shared_ptr<InformerWindDown> wind_down_ = std::make_shared<InformerWindDown>();
  RuntimeHandle runtime_;
  std::optional<TaskHandle<void>> task_;
};

namespace norvane_informer {

// The loop; ends with an error, or with success once wound down (or when aborted).
asio::awaitable<Result<void>> run(std::shared_ptr<const InformerCore> core,
                                  BoundedReceiver<ProcessedBatch> receiver,
                                  std::shared_ptr<InformerWindDown> wind_down = nullptr);

// Gives `core` a completion queue of its own on `dispatcher`, through which every call of its
// callback reaches the host; the delivering thread reports a failed call as the informer would
// (logged, a copy to the client's errors).
void attach_completion_queue(InformerCore& core, std::shared_ptr<CallbackDispatcher> dispatcher);

// Completes the host's requests of one batch; empty ranges never call the host. The call is
// queued for the callback dispatcher, and a failure of an earlier queued call is returned (a core
// without a completion queue, as the informer's tests build it, calls back here).
Result<void> complete_futures(const InformerCore& core, std::span<const std::int64_t> ranges,
                              const Result<void>& result, std::string_view label);

// A failed insert completes the batch's requests with RequestOutcomeUnknown when any of its
// attempts started to go out and no answer of the service settled it (its last attempt's, or an
// earlier one's that was sent again), however the call ended (the retry budget, a wind-down);
// else with its error. `wind_down`: once requested, no insert is begun, no attempt starts to go
// out, and the insert on the wire makes no further attempt. A call that sends nothing because of
// it ends with NonFatal kWoundDown and leaves the batch's requests pending.
asio::awaitable<Result<InformerCursor>> call_norvane_for_insert_rows(
    std::shared_ptr<const InformerCore> core, InlineBatch batch, InformerCursor cursor,
    std::shared_ptr<InformerWindDown> wind_down = nullptr);
asio::awaitable<Result<InformerCursor>> call_norvane_for_insert_files(
    std::shared_ptr<const InformerCore> core, FileBatch batch, InformerCursor cursor,
    std::shared_ptr<InformerWindDown> wind_down = nullptr);

// The message of the NonFatal error with which a delivery ends when the informer was wound
// down before its request was sent.
inline constexpr std::string_view kWoundDown = "NorvaneInformer: wound down before sending";

// How long a wound-down informer waits for the answer of the insert on the wire before it
// abandons it. An answer already on its way (a typical insert answers in tens of milliseconds)
// still settles its rows truly; a held or hung one no longer keeps the host from hearing that
// its channel stopped.
inline constexpr std::chrono::milliseconds kAnswerGrace{500};

}  // namespace norvane_informer
}  // namespace nv
