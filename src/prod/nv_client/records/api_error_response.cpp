/*
 * Reads the service's JSON error body into NvApiErrorResponse through a three-member record spec
 * and renders it as debug text; every member may be absent, so even an empty object reads as a
 * response.
 */
#include "prod/nv_client/records/api_error_response.h"

namespace nv {
namespace {

using json::Presence;
using A = NvApiErrorResponse;
constexpr json::RecordSpec<A, 3> kSpec{
    A::kExpecting,
    {json::field<&A::error_code>("error_code", Presence::Optional),
     json::field<&A::code>("code", Presence::Optional),
     json::field<&A::message>("message", Presence::Optional)}};

}  // namespace

json::Expected<NvApiErrorResponse> NvApiErrorResponse::read_json(json::Reader& r) {
  return json::read_record(r, kSpec);
}

std::string NvApiErrorResponse::fmt_debug() const {
  return DebugStruct("NvApiErrorResponse")
      .text("error_code", error_code)
      .text("code", code)
      .text("message", message)
      .finish();
}

}  // namespace nv
