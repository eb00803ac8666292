/*
 * Turns BR_ environment variables into BootstrapSettings through an injected getter, using a
 * strict decimal parser for the refresh period. Absent or malformed values fall back to defaults.
 */
#include "util/execution_env/bootstrap_settings.h"

#include <charconv>

#include "util/text/ascii.h"

namespace nv {

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  std::string_view digits = text;
  // The sign is noted before it is stripped, so the digit loop sees only digits; "+" or "-" alone
  // leaves nothing and fails.
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  // from_chars takes the minus sign itself, which keeps the most negative value in range.
  const std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Overflow, as in "9223372036854775808", gives an error code, so the caller gets none.
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

BootstrapSettings bootstrap_settings_from_env(std::string language, std::string language_version,
                                              const EnvGetter& env) {
  BootstrapSettings s;
  s.log_level = env("BR_LOG_LEVEL").value_or("info");
  s.enable_logger = true;
  s.metrics_ip = env("BR_METRICS_IP").value_or("127.0.0.1");
  s.metrics_port = env("BR_METRICS_PORT").value_or("50000");
  // Only exactly "true" enables metrics; "TRUE" and "1" leave it off.
  s.enable_metrics = env("BR_ENABLE_METRICS") == "true";
  const auto period = env("BR_PROCESS_INFO_REFRESH_DURATION_MS");
  s.process_info_refresh_duration_ms = (period ? parse_signed_decimal(*period) : std::nullopt)
                                           .value_or(kDefaultProcessInfoRefreshMs);
  s.language = std::move(language);
  s.language_version = std::move(language_version);
  s.shaded = std::nullopt;
  // This default is the reverse: only exactly "false" turns the check off, so "False" and "" keep
  // it on.
  s.check_kubectl_memory = env("BR_CHECK_KUBECTL_MEMORY") != "false";
  return s;
}

}  // namespace nv
