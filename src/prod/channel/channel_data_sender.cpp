#include "prod/channel/channel_data_sender.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "util/numeric/saturating.h"
#include "util/sync/mutex.h"

namespace nv {
namespace {
constexpr std::uint64_t kMiB = 1'048'576;
// Appends of at most kPackedRowsMax bytes are copied into blocks of kPackBlockSize bytes.
constexpr std::size_t kPackBlockSize = 256 * 1024;

// The bytes of a full row batch, when a batch of that size is still built in row mode: below
// the in-flight bytes that switch to file mode, and below the largest row batch. 0 otherwise
// (the defaults: from 1 MiB queued, batches are files).
std::uint64_t row_batch_kick_bytes(const Config& config) {
  const std::uint64_t full = std::uint64_t{config.target_rowset_payload_size_mb} * kMiB;
  const bool row_mode = full < std::uint64_t{config.max_buffered_kb_for_rowset_mode} * 1024 &&
                        full < std::uint64_t{config.max_rowset_payload_size_mb} * kMiB;
  return row_mode ? full : 0;
}

bool crosses(std::uint64_t before, std::uint64_t length, std::uint64_t mark) {
  return before < mark && saturating_add(before, length) >= mark;
}
}  // namespace

ChannelDataSender::ChannelDataSender(std::string channel_identifier, const Config& config,
                                     BoundedSender<AppendMessage> output_data,
                                     std::shared_ptr<std::atomic<std::uint64_t>> inflight_bytes,
                                     ControlSender output_control,
                                     BoundedSender<IngestError> error_sender,
                                     ChannelGauge input_buffer_bytes, const MetricFactory& metrics,
                                     std::shared_ptr<Clock> clock,
                                     std::shared_ptr<const ModeSelector> mode_selector,
                                     std::shared_ptr<const CompletionQueue> completions)
    : channel_identifier_(std::move(channel_identifier)),
      max_request_bytes_(std::uint64_t{config.max_append_request_size_mb} * kMiB),
      max_buffered_bytes_(config.max_append_bytes_to_buffer),
      kick_target_bytes_(std::uint64_t{config.target_buffer_file_size_mb} * kMiB),
      row_batch_kick_bytes_(row_batch_kick_bytes(config)),
      mode_selector_(std::move(mode_selector)),
      completions_(std::move(completions)),
      output_data_(std::move(output_data)),
      inflight_(std::move(inflight_bytes)),
      output_control_(std::move(output_control)),
      error_sender_(std::move(error_sender)),
      input_buffer_bytes_(std::move(input_buffer_bytes)),
      input_buffer_byte_limit_reached_count_(
          metrics.make_counter("input_buffer_byte_limit_reached_count", MetricScope::kLocal)),
      input_buffer_full_count_(
          metrics.make_counter("input_buffer_full_count", MetricScope::kLocal)),
      clock_(or_system_clock(std::move(clock))) {}

IngestError ChannelDataSender::saturated(const Counter& counter) const {
  counter.increment(1);
  return IngestError{errors::ReceiverSaturated{channel_identifier_}};
}

Result<std::optional<std::uint64_t>> ChannelDataSender::send(
    AppendedRows appended, std::uint64_t num_rows, std::optional<std::string> start_offset_token,
    std::optional<std::string> end_offset_token, std::chrono::system_clock::time_point append_time,
    bool with_wait) {
  const std::span<const std::uint8_t> bytes = appended_bytes(appended);
  const std::uint64_t length = bytes.size();
  input_buffer_bytes_.set(static_cast<double>(inflight_->load()));
  if (length >= max_request_bytes_) {
    return std::unexpected(IngestError{errors::InvalidRequest{
        "request_size_too_large",
        fmt::format("A single append request cannot be larger than {} MB. This request is {} "
                    "bytes.",
                    max_request_bytes_ / kMiB, length)}});
  }
  const std::uint64_t records = std::uint64_t{output_data_.queued()} * kQueuedAppendCost;
  if (saturating_add(saturating_add(inflight_->load(), records), length) >= max_buffered_bytes_) {
    return std::unexpected(saturated(input_buffer_byte_limit_reached_count_));
  }
  // A host that takes no completions (its callback blocks, or its dispatcher is busy with
  // another channel's) is held back here, on its own thread, as a full queue holds it: the
  // informer goes on committing and queueing what is already appended, and never waits for it.
  if (with_wait && completions_ && completions_->saturated()) {
    return std::unexpected(saturated(input_buffer_full_count_));
  }
  std::optional<std::uint64_t> future_id;
  if (with_wait) future_id = next_future_id_.fetch_add(1);

  Chunk rows;
  PackedRows packed;
  if (length > 0 && length <= kPackedRowsMax) {
    MutexLock lock(pack_mutex_);
    if (!pack_block_ || kPackBlockSize - pack_used_ < length) {
      pack_block_ = std::make_shared_for_overwrite<std::uint8_t[]>(kPackBlockSize);
      pack_used_ = 0;
    }
    std::memcpy(pack_block_.get() + pack_used_, bytes.data(), length);
    packed = PackedRows{pack_block_, static_cast<std::uint32_t>(pack_used_),
                        static_cast<std::uint32_t>(length)};
    pack_used_ += length;
  } else if (auto* owned = std::get_if<Chunk>(&appended)) {
    rows = std::move(*owned);
  } else if (auto& lent = std::get<LentBytes>(appended);
             lent.owner && length <= std::numeric_limits<std::uint32_t>::max()) {
    // The request holds the lender's owner through the block, which points into its bytes.
    packed = PackedRows{std::shared_ptr<const std::uint8_t[]>(std::move(lent.owner), bytes.data()),
                        0, static_cast<std::uint32_t>(length)};
  } else {
    rows.assign(bytes.begin(), bytes.end());
  }

  // The bytes are counted before the request becomes visible to the data processor, which
  // subtracts them when it takes the request: subtracting first would wrap the counter and
  // switch the byte budget off for good.
  const std::uint64_t before = inflight_->fetch_add(length);
  auto queued = output_data_.try_send(AppendMessage(std::in_place_type<AppendRequest>,
                                                    AppendRequest{future_id, std::move(rows),
                                                                  std::move(start_offset_token),
                                                                  std::move(end_offset_token),
                                                                  num_rows, length, append_time,
                                                                  std::move(packed)}));
  if (!queued) {
    inflight_->fetch_sub(length);
    if (queued.error().kind == SendErrorKind::Full) {
      return std::unexpected(saturated(input_buffer_full_count_));
    }
    return std::unexpected(IngestError::fatal(
        fmt::format("output_data channel has been closed down by its' receiver. "
                    "channel_identifier={}",
                    channel_identifier_),
        make_cause("SendError { .. }", "SendError(Closed(..))")));
  }
  queued_any_.store(true);
  // A full row batch queued is a batch the data processor can build now: waiting for its timer
  // would only hold it back. In a forced file-mode window batches are files, whose target is
  // the other mark.
  const bool row_batch_full = row_batch_kick_bytes_ != 0 &&
                              crosses(before, length, row_batch_kick_bytes_) &&
                              !(mode_selector_ && mode_selector_->is_file_mode_forced());
  if (crosses(before, length, kick_target_bytes_) || row_batch_full) {
    if (auto kicked = kick_control(); !kicked) return std::unexpected(std::move(kicked).error());
  }
  return future_id;
}

Result<void> ChannelDataSender::kick_control() const {
  if (!output_control_.kick(clock_->now())) {
    return std::unexpected(IngestError::fatal(
        fmt::format("output_control channel has been closed down. channel_identifier={}",
                    channel_identifier_),
        make_cause("channel closed", "SendError { .. }")));
  }
  return {};
}

Result<void> ChannelDataSender::request_flush(FlushSender completion) {
  // Queued first, kicked after: a data processor woken by a kick made before the request was
  // queued could drain the queue without it and then sleep its whole buffering time.
  auto queued = output_data_.try_send(AppendMessage(std::move(completion)));
  if (auto kicked = kick_control(); !kicked) return kicked;
  if (!queued) {
    if (queued.error().kind == SendErrorKind::Full) {
      return std::unexpected(saturated(input_buffer_full_count_));
    }
    return std::unexpected(
        IngestError{errors::OutputChannelClosed{"DataReceiver", channel_identifier_}});
  }
  return {};
}

}  // namespace nv
