// The sending half of a channel's append queue: checks an append's size against the request
// limit and the channel's in-flight byte budget (rows and queued records), and an append that
// waits for completion against the completions the host has not taken yet; issues future ids,
// queues the append without waiting and kicks the data processor when the buffered bytes cross
// the target (or make a full row batch, where the configuration allows row batches of that
// size). Also carries flush kicks and flush requests. Owned by the channel's live state; any
// number of host threads may call it at once, and nothing here ever waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "prod/channel/channel_metrics.h"
#include "prod/channel/completion_queue.h"
#include "prod/channel/control_channel.h"
#include "prod/channel/mode_selector.h"
#include "prod/channel/processed_batch.h"
#include "prod/ingest_error.h"
#include "util/config/config.h"
#include "util/runtime/bounded_channel.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"

namespace nv {

// What a queued append holds besides its rows (its record in the append queue, with the
// queue's share of its blocks), counted against the channel's byte budget: a budget of small
// rows would otherwise hold as much again in records.
inline constexpr std::uint64_t kQueuedAppendCost = 256;
static_assert(sizeof(AppendMessage) <= kQueuedAppendCost);

class ChannelDataSender {
 public:
  ChannelDataSender(std::string channel_identifier, const Config& config,
                    BoundedSender<AppendMessage> output_data,
                    std::shared_ptr<std::atomic<std::uint64_t>> inflight_bytes,
                    ControlSender output_control, BoundedSender<IngestError> error_sender,
                    ChannelGauge input_buffer_bytes, const MetricFactory& metrics,
                    std::shared_ptr<Clock> clock,
                    std::shared_ptr<const ModeSelector> mode_selector = nullptr,
                    std::shared_ptr<const CompletionQueue> completions = nullptr);

  // Queues the rows: copied into a shared block when they are small (the host's buffer is then
  // freed here, on the host's thread), else moved in, or read from the lent buffer while its owner
  // is held (copied when nothing owns it). Returns the future id when `with_wait`.
  Result<std::optional<std::uint64_t>> send(AppendedRows rows, std::uint64_t num_rows,
                                            std::optional<std::string> start_offset_token,
                                            std::optional<std::string> end_offset_token,
                                            std::chrono::system_clock::time_point append_time,
                                            bool with_wait);
  // Wakes the data processor now.
  Result<void> kick_control() const;
  // Queues `completion` behind every append queued before it, then kicks (also when the queue
  // is full, so that it drains).
  Result<void> request_flush(FlushSender completion);

  std::uint64_t inflight_bytes() const { return inflight_->load(); }
  // Whether any append was ever queued: a channel that took none has nothing pending.
  bool queued_any() const { return queued_any_.load(); }

 private:
  // The refusal of an append as back-pressure, counted in `counter`.
  IngestError saturated(const Counter& counter) const;
  const std::string channel_identifier_;
  const std::uint64_t max_request_bytes_;
  const std::uint64_t max_buffered_bytes_;
  const std::uint64_t kick_target_bytes_;
  // A full row batch, when the configuration lets one be built: queued bytes that reach it kick
  // the data processor too, unless file mode is forced (0: no such kick).
  const std::uint64_t row_batch_kick_bytes_;
  const std::shared_ptr<const ModeSelector> mode_selector_;
  // The completions still to reach the host (null: the channel has no callback).
  const std::shared_ptr<const CompletionQueue> completions_;
  BoundedSender<AppendMessage> output_data_;
  std::shared_ptr<std::atomic<std::uint64_t>> inflight_;
  ControlSender output_control_;
  BoundedSender<IngestError> error_sender_;  // kept so the error queue stays open
  ChannelGauge input_buffer_bytes_;
  Counter input_buffer_byte_limit_reached_count_;
  Counter input_buffer_full_count_;
  std::atomic<std::uint64_t> next_future_id_{0};
  std::atomic<bool> queued_any_{false};
  std::shared_ptr<Clock> clock_;
  // The block small appends are packed into, and the bytes of it in use.
  Mutex pack_mutex_;
  std::shared_ptr<std::uint8_t[]> pack_block_ NV_GUARDED_BY(pack_mutex_);
  std::size_t pack_used_ NV_GUARDED_BY(pack_mutex_) = 0;
};

}  // namespace nv
