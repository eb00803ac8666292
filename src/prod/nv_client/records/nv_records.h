// Every request and response record of the service's REST protocol, and the reading of a
// response body into its record. Plain values and pure functions: any thread.
#pragma once

#include <string_view>

#include "prod/nv_client/records/api_error_response.h"
#include "prod/nv_client/records/channel_records.h"
#include "prod/nv_client/records/pipe_info.h"
#include "prod/nv_client/records/request_bodies.h"
#include "util/json/strict_json.h"

namespace nv {

// Reads the body of a 2xx answer into its record: exactly one JSON value, white space around
// it allowed.
template <json::JsonRecord T>
json::Expected<T> parse_json_body(std::string_view body) {
  return json::from_str<T>(body);
}

}  // namespace nv
