// The status record of one channel that hosts read: the service's channel status and the time
// of the refresh that brought it. A plain value; copied freely between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "prod/nv_client/records/channel_records.h"

namespace nv {

struct ChannelStatus {
  std::string database_name;
  std::string schema_name;
  std::string pipe_name;
  std::string channel_name;
  std::string status_code;
  std::optional<std::string> last_committed_offset_token;
  std::int64_t created_on_ms = 0;
  std::int64_t rows_inserted = 0;
  std::int64_t rows_parsed = 0;
  std::int64_t rows_error_count = 0;
  std::optional<std::string> last_error_offset_upper_bound;
  std::optional<std::string> last_error_message;
  std::optional<std::int64_t> last_error_timestamp_ms;
  std::optional<std::int64_t> norvane_avg_processing_latency_ms;
  std::uint64_t last_refreshed_on_ms = 0;

  // The fourteen fields of `status`, refreshed at `now` (milliseconds since the Unix epoch; 0
  // before the epoch or when it does not fit).
  static ChannelStatus from_nv(NvChannelStatus status, std::chrono::system_clock::time_point now);

  bool operator==(const ChannelStatus&) const = default;
};

}  // namespace nv
