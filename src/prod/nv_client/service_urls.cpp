/*
 * Builds the service endpoint URLs by string concatenation. The origin comes from scheme, host and
 * port; after it come the fixed /v2/streaming base, an optional stem, and the database, schema and
 * pipe segments, each passed through encode_path_segment. Channel segments, suffixes and query
 * values are then added on top. pipe_path is the shared prefix for the pipe-level calls and
 * data_channel the one for the data calls, so every URL that names a pipe encodes its names the
 * same way.
 */
#include "prod/nv_client/service_urls.h"

#include <fmt/format.h>

#include "util/text/case.h"

namespace nv {
namespace {

constexpr std::string_view kBase = "/v2/streaming";

// The literal is appended as it stands and only the caller's value is encoded, so the slashes in
// the literal stay path separators.
void append_segment(std::string& out, std::string_view literal, std::string_view segment) {
  out += literal;
  out += encode_path_segment(segment);
}

// {origin}/v2/streaming{stem}/databases/{db}/schemas/{schema}/pipes/{pipe}
std::string pipe_path(std::string_view origin, std::string_view stem, const ClientIdentifier& id) {
  std::string out;
  out.reserve(origin.size() + 64 + id.db_name.size() + id.schema_name.size() + id.pipe_name.size());
  out += origin;
  out += kBase;
  // The stem is empty for the pipe-level calls and "/data" for the data calls; in the latter case
  // it sits between the base and /databases.
  out += stem;
  append_segment(out, "/databases/", id.db_name);
  append_segment(out, "/schemas/", id.schema_name);
  append_segment(out, "/pipes/", id.pipe_name);
  return out;
}

}  // namespace

std::string encode_path_segment(std::string_view segment) {
  // Only a non-empty segment made solely of dots takes this branch: ".." becomes "%2E%2E".
  // Segments such as "..a" or "a.b" fall through to percent_encode, and so does an empty segment,
  // which yields "".
  if (!segment.empty() && segment.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    out.reserve(segment.size() * 3);
    for (std::size_t i = 0; i < segment.size(); ++i) out += "%2E";
    return out;
  }
  return percent_encode(segment);
}

std::string encode_query_value(std::string_view value) {
  return percent_encode(value);
}

std::string service_origin(std::string_view scheme, std::string_view host, std::int64_t port) {
  return fmt::format("{}://{}:{}", scheme, host, port);
}

namespace urls {

std::string hostname(std::string_view origin) {
  return fmt::format("{}{}/hostname", origin, kBase);
}

std::string telemetry(std::string_view origin) {
  return fmt::format("{}/telemetry/send/sessionless", origin);
}

std::string pipe_info(std::string_view origin, const ClientIdentifier& id) {
  // The suffix follows the encoded pipe name with no slash, so it is outside the encoded segment.
  return pipe_path(origin, "", id) + ":pipe-info";
}

std::string bulk_channel_status(std::string_view origin, const ClientIdentifier& id) {
  return pipe_path(origin, "", id) + ":bulk-channel-status";
}

std::string channel(std::string_view origin, const ClientIdentifier& id, std::string_view channel) {
  auto out = pipe_path(origin, "", id);
  append_segment(out, "/channels/", channel);
  return out;
}

std::string data_channel(std::string_view origin, const ClientIdentifier& id,
                         std::string_view channel) {
  auto out = pipe_path(origin, "/data", id);
  append_segment(out, "/channels/", channel);
  return out;
}

std::string insert_rows(std::string_view origin, const ClientIdentifier& id,
                        std::string_view channel, std::string_view start_offset_token,
                        std::string_view end_offset_token, std::string_view continuation_token) {
  auto out = data_channel(origin, id, channel);
  // All three query keys are always present, even with empty values: empty tokens give
  // "startOffsetToken=&endOffsetToken=".
  out += "/rows?startOffsetToken=";
  out += encode_query_value(start_offset_token);
  out += "&endOffsetToken=";
  out += encode_query_value(end_offset_token);
  out += "&continuationToken=";
  out += encode_query_value(continuation_token);
  return out;
}

std::string insert_file_fragments(std::string_view origin, const ClientIdentifier& id,
                                  std::string_view channel, std::string_view continuation_token) {
  auto out = data_channel(origin, id, channel);
  out += "/filebuffer?continuationToken=";
  out += encode_query_value(continuation_token);
  return out;
}

// The elastic forms carry no query string at all, not even empty keys.
std::string insert_rows_elastic(std::string_view origin, const ClientIdentifier& id,
                                std::string_view channel) {
  return data_channel(origin, id, channel) + "/rows";
}

std::string insert_file_fragments_elastic(std::string_view origin, const ClientIdentifier& id,
                                          std::string_view channel) {
  return data_channel(origin, id, channel) + "/filebuffer";
}

}  // namespace urls
}  // namespace nv
