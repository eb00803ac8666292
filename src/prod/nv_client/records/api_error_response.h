// The service's JSON error body, read by the request engine to find the server's error code and
// message. A plain value; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "prod/nv_client/records/record_format.h"
#include "util/json/strict_json.h"

namespace nv {

struct NvApiErrorResponse {
  std::optional<std::string> error_code;
  std::optional<std::string> code;
  std::optional<std::string> message;

  static constexpr std::string_view kExpecting = "struct NvApiErrorResponse";
  // Absent and null members are no value; other members are skipped; a member given twice or
  // of another JSON type, or anything after the value, fails the read.
  static json::Expected<NvApiErrorResponse> read_json(json::Reader& r);
  static json::Expected<NvApiErrorResponse> parse(std::string_view body) {
    return json::from_str<NvApiErrorResponse>(body);
  }
  std::string fmt_debug() const;
  bool operator==(const NvApiErrorResponse&) const = default;
};

}  // namespace nv

NV_RECORD_FORMATTER(nv::NvApiErrorResponse);
