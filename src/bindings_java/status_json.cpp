/*
 * Writes a channel status as one JSON object with its members in a fixed order, and a batch as an
 * object mapping each channel name to such a status. Optional fields go through member_or_null, so
 * an unset one appears as null rather than being dropped. The batch writer calls the single writer
 * for every entry, so both share one layout.
 */
#include "bindings_java/status_json.h"

namespace nv::jni {

void write_channel_status(json::Writer& w, const ChannelStatus& s) {
  w.begin_object();
  w.member("database_name", std::string_view(s.database_name));
  w.member("schema_name", std::string_view(s.schema_name));
  w.member("pipe_name", std::string_view(s.pipe_name));
  w.member("channel_name", std::string_view(s.channel_name));
  w.member("status_code", std::string_view(s.status_code));
  w.member_or_null("last_committed_offset_token", s.last_committed_offset_token);
  // The comma expression writes the key, then the value. i64 keeps negative values such as -1
  // signed.
  w.key("created_on_ms"), w.i64(s.created_on_ms);
  w.key("rows_inserted"), w.i64(s.rows_inserted);
  w.key("rows_parsed"), w.i64(s.rows_parsed);
  w.key("rows_error_count"), w.i64(s.rows_error_count);
  w.member_or_null("last_error_offset_upper_bound", s.last_error_offset_upper_bound);
  w.member_or_null("last_error_message", s.last_error_message);
  w.member_or_null("last_error_timestamp_ms", s.last_error_timestamp_ms);
  w.member_or_null("norvane_avg_processing_latency_ms", s.norvane_avg_processing_latency_ms);
  // u64 writes values above the int64 range unchanged, up to 18446744073709551615.
  w.key("last_refreshed_on_ms"), w.u64(s.last_refreshed_on_ms);
  w.end_object();
}

void write_channel_status_batch(json::Writer& w, const ChannelStatusMap& statuses) {
  w.begin_object();
  w.key("channel_statuses");
  w.begin_object();
  // Names are written in the map's iteration order, each as a key whose value is that channel's
  // status object.
  for (const auto& [name, status] : statuses) {
    w.key(name);
    write_channel_status(w, status);
  }
  w.end_object();
  w.end_object();
}

}  // namespace nv::jni
