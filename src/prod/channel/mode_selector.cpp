/*
 * Decides, per channel, whether a batch is flushed inline or as a file fragment. force_file_mode()
 * opens a window ending at end_time_, written under a writer lock. is_file_mode_forced() reads
 * end_time_ under a reader lock and compares it with the clock, unless the config ignores the
 * instruction. estimate() chooses a mode and target size from in-flight bytes, and final_mode()
 * decides from a batch's bytes plus rows.
 */
#include "prod/channel/mode_selector.h"

#include <limits>
#include <mutex>

#include "util/log/log.h"
#include "util/numeric/saturating.h"
#include "util/sync/mutex.h"

namespace nv {
namespace {
constexpr std::string_view kLogTarget = "core::prod::channel::mode_selector";
constexpr std::uint64_t kMiB = 1'048'576;


// now + d, or nothing when the sum cannot be represented.
std::optional<std::chrono::steady_clock::time_point> checked_add(
    std::chrono::steady_clock::time_point now, std::chrono::nanoseconds d) {
  std::int64_t out = 0;
  // Adds raw tick counts, so the sum is in the clock's own units; wrap-around is reported as
  // nothing rather than as a past time.
  if (__builtin_add_overflow(now.time_since_epoch().count(), d.count(), &out)) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(out));
}
}  // namespace

std::string_view flush_mode_debug(FlushMode mode) {
  return mode == FlushMode::Inline ? "Inline" : "FileFragment";
}

ModeSelector::ModeSelector(std::string channel_identifier, Config config,
                           std::shared_ptr<Clock> clock)
    : channel_identifier_(std::move(channel_identifier)),
      config_(std::move(config)),
      clock_(or_system_clock(std::move(clock))),
      end_time_(clock_->now()) {}

bool ModeSelector::is_file_mode_forced() const {
  const auto now = clock_->now();
  std::chrono::steady_clock::time_point end;
  {
    ReaderLock lock(mutex_);
    // Only the end time is copied under the lock; the comparison and the warning run after it is
    // released.
    end = end_time_;
  }
  if (now >= end) return false;
  if (config_.ignore_switch_to_file_mode) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    NV_LOG_WARN(kLogTarget,
                "Ignoring SWITCH_TO_FILE_MODE server instruction because of config override for "
                "{} ms.",
                remaining.count());
    return false;
  }
  return true;
}

Result<void> ModeSelector::force_file_mode() {
  auto end = checked_add(clock_->now(), config_.force_file_mode_seconds);
  // An unrepresentable configured length falls back to 1200 seconds; only when that also overflows
  // is an error returned.
  if (!end) end = checked_add(clock_->now(), std::chrono::seconds(1200));
  if (!end) {
    return std::unexpected(IngestError::non_fatal(fmt::format(
        "Failed to calculate force file mode end time for {} due to overflow",
        channel_identifier_)));
  }
  WriterLock lock(mutex_);
  end_time_ = *end;
  return {};
}

ModeEstimate ModeSelector::estimate(std::uint64_t inflight_bytes) const {
  const bool file = is_file_mode_forced() ||
                    inflight_bytes >= std::uint64_t{config_.max_buffered_kb_for_rowset_mode} * 1024;
  if (file) {
    return {FlushMode::FileFragment, std::uint64_t{config_.target_buffer_file_size_mb} * kMiB};
  }
  return {FlushMode::Inline, std::uint64_t{config_.target_rowset_payload_size_mb} * kMiB};
}

FlushMode ModeSelector::final_mode(std::uint64_t batch_bytes, std::uint64_t num_rows) const {
  // Each row adds one byte. For example, 1,000,000 bytes plus 50,000 rows gives 1,050,000, which
  // meets a 1024 KB limit of 1,048,576 bytes and so chooses FileFragment.
  const std::uint64_t s = saturating_add(batch_bytes, num_rows);
  const bool forced = is_file_mode_forced();
  if (forced || s >= std::uint64_t{config_.max_rowset_payload_size_mb} * kMiB ||
      s >= std::uint64_t{config_.max_buffered_kb_for_rowset_mode} * 1024) {
    return FlushMode::FileFragment;
  }
  return FlushMode::Inline;
}

std::chrono::steady_clock::time_point ModeSelector::force_file_mode_end_time() const {
  ReaderLock lock(mutex_);
  return end_time_;
}

}  // namespace nv
