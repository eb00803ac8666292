// The client configuration: one plain value record of 70 settings with their defaults, read
// from the host's texts and validated by Config::from_json. Components that keep settings take
// their own copy; the record has no shared state and may be copied and read from any thread.
// Secrets (private key, passphrase, OAuth secret and refresh token, access token) never appear
// in its debug text, and each copy of them is wiped when released (SecretString).
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "prod/ingest_error.h"
#include "util/config/authorization_type.h"
#include "util/config/lenient.h"
#include "util/execution_env/env.h"
#include "util/text/secret.h"

namespace nv {

// The configuration texts of one client: the profile's members with the host's properties set
// over them. Any value may be a secret: each is wiped when released.
using ConfigProperties = std::map<std::string, SecretString>;

// The five settings of one exponential back-off group.
struct BackoffSettings {
  ConfigDuration initial_backoff;
  std::uint8_t backoff_multiplier = 0;
  ConfigDuration max_backoff;
  ConfigDuration total_backoff;
  float jitter_ratio = 0;
  bool operator==(const BackoffSettings&) const = default;
};

inline constexpr std::size_t kConfigKeyCount = 70;
// The keys in field order; a key is the field's name.
extern const std::array<std::string_view, kConfigKeyCount> kConfigKeys;

// The most bytes of a setting that is sent in the head of requests to the service (account,
// user, role, url, host, access token, extra headers); Config::from_json refuses more.
inline constexpr std::size_t kMaxRequestValueBytes = 64 * 1024;

inline constexpr std::string_view kDefaultKavoTokenPath = "/norvane/session/token";
inline constexpr std::string_view kDefaultKavoServiceTokenPath = "/norvane/session/kavo_token";

struct Config {
  using seconds = std::chrono::seconds;

