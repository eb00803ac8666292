// Chooses row mode or file mode per batch, and holds the channel's forced-file-mode window that
// the informer opens when the service asks for file mode or answers with many 429 statuses.
// Shared (shared_ptr) by the channel's data processor (reads) and informer (writes); any thread
// may call it. Lives as long as either holds it; it has no task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "prod/ingest_error.h"
#include "util/config/config.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"

namespace nv {

enum class FlushMode : std::uint8_t { Inline = 0, FileFragment = 1 };
std::string_view flush_mode_debug(FlushMode mode);  // "Inline" / "FileFragment"

// What a cycle of the data processor expects before it takes any request.
struct ModeEstimate {
  FlushMode mode = FlushMode::Inline;
  std::uint64_t batch_size_limit = 0;  // stop taking once the batch bytes reach this
};

class ModeSelector {
 public:
  // The window starts closed: its end is the clock's current time.
  ModeSelector(std::string channel_identifier, Config config, std::shared_ptr<Clock> clock);

  // Whether file mode is forced now (false, with a warning, while the configuration says to
  // ignore the service's switch).
  bool is_file_mode_forced() const;
  // Opens (or restarts) the window for force_file_mode_seconds from now.
  Result<void> force_file_mode();

  // The estimate from the bytes in flight at the start of a cycle.
  ModeEstimate estimate(std::uint64_t inflight_bytes) const;
  // The final mode of a batch of `batch_bytes` payload bytes holding `num_rows` rows.
  FlushMode final_mode(std::uint64_t batch_bytes, std::uint64_t num_rows) const;

  std::chrono::steady_clock::time_point force_file_mode_end_time() const;

 private:
  const std::string channel_identifier_;
  const Config config_;
  const std::shared_ptr<Clock> clock_;
  mutable SharedMutex mutex_;
  std::chrono::steady_clock::time_point end_time_ NV_GUARDED_BY(mutex_);
};

}  // namespace nv
