// The service's answers to the channel, insert and telemetry calls, and the status of one
// channel that two of them carry. Plain values read strictly from the service's JSON; safe to
// read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "prod/nv_client/records/record_format.h"
#include "util/json/strict_json.h"

namespace nv {

// The service's view of one channel.
struct NvChannelStatus {
  std::string database_name;
  std::string schema_name;
  std::string pipe_name;
  std::string channel_name;
  std::string channel_status_code;
  std::optional<std::string> last_committed_offset_token;
  std::int64_t created_on_ms = 0;
  std::int64_t rows_inserted = 0;
  std::int64_t rows_parsed = 0;
  std::int64_t rows_error_count = 0;
  std::optional<std::string> last_error_offset_upper_bound;
  std::optional<std::string> last_error_message;
  std::optional<std::int64_t> last_error_timestamp_ms;
  std::optional<std::int64_t> norvane_avg_processing_latency_ms;

  static constexpr std::string_view kExpecting = "struct NvChannelStatus";
  static json::Expected<NvChannelStatus> read_json(json::Reader& r);
  std::string fmt_debug() const;
  bool operator==(const NvChannelStatus&) const = default;
};

// Answer to open_channel.
struct NvOpenChannelResult {
  std::string next_continuation_token;
  NvChannelStatus channel_status;

  static constexpr std::string_view kExpecting = "struct NvOpenChannelResult";
  static json::Expected<NvOpenChannelResult> read_json(json::Reader& r);
  static json::Expected<NvOpenChannelResult> parse(std::string_view body) {
    return json::from_str<NvOpenChannelResult>(body);
  }
  std::string fmt_debug() const;
  bool operator==(const NvOpenChannelResult&) const = default;
};

// Answer to get_channel_status_batch: one status per channel name the service answered for.
// A name given twice keeps its later status.
struct NvChannelStatusBatchResponse {
  std::map<std::string, NvChannelStatus> channel_statuses;

  static constexpr std::string_view kExpecting = "struct NvChannelStatusBatchResponse";
  static json::Expected<NvChannelStatusBatchResponse> read_json(json::Reader& r);
  static json::Expected<NvChannelStatusBatchResponse> parse(std::string_view body) {
    return json::from_str<NvChannelStatusBatchResponse>(body);
  }
  std::string fmt_debug() const;
  bool operator==(const NvChannelStatusBatchResponse&) const = default;
};

// Answer to insert_rows.
struct NvInsertRowsResponse {
  std::string next_continuation_token;

  static constexpr std::string_view kExpecting = "struct NvInsertRowsResponse";
  static json::Expected<NvInsertRowsResponse> read_json(json::Reader& r);
  static json::Expected<NvInsertRowsResponse> parse(std::string_view body) {
    return json::from_str<NvInsertRowsResponse>(body);
  }
  std::string fmt_debug() const;
  bool operator==(const NvInsertRowsResponse&) const = default;
};

// Answer to insert_file_fragments.
struct NvFileFragmentsResponse {
  std::string next_continuation_token;

  static constexpr std::string_view kExpecting = "struct NvFileFragmentsResponse";
  static json::Expected<NvFileFragmentsResponse> read_json(json::Reader& r);
  static json::Expected<NvFileFragmentsResponse> parse(std::string_view body) {
    return json::from_str<NvFileFragmentsResponse>(body);
  }
  std::string fmt_debug() const;
  bool operator==(const NvFileFragmentsResponse&) const = default;
};

// Answer to drop_channel.
struct NvDropChannelResult {
  std::optional<std::string> last_committed_offset_token;

  static constexpr std::string_view kExpecting = "struct NvDropChannelResult";
  static json::Expected<NvDropChannelResult> read_json(json::Reader& r);
  static json::Expected<NvDropChannelResult> parse(std::string_view body) {
    return json::from_str<NvDropChannelResult>(body);
  }
  std::string fmt_debug() const;
  bool operator==(const NvDropChannelResult&) const = default;
};

// Answer to send_telemetry; only logged.
struct TelemetryResponse {
  std::string data;
  std::optional<std::string> code;
  std::optional<std::string> message;
  bool success = false;

  static constexpr std::string_view kExpecting = "struct TelemetryResponse";
  static json::Expected<TelemetryResponse> read_json(json::Reader& r);
  static json::Expected<TelemetryResponse> parse(std::string_view body) {
    return json::from_str<TelemetryResponse>(body);
  }
  // TelemetryResponse { data: "..", code: None, message: Some(".."), success: true }
  std::string fmt_debug() const;
  bool operator==(const TelemetryResponse&) const = default;
};

}  // namespace nv

NV_RECORD_FORMATTER(nv::NvChannelStatus);
NV_RECORD_FORMATTER(nv::NvOpenChannelResult);
NV_RECORD_FORMATTER(nv::NvChannelStatusBatchResponse);
NV_RECORD_FORMATTER(nv::NvInsertRowsResponse);
NV_RECORD_FORMATTER(nv::NvFileFragmentsResponse);
NV_RECORD_FORMATTER(nv::NvDropChannelResult);
NV_RECORD_FORMATTER(nv::TelemetryResponse);