  // Authentication. The five secrets are SecretStrings: the record is copied into every
  // component that keeps settings, and each copy is wiped when released.
  AuthorizationType authorization_type = AuthorizationType::JWT;
  SecretString private_key;
  std::string private_key_file;
  SecretString private_key_passphrase;
  std::string oauth_client_id;
  SecretString oauth_client_secret;
  SecretString oauth_refresh_token;
  std::string oauth_token_endpoint;
  SecretString personal_access_token;
  std::string kavo_token_path{kDefaultKavoTokenPath};
  std::string kavo_service_token_path{kDefaultKavoServiceTokenPath};
  // Account and endpoint. After from_json, `url` is the endpoint and `scheme`, `host`, `port`
  // and `ssl` ("on" or "off") agree with it.
  std::string account;
  std::string url;
  std::string user;
  std::string role;
  std::string host;
  std::string scheme = "https";
  std::int32_t port = 443;
  std::string ssl = "on";
  bool replace_underscore_with_dash_in_host = true;
  // Memory throttling of appends.
  std::uint16_t mem_throttle_threshold_percentage = 90;
  std::uint32_t mem_throttle_threshold_mb_by_process = 0;
  std::uint32_t skip_mem_throttle_if_available_mb = 1024;
  bool mem_throttle_by_process = true;
  bool mem_throttle_by_system = true;
  bool mem_throttle_by_pod = true;
  // Service requests.
  ConfigDuration mgmt_http_timeout_seconds = seconds(60);
  ConfigDuration data_http_timeout_seconds = seconds(30);
  ConfigDuration mgmt_retry_initial_backoff_seconds = seconds(1);
  std::uint8_t mgmt_retry_backoff_multiplier = 2;
  ConfigDuration mgmt_retry_max_backoff_seconds = seconds(60);
  ConfigDuration mgmt_retry_total_backoff_seconds = seconds(7200);
  float mgmt_retry_jitter_ratio = 0.5f;
  ConfigDuration data_retry_initial_backoff_seconds = seconds(1);
  std::uint8_t data_retry_backoff_multiplier = 2;
  ConfigDuration data_retry_max_backoff_seconds = seconds(60);
  ConfigDuration data_retry_total_backoff_seconds = seconds(7200);
  float data_retry_jitter_ratio = 0.5f;
  ConfigDuration uncommitted_retry_initial_backoff_seconds = seconds(1);
  std::uint8_t uncommitted_retry_backoff_multiplier = 2;
  ConfigDuration uncommitted_retry_max_backoff_seconds = seconds(20);
  ConfigDuration uncommitted_retry_total_backoff_seconds = seconds(120);
  float uncommitted_retry_jitter_ratio = 0.5f;
  // Object store upload.
  ConfigDuration file_upload_timeout_seconds = seconds(300);
  ConfigDuration file_upload_initial_backoff_seconds = seconds(1);
  ConfigDuration file_upload_max_backoff_seconds = seconds(30);
  std::uint32_t file_upload_max_retry_count = 7;
  std::uint64_t gcs_streaming_chunk_size_bytes = 65536;
  // Batching and the choice between row mode and file mode.
  std::uint32_t max_buffered_kb_for_rowset_mode = 1024;
  std::uint8_t target_rowset_payload_size_mb = 4;
  std::uint8_t max_rowset_payload_size_mb = 4;
  std::uint16_t target_buffer_file_size_mb = 64;
  bool ignore_switch_to_file_mode = false;
  std::uint8_t num_failure_before_forcing_file_mode = 6;
  ConfigDuration force_file_mode_seconds = seconds(300);
  // Append limits of a channel.
  std::uint16_t max_append_request_size_mb = 256;
  std::uint32_t max_append_requests_to_buffer = 1u << 20;  // append queue capacity, >= 1
  // Rows queued plus a fixed cost per queued append (its record in the queue).
  std::uint64_t max_append_bytes_to_buffer = 256ull << 20;
  std::uint32_t max_outstanding_norvane_requests = 1;  // batch queue capacity, >= 1
  ConfigDuration max_append_request_buffer_duration_ms = std::chrono::milliseconds(1000);
  // Telemetry, compression, headers, refresh schedules.
  ConfigDuration telemetry_reporting_interval_seconds = seconds(300);
  ConfigDuration telemetry_flush_timeout_seconds = seconds(60);
  bool enable_rowset_compression = true;
  HeaderOverrides data_header_overrides;  // extra headers of every insert request
  bool enable_telemetry_reporting = true;
  ConfigDuration pipe_info_refresh_buffer_duration_seconds = seconds(60);
  ConfigDuration auth_refresh_buffer_duration_seconds = seconds(60);
  ConfigDuration oauth_access_token_default_expires_in_seconds = seconds(3600);
  ConfigDuration channel_status_cache_refresh_interval_seconds = seconds(1);
  // Application name sent in the user agent; from BR_APPLICATION when not configured.
  std::string application;

  bool operator==(const Config&) const = default;

  // The three back-off groups: management calls, data calls, and the open-channel conflict
  // while the channel still holds uncommitted data.
  BackoffSettings mgmt_retry() const;
  BackoffSettings data_retry() const;
  BackoffSettings uncommitted_retry() const;

  // The field index (0..69) of a key, matched exactly; none for a name that is no key.
  static std::optional<std::size_t> match_key(std::string_view name);

  // True for a key whose value is a number (integers, durations, ratios) or a switch that also
  // takes 1 and 0: a profile may give such a value as a JSON number.
  static bool takes_number(std::string_view key);

  // Reads the record from one JSON object whose member values are strings. Keys not given take
  // their defaults, unknown members are skipped, a key given twice is refused. A refusal is the
  // message followed by " at line L column C".
  static ReadResult<Config> read_json(std::string_view json);

  // Reads and validates the configuration of one client, settles the application name and
  // the account endpoint. Reads BR_APPLICATION through `env` when `application` is not set.
  static Result<Config> from_json(const ConfigProperties& properties);
  static Result<Config> from_json(const ConfigProperties& properties, const EnvGetter& env);

  // Every field as "name: value", with the secrets replaced by "<redacted>" when set.
  std::string debug_string() const;
};

// Prints the redacted debug text (also what test frameworks print).
std::ostream& operator<<(std::ostream& os, const Config& config);

}  // namespace nv

template <>
struct fmt::formatter<nv::Config> : fmt::formatter<std::string_view> {
  auto format(const nv::Config& c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.debug_string(), ctx);
  }
};
