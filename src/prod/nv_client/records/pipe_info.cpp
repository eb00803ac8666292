/*
 * Reads the pipe-information answer from the service's JSON and prints its records for debugging.
 * Each record's reading is declared as a constant spec that lists every JSON key with its presence
 * rule (Required, Optional or Defaulted), and the spec is handed to json::read_record. Three
 * readers of their own handle members the service may send as text or as a number, or as a format
 * name. The top-level spec adds match_key, so either of two keys fills the stage and encryption
 * records. Debug texts are built with DebugStruct, and the credentials and pipe key go through
 * secret().
 */
#include "prod/nv_client/records/pipe_info.h"

#include <limits>

#include "util/config/lenient.h"
#include "util/log/enum_names.h"

namespace nv {
namespace {

using json::Presence;

// The formats of binary values a pipe may name, as the service spells them.
constexpr EnumName<BinaryInputFormat> kFormatNames[] = {{BinaryInputFormat::BASE64, "BASE64"},
                                                        {BinaryInputFormat::HEX, "HEX"},
                                                        {BinaryInputFormat::UTF8, "UTF-8"}};

// Refusal text shared by both string-or-number readers when a value is neither.
constexpr std::string_view kUntaggedStringOrNumber =
    "data did not match any variant of untagged enum StringOrNumber";

using C = NvPipeCredentials;
// All six credentials are optional, so {} reads as a record holding none. No key-matching function
// is given here, unlike kResultSpec, so keys are matched by the names listed.
constexpr json::RecordSpec<C, 6> kCredentialsSpec{
    C::kExpecting,
    {json::field<&C::AWS_KEY_ID>("AWS_KEY_ID", Presence::Optional),
     json::field<&C::AWS_SECRET_KEY>("AWS_SECRET_KEY", Presence::Optional),
     json::field<&C::AWS_TOKEN>("AWS_TOKEN", Presence::Optional),
     json::field<&C::AZURE_SAS_TOKEN>("AZURE_SAS_TOKEN", Presence::Optional),
     json::field<&C::GCS_SERVICE_ACCOUNT_KEY_BASE64>("GCS_SERVICE_ACCOUNT_KEY_BASE64",
                                                     Presence::Optional),
     json::field<&C::GCS_ACCESS_TOKEN>("GCS_ACCESS_TOKEN", Presence::Optional)},
    nullptr,
    /*secret=*/true};

using P = NvParameters;
// All ten tuning values are required, though the record as a whole is optional inside the stage
// record.
constexpr json::RecordSpec<P, 10> kParametersSpec{
    P::kExpecting,
    {json::field<&P::max_client_lag_seconds>("max_client_lag_seconds", Presence::Required),
     json::field<&P::rowset_flush_threshold_kb>("rowset_flush_threshold_kb", Presence::Required),
     json::field<&P::max_buffered_kb_for_rowset_mode>("max_buffered_kb_for_rowset_mode",
                                                      Presence::Required),
     json::field<&P::rowset_threshold_lookback_seconds>("rowset_threshold_lookback_seconds",
                                                        Presence::Required),
     json::field<&P::rowset_threshold_ewma_weight>("rowset_threshold_ewma_weight",
                                                   Presence::Required),
     json::field<&P::target_file_size_compressed_mb>("target_file_size_compressed_mb",
                                                     Presence::Required),
     json::field<&P::cpu_throttle_high_watermark_percent>("cpu_throttle_high_watermark_percent",
                                                          Presence::Required),
     json::field<&P::cpu_throttle_low_watermark_percent>("cpu_throttle_low_watermark_percent",
                                                         Presence::Required),
     json::field<&P::mem_throttle_high_watermark_percent>("mem_throttle_high_watermark_percent",
                                                          Presence::Required),
     json::field<&P::mem_throttle_low_watermark_percent>("mem_throttle_low_watermark_percent",
                                                         Presence::Required)}};

using S = NvStageLocationInfo;
// creds is required and parameters optional. bucket_name, path_prefix and use_fips are Defaulted,
// so when they are absent the strings stay empty and use_fips has no value.
constexpr json::RecordSpec<S, 12> kStageSpec{
    S::kExpecting,
    {json::field<&S::expiry_time_ms>("expiry_time_ms", Presence::Required),
     json::field<&S::location_type>("location_type", Presence::Required),
     json::field<&S::use_s3_regional_url>("use_s3_regional_url", Presence::Required),
     json::field<&S::location>("location", Presence::Required),
     json::field<&S::region>("region", Presence::Required),
     json::field<&S::storage_account>("storage_account", Presence::Optional),
     json::field<&S::storage_endpoint>("storage_endpoint", Presence::Optional),
     json::field<&S::bucket_name>("bucket_name", Presence::Defaulted),
     json::field<&S::path_prefix>("path_prefix", Presence::Defaulted),
     json::field<&S::use_fips>("use_fips", Presence::Defaulted),
     json::field<&S::creds>("creds", Presence::Required),
     json::field<&S::parameters>("parameters", Presence::Optional)}};

using E = NvPipeEncryptionInfo;
// pipe_key is also marked secret at the field. pipe_key_id goes through the text reader, so a
// numeric id is kept as its decimal text.
constexpr json::RecordSpec<E, 3> kEncryptionSpec{
    E::kExpecting,
    {json::field<&E::pipe_key>("pipe_key", Presence::Required, /*secret=*/true),
     json::field_with<&E::pipe_key_id, &deserialize_string_or_number_text>("pipe_key_id",
                                                                           Presence::Required),
     json::field<&E::diversifier>("diversifier", Presence::Required)},
    nullptr,
    // A scalar standing where the whole record belongs may well be the key itself.
    /*secret=*/true};

using O = NvParameterOverrides;
// Both members are Defaulted and read by their own readers, so an absent member and a null one end
// in the same values: no duration and BASE64.
constexpr json::RecordSpec<O, 2> kOverridesSpec{
    O::kExpecting,
    {json::field_with<&O::max_append_request_buffer_duration_ms, &deserialize_string_or_number>(
         "max_append_request_buffer_duration_ms", Presence::Defaulted),
     json::field_with<&O::binary_input_format, &deserialize_binary_input_format>(
         "binary_input_format", Presence::Defaulted)}};

using R = NvPipeInfoResult;
// match_key takes the place of plain name matching for this record. parameter_overrides is
// Defaulted, so an answer without it gets BASE64 and no duration.
constexpr json::RecordSpec<R, 3> kResultSpec{
    R::kExpecting,
    {json::field<&R::stage_location>("stage_location", Presence::Required),
     json::field<&R::encryption_info>("encryption_info", Presence::Required),
     json::field<&R::parameter_overrides>("parameter_overrides", Presence::Defaulted)},
    &R::match_key};

}  // namespace

std::string_view name(BinaryInputFormat f) {
  return enum_name(kFormatNames, f, "BASE64");
}

// Null is tested before anything else is read, so it yields an empty optional rather than a
// refusal. A JSON string goes through parse_integer_text, and an unsigned integer is taken as is.
// Any other kind of value, a negative integer or a float for example, gets the untagged message.
// Example: "250" and 250 both give 250, while -1 and 2.5 are refused.
json::Expected<std::optional<std::uint64_t>> deserialize_string_or_number(json::Reader& r) {
  auto null = r.read_null();
  if (!null) return std::unexpected(std::move(null).error());
  if (*null) return std::optional<std::uint64_t>{};
  auto v = r.read_found();
  if (!v) return std::unexpected(std::move(v).error());
  if (v->kind == json::Found::Kind::String) {
    auto n = parse_integer_text<std::uint64_t>(v->s);
    // A malformed string is refused with the text parse_integer_text gave, not with the untagged
    // message.
    if (!n) return std::unexpected(json::Error::custom(std::move(n).error()));
    return std::optional<std::uint64_t>{*n};
  }
  if (v->kind == json::Found::Kind::U64) return std::optional<std::uint64_t>{v->u};
  return std::unexpected(json::Error::custom(std::string(kUntaggedStringOrNumber)));
}

// Null, the empty string and each table spelling are accepted. A non-string value is refused by
// read_string, and an unknown spelling gets a message that quotes it twice.
json::Expected<BinaryInputFormat> deserialize_binary_input_format(json::Reader& r) {
  auto null = r.read_null();
  if (!null) return std::unexpected(std::move(null).error());
  if (*null) return BinaryInputFormat::BASE64;
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s).error());
  if (s->empty()) return BinaryInputFormat::BASE64;
  if (auto format = enum_value(kFormatNames, *s)) return *format;
  return std::unexpected(json::Error::custom(
      "The server returned binary_input_format='" + *s +
      "' which is not supported by this SDK version. Supported formats: BASE64, HEX, UTF-8. "
      "Please upgrade the SDK to a version that supports '" +
      *s + "', or change the pipe's binary encoding to a supported format."));
}

