/*
 * Reads the channel service's JSON answers into their records and renders each record as debug
 * text. Each reader hands the JSON reader to json::read_record with a constexpr spec that pairs
 * members with their JSON names and says whether each must be present. Only the channel status
 * adds a check of its own after the spec read. Debug text goes through DebugStruct, with nested
 * records written by their own fmt_debug.
 */
#include "prod/nv_client/records/channel_records.h"

#include <fmt/format.h>

#include <utility>

#include "prod/ingest_error.h"
#include "util/text/escape.h"

namespace nv {
namespace {

using json::Presence;

using CS = NvChannelStatus;
// Nine members must be present; the offset token, the three error details and the latency may be
// absent.
constexpr json::RecordSpec<CS, 14> kStatusSpec{
    CS::kExpecting,
    {json::field<&CS::database_name>("database_name", Presence::Required),
     json::field<&CS::schema_name>("schema_name", Presence::Required),
     json::field<&CS::pipe_name>("pipe_name", Presence::Required),
     json::field<&CS::channel_name>("channel_name", Presence::Required),
     json::field<&CS::channel_status_code>("channel_status_code", Presence::Required),
     json::field<&CS::last_committed_offset_token>("last_committed_offset_token",
                                                   Presence::Optional),
     json::field<&CS::created_on_ms>("created_on_ms", Presence::Required),
     json::field<&CS::rows_inserted>("rows_inserted", Presence::Required),
     json::field<&CS::rows_parsed>("rows_parsed", Presence::Required),
     json::field<&CS::rows_error_count>("rows_error_count", Presence::Required),
     json::field<&CS::last_error_offset_upper_bound>("last_error_offset_upper_bound",
                                                     Presence::Optional),
     json::field<&CS::last_error_message>("last_error_message", Presence::Optional),
     json::field<&CS::last_error_timestamp_ms>("last_error_timestamp_ms", Presence::Optional),
     json::field<&CS::norvane_avg_processing_latency_ms>("norvane_avg_processing_latency_ms",
                                                         Presence::Optional)}};

using OC = NvOpenChannelResult;
// Both members are required, so an open answer without a status fails the read.
constexpr json::RecordSpec<OC, 2> kOpenSpec{
    OC::kExpecting,
    {json::field<&OC::next_continuation_token>("next_continuation_token", Presence::Required),
     json::field<&OC::channel_status>("channel_status", Presence::Required)}};

using SB = NvChannelStatusBatchResponse;
constexpr json::RecordSpec<SB, 1> kBatchSpec{
    SB::kExpecting, {json::field<&SB::channel_statuses>("channel_statuses", Presence::Required)}};

using IR = NvInsertRowsResponse;
constexpr json::RecordSpec<IR, 1> kInsertRowsSpec{
    IR::kExpecting,
    {json::field<&IR::next_continuation_token>("next_continuation_token", Presence::Required)}};

using FF = NvFileFragmentsResponse;
constexpr json::RecordSpec<FF, 1> kFragmentsSpec{
    FF::kExpecting,
    {json::field<&FF::next_continuation_token>("next_continuation_token", Presence::Required)}};

using DC = NvDropChannelResult;
// The one member may be absent, so an empty object is a valid drop answer.
constexpr json::RecordSpec<DC, 1> kDropSpec{
    DC::kExpecting,
    {json::field<&DC::last_committed_offset_token>("last_committed_offset_token",
                                                   Presence::Optional)}};

using TR = TelemetryResponse;
// data and success must be present; code and message may be absent.
constexpr json::RecordSpec<TR, 4> kTelemetrySpec{
    TR::kExpecting,
    {json::field<&TR::data>("data", Presence::Required),
     json::field<&TR::code>("code", Presence::Optional),
     json::field<&TR::message>("message", Presence::Optional),
     json::field<&TR::success>("success", Presence::Required)}};

}  // namespace

json::Expected<NvChannelStatus> NvChannelStatus::read_json(json::Reader& r) {
  // The spec read comes first; a read error is passed on unchanged.
  auto status = json::read_record(r, kStatusSpec);
  if (!status) return status;
  // Counts, times and latencies are never negative: a status that says so is malformed, and
  // is refused rather than handed to the host.
  const std::pair<std::string_view, std::optional<std::int64_t>> counts[] = {
      {"created_on_ms", status->created_on_ms},
      {"rows_inserted", status->rows_inserted},
      {"rows_parsed", status->rows_parsed},
      {"rows_error_count", status->rows_error_count},
      {"last_error_timestamp_ms", status->last_error_timestamp_ms},
      {"norvane_avg_processing_latency_ms", status->norvane_avg_processing_latency_ms},
  };
  // created_on_ms and the three row counts are required, so they always hold a value here; the
  // optional ones are checked only when present. Example: rows_parsed of -1 fails with "invalid
  // value: integer `-1` for `rows_parsed`, expected zero or more". The first negative member in
  // this order is the one named.
  for (const auto& [name, value] : counts) {
    if (value && *value < 0) {
      return std::unexpected(json::Error::custom(fmt::format(
          "invalid value: integer `{}` for `{}`, expected zero or more", *value, name)));
    }
  }
  return status;
}

// Counts and times are written with number(), names, tokens and messages with text().
std::string NvChannelStatus::fmt_debug() const {
  return DebugStruct("NvChannelStatus")
      .text("database_name", database_name)
      .text("schema_name", schema_name)
      .text("pipe_name", pipe_name)
      .text("channel_name", channel_name)
      .text("channel_status_code", channel_status_code)
      .text("last_committed_offset_token", last_committed_offset_token)
      .number("created_on_ms", created_on_ms)
      .number("rows_inserted", rows_inserted)
      .number("rows_parsed", rows_parsed)
      .number("rows_error_count", rows_error_count)
      .text("last_error_offset_upper_bound", last_error_offset_upper_bound)
      .text("last_error_message", last_error_message)
      .number("last_error_timestamp_ms", last_error_timestamp_ms)
      .number("norvane_avg_processing_latency_ms", norvane_avg_processing_latency_ms)
      .finish();
}

json::Expected<NvOpenChannelResult> NvOpenChannelResult::read_json(json::Reader& r) {
  return json::read_record(r, kOpenSpec);
}

std::string NvOpenChannelResult::fmt_debug() const {
  return DebugStruct("NvOpenChannelResult")
      .text("next_continuation_token", next_continuation_token)
      .field("channel_status", channel_status.fmt_debug())
      .finish();
}

json::Expected<NvChannelStatusBatchResponse> NvChannelStatusBatchResponse::read_json(
    json::Reader& r) {
  return json::read_record(r, kBatchSpec);
}

std::string NvChannelStatusBatchResponse::fmt_debug() const {
  // The map of statuses is rendered into one string first, each entry by
  // NvChannelStatus::fmt_debug, then given as a single field.
  std::string map;
  append_debug_map(map, channel_statuses,
                   [](std::string& out, const NvChannelStatus& s) { out += s.fmt_debug(); });
  return DebugStruct("NvChannelStatusBatchResponse").field("channel_statuses", map).finish();
}

json::Expected<NvInsertRowsResponse> NvInsertRowsResponse::read_json(json::Reader& r) {
  return json::read_record(r, kInsertRowsSpec);
}

std::string NvInsertRowsResponse::fmt_debug() const {
  return DebugStruct("NvInsertRowsResponse")
      .text("next_continuation_token", next_continuation_token)
      .finish();
}

json::Expected<NvFileFragmentsResponse> NvFileFragmentsResponse::read_json(json::Reader& r) {
  return json::read_record(r, kFragmentsSpec);
}

std::string NvFileFragmentsResponse::fmt_debug() const {
  return DebugStruct("NvFileFragmentsResponse")
      .text("next_continuation_token", next_continuation_token)
      .finish();
}

json::Expected<NvDropChannelResult> NvDropChannelResult::read_json(json::Reader& r) {
  return json::read_record(r, kDropSpec);
}

std::string NvDropChannelResult::fmt_debug() const {
  return DebugStruct("NvDropChannelResult")
      .text("last_committed_offset_token", last_committed_offset_token)
      .finish();
}

json::Expected<TelemetryResponse> TelemetryResponse::read_json(json::Reader& r) {
  return json::read_record(r, kTelemetrySpec);
}

// success is the only boolean member, written with boolean().
std::string TelemetryResponse::fmt_debug() const {
  return DebugStruct("TelemetryResponse")
      .text("data", data)
      .text("code", code)
      .text("message", message)
      .boolean("success", success)
      .finish();
}

}  // namespace nv
