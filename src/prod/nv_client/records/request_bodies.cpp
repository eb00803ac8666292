/*
 * Turns the request records into compact JSON text through json::Writer. Each record's serialize
 * emits one object into a writer the caller owns and returns the writer's status. The to_json
 * methods and serialize_file_fragments each own a fresh string, run serialize, and hand back
 * either the text or the writer's error. Because serialize only appends to the writer it is given,
 * serialize_file_fragments can place many fragment objects inside one array.
 */
#include "prod/nv_client/records/request_bodies.h"

namespace nv {
namespace {

// Shared by every to_json. The writer appends into out, so out is returned only when serialize
// reports success; on failure the partial text is dropped and only the error is passed on.
template <typename T>
json::Expected<std::string> write(const T& record) {
  std::string out;
  json::Writer w(out);
  if (auto written = record.serialize(w); !written) return std::unexpected(written.error());
  return out;
}

}  // namespace

json::Expected<void> NvPipeInfoRequest::serialize(json::Writer& w) const {
  w.begin_object();
  w.member("generate_new_token", generate_new_token);
  w.member("encryption_version", std::string_view(encryption_version));
  w.end_object();
  return w.status();
}
json::Expected<std::string> NvPipeInfoRequest::to_json() const {
  return write(*this);
}

json::Expected<void> NvOpenChannelRequest::serialize(json::Writer& w) const {
  w.begin_object();
  // An empty but present token is still written, as "". Only an absent one drops the key, which
  // leaves an object with a single member.
  if (offset_token) w.member("offset_token", std::string_view(*offset_token));
  w.member("fail_on_uncommitted_rows", fail_on_uncommitted_rows);
  w.end_object();
  return w.status();
}
json::Expected<std::string> NvOpenChannelRequest::to_json() const {
  return write(*this);
}

json::Expected<void> NvChannelStatusBatchRequest::serialize(json::Writer& w) const {
  w.begin_object();
  w.key("channel_names");
  w.begin_array();
  for (const auto& name : channel_names) w.string(name);
  w.end_array();
  w.end_object();
  return w.status();
}
json::Expected<std::string> NvChannelStatusBatchRequest::to_json() const {
  return write(*this);
}

json::Expected<void> FileFragmentInfo::serialize(json::Writer& w) const {
  w.begin_object();
  w.member("file_path", std::string_view(file_path));
  w.member("content_type", std::string_view(content_type));
  w.member("file_etag", std::string_view(file_etag));
  w.member("file_length_bytes", file_length_bytes);
  w.member("fragment_length_bytes", fragment_length_bytes);
  w.member("fragment_length_uncompressed_bytes", fragment_length_uncompressed_bytes);
  w.member("fragment_start_offset_token", std::string_view(fragment_start_offset_token));
  w.member("fragment_end_offset_token", std::string_view(fragment_end_offset_token));
  w.member("fragment_row_count", fragment_row_count);
  w.member("fragment_start_byte_offset", fragment_start_byte_offset);
  w.member_or_null("diversifier", diversifier);
  w.member_or_null("master_key_id", master_key_id);
  w.member_or_null("iv_base64", iv_base64);
  w.member_or_null("encryption_version", encryption_version);
  // The timestamp is written as a key followed by the u128 value, as a bare JSON number, so values
  // above 64 bits keep every digit.
  w.key("min_append_timestamp_ms");
  w.u128(min_append_timestamp_ms);
  w.end_object();
  return w.status();
}
json::Expected<std::string> FileFragmentInfo::to_json() const {
  return write(*this);
}

json::Expected<std::string> serialize_file_fragments(std::span<const FileFragmentInfo> fragments) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& f : fragments) {
    // The first fragment that fails stops the loop, and the text written so far is discarded along
    // with out.
    if (auto written = f.serialize(w); !written) return std::unexpected(written.error());
  }
  w.end_array();
  // This check also covers the closing bracket, which the per-fragment checks do not see. An empty
  // span passes straight through and yields "[]".
  if (!w.ok()) return std::unexpected(w.status().error());
  return out;
}

}  // namespace nv
