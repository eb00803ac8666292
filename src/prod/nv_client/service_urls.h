// The URLs of the service's REST endpoints. Every name and token that goes into a URL is
// percent-encoded here, so a database, pipe or channel name or an offset token holding "/", "?",
// "&", "#", "%" or a space reaches the service as one path segment or query value, exactly as
// given, instead of changing the path or the query. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "prod/client_identifier.h"

namespace nv {

// A path segment: every byte outside A-Z a-z 0-9 "-" "." "_" "~" as %XX. A segment made only of
// dots ("." or "..") is encoded whole as %2E..., since a URL parser would otherwise take it for a
// step up the path.
std::string encode_path_segment(std::string_view segment);
// A query value: every byte outside A-Z a-z 0-9 "-" "." "_" "~" as %XX.
std::string encode_query_value(std::string_view value);

// "{scheme}://{host}:{port}".
std::string service_origin(std::string_view scheme, std::string_view host, std::int64_t port);

namespace urls {

// The account hostname lookup: {origin}/v2/streaming/hostname.
std::string hostname(std::string_view origin);
// The telemetry upload: {origin}/telemetry/send/sessionless.
std::string telemetry(std::string_view origin);
// {origin}/v2/streaming/databases/{db}/schemas/{schema}/pipes/{pipe}:pipe-info
std::string pipe_info(std::string_view origin, const ClientIdentifier& id);
// {origin}/v2/streaming/databases/{db}/schemas/{schema}/pipes/{pipe}:bulk-channel-status
std::string bulk_channel_status(std::string_view origin, const ClientIdentifier& id);
// {origin}/v2/streaming/databases/{db}/schemas/{schema}/pipes/{pipe}/channels/{channel}: open and
// drop.
std::string channel(std::string_view origin, const ClientIdentifier& id, std::string_view channel);
// {origin}/v2/streaming/data/databases/{db}/schemas/{schema}/pipes/{pipe}/channels/{channel}: the
// common stem of the data calls.
std::string data_channel(std::string_view origin, const ClientIdentifier& id,
                         std::string_view channel);

// The data calls, from the stem above.
// .../rows?startOffsetToken={start}&endOffsetToken={end}&continuationToken={token}
std::string insert_rows(std::string_view origin, const ClientIdentifier& id,
                        std::string_view channel, std::string_view start_offset_token,
                        std::string_view end_offset_token, std::string_view continuation_token);
// .../filebuffer?continuationToken={token}
std::string insert_file_fragments(std::string_view origin, const ClientIdentifier& id,
                                  std::string_view channel, std::string_view continuation_token);
// .../rows and .../filebuffer without query: elastic channels send no tokens.
std::string insert_rows_elastic(std::string_view origin, const ClientIdentifier& id,
                                std::string_view channel);
std::string insert_file_fragments_elastic(std::string_view origin, const ClientIdentifier& id,
                                          std::string_view channel);

}  // namespace urls
}  // namespace nv