// Null has no branch here and is refused like every other kind of value that is not a string or
// number. A string is kept exactly as sent, and integers print in decimal. An unsigned value above
// the i64 maximum is converted to double first, so its text is the double's shortest decimal and
// digits beyond double precision are not kept. Floats print as their shortest decimal.
json::Expected<std::string> deserialize_string_or_number_text(json::Reader& r) {
  auto v = r.read_found();
  if (!v) return std::unexpected(std::move(v).error());
  switch (v->kind) {
    case json::Found::Kind::String:
      return std::move(v->s);
    case json::Found::Kind::U64:
      if (v->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::to_string(v->u);
      return json::shortest_decimal(static_cast<double>(v->u));
    case json::Found::Kind::I64:
      return std::to_string(v->i);
    case json::Found::Kind::F64:
      return json::shortest_decimal(v->f);
    default:
      return std::unexpected(json::Error::custom(std::string(kUntaggedStringOrNumber)));
  }
}

// --- NvPipeCredentials --------------------------------------------------------------------

json::Expected<NvPipeCredentials> NvPipeCredentials::read_json(json::Reader& r) {
  // Each read_json only hands its spec to read_record, which applies the presence rules listed
  // there.
  return json::read_record(r, kCredentialsSpec);
}

std::string NvPipeCredentials::fmt_debug() const {
  return DebugStruct("NvPipeCredentials")
      .secret("AWS_KEY_ID", AWS_KEY_ID)
      .secret("AWS_SECRET_KEY", AWS_SECRET_KEY)
      .secret("AWS_TOKEN", AWS_TOKEN)
      .secret("AZURE_SAS_TOKEN", AZURE_SAS_TOKEN)
      .secret("GCS_SERVICE_ACCOUNT_KEY_BASE64", GCS_SERVICE_ACCOUNT_KEY_BASE64)
      .secret("GCS_ACCESS_TOKEN", GCS_ACCESS_TOKEN)
      .finish();
}

// --- NvParameters -------------------------------------------------------------------------

json::Expected<NvParameters> NvParameters::read_json(json::Reader& r) {
  return json::read_record(r, kParametersSpec);
}

// Brace initialisation widens each uint8 and uint16 member to uint64 and cannot narrow, so
// number() receives every value as the same type.
std::string NvParameters::fmt_debug() const {
  return DebugStruct("NvParameters")
      .number("max_client_lag_seconds", std::uint64_t{max_client_lag_seconds})
      .number("rowset_flush_threshold_kb", std::uint64_t{rowset_flush_threshold_kb})
      .number("max_buffered_kb_for_rowset_mode", std::uint64_t{max_buffered_kb_for_rowset_mode})
      .number("rowset_threshold_lookback_seconds", std::uint64_t{rowset_threshold_lookback_seconds})
      .number("rowset_threshold_ewma_weight", std::uint64_t{rowset_threshold_ewma_weight})
      .number("target_file_size_compressed_mb", std::uint64_t{target_file_size_compressed_mb})
      .number("cpu_throttle_high_watermark_percent",
              std::uint64_t{cpu_throttle_high_watermark_percent})
      .number("cpu_throttle_low_watermark_percent",
              std::uint64_t{cpu_throttle_low_watermark_percent})
      .number("mem_throttle_high_watermark_percent",
              std::uint64_t{mem_throttle_high_watermark_percent})
      .number("mem_throttle_low_watermark_percent",
              std::uint64_t{mem_throttle_low_watermark_percent})
      .finish();
}

// --- NvStageLocationInfo ------------------------------------------------------------------

json::Expected<NvStageLocationInfo> NvStageLocationInfo::read_json(json::Reader& r) {
  return json::read_record(r, kStageSpec);
}

// creds prints through its own debug text, which hides the values, and the optional parameters
// print as Some(...) or None.
std::string NvStageLocationInfo::fmt_debug() const {
  return DebugStruct("NvStageLocationInfo")
      .number("expiry_time_ms", expiry_time_ms)
      .text("location_type", location_type)
      .boolean("use_s3_regional_url", use_s3_regional_url)
      .text("location", location)
      .text("region", region)
      .text("storage_account", storage_account)
      .text("storage_endpoint", storage_endpoint)
      .text("bucket_name", bucket_name)
      .text("path_prefix", path_prefix)
      .boolean("use_fips", use_fips)
      .field("creds", creds.fmt_debug())
      .field("parameters", parameters ? "Some(" + parameters->fmt_debug() + ")" : "None")
      .finish();
}

// --- NvPipeEncryptionInfo -----------------------------------------------------------------

json::Expected<NvPipeEncryptionInfo> NvPipeEncryptionInfo::read_json(json::Reader& r) {
  return json::read_record(r, kEncryptionSpec);
}

std::string NvPipeEncryptionInfo::fmt_debug() const {
  return DebugStruct("NvPipeEncryptionInfo")
      .secret("pipe_key", pipe_key)
      .text("pipe_key_id", pipe_key_id)
      .text("diversifier", diversifier)
      .finish();
}

// --- NvParameterOverrides -----------------------------------------------------------------

json::Expected<NvParameterOverrides> NvParameterOverrides::read_json(json::Reader& r) {
  return json::read_record(r, kOverridesSpec);
}

// The format prints in the service's spelling, UTF-8 included.
std::string NvParameterOverrides::fmt_debug() const {
  return DebugStruct("NvParameterOverrides")
      .number("max_append_request_buffer_duration_ms", max_append_request_buffer_duration_ms)
      .field("binary_input_format", name(binary_input_format))
      .finish();
}

// --- NvPipeInfoResult ---------------------------------------------------------------------

std::size_t NvPipeInfoResult::match_key(std::string_view key) {
  // The service names each of the two records by either of two keys.
  if (key == "stage_location" || key == "rowset_stage_location") return 0;
  // Each index is the member's position in kResultSpec, and the two keys of one record share an
  // index.
  if (key == "encryption_info" || key == "pipe_encryption_info") return 1;
  if (key == "parameter_overrides") return 2;
  // Any other key gives kFieldCount, one past the last index.
  return kFieldCount;
}

json::Expected<NvPipeInfoResult> NvPipeInfoResult::read_json(json::Reader& r) {
  return json::read_record(r, kResultSpec);
}

std::string NvPipeInfoResult::fmt_debug() const {
  // The nested records print through their own debug texts, so the credentials and the pipe key
  // stay hidden here too. kicks_answered_until is not printed.
  return DebugStruct("NvPipeInfoResult")
      .field("stage_location", stage_location.fmt_debug())
      .field("encryption_info", encryption_info.fmt_debug())
      .field("parameter_overrides", parameter_overrides.fmt_debug())
      .finish();
}

}  // namespace nv
