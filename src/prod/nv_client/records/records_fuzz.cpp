// Fuzz target: every response record, the string map and the bare value reader over arbitrary
// bytes. Any input must end in a record or in a positioned refusal, never in a crash, and a
// record's debug text must never show its secrets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "prod/nv_client/records/nv_records.h"
#include "util/json/json_writer.h"
#include "util/json/strict_json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_refusal(const nv::json::Error& e, std::string_view text) {
  check(!e.message().empty());
  check(e.has_position());
  check(e.column() <= text.size());
  check(e.to_string().size() > e.message().size());
}

template <typename T>
nv::json::Expected<T> read(std::string_view text) {
  auto r = T::parse(text);
  if (!r) check_refusal(r.error(), text);
  return r;
}

// The same length, every byte different: a debug text that hides a secret cannot tell the two
// apart (a search for the secret itself would also hit field names that contain its text).
void mask(std::string& secret) {
  for (char& c : secret) c = c == '#' ? '%' : '#';
}
template <typename Text>
void mask(std::optional<Text>& secret) {
  if (secret) mask(static_cast<std::string&>(*secret));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto r = read<nv::NvPipeInfoResult>(text)) {
    nv::NvPipeInfoResult masked = *r;
    auto& c = masked.stage_location.creds;
    for (auto* s : {&c.AWS_KEY_ID, &c.AWS_SECRET_KEY, &c.AWS_TOKEN, &c.AZURE_SAS_TOKEN,
                    &c.GCS_SERVICE_ACCOUNT_KEY_BASE64, &c.GCS_ACCESS_TOKEN})
      mask(*s);
    mask(masked.encryption_info.pipe_key);
    check(masked.fmt_debug() == r->fmt_debug());
  }
  (void)read<nv::NvOpenChannelResult>(text);
  if (auto r = read<nv::NvChannelStatusBatchResponse>(text)) (void)r->fmt_debug();
  (void)read<nv::NvInsertRowsResponse>(text);
  (void)read<nv::NvFileFragmentsResponse>(text);
  (void)read<nv::NvDropChannelResult>(text);
  if (auto r = read<nv::TelemetryResponse>(text)) (void)r->fmt_debug();
  (void)read<nv::NvApiErrorResponse>(text);

  // A map of strings written back and read again is the same map.
  using Map = std::map<std::string, std::string>;
  if (auto m = nv::json::from_str<Map>(text)) {
    std::string out;
    nv::json::Writer w(out);
    w.begin_object();
    for (const auto& [k, v] : *m) w.member(k, std::string_view(v));
    w.end_object();
    check(w.ok());  // the reader hands out UTF-8 only
    auto again = nv::json::from_str<Map>(out);
    check(again && *again == *m);
  } else {
    check_refusal(m.error(), text);
  }

  nv::json::Reader r(text);
  if (auto v = r.read_found(); v) {
    (void)v->describe();
    (void)v->describe(true);
    if (auto end = r.finish(); !end) check_refusal(end.error(), text);
  } else {
    check_refusal(v.error(), text);
  }
  return 0;
}
