// The process settings that the Python host takes from BR_ environment variables, in the form
// that the shared process set-up takes as its arguments.
// Any thread may call it; it reads the environment through the given getter and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/execution_env/env.h"

namespace nv {

inline constexpr std::int64_t kDefaultProcessInfoRefreshMs = 50;

// Arguments of the shared process set-up, in its order.
struct BootstrapSettings {
  std::optional<std::string> log_level;  // the set-up maps unknown names (and none) to warn
  bool enable_logger = true;
  std::string metrics_ip;
  std::string metrics_port;  // handed on as text; the metrics installation checks it
  bool enable_metrics = false;
  // May be negative; the sampler refuses it.
  std::int64_t process_info_refresh_duration_ms = kDefaultProcessInfoRefreshMs;
  std::optional<std::string> language;
  std::optional<std::string> language_version;
  std::optional<bool> shaded;  // none: the execution-environment record gets false
  bool check_kubectl_memory = true;
};

// Reads BR_LOG_LEVEL, BR_METRICS_IP, BR_METRICS_PORT, BR_ENABLE_METRICS,
// BR_PROCESS_INFO_REFRESH_DURATION_MS and BR_CHECK_KUBECTL_MEMORY (in that order) and applies
// their defaults; nothing here fails or logs: a malformed value takes its default. Values are
// not trimmed. The logger switch is set and the shaded flag absent.
BootstrapSettings bootstrap_settings_from_env(std::string language, std::string language_version,
                                              const EnvGetter& env = process_env_text);

// A whole-text signed 64-bit decimal: optional "+" or "-", then one or more ASCII digits and
// nothing else, within range; otherwise none.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

}  // namespace nv
