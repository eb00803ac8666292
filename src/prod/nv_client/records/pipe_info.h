// The pipe information records: the answer of the pipe-information fetch (the pipe's stage, its
// short-lived credentials, the key material for staged files and the service's settings).
// Plain values, read strictly from the service's JSON and copied wherever they are handed on;
// safe to read from any thread. Their debug texts never show a credential or the pipe key.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "prod/nv_client/records/record_format.h"
#include "util/json/strict_json.h"
#include "util/text/secret.h"

namespace nv {

// The pipe's encoding of binary values, as the pipe information reports it.
enum class BinaryInputFormat : std::uint8_t { BASE64, HEX, UTF8 };
// "BASE64", "HEX" or "UTF-8".
std::string_view name(BinaryInputFormat f);

// Reads `max_append_request_buffer_duration_ms`: null gives no value, a JSON string holds an
// unsigned decimal (one optional '+', digits only), a JSON number an integer of 0 to 2^64-1.
json::Expected<std::optional<std::uint64_t>> deserialize_string_or_number(json::Reader& r);
// Reads `binary_input_format`: null, "" and "BASE64" give BASE64, "HEX" and "UTF-8" their
// members; other texts are refused with the unsupported-format message.
json::Expected<BinaryInputFormat> deserialize_binary_input_format(json::Reader& r);
// Reads `pipe_key_id`: a JSON string as it stands, a number as its decimal text.
json::Expected<std::string> deserialize_string_or_number_text(json::Reader& r);

// Short-lived credentials of the stage. Every value is a secret, wiped when released.
struct NvPipeCredentials {
  std::optional<SecretString> AWS_KEY_ID;
  std::optional<SecretString> AWS_SECRET_KEY;
  std::optional<SecretString> AWS_TOKEN;
  std::optional<SecretString> AZURE_SAS_TOKEN;
  std::optional<SecretString> GCS_SERVICE_ACCOUNT_KEY_BASE64;
  std::optional<SecretString> GCS_ACCESS_TOKEN;

  static constexpr std::string_view kExpecting = "struct NvPipeCredentials";
  static json::Expected<NvPipeCredentials> read_json(json::Reader& r);
  // Shows which credentials are present, never their values.
  std::string fmt_debug() const;
  bool operator==(const NvPipeCredentials&) const = default;
};

// The service's tuning values of the stage.
struct NvParameters {
  std::uint16_t max_client_lag_seconds = 0;
  std::uint16_t rowset_flush_threshold_kb = 0;
  std::uint16_t max_buffered_kb_for_rowset_mode = 0;
  std::uint16_t rowset_threshold_lookback_seconds = 0;
  std::uint8_t rowset_threshold_ewma_weight = 0;
  std::uint16_t target_file_size_compressed_mb = 0;
  std::uint8_t cpu_throttle_high_watermark_percent = 0;
  std::uint8_t cpu_throttle_low_watermark_percent = 0;
  std::uint8_t mem_throttle_high_watermark_percent = 0;
  std::uint8_t mem_throttle_low_watermark_percent = 0;

  static constexpr std::string_view kExpecting = "struct NvParameters";
  static json::Expected<NvParameters> read_json(json::Reader& r);
  std::string fmt_debug() const;
  bool operator==(const NvParameters&) const = default;
};

// The pipe's stage: where staged files go and the credentials for it.
struct NvStageLocationInfo {
  std::uint64_t expiry_time_ms = 0;  // milliseconds since the Unix epoch
  std::string location_type;         // "S3", "AZURE" or "GCS" for the consumers
  bool use_s3_regional_url = false;
  std::string location;
  std::string region;
  std::optional<std::string> storage_account;
  std::optional<std::string> storage_endpoint;
  std::string bucket_name;  // empty when absent
  std::string path_prefix;  // empty when absent
  std::optional<bool> use_fips;
  NvPipeCredentials creds;
  std::optional<NvParameters> parameters;

  static constexpr std::string_view kExpecting = "struct NvStageLocationInfo";
  static json::Expected<NvStageLocationInfo> read_json(json::Reader& r);
  std::string fmt_debug() const;
  bool operator==(const NvStageLocationInfo&) const = default;
};

// Key material for encrypting staged files. `pipe_key` is a secret, wiped when released.
struct NvPipeEncryptionInfo {
  SecretString pipe_key;    // base64 text of the data-encryption key
  std::string pipe_key_id;  // sent back with every encrypted fragment
  std::string diversifier;  // sent back with every encrypted fragment

  static constexpr std::string_view kExpecting = "struct NvPipeEncryptionInfo";
  static json::Expected<NvPipeEncryptionInfo> read_json(json::Reader& r);
  // Shows the key id and diversifier, never the key.
  std::string fmt_debug() const;
  bool operator==(const NvPipeEncryptionInfo&) const = default;
};

// Service-side settings of the pipe.
struct NvParameterOverrides {
  std::optional<std::uint64_t> max_append_request_buffer_duration_ms;
  BinaryInputFormat binary_input_format = BinaryInputFormat::BASE64;

  static constexpr std::string_view kExpecting = "struct NvParameterOverrides";
  static json::Expected<NvParameterOverrides> read_json(json::Reader& r);
  std::string fmt_debug() const;
  bool operator==(const NvParameterOverrides&) const = default;
};

// The whole answer of the pipe-information fetch.
struct NvPipeInfoResult {
  NvStageLocationInfo stage_location;    // key "stage_location" or "rowset_stage_location"
  NvPipeEncryptionInfo encryption_info;  // key "encryption_info" or "pipe_encryption_info"
  NvParameterOverrides parameter_overrides;
  // Not part of the answer (never read from it, never shown): the kick_time of the newest
  // refresh kick made before the fetch that brought this answer began, which the pipe
  // information manager sets. The service may have answered a fetch under way before a kick
  // with credentials the kick's refusal already met; one that began later cannot have.
  std::chrono::steady_clock::time_point kicks_answered_until{};

  static constexpr std::string_view kExpecting = "struct NvPipeInfoResult";
  static constexpr std::size_t kFieldCount = 3;
  static std::size_t match_key(std::string_view key);
  static json::Expected<NvPipeInfoResult> read_json(json::Reader& r);
  // One JSON value, white space around it allowed.
  static json::Expected<NvPipeInfoResult> parse(std::string_view body) {
    return json::from_str<NvPipeInfoResult>(body);
  }
  std::string fmt_debug() const;
  bool operator==(const NvPipeInfoResult&) const = default;
};

}  // namespace nv

NV_RECORD_FORMATTER(nv::NvPipeCredentials);
NV_RECORD_FORMATTER(nv::NvParameters);
NV_RECORD_FORMATTER(nv::NvStageLocationInfo);
NV_RECORD_FORMATTER(nv::NvPipeEncryptionInfo);
NV_RECORD_FORMATTER(nv::NvParameterOverrides);
NV_RECORD_FORMATTER(nv::NvPipeInfoResult);
